// The procedures here cover what the main window needs to stand and route
// its events; drawing, tab refresh and the callback's answers come with the
// views.
#include "gui/Controls_CB.h"

#include <commctrl.h>

#include "core/WindowTables.h"
#include "gui/WinLayer.h"
#include "platform/win32/wide.h"

namespace vk {

namespace {

WNDPROC OldProc(HWND h) { return reinterpret_cast<WNDPROC>(GetWindowLongPtrW(h, GWLP_USERDATA)); }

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

void SizeLogColumn(HWND page) {
  RECT rc;
  GetClientRect(page, &rc);
  SendMessageW(page, LVM_SETCOLUMNWIDTH, 0, rc.right - 2);
}

int16_t gInfoLastW = 0, gInfoLastH = 0;

}  // namespace

LRESULT Controls_MainWindowCallback(HWND, UINT, WPARAM, LPARAM) { return kWin_Default; }

LRESULT CALLBACK Controls_ListWndProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  WNDPROC old = OldProc(h);
  if (!old) return 0;
  if (m == WM_MOUSEWHEEL) {
    POINT pt;
    GetCursorPos(&pt);
    if (WindowFromPoint(pt) != h) return 0;  // only the list under the cursor scrolls
  }
  return CallWindowProcW(old, h, m, wp, lp);
}

LRESULT CALLBACK Controls_TabWndProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  auto* panels = reinterpret_cast<TabPanelRec*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  if (!panels || !panels->OldWndProc) return 0;
  HWND main = GuiState.MainWindowHandle;
  switch (m) {
    case WM_COMMAND: return SendMessageW(main, m, wp, lp);
    case WM_NOTIFY: {
      const NMHDR* n = reinterpret_cast<const NMHDR*>(lp);
      for (int i = 1; i <= 4; ++i)
        if (n && n->hwndFrom == panels->Pages[static_cast<size_t>(i)]) return SendMessageW(main, m, wp, lp);
      break;
    }
    case WM_SIZE: {
      LRESULT r = CallWindowProcW(panels->OldWndProc, h, m, wp, lp);
      int sel = static_cast<int>(SendMessageW(h, TCM_GETCURSEL, 0, 0));
      if (sel >= 0 && sel < panels->PageCount && panels->Pages[static_cast<size_t>(sel)]) {
        RectI rc = PageRect(h);
        HWND page = panels->Pages[static_cast<size_t>(sel)];
        SetWindowPos(page, nullptr, rc.Left, rc.Top, rc.Right - rc.Left, rc.Bottom - rc.Top,
                     SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS | SWP_NOSENDCHANGING);
        if (sel == 6) SizeLogColumn(page);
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
  LRESULT r = CallWindowProcW(old, h, m, wp, lp);
  if (m == WM_SIZE) {
    int w = static_cast<int16_t>(LOWORD(lp)), ht = static_cast<int16_t>(HIWORD(lp));
    if (w >= 1 && w <= 7999 && ht >= 1 && ht <= 7999) {
      if (w != gInfoLastW) GuiState.PanelWidth = gInfoLastW = static_cast<int16_t>(w);
      if (ht != gInfoLastH) GuiState.PanelHeight = gInfoLastH = static_cast<int16_t>(ht);
    }
    if (HWND pane = GuiState.InfoScrollArea)
      SetWindowPos(pane, nullptr, 0, 0, w - 4, ht - 58, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    for (int id : {kCtlAvailValue, kCtlDoneValue}) {
      HWND t = Win_Control(id);
      if (t) SetWindowPos(t, nullptr, w - 44, id == kCtlAvailValue ? 12 : 38, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    }
    RedrawWindow(h, nullptr, nullptr, RDW_UPDATENOW | RDW_NOCHILDREN);
  }
  return r;
}

LRESULT CALLBACK Controls_SpeedPageWndProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  WNDPROC old = OldProc(h);
  if (!old) return 0;
  if (m == WM_SIZE) {
    unsigned w = LOWORD(lp), ht = HIWORD(lp);
    if (w >= 1 && w <= 7999 && ht >= 1 && ht <= 7999) {
      GuiState.PanelWidth = static_cast<int16_t>(w);
      GuiState.PanelHeight = static_cast<int16_t>(ht);
    }
    LRESULT r = CallWindowProcW(old, h, m, wp, lp);
    RedrawWindow(h, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    return r;
  }
  if (m == WM_COMMAND) PostMessageW(GuiState.MainWindowHandle, m, wp, lp);
  return CallWindowProcW(old, h, m, wp, lp);
}

LRESULT CALLBACK Controls_InfoContentWndProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  WNDPROC old = OldProc(h);
  if (!old) return 0;
  return CallWindowProcW(old, h, m, wp, lp);
}

int Controls_AddTab(HWND tab, int index, const std::string& text, HICON icon) {
  std::wstring w = plat::Wide(text);
  TCITEMW item{};
  item.mask = TCIF_TEXT;
  item.pszText = w.data();
  if (icon) {
    HIMAGELIST list = reinterpret_cast<HIMAGELIST>(SendMessageW(tab, TCM_GETIMAGELIST, 0, 0));
    if (!list) {
      list = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 8, 2);
      SendMessageW(tab, TCM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(list));
    }
    if (list) {
      item.mask |= TCIF_IMAGE;
      item.iImage = ImageList_ReplaceIcon(list, -1, icon);
    }
  }
  SendMessageW(tab, TCM_INSERTITEMW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
  return 0;
}

int Controls_ShowTabPage(HWND, int index, TabPanelRec* panels) {
  if (!panels || index < 0 || index >= panels->PageCount) return 0;
  HWND tab = panels->Hwnd;
  RectI rc = PageRect(tab);
  GuiState.CurrentTab = static_cast<uint8_t>(index);
  HWND page = panels->Pages[static_cast<size_t>(index)];
  SetWindowPos(page, HWND_TOP, rc.Left, rc.Top, rc.Right - rc.Left, rc.Bottom - rc.Top, SWP_SHOWWINDOW);
  if (index == 6) SizeLogColumn(page);
  for (int i = 0; i < panels->PageCount; ++i)
    if (i != index && panels->Pages[static_cast<size_t>(i)])
      SetWindowPos(panels->Pages[static_cast<size_t>(i)], HWND_BOTTOM, 0, 0, 0, 0,
                   SWP_HIDEWINDOW | SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE);
  SendMessageW(tab, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
  return 0;
}

HWND Controls_CreateScrollPane(HWND parent, int x, int y, int w, int h) {
  HWND old = Win_UseGadgetList(parent);
  HWND pane = Win_CreateContainer(-1, x, y, w, h);
  Win_UseGadgetList(old);
  return pane;
}

}  // namespace vk
