// A drag of rows inside a list control. The list keeps the mouse while the
// button is down and shows the row under it as the drop target; released
// over the list, that row becomes its only selected and current row (no row
// below the last one) and a drop event is queued: Ev_Gadget with the list's
// number, Type EvT_PrivateDrop and the drag type as WParam. Released outside
// the list, or cancelled with Esc, the drag ends without an event.
#pragma once
#include <windows.h>

namespace vk {

inline constexpr int EvT_PrivateDrop = 100;

// Starts a drag of this type in list; false when the list does not take
// drops of it (Win_EnablePrivateDrop) or a drag is under way.
bool RowDrag_Begin(HWND list, int type);
bool RowDrag_Active();
void RowDrag_Cancel();
// Called by the list's subclass procedure first; true when the message was
// the drag's and must not reach the list.
bool RowDrag_OnListMessage(HWND list, UINT msg, WPARAM wp, LPARAM lp);

}  // namespace vk
