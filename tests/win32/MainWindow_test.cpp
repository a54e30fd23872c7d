/*
 * Opens the real main window hidden, through Window_OpenMainWindow, and checks what Windows itself
 * then reports about its frame, controls, menus, toolbars, lists and tab pages. A fixture fills a
 * MainWinState and publishes it through GuiState.MainWin; a test that needs other saved values
 * changes them before calling Open, since the window takes them up while it is built. Input tests
 * then post or send Win32 messages and look for the resulting records in what DrainEvents returns.
 * The expected numbers are control and command ids, so a renumbering in the program has to be
 * repeated here.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>

#include "gui/model/WindowTables.h"
#include "gui/Window.h"
#include "gui/WinLayer.h"
#include "tests/win32/gui_test_util.h"

namespace {
using namespace vk;
using namespace vktest;

// googletest builds a new fixture object for each test, so edits to mw_ in one test don't leak
// into the next. GuiState is global and does carry over, which is why TearDown closes the window.
class MainWindow : public ::testing::Test {
 protected:
  // Runs before the test body and leaves the window closed, so the body can still override a saved
  // value. The sizes come back in later checks: 700 by 400 for the frame and 120 for the splitter.
  void SetUp() override {
    mw_.WinX = 100;
    mw_.WinY = 100;
    mw_.WinW = 700;
    mw_.WinH = 400;
    mw_.SplitterPos = 120;
    // Each column sits at its own index, the natural order. Zero-filled entries would not describe
    // an order, as the peer list case in SavedColumnsSplitterAndPage shows.
    for (size_t i = 0; i < mw_.TorrentListOrder.size(); ++i) mw_.TorrentListOrder[i] = static_cast<int32_t>(i);
  }
  // MainWin has to point at mw_ before the window is opened, because the saved geometry is read
  // from there. It stays void because the ASSERT macros return without a value.
  void Open() {
    GuiState.MainWin = &mw_;
    ASSERT_EQ(Window_OpenMainWindow(), 0);
    main_ = GuiState.MainWindowHandle;
    ASSERT_TRUE(main_);
  }
  // googletest calls this even when an ASSERT ended the body early, and before mw_ is destroyed,
  // so GuiState.MainWin still points at a live object while the window closes.
  void TearDown() override {
    CloseTestMainWindow();
  }
  MainWinState mw_;
  HWND main_ = nullptr;
};

// Checks the frame against the values from SetUp, then that ids, handles and parents agree for the
// numbered controls.
TEST_F(MainWindow, FrameAndEveryNumberedControl) {
  Open();
  EXPECT_EQ(WindowText(main_), "Vorlik 1.4.4 x64");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test; the
  // rest of the class name is left open.
  EXPECT_EQ(ClassName(main_).rfind("WindowClass_", 0), 0u);
  // The window is opened hidden. IsWindowVisible is therefore false for its children too, and
  // other tests read the WS_VISIBLE style bit instead.
  EXPECT_FALSE(IsWindowVisible(main_));
  EXPECT_EQ(Win_WindowNumber(main_), kWinMain);
  WINDOWPLACEMENT wp{};
  // GetWindowPlacement needs the structure size filled in beforehand.
  wp.length = sizeof wp;
  GetWindowPlacement(main_, &wp);
  EXPECT_EQ(wp.rcNormalPosition.left, 100);
  EXPECT_EQ(wp.rcNormalPosition.right - wp.rcNormalPosition.left, 700);
  EXPECT_EQ(wp.rcNormalPosition.bottom - wp.rcNormalPosition.top, 400);

  // 6 and 11 are left out because no control has those numbers; the two nullptr checks after the
  // loop hold them to that.
  std::vector<int> numbers = {2, 3, 4, 5, 7, 8, 9, 10, 12};
  for (int n = 13; n <= 67; ++n) numbers.push_back(n);
  for (int n : numbers) {
    SCOPED_TRACE(n);
    HWND h = Win_Control(n);
    ASSERT_TRUE(h);
    EXPECT_EQ(GetDlgCtrlID(h), n);
    // GetDlgItem searches direct children only, and many controls are nested in the splitter,
    // toolbars or pages, so the lookup starts from the control's own parent.
    EXPECT_EQ(GetDlgItem(GetParent(h), n), h);
    EXPECT_EQ(GetAncestor(h, GA_ROOT), main_);
    EXPECT_EQ(Win_ControlNumber(h), n);
  }
  EXPECT_EQ(Win_Control(6), nullptr);
  EXPECT_EQ(Win_Control(11), nullptr);
  EXPECT_EQ(ClassName(Win_Control(4)), "SysTabControl32");
  EXPECT_EQ(GetParent(Win_Control(5)), Win_Toolbar(kToolbarSearch));
  EXPECT_EQ(GetParent(Win_Control(67)), Win_StatusBar(kStatusBarMain));
  EXPECT_EQ(GetParent(Win_Control(3)), Win_Control(2));  // the splitter holds the list and the tabs
  EXPECT_EQ(GetParent(Win_Control(4)), Win_Control(2));
  EXPECT_EQ(GuiState.TorrentListHwnd, Win_Control(3));
  EXPECT_EQ(GuiState.TorrentListHeader, reinterpret_cast<HWND>(SendMessageW(Win_Control(3), LVM_GETHEADER, 0, 0)));
  EXPECT_TRUE(GuiState.RebarHwnd);
  EXPECT_EQ(SendMessageW(GuiState.RebarHwnd, RB_GETBANDCOUNT, 0, 0), 2);
  EXPECT_TRUE(GuiState.PortIconTooltip);
  EXPECT_EQ(SendMessageW(GuiState.PortIconTooltip, TTM_GETTOOLCOUNT, 0, 0), 1);
  EXPECT_GT(GuiState.PanelWidth.load(), 0);
  EXPECT_GT(GuiState.PanelHeight.load(), 0);
  // GetFocus only sees windows of the calling thread, so the window has to be created on the
  // test's thread.
  EXPECT_EQ(GetFocus(), Win_Control(3));
}

// Flattens the four menus into one list and compares it whole, so a moved, missing or extra entry
// shows up, then checks the accelerators both as a table and by pressing a key.
TEST_F(MainWindow, MenuAndShortcuts) {
  Open();
  HMENU bar = GetMenu(main_);
  ASSERT_TRUE(bar);
  EXPECT_EQ(Win_Menu(kMenuMain), bar);
  ASSERT_EQ(GetMenuItemCount(bar), 4);
  const char* titles[] = {"Файл", "Настройка", "Инструменты", "Справка"};
  std::vector<std::pair<int, std::string>> items;  // (id or -1 for a bar, text)
  for (int t = 0; t < 4; ++t) {
    MenuEntry title = MenuAt(bar, t);
    EXPECT_EQ(title.Text, titles[t]);
    ASSERT_TRUE(title.Sub);
    for (int i = 0; i < GetMenuItemCount(title.Sub); ++i) {
      MenuEntry e = MenuAt(title.Sub, i);
      // Separators are recorded as -1, so their place in the order is compared without depending
      // on whatever id they carry.
      items.emplace_back((e.Type & MFT_SEPARATOR) ? -1 : static_cast<int>(e.Id), e.Text);
    }
  }
  std::vector<std::pair<int, std::string>> want = {
      {2, "Добавить торрент\tCtrl+A"}, {3, "Создать торрент\tCtrl+N"}, {-1, ""}, {4, "Выход"},
      {5, "Настройки\tCtrl+P"},        {-1, ""},                       {6, "IP-фильтр"},
      {7, "Перезагрузить IP-фильтр"},  {8, "Hash View"},               {9, "О программе\tF1"},
      {10, "История версий"},          {-1, ""},                       {11, "Помощь проекту"},
      {12, "Сайт программы"},          {-1, ""},                       {13, "Проверить обновления"},
  };
  EXPECT_EQ(items, want);

  HACCEL accel = Win_Shortcuts(kWinMain);
  ASSERT_TRUE(accel);
  // Room for eight entries although four are expected: the call returns the number copied, so a
  // table of four would hide a fifth shortcut.
  ACCEL table[8];
  int n = CopyAcceleratorTableW(accel, table, 8);
  ASSERT_EQ(n, 4);
  struct {
    WORD key;
    bool ctrl;
    WORD cmd;
  } want_keys[] = {{'A', true, 2}, {'N', true, 3}, {'P', true, 5}, {VK_F1, false, 9}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(table[i].key, want_keys[i].key);
    EXPECT_EQ((table[i].fVirt & FCONTROL) != 0, want_keys[i].ctrl);
    EXPECT_EQ(table[i].cmd, want_keys[i].cmd);
  }

  // F1 pressed in the torrent list arrives as command 9.
  DrainEvents();
  // The key is posted, not sent, because accelerators are translated in the message loop and a
  // sent message would go straight to the list's window procedure.
  PostMessageW(Win_Control(3), WM_KEYDOWN, VK_F1, 1);
  auto evs = DrainEvents();
  EXPECT_TRUE(FindEvent(evs, Ev_Menu, 9));
}

// Does not call Open, so the popup menus must be creatable without a main window. Entries are
// addressed by position, and separators take up positions as well.
TEST_F(MainWindow, PopupMenus) {
  Window_CreatePopupMenus();
  HMENU peers = Win_Menu(kMenuPeers);
  ASSERT_TRUE(peers);
  ASSERT_EQ(GetMenuItemCount(peers), 5);
  EXPECT_EQ(MenuAt(peers, 0).Text, "Добавить пира");
  MenuEntry block = MenuAt(peers, 2);
  EXPECT_EQ(block.Text, "Блокировать пира");
  ASSERT_TRUE(block.Sub);
  EXPECT_EQ(GetMenuItemCount(block.Sub), 9);
  EXPECT_EQ(MenuAt(block.Sub, 0).Id, 88u);
  EXPECT_EQ(MenuAt(block.Sub, 6).Text, "До перезагрузки");
  EXPECT_EQ(MenuAt(block.Sub, 8).Id, 95u);
  EXPECT_EQ(MenuAt(peers, 4).Id, 96u);
  HMENU files = Win_Menu(kMenuFiles);
  MenuEntry prio = MenuAt(files, 3);
  EXPECT_EQ(prio.Text, "Приоритет");
  EXPECT_EQ(MenuAt(prio.Sub, 0).Id, 101u);
  EXPECT_EQ(MenuAt(prio.Sub, 2).Text, "Низкий");
  HMENU tray = Win_Menu(kMenuTray);
  EXPECT_EQ(MenuAt(tray, 4).Text, "Пауза для всех торрентов");
  // The same id as the exit entry of the main menu, so both places raise one command.
  EXPECT_EQ(MenuAt(tray, 6).Id, 4u);
  EXPECT_TRUE(MenuAt(Win_Menu(kMenuSearchEngine), 0).Type & MFT_RADIOCHECK);
  EXPECT_EQ(MenuAt(Win_Menu(kMenuOnOff), 1).Text, "Выкл");
  EXPECT_EQ(MenuAt(Win_Menu(kMenuLog), 3).Id, 106u);
  EXPECT_EQ(MenuAt(Win_Menu(kMenuTrackers), 3).Text, "Удалить трекер");
}

// Reads the buttons back from the toolbar controls and follows how the torrent state switches
// commands 15 to 18.
TEST_F(MainWindow, ToolbarsAndButtonStates) {
  Open();
  HWND tb = Win_Toolbar(kToolbarCommands);
  ASSERT_TRUE(tb);
  ASSERT_EQ(SendMessageW(tb, TB_BUTTONCOUNT, 0, 0), 10);
  std::vector<int> ids;
  std::vector<std::string> tips;
  for (int i = 0; i < 10; ++i) {
    TBBUTTON b{};
    SendMessageW(tb, TB_GETBUTTON, i, reinterpret_cast<LPARAM>(&b));
    // Separators become 0 in ids and add nothing to tips, so ten buttons give ten ids but only
    // seven texts.
    ids.push_back((b.fsStyle & BTNS_SEP) ? 0 : b.idCommand);
    if (b.fsStyle & BTNS_SEP) continue;
    wchar_t buf[128] = {};
    // Unlike TB_GETBUTTON, which takes a position, this message takes the command id.
    SendMessageW(tb, TB_GETBUTTONTEXTW, b.idCommand, reinterpret_cast<LPARAM>(buf));
    tips.push_back(plat::Narrow(buf));
  }
  EXPECT_EQ(ids, (std::vector<int>{2, 3, 0, 5, 0, 15, 16, 17, 0, 18}));
  EXPECT_EQ(tips, (std::vector<std::string>{"Добавить торрент", "Создать торрент", "Настройки программы", "Запустить",
                                            "Пауза", "Остановить", "Удалить торрент из списка"}));
  auto enabled = [&](int id) { return SendMessageW(tb, TB_ISBUTTONENABLED, id, 0) != 0; };
  EXPECT_TRUE(enabled(2));
  for (int id : {15, 16, 17, 18}) EXPECT_FALSE(enabled(id)) << id;
  // State 3 allows start, stop and delete but not pause.
  Window_UpdateToolbarButtons(0, 3);  // a paused torrent
  EXPECT_TRUE(enabled(15));
  EXPECT_FALSE(enabled(16));
  EXPECT_TRUE(enabled(17));
  EXPECT_TRUE(enabled(18));
  // This step relies on the call before it: 15 is still enabled only because state 3 enabled it
  // and state 9 leaves it alone.
  Window_UpdateToolbarButtons(0, 9);  // unknown state: only delete changes
  EXPECT_TRUE(enabled(15));
  EXPECT_TRUE(enabled(18));
  // With -1 as the first argument the four buttons go off, whatever state is passed along.
  Window_UpdateToolbarButtons(-1, 1);
  for (int id : {15, 16, 17, 18}) EXPECT_FALSE(enabled(id)) << id;

  HWND tb3 = Win_Toolbar(kToolbarSearch);
  ASSERT_EQ(SendMessageW(tb3, TB_BUTTONCOUNT, 0, 0), 1);
  TBBUTTON b{};
  SendMessageW(tb3, TB_GETBUTTON, 0, reinterpret_cast<LPARAM>(&b));
  EXPECT_EQ(b.idCommand, 19);
  // The drop-down style without the whole-drop-down one, together with the extended arrow style,
  // gives the button a separate arrow beside its main part.
  EXPECT_TRUE(b.fsStyle & BTNS_DROPDOWN);
  EXPECT_FALSE(b.fsStyle & BTNS_WHOLEDROPDOWN);
  EXPECT_TRUE(SendMessageW(tb3, TB_GETEXTENDEDSTYLE, 0, 0) & TBSTYLE_EX_DRAWDDARROWS);
  EXPECT_EQ(WindowText(Win_Control(kCtlSearchBox)), "");

  HWND sb = Win_StatusBar(kStatusBarMain);
  int edges[8] = {};
  // The return value is the number of parts, and the array receives right edges, not widths: 50
  // and 75 make the second part 25 pixels wide.
  ASSERT_EQ(SendMessageW(sb, SB_GETPARTS, 8, reinterpret_cast<LPARAM>(edges)), 4);
  EXPECT_EQ(edges[0], 50);
  EXPECT_EQ(edges[1], 75);
}

// Compares the columns of five lists with their definition tables, then the styles, fonts and
// image lists that set them apart.
TEST_F(MainWindow, ListColumns) {
  Open();
  // One list to check: its control number, the table its columns must match, and whether it is
  // limited to a single selected row.
  struct ListCase {
    int number;
    std::span<const ColumnDef> cols;
    bool single;
  } lists[] = {{3, TorrentListColumns(), false},
               {7, TrackerListColumns(), true},
               {8, PeerListColumns(), true},
               {9, FileListColumns(), false},
               {10, PieceListColumns(), true}};
  for (const ListCase& lc : lists) {
    HWND l = Win_Control(lc.number);
    for (size_t i = 0; i < lc.cols.size(); ++i) {
      SCOPED_TRACE(std::to_string(lc.number) + ":" + std::to_string(i));
      int width = 0, fmt = 0;
      EXPECT_EQ(ColumnTitle(l, static_cast<int>(i), &width, &fmt), lc.cols[i].Title);
      EXPECT_EQ(width, lc.cols[i].Width);
      if (i > 0) {  // the first column is always left-aligned
        int want = lc.cols[i].Align == 'R' ? LVCFMT_RIGHT : lc.cols[i].Align == 'C' ? LVCFMT_CENTER : LVCFMT_LEFT;
        EXPECT_EQ(fmt, want);
      }
    }
    // Asking one past the last defined column must find nothing, which catches extra columns that
    // the loop above would miss.
    EXPECT_EQ(ColumnTitle(l, static_cast<int>(lc.cols.size())), "<none>");
    LONG_PTR style = GetWindowLongPtrW(l, GWL_STYLE);
    EXPECT_EQ((style & LVS_SINGLESEL) != 0, lc.single) << lc.number;
    EXPECT_TRUE(style & LVS_REPORT);
    DWORD ex = static_cast<DWORD>(SendMessageW(l, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0));
    EXPECT_TRUE(ex & LVS_EX_FULLROWSELECT);
    EXPECT_TRUE(ex & LVS_EX_GRIDLINES);
    EXPECT_TRUE(ex & LVS_EX_HEADERDRAGDROP);
    EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(l, WM_GETFONT, 0, 0)), GuiState.Font3);
  }
  HWND log = Win_Control(12);
  EXPECT_TRUE(GetWindowLongPtrW(log, GWL_STYLE) & LVS_NOCOLUMNHEADER);
  EXPECT_FALSE(GetWindowLongPtrW(log, GWL_STYLE) & LVS_SHOWSELALWAYS);
  EXPECT_EQ(ColumnTitle(log, 0), "");
  EXPECT_EQ(ColumnTitle(log, 1), "<none>");
  // Rows of lists 7 and 10 are as high as a 16-pixel icon: their image lists are 2 wide.
  for (int n : {7, 10}) {
    int cx = 0, cy = 0;
    ImageList_GetIconSize(reinterpret_cast<HIMAGELIST>(SendMessageW(Win_Control(n), LVM_GETIMAGELIST, LVSIL_SMALL, 0)),
                          &cx, &cy);
    EXPECT_EQ(cx, 2);
    EXPECT_EQ(cy, 16);
  }
  // GuiState keeps the very handle the list uses, so icons added through it appear in the list.
  EXPECT_EQ(GuiState.FileIconImageList,
            reinterpret_cast<HIMAGELIST>(SendMessageW(Win_Control(9), LVM_GETIMAGELIST, LVSIL_SMALL, 0)));
  EXPECT_EQ(GuiState.StateImageList,
            reinterpret_cast<HIMAGELIST>(SendMessageW(Win_Control(3), LVM_GETIMAGELIST, LVSIL_SMALL, 0)));
}

// Mixes usable and unusable saved values to show which are applied, which fall back to a default,
// and that corrections are written back to mw_.
TEST_F(MainWindow, SavedColumnsSplitterAndPage) {
  mw_.TorrentListColumn[1] = 4;    // applied
  mw_.TorrentListColumn[2] = 3;    // too small: the default stays
  // Entries go by display position: column 13 is shown first, then columns 0 to 12.
  mw_.TorrentListOrder = {13, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  mw_.PeerListOrder = {};          // never saved: all zeros, ignored
  mw_.FilesListColumn[7] = 133;
  // Opening replaces 99 with 150, while the 120 from SetUp is accepted. Win_SetSplitterPos behaves
  // differently and raises a low value to 100.
  mw_.SplitterPos = 99;
  // Seven pages have indexes 0 to 6, so 7 is out of range and page 0 is shown.
  mw_.TabPos = 7;
  mw_.Speed_CoboBox = 2;
  Open();
  HWND l3 = Win_Control(3);
  EXPECT_EQ(SendMessageW(l3, LVM_GETCOLUMNWIDTH, 1, 0), 4);
  EXPECT_EQ(SendMessageW(l3, LVM_GETCOLUMNWIDTH, 2, 0), 70);
  // The list has 14 columns, and the count passed with the message has to match that for the order
  // to be returned.
  int order[14] = {};
  SendMessageW(l3, LVM_GETCOLUMNORDERARRAY, 14, reinterpret_cast<LPARAM>(order));
  EXPECT_EQ(order[0], 13);
  EXPECT_EQ(order[1], 0);
  int peer_order[12] = {};
  SendMessageW(Win_Control(8), LVM_GETCOLUMNORDERARRAY, 12, reinterpret_cast<LPARAM>(peer_order));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(peer_order[i], i);
  EXPECT_EQ(SendMessageW(Win_Control(9), LVM_GETCOLUMNWIDTH, 7, 0), 133);

  EXPECT_EQ(mw_.SplitterPos, 150);
  EXPECT_EQ(Win_GetSplitterPos(2), 150);
  RECT rc;
  GetWindowRect(l3, &rc);
  // The splitter position is the height of its first part, so the torrent list must be exactly 150
  // high.
  EXPECT_EQ(rc.bottom - rc.top, 150);

  EXPECT_EQ(mw_.TabPos, 0);
  HWND tab = Win_Control(4);
  EXPECT_EQ(SendMessageW(tab, TCM_GETCURSEL, 0, 0), 0);
  EXPECT_TRUE(GetWindowLongPtrW(GuiState.TabPanels.Pages[0], GWL_STYLE) & WS_VISIBLE);
  EXPECT_FALSE(GetWindowLongPtrW(GuiState.TabPanels.Pages[5], GWL_STYLE) & WS_VISIBLE);

  HWND combo = Win_Control(65);
  EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 4);
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 2);
  EXPECT_FALSE(IsWindowEnabled(combo));

  // Reads the layout back from the live window. Lists is indexed by its own sequence, not by
  // control number: entry 0 is control 3 and entry 3 is control 9.
  MainWindowLayout layout;
  Window_ReadMainWindowLayout(layout);
  EXPECT_EQ(layout.SplitterPos, 150);
  EXPECT_EQ(layout.TabIndex, 0);
  EXPECT_EQ(layout.Right - layout.Left, 700);
  EXPECT_EQ(layout.Lists[0].Width[1], 4);
  EXPECT_EQ(layout.Lists[0].Order[0], 13);
  EXPECT_EQ(layout.Lists[3].Width[7], 133);
}

// Page 6 is the last valid index and is the log list itself, so this covers the upper limit that 7
// exceeds in the previous test.
TEST_F(MainWindow, SavedPageIsShown) {
  mw_.TabPos = 6;
  Open();
  TabPanelRec& tp = GuiState.TabPanels;
  EXPECT_EQ(tp.PageCount, 7);
  EXPECT_EQ(tp.Pages[6], Win_Control(12));
  EXPECT_TRUE(GetWindowLongPtrW(tp.Pages[6], GWL_STYLE) & WS_VISIBLE);
  EXPECT_FALSE(GetWindowLongPtrW(tp.Pages[0], GWL_STYLE) & WS_VISIBLE);
  EXPECT_EQ(GuiState.CurrentTab.load(), 6);
  RECT rc;
  GetClientRect(tp.Pages[6], &rc);
  // The log's only column follows the width of the page, less 2 pixels.
  EXPECT_EQ(SendMessageW(tp.Pages[6], LVM_GETCOLUMNWIDTH, 0, 0), rc.right - 2);
}

// Checks the tab titles, which window serves as each page, and the contents of the general page.
TEST_F(MainWindow, TabsAndPages) {
  Open();
  HWND tab = Win_Control(4);
  TabPanelRec& tp = GuiState.TabPanels;
  EXPECT_EQ(tp.Hwnd, tab);
  ASSERT_EQ(SendMessageW(tab, TCM_GETITEMCOUNT, 0, 0), 7);
  auto pages = TabPages();
  for (int i = 0; i < 7; ++i) {
    wchar_t buf[64] = {};
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = buf;
    item.cchTextMax = 64;
    SendMessageW(tab, TCM_GETITEMW, i, reinterpret_cast<LPARAM>(&item));
    EXPECT_EQ(plat::Narrow(buf), pages[static_cast<size_t>(i)].Text);
  }
  // Pages 0 and 5 are dialog windows that hold further controls; pages 1 and 4 are the list
  // controls themselves.
  EXPECT_EQ(ClassName(tp.Pages[0]), "#32770");
  EXPECT_EQ(ClassName(tp.Pages[5]), "#32770");
  EXPECT_EQ(tp.Pages[1], Win_Control(7));
  EXPECT_EQ(tp.Pages[4], Win_Control(10));
  // The slot after the last of the seven pages stays empty.
  EXPECT_EQ(tp.Pages[7], nullptr);
  // The tab control's user data holds the address of the record that also keeps its previous
  // window procedure, so nothing else may store a value there.
  EXPECT_EQ(reinterpret_cast<TabPanelRec*>(GetWindowLongPtrW(tab, GWLP_USERDATA)), &tp);
  EXPECT_TRUE(tp.OldWndProc);

  // General page: texts, fonts and the panel in its scroll pane.
  for (auto table : {InfoPageFixedControls(), InfoPanelControls()}) {
    for (const StaticDef& d : table) {
      SCOPED_TRACE(d.Id);
      HWND h = Win_Control(d.Id);
      ASSERT_TRUE(h);
      EXPECT_EQ(WindowText(h), d.Text);
      HFONT font = reinterpret_cast<HFONT>(SendMessageW(h, WM_GETFONT, 0, 0));
      if (d.Font == 2) {
        EXPECT_EQ(font, GuiState.Font2);
      } else if (d.Font == 3) {
        EXPECT_EQ(font, GuiState.Font3);
      }
    }
  }
  EXPECT_EQ(GetParent(Win_Control(19)), GuiState.InfoScrollArea);
  EXPECT_EQ(GetParent(GuiState.InfoScrollArea), tp.Pages[0]);
  EXPECT_EQ(GetParent(Win_Control(20)), Win_Control(19));
  EXPECT_EQ(GetParent(Win_Control(15)), tp.Pages[0]);
  EXPECT_TRUE(GetWindowLongPtrW(Win_Control(15), GWL_EXSTYLE) & WS_EX_TRANSPARENT);
  // Without this style a static control would take an ampersand in its text as a shortcut mark and
  // not show it.
  EXPECT_TRUE(GetWindowLongPtrW(Win_Control(57), GWL_STYLE) & SS_NOPREFIX);
  EXPECT_EQ(WindowText(Win_Control(64)), "Период обновления:");
  EXPECT_EQ(GetParent(Win_Control(65)), tp.Pages[5]);

  // The links carry the copy tooltip.
  HWND tt = Win_ToolTipWindow(kWinMain);
  ASSERT_TRUE(tt);
  wchar_t buf[128] = {};
  TTTOOLINFOW ti{};
  // A tooltip finds a tool by hwnd and uId together. Here hwnd is the panel and uId is the handle
  // of the link, so both must match what was registered.
  ti.cbSize = TTTOOLINFOW_V2_SIZE;
  ti.hwnd = Win_Control(19);
  ti.uId = reinterpret_cast<UINT_PTR>(Win_Control(60));
  ti.lpszText = buf;
  SendMessageW(tt, TTM_GETTEXTW, 128, reinterpret_cast<LPARAM>(&ti));
  EXPECT_EQ(plat::Narrow(buf), "Клик ЛКМ - скопировать в буфер обмена");
}

// Events of controls deep inside the window reach window 2's event loop.
TEST_F(MainWindow, ControlEventsReachTheLoop) {
  Open();
  // Throws away the events raised by opening, so that the searches below can't match an old one.
  DrainEvents();
  // A row selected in the torrent list (inside the splitter).
  HWND l3 = Win_Control(3);
  LVITEMW item{};
  item.mask = LVIF_TEXT;
  item.pszText = const_cast<wchar_t*>(L"Торрент");
  // The list starts without a row, and there has to be one before a selection can change.
  SendMessageW(l3, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
  LVITEMW state{};
  state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  state.state = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageW(l3, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&state));
  // The log list's right click (a page of the tab control).
  HWND log = Win_Control(12);
  // Builds the notification a list would send to its parent. NM_RCLICK is a negative number and
  // code is unsigned, hence the cast.
  NMHDR n{log, 12, static_cast<UINT>(NM_RCLICK)};
  SendMessageW(GetParent(log), WM_NOTIFY, 12, reinterpret_cast<LPARAM>(&n));
  // A click on a link of the general page's panel, and a double click on the port icon.
  PostMessageW(Win_Control(60), WM_LBUTTONDOWN, MK_LBUTTON, 0);
  PostMessageW(Win_Control(67), WM_LBUTTONDBLCLK, MK_LBUTTON, 0);
  // The search box, inside the search toolbar, gets the focus.
  SetFocus(Win_Control(5));
  // The close box and a command from the menu.
  PostMessageW(main_, WM_CLOSE, 0, 0);
  // A zero high word and a zero lParam mark the command as coming from a menu, not from a control
  // or a shortcut.
  PostMessageW(main_, WM_COMMAND, 9, 0);
  auto evs = DrainEvents();
  const EventRec* sel = FindEvent(evs, Ev_Gadget, 3, EvT_Change);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->Window, kWinMain);
  EXPECT_TRUE(FindEvent(evs, Ev_Gadget, 12, EvT_RightClick));
  EXPECT_TRUE(FindEvent(evs, Ev_Gadget, 60, EvT_LeftClick));
  EXPECT_TRUE(FindEvent(evs, Ev_Gadget, 67, EvT_LeftDoubleClick));
  EXPECT_TRUE(FindEvent(evs, Ev_Gadget, 5, EvT_Focus));
  EXPECT_TRUE(FindEvent(evs, Ev_CloseWindow, -1));
  EXPECT_TRUE(FindEvent(evs, Ev_Menu, 9));
  EXPECT_TRUE(IsWindow(main_));  // the close box only reports
}

// An edit control asks its direct parent for colours, and that parent is the search toolbar, not
// the main window. Sending the message by hand tests the forwarding without any painting, which a
// hidden window would not do.
TEST_F(MainWindow, SearchBoxColourPassesThroughTheToolbar) {
  Open();
  Win_SetControlColor(kCtlSearchBox, RGB(172, 172, 172));
  HWND box = Win_Control(kCtlSearchBox);
  HDC dc = GetDC(box);
  LRESULT brush = SendMessageW(GetParent(box), WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(dc),
                               reinterpret_cast<LPARAM>(box));
  EXPECT_NE(brush, 0);
  // The handler answers in two ways: it returns the background brush and sets the text colour on
  // the device context it was given.
  EXPECT_EQ(GetTextColor(dc), RGB(172, 172, 172));
  ReleaseDC(box, dc);
}

// Builds the memory block of a file drop by hand and expects one event with both paths, joined by
// a line feed.
TEST_F(MainWindow, FilesDroppedOnTheTorrentList) {
  Open();
  DrainEvents();
  // The format wants a zero after each path and one more at the end: 12 + 1 + 21 + 1 + 1 = 36
  // characters, or 72 bytes after the header. The zeros are pushed one by one because appending a
  // literal stops at its first zero.
  std::wstring files = L"C:\\a.torrent";
  files.push_back(L'\0');
  files += L"C:\\Загрузки\\b.torrent";
  files.push_back(L'\0');
  files.push_back(L'\0');
  // GHND also clears the block, so the header fields not set below are zero.
  HGLOBAL mem = GlobalAlloc(GHND, sizeof(DROPFILES) + files.size() * sizeof(wchar_t));
  auto* df = static_cast<DROPFILES*>(GlobalLock(mem));
  // The offset of the path list in bytes from the start of the structure, which is why the copy
  // below goes through a char pointer.
  df->pFiles = sizeof(DROPFILES);
  df->fWide = TRUE;
  memcpy(reinterpret_cast<char*>(df) + sizeof(DROPFILES), files.data(), files.size() * sizeof(wchar_t));
  GlobalUnlock(mem);
  PostMessageW(Win_Control(3), WM_DROPFILES, reinterpret_cast<WPARAM>(mem), 0);
  auto evs = DrainEvents();
  const EventRec* drop = FindEvent(evs, Ev_DropFiles, 3);
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop->Window, kWinMain);
  EXPECT_EQ(drop->Text, "C:\\a.torrent\nC:\\Загрузки\\b.torrent");
  EXPECT_EQ(Win_PrivateDropType(3), 3);
}

// When the splitter grows, the extra height goes to the torrent list and the tabs keep theirs.
TEST_F(MainWindow, SplitterKeepsTheTabsHeight) {
  Open();
  HWND split = Win_Control(2);
  RECT tab_before;
  GetWindowRect(Win_Control(4), &tab_before);
  RECT sr;
  GetClientRect(split, &sr);
  // SWP_NOMOVE makes the call ignore the two zero coordinates, so only the height changes.
  SetWindowPos(split, nullptr, 0, 0, sr.right, sr.bottom + 80, SWP_NOMOVE | SWP_NOZORDER);
  RECT tab_after;
  GetWindowRect(Win_Control(4), &tab_after);
  EXPECT_EQ(tab_after.bottom - tab_after.top, tab_before.bottom - tab_before.top);
  // 120 from SetUp plus the 80 added pixels gives 200.
  EXPECT_EQ(Win_GetSplitterPos(2), 120 + 80);
  Win_SetSplitterPos(2, 5);  // below the minimum of the first part
  EXPECT_EQ(Win_GetSplitterPos(2), 100);
}

// The torrent list keeps its original window procedure in its user data while it is subclassed.
// Overwriting that value would leave Win_RestoreSubclassedControls nothing valid to put back.
TEST_F(MainWindow, SubclassedControlsAreRestored) {
  Open();
  HWND l3 = Win_Control(3);
  WNDPROC old = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(l3, GWLP_USERDATA));
  ASSERT_TRUE(old);
  // Shows that the subclass is really in place; otherwise the comparison after the restore would
  // pass without proving anything.
  EXPECT_NE(reinterpret_cast<WNDPROC>(GetWindowLongPtrW(l3, GWLP_WNDPROC)), old);
  Win_RestoreSubclassedControls();
  EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrW(l3, GWLP_WNDPROC)), old);
}

}  // namespace
