// The window procedures of the main window's controls: the main window
// callback, the list, tab and page procedures, and the detail tabs.
#include "gui/Controls_CB.h"

#include <commctrl.h>

#include "core/Core.h"
#include "core/Neighbours.h"
#include "core/Torrent.h"
#include "gui/model/TorrentMenu.h"
#include "gui/model/TorrentRows.h"
#include "gui/model/WindowTables.h"
#include "core/misc.h"
#include "gui/CellDraw.h"
#include "gui/Events.h"
#include "gui/OutGui.h"
#include "gui/RowDrag.h"
#include "gui/WinLayer.h"
#include "gui/model/TabPages.h"
#include "platform/win32/wide.h"

namespace vk {

namespace {

// Lists and pages keep the procedure they had before subclassing in their GWLP_USERDATA slot, so
// nothing else may be stored there. An empty slot gives null, and the callers then answer 0. The
// tab control differs: its slot holds the TabPanelRec.
WNDPROC OldProc(HWND h) { return reinterpret_cast<WNDPROC>(GetWindowLongPtrW(h, GWLP_USERDATA)); }

// TCM_ADJUSTRECT turns a window rectangle into its display area. Given an all-zero rectangle it
// returns the bare margins: left and top positive, right and bottom negative. Tab_PageRect
// combines them with the client area.
RectI PageRect(HWND tab) {
  RECT m{0, 0, 0, 0};
  SendMessageW(tab, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&m));
  RECT c;
  GetClientRect(tab, &c);
  return Tab_PageRect({static_cast<int>(m.left), static_cast<int>(m.top), static_cast<int>(m.right),
                       static_cast<int>(m.bottom)},
                      {static_cast<int>(c.left), static_cast<int>(c.top), static_cast<int>(c.right),
                       static_cast<int>(c.bottom)});
}

// Column 0 fills the page except for 2 pixels: a client width of 600 gives 598. A list does not
// stretch its columns by itself, so this must run again whenever the log page is shown or resized.
void SizeLogColumn(HWND page) {
  RECT rc;
  GetClientRect(page, &rc);
  SendMessageW(page, LVM_SETCOLUMNWIDTH, 0, rc.right - 2);
}

// The last size of the general page. InfoPage_OnSize works with both values, and
// Controls_InfoPageWndProc copies them to GuiState right after that call.
int16_t gInfoLastW = 0, gInfoLastH = 0;
// One model decides every page change, whether it comes from a click, the GUI service thread or a
// direct call. Its users set PageCount from the panel record before they ask it anything.
TabModel gTabs(AppState.CurrentTab);

// Themed drawing: a version above 50 and a theme that paints the parents.
// Transparent statics need it: without it nothing repaints under a changed
// text.
bool Themed() { return GuiState.WindowsVersion > 50 && GuiState.DrawThemeParentBackgroundFn; }

// A static on a themed page shows the page's background through.
LRESULT Transparent(WPARAM dc) {
  // The system paints a static's background with the brush returned here. The null brush paints
  // nothing, so what the page has already drawn stays visible behind the text.
  SetBkMode(reinterpret_cast<HDC>(dc), TRANSPARENT);
  return reinterpret_cast<LRESULT>(GuiState.NullBrush);
}

// True means the background is done and the caller must answer 1; false leaves WM_ERASEBKGND to
// the old procedure.
bool ThemedErase(HWND page, WPARAM dc) {
  if (!Themed()) return false;
  GuiState.DrawThemeParentBackgroundFn(page, reinterpret_cast<HDC>(dc), nullptr);
  return true;
}

// The tab strip, drawn off screen first so that it does not flicker.
LRESULT PaintTabStrip(HWND h, WPARAM wp, LPARAM lp, WNDPROC old) {
  RECT m{0, 0, 0, 0};
  SendMessageW(h, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&m));
  RECT c;
  GetClientRect(h, &c);
  // The top margin is the height of the tab strip, as the adjusted rectangle started at 0.
  const int strip = m.top;
  RECT band{c.left, c.top, c.right, strip};
  // The strip leaves the update region before the last WM_PAINT below. That paint is clipped to
  // what is still invalid, so it does not draw the strip a second time straight onto the screen.
  ValidateRect(h, &band);
  HDC dc = wp ? reinterpret_cast<HDC>(wp) : GetDC(h);
  if (dc && strip > 0 && c.right > c.left) {
    HDC mem = CreateCompatibleDC(dc);
    HBITMAP bmp = mem ? CreateCompatibleBitmap(dc, c.right - c.left, strip) : nullptr;
    if (bmp) {
      HGDIOBJ old_bmp = SelectObject(mem, bmp);
      // A new bitmap has undefined content, so the background is erased first. The tab control
      // takes a device context in wParam and paints there instead of on the screen.
      CallWindowProcW(old, h, WM_ERASEBKGND, reinterpret_cast<WPARAM>(mem), 0);
      CallWindowProcW(old, h, WM_PAINT, reinterpret_cast<WPARAM>(mem), 0);
      BitBlt(dc, 0, 0, c.right, strip, mem, 0, 0, SRCCOPY);
      // GDI cannot delete a bitmap that is still selected into a device context, so the old one
      // goes back in first.
      SelectObject(mem, old_bmp);
      DeleteObject(bmp);
    }
    if (mem) DeleteDC(mem);
  }
  // Only a context obtained here with GetDC is released; one that came in wParam belongs to the
  // sender.
  if (dc && !wp) ReleaseDC(h, dc);
  // The original procedure still has to run: it paints the area outside the strip and validates
  // the window. Without it WM_PAINT would keep coming.
  return CallWindowProcW(old, h, WM_PAINT, wp, lp);
}

// The window side of showing a page (the window's thread).
void ShowPageNow(TabPanelRec* panels, int index) {
  HWND tab = panels->Hwnd;
  if (!tab) return;
  // The rectangle is measured at each showing, because WM_SIZE of the tab resizes only the page
  // that is current at that time. The new page is shown before the others are hidden, so the tab
  // area is not left empty in between.
  RectI rc = PageRect(tab);
  HWND page = panels->Pages[static_cast<size_t>(index)];
  if (page) SetWindowPos(page, HWND_TOP, rc.Left, rc.Top, rc.Right - rc.Left, rc.Bottom - rc.Top, SWP_SHOWWINDOW);
  if (index == kLogPage && page) SizeLogColumn(page);
  for (int i = 0; i < panels->PageCount; ++i)
    if (i != index && panels->Pages[static_cast<size_t>(i)])
      SetWindowPos(panels->Pages[static_cast<size_t>(i)], HWND_BOTTOM, 0, 0, 0, 0,
                   SWP_HIDEWINDOW | SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE);
  // TCM_SETCURSEL sends no TCN_SELCHANGE, so this does not lead back into Controls_OnTabNotify.
  SendMessageW(tab, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
}

// Without LVS_EDITLABELS a click on a selected row no longer starts an edit. It is cleared when an
// edit ends and when a column drag begins.
void RemoveEditLabels(HWND list) {
  LONG_PTR style = GetWindowLongPtrW(list, GWL_STYLE);
  if (style & LVS_EDITLABELS) SetWindowLongPtrW(list, GWL_STYLE, style & ~static_cast<LONG_PTR>(LVS_EDITLABELS));
}

std::string CellText(HWND list, int64_t row, int column) { return Window_ListCellText(list, row, column); }

// The row an in-place edit works on: the edited item, else the current row.
int64_t EditedRow(const NMLVDISPINFOW* di) {
  // With iItem -1 and a current row of 4 the result is 4. If both are negative the result is
  // negative, and EndRename then changes nothing.
  return di->item.iItem >= 0 ? di->item.iItem : static_cast<int64_t>(SelectedTorrentRow.load());
}

// The list never takes the edited text itself: the row changes here, and the
// torrent's name under its lock.
void EndRename(HWND list, const NMLVDISPINFOW* di) {
  // A null text means that the edit was cancelled. The remembered text and the edit style are
  // cleared below in that case too.
  if (di->item.pszText) {
    const std::string text = plat::Narrow(di->item.pszText);
    const int64_t row = EditedRow(di);
    // Empty text, or the text the edit began with, is no rename and leaves list, record and saved
    // data alone.
    if (!text.empty() && text != RenameOldText && row >= 0) {
      OutGui_DrainRowQueue();  // a queued older name must not come back after this
      std::wstring w = plat::Wide(text);
      LVITEMW cell{};
      cell.iSubItem = 0;
      cell.pszText = w.data();
      SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&cell));
      OutGui_ForgetRowTexts();
      // The wait is bounded, so another thread that holds the list for long cannot freeze the
      // window. The row may no longer have a torrent, hence the null test.
      if (Sync_TryLockMutexTimeout(TorrentListMutex, 800)) {
        if (TorrentRec* t = Torrents.SelectRow(row)) t->Name = text;
        TorrentListMutex.unlock();
      }
      // The save hook runs after the lock has been given back, so a slow save does not keep other
      // threads from the torrent list.
      if (TorrentEnv.TorrentInfo_Save) TorrentEnv.TorrentInfo_Save();
    }
  }
  RenameOldText.clear();
  RemoveEditLabels(list);
}

// Custom draw works in stages, and each answer asks for the next: first the control, then its
// rows, then its cells. Without the first two answers the cell stage never arrives.
LRESULT OnCustomDraw(HWND from, NMLVCUSTOMDRAW* cd) {
  switch (cd->nmcd.dwDrawStage) {
    case CDDS_PREPAINT: return CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT: return CDRF_NOTIFYSUBITEMDRAW;
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM: {
      // A negative item number is not a row, so there is no cell to draw.
      if (static_cast<intptr_t>(cd->nmcd.dwItemSpec) < 0) break;
      const TabPanelRec& tp = GuiState.TabPanels;
      if (from == GuiState.TorrentListHwnd && cd->iSubItem == 3) {
        // The progress cell is drawn completely here, so the list must not draw its own text over
        // it. The two cells below return the answer of their drawing functions instead.
        Controls_DrawProgressCell(cd);
        return CDRF_SKIPDEFAULT;
      }
      if (from == tp.Pages[3] && cd->iSubItem == 6) return Controls_DrawFilePiecesCell(cd);
      if (from == tp.Pages[4] && cd->iSubItem == 3) return Controls_DrawPieceBlocksCell(cd);
      break;
    }
    default: break;
  }
  return kWin_Default;
}

// Popup menu 4 just below the search button.
void ShowSearchEngineMenu(HWND toolbar) {
  RECT rc{};
  // TB_GETRECT finds the button by its command number and gives 0 when the toolbar has no such
  // button; then no menu opens.
  if (!SendMessageW(toolbar, TB_GETRECT, kCmdSearch, reinterpret_cast<LPARAM>(&rc))) return;
  // The rectangle is passed as two points, which is why the count is 2. It has to be in screen
  // coordinates, because the menu is placed on the screen.
  MapWindowPoints(toolbar, nullptr, reinterpret_cast<POINT*>(&rc), 2);
  Window_ShowPopupMenu(Win_Menu(kMenuSearchEngine), rc.left, rc.bottom);
}

// Tab and toolbar notifications are handled first without returning; their senders then fail the
// test for the three lists and end in kWin_Default. The label and menu hooks are skipped while
// they are empty.
LRESULT OnNotify(NMHDR* n) {
  if (!n) return kWin_Default;
  TabPanelRec& tp = GuiState.TabPanels;
  const UINT code = n->code;
  if (tp.Hwnd && n->hwndFrom == tp.Hwnd && (code == TCN_SELCHANGING || code == TCN_SELCHANGE))
    Controls_OnTabNotify(n, &tp);
  if (code == TBN_DROPDOWN && reinterpret_cast<NMTOOLBARW*>(n)->iItem == kCmdSearch) ShowSearchEngineMenu(n->hwndFrom);
  HWND list = GuiState.TorrentListHwnd;
  // The handle is tested first, so that a header not yet created does not match a null sender.
  if (GuiState.TorrentListHeader && n->hwndFrom == GuiState.TorrentListHeader) {
    if (code == HDN_BEGINDRAG && list) RemoveEditLabels(list);
    return kWin_Default;
  }
  HWND from = n->hwndFrom;
  // A null sender is turned away before the comparisons, since lists that do not exist yet are
  // null as well.
  if (!from || (from != list && from != tp.Pages[3] && from != tp.Pages[4])) return kWin_Default;
  switch (code) {
    case NM_CUSTOMDRAW: return OnCustomDraw(from, reinterpret_cast<NMLVCUSTOMDRAW*>(n));
    // Only the torrent list is ever edited in place.
    case LVN_BEGINLABELEDITW:
      // The text is taken before the user types, so that EndRename can tell a real change from an
      // edit that left the name as it was.
      if (from == list) RenameOldText = CellText(from, EditedRow(reinterpret_cast<NMLVDISPINFOW*>(n)), 0);
      break;
    case LVN_ENDLABELEDITW:
      if (from == list) EndRename(from, reinterpret_cast<NMLVDISPINFOW*>(n));
      break;
    case NM_DBLCLK: {
      const auto* ia = reinterpret_cast<const NMITEMACTIVATE*>(n);
      // A double click below the last row has item -1 and is ignored.
      if (from == list && ia->iItem >= 0 && ia->iSubItem == kTorrentColumnLabel && MainEventsEnv.OpenLabelChoice)
        MainEventsEnv.OpenLabelChoice();
      break;
    }
    case NM_RCLICK: {
      const auto* ia = reinterpret_cast<const NMITEMACTIVATE*>(n);
      // The column decides the menu: the label column gets the label menu, every other column the
      // full row menu. A click on empty space builds none.
      if (from == list && ia->iItem >= 0 && MainEventsEnv.BuildTorrentMenu)
        MainEventsEnv.BuildTorrentMenu(ia->iSubItem == kTorrentColumnLabel ? kLabelMenu : kFullRowMenu, ia->iItem);
      break;
    }
    default: break;
  }
  return kWin_Default;
}

}  // namespace

// The cell's text from the start of an in-place edit until EndRename clears it.
std::string RenameOldText;

LRESULT Controls_MainWindowCallback(HWND, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_NOTIFY: return OnNotify(reinterpret_cast<NMHDR*>(lp));
    case WM_ACTIVATE: {
      // The search box never keeps the focus over a switch of windows. On
      // activation the default procedure would give the focus to the window
      // itself, so the message is answered once the list has it.
      HWND box = Win_Control(kCtlSearchBox);
      if (box && GetFocus() == box && GuiState.TorrentListHwnd) {
        SetFocus(GuiState.TorrentListHwnd);
        // When the window loses activation the focus has moved too, but the message still goes on
        // to the default procedure.
        if (LOWORD(wp) != WA_INACTIVE) return 0;
      }
      break;
    }
    default: break;
  }
  return kWin_Default;
}

int Controls_ForceForegroundWindow(HWND hwnd) {
  if (!hwnd) return 0;
  // A minimized window would stay an icon even as the foreground window, so it is restored and
  // painted first.
  if (GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_MINIMIZE) {
    ShowWindow(hwnd, SW_RESTORE);
    UpdateWindow(hwnd);
  }
  HWND fg = GetForegroundWindow();
  const DWORD fg_thread = fg ? GetWindowThreadProcessId(fg, nullptr) : 0;
  const DWORD me = GetCurrentThreadId();
  // Windows may refuse SetForegroundWindow to a thread that does not own the foreground. Sharing
  // the input queue with the foreground thread for the call gets round this, and the second call
  // must undo it. A thread cannot attach to itself, hence the comparison.
  if (fg_thread && fg_thread != me) {
    AttachThreadInput(me, fg_thread, TRUE);
    SetForegroundWindow(hwnd);
    AttachThreadInput(me, fg_thread, FALSE);
  } else {
    SetForegroundWindow(hwnd);
  }
  InvalidateRect(hwnd, nullptr, TRUE);
  return 0;
}

// Answers 0 when the model takes the change, else kWin_Default. During TCN_SELCHANGING the control
// still reports the page being left, which becomes PrevIndex; at TCN_SELCHANGE it reports the new
// one.
LRESULT Controls_OnTabNotify(const NMHDR* n, TabPanelRec* panels) {
  if (!n || !panels || !panels->Hwnd) return kWin_Default;
  gTabs.PageCount = panels->PageCount;
  const int sel = static_cast<int>(SendMessageW(panels->Hwnd, TCM_GETCURSEL, 0, 0));
  if (n->code == TCN_SELCHANGING) {
    if (!gTabs.OnSelChanging(sel)) return kWin_Default;
    panels->PrevIndex = gTabs.PrevIndex;
    return 0;
  }
  if (n->code != TCN_SELCHANGE || !gTabs.OnSelChange(sel)) return kWin_Default;
  if (sel == kLogPage && panels->Pages[kLogPage]) SizeLogColumn(panels->Pages[kLogPage]);
  // The GUI service thread fills the page, then shows it (Controls_SyncTabPage).
  AppState.GuiRefreshSemaphore.Release();
  return 0;
}

int Controls_SyncTabPage() {
  TabPanelRec& tp = GuiState.TabPanels;
  gTabs.PageCount = tp.PageCount;
  // A negative target means that no page is waiting to be shown.
  const int target = gTabs.SyncTarget();
  if (target >= 0) Controls_ShowTabPage(tp.Hwnd, target, &tp);
  return 0;
}

LRESULT CALLBACK Controls_ListWndProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  WNDPROC old = OldProc(h);
  if (!old) return 0;
  // Row dragging sees each message before the list does; one it takes never reaches the list.
  if (RowDrag_OnListMessage(h, m, wp, lp)) return 0;
  // The header's own notifications come to the list, not to window 2.
  if (m == WM_NOTIFY && h == GuiState.TorrentListHwnd && lp) {
    const NMHDR* n = reinterpret_cast<const NMHDR*>(lp);
    if (n->code == HDN_BEGINDRAG && n->hwndFrom == GuiState.TorrentListHeader) RemoveEditLabels(h);
  }
  // Only the list under the cursor scrolls.
  if (m == WM_MOUSEWHEEL && Window_UnderCursor() != h) return 0;
  return CallWindowProcW(old, h, m, wp, lp);
}

LRESULT CALLBACK Controls_TabWndProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  auto* panels = reinterpret_cast<TabPanelRec*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  if (!panels || !panels->OldWndProc) return 0;
  HWND main = GuiState.MainWindowHandle;
  switch (m) {
    // The pages are children of the tab control, so their commands arrive here and must be handed
    // on. They are sent, not posted, so that the main window's answer comes back.
    case WM_COMMAND: return SendMessageW(main, m, wp, lp);
    case WM_PAINT: return PaintTabStrip(h, wp, lp, panels->OldWndProc);
    case WM_CTLCOLORSTATIC: {
      HWND from = reinterpret_cast<HWND>(lp);
      if (Themed() && (from == panels->Pages[0] || from == panels->Pages[kSpeedPage])) return Transparent(wp);
      break;
    }
    case WM_NOTIFY: {
      const NMHDR* n = reinterpret_cast<const NMHDR*>(lp);
      // OnNotify gets the custom draw of pages 3 and 4 only through this forwarding.
      for (int i = 1; i <= 4; ++i)
        if (n && n->hwndFrom == panels->Pages[static_cast<size_t>(i)]) return SendMessageW(main, m, wp, lp);
      break;
    }
    case WM_SIZE: {
      // The tab control must take its new size first: PageRect asks it for its margins, and these
      // change when the tabs wrap into another row.
      LRESULT r = CallWindowProcW(panels->OldWndProc, h, m, wp, lp);
      int sel = static_cast<int>(SendMessageW(h, TCM_GETCURSEL, 0, 0));
      if (sel >= 0 && sel < panels->PageCount && panels->Pages[static_cast<size_t>(sel)]) {
        RectI rc = PageRect(h);
        HWND page = panels->Pages[static_cast<size_t>(sel)];
        SetWindowPos(page, nullptr, rc.Left, rc.Top, rc.Right - rc.Left, rc.Bottom - rc.Top,
                     SWP_NOZORDER | SWP_NOREDRAW | SWP_NOACTIVATE | SWP_NOCOPYBITS | SWP_NOSENDCHANGING);
        if (sel == kLogPage) {
          SizeLogColumn(page);
          RedrawWindow(page, nullptr, nullptr, RDW_UPDATENOW);
        }
      }
      return r;
    }
    default: break;
  }
  return CallWindowProcW(panels->OldWndProc, h, m, wp, lp);
}

LRESULT CALLBACK Controls_InfoPageWndProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  WNDPROC old = OldProc(h);
  if (!old) return 0;
  if (m == WM_ERASEBKGND && ThemedErase(h, wp)) return 1;
  if (m == WM_CTLCOLORSTATIC && Themed()) {
    const int id = Win_ControlNumber(reinterpret_cast<HWND>(lp));
    // The two bars are left to the old procedure, because a transparent background would take away
    // their own drawing.
    if (id != kCtlAvailBar && id != kCtlDoneBar) return Transparent(wp);
  }
  LRESULT r = CallWindowProcW(old, h, m, wp, lp);
  if (m == WM_SIZE) {
    const InfoPageSize s = InfoPage_OnSize(static_cast<int16_t>(LOWORD(lp)), static_cast<int16_t>(HIWORD(lp)),
                                           gInfoLastW, gInfoLastH);
    if (s.SetWidth) GuiState.PanelWidth = gInfoLastW;
    if (s.SetHeight) GuiState.PanelHeight = gInfoLastH;
    if (HWND pane = GuiState.InfoScrollArea)
      SetWindowPos(pane, nullptr, 0, 0, s.PaneWidth, s.PaneHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Both values follow the width in x only and keep their size; their rows stay fixed at y 12
    // and y 38.
    for (int id : {kCtlAvailValue, kCtlDoneValue}) {
      HWND t = Win_Control(id);
      if (t) SetWindowPos(t, nullptr, s.ValueX, id == kCtlAvailValue ? 12 : 38, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    }
    RedrawWindow(h, nullptr, nullptr, RDW_UPDATENOW | RDW_NOCHILDREN);
  }
  return r;
}

LRESULT CALLBACK Controls_SpeedPageWndProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  WNDPROC old = OldProc(h);
  if (!old) return 0;
  if (Themed()) {
    if (m == WM_ERASEBKGND && ThemedErase(h, wp)) return 1;
    if (m == WM_CTLCOLORSTATIC) return Transparent(wp);
  }
  if (m == WM_SIZE) {
    const uint16_t w = LOWORD(lp), ht = HIWORD(lp);
    // Only a size that SpeedPage_SizeTaken accepts is remembered; the old procedure gets the
    // message either way.
    if (SpeedPage_SizeTaken(w, ht)) {
      GuiState.PanelWidth = static_cast<int16_t>(w);
      GuiState.PanelHeight = static_cast<int16_t>(ht);
    }
    LRESULT r = CallWindowProcW(old, h, m, wp, lp);
    RedrawWindow(h, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    return r;
  }
  if (m == WM_COMMAND) {
    if (LOWORD(wp) == kCtlSpeedPeriod && HIWORD(wp) == CBN_SELCHANGE) {
      const LRESULT sel = SendMessageW(reinterpret_cast<HWND>(lp), CB_GETCURSEL, 0, 0);
      // CB_GETCURSEL gives -1 when nothing is selected. The range test keeps that from becoming
      // 255 in the cast to uint8_t. The semaphore then wakes the GUI service thread.
      if (sel >= 0 && sel <= 3) AppState.MainWin.Speed_CoboBox = static_cast<uint8_t>(sel);
      AppState.GuiRefreshSemaphore.Release();
    }
    // Posted, so the main window handles the command only after this procedure has returned.
    PostMessageW(GuiState.MainWindowHandle, m, wp, lp);
  }
  return CallWindowProcW(old, h, m, wp, lp);
}

LRESULT CALLBACK Controls_InfoContentWndProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  WNDPROC old = OldProc(h);
  if (!old) return 0;
  if (m == WM_CTLCOLORSTATIC) {
    HDC dc = reinterpret_cast<HDC>(wp);
    const int id = Win_ControlNumber(reinterpret_cast<HWND>(lp));
    if (id == 20 || id == 26) {
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, RGB(56, 2, 199));
      return reinterpret_cast<LRESULT>(GuiState.InfoHeaderBrush);
    }
    LRESULT kept = 0;
    // Without themes the old procedure supplies the brush. It must run before the colours are set,
    // because the default handling sets colours in the same device context and would overwrite
    // them.
    if (!Themed()) kept = CallWindowProcW(old, h, m, wp, lp);
    // Both ends count: controls 43 and 63 get the violet, 42 and 64 black.
    SetTextColor(dc, id >= 43 && id <= 63 ? RGB(52, 2, 142) : RGB(0, 0, 0));
    SetBkMode(dc, TRANSPARENT);
    return Themed() ? reinterpret_cast<LRESULT>(GuiState.NullBrush) : kept;
  }
  if (m == WM_SIZE) {
    static int16_t last_width = 0;
    const int16_t w = static_cast<int16_t>(LOWORD(lp));
    // The layout depends on the width alone, so a change of height moves nothing.
    if (w != last_width) {
      last_width = w;
      Controls_LayoutInfoPanel(h, w, static_cast<int16_t>(HIWORD(lp)));
    }
  }
  return CallWindowProcW(old, h, m, wp, lp);
}

// Moves each control of the layout and keeps its top and height. A negative X or Width means "as
// it is": X -1 with Width 200 on a control at 90 leaves it at 90 and makes it 200 wide.
int Controls_LayoutInfoPanel(HWND, int width, int) {
  for (const PanelPlace& p : InfoPanel_Layout(width)) {
    HWND c = Win_Control(p.Control);
    if (!c) continue;
    RECT rc;
    GetWindowRect(c, &rc);
    // GetWindowRect gives screen coordinates, but SetWindowPos places a child relative to its
    // parent.
    MapWindowPoints(nullptr, GetParent(c), reinterpret_cast<POINT*>(&rc), 2);
    const int x = p.X >= 0 ? p.X : rc.left;
    const int w = p.Width >= 0 ? p.Width : rc.right - rc.left;
    SetWindowPos(c, nullptr, x, rc.top, w, rc.bottom - rc.top, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  return 0;
}

int Controls_AddTab(HWND tab, int index, const std::string& text, HICON icon) {
  std::wstring w = plat::Wide(text);
  TCITEMW item{};
  item.mask = TCIF_TEXT;
  item.pszText = w.data();
  if (icon) {
    // The first tab with an icon creates the image list; later tabs find it on the control and add
    // to it.
    HIMAGELIST list = reinterpret_cast<HIMAGELIST>(SendMessageW(tab, TCM_GETIMAGELIST, 0, 0));
    if (!list) {
      list = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 8, 2);
      SendMessageW(tab, TCM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(list));
    }
    if (list) {
      item.mask |= TCIF_IMAGE;
      // Index -1 appends the icon and returns its new place. The image list makes its own copy, so
      // the icon handle stays with the caller.
      item.iImage = ImageList_ReplaceIcon(list, -1, icon);
    }
  }
  SendMessageW(tab, TCM_INSERTITEMW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
  return 0;
}

// When the model refuses the index nothing moves. Before the torrent list exists the pages are
// moved directly, whatever the thread. The queued job keeps only the pointer, so the panel record
// must outlive it.
int Controls_ShowTabPage(HWND, int index, TabPanelRec* panels) {
  if (!panels) return 0;
  gTabs.PageCount = panels->PageCount;
  if (!gTabs.Show(index)) return 0;
  // Any thread may bring a page forward; the window's thread moves the pages.
  if (OutGui_OnWindowThread() || !GuiState.TorrentListHwnd)
    ShowPageNow(panels, index);
  else
    OutGui_RunOnWindowThread(GuiJob::ShowPage, [panels, index] { ShowPageNow(panels, index); });
  return 0;
}

// --- scroll pane of the general page -----------------------------------------------------

namespace {

const wchar_t kScrollPaneClass[] = L" TarnScroll";
int gPaneLastW = 0, gPaneLastH = 0;

// The structure starts zeroed, so a failed read gives range, page and position 0.
ScrollBarState ReadScroll(HWND pane) {
  SCROLLINFO si{};
  si.cbSize = sizeof si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  GetScrollInfo(pane, SB_VERT, &si);
  return {si.nMax, static_cast<int>(si.nPage), si.nPos};
}

HWND Panel() { return Win_Control(kCtlInfoPanel); }

// Pos is where the thumb goes, Offset how far the panel is shifted up: an offset of 120 puts its
// top at y -120. The caller chooses the redraw flags.
void MovePanel(HWND pane, const ScrollMove& mv, UINT redraw) {
  SetScrollPos(pane, SB_VERT, mv.Pos, TRUE);
  if (HWND panel = Panel())
    SetWindowPos(panel, HWND_BOTTOM, 0, -mv.Offset, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
  RedrawWindow(pane, nullptr, nullptr, redraw);
}

// The panel's controls cover most of the pane, so a window whose parent is the panel counts as
// well as the pane itself.
bool WheelOverPane(HWND pane) {
  HWND under = Window_UnderCursor();
  if (under == pane) return true;
  HWND panel = Panel();
  return under && panel && GetParent(under) == panel;
}

LRESULT CALLBACK ScrollPaneProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_CTLCOLORSTATIC:
      if (Themed()) return Transparent(wp);
      break;
    case WM_VSCROLL: {
      ScrollMove mv;
      if (ScrollPane_OnScroll(ReadScroll(h), LOWORD(wp), static_cast<int16_t>(HIWORD(wp)), mv))
        MovePanel(h, mv, RDW_UPDATENOW);
      return 0;
    }
    case WM_MOUSEWHEEL: {
      if (!WheelOverPane(h)) return 0;
      ScrollMove mv;
      // The wheel delta is signed: the high word 0xFF88 is 65416 unsigned but -120 after the cast,
      // one notch towards the user.
      if (ScrollPane_OnWheel(ReadScroll(h), static_cast<int16_t>(HIWORD(wp)), mv))
        MovePanel(h, mv, RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_ERASE | RDW_INVALIDATE);
      return 0;
    }
    // A click gives the pane the focus, so that wheel messages reach it.
    case WM_LBUTTONUP: SetFocus(h); break;
    case WM_SIZE: {
      ScrollBarState s = ReadScroll(h);
      const int w = LOWORD(lp), ht = HIWORD(lp);
      const ScrollSize z = ScrollPane_OnSize(s, w, ht, gPaneLastW, gPaneLastH);
      if (z.RangeChanged) {
        SCROLLINFO si{};
        si.cbSize = sizeof si;
        // SIF_POS is left out: the position is not set here, and the system only brings it within
        // the new range.
        si.fMask = SIF_RANGE | SIF_PAGE;
        si.nMin = 0;
        si.nMax = s.Max;
        si.nPage = static_cast<UINT>(s.Page);
        SetScrollInfo(h, SB_VERT, &si, TRUE);
        EnableScrollBar(h, SB_VERT, z.ArrowsEnabled ? ESB_ENABLE_BOTH : ESB_DISABLE_BOTH);
      }
      if (z.MovePanel) {
        if (HWND panel = Panel()) {
          RECT pc;
          GetClientRect(panel, &pc);
          // The panel takes the pane's width and keeps its height. Its top follows the scroll
          // position, so position 80 puts it at y -80.
          SetWindowPos(panel, HWND_BOTTOM, 0, -s.Pos, w, pc.bottom, SWP_NOACTIVATE);
        }
      }
      break;
    }
    default: break;
  }
  return DefWindowProcW(h, m, wp, lp);
}

}  // namespace

// Returns null when the window cannot be created. The panel is found by its control number, so the
// pane works before the panel exists.
HWND Controls_CreateScrollPane(HWND parent, int x, int y, int w, int h) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = ScrollPaneProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  // A system colour stands in for a class brush as its index plus 1. With themes the null brush
  // leaves the background unpainted.
  wc.hbrBackground = Themed() ? GuiState.NullBrush : reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_MENU + 1));
  wc.lpszClassName = kScrollPaneClass;
  RegisterClassExW(&wc);  // a second registration fails harmlessly
  HWND pane = CreateWindowExW(WS_EX_STATICEDGE | WS_EX_TRANSPARENT, kScrollPaneClass, L"",
                              WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_VSCROLL, x, y, w, h, parent, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  if (!pane) return nullptr;
  // Creating the window may already have sent WM_SIZE; resetting afterwards forgets that size.
  gPaneLastW = gPaneLastH = 0;
  SCROLLINFO si{};
  si.cbSize = sizeof si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  si.nMax = kInfoContentHeight;
  // A starting value only: WM_SIZE sets the real page size once ScrollPane_OnSize reports a
  // changed range.
  si.nPage = 10;
  SetScrollInfo(pane, SB_VERT, &si, TRUE);
  EnableScrollBar(pane, SB_VERT, ESB_ENABLE_BOTH);
  return pane;
}

}  // namespace vk
