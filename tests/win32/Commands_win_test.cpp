// The main window's commands, driven through the real window: commands are
// posted as WM_COMMAND and the events handed to Window_OnMainWindowEvent as
// the main loop does; the torrents are put into vk::Torrents by the test.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/Core.h"
#include "gui/model/Search.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "core/TorrentActions.h"
#include "core/TorrentInfo.h"
#include "gui/model/TorrentMenu.h"
#include "gui/model/TorrentRows.h"
#include "gui/model/TorrentSelected.h"
#include "gui/model/WindowTables.h"
#include "gui/Commands.h"
#include "gui/Events.h"
#include "gui/MainEvents.h"
#include "gui/OutGui.h"
#include "gui/PopupMenu.h"
#include "gui/Search.h"
#include "gui/Window.h"
#include "peer/BlockPeer.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "tests/TorrentFixture.h"
#include "tests/win32/gui_test_util.h"

namespace {
using namespace vk;
using namespace vktest;

// One message box as the hook received it. The flags are kept whole; the tests mask out the icon
// bits to compare them.
struct Box {
  std::string title, text;
  unsigned flags;
};

// Opens the real main window but replaces what would leave the test, such as dialogs, the shell
// and popup menus, with hooks that record their arguments in the members below. The hooks capture
// this, so TearDown has to reset them before the fixture object goes away.
class MainWindowCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    mw_.WinX = mw_.WinY = 100;
    mw_.WinW = 700;
    mw_.WinH = 400;
    mw_.SplitterPos = 120;
    // The program works on the fixture's own state from here on, so a test can preset a value in
    // mw_ and read back what a command changed.
    GuiState.MainWin = &mw_;
    // The menus have to exist before the tray item is unchecked further down, and before a test
    // asks for one.
    Window_CreatePopupMenus();
    ASSERT_EQ(Window_OpenMainWindow(), 0);
    main_ = GuiState.MainWindowHandle;
    ResetTorrentList(fake_, "");
    // The recording hooks are assigned after this call, so that they are the ones left in place.
    Gui_WireCommands();
    // The current torrent comes from the fake and not from the list. A test therefore sets two
    // things: the rows marked in the list and fake_.selected_row.
    TorrentEnv.SelectedTorrentRow = [this] { return fake_.selected_row; };
    // The search engine choice is kept in a fixture member, where the tests read it. The pointer
    // must not outlive the fixture, so TearDown sets it to null.
    SettingsEnv.FindTorrent = &find_torrent_;
    Settings.WebSearchHost = "www.google.com";
    Settings.TorrentSearchHost = "torrents.example.net";
    // The pause for all torrents keeps its mark in this menu item, so each test starts with it
    // off.
    CheckMenuItem(Win_Menu(kMenuTray), 82, MF_BYCOMMAND | MF_UNCHECKED);

    MainEventsEnv.ShowPopupMenu = [this](HMENU menu, int, int) { shown_.push_back(menu); };
    CommandsEnv.ShellOpen = [this](const std::string& t) { opened_.push_back(t); };
    CommandsEnv.StartAddTorrent = [this](const std::string& p) { return added_.push_back(p), true; };
    // An empty chosen_ stands for a cancelled file dialog: the hook then returns false.
    CommandsEnv.FileRequester = [this](const FileRequestRec& r, std::vector<std::string>& paths) {
      requests_.push_back(r);
      paths = chosen_;
      return !chosen_.empty();
    };
    CommandsEnv.InputBox = [this](const std::string&, const std::string& prompt, std::string& answer) {
      prompts_.push_back(prompt);
      answer = answer_;
      return true;
    };
    // No real box opens. The call is recorded and answered with box_answer_, which a test changes
    // before the command to say No. The former hook is kept for TearDown.
    old_box_ = plat::Ui_SetMessageBoxHook([this](const std::string& t, const std::string& x, unsigned f) {
      boxes_.push_back({t, x, f});
      return box_answer_;
    });
    // Opening and filling the window leaves events behind. They are dropped, so that the first
    // Pump of a test handles only what the test caused.
    DrainEvents();
  }
  void TearDown() override {
    plat::Ui_SetMessageBoxHook(old_box_);
    CloseTestMainWindow();
    CommandsEnv = CommandsEnvRec{};
    MainEventsEnv = MainEventsEnvRec{};
    TorrentSelectedEnv = TorrentSelectedEnvRec{};
    SettingsEnv.FindTorrent = nullptr;
    // Only the SettingsRec part is assigned; whatever else the Settings object holds is left
    // alone.
    static_cast<SettingsRec&>(Settings) = SettingsRec{};
    // The command state and the torrent list are global and would otherwise carry selections, keys
    // and torrents into the next test.
    CommandState.SelectedRow = SelectedRowRec{};
    CommandState.PeerMenuAddress = 0;
    CommandState.AddPeerTorrentKey.clear();
    CommandState.SpeedLimitTargets.clear();
    CommandState.PauseAll = 0;
    Torrents.Clear();
  }

  // A torrent and its row in list 3.
  TorrentRec& AddTorrent(uint8_t state, const std::string& label = "") {
    TorrentRec& t = Torrents.Items.emplace_back();
    const int row = static_cast<int>(Torrents.Items.size()) - 1;
    // The key follows the row, "k0" for the first and "k1" for the second torrent. The tests
    // compare these keys with what the commands recorded.
    t.Meta.InfoHashHex = "k" + std::to_string(row);
    t.Name = "Торрент " + std::to_string(row);
    t.State = state;
    t.Label = label;
    // One of four wanted pieces is there, so the torrent counts as unfinished.
    t.FilesInfo.WantedPieces = 4;
    t.FilesInfo.WantedPiecesHave = 1;
    AddRow(kCtlTorrentList, t.Name);
    SetCell(kCtlTorrentList, row, kTorrentColumnLabel, label);
    return t;
  }
  // The row must exist, because stepping past the end is not checked.
  TorrentRec& At(size_t row) {
    auto it = Torrents.Items.begin();
    std::advance(it, row);
    return *it;
  }
  // An index far beyond the last row makes the list view append the item. The return value is the
  // real row, or -1 on failure. The data is stored with the row as its lParam.
  int AddRow(int control, const std::string& text, LPARAM data = 0) {
    std::wstring w = plat::Wide(text);
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = 1 << 30;
    item.pszText = w.data();
    item.lParam = data;
    return static_cast<int>(SendMessageW(Win_Control(control), LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  }
  // The message takes the row in wParam and the column in iSubItem. The row must be there already,
  // as setting a text does not create one.
  void SetCell(int control, int row, int column, const std::string& text) {
    std::wstring w = plat::Wide(text);
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = w.data();
    SendMessageW(Win_Control(control), LVM_SETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
  }
  std::string Cell(int control, int row, int column) { return Window_ListCellText(Win_Control(control), row, column); }
  // Index -1 addresses all rows at once, so the old selection and focus are cleared first. The
  // first row in the argument also gets the focus: {2, 0} selects both rows and focuses row 2. An
  // empty argument just clears the selection.
  void Select(int control, std::vector<int> rows) {
    HWND l = Win_Control(control);
    LVITEMW none{};
    none.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(l, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&none));
    for (int r : rows) {
      LVITEMW s{};
      s.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
      s.state = LVIS_SELECTED | (r == rows.front() ? LVIS_FOCUSED : 0u);
      SendMessageW(l, LVM_SETITEMSTATE, r, reinterpret_cast<LPARAM>(&s));
    }
  }
  // Hands every waiting event to the main window's handler; the last result.
  int Pump() {
    int result = 0;
    // Handling an event can bring up new ones, so the queue is emptied again until nothing comes.
    // The limit of 10 rounds ends the loop should events keep causing each other. The results are
    // combined with OR, so a 1 from one event is not lost when a later one returns 0.
    for (int round = 0; round < 10; ++round) {
      auto evs = DrainEvents();
      if (evs.empty()) break;
      for (const EventRec& ev : evs)
        if (ev.Window == kWinMain) result |= Window_OnMainWindowEvent(ev);
    }
    return result;
  }
  // The command is posted, so it takes the way through the message queue that a menu click takes.
  // The result is that of Pump, where 1 means that the program is to end.
  int Command(int id) {
    PostMessageW(main_, WM_COMMAND, static_cast<WPARAM>(id), 0);
    return Pump();
  }
  // The right click of a list as the window layer reports it.
  void RightClick(int control) {
    // Notifications of a control go to its parent window, so the message is sent there. The
    // clicked row is taken to be the first selected one, or -1 when nothing is selected. The
    // column stays 0; a test that needs another builds the notification itself.
    HWND l = Win_Control(control);
    NMITEMACTIVATE n{};
    n.hdr = {l, static_cast<UINT_PTR>(control), static_cast<UINT>(NM_RCLICK)};
    n.iItem = static_cast<int>(SendMessageW(l, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    SendMessageW(GetParent(l), WM_NOTIFY, static_cast<WPARAM>(control), reinterpret_cast<LPARAM>(&n));
    Pump();
  }
  // A focus event of search box 5 as the window layer reports it.
  void BoxFocus(int type) {
    // Only the event is handed over; the real keyboard focus does not move.
    EventRec ev;
    ev.Kind = Ev_Gadget;
    ev.Window = kWinMain;
    ev.Control = kCtlSearchBox;
    ev.Type = type;
    ev.Hwnd = Win_Control(kCtlSearchBox);
    Window_OnMainWindowEvent(ev);
    Pump();
  }
  bool ToolbarOn(int id) { return SendMessageW(Win_Toolbar(kToolbarCommands), TB_ISBUTTONENABLED, id, 0) != 0; }
  // The item is looked up by its command number, which also reaches into submenus. The state
  // starts at zero, so a number that the menu does not have gives 0.
  static UINT ItemState(HMENU menu, int id) {
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_STATE;
    GetMenuItemInfoW(menu, static_cast<UINT>(id), FALSE, &mi);
    return mi.fState;
  }
  static std::string ItemText(HMENU menu, int id) {
    wchar_t buf[256] = {};
    GetMenuStringW(menu, static_cast<UINT>(id), buf, 256, MF_BYCOMMAND);
    return plat::Narrow(buf);
  }

  MainWinState mw_;
  HWND main_ = nullptr;
  FakeNeighbours fake_;
  uint8_t find_torrent_ = 1;
  std::vector<HMENU> shown_;
  std::vector<std::string> opened_, added_, prompts_, chosen_;
  std::vector<FileRequestRec> requests_;
  std::string answer_;
  std::vector<Box> boxes_;
  // The answer given to each message box unless a test changes it.
  int box_answer_ = plat::MBR_Ok;
  plat::MessageBoxHook old_box_;
};

TEST_F(MainWindowCommands, StateCommandsActOnTheSelectedRows) {
  AddTorrent(kStateDownloading);
  AddTorrent(kStatePaused);
  AddTorrent(kStateStopped);
  // Row 2 is left out on purpose. Its state is checked after pausing and after stopping, to show
  // that only selected rows are touched.
  Select(kCtlTorrentList, {0, 1});
  fake_.selected_row = 0;

  // Row 0 changes from downloading to paused while row 1 was paused before and stays so. The
  // toolbar must follow: start and stop are on, pause is off.
  Command(kCmdPause);
  EXPECT_EQ(At(0).State, kStatePaused);
  EXPECT_EQ(At(1).State, kStatePaused);
  EXPECT_EQ(At(2).State, kStateStopped);
  EXPECT_TRUE(ToolbarOn(kCmdStart));
  EXPECT_FALSE(ToolbarOn(kCmdPause));
  EXPECT_TRUE(ToolbarOn(kCmdStop));

  Command(kCmdStart);
  EXPECT_EQ(At(0).State, kStateDownloading);
  EXPECT_EQ(At(1).State, kStateDownloading);
  // Both selected torrents are announced once, in the order of their rows, and the stopped one is
  // not.
  EXPECT_EQ(fake_.announces, (std::vector<std::pair<std::string, uint8_t>>{{"k0", 1}, {"k1", 1}}));
  EXPECT_FALSE(ToolbarOn(kCmdStart));
  EXPECT_TRUE(ToolbarOn(kCmdPause));

  Command(14);  // force
  EXPECT_TRUE(At(0).Flags & kFlagForced);
  // Stopping also takes back the forced mark that the command before has set.
  Command(kCmdStop);
  EXPECT_EQ(At(0).State, kStateStopped);
  EXPECT_EQ(At(1).State, kStateStopped);
  EXPECT_FALSE(At(0).Flags & kFlagForced);
  EXPECT_EQ(At(2).State, kStateStopped);

  // Deleting asks first; No keeps every torrent.
  box_answer_ = plat::MBR_No;
  Command(kCmdDelete);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Вы действительно хотите удалить торренты (2)?");
  EXPECT_EQ(Torrents.Items.size(), 3u);
  boxes_.clear();
  // The second way of deleting asks about the files too. The count in brackets is that of the
  // selected rows, 2 of the 3 torrents. The answer is still No here.
  Command(22);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Вы действительно хотите удалить торренты (2)\nи все их файлы?");

  // Command 4 ends the program; unknown commands do nothing.
  EXPECT_EQ(Command(kCmdExit), 1);
  EXPECT_EQ(Command(78), 0);
}

TEST_F(MainWindowCommands, TorrentMenuBuiltAndShownOnARightClick) {
  AddTorrent(kStateDownloading, "b");
  AddTorrent(kStatePaused, "a&b");
  AddTorrent(kStatePaused);
  Select(kCtlTorrentList, {1});
  fake_.selected_row = 1;
  // The buttons are switched off by hand, so that finding one on after the click shows that the
  // click refreshed the toolbar.
  for (int id : kStateButtons) SendMessageW(Win_Toolbar(kToolbarCommands), TB_ENABLEBUTTON, id, FALSE);

  // The right click on the name: the callback builds the full menu, the event shows it.
  HWND l = Win_Control(kCtlTorrentList);
  // The notification is built here and not by RightClick because the column decides which menu is
  // built: column 0 gives the full one.
  NMITEMACTIVATE n{};
  n.hdr = {l, static_cast<UINT_PTR>(kCtlTorrentList), static_cast<UINT>(NM_RCLICK)};
  n.iItem = 1;
  n.iSubItem = 0;
  SendMessageW(GetParent(l), WM_NOTIFY, kCtlTorrentList, reinterpret_cast<LPARAM>(&n));
  Pump();
  HMENU menu = Win_Menu(kMenuTorrentRow);
  ASSERT_TRUE(menu);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0], menu);
  EXPECT_TRUE(ToolbarOn(kCmdDelete));
  EXPECT_EQ(GetMenuItemCount(menu), 13);
  EXPECT_EQ(MenuAt(menu, 0).Id, 21u);
  const UINT off = MFS_GRAYED;
  EXPECT_FALSE(ItemState(menu, 14) & off);
  EXPECT_FALSE(ItemState(menu, 15) & off);
  EXPECT_TRUE(ItemState(menu, 16) & off);
  EXPECT_FALSE(ItemState(menu, 17) & off);
  // The submenu holds the labels in use, numbered from 27 in the order of the torrents: "b" is 27
  // and "a&b" is 28. The clicked torrent, row 1, has "a&b", so 28 is marked.
  MenuEntry labels = MenuAt(menu, 7);
  EXPECT_EQ(labels.Text, "Метка");
  ASSERT_TRUE(labels.Sub);
  ASSERT_EQ(GetMenuItemCount(labels.Sub), 5);
  EXPECT_TRUE(ItemState(labels.Sub, 25) & MFS_DEFAULT);
  EXPECT_EQ(MenuAt(labels.Sub, 3).Text, "b");
  // A single & in a menu text would be taken as the mark of a shortcut letter, so the label's own
  // & must appear doubled.
  EXPECT_EQ(MenuAt(labels.Sub, 4).Text, "a&&b");
  EXPECT_FALSE(ItemState(labels.Sub, 27) & MFS_CHECKED);
  EXPECT_TRUE(ItemState(labels.Sub, 28) & MFS_CHECKED);
  EXPECT_EQ(MenuAt(menu, GetMenuItemCount(menu) - 1).Id, 23u);
  EXPECT_EQ(MenuAt(menu, GetMenuItemCount(menu) - 2).Type & MFT_SEPARATOR, static_cast<UINT>(MFT_SEPARATOR));

  // With a USB display attached "Дополнительно" stands before the last item.
  CommandsEnv.UsbPlug_Attached = [] { return true; };
  // Built directly and without a click. The menu handle is fetched again afterwards, as the
  // rebuild may have replaced the old menu.
  Controls_BuildTorrentMenu(kFullRowMenu, 1);
  menu = Win_Menu(kMenuTorrentRow);
  EXPECT_EQ(MenuAt(menu, GetMenuItemCount(menu) - 2).Text, "Дополнительно");

  // The "Метка" cell of a paused torrent: the label menu only; the toolbar stays.
  shown_.clear();
  n.iSubItem = kTorrentColumnLabel;
  n.iItem = 2;
  Select(kCtlTorrentList, {2});
  fake_.selected_row = 2;
  Pump();  // the selection change sets the toolbar itself
  // Switched off after the selection change has been handled, since that handling sets the buttons
  // too. If the button is still off at the end, the click on the label cell left the toolbar
  // alone.
  SendMessageW(Win_Toolbar(kToolbarCommands), TB_ENABLEBUTTON, kCmdDelete, FALSE);
  SendMessageW(GetParent(l), WM_NOTIFY, kCtlTorrentList, reinterpret_cast<LPARAM>(&n));
  Pump();
  menu = Win_Menu(kMenuTorrentRow);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0], menu);
  ASSERT_EQ(GetMenuItemCount(menu), 5);
  EXPECT_EQ(MenuAt(menu, 0).Id, 25u);
  EXPECT_EQ(MenuAt(menu, 1).Id, 26u);
  // Row 2 has no label, so neither of the two listed ones carries the mark.
  EXPECT_FALSE(ItemState(menu, 27) & MFS_CHECKED);
  EXPECT_FALSE(ItemState(menu, 28) & MFS_CHECKED);
  EXPECT_FALSE(ToolbarOn(kCmdDelete));

  // Below the last row nothing is built, and without a selected torrent nothing is shown.
  Controls_BuildTorrentMenu(kFullRowMenu, -1);
  // Row -1 stands for a click below the last row. The menu built before stays in place.
  EXPECT_EQ(Win_Menu(kMenuTorrentRow), menu);
  shown_.clear();
  fake_.selected_row = -1;
  RightClick(kCtlTorrentList);
  EXPECT_TRUE(shown_.empty());
}

TEST_F(MainWindowCommands, LabelCommandsChangeTheSelectedTorrentsAndTheirCells) {
  AddTorrent(kStateDownloading, "x");
  AddTorrent(kStateDownloading, "y");
  AddTorrent(kStateDownloading, "x");
  Select(kCtlTorrentList, {0, 2});
  fake_.selected_row = 0;

  // Command 26 takes the label off the selected rows 0 and 2, in the torrent as well as in the
  // visible cell. Row 1 keeps "y" in both.
  Command(26);
  EXPECT_EQ(At(0).Label, "");
  EXPECT_EQ(At(2).Label, "");
  EXPECT_EQ(At(1).Label, "y");
  EXPECT_EQ(Cell(kCtlTorrentList, 0, kTorrentColumnLabel), "");
  EXPECT_EQ(Cell(kCtlTorrentList, 2, kTorrentColumnLabel), "");
  EXPECT_EQ(Cell(kCtlTorrentList, 1, kTorrentColumnLabel), "y");

  // Choosing a listed label: the menu lists only "a&b" now, as item 27.
  At(1).Label = "a&b";
  // The numbers from 27 on mean the labels of the menu built last, so it has to be built again
  // after the labels changed. The stored label must then be "a&b" with a single &, not the doubled
  // menu text.
  Controls_BuildTorrentMenu(kFullRowMenu, 0);
  Command(27);
  EXPECT_EQ(At(0).Label, "a&b");
  EXPECT_EQ(At(2).Label, "a&b");
  EXPECT_EQ(Cell(kCtlTorrentList, 2, kTorrentColumnLabel), "a&b");
  // A number the menu did not list changes nothing.
  Command(28);
  Command(77);
  EXPECT_EQ(At(0).Label, "a&b");

  // "Новая метка" opens the label dialog.
  int label_dialog = 0;
  CommandsEnv.OpenLabelChoice = [&] { ++label_dialog; };
  Command(25);
  EXPECT_EQ(label_dialog, 1);
}

TEST_F(MainWindowCommands, AnnounceAndSpeedLimits) {
  TorrentRec& t = AddTorrent(kStateDownloading);
  t.Swarm.Tiers.emplace_back().Countdown = 1800;
  t.Stats.DownLimit = 102400;
  t.Stats.UpLimit = -1;
  // Both trackers start at 1800, but the second torrent is paused. Command 23 may bring only the
  // downloading one down to 2.
  AddTorrent(kStatePaused).Swarm.Tiers.emplace_back().Countdown = 1800;
  Select(kCtlTorrentList, {0, 1});
  fake_.selected_row = 0;

  Command(23);
  EXPECT_EQ(At(0).Swarm.Tiers.front().Countdown, 2);
  EXPECT_EQ(At(1).Swarm.Tiers.front().Countdown, 1800);

  std::vector<std::tuple<int64_t, int64_t, int>> dialogs;
  CommandsEnv.OpenSpeedLimit = [&](int64_t d, int64_t u, int mode) { dialogs.emplace_back(d, u, mode); };
  Command(24);
  ASSERT_EQ(dialogs.size(), 1u);
  // The dialog takes its limits in units of 1024 bytes: 102400 / 1024 = 100. The negative limit is
  // shown as 0. The values come from the current torrent, while the targets are the keys of both
  // selected ones.
  EXPECT_EQ(dialogs[0], std::make_tuple(int64_t{100}, int64_t{0}, 2));
  EXPECT_EQ(CommandState.SpeedLimitTargets, (std::list<std::string>{"k0", "k1"}));

  const int32_t down = GlobalDownLimit, up = GlobalUpLimit;
  // 2047 / 1024 is rounded down to 1, and -5 is shown as 0 like the -1 above.
  GlobalDownLimit = 2047;
  GlobalUpLimit = -5;
  Command(83);
  // The global limits are put back before the next assertion, which could leave the test early.
  GlobalDownLimit = down;
  GlobalUpLimit = up;
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1], std::make_tuple(int64_t{1}, int64_t{0}, 1));

  // Nothing selected: no dialog.
  Select(kCtlTorrentList, {});
  // The current torrent is still row 0, so this shows that the command goes by the rows selected
  // in the list.
  Command(24);
  EXPECT_EQ(dialogs.size(), 2u);
}

TEST_F(MainWindowCommands, OpenTheTorrentsFolder) {
  const std::string dir = ScratchDir("commands_open_folder") + "\\";
  AddTorrent(kStateSeeding).FilesInfo.SavePath = dir;
  // This folder is never created, so opening it must end in the warning and not in a call of the
  // shell.
  AddTorrent(kStateSeeding).FilesInfo.SavePath = dir + "нет\\";
  fake_.selected_row = 0;
  Command(21);
  EXPECT_EQ(opened_, std::vector<std::string>{dir});
  EXPECT_TRUE(boxes_.empty());
  fake_.selected_row = 1;
  Command(21);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].title, "Vorlik 1.4.4 x64");
  EXPECT_EQ(boxes_[0].text, "Папка не найдена!\n" + dir + "нет\\");
  // The mask keeps only the icon bits of the flags and ignores the buttons.
  EXPECT_EQ(boxes_[0].flags & 0xF0u, static_cast<unsigned>(plat::MB_IconWarning));
  fake_.selected_row = 2;  // no such row
  Command(21);
  EXPECT_EQ(opened_.size(), 1u);
  EXPECT_EQ(boxes_.size(), 1u);

  Command(12);
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_.back(), "http://vorlik.example.org/");
}

TEST_F(MainWindowCommands, AddTorrentsFromChosenFiles) {
  const std::string dir = ScratchDir("commands_add_files");
  const std::string a = Join(dir, "a.torrent"), b = Join(dir, "b.torrent"), c = Join(dir, "c.torrent");
  // Three kinds of chosen file: one that begins like a bencoded dictionary, an empty one, and one
  // holding a single letter. Only the first may be passed on to be added.
  ASSERT_TRUE(WriteFile(a, "d4:infod4:name1:aee"));
  ASSERT_TRUE(WriteFile(b, ""));
  ASSERT_TRUE(WriteFile(c, "x"));
  // The folder remembered from last time is where the dialog starts. After a choice it is replaced
  // by the folder of the chosen files, with a backslash at its end.
  mw_.TorrentFilePath = "C:\\";
  chosen_ = {a, b, c};
  Command(kCmdAddTorrent);
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_TRUE(requests_[0].Multiple);
  EXPECT_EQ(requests_[0].StartPath, "C:\\");
  EXPECT_EQ(requests_[0].Pattern, "Торрент-файлы (*.torrent)|*.torrent|Все файлы|*.*");
  EXPECT_EQ(added_, std::vector<std::string>{a});
  EXPECT_EQ(mw_.TorrentFilePath, dir + "\\");
  // Cancelled: nothing changes.
  chosen_.clear();
  added_.clear();
  Command(kCmdAddTorrent);
  EXPECT_TRUE(added_.empty());
}

TEST_F(MainWindowCommands, SearchBoxHintEngineAndQuery) {
  find_torrent_ = 5;  // saved out of range: the torrent search
  Window_InitSearch();
  HMENU engines = Win_Menu(kMenuSearchEngine);
  EXPECT_EQ(ItemText(engines, 79), "www.google.com");
  EXPECT_EQ(ItemText(engines, 80), "torrents.example.net");
  EXPECT_EQ(find_torrent_, 1);
  EXPECT_TRUE(ItemState(engines, 80) & MFS_CHECKED);
  EXPECT_FALSE(ItemState(engines, 79) & MFS_CHECKED);
  EXPECT_EQ(Win_GetControlText(kCtlSearchBox), "Искать торрент на torrents.example.net");
  // The control's data tells what the box holds: 0 for the hint, 1 for the user's own text. The
  // text alone could not tell the two apart.
  EXPECT_EQ(Win_GetControlData(kCtlSearchBox), 0);

  // The hint is never searched for.
  Command(kCmdSearch);
  EXPECT_TRUE(opened_.empty());

  // Choosing the other engine while the hint shows changes the hint.
  Command(kCmdWebSearch);
  EXPECT_EQ(find_torrent_, 0);
  EXPECT_TRUE(ItemState(engines, 79) & MFS_CHECKED);
  EXPECT_EQ(Win_GetControlText(kCtlSearchBox), "Искать в www.google.com");

  // Focus clears the hint; the search takes the text, encoded. The focus
  // events are handed over as the window layer reports them: under load the
  // real focus may move late.
  BoxFocus(EvT_Focus);
  EXPECT_EQ(Win_GetControlText(kCtlSearchBox), "");
  EXPECT_EQ(Win_GetControlData(kCtlSearchBox), 1);
  Command(kCmdSearch);
  EXPECT_TRUE(opened_.empty());  // empty box
  // The space and the & must be encoded, as a bare & would start a new parameter in the address.
  // "a b&c" becomes "a%20b%26c".
  Win_SetControlText(kCtlSearchBox, "a b&c");
  Command(kCmdSearch);
  ASSERT_EQ(opened_, std::vector<std::string>{"http://www.google.com/search?q=a%20b%26c"});
  // The other engine while the box holds text: the text stays.
  Command(kCmdTorrentSearch);
  EXPECT_EQ(Win_GetControlText(kCtlSearchBox), "a b&c");
  Command(kCmdSearch);
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_.back(), "http://torrents.example.net/search/0/0/000/0/a%20b%26c");

  // Leaving with text keeps it; leaving empty brings the hint back.
  BoxFocus(EvT_LostFocus);
  EXPECT_EQ(Win_GetControlText(kCtlSearchBox), "a b&c");
  EXPECT_EQ(Win_GetControlData(kCtlSearchBox), 1);
  BoxFocus(EvT_Focus);
  EXPECT_EQ(Win_GetControlText(kCtlSearchBox), "a b&c");  // the user's own text is not cleared
  Win_SetControlText(kCtlSearchBox, "");
  BoxFocus(EvT_LostFocus);
  EXPECT_EQ(Win_GetControlData(kCtlSearchBox), 0);
  EXPECT_EQ(Win_GetControlText(kCtlSearchBox), "Искать торрент на torrents.example.net");

  // Enter while the box has the focus searches too.
  BoxFocus(EvT_Focus);
  Win_SetControlText(kCtlSearchBox, "ubuntu");
  // A hidden window cannot be given the keyboard focus properly, so the window is shown first.
  // This step needs the real focus and not just the event.
  ShowWindow(main_, SW_SHOW);
  SetFocus(Win_Control(kCtlSearchBox));
  // The system may refuse the focus, for example when the desktop is busy. The Enter part is then
  // skipped, since it would test nothing.
  if (GetFocus() == Win_Control(kCtlSearchBox)) {
    EventRec enter;
    enter.Kind = Ev_Message;
    enter.Window = kWinMain;
    enter.Message = WM_KEYDOWN;
    enter.WParam = VK_RETURN;
    enter.Hwnd = Win_Control(kCtlSearchBox);
    Window_OnMainWindowEvent(enter);
    ASSERT_EQ(opened_.size(), 3u);
    EXPECT_EQ(opened_.back(), "http://torrents.example.net/search/0/0/000/0/ubuntu");
  }
  // Takes the focus away, empties the box and reports the loss, so that the hint is back before
  // the search is set up again.
  SetFocus(Win_Control(kCtlTorrentList));
  Pump();
  Win_SetControlText(kCtlSearchBox, "");
  BoxFocus(EvT_LostFocus);

  // Without a torrent-search host its item is off and the web search stays.
  Settings.TorrentSearchHost = "";
  // The torrent search was the chosen engine until now. With an empty host the choice must fall
  // back from 1 to 0, and the command for the missing engine must not change it again.
  Window_InitSearch();
  EXPECT_EQ(ItemText(engines, 80), "Поиск торрентов не задан");
  EXPECT_TRUE(ItemState(engines, 80) & MFS_GRAYED);
  EXPECT_EQ(find_torrent_, 0);
  Command(kCmdTorrentSearch);
  EXPECT_EQ(find_torrent_, 0);
  EXPECT_EQ(Win_GetControlText(kCtlSearchBox), "Искать в www.google.com");
}

TEST_F(MainWindowCommands, TrackerMenuAndCommands) {
  TorrentRec& t = AddTorrent(kStateDownloading);
  // Each address is entered twice, in the announce list and as a tier of its own, so that the
  // commands find the two in step.
  for (const char* url : {"http://t1.example/announce", "http://t2.example/announce"}) {
    t.Meta.AnnounceList.push_back({{url}});
    TierRec& tier = t.Swarm.Tiers.emplace_back();
    tier.Urls.push_back(url);
    tier.Countdown = 1800;
  }
  AddTorrent(kStateAdding);
  // The first two rows are no trackers, so tracker i stands in row i + 2. Row 3 is therefore the
  // second address and the last tier.
  for (const char* row : {"DHT", "Обмен пирами", "http://t1.example/announce", "http://t2.example/announce"})
    AddRow(kCtlTrackerList, row);
  fake_.selected_row = 0;
  HMENU menu = Win_Menu(kMenuTrackers);

  // Row 0 is DHT. The commands for a single tracker are greyed there, but adding one is still
  // possible.
  Select(kCtlTrackerList, {0});
  RightClick(kCtlTrackerList);
  ASSERT_EQ(shown_, std::vector<HMENU>{menu});
  EXPECT_TRUE(ItemState(menu, 84) & MFS_GRAYED);
  EXPECT_TRUE(ItemState(menu, 86) & MFS_GRAYED);
  EXPECT_FALSE(ItemState(menu, 85) & MFS_GRAYED);

  Select(kCtlTrackerList, {3});
  RightClick(kCtlTrackerList);
  EXPECT_FALSE(ItemState(menu, 84) & MFS_GRAYED);
  // The row and its text are noted when the menu opens. The commands that follow work from this
  // note, which is why the check comes before them.
  EXPECT_EQ(CommandState.SelectedRow.Row, 3);
  EXPECT_EQ(CommandState.SelectedRow.Text, "http://t2.example/announce");
  Command(84);
  EXPECT_EQ(t.Swarm.Tiers.back().Countdown, 2);
  EXPECT_EQ(t.Swarm.Tiers.front().Countdown, 1800);

  answer_ = "udp://t3.example:6969";
  // The typed address becomes a third tier and the torrent is saved once.
  Command(85);
  EXPECT_EQ(prompts_, std::vector<std::string>{"Введите адрес трекера и порт в формате site:port"});
  EXPECT_EQ(t.Swarm.Tiers.size(), 3u);
  EXPECT_EQ(fake_.saves, 1);
  Command(86);  // still the row of t2
  ASSERT_EQ(t.Swarm.Tiers.size(), 2u);
  EXPECT_EQ(t.Swarm.Tiers.back().Urls.front(), "udp://t3.example:6969");
  EXPECT_EQ(fake_.saves, 2);

  // A torrent being added: the message, no change.
  fake_.selected_row = 1;
  // This torrent is in the adding state, so the command is refused with a message and the number
  // of saves stays at 2.
  Command(85);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Это действие неприменимо во время добавления торрента.");
  EXPECT_EQ(fake_.saves, 2);

  // Without a selected torrent the menu does not open.
  shown_.clear();
  fake_.selected_row = -1;
  RightClick(kCtlTrackerList);
  EXPECT_TRUE(shown_.empty());
}

TEST_F(MainWindowCommands, PeerMenuBansAndAddPeer) {
  AddTorrent(kStateStopped);
  AddTorrent(kStateDownloading);
  // The address goes into the row's data as well as its text. The same number is expected back as
  // PeerMenuAddress.
  const int32_t ip = Net_IpToLong("10.1.2.3");
  AddRow(kCtlPeerList, "10.1.2.3", ip);
  HMENU menu = Win_Menu(kMenuPeers);

  fake_.selected_row = -1;
  // Without a current torrent the peer menu still opens, unlike that of the trackers, but its
  // commands are greyed and no address is noted.
  RightClick(kCtlPeerList);
  ASSERT_EQ(shown_, std::vector<HMENU>{menu});
  EXPECT_TRUE(ItemState(menu, 87) & MFS_GRAYED);
  EXPECT_TRUE(ItemState(menu, 90) & MFS_GRAYED);
  EXPECT_EQ(CommandState.PeerMenuAddress, 0);
  // A torrent but no peer row under the menu: nothing to ban.
  fake_.selected_row = 1;
  // There is a row in the list, but it is not selected, so no address is noted and the ban command
  // after it must leave the list empty.
  RightClick(kCtlPeerList);
  EXPECT_EQ(CommandState.PeerMenuAddress, 0);
  Command(94);
  {
    // The lock is held only inside this block. The next command may need the same mutex, so it
    // must be free again by then.
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    EXPECT_TRUE(Settings.BanList.empty());
  }

  Select(kCtlPeerList, {0});
  RightClick(kCtlPeerList);
  EXPECT_FALSE(ItemState(menu, 87) & MFS_GRAYED);
  EXPECT_FALSE(ItemState(menu, 94) & MFS_GRAYED);
  EXPECT_EQ(CommandState.PeerMenuAddress, ip);
  Command(90);  // an hour
  // The address is used up by the ban, so a second ban command without a new menu would find none.
  EXPECT_EQ(CommandState.PeerMenuAddress, 0);
  {
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    ASSERT_EQ(Settings.BanList.size(), 1u);
    EXPECT_EQ(Settings.BanList.front().Ip, ip);
    EXPECT_GT(Settings.BanList.front().Until, 0);
    Settings.BanList.clear();
    Settings.BanListChanged = 0;
  }

  int add_peer = 0;
  CommandsEnv.OpenAddPeer = [&] { ++add_peer; };
  Command(87);
  EXPECT_EQ(add_peer, 1);
  // The key of torrent 1 is noted for the dialog. With the stopped torrent 0 the key is emptied
  // again and the dialog stays closed.
  EXPECT_EQ(CommandState.AddPeerTorrentKey, "k1");
  fake_.selected_row = 0;
  Command(87);
  EXPECT_EQ(add_peer, 1);
  EXPECT_EQ(CommandState.AddPeerTorrentKey, "");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].title, "Добавление пира");
  EXPECT_EQ(boxes_[0].text, "Добавить пира можно только в активный торрент.");

  // Host names of peers on and off.
  mw_.DomainsName = 1;
  // The setting and the check mark are brought into step before the first toggle, which then has
  // to switch both off together.
  CheckMenuItem(menu, kCmdDomainName, MF_BYCOMMAND | MF_CHECKED);
  Command(kCmdDomainName);
  EXPECT_EQ(mw_.DomainsName, 0);
  EXPECT_FALSE(ItemState(menu, kCmdDomainName) & MFS_CHECKED);
  Command(kCmdDomainName);
  EXPECT_EQ(mw_.DomainsName, 1);
  EXPECT_TRUE(ItemState(menu, kCmdDomainName) & MFS_CHECKED);
}

TEST_F(MainWindowCommands, FilesMenuMarksThePriorityAndSetsIt) {
  TorrentRec& t = AddTorrent(kStateDownloading);
  t.FilesInfo.Map.Files.resize(4);  // three files and the spare one
  // The priorities 0, 1 and 2 belong to the items 99, 100 and 101. The three files get 2, not
  // loaded, and 1.
  t.FilesInfo.Map.Files[0].Priority = 2;
  t.FilesInfo.Map.Files[1].Priority = kPriorityNotLoaded;
  t.FilesInfo.Map.Files[2].Priority = 1;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) AddRow(kCtlFileList, name);
  fake_.selected_row = 0;
  HMENU menu = Win_Menu(kMenuFiles);

  // The file in row 1 is not loaded. None of the priority items may be marked then, and item 102
  // offers to load the file and is the default.
  Select(kCtlFileList, {1});
  RightClick(kCtlFileList);
  ASSERT_EQ(shown_, std::vector<HMENU>{menu});
  EXPECT_EQ(ItemText(menu, 102), "Загрузить файл");
  EXPECT_EQ(GetMenuDefaultItem(menu, FALSE, 0), 102u);
  for (int id = 99; id <= 101; ++id) EXPECT_FALSE(ItemState(menu, id) & MFS_CHECKED) << id;

  // Both files are selected with the focus on row 2. The rows are noted in ascending order, but
  // the mark follows the focused file: priority 1 marks item 100, and the 2 of the other file does
  // not mark 101.
  Select(kCtlFileList, {2, 0});
  RightClick(kCtlFileList);
  EXPECT_EQ(CommandState.SelectedRow.Rows, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(CommandState.SelectedRow.Row, 2);  // the focused one
  EXPECT_EQ(CommandState.SelectedRow.Text, "c.bin");
  EXPECT_TRUE(ItemState(menu, 100) & MFS_CHECKED);
  EXPECT_FALSE(ItemState(menu, 101) & MFS_CHECKED);
  EXPECT_EQ(ItemText(menu, 102), "Не загружать");
  // The system returns -1 when a menu has no default item.
  EXPECT_EQ(GetMenuDefaultItem(menu, FALSE, 0), static_cast<UINT>(-1));

  Command(99);  // low, for both selected files
  EXPECT_EQ(t.FilesInfo.Map.Files[0].Priority, 0);
  EXPECT_EQ(t.FilesInfo.Map.Files[2].Priority, 0);
  EXPECT_EQ(t.FilesInfo.Map.Files[1].Priority, kPriorityNotLoaded);
  // The noted rows are cleared after use, so a further command needs the menu to be opened again.
  EXPECT_TRUE(CommandState.SelectedRow.Rows.empty());
  EXPECT_EQ(fake_.saves, 1);

  // The files list's rows busy on another thread: the menu opens without a mark.
  Select(kCtlFileList, {1});
  RightClick(kCtlFileList);
  EXPECT_EQ(ItemText(menu, 102), "Загрузить файл");
  // Two signals keep the threads in step: one tells the test that the mutex is really held, the
  // other lets the holder go. Without the first, the checks could run before the lock is taken.
  std::promise<void> locked, release;
  std::thread holder([&] {
    std::lock_guard<Mutex> lock(FilesTabMutex);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  SelectedRowRec rec;
  rec.Row = 5;
  // With a wait of 100 the mutex cannot be had, so the call returns 0 and the old row 5 is
  // overwritten with -1. With a wait of 0 no lock is tried, and row 1 is found although the mutex
  // is held.
  EXPECT_EQ(Window_GetSelectedRow(kCtlFileList, rec, &FilesTabMutex, 100), 0);
  EXPECT_EQ(rec.Row, -1);
  EXPECT_EQ(Window_GetSelectedRow(kCtlFileList, rec, &FilesTabMutex, 0), 1);  // no lock asked
  EXPECT_EQ(rec.Row, 1);
  shown_.clear();
  RightClick(kCtlFileList);
  // The holder must be let go before join, which would otherwise wait for ever.
  release.set_value();
  holder.join();
  EXPECT_EQ(shown_, std::vector<HMENU>{menu});
  // The rows could not be read, so none is noted, and item 102 goes from the text left by the last
  // menu back to its plain form.
  EXPECT_EQ(CommandState.SelectedRow.Row, -1);
  EXPECT_EQ(ItemText(menu, 102), "Не загружать");
  EXPECT_EQ(GetMenuDefaultItem(menu, FALSE, 0), static_cast<UINT>(-1));
}

TEST_F(MainWindowCommands, LogMenuCopySaveAndClear) {
  HMENU menu = Win_Menu(kMenuLog);
  RightClick(kCtlLogList);
  EXPECT_TRUE(shown_.empty());  // no rows
  // The blanks at both ends have to go when the row is copied or saved, while the double one
  // inside stays.
  AddRow(kCtlLogList, " [01/02/2024  10:00:00] —  первая ");
  AddRow(kCtlLogList, "   ");
  AddRow(kCtlLogList, "третья");
  RightClick(kCtlLogList);
  EXPECT_TRUE(shown_.empty());  // no current row
  Select(kCtlLogList, {0});
  RightClick(kCtlLogList);
  EXPECT_EQ(shown_, std::vector<HMENU>{menu});

  Command(104);
  EXPECT_EQ(Win_GetClipboardText(), "[01/02/2024  10:00:00] —  первая");

  const std::string dir = ScratchDir("commands_save_log");
  const std::string path = Join(dir, "лог");
  chosen_ = {path};
  Command(105);
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_TRUE(requests_[0].NewFile);
  EXPECT_EQ(requests_[0].Pattern, "txt|*.txt|Все файлы|*.*");
  std::string bytes;
  ASSERT_TRUE(ReadFile(path, bytes));  // no extension added
  // The file starts with the UTF-8 byte order mark, and each row ends with a carriage return and a
  // line feed. The row of blanks becomes an empty line and is not dropped.
  EXPECT_EQ(bytes, "\xEF\xBB\xBF[01/02/2024  10:00:00] —  первая\r\n\r\nтретья\r\n");
  // The folder in this path does not exist, so the file cannot be created and the error box has to
  // appear.
  chosen_ = {Join(Join(dir, "нет"), "лог.txt")};
  Command(105);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Ошибка при создании лог-файла!");
  EXPECT_EQ(boxes_[0].flags & 0xF0u, static_cast<unsigned>(plat::MB_IconError));

  Command(106);
  EXPECT_EQ(SendMessageW(Win_Control(kCtlLogList), LVM_GETITEMCOUNT, 0, 0), 0);
  requests_.clear();
  Command(105);  // an empty log asks for no file
  EXPECT_TRUE(requests_.empty());
}

TEST_F(MainWindowCommands, TrayCommands) {
  HMENU tray = Win_Menu(kMenuTray);
  AddTorrent(kStateDownloading);
  // The pause for all torrents: the mark, the flag, and every row written again.
  Command(82);
  // Three places have to agree: the mark in the tray menu, the value read through TorrentEnv, and
  // the status cell, which shows the pause for all although this torrent itself was set to
  // downloading.
  EXPECT_TRUE(ItemState(tray, 82) & MFS_CHECKED);
  EXPECT_EQ(TorrentEnv.PauseAll(), 1);
  EXPECT_EQ(Cell(kCtlTorrentList, 0, 1), "Пауза (All)");
  Command(82);
  EXPECT_FALSE(ItemState(tray, 82) & MFS_CHECKED);
  EXPECT_EQ(TorrentEnv.PauseAll(), 0);
  EXPECT_EQ(Cell(kCtlTorrentList, 0, 1), "Загружается");

  // The window is hidden after SetUp. Command 81 switches between shown and hidden, and the saved
  // state has to follow each time.
  ASSERT_FALSE(IsWindowVisible(main_));
  Command(81);
  EXPECT_TRUE(IsWindowVisible(main_));
  EXPECT_EQ(AppState.MainWin.MainWinVisible, 1);
  Command(81);
  EXPECT_FALSE(IsWindowVisible(main_));
  EXPECT_EQ(AppState.MainWin.MainWinVisible, 0);
}

TEST_F(MainWindowCommands, CommandsOfLaterWindowsCallTheirHooks) {
  std::vector<std::string> calls;
  // TearDown resets the other hook records but not this one, so it is saved here and put back by
  // hand.
  const auto update_check = CoreHooks.Update_Check;
  CoreHooks.Update_Check = nullptr;
  // Empty hooks: nothing happens.
  for (int id : {3, 5, 6, 8, 13, 25, 95, 103}) Command(id);
  // With their hooks empty, the commands must pass quietly, without a message box.
  EXPECT_TRUE(boxes_.empty());

  CommandsEnv.StartCreateTorrentThread = [&] { calls.push_back("create"); };
  CommandsEnv.OpenSettings = [&] { calls.push_back("settings"); };
  CommandsEnv.OpenIpFilter = [&] { calls.push_back("ipfilter"); };
  CommandsEnv.HashView_Open = [&](HWND owner) { calls.push_back(owner == main_ ? "hashview" : "?"); };
  CommandsEnv.OpenBlockedPeers = [&] { calls.push_back("banned"); };
  CommandsEnv.UsbPlug_ShowTorrent = [&](int32_t row) { calls.push_back("usb" + std::to_string(row)); };
  CoreHooks.Update_Check = [&](uint8_t silent) { calls.push_back("update" + std::to_string(silent)); };
  // The number only has to reach the hook unchanged: no torrent exists in this test, yet "usb4" is
  // expected. The 77 is there so that its clearing by the blocked-peers command can be seen.
  fake_.selected_row = 4;
  CommandState.PeerMenuAddress = 77;
  for (int id : {3, 5, 6, 8, 13, 95, 103}) Command(id);
  CoreHooks.Update_Check = update_check;
  // The names come in the order of the commands sent, so this also checks that each number calls
  // its own hook exactly once.
  EXPECT_EQ(calls, (std::vector<std::string>{"create", "settings", "ipfilter", "hashview", "update0", "banned",
                                             "usb4"}));
  EXPECT_EQ(CommandState.PeerMenuAddress, 0);

  // An open settings window is brought forward instead of a second one.
  calls.clear();
  // A plain invisible window under the same number is enough to stand for the open settings.
  ASSERT_TRUE(Win_OpenWindow(kWinSettings, 10, 10, 100, 100, "Настройки", WinF_Invisible));
  Command(5);
  EXPECT_TRUE(calls.empty());
  Win_CloseWindow(kWinSettings);

  // The about window of the help menu.
  Command(kCmdAbout);
  EXPECT_TRUE(Win_WindowHwnd(kWinAbout));
  Win_CloseWindow(kWinAbout);
  // Closing the about window may leave events behind; they are handled before TearDown closes the
  // main window.
  Pump();
}

}  // namespace
