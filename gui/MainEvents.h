// The main window's events: commands of the menus, toolbars and popup
// menus (Commands.cpp), and the window, control and list events that are
// not commands (Events.cpp).
#pragma once
#include "gui/WinLayer.h"

namespace vk {

// Every event of main window 2; 1 when the program is to quit.
int Window_OnMainWindowEvent(const EventRec& ev);
// The events that are not commands (window, controls, lists, drops, tray
// clicks); 1 when the program is to quit.
int Window_OnMainWindowOtherEvent(const EventRec& ev);

}  // namespace vk
