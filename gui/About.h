// The information windows of the help menu: about (7), version history (8)
// and support for the project (9).
#pragma once
#include "gui/WinLayer.h"

namespace vk {

int Window_OpenAbout();
int Window_OpenVersionHistory();
int Window_OpenDonation();
int Window_OnAboutEvent(const EventRec& ev);
int Window_OnVersionHistoryEvent(const EventRec& ev);
int Window_OnDonationEvent(const EventRec& ev);

}  // namespace vk
