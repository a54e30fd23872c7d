/*
 * Decides page changes, accepted sizes, scroll positions and control places without touching a
 * window; callers apply the results. A tab change goes through OnSelChanging and OnSelChange, then
 * SyncTarget reports the page until Show makes chosen and shown equal. Scroll and wheel requests
 * both end in ScrollPane_Clamp, using the range that ScrollPane_OnSize sets.
 */
#include "gui/model/TabPages.h"

#include <algorithm>
#include <cmath>

namespace vk {

bool TabModel::OnSelChanging(int selection) {
  // Tested before the cast: -1, a tab control's answer for no selection, would become 255.
  if (!InRange(selection)) return false;
  PrevIndex = static_cast<uint8_t>(selection);
  return true;
}

bool TabModel::OnSelChange(int selection) {
  if (!InRange(selection)) return false;
  CurrentTab = static_cast<uint8_t>(selection);
  return true;
}

int TabModel::SyncTarget() const {
  // Read once, so that the value tested is the value returned even if another thread changes the
  // tab meanwhile.
  const uint8_t cur = CurrentTab.load();
  return cur != ShownTab.load() && InRange(cur) ? cur : -1;
}

bool TabModel::Show(int index) {
  if (!InRange(index)) return false;
  CurrentTab = static_cast<uint8_t>(index);
  ShownTab = static_cast<uint8_t>(index);
  return true;
}

InfoPageSize InfoPage_OnSize(int16_t w, int16_t h, int16_t& last_w, int16_t& last_h) {
  InfoPageSize out;
  if (w >= 1 && w <= kPanelSizeMax && h >= 1 && h <= kPanelSizeMax) {
    if (w != last_w) {
      out.SetWidth = true;
      last_w = w;
    }
    if (h != last_h) {
      out.SetHeight = true;
      last_h = h;
    }
  }
  // Also computed for refused sizes, so a height of 0 gives a PaneHeight of -58.
  out.PaneWidth = w - 4;
  out.PaneHeight = h - 58;
  out.ValueX = w - 44;
  return out;
}

bool SpeedPage_SizeTaken(uint16_t w, uint16_t h) {
  // A negative size read as unsigned is large (-1 is 65535), so the upper bound refuses it.
  return w >= 1 && w <= kPanelSizeMax && h >= 1 && h <= kPanelSizeMax;
}

ScrollMove ScrollPane_Clamp(const ScrollBarState& s, int wanted) {
  if (wanted < 0) return {0, 0};
  // With Max 134 and Page 10, a wanted 125 gives Pos 134 and Offset 125, the last position a
  // Windows scroll bar with that page reaches.
  if (wanted > s.Max - s.Page) return {s.Max, s.Max - s.Page + 1};
  return {wanted, wanted};
}

bool ScrollPane_OnScroll(const ScrollBarState& s, int code, int thumb, ScrollMove& out) {
  int wanted = 0;
  switch (code) {
    case kSbThumbTrack: wanted = thumb; break;
    case kSbLineUp:
    case kSbPageUp: wanted = s.Pos - s.Page; break;
    case kSbLineDown:
    case kSbPageDown: wanted = s.Pos + s.Page; break;
    default: return false;
  }
  out = ScrollPane_Clamp(s, wanted);
  return true;
}

bool ScrollPane_OnWheel(const ScrollBarState& s, int delta, ScrollMove& out) {
  if (s.Max < 10) return false;
  // The division drops fractions: a delta of -120 moves 20 down, while 60 moves nothing yet still
  // returns true.
  const int step = (-delta / 120) * 20;
  out = ScrollPane_Clamp(s, s.Pos + step);
  return true;
}

ScrollSize ScrollPane_OnSize(ScrollBarState& s, int w, int h, int& last_w, int& last_h) {
  ScrollSize out;
  const int page_read = s.Page;  // as read before the range changes
  if (h != last_h) {
    last_h = h;
    // A height of 200 gives Max 134 and Page 10; at 400 both become 1, which turns the arrows off.
    s.Max = std::max(kInfoContentHeight - h, 1);
    s.Page = std::min(10, s.Max);
    out.RangeChanged = true;
    out.ArrowsEnabled = s.Max > s.Page;
  }
  // The last test catches a pane grown so far that blank space would show below the content.
  if (h > kInfoContentHeight || w != last_w || s.Pos + h + page_read > kInfoContentHeight) {
    out.MovePanel = true;
    last_w = w;
  }
  return out;
}

std::vector<PanelPlace> InfoPanel_Layout(int width) {
  // For a width of 604, v is 600, t3 200 and x3 390. Controls 48 to 52 then start at 290 with
  // width 94, ending 6 pixels before x3, and 53 to 55 start at 492 with width 106.
  const int16_t v = static_cast<int16_t>(width - 4);
  const int t3 = v / 3;
  const double third2 = v / 1.5;
  const int x3 = static_cast<int>(std::lround(third2 - 10));
  std::vector<PanelPlace> out;
  for (int id : {20, 26}) out.push_back({id, -1, v});
  for (int id = 43; id <= 47; ++id) out.push_back({id, -1, t3 - 104});
  for (int id = 35; id <= 39; ++id) out.push_back({id, t3, -1});
  const int w48 = static_cast<int>(std::lround(third2 - 16 - (t3 + 90)));
  for (int id = 48; id <= 52; ++id) out.push_back({id, t3 + 90, w48});
  for (int id = 40; id <= 42; ++id) out.push_back({id, x3, -1});
  for (int id = 53; id <= 55; ++id) out.push_back({id, x3 + 102, v - 2 - (x3 + 102)});
  for (int id = 57; id <= 59; ++id) out.push_back({id, -1, v - 120});
  return out;
}

}  // namespace vk
