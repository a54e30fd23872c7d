/*
 * Checks the step that moves the network counters into totals, averages and histories, and the
 * planner that turns such histories into a list of drawing operations. The statistics tests work
 * on the global CoreState and the global all-time totals, so they set the values they rely on and
 * put the totals back to 0 at the end. The graph tests need no window: they pass a canvas size,
 * histories and a fixed text measure, then search the planned operations by kind, colour or text
 * and compare them with coordinates worked out by hand.
 */
#include "gui/model/SpeedStats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/Core.h"
#include "core/TorrentInfo.h"
#include "core/misc.h"

namespace {
using namespace vk;

// Seven pixels a character, 13 high.
TextSize Measure(const std::string& t) { return {static_cast<int>(Text_CharCount(t)) * 7, 13}; }

// The pointers refer into g.Ops, so the plan must outlive their use; a plan built inside the call
// lasts only to the end of that full expression. Colour 0 matches every colour, so it cannot pick
// out operations whose own colour is 0.
std::vector<const GraphOp*> OpsOf(const SpeedGraphPlan& g, GraphOp::Kind k, uint32_t colour = 0) {
  std::vector<const GraphOp*> out;
  for (const GraphOp& op : g.Ops)
    if (op.What == k && (colour == 0 || op.Colour == colour)) out.push_back(&op);
  return out;
}

// Gives the first match in list order, level or upward text alike, or null when no operation
// carries exactly this text, so callers assert the pointer before reading coordinates.
const GraphOp* TextOp(const SpeedGraphPlan& g, const std::string& text) {
  for (const GraphOp& op : g.Ops)
    if ((op.What == GraphOp::Kind::Text || op.What == GraphOp::Kind::TextUp) && op.Text == text) return &op;
  return nullptr;
}

TEST(SpeedStats, PendingCountersMoveIntoTotalsAndAverages) {
  SpeedStatsRec s;
  CoreStateRec& core = CoreState;
  AllTimeDownTotal = 100;
  AllTimeUpTotal = 0;
  for (int second = 1; second <= 200; ++second) {
    core.PendingDownBytes = 1000;
    core.PendingUpBytes = 10;
    // Sixteen seconds of 3200 fill the averaging window. Eight zero seconds later it holds 8 *
    // 3200 / 16 = 1600.
    core.PendingRawInBytes = second <= 16 ? 3200 : 0;
    core.PendingRawOutBytes = 16;
    core.PayloadDownSpeed = second;
    core.PayloadUpSpeed = -second;
    OutGui_UpdateSpeedStats(s, core);
    // Taking the bytes must also clear the counter, or the next step would count them twice.
    EXPECT_EQ(core.PendingDownBytes.load(), 0);
    EXPECT_EQ(core.PendingRawInBytes.load(), 0);
    if (second == 16) { EXPECT_EQ(s.AvgDownSpeed.load(), 3200); }
    if (second == 24) { EXPECT_EQ(s.AvgDownSpeed.load(), 1600) << "16 samples: half of them 0 now"; }
  }
  // The payload counters feed the all-time totals, which go on from the 100 set above. The raw
  // counters feed the session totals and the averages.
  EXPECT_EQ(AllTimeDownTotal.load(), 100 + 200 * 1000);
  EXPECT_EQ(AllTimeUpTotal.load(), 2000);
  EXPECT_EQ(s.SessionDownTotal.load(), 16 * 3200);
  EXPECT_EQ(s.SessionUpTotal.load(), 200 * 16);
  EXPECT_EQ(s.AvgUpSpeed.load(), 16);
  // 180 samples a history, newest first; older ones are gone.
  ASSERT_EQ(s.DownHistory.size(), 180u);
  EXPECT_EQ(s.DownHistory.front(), 200);
  // Of 200 samples the last 180 remain, seconds 21 to 200, so the oldest is 21.
  EXPECT_EQ(s.DownHistory.back(), 21);
  EXPECT_EQ(s.UpHistory.front(), -200);
  // CoreState and the totals outlive this test, so its values must not leak into later ones.
  core.PayloadDownSpeed = 0;
  core.PayloadUpSpeed = 0;
  AllTimeDownTotal = 0;
  AllTimeUpTotal = 0;
}

// The network thread adds while the statistics step takes: no byte is lost.
TEST(SpeedStats, NoByteLostBetweenTheThreads) {
  SpeedStatsRec s;
  CoreStateRec& core = CoreState;
  AllTimeDownTotal = 0;
  core.PendingDownBytes = 0;
  core.PendingRawInBytes = 0;
  std::atomic<bool> done{false};
  std::thread net([&] {
    for (int i = 0; i < 200000; ++i) {
      core.PendingDownBytes.fetch_add(3);
      core.PendingRawInBytes.fetch_add(5);
    }
    // Set after the last add, so the loop below keeps taking while bytes may still arrive.
    done = true;
  });
  while (!done) OutGui_UpdateSpeedStats(s, core);
  net.join();
  // The loop may end on a step that ran before the last adds. One more step after the join
  // collects the rest: 200000 * 3 = 600000 payload bytes and 200000 * 5 = 1000000 raw bytes.
  OutGui_UpdateSpeedStats(s, core);
  EXPECT_EQ(AllTimeDownTotal.load(), 600000);
  EXPECT_EQ(s.SessionDownTotal.load(), 1000000);
  AllTimeDownTotal = 0;
}

TEST(SpeedGraph, EmptyHistories) {
  const SpeedGraphPlan g = SpeedGraph_Plan(504, 230, 0, {}, {}, Measure);
  ASSERT_TRUE(g.Drawable);
  // The canvas is 4 narrower and 30 lower than the size passed in: 504 - 4 = 500 and 230 - 30 =
  // 200.
  EXPECT_EQ(g.Width, 500);
  EXPECT_EQ(g.Height, 200);
  EXPECT_EQ(g.Scale, 1024);
  EXPECT_EQ(g.TopLabel, "1");
  EXPECT_EQ(g.Unit, "КБ");
  ASSERT_FALSE(g.Ops.empty());
  const GraphOp& back = g.Ops.front();
  EXPECT_EQ(back.What, GraphOp::Kind::Fill);
  EXPECT_EQ(back.Colour, kGraphBack);
  EXPECT_EQ(back.X1, 500);
  EXPECT_EQ(back.Y1, 200);
  // pw = 460, ph = 200 - 13 - 4 = 183.
  const GraphOp* top = TextOp(g, "1");
  ASSERT_TRUE(top);
  // Scale labels are right-aligned to x = 28, so one character of 7 pixels starts at 21.
  EXPECT_EQ(top->X0, 28 - 7);
  EXPECT_EQ(top->Y0, 8);
  const GraphOp* zero = TextOp(g, "0");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->X0, 21);
  // The zero label ends at the bottom of the plot: its 13 pixels run from 170 to 183.
  EXPECT_EQ(zero->Y0, 183 - 13);
  const GraphOp* step = TextOp(g, "Шаг сетки: 10 секунд.");
  ASSERT_TRUE(step);
  EXPECT_EQ(step->X0, 30);
  EXPECT_EQ(step->Y0, 183);
  const GraphOp* unit = TextOp(g, "КБ/с");
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->What, GraphOp::Kind::TextUp);
  EXPECT_EQ(unit->X0, 24 - 13);
  // Upward text starts at its lower end. Four characters take 28 pixels, so centring them on (183
  // + 10) / 2 = 96 puts the start at 96 + 14 = 110.
  EXPECT_EQ(unit->Y0, (183 + 10) / 2 + 28 / 2);
  // The frame: four one-pixel lines around the plot.
  const auto frame = OpsOf(g, GraphOp::Kind::Fill, kGraphFront);
  ASSERT_EQ(frame.size(), 4u);
  EXPECT_EQ(frame[0]->X0, 30);
  // Right edges are exclusive: 30 + 460 = 490, and the right frame line fills column 489.
  EXPECT_EQ(frame[0]->X1, 490);
  EXPECT_EQ(frame[1]->Y0, 183);
  EXPECT_EQ(frame[3]->X0, 489);
  // Grid: 4-pixel dashes with 4-pixel gaps; vertical lines at x = 30 + j *
  // 430 / 9.3333 (9 of them), horizontal ones at y = 10 + j * 173 / 4.
  const std::vector<int> want_x = {76, 122, 168, 214, 260, 306, 353, 399, 445};
  std::vector<int> xs, ys;
  for (const GraphOp* d : OpsOf(g, GraphOp::Kind::Fill, kGraphGrid)) {
    // A dash cut down to one pixel has no direction of its own, so it counts as vertical only if
    // its x is one of the expected columns.
    const bool vertical = d->X1 - d->X0 == 1 && d->Y1 - d->Y0 > 1;
    if (vertical || (d->X1 - d->X0 == 1 && std::find(want_x.begin(), want_x.end(), d->X0) != want_x.end())) {
      // Keeps one entry per line in list order, so the comparison after the loop also checks that
      // the lines run from left to right.
      if (std::find(xs.begin(), xs.end(), d->X0) == xs.end()) xs.push_back(d->X0);
      EXPECT_LE(d->Y1 - d->Y0, 4);
      EXPECT_GE(d->Y0, 11);
      EXPECT_LE(d->Y1, 183);
    } else {
      if (std::find(ys.begin(), ys.end(), d->Y0) == ys.end()) ys.push_back(d->Y0);
      EXPECT_EQ(d->Y1 - d->Y0, 1);
      EXPECT_LE(d->X1 - d->X0, 4);
    }
  }
  EXPECT_EQ(xs, want_x);
  // Positions are rounded to the nearest pixel: the second line is at 10 + 2 * 43.25 = 96.5, which
  // gives 97.
  EXPECT_EQ(ys, (std::vector<int>{53, 97, 140}));
  EXPECT_TRUE(OpsOf(g, GraphOp::Kind::Line).empty()) << "no line without samples";
  // A single sample draws no line either.
  EXPECT_TRUE(OpsOf(SpeedGraph_Plan(504, 230, 0, {5000}, {5000}, Measure), GraphOp::Kind::Line).empty());
}

TEST(SpeedGraph, FullHistories) {
  std::list<int32_t> down(180, 20000), up(180, 1000);
  down.front() = 40000;  // the newest
  const SpeedGraphPlan g = SpeedGraph_Plan(504, 230, 0, down, up, Measure);
  EXPECT_EQ(g.Scale, 41000);
  // The label is in units of 1024: 41000 / 1024 is about 40.04, shown as 40.
  EXPECT_EQ(g.TopLabel, "40");
  EXPECT_EQ(g.Unit, "КБ");
  EXPECT_TRUE(TextOp(g, "КБ/с"));
  const auto lines_down = OpsOf(g, GraphOp::Kind::Line, kGraphDown);
  const auto lines_up = OpsOf(g, GraphOp::Kind::Line, kGraphUp);
  // 101 samples walk from index 100 to the newest at x = pw + 28 = 488; the
  // start at index 101 lies left of the plot on this width.
  ASSERT_EQ(lines_down.size(), 100u);
  EXPECT_EQ(lines_up.size(), 100u);
  // X0 and Y0 are the newer end of a segment and X1 and Y1 the older one, so the last segment ends
  // at the newest sample.
  EXPECT_EQ(lines_down.back()->X0, 488);
  // With M = 41000 and ph = 183 this is 1000 * 172 / 41000 = 4.2, rounded up to 5.
  EXPECT_EQ(lines_down.back()->Y0, 10 + 5) << "10 + ceil((M - 40000) * (ph - 11) / M)";
  for (const GraphOp* l : lines_down) {
    EXPECT_GE(l->X1, 30);
    EXPECT_LE(l->X0, 488);
    EXPECT_GE(l->Y0, 10);
    EXPECT_LE(l->Y0, 183);
  }
  // Below 1000 bytes per second the scale is 1024.
  EXPECT_EQ(SpeedGraph_Plan(504, 230, 0, std::list<int32_t>(50, 999), {}, Measure).Scale, 1024);
  // A short history starts from the bottom of the plot at its oldest point.
  const SpeedGraphPlan s = SpeedGraph_Plan(504, 230, 0, std::list<int32_t>(50, 500), {}, Measure);
  const auto first = OpsOf(s, GraphOp::Kind::Line, kGraphDown);
  // Fifty samples are joined by 49 segments; the first one's older end sits on row 182, just above
  // the frame line at 183.
  ASSERT_EQ(first.size(), 49u);
  EXPECT_EQ(first.front()->Y1, 182);
  // The other periods: their grid text and their span.
  EXPECT_TRUE(TextOp(SpeedGraph_Plan(504, 230, 1, down, up, Measure), "Шаг сетки: 1 минута."));
  EXPECT_TRUE(TextOp(SpeedGraph_Plan(504, 230, 3, down, up, Measure), "Шаг сетки: 1 час."));
  // An index as high as 9 still gives a usable span, the same 100 steps that period 0 draws above.
  EXPECT_EQ(SpeedGraph_Period(9).Span, 100);
}

TEST(SpeedGraph, SmallAndTallCanvases) {
  std::list<int32_t> h(180, 50000);
  // No canvas at all.
  for (auto [w, ht] : {std::pair<int16_t, int16_t>{4, 200}, {300, 30}, {0, 0}, {-20, 100}}) {
    // Taking off 4 and 30 leaves a width or height of 0 or less in each of these cases.
    const SpeedGraphPlan g = SpeedGraph_Plan(w, ht, 0, h, h, Measure);
    EXPECT_FALSE(g.Drawable);
    EXPECT_TRUE(g.Ops.empty());
  }
  // Too small to plot: background and texts, no lines, no fault.
  for (auto [w, ht] : {std::pair<int16_t, int16_t>{5, 31}, {44, 200}, {300, 58}, {48, 47}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << ht);
    // 5x31 leaves a single pixel, 44 wide leaves pw = 0, 58 high leaves ph = 11 and so ph - 11 =
    // 0, and 47 high leaves ph = 0.
    const SpeedGraphPlan g = SpeedGraph_Plan(w, ht, 0, h, h, Measure);
    EXPECT_TRUE(g.Drawable);
    EXPECT_FALSE(g.Plotted);
    EXPECT_TRUE(OpsOf(g, GraphOp::Kind::Line).empty());
  }
  // Taller than the scale: M / (ph - 11) would be 0; the lines stay inside.
  std::list<int32_t> slow(180, 10);
  const SpeedGraphPlan tall = SpeedGraph_Plan(800, 3000, 0, slow, slow, Measure);
  ASSERT_TRUE(tall.Plotted);
  const auto lines = OpsOf(tall, GraphOp::Kind::Line, kGraphDown);
  ASSERT_FALSE(lines.empty());
  // ph is 2953 here, so the scale of 1024 is spread over 2942 rows, less than one unit a row.
  const int ph = 2970 - 13 - 4;
  for (const GraphOp* l : lines) {
    EXPECT_GT(l->Y0, 10);
    EXPECT_LT(l->Y0, ph);
  }
}

}  // namespace
