#include "gui/MainEvents.h"

namespace vk {

int Window_OnMainWindowOtherEvent(const EventRec& ev) { return ev.Kind == Ev_CloseWindow ? 1 : 0; }

}  // namespace vk
