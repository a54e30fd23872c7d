/*
 * Answers two window questions without touching a window: which dropped files to add, and which
 * control a wheel turn belongs to, judged from control numbers.
 */
#include "gui/model/MainWinEvents.h"

#include "gui/model/WindowTables.h"
#include "platform/file.h"

namespace vk {

std::vector<std::string> Drop_SplitPaths(const std::string& text) {
  std::vector<std::string> paths;
  size_t start = 0;
  for (;;) {
    const size_t cut = text.find('\n', start);
    // The tail is pushed before the loop ends, so "a\n" gives "a" and "", and an empty text gives
    // one empty path.
    paths.push_back(text.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  return paths;
}

std::vector<std::string> Drop_AddablePaths(const std::string& text) {
  std::vector<std::string> out;
  for (std::string& p : Drop_SplitPaths(text))
    if (!p.empty() && plat::File_GetSize(p) > 0) out.push_back(std::move(p));
  return out;
}

WheelRoute Wheel_Route(int under, bool under_is_scroll_area, int parent) {
  if (under == kCtlTorrentList || under_is_scroll_area) return WheelRoute::Under;
  // This test precedes the switch, so a list whose parent is the info panel scrolls the pane.
  if (parent == kCtlInfoPanel) return WheelRoute::ScrollArea;
  switch (under) {
    case kCtlTrackerList:
    case kCtlPeerList:
    case kCtlFileList:
    case kCtlPieceList:
    case kCtlLogList: return WheelRoute::Under;
    default: return WheelRoute::None;
  }
}

}  // namespace vk
