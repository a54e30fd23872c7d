// Popup menu 3 of a torrent row, rebuilt at every right click on the
// torrent list (core/TorrentMenu.h decides what it holds).
#pragma once
#include <cstdint>
#include <string>

namespace vk {

// flag 1: the full row menu, 0: the label menu; nothing for a negative row.
// The menu is registered as menu 3; it is not shown here.
void Controls_BuildTorrentMenu(uint8_t flag, int64_t row);
// The right click of the torrent list's notification: the label menu on the
// "Метка" column (10), else the full menu; nothing below the last row.
void Controls_BuildTorrentMenuForClick(int64_t item, int sub_item);
// The label of label item command (27 on) of the menu last built; false
// when that menu has no such item.
bool Controls_TorrentMenuLabel(int command, std::string& label);

inline constexpr int kTorrentLabelColumn = 10;

}  // namespace vk
