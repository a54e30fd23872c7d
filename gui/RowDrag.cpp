/*
 * Runs one mouse drag of rows at a time inside a list view, with g_drag as its whole state.
 * RowDrag_Begin captures the mouse; the list's messages then go through RowDrag_OnListMessage,
 * which moves the highlight and, on release over the list, selects the target row and queues the
 * drop event. Every end of a drag goes through Finish, which clears highlight, state and capture.
 */
#include "gui/RowDrag.h"

#include <commctrl.h>
#include <windowsx.h>

#include "gui/WinLayer.h"

namespace vk {

namespace {

// A non-null List is what marks a drag as running.
struct DragState {
  HWND List = nullptr;
  int Type = 0;
  int Hilite = -1;  // row shown as the drop target
};
DragState g_drag;

void SetHilite(int row) {
  // Mouse moves within one row send nothing to the list.
  if (row == g_drag.Hilite) return;
  LVITEMW item{};
  item.stateMask = LVIS_DROPHILITED;
  if (g_drag.Hilite >= 0) {
    item.state = 0;
    SendMessageW(g_drag.List, LVM_SETITEMSTATE, static_cast<WPARAM>(g_drag.Hilite), reinterpret_cast<LPARAM>(&item));
  }
  if (row >= 0) {
    item.state = LVIS_DROPHILITED;
    SendMessageW(g_drag.List, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
  }
  g_drag.Hilite = row;
}

// While the mouse is captured, points outside the list arrive too, and their coordinates may be
// negative.
bool InClient(HWND list, POINT pt) {
  RECT rc;
  GetClientRect(list, &rc);
  return PtInRect(&rc, pt) != 0;
}

// The row under a point of the list's client area, -1 below the rows.
int RowAt(HWND list, POINT pt) {
  LVHITTESTINFO hit{};
  hit.pt = pt;
  SendMessageW(list, LVM_SUBITEMHITTEST, 0, reinterpret_cast<LPARAM>(&hit));
  return (hit.flags & LVHT_ONITEM) ? hit.iItem : -1;
}

// Ends the drag state first, so the capture change it causes is not taken
// for a cancel.
void Finish() {
  // SetHilite still needs g_drag.List, so it runs before the reset.
  SetHilite(-1);
  HWND list = g_drag.List;
  g_drag = DragState{};
  // A capture that another window has taken is left alone.
  if (GetCapture() == list) ReleaseCapture();
}

void Drop(HWND list, int type, POINT pt) {
  const int row = RowAt(list, pt);
  LVITEMW item{};
  item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  item.state = 0;
  // Item -1 addresses every row, so the old selection goes even when the drop lands below the last
  // row.
  SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&item));
  if (row >= 0) {
    item.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
  }
  EventRec ev;
  ev.Kind = Ev_Gadget;
  ev.Window = Win_WindowNumber(GetAncestor(list, GA_ROOT));
  ev.Control = Win_ControlNumber(list);
  ev.Type = EvT_PrivateDrop;
  ev.WParam = static_cast<WPARAM>(type);
  ev.Hwnd = list;
  Win_PushEvent(ev);
}

}  // namespace

bool RowDrag_Begin(HWND list, int type) {
  if (!list || g_drag.List || type <= 0 || Win_PrivateDropType(Win_ControlNumber(list)) != type) return false;
  g_drag.List = list;
  g_drag.Type = type;
  g_drag.Hilite = -1;
  SetCapture(list);
  return true;
}

bool RowDrag_Active() { return g_drag.List != nullptr; }

void RowDrag_Cancel() {
  if (g_drag.List) Finish();
}

bool RowDrag_OnListMessage(HWND list, UINT msg, WPARAM wp, LPARAM lp) {
  if (!g_drag.List || list != g_drag.List) return false;
  switch (msg) {
    case WM_MOUSEMOVE: {
      const POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      const bool inside = InClient(list, pt);
      SetHilite(inside ? RowAt(list, pt) : -1);
      // Windows sends no WM_SETCURSOR while the mouse is captured, so the cursor is set at each
      // move.
      SetCursor(LoadCursorW(nullptr, inside ? IDC_ARROW : IDC_NO));
      return true;
    }
    case WM_LBUTTONUP: {
      const POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      // Finish resets g_drag, so the type is saved first.
      const int type = g_drag.Type;
      Finish();
      if (InClient(list, pt)) Drop(list, type, pt);
      return true;
    }
    case WM_KEYDOWN:
      if (wp != VK_ESCAPE) return false;
      Finish();
      return true;
    case WM_CAPTURECHANGED:
      // lp is the window that gains the capture; if that is the list itself, the drag goes on.
      if (reinterpret_cast<HWND>(lp) != list) Finish();
      return false;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
      // The button went up before the drag began; this is a new click.
      Finish();
      return false;
    default: return false;
  }
}

}  // namespace vk
