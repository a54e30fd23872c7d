// Popup menu 3 of a torrent row as data: the full row menu or the short
// label menu, the labels in use, and which items are enabled, checked and
// default for the clicked torrent. gui/PopupMenu.cpp turns it into a menu.
#pragma once
#include <array>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "gui/model/WindowTables.h"

namespace vk {

// Label items: 27 + i for the i-th label, at most 49 of them.
inline constexpr int kCmdFirstLabel = 27;
inline constexpr int kMaxLabelItems = 49;

enum : uint8_t { kLabelMenu = 0, kFullRowMenu = 1 };

struct TorrentMenuItem {
  MenuKind Kind = MenuKind::Item;  // Item, Bar, SubMenu, EndSubMenu
  int Id = 0;
  std::string Text;  // as shown; "&" of a label is written "&&"
  bool Enabled = true;
  bool Checked = false;
  bool Default = false;  // drawn bold
};

// The distinct non-empty labels of all torrents in list order, compared
// exactly; empty when the torrent list stays busy for 800 ms.
void Controls_CollectTorrentLabels(std::list<std::string>& labels);
// The label and state of the torrent of the row (lock 400 ms); "" and 0
// when the lock was not had or the row has no torrent.
void TorrentMenu_ReadRow(int64_t row, std::string& label, uint8_t& state);

// Items 14 to 17 (force, start, pause, stop) enabled for a state.
std::array<bool, 4> TorrentMenu_StateItems(uint8_t state);
// The menu in order. labels: the labels in use; the first item equal to the
// torrent's own label is checked. usb: a USB display is attached.
std::vector<TorrentMenuItem> TorrentMenu_Items(uint8_t flag, const std::string& own_label, uint8_t state,
                                               const std::list<std::string>& labels, bool usb);
// "&" doubled, so that a menu shows it instead of underlining.
std::string TorrentMenu_EscapeText(const std::string& text);

}  // namespace vk
