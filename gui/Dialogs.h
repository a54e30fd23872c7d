// The label (5), speed-limit (10) and add-peer (6) dialogs of the main
// window; each keeps main window 2 disabled while it is open. Main thread.
#pragma once
#include <windows.h>

#include <cstdint>
#include <list>

#include "gui/WinLayer.h"
#include "gui/model/TorrentSelected.h"

namespace vk {

// The torrents the label dialog was opened for.
extern std::list<LabelTargetRec> LabelTargets;

int Window_OpenLabelChoice();
LRESULT CALLBACK Window_LabelComboWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
int Window_OnLabelChoiceEvent(const EventRec& ev);

// mode 1 all torrents, 2 the selected ones (SpeedLimitTargets); limits in KB/s.
int Window_OpenSpeedLimit(int64_t down_kb, int64_t up_kb, int mode);
int Window_OnSpeedLimitEvent(const EventRec& ev);

// Adds to the torrent of CommandState.AddPeerTorrentKey.
int Window_OpenAddPeer();
int Window_OnAddPeerEvent(const EventRec& ev);

}  // namespace vk
