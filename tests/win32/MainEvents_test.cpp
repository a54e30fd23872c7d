// The main window's events that are not commands and its callback, driven
// through the real window: messages and notifications go where the system
// would send them, then the events are handled as the main loop does.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/Core.h"
#include "gui/model/MainWinEvents.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "gui/model/WindowTables.h"
#include "gui/Commands.h"
#include "gui/Controls_CB.h"
#include "gui/Events.h"
#include "gui/MainEvents.h"
#include "gui/RowDrag.h"
#include "gui/WinLayer.h"
#include "gui/Window.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "tests/TorrentFixture.h"
#include "tests/win32/gui_test_util.h"

namespace {
using namespace vk;
using namespace vktest;

// One message box as the hook saw it; the flags are kept so that a test can check its icon.
struct Box {
  std::string Title, Text;
  unsigned Flags;
};

// Opens the real main window and replaces what would leave it, such as menus, shell calls, the
// cursor and message boxes, with recorders. A test posts or sends messages, calls Pump to have the
// resulting events handled, and then compares the recorded calls, the controls and the global
// state.
class MainEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    mw_.WinX = 60;
    mw_.WinY = 40;
    mw_.WinW = 760;
    mw_.WinH = 520;
    mw_.SplitterPos = 200;
    // Each column stands at its own index, so the column numbers used in the tests match what is
    // on screen.
    for (size_t i = 0; i < mw_.TorrentListOrder.size(); ++i) mw_.TorrentListOrder[i] = static_cast<int32_t>(i);
    GuiState.MainWin = &mw_;
    Window_CreatePopupMenus();
    ASSERT_EQ(Window_OpenMainWindow(), 0);
    main_ = GuiState.MainWindowHandle;
    list_ = Win_Control(kCtlTorrentList);
    ResetTorrentList(fake_, "");
    Gui_WireMainEvents();
    // Settings is global and outlives the test. The order here must match the std::tie in
    // TearDown: three of the fields have the same type, so a swap would compile and restore the
    // wrong ones.
    saved_settings_ = {Settings.MinimazeTray, Settings.CloseTray, Settings.HideShowTray, Settings.Port};
    Settings.MinimazeTray = Settings.CloseTray = Settings.HideShowTray = 0;
    // Done after Gui_WireMainEvents, so whatever that call put into this record is replaced and
    // the recorders below are the ones in effect.
    MainEventsEnv = MainEventsEnvRec{};
    MainEventsEnv.OpenListMenu = [this](int c) { menus_.push_back(c); };
    MainEventsEnv.SearchBoxEvent = [this](const EventRec& ev) { search_events_.push_back(ev.Type); };
    MainEventsEnv.SearchTorrent = [this] { ++searches_; };
    MainEventsEnv.BuildTorrentMenu = [this](uint8_t full, int64_t row) { built_.emplace_back(full, row); };
    MainEventsEnv.OpenLabelChoice = [this] { ++label_dialogs_; };
    CommandsEnv = CommandsEnvRec{};
    // The comma records the path and then reports that the add was started.
    CommandsEnv.StartAddTorrent = [this](const std::string& p) { return added_.push_back(p), true; };
    CommandsEnv.ShellOpen = [this](const std::string& u) { urls_.push_back(u); };
    MainEventsEnv.ShowPopupMenu = [this](HMENU m, int x, int y) { popups_.emplace_back(m, x, y); };
    MainEventsEnv.CursorPos = [this] { return cursor_; };
    MainEventsEnv.WindowAt = [this](POINT) { return under_; };
    old_box_ = plat::Ui_SetMessageBoxHook([this](const std::string& t, const std::string& x, unsigned f) {
      boxes_.push_back(Box{t, x, f});
      return 1;
    });
    SelectedTorrentRow = -1;
    DragSourceRow = -1;
    AppState.MainWin.MainWinVisible = 1;
    // Opening the window queues events of its own; they are used up here so that a test's first
    // Pump sees just what the test caused.
    Pump();
  }
  void TearDown() override {
    // A drag still running is ended while the window and its list exist. Then the hooks that
    // capture this fixture go, and the window is closed last, after the lists behind it have been
    // emptied.
    RowDrag_Cancel();
    plat::Ui_SetMessageBoxHook(old_box_);
    MainEventsEnv = MainEventsEnvRec{};
    CommandsEnv = CommandsEnvRec{};
    CoreHooks.Controls_SyncTabPage = nullptr;
    std::tie(Settings.MinimazeTray, Settings.CloseTray, Settings.HideShowTray, Settings.Port) = saved_settings_;
    Torrents.Clear();
    ProgressList.clear();
    CloseTestMainWindow();
  }

  // Every waiting event handled as the main loop does; 1 when one asked to quit.
  int Pump() {
    int quit = 0;
    EventRec ev;
    while (Win_PollEvent(ev) != Ev_None)
      if (ev.Window == kWinMain && Window_OnMainWindowOtherEvent(ev) == 1) quit = 1;
    return quit;
  }
  // Where the window side finds the cursor and the window under it. The
  // screen's own cursor and window order are shared with the other tests
  // on the same desktop, so they are not used.
  void MoveCursor(POINT pt, HWND under = nullptr) {
    cursor_ = pt;
    under_ = under;
  }
  // Shown without taking the activation from the windows of other tests.
  void Show() {
    // The two zeros for the size are ignored because of SWP_NOSIZE. The placement is the one set
    // in SetUp.
    SetWindowPos(main_, HWND_TOPMOST, mw_.WinX, mw_.WinY, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW | SWP_NOACTIVATE);
    Pump();
  }
  // Torrents "t0".. in the given states, their progress entries and rows
  // ("t<k>" in column 0, "s<k>" in column 1).
  void AddTorrents(const std::vector<uint8_t>& states) {
    for (size_t k = 0; k < states.size(); ++k) {
      const std::string key = "t" + std::to_string(k);
      TorrentRec& t = Torrents.Items.emplace_back();
      t.Meta.InfoHashHex = key;
      t.Name = key;
      t.State = states[k];
      ProgressList.push_back(ProgressRec{key, 0, 0});
      std::wstring name = plat::Wide(key), second = L"s" + std::to_wstring(k);
      LVITEMW item{};
      item.mask = LVIF_TEXT;
      item.iItem = static_cast<int>(k);
      item.pszText = name.data();
      SendMessageW(list_, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
      // Inserting a row can set the text of column 0 alone; column 1 needs a message of its own
      // once the row exists.
      LVITEMW cell{};
      cell.iSubItem = 1;
      cell.pszText = second.data();
      SendMessageW(list_, LVM_SETITEMTEXTW, k, reinterpret_cast<LPARAM>(&cell));
    }
    Pump();
  }
  static std::string Cell(HWND list, int row, int column) { return Window_ListCellText(list, row, column); }
  // Joins a column into one string such as "t0 t1 t2", so a whole order is compared at once.
  // TorrentOrder and ProgressOrder use the same form, and one literal fits all three.
  std::string RowTexts(int column) {
    std::string s;
    const int n = static_cast<int>(SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + Cell(list_, i, column);
    return s;
  }
  static std::string TorrentOrder() {
    std::string s;
    for (const auto& t : Torrents.Items) s += (s.empty() ? "" : " ") + t.Meta.InfoHashHex;
    return s;
  }
  static std::string ProgressOrder() {
    std::string s;
    for (const auto& p : ProgressList) s += (s.empty() ? "" : " ") + p.TorrentKey;
    return s;
  }
  std::vector<int> SelectedRows(HWND list) {
    std::vector<int> rows;
    // The search begins after the given row, so -1 starts at the top and each hit is the start of
    // the next search. A result of -1 ends the loop.
    for (int i = -1; (i = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, i, LVNI_SELECTED))) >= 0;)
      rows.push_back(i);
    return rows;
  }
  // Selects one row and nothing else; -1 just clears. The Pump at the end matters:
  // SelectedTorrentRow and the buttons follow from the event, not from the message itself.
  void Select(HWND list, int row) {
    LVITEMW state{};
    state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&state));
    if (row >= 0) {
      state.state = LVIS_SELECTED | LVIS_FOCUSED;
      SendMessageW(list, LVM_SETITEMSTATE, row, reinterpret_cast<LPARAM>(&state));
    }
    Pump();
  }
  // A notification from a control, sent to its parent as the control does.
  static LRESULT Notify(HWND from, NMHDR* hdr, int code) {
    hdr->hwndFrom = from;
    hdr->idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(from));
    hdr->code = static_cast<UINT>(code);
    return SendMessageW(GetParent(from), WM_NOTIFY, hdr->idFrom, reinterpret_cast<LPARAM>(hdr));
  }
  // The result is in the list's client coordinates. For column 0 the label is measured, because
  // the bounds of subitem 0 cover the entire row and their centre would lie in some other column.
  static POINT RowCentre(HWND list, int row, int column = 0) {
    RECT rc{};
    if (column == 0) {
      // The rectangle is also the input: left names the part wanted here, and for a subitem top
      // carries the column as well.
      rc.left = LVIR_LABEL;
      SendMessageW(list, LVM_GETITEMRECT, row, reinterpret_cast<LPARAM>(&rc));
    } else {
      rc.top = column;
      rc.left = LVIR_BOUNDS;
      SendMessageW(list, LVM_GETSUBITEMRECT, row, reinterpret_cast<LPARAM>(&rc));
    }
    return POINT{(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
  }
  // The start of a row drag as the list reports it, with the selected row.
  void StartDrag(int row) {
    Select(list_, row);
    NMLISTVIEW nm{};
    nm.iItem = row;
    Notify(list_, &nm.hdr, LVN_BEGINDRAG);
    Pump();
  }
  // Moves and lets go at a point in client coordinates, which may lie outside the list. MAKELPARAM
  // keeps 16 bits of each value, so -30 travels as 0xFFE2 and has to be read as signed.
  void Release(POINT pt) {
    PostMessageW(list_, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(pt.x, pt.y));
    PostMessageW(list_, WM_LBUTTONUP, 0, MAKELPARAM(pt.x, pt.y));
    Pump();
    Pump();
  }

  // GuiState.MainWin points at this member while the window is open.
  MainWinState mw_;
  HWND main_ = nullptr;
  HWND list_ = nullptr;
  FakeNeighbours fake_;
  std::tuple<uint8_t, uint8_t, uint8_t, uint16_t> saved_settings_;
  plat::MessageBoxHook old_box_;
  std::vector<int> menus_;
  std::vector<int> search_events_;
  int searches_ = 0;
  std::vector<std::pair<uint8_t, int64_t>> built_;
  int label_dialogs_ = 0;
  std::vector<std::string> added_;
  std::vector<std::string> urls_;
  std::vector<std::tuple<HMENU, int, int>> popups_;
  std::vector<Box> boxes_;
  POINT cursor_{0, 0};
  HWND under_ = nullptr;
};

TEST_F(MainEvents, DraggedRowsMoveInTheListTheTorrentsAndTheProgress) {
  Show();
  AddTorrents({4, 4, 4, 4, 4});
  StartDrag(0);
  EXPECT_EQ(SelectedTorrentRow.load(), 0);
  EXPECT_EQ(DragSourceRow, 0);
  ASSERT_TRUE(RowDrag_Active());
  // The capture keeps mouse messages coming to the list when the cursor leaves it, so a release
  // outside is noticed too.
  EXPECT_EQ(GetCapture(), list_);

  // Over row 3 that row is shown as the drop target.
  const POINT over3 = RowCentre(list_, 3);
  PostMessageW(list_, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(over3.x, over3.y));
  Pump();
  EXPECT_TRUE(SendMessageW(list_, LVM_GETITEMSTATE, 3, LVIS_DROPHILITED) & LVIS_DROPHILITED);
  EXPECT_FALSE(SendMessageW(list_, LVM_GETITEMSTATE, 2, LVIS_DROPHILITED) & LVIS_DROPHILITED);

  Release(over3);
  EXPECT_FALSE(RowDrag_Active());
  EXPECT_NE(GetCapture(), list_);
  // Row 0 is taken out and put in at index 3, so rows 1 to 3 move up by one. Torrents, progress
  // entries and both text columns must show the same order, or a row would display another
  // torrent's data.
  EXPECT_EQ(TorrentOrder(), "t1 t2 t3 t0 t4");
  EXPECT_EQ(ProgressOrder(), "t1 t2 t3 t0 t4");
  EXPECT_EQ(RowTexts(0), "t1 t2 t3 t0 t4");
  EXPECT_EQ(RowTexts(1), "s1 s2 s3 s0 s4");
  EXPECT_EQ(SelectedRows(list_), std::vector<int>{3});
  EXPECT_EQ(SelectedTorrentRow.load(), 3);
  EXPECT_EQ(DragSourceRow, -1);
  for (int r = 0; r < 5; ++r) EXPECT_FALSE(SendMessageW(list_, LVM_GETITEMSTATE, r, LVIS_DROPHILITED)) << r;
  EXPECT_EQ(fake_.refreshed, std::vector<std::string>{"t0"});
  ASSERT_EQ(fake_.icons.size(), 1u);
  EXPECT_EQ(fake_.icons[0], std::make_pair(int64_t{3}, 24));

  // And back up: row 3 onto row 0.
  StartDrag(3);
  // Upwards the moved row also ends at the index of the row it was dropped on, which restores the
  // first order.
  Release(RowCentre(list_, 0));
  EXPECT_EQ(TorrentOrder(), "t0 t1 t2 t3 t4");
  EXPECT_EQ(RowTexts(0), "t0 t1 t2 t3 t4");
  EXPECT_EQ(SelectedRows(list_), std::vector<int>{0});
  EXPECT_EQ(SelectedTorrentRow.load(), 0);
}

TEST_F(MainEvents, DropsThatMoveNothing) {
  Show();
  AddTorrents({4, 4, 4});
  // On its own row.
  StartDrag(1);
  Release(RowCentre(list_, 1));
  EXPECT_EQ(TorrentOrder(), "t0 t1 t2");
  EXPECT_EQ(DragSourceRow, -1);
  EXPECT_EQ(SelectedRows(list_), std::vector<int>{1});

  // Below the last row: no row is selected afterwards.
  StartDrag(1);
  RECT client;
  GetClientRect(list_, &client);
  // Three short rows leave blank space at the bottom of the list, so a point 3 pixels above its
  // edge is on no row.
  Release(POINT{20, client.bottom - 3});
  EXPECT_EQ(TorrentOrder(), "t0 t1 t2");
  EXPECT_EQ(RowTexts(0), "t0 t1 t2");
  EXPECT_TRUE(SelectedRows(list_).empty());
  EXPECT_EQ(SelectedTorrentRow.load(), -1);
  EXPECT_EQ(DragSourceRow, -1);

  // Released outside the list: no drop; the drag's row waits for the next one.
  StartDrag(2);
  Release(POINT{client.right + 40, -30});
  EXPECT_FALSE(RowDrag_Active());
  EXPECT_EQ(DragSourceRow, 2);
  EXPECT_EQ(TorrentOrder(), "t0 t1 t2");

  // Esc ends a drag without a drop.
  StartDrag(0);
  PostMessageW(list_, WM_KEYDOWN, VK_ESCAPE, 0);
  Pump();
  EXPECT_FALSE(RowDrag_Active());
  EXPECT_NE(GetCapture(), list_);

  // Without a selected row no drag starts.
  Select(list_, -1);
  // The zeroed structure names row 0, yet no drag may start: the selection decides, not the row in
  // the notification.
  NMLISTVIEW nm{};
  Notify(list_, &nm.hdr, LVN_BEGINDRAG);
  Pump();
  EXPECT_FALSE(RowDrag_Active());
  EXPECT_TRUE(fake_.refreshed.empty());
}

TEST_F(MainEvents, CloseBoxMinimiseAndTrayDoubleClick) {
  Show();
  // Close box with the tray setting: hidden, still running.
  Settings.CloseTray = 1;
  // Pump returning 0 means that the close box did not ask to quit.
  PostMessageW(main_, WM_CLOSE, 0, 0);
  EXPECT_EQ(Pump(), 0);
  EXPECT_FALSE(IsWindowVisible(main_));
  EXPECT_EQ(AppState.MainWin.MainWinVisible, 0);

  // Tray double click shows and hides only with its setting.
  PostMessageW(main_, kTrayCallbackMessage, 2, WM_LBUTTONDBLCLK);
  Pump();
  EXPECT_FALSE(IsWindowVisible(main_));
  Settings.HideShowTray = 1;
  PostMessageW(main_, kTrayCallbackMessage, 2, WM_LBUTTONDBLCLK);
  Pump();
  EXPECT_TRUE(IsWindowVisible(main_));
  EXPECT_EQ(AppState.MainWin.MainWinVisible, 1);
  PostMessageW(main_, kTrayCallbackMessage, 7, WM_LBUTTONDBLCLK);  // another icon
  Pump();
  EXPECT_TRUE(IsWindowVisible(main_));
  PostMessageW(main_, kTrayCallbackMessage, 2, WM_LBUTTONDBLCLK);
  Pump();
  EXPECT_FALSE(IsWindowVisible(main_));
  EXPECT_EQ(AppState.MainWin.MainWinVisible, 0);

  // Minimised with the tray setting: hidden; shown again restored.
  Show();
  Settings.MinimazeTray = 1;
  ShowWindow(main_, SW_MINIMIZE);
  Pump();
  EXPECT_FALSE(IsWindowVisible(main_));
  EXPECT_EQ(AppState.MainWin.MainWinVisible, 0);
  Window_ShowHideMainWindow();
  EXPECT_TRUE(IsWindowVisible(main_));
  EXPECT_FALSE(IsIconic(main_));
  EXPECT_EQ(AppState.MainWin.MainWinVisible, 1);
  Pump();

  // Without it the window is minimised as usual.
  Settings.MinimazeTray = 0;
  ShowWindow(main_, SW_MINIMIZE);
  Pump();
  // A minimised window still counts as visible for the system, so IsIconic is what tells this case
  // from being hidden in the tray.
  EXPECT_TRUE(IsWindowVisible(main_));
  EXPECT_TRUE(IsIconic(main_));
  Controls_ForceForegroundWindow(main_);
  EXPECT_FALSE(IsIconic(main_));
  Pump();

  // Close box without the tray setting ends the program.
  Settings.CloseTray = 0;
  PostMessageW(main_, WM_CLOSE, 0, 0);
  EXPECT_EQ(Pump(), 1);
  // The event just reports the wish to quit. The window is still there, and closing it is left to
  // whoever runs the loop.
  EXPECT_TRUE(IsWindow(main_));
}

TEST_F(MainEvents, DroppedFilesStartOneAddThreadEach) {
  const std::string dir = ScratchDir("MainEventsDrop");
  const std::string a = Join(dir, "a.torrent"), b = Join(dir, "Фильм.torrent"), empty = Join(dir, "empty.torrent"),
                    folder = Join(dir, "folder");
  ASSERT_TRUE(WriteFile(a, "d1:ai1ee"));
  ASSERT_TRUE(WriteFile(b, "d1:bi2ee"));
  ASSERT_TRUE(WriteFile(empty, ""));
  ASSERT_TRUE(plat::Dir_Create(folder));
  // Builds what the shell sends for a file drop: a DROPFILES header and behind it the paths, each
  // ended by a null, with one more null after the last. Two paths "a" and "b" give a, 0, b, 0, 0.
  auto drop = [](HWND target, const std::vector<std::string>& paths) {
    std::wstring files;
    for (const auto& p : paths) {
      files += plat::Wide(p);
      files.push_back(L'\0');
    }
    files.push_back(L'\0');
    // The handle goes with the posted message and is used after this lambda has returned, so it is
    // unlocked here but not freed.
    HGLOBAL mem = GlobalAlloc(GHND, sizeof(DROPFILES) + files.size() * sizeof(wchar_t));
    auto* df = static_cast<DROPFILES*>(GlobalLock(mem));
    // The offset of the path list from the start of the block. fWide tells the reader that the
    // paths are UTF-16.
    df->pFiles = sizeof(DROPFILES);
    df->fWide = TRUE;
    memcpy(reinterpret_cast<char*>(df) + sizeof(DROPFILES), files.data(), files.size() * sizeof(wchar_t));
    GlobalUnlock(mem);
    PostMessageW(target, WM_DROPFILES, reinterpret_cast<WPARAM>(mem), 0);
  };
  // The folder, the empty file and the missing one are skipped, and the two remaining paths are
  // added in the order they were dropped.
  drop(main_, {folder, a, empty, Join(dir, "missing.torrent"), b});
  Pump();
  EXPECT_EQ(added_, (std::vector<std::string>{a, b}));
  added_.clear();
  // A drop on the torrent list must work like one on the window around it, since the list covers a
  // large part of it.
  drop(list_, {b});
  Pump();
  EXPECT_EQ(added_, std::vector<std::string>{b});
}

TEST_F(MainEvents, SelectionSetsTheRowWakesTheRefreshAndSetsTheButtons) {
  AddTorrents({3, 1});
  HWND tb = Win_Toolbar(kToolbarCommands);
  auto enabled = [&](int id) { return SendMessageW(tb, TB_ISBUTTONENABLED, id, 0) != 0; };
  const int32_t before = AppState.GuiRefreshSemaphore.Count();
  Select(list_, 0);  // paused
  EXPECT_EQ(SelectedTorrentRow.load(), 0);
  EXPECT_EQ(TorrentEnv.SelectedTorrentRow(), 0);
  // Tested as greater, not as one more, so the number of wakes that a selection change causes is
  // left open.
  EXPECT_GT(AppState.GuiRefreshSemaphore.Count(), before);
  EXPECT_TRUE(enabled(kCmdStart));
  EXPECT_FALSE(enabled(kCmdPause));
  EXPECT_TRUE(enabled(kCmdStop));
  EXPECT_TRUE(enabled(kCmdDelete));
  Select(list_, 1);  // downloading
  EXPECT_EQ(SelectedTorrentRow.load(), 1);
  EXPECT_FALSE(enabled(kCmdStart));
  EXPECT_TRUE(enabled(kCmdPause));
  Select(list_, -1);
  EXPECT_EQ(SelectedTorrentRow.load(), -1);
  // With nothing selected there is no torrent to act on, so the whole set of state buttons is
  // disabled.
  for (int id : kStateButtons) EXPECT_FALSE(enabled(id)) << id;
  EXPECT_EQ(Torrents.Cursor, Torrents.Items.end());  // the cursor is left where it was
}

TEST_F(MainEvents, DoubleClickOnANameRenamesInPlace) {
  Show();
  AddTorrents({4, 4});
  Select(list_, 1);
  // The cursor's place is given in screen coordinates and the list as the window under it, to
  // agree with the row and column that the notification names.
  auto double_click = [&](int column) {
    POINT pt = RowCentre(list_, 1, column);
    ClientToScreen(list_, &pt);
    MoveCursor(pt, list_);
    NMITEMACTIVATE ia{};
    ia.iItem = 1;
    ia.iSubItem = column;
    Notify(list_, &ia.hdr, NM_DBLCLK);
    Pump();
  };
  auto end_edit = [&](const wchar_t* text, WPARAM key) {
    // The edit control exists just while a label is being edited, so a null here means that the
    // rename did not start or has ended. The ASSERT leaves this lambda alone; the test goes on
    // after it.
    HWND edit = reinterpret_cast<HWND>(SendMessageW(list_, LVM_GETEDITCONTROL, 0, 0));
    ASSERT_TRUE(edit);
    // A null text leaves the edit as it was opened, which is the case of confirming an unchanged
    // name.
    if (text) SetWindowTextW(edit, text);
    SendMessageW(edit, WM_KEYDOWN, key, 0);
    Pump();
  };
  // The list lets labels be edited just during a rename. The style is set by the double click and
  // must be gone after every way of ending the edit.
  auto editable = [&] { return (GetWindowLongPtrW(list_, GWL_STYLE) & LVS_EDITLABELS) != 0; };
  // A window of another test that takes the focus ends the edit as the user
  // would by clicking elsewhere; the edit is started again then.
  auto start_edit = [&] {
    for (int i = 0; i < 5; ++i) {
      double_click(0);
      if (SendMessageW(list_, LVM_GETEDITCONTROL, 0, 0)) return;
    }
  };

  double_click(2);  // not the name column
  EXPECT_FALSE(editable());
  EXPECT_FALSE(SendMessageW(list_, LVM_GETEDITCONTROL, 0, 0));

  start_edit();
  EXPECT_TRUE(editable());
  EXPECT_EQ(RenameOldText, "t1");
  end_edit(L"Новое имя", VK_RETURN);
  EXPECT_EQ(Cell(list_, 1, 0), "Новое имя");
  // The new name must reach the row and the torrent record behind it, and be saved once. The
  // neighbour at row 0 stays untouched.
  EXPECT_EQ(std::next(Torrents.Items.begin())->Name, "Новое имя");
  EXPECT_EQ(Torrents.Items.begin()->Name, "t0");
  EXPECT_EQ(fake_.saves, 1);
  EXPECT_EQ(RenameOldText, "");
  EXPECT_FALSE(editable());

  // Esc, the same text and an empty text change and save nothing.
  const struct {
    const wchar_t* text;
    WPARAM key;
  } unchanged[] = {{L"Другое", VK_ESCAPE}, {nullptr, VK_RETURN}, {L"", VK_RETURN}};
  for (const auto& u : unchanged) {
    start_edit();
    ASSERT_TRUE(editable());
    end_edit(u.text, u.key);
    EXPECT_EQ(Cell(list_, 1, 0), "Новое имя");
    EXPECT_EQ(std::next(Torrents.Items.begin())->Name, "Новое имя");
    EXPECT_EQ(fake_.saves, 1);
    EXPECT_FALSE(editable());
    EXPECT_EQ(RenameOldText, "");
  }

  // Dragging a header ends the editable state too.
  SetWindowLongPtrW(list_, GWL_STYLE, GetWindowLongPtrW(list_, GWL_STYLE) | LVS_EDITLABELS);
  NMHEADERW hd{};
  Notify(GuiState.TorrentListHeader, &hd.hdr, HDN_BEGINDRAG);
  EXPECT_FALSE(editable());
}

TEST_F(MainEvents, CallbackAnswersCustomDrawAndRowClicks) {
  AddTorrents({4, 4});
  HWND files = Win_Control(kCtlFileList), pieces = Win_Control(kCtlPieceList), peers = Win_Control(kCtlPeerList);
  // Plays one stage of custom drawing and returns the callback's answer. The answer steers what
  // the control does next, so it must come directly from the sent message and cannot wait for the
  // event loop.
  auto draw = [&](HWND from, DWORD stage, intptr_t item, int column) {
    NMLVCUSTOMDRAW cd{};
    cd.nmcd.dwDrawStage = stage;
    cd.nmcd.dwItemSpec = static_cast<DWORD_PTR>(item);
    // A real device context is passed because the callback may paint into it; it is released once
    // the answer is back.
    cd.nmcd.hdc = GetDC(from);
    cd.iSubItem = column;
    const LRESULT r = Notify(from, &cd.nmcd.hdr, NM_CUSTOMDRAW);
    ReleaseDC(from, cd.nmcd.hdc);
    return r;
  };
  const DWORD sub = CDDS_ITEMPREPAINT | CDDS_SUBITEM;
  // The answers form a chain: at prepaint the list asks to be told of items, at an item of its
  // cells, and at a cell CDRF_SKIPDEFAULT says that the callback has painted it itself. An item of
  // -1 and stages not handled fall back to the default drawing.
  const struct {
    const char* what;
    HWND from;
    DWORD stage;
    intptr_t item;
    int column;
    LRESULT want;
  } cases[] = {
      {"list 3 prepaint", list_, CDDS_PREPAINT, 0, 0, CDRF_NOTIFYITEMDRAW},
      {"list 3 item", list_, CDDS_ITEMPREPAINT, 0, 0, CDRF_NOTIFYSUBITEMDRAW},
      {"progress cell", list_, sub, 1, 3, CDRF_SKIPDEFAULT},
      {"other cell", list_, sub, 1, 2, CDRF_DODEFAULT},
      {"no item", list_, sub, -1, 3, CDRF_DODEFAULT},
      {"list 9 prepaint", files, CDDS_PREPAINT, 0, 0, CDRF_NOTIFYITEMDRAW},
      {"list 9 pieces cell", files, sub, 0, 6, CDRF_DODEFAULT},
      {"list 10 item", pieces, CDDS_ITEMPREPAINT, 0, 0, CDRF_NOTIFYSUBITEMDRAW},
      {"list 10 blocks cell", pieces, sub, 0, 3, CDRF_DODEFAULT},
      {"list 8 is not drawn here", peers, CDDS_PREPAINT, 0, 0, CDRF_DODEFAULT},
      {"postpaint", list_, CDDS_POSTPAINT, 0, 0, CDRF_DODEFAULT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(draw(c.from, c.stage, c.item, c.column), c.want);
  }

  auto click = [&](int code, int item, int column) {
    NMITEMACTIVATE ia{};
    ia.iItem = item;
    ia.iSubItem = column;
    Notify(list_, &ia.hdr, code);
    Pump();
  };
  click(NM_RCLICK, 1, 10);
  click(NM_RCLICK, 0, 2);
  click(NM_RCLICK, -1, 10);
  // Each pair is the flag and the row. Column 10 of row 1 builds with flag 0, column 2 of row 0
  // with flag 1. The click beside the rows builds nothing, though the menu is still opened.
  EXPECT_EQ(built_, (std::vector<std::pair<uint8_t, int64_t>>{{0, 1}, {1, 0}}));
  EXPECT_EQ(menus_, (std::vector<int>{3, 3, 3}));  // the event loop shows menu 3 each time
  click(NM_DBLCLK, 1, 10);
  click(NM_DBLCLK, -1, 10);
  click(NM_DBLCLK, 0, 9);
  // Of the three double clicks just the first counts: the second hits no row and the third is in
  // column 9.
  EXPECT_EQ(label_dialogs_, 1);
}

TEST_F(MainEvents, TabClickChoosesThePageAndTheSyncShowsIt) {
  Show();
  HWND tab = Win_Control(kCtlTabs);
  TabPanelRec& tp = GuiState.TabPanels;
  ASSERT_EQ(GuiState.CurrentTab.load(), 0);
  auto click_tab = [&](int index) {
    RECT rc{};
    SendMessageW(tab, TCM_GETITEMRECT, index, reinterpret_cast<LPARAM>(&rc));
    const LPARAM at = MAKELPARAM((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
    PostMessageW(tab, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageW(tab, WM_LBUTTONUP, 0, at);
    Pump();
  };
  // Reads the page's own style bit. IsWindowVisible would also depend on its parents and so could
  // not tell which page is chosen.
  auto visible = [&](int page) { return (GetWindowLongPtrW(tp.Pages[page], GWL_STYLE) & WS_VISIBLE) != 0; };
  const int32_t before = AppState.GuiRefreshSemaphore.Count();
  click_tab(2);
  EXPECT_EQ(SendMessageW(tab, TCM_GETCURSEL, 0, 0), 2);
  EXPECT_EQ(GuiState.CurrentTab.load(), 2);
  EXPECT_EQ(AppState.CurrentTab.load(), 2);
  EXPECT_EQ(tp.PrevIndex, 0);
  EXPECT_GT(AppState.GuiRefreshSemaphore.Count(), before);
  // The old page stays until the refresh has filled the new one.
  EXPECT_TRUE(visible(0));
  EXPECT_FALSE(visible(2));
  ASSERT_TRUE(CoreHooks.Controls_SyncTabPage);
  // Called through the hook, the way the core reaches the GUI. The next steps call the function
  // directly.
  CoreHooks.Controls_SyncTabPage();
  EXPECT_TRUE(visible(2));
  EXPECT_FALSE(visible(0));

  // The log page's column takes the page's width.
  click_tab(6);
  EXPECT_EQ(tp.PrevIndex, 2);
  Controls_SyncTabPage();
  EXPECT_TRUE(visible(6));
  RECT rc;
  GetClientRect(tp.Pages[6], &rc);
  EXPECT_EQ(SendMessageW(tp.Pages[6], LVM_GETCOLUMNWIDTH, 0, 0), rc.right - 2);

  // The page the core brings forward is recorded, so the next click shows its page.
  Controls_ShowTabPage(tab, 0, &tp);
  click_tab(6);
  Controls_SyncTabPage();
  EXPECT_TRUE(visible(6));
  EXPECT_FALSE(visible(0));
}

TEST_F(MainEvents, SearchButtonArrowOpensTheEngineMenuBelowIt) {
  Show();
  HWND tb3 = Win_Toolbar(kToolbarSearch);
  RECT rc{};
  // TB_GETRECT finds the button by its command number, not by its position, so the test does not
  // depend on the toolbar's order.
  ASSERT_TRUE(SendMessageW(tb3, TB_GETRECT, kCmdSearch, reinterpret_cast<LPARAM>(&rc)));
  // The arrow is the button's right part.
  const LPARAM at = MAKELPARAM(rc.right - 3, (rc.top + rc.bottom) / 2);
  PostMessageW(tb3, WM_LBUTTONDOWN, MK_LBUTTON, at);
  PostMessageW(tb3, WM_LBUTTONUP, 0, at);
  Pump();
  ASSERT_EQ(popups_.size(), 1u);
  // The menu's corner is the lower left corner of the button, turned into screen coordinates as
  // popup menus need them.
  POINT corner{rc.left, rc.bottom};
  ClientToScreen(tb3, &corner);
  EXPECT_EQ(std::get<0>(popups_[0]), Win_Menu(kMenuSearchEngine));
  EXPECT_EQ(std::get<1>(popups_[0]), corner.x);
  EXPECT_EQ(std::get<2>(popups_[0]), corner.y);
}

TEST_F(MainEvents, WheelScrollsTheListUnderTheMouse) {
  Show();
  // Sixty rows are meant to be more than either list can show, so that there is something to
  // scroll. The peer list must be on the visible page as well.
  std::vector<uint8_t> many(60, 4);
  AddTorrents(many);
  HWND peers = Win_Control(kCtlPeerList);
  Controls_ShowTabPage(Win_Control(kCtlTabs), 2, &GuiState.TabPanels);
  for (int i = 0; i < 60; ++i) {
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = i;
    item.pszText = const_cast<wchar_t*>(L"10.0.0.1");
    SendMessageW(peers, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
  }
  Pump();
  auto top = [](HWND l) { return SendMessageW(l, LVM_GETTOPINDEX, 0, 0); };
  // The system gives the wheel to the window with the focus (to), or on
  // later systems to the one under the cursor.
  auto wheel_over = [&](HWND over, HWND to) {
    RECT r;
    GetWindowRect(over, &r);
    const POINT pt{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    MoveCursor(pt, over);
    // The high word holds the distance: -120 is one notch towards the user, which scrolls down.
    // Unlike other mouse messages, this one carries screen coordinates.
    PostMessageW(to, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA)), MAKELPARAM(pt.x, pt.y));
    Pump();
  };
  wheel_over(peers, list_);
  // How far one notch scrolls depends on the system's settings, so the first result is measured
  // and used as the unit for the rest.
  const LRESULT step = top(peers);
  EXPECT_GT(step, 0);
  EXPECT_EQ(top(list_), 0);
  // Over the list with the focus: it scrolls once, by the same step.
  wheel_over(list_, list_);
  EXPECT_EQ(top(list_), step);
  EXPECT_EQ(top(peers), step);
  // Given to the list under the cursor, it also scrolls once.
  wheel_over(peers, peers);
  EXPECT_EQ(top(peers), 2 * step);
  EXPECT_EQ(top(list_), step);
  // Over the search box nothing scrolls.
  wheel_over(Win_Control(kCtlSearchBox), list_);
  EXPECT_EQ(top(list_), step);
  EXPECT_EQ(top(peers), 2 * step);
}

TEST_F(MainEvents, SearchBoxFocusEnterAndActivation) {
  HWND box = Win_Control(kCtlSearchBox);
  Show();
  SetFocus(box);
  Pump();
  EXPECT_EQ(search_events_, std::vector<int>{EvT_Focus});
  PostMessageW(box, WM_KEYDOWN, VK_RETURN, 1);
  Pump();
  EXPECT_EQ(searches_, 1);
  // Activation takes the focus from the search box to the torrent list.
  SendMessageW(main_, WM_ACTIVATE, WA_ACTIVE, 0);
  EXPECT_EQ(GetFocus(), list_);
  Pump();
  EXPECT_EQ(search_events_, (std::vector<int>{EvT_Focus, EvT_LostFocus}));
  PostMessageW(list_, WM_KEYDOWN, VK_RETURN, 1);
  Pump();
  // Enter in the torrent list must not start a search, so the count stays at 1.
  EXPECT_EQ(searches_, 1);
}

TEST_F(MainEvents, ControlsThatCopyOpenOrShowMenus) {
  // A value of the general page copies itself.
  Win_SetControlText(60, "abc & d");
  PostMessageW(Win_Control(60), WM_LBUTTONDOWN, MK_LBUTTON, 0);
  PostMessageW(Win_Control(61), WM_LBUTTONDOWN, MK_LBUTTON, 0);  // empty: nothing
  Pump();
  EXPECT_EQ(Win_GetClipboardText(), "abc & d");
  // Two values were clicked, but just one box came, since the empty one copies nothing and says
  // nothing.
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].Title, "Vorlik 1.4.4 x64");
  EXPECT_EQ(boxes_[0].Text, "Текст был скопирован в буфер обмена.");
  EXPECT_EQ(boxes_[0].Flags, static_cast<unsigned>(plat::MB_IconInfo));

  // A log row double clicked goes to the clipboard without its blanks.
  HWND log = Win_Control(kCtlLogList);
  LVITEMW item{};
  item.mask = LVIF_TEXT;
  item.pszText = const_cast<wchar_t*>(L"  [01/02/2024] строка лога  ");
  SendMessageW(log, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
  Select(log, 0);
  NMITEMACTIVATE ia{};
  Notify(log, &ia.hdr, NM_DBLCLK);
  Pump();
  EXPECT_EQ(Win_GetClipboardText(), "[01/02/2024] строка лога");

  // The port icon opens the port check of the host set for it, for the
  // listen port; without a valid host it opens nothing.
  Settings.Port = 51413;
  // This setting is not among those that TearDown restores, so the test keeps it and puts it back
  // itself.
  const std::string saved_host = Settings.PortCheckHost;
  Settings.PortCheckHost = "ports.example.net";
  PostMessageW(Win_Control(kCtlPortIcon), WM_LBUTTONDBLCLK, MK_LBUTTON, 0);
  Pump();
  EXPECT_EQ(urls_, std::vector<std::string>{"http://ports.example.net/check-port/?port=51413"});
  Settings.PortCheckHost = "";
  PostMessageW(Win_Control(kCtlPortIcon), WM_LBUTTONDBLCLK, MK_LBUTTON, 0);
  Pump();
  EXPECT_EQ(urls_.size(), 1u);
  Settings.PortCheckHost = saved_host;

  // Right clicks open the lists' menus.
  for (int n : {kCtlTorrentList, kCtlTrackerList, kCtlPeerList, kCtlFileList, kCtlLogList, kCtlPieceList}) {
    NMITEMACTIVATE rc{};
    // No row is hit, so the torrent list opens its menu without building one for a torrent, and
    // built_ stays empty.
    rc.iItem = -1;
    Notify(Win_Control(n), &rc.hdr, NM_RCLICK);
  }
  Pump();
  // Six lists were clicked but five menus came: the numbers follow the order of the loop, and the
  // piece list at its end has none.
  EXPECT_EQ(menus_, (std::vector<int>{3, 7, 8, 9, 12}));
  EXPECT_TRUE(built_.empty());
}

TEST_F(MainEvents, ResizeStretchesTheBarAndTheSplitter) {
  Show();
  SetWindowPos(main_, nullptr, 0, 0, 900, 640, SWP_NOMOVE | SWP_NOZORDER);
  Pump();
  RECT client, rebar, split, sb;
  GetClientRect(main_, &client);
  GetWindowRect(GuiState.RebarHwnd, &rebar);
  GetWindowRect(Win_Control(kCtlSplitter), &split);
  GetWindowRect(Win_StatusBar(kStatusBarMain), &sb);
  // Treats the rectangle as two points and moves them from the screen to the window's client area.
  // The bar and the status bar need no such step, because just their width or height is used.
  MapWindowPoints(nullptr, main_, reinterpret_cast<POINT*>(&split), 2);
  EXPECT_EQ(rebar.right - rebar.left, client.right);
  // The bar lies at the top of the client area, so its height is where the splitter must begin.
  EXPECT_EQ(split.top, rebar.bottom - rebar.top);
  EXPECT_EQ(split.right - split.left, client.right - 4);
  // The splitter fills the space down to the status bar; a gap or an overlap of even one pixel
  // fails here.
  EXPECT_EQ(split.bottom, client.bottom - (sb.bottom - sb.top));
}

}  // namespace
