// The IP-filter editor (window 12) with its modal range editor, and the
// banned-peers window (13). Main thread; the rows and the hand-back are
// gui/model/IpFilterEdit.h.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "gui/WinLayer.h"

namespace vk {

struct IpFilterWinEnvRec {
  // An event of another window that comes while the range editor runs.
  // Empty: the program's dispatcher (App_DispatchEvent).
  std::function<void(const EventRec& ev)> OtherEvent;
};
extern IpFilterWinEnvRec IpFilterWinEnv;

struct IpRangeEditRec {
  int32_t First = 0;  // address form, first octet lowest
  int32_t Last = 0;
  std::string Comment;
};

int Window_OpenIpFilter();
int Window_OnIpFilterEvent(const EventRec& ev);
// mode 0 add, 1 edit; 1 after OK with range filled in, 0 after the close
// box. The parent is disabled meanwhile; the events of other windows are
// handled as they come, those of the parent afterwards.
int Window_EditIpRange(HWND parent, int mode, IpRangeEditRec& range);

int Window_OpenBlockedPeers();
int Window_OnBlockedPeersEvent(const EventRec& ev);

}  // namespace vk
