// Decisions of the main window's events that need no window: which files a
// drop adds, where a mouse wheel goes, the port-check address.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vk {

// The paths of a drop, "\n" between them, in order; one more path than line
// feeds, empty ones included.
std::vector<std::string> Drop_SplitPaths(const std::string& text);
// The dropped paths that name a file of at least one byte. Folders, missing
// and empty files are left out; the extension plays no part.
std::vector<std::string> Drop_AddablePaths(const std::string& text);

// Where a wheel turned over a window of main window 2 goes.
enum class WheelRoute : uint8_t {
  None,        // nowhere
  Under,       // to the window under the cursor
  ScrollArea,  // to the general page's scroll pane
};
// under: the control number of the window under the cursor (-1 none);
// parent: its parent's number.
WheelRoute Wheel_Route(int under, bool under_is_scroll_area, int parent);


inline constexpr const char* kMsgTextCopied = "Текст был скопирован в буфер обмена.";

}  // namespace vk
