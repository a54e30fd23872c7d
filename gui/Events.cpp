// The events of main window 2 that are not commands: the window's size,
// minimise and close box, the tray icon's double click, the lists and other
// controls, dropped files, the row drag, and the wheel and Enter messages.
#include "gui/Events.h"

#include <commctrl.h>

#include <algorithm>
#include <vector>

#include "gui/model/Commands.h"
#include "core/Constant.h"
#include "core/Core.h"
#include "gui/model/MainWinEvents.h"
#include "gui/model/RowMove.h"
#include "gui/model/Search.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "gui/model/WindowTables.h"
#include "core/misc.h"
#include "gui/AddTorrent.h"
#include "gui/App.h"
#include "gui/Commands.h"
#include "gui/Controls_CB.h"
#include "gui/MainEvents.h"
#include "gui/OutGui.h"
#include "gui/RowDrag.h"
#include "gui/Window.h"
#include "platform/msgbox.h"
#include "platform/win32/wide.h"

namespace vk {

// Atomic because the core may read it from another thread while OnTorrentSelection writes it.
std::atomic<int32_t> SelectedTorrentRow{-1};
// Set by OnTorrentDragStart and used up by OnTorrentDrop, which puts it back to -1 even when
// nothing moves, so an old source can't serve a later drop.
int64_t DragSourceRow = -1;
MainEventsEnvRec MainEventsEnv;

namespace {

// Handed to RowDrag_Begin and compared with the drop event's WParam; a drop carrying another
// number is ignored.
constexpr int kPrivateRowDrag = 3;
// The values of the general page's torrent-file section.
constexpr int kCtlFirstCopyValue = 56;
// Both ends are included, so 56 to 63 covers eight controls.
constexpr int kCtlLastCopyValue = 63;

// Prefers the stored handle and looks the control up by number while none is stored; the result
// can still be null.
HWND TorrentListControl() { return GuiState.TorrentListHwnd ? GuiState.TorrentListHwnd : Win_Control(kCtlTorrentList); }

// A null window gives height 0, because the rectangle starts zeroed. OnResize relies on this when
// it subtracts the status bar.
int WindowHeight(HWND h) {
  RECT rc{};
  if (h) GetWindowRect(h, &rc);
  return rc.bottom - rc.top;
}


// Hides the window and clears the visible flag together; Window_ShowHideMainWindow sets the flag
// again when it shows the window.
void HideToTray() {
  if (HWND w = GuiState.MainWindowHandle) ShowWindow(w, SW_HIDE);
  AppState.MainWin.MainWinVisible = 0;
}

// --- the window ----------------------------------------------------------------

// The client area of a Win32 window leaves the menu bar out already.
void OnResize() {
  HWND w = GuiState.MainWindowHandle;
  if (!w) return;
  RECT client;
  GetClientRect(w, &client);
  int rebar_h = 0;
  if (HWND rebar = GuiState.RebarHwnd) {
    // The rebar keeps its own height and place and only follows the client width; its height is
    // then where the splitter starts.
    rebar_h = WindowHeight(rebar);
    SetWindowPos(rebar, nullptr, 0, 0, client.right, rebar_h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  if (HWND split = Win_Control(kCtlSplitter)) {
    RECT sr;
    GetWindowRect(split, &sr);
    // GetWindowRect answers in screen coordinates, but a child window is placed in its parent's
    // client coordinates. The rectangle is converted as two points, and only its left edge is used
    // afterwards.
    MapWindowPoints(nullptr, w, reinterpret_cast<POINT*>(&sr), 2);
    const int sb_h = WindowHeight(Win_StatusBar(kStatusBarMain));
    // The splitter fills what the rebar and status bar leave: with a client height of 600, a rebar
    // of 40 and a status bar of 20, it starts at 40 and is 540 high.
    SetWindowPos(split, nullptr, sr.left, rebar_h, client.right - 4, client.bottom - rebar_h - sb_h,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }
  RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
}

// With any setting other than 1 nothing is done here and the window stays minimised as usual.
void OnMinimize() {
  if (Settings.MinimazeTray == 1) HideToTray();
}

// 1 ends the program.
int OnCloseBox() {
  if (Settings.CloseTray != 1) return 1;
  HideToTray();
  return 0;
}

// --- torrent list 3 ----------------------------------------------------------------

void OnTorrentSelection() {
  const int64_t row = Window_ListCurrentRow(TorrentListControl());
  // Published before the semaphore is released, so a thread woken by it already reads the new row.
  SelectedTorrentRow = static_cast<int32_t>(row);
  AppState.GuiRefreshSemaphore.Release();
  // The wait is bounded so that a busy list can't hang the window. On a timeout the toolbar
  // buttons stay as they were.
  if (!Sync_TryLockMutexTimeout(TorrentListMutex, 400)) return;
  int state = -1;
  if (row >= 0 && row < static_cast<int64_t>(Torrents.Items.size())) {
    // The cursor is shared by the users of Torrents, so it is put back before the lock is
    // released; otherwise this lookup could leave it on another row.
    auto saved = Torrents.Cursor;
    if (TorrentRec* t = Torrents.SelectRow(row)) state = t->State;
    Torrents.Cursor = saved;
  }
  TorrentListMutex.unlock();
  // Called after the unlock, so the button update doesn't hold up other users of the list. Without
  // a record the state -1 arrives as 255.
  Window_UpdateToolbarButtons(row, static_cast<uint8_t>(state));
}

// A double click on a name starts renaming it in place; the callback ends it.
void OnTorrentDoubleClick() {
  HWND list = TorrentListControl();
  LVHITTESTINFO hit{};
  // The hit test needs client coordinates, while the cursor position is in screen coordinates.
  // LVM_SUBITEMHITTEST is used because the column matters: only column 0 can be renamed.
  hit.pt = Window_CursorPos();
  ScreenToClient(list, &hit.pt);
  SendMessageW(list, LVM_SUBITEMHITTEST, 0, reinterpret_cast<LPARAM>(&hit));
  if (hit.iItem < 0 || hit.iSubItem != 0 || !(hit.flags & LVHT_ONITEM)) return;
  // A list view refuses LVM_EDITLABELW without this style, and it must also have the focus, so
  // both steps come before the message.
  SetWindowLongPtrW(list, GWL_STYLE, GetWindowLongPtrW(list, GWL_STYLE) | LVS_EDITLABELS);
  SetFocus(list);
  SendMessageW(list, LVM_EDITLABELW, static_cast<WPARAM>(hit.iItem), 0);
}

// The atomic is read once, so the row tested is the row stored, even if the selection changes
// meanwhile.
void OnTorrentDragStart() {
  const int32_t row = SelectedTorrentRow;
  if (row < 0) return;
  DragSourceRow = row;
  RowDrag_Begin(TorrentListControl(), kPrivateRowDrag);
}

void OnTorrentDrop(const EventRec& ev) {
  if (static_cast<int>(ev.WParam) != kPrivateRowDrag) return;
  // The target is the list's current row at the moment of the drop, not a row worked out from the
  // event's coordinates. A drop onto the source row moves nothing.
  const int64_t target = Window_ListCurrentRow(TorrentListControl());
  if (DragSourceRow >= 0 && target >= 0 && DragSourceRow != target) Window_MoveTorrentRow(DragSourceRow, target);
  DragSourceRow = -1;
}

// Deletes row from and puts the same cells in a new row at to, the only
// selected and current row; the move's row refresh then brings it up to date.
void MoveListRow(int64_t from, int64_t to) {
  // Rows queued in the old order are written before the order changes.
  OutGui_DrainRowQueue();
  OutGui_ForgetRowTexts();  // the rows between move
  HWND list = TorrentListControl();
  const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  // Tested before anything is deleted, so an index past the end leaves the rows of the control as
  // they are.
  if (from >= count || to >= count) return;
  HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
  const int columns = header ? static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0)) : 1;
  std::vector<std::wstring> cells;
  // Texts and image are copied first because deleting the row discards them. A list without a
  // header counts as one column.
  for (int c = 0; c < columns; ++c) cells.push_back(Window_ListCellTextW(list, from, c));
  LVITEMW image{};
  image.mask = LVIF_IMAGE;
  image.iItem = static_cast<int>(from);
  SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&image));

  SendMessageW(list, LVM_DELETEITEM, static_cast<WPARAM>(from), 0);
  LVITEMW item{};
  item.mask = LVIF_TEXT | LVIF_IMAGE;
  // The index needs no correction for the deleted row. Moving row 0 to 2 in A B C D leaves B C D,
  // and inserting at 2 gives B C A D; moving 3 to 1 gives A D B C.
  item.iItem = static_cast<int>(to);
  item.iImage = image.iImage;
  item.pszText = cells.empty() ? const_cast<wchar_t*>(L"") : cells[0].data();
  const int row = static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  if (row < 0) return;
  // Inserting an item sets column 0 alone, so the remaining columns are filled one by one. The row
  // index the control returned is used from here on.
  for (int c = 1; c < columns; ++c) {
    LVITEMW cell{};
    cell.iSubItem = c;
    cell.pszText = cells[static_cast<size_t>(c)].data();
    SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&cell));
  }
  LVITEMW state{};
  state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  // Index -1 addresses every row: the mask names the selected and focused bits and the zero state
  // clears them. The moved row then gets both back.
  SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&state));
  state.state = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&state));
  SendMessageW(list, LVM_ENSUREVISIBLE, static_cast<WPARAM>(row), FALSE);
}

// --- other controls ------------------------------------------------------------------

void OpenListMenu(int control) {
  if (MainEventsEnv.OpenListMenu) MainEventsEnv.OpenListMenu(control);
}

// The values of the general page's torrent-file section copy themselves.
void CopyValueText(int control) {
  // An empty value leaves the clipboard alone and shows no message.
  const std::string text = Win_GetControlText(control);
  if (text.empty()) return;
  Win_SetClipboardText(text);
  plat::Ui_MessageBox(kTitle, kMsgTextCopied, plat::MB_IconInfo);
}

// Starts one separate add for each path that Drop_AddablePaths picks out of the dropped text.
void AddDroppedFiles(const std::string& text) {
  for (const std::string& path : Drop_AddablePaths(text)) Gui_StartAddTorrent(path);
}

// Routes a control's event by control number first and event type second. Each matched control
// returns, so the copy range at the end is reached only by numbers not handled above.
void OnGadget(const EventRec& ev) {
  const int n = ev.Control;
  if (n == kCtlSplitter) {
    // Both areas are erased and painted at once rather than at the next idle moment, so no remains
    // of the old layout stay visible after the splitter moves.
    RedrawWindow(Win_Control(kCtlTabs), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    RedrawWindow(TorrentListControl(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    return;
  }
  if (n == kCtlTorrentList) {
    switch (ev.Type) {
      case EvT_Change: OnTorrentSelection(); break;
      case EvT_LeftDoubleClick: OnTorrentDoubleClick(); break;
      case EvT_RightClick: OpenListMenu(n); break;
      case EvT_DragStart: OnTorrentDragStart(); break;
      case EvT_PrivateDrop: OnTorrentDrop(ev); break;
      default: break;
    }
    return;
  }
  if (n == kCtlSearchBox) {
    if ((ev.Type == EvT_Focus || ev.Type == EvT_LostFocus) && MainEventsEnv.SearchBoxEvent)
      MainEventsEnv.SearchBoxEvent(ev);
    return;
  }
  if (n == kCtlTrackerList || n == kCtlPeerList || n == kCtlFileList || n == kCtlLogList) {
    if (ev.Type == EvT_RightClick) OpenListMenu(n);
    if (n == kCtlLogList && ev.Type == EvT_LeftDoubleClick) Window_CopyLogRow(false);
    return;
  }
  if (n == kCtlPortIcon) {
    if (ev.Type == EvT_LeftDoubleClick) {
      std::string host;
      uint16_t port = 0;
      {
        // Host and port are copied under one lock so that they belong together, and the lock ends
        // before the browser is started, which can take long.
        std::lock_guard<Mutex> lock(Settings.SettingsMutex);
        host = Settings.PortCheckHost;
        port = Settings.Port;
      }
      const std::string url = Search_PortCheckUrl(host, port);
      if (!url.empty()) Gui_ShellOpen(url);  // no page without a valid host
    }
    return;
  }
  if (n >= kCtlFirstCopyValue && n <= kCtlLastCopyValue) CopyValueText(n);
}

// The wheel scrolls what the mouse is over rather than what has the focus.
void OnWheel(const EventRec& ev) {
  HWND under = Window_UnderCursor();
  if (!under) return;
  // The scroll area may be null, which simply rules out that route. A window without a parent
  // passes -1 as the parent's number.
  HWND area = GuiState.InfoScrollArea;
  HWND parent = GetParent(under);
  HWND target = nullptr;
  switch (Wheel_Route(Win_ControlNumber(under), area && under == area, parent ? Win_ControlNumber(parent) : -1)) {
    case WheelRoute::Under: target = under; break;
    case WheelRoute::ScrollArea: target = area; break;
    case WheelRoute::None: break;
  }
  // Only windows of this main window, and not the one the system gave the
  // wheel to already: that one has scrolled (a wheel turned over the list
  // with the focus, or any window when the system sends to the one under
  // the cursor).
  if (target && target != ev.Hwnd && GetAncestor(target, GA_ROOT) == GuiState.MainWindowHandle)
    SendMessageW(target, WM_MOUSEWHEEL, ev.WParam, ev.LParam);
}

// Enter counts only while the search box has the focus; in other controls the key is left alone
// here.
void OnMessage(const EventRec& ev) {
  if (ev.Message == WM_MOUSEWHEEL) {
    OnWheel(ev);
  } else if (ev.Message == WM_KEYDOWN && ev.WParam == VK_RETURN) {
    HWND box = Win_Control(kCtlSearchBox);
    if (box && GetFocus() == box && MainEventsEnv.SearchTorrent) MainEventsEnv.SearchTorrent();
  }
}

}  // namespace

// Focus and selection are separate in a list view: a Ctrl click can deselect the focused row. The
// focused row therefore counts only when selected; the fallback search yields -1 by itself when
// nothing is selected.
int64_t Window_ListCurrentRow(HWND list) {
  if (!list) return -1;
  const int focused = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED));
  if (focused >= 0 &&
      (SendMessageW(list, LVM_GETITEMSTATE, static_cast<WPARAM>(focused), LVIS_SELECTED) & LVIS_SELECTED))
    return focused;
  return static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
}

// Reads the cell into a buffer that grows fourfold. A text of 300 characters first returns 255,
// which fills the 256 buffer, so it is read again with 1024. Once the buffer has 1048576
// characters, the result is returned as read.
std::wstring Window_ListCellTextW(HWND list, int64_t row, int column) {
  if (!list || row < 0) return L"";
  std::wstring buf(256, L'\0');
  for (;;) {
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = buf.data();
    item.cchTextMax = static_cast<int>(buf.size());
    const int n = static_cast<int>(SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
                                                reinterpret_cast<LPARAM>(&item)));
    // A text that fills the buffer may have been cut: read it again with more room.
    if (n < static_cast<int>(buf.size()) - 1 || buf.size() >= (1u << 20)) {
      buf.resize(static_cast<size_t>(std::max(n, 0)));
      return buf;
    }
    buf.assign(buf.size() * 4, L'\0');
  }
}

std::string Window_ListCellText(HWND list, int64_t row, int column) {
  return plat::Narrow(Window_ListCellTextW(list, row, column));
}

void Window_CopyLogRow(bool even_empty) {
  HWND log = Win_Control(kCtlLogList);
  const int64_t row = Window_ListCurrentRow(log);
  // Without a current row the clipboard keeps its content.
  if (row < 0) return;
  const std::string text = Window_ListCellText(log, row, 0);
  if (even_empty || !text.empty()) Win_SetClipboardText(Commands_TrimBlanks(text));
}

POINT Window_CursorPos() {
  if (MainEventsEnv.CursorPos) return MainEventsEnv.CursorPos();
  // Zeroed, so a failing GetCursorPos yields the point 0, 0.
  POINT pt{};
  GetCursorPos(&pt);
  return pt;
}

// Starts from Window_CursorPos, so a replaced cursor position also decides which window is found
// here.
HWND Window_UnderCursor() {
  const POINT pt = Window_CursorPos();
  return MainEventsEnv.WindowAt ? MainEventsEnv.WindowAt(pt) : WindowFromPoint(pt);
}

// Torrent_MoveRow receives MoveListRow as a callback, so the visible list is changed as part of
// the same move as the data.
int Window_MoveTorrentRow(int64_t from, int64_t to) {
  Torrent_MoveRow(from, to, MoveListRow);
  return 0;
}

void Window_ShowHideMainWindow() {
  HWND w = GuiState.MainWindowHandle;
  if (!w) return;
  // Asks the window itself, not the stored flag. A minimised window still counts as visible, so it
  // is hidden rather than restored.
  if (IsWindowVisible(w)) {
    HideToTray();
    return;
  }
  ShowWindow(w, SW_SHOW);
  Controls_ForceForegroundWindow(w);
  AppState.MainWin.MainWinVisible = 1;
}

void Window_ShowPopupMenu(HMENU menu, int x, int y) {
  if (!menu) return;
  if (MainEventsEnv.ShowPopupMenu) {
    MainEventsEnv.ShowPopupMenu(menu, x, y);
    return;
  }
  // Without TPM_RETURNCMD the choice reaches the main window as a WM_COMMAND message, and the call
  // returns only once the menu has closed.
  TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_TOPALIGN | TPM_RIGHTBUTTON, x, y, 0, GuiState.MainWindowHandle, nullptr);
}

// Only the close box can return 1; every other event returns 0, including kinds that are not
// handled.
int Window_OnMainWindowOtherEvent(const EventRec& ev) {
  switch (ev.Kind) {
    case Ev_CloseWindow: return OnCloseBox();
    case Ev_SizeWindow: OnResize(); break;
    case Ev_MinimizeWindow: OnMinimize(); break;
    case Ev_SysTray:
      if (ev.Control == static_cast<int>(kTrayIconId) && ev.Type == EvT_LeftDoubleClick && Settings.HideShowTray == 1)
        Window_ShowHideMainWindow();
      break;
    case Ev_DropFiles:
      if (ev.Control == -1 || ev.Control == kCtlTorrentList) AddDroppedFiles(ev.Text);
      break;
    case Ev_Message: OnMessage(ev); break;
    case Ev_Gadget: OnGadget(ev); break;
    default: break;
  }
  return 0;
}

void Gui_WireMainEvents() {
  // The lambda reads the row at each call, so the core gets the current row and not the one at
  // wiring time.
  TorrentEnv.SelectedTorrentRow = [] { return SelectedTorrentRow.load(); };
  CoreHooks.Controls_SyncTabPage = [] { Controls_SyncTabPage(); };
}

}  // namespace vk
