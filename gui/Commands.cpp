#include "core/WindowTables.h"
#include "gui/MainEvents.h"

namespace vk {

int Window_OnMainWindowEvent(const EventRec& ev) {
  if (ev.Kind == Ev_Menu && ev.Control == kCmdExit) return 1;
  return Window_OnMainWindowOtherEvent(ev);
}

}  // namespace vk
