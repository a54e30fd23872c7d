#include "gui/model/TabPages.h"

#include <gtest/gtest.h>

#include <map>

namespace {
using namespace vk;

TEST(TabPages, PageChangeRunsChosenFilledShown) {
  std::atomic<uint8_t> current{0};
  TabModel tabs(current);
  ASSERT_TRUE(tabs.Show(0));
  EXPECT_EQ(tabs.SyncTarget(), -1) << "nothing to show while the chosen page is shown";

  // A click on tab 2: noted, chosen at once, shown only when synced.
  EXPECT_TRUE(tabs.OnSelChanging(0));
  EXPECT_EQ(tabs.PrevIndex.load(), 0);
  EXPECT_TRUE(tabs.OnSelChange(2));
  EXPECT_EQ(current.load(), 2);
  EXPECT_EQ(tabs.ShownTab.load(), 0) << "the old page stays until the data is fresh";
  EXPECT_EQ(tabs.SyncTarget(), 2);
  ASSERT_TRUE(tabs.Show(tabs.SyncTarget()));
  EXPECT_EQ(tabs.ShownTab.load(), 2);
  EXPECT_EQ(tabs.SyncTarget(), -1);

  // Selections out of range change nothing.
  for (int bad : {-1, 7, 100}) {
    EXPECT_FALSE(tabs.OnSelChanging(bad));
    EXPECT_FALSE(tabs.OnSelChange(bad));
    EXPECT_FALSE(tabs.Show(bad));
  }
  EXPECT_EQ(current.load(), 2);

  // The core brings the log forward while the general page was shown; a
  // click on the general tab then shows it again.
  ASSERT_TRUE(tabs.Show(0));
  ASSERT_TRUE(tabs.Show(kLogPage));
  EXPECT_TRUE(tabs.OnSelChange(0));
  EXPECT_EQ(tabs.SyncTarget(), 0);

  // A value out of range in the chosen page is never shown.
  current = 9;
  EXPECT_EQ(tabs.SyncTarget(), -1);
}

TEST(TabPages, InfoPageSizes) {
  int16_t lw = 0, lh = 0;
  InfoPageSize s = InfoPage_OnSize(600, 300, lw, lh);
  EXPECT_TRUE(s.SetWidth);
  EXPECT_TRUE(s.SetHeight);
  EXPECT_EQ(s.PaneWidth, 596);
  EXPECT_EQ(s.PaneHeight, 242);
  EXPECT_EQ(s.ValueX, 556);
  s = InfoPage_OnSize(600, 310, lw, lh);
  EXPECT_FALSE(s.SetWidth) << "only what changed";
  EXPECT_TRUE(s.SetHeight);
  // 8000 or more, or 0, in either direction: the panel size stays, the pane
  // and the values still follow.
  for (auto [w, h] : {std::pair<int16_t, int16_t>{8000, 300}, {600, 8000}, {0, 300}, {600, 0}, {-5, 300}}) {
    s = InfoPage_OnSize(w, h, lw, lh);
    EXPECT_FALSE(s.SetWidth);
    EXPECT_FALSE(s.SetHeight);
    EXPECT_EQ(s.PaneWidth, w - 4);
    EXPECT_EQ(s.PaneHeight, h - 58);
  }
  EXPECT_EQ(lw, 600);
  EXPECT_EQ(lh, 310);
  EXPECT_TRUE(SpeedPage_SizeTaken(1, 7999));
  EXPECT_FALSE(SpeedPage_SizeTaken(0, 100));
  EXPECT_FALSE(SpeedPage_SizeTaken(8000, 100));
  EXPECT_FALSE(SpeedPage_SizeTaken(65535, 100)) << "taken unsigned: a negative size is huge";
}

TEST(ScrollPane, RangeOfPaneHeights) {
  ScrollBarState s;
  int lw = 0, lh = 0;
  // 200 high: range 0 to 134, page 10, arrows on.
  ScrollSize z = ScrollPane_OnSize(s, 300, 200, lw, lh);
  EXPECT_TRUE(z.RangeChanged);
  EXPECT_EQ(s.Max, 134);
  EXPECT_EQ(s.Page, 10);
  EXPECT_TRUE(z.ArrowsEnabled);
  EXPECT_TRUE(z.MovePanel) << "a new width";
  z = ScrollPane_OnSize(s, 300, 200, lw, lh);
  EXPECT_FALSE(z.RangeChanged);
  EXPECT_FALSE(z.MovePanel);
  // Taller than the content: max 1, page 1, arrows off, and the panel is
  // placed again on every resize.
  z = ScrollPane_OnSize(s, 300, 400, lw, lh);
  EXPECT_EQ(s.Max, 1);
  EXPECT_EQ(s.Page, 1);
  EXPECT_FALSE(z.ArrowsEnabled);
  EXPECT_TRUE(z.MovePanel);
  z = ScrollPane_OnSize(s, 300, 400, lw, lh);
  EXPECT_FALSE(z.RangeChanged);
  EXPECT_TRUE(z.MovePanel);
  // The position stays when the range changes; near the end the panel moves.
  s = {134, 10, 130};
  lh = 200;
  z = ScrollPane_OnSize(s, 300, 210, lw, lh);
  EXPECT_EQ(s.Pos, 130);
  EXPECT_EQ(s.Max, 124);
  EXPECT_TRUE(z.MovePanel) << "130 + 210 + 10 is past the content";
}

TEST(ScrollPane, RequestsAndWheel) {
  const ScrollBarState s{134, 10, 120};
  struct {
    int code, thumb, pos, offset;
    bool moves;
  } cases[] = {
      {kSbPageDown, 0, 134, 125, true},  // 130 is past 124: the end, the panel at its lowest place
      {kSbLineDown, 0, 134, 125, true},
      {kSbPageUp, 0, 110, 110, true},
      {kSbLineUp, 0, 110, 110, true},
      {kSbThumbTrack, 57, 57, 57, true},  // pixel by pixel
      {kSbThumbTrack, 124, 124, 124, true},
      {kSbThumbTrack, 125, 134, 125, true},
      {kSbThumbTrack, -3, 0, 0, true},
      {4, 0, 0, 0, false},  // thumb released
      {6, 0, 0, 0, false},  // top
      {8, 0, 0, 0, false},  // end of scroll
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " thumb " << c.thumb);
    ScrollMove m;
    ASSERT_EQ(ScrollPane_OnScroll(s, c.code, c.thumb, m), c.moves);
    if (!c.moves) continue;
    EXPECT_EQ(m.Pos, c.pos);
    EXPECT_EQ(m.Offset, c.offset);
  }
  // Four notches away from the user at 30: position 0, never below.
  ScrollMove m;
  ASSERT_TRUE(ScrollPane_OnWheel({134, 10, 30}, 4 * 120, m));
  EXPECT_EQ(m.Pos, 0);
  ASSERT_TRUE(ScrollPane_OnWheel({134, 10, 30}, -120, m));
  EXPECT_EQ(m.Pos, 50) << "one notch towards the user: 20 down";
  ASSERT_TRUE(ScrollPane_OnWheel({134, 10, 30}, 119, m));
  EXPECT_EQ(m.Pos, 30) << "less than a notch does nothing";
  EXPECT_FALSE(ScrollPane_OnWheel({9, 9, 0}, -120, m)) << "nothing to scroll";
}

TEST(ScrollPane, PanelColumns) {
  std::map<int, PanelPlace> at;
  for (const PanelPlace& p : InfoPanel_Layout(604)) at[p.Control] = p;
  struct {
    int control, x, width;
  } cases[] = {
      {20, -1, 600}, {26, -1, 600}, {43, -1, 96}, {47, -1, 96},  {35, 200, -1}, {39, 200, -1},
      {48, 290, 94}, {52, 290, 94}, {40, 390, -1}, {42, 390, -1}, {53, 492, 106}, {55, 492, 106},
      {57, -1, 480}, {58, -1, 480}, {59, -1, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    ASSERT_TRUE(at.count(c.control));
    EXPECT_EQ(at[c.control].X, c.x);
    EXPECT_EQ(at[c.control].Width, c.width);
  }
  EXPECT_FALSE(at.count(56)) << "the links keep their widths";
  EXPECT_FALSE(at.count(60));
  EXPECT_EQ(at.size(), 26u);
}

}  // namespace
