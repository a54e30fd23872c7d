// Popup menu 3 of a torrent row, rebuilt at every right click on the
// torrent list (gui/model/TorrentMenu.h decides what it holds).
#pragma once
#include <cstdint>
#include <string>

namespace vk {

// flag 1: the full row menu, 0: the label menu; nothing for a negative row.
// The menu is registered as menu 3; it is not shown here.
void Controls_BuildTorrentMenu(uint8_t flag, int64_t row);
// The label of label item command (27 on) of the menu last built; false
// when that menu has no such item.
bool Controls_TorrentMenuLabel(int command, std::string& label);


}  // namespace vk
