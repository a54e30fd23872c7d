// The detail tab control's pages as data and decisions: which page is
// chosen and which is shown, the sizes the pages report, and the scroll
// pane of the general page with the columns of its panel.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

namespace vk {

inline constexpr int kTabPageCount = 7;
inline constexpr int kLogPage = 6;
inline constexpr int kSpeedPage = 5;

// Chosen (CurrentTab) and shown (ShownTab) page. A page change runs:
// chosen -> filled (the GUI service thread refreshed it) -> shown.
struct TabModel {
  std::atomic<uint8_t>& CurrentTab;
  std::atomic<uint8_t> ShownTab{0};
  std::atomic<uint8_t> PrevIndex{0};
  uint8_t PageCount = kTabPageCount;

  explicit TabModel(std::atomic<uint8_t>& current) : CurrentTab(current) {}

  bool InRange(int index) const { return index >= 0 && index < PageCount; }
  // TCN_SELCHANGING with the tab control's selection: notes the page left.
  bool OnSelChanging(int selection);
  // TCN_SELCHANGE: the new selection becomes the chosen page; true when it
  // did (then the refresh is to be signalled).
  bool OnSelChange(int selection);
  // The page Controls_SyncTabPage is to show, -1 for none.
  int SyncTarget() const;
  // Controls_ShowTabPage: chosen and shown become index; false out of range.
  bool Show(int index);
};

// What a size message of page 0 changes. Widths and heights of 1 to 7999
// are taken as the new panel size (only what changed); the scroll pane and
// the two values beside the bars follow the page in any case.
struct InfoPageSize {
  bool SetWidth = false;
  bool SetHeight = false;
  int PaneWidth = 0;
  int PaneHeight = 0;
  int ValueX = 0;  // x of texts 17 and 18 (at y 12 and 38)
};
// w, h as the page's size message gives them (signed 16 bits); last_w and
// last_h are the values this page stored last, updated here.
InfoPageSize InfoPage_OnSize(int16_t w, int16_t h, int16_t& last_w, int16_t& last_h);
// Page 5 takes sizes of 1 to 7999 as they are (unsigned).
bool SpeedPage_SizeTaken(uint16_t w, uint16_t h);
inline constexpr int kPanelSizeMax = 7999;

// --- scroll pane ----------------------------------------------------------------
inline constexpr int kInfoContentHeight = 334;

struct ScrollBarState {
  int Max = kInfoContentHeight;
  int Page = 10;
  int Pos = 0;
};
// Where the pane's position and the panel's offset (panel at y = -offset) go.
struct ScrollMove {
  int Pos = 0;
  int Offset = 0;
};
// Holds a wanted position inside the range.
ScrollMove ScrollPane_Clamp(const ScrollBarState& s, int wanted);
enum : int {
  kSbLineUp = 0,
  kSbLineDown = 1,
  kSbPageUp = 2,
  kSbPageDown = 3,
  kSbThumbTrack = 5,
};
// A scroll request; false when the code changes nothing.
bool ScrollPane_OnScroll(const ScrollBarState& s, int code, int thumb, ScrollMove& out);
// A wheel of delta (120 a notch); false when there is nothing to scroll.
bool ScrollPane_OnWheel(const ScrollBarState& s, int delta, ScrollMove& out);

struct ScrollSize {
  bool RangeChanged = false;  // Max and Page were set anew
  bool ArrowsEnabled = false;
  bool MovePanel = false;     // the panel goes to (0, -Pos) with width w
};
// A new pane size; s takes the new range, last_w and last_h what was seen.
ScrollSize ScrollPane_OnSize(ScrollBarState& s, int w, int h, int& last_w, int& last_h);

// Places and widths of the panel's controls for a panel width; -1 keeps.
struct PanelPlace {
  int Control = 0;
  int X = -1;
  int Width = -1;
};
std::vector<PanelPlace> InfoPanel_Layout(int width);

}  // namespace vk
