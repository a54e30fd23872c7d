/*
 * Drains the core's pending byte counters into totals and rolling averages, keeps payload speed
 * histories, and turns those histories into a list of drawing operations. OutGui_UpdateSpeedStats
 * is the feeding side. SpeedGraph_Plan is the drawing side: it picks a scale common to both
 * directions, lays down background, labels, frame and grid, and then has the speed lines appended.
 * Order in the list matters, because the background fill comes first and later operations go over
 * it.
 */
#include "gui/model/SpeedStats.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/Core.h"
#include "core/TorrentInfo.h"
#include "core/misc.h"

namespace vk {

SpeedStatsRec SpeedStats;

void SpeedStatsRec::Clear() {
  AvgDownSamples.clear();
  AvgUpSamples.clear();
  DownHistory.clear();
  UpHistory.clear();
  AvgDownSpeed = 0;
  AvgUpSpeed = 0;
  SessionDownTotal = 0;
  SessionUpTotal = 0;
}

void OutGui_UpdateSpeedStats(SpeedStatsRec& s, CoreStateRec& core) {
  // The all-time totals and the session totals are fed from different counters: the Pending*Bytes
  // pair here, the raw pair below.
  AllTimeDownTotal.fetch_add(core.PendingDownBytes.exchange(0));
  AllTimeUpTotal.fetch_add(core.PendingUpBytes.exchange(0));
  // Each raw count goes into both a total and an average, so it is held in a local; a second
  // exchange would find the counter already emptied.
  const int32_t raw_in = core.PendingRawInBytes.exchange(0);
  const int32_t raw_out = core.PendingRawOutBytes.exchange(0);
  s.SessionDownTotal.fetch_add(raw_in);
  s.SessionUpTotal.fetch_add(raw_out);
  s.AvgDownSpeed = Stat_RollingAvgLong(s.AvgDownSamples, raw_in, kAvgSamples);
  s.AvgUpSpeed = Stat_RollingAvgLong(s.AvgUpSamples, raw_out, kAvgSamples);
  // The returned average is dropped; the call is made for its effect on the history list.
  Stat_RollingAvgLong(s.DownHistory, core.PayloadDownSpeed.load(), kHistorySamples);
  Stat_RollingAvgLong(s.UpHistory, core.PayloadUpSpeed.load(), kHistorySamples);
}

// Each span is ten times the grid step named in the text, in seconds: 10 seconds gives 100, 5
// minutes (300 seconds) gives 3000.
GraphPeriodDef SpeedGraph_Period(uint8_t choice) {
  switch (choice) {
    case 1: return {"1 минута.", 600};
    case 2: return {"5 минут.", 3000};
    case 3: return {"1 час.", 36000};
    default: return {"10 секунд.", 100};
  }
}

namespace {

void Fill(std::vector<GraphOp>& ops, int x0, int y0, int x1, int y1, uint32_t c) {
  // Empty or inverted rectangles are dropped here, so callers need no size checks of their own on
  // a small canvas.
  if (x1 > x0 && y1 > y0) ops.push_back({GraphOp::Kind::Fill, x0, y0, x1, y1, c, {}});
}

void Text(std::vector<GraphOp>& ops, GraphOp::Kind k, int x, int y, const std::string& t, uint32_t c) {
  ops.push_back({k, x, y, 0, 0, c, t});
}

// Takes the peak of the newest span + 2 samples of both lists, so that the two lines share one
// scale. A peak below 1000 gives 1024, which also keeps the scale from being zero; otherwise a
// fortieth is added as headroom, so 100000 gives 102500.
int32_t ScaleOf(const std::list<int32_t>& down, const std::list<int32_t>& up, int32_t span) {
  int32_t m = 0;
  for (const auto* h : {&down, &up}) {
    int32_t n = 0;
    for (int32_t v : *h) {
      if (n++ >= span + 2) break;
      m = std::max(m, v);
    }
  }
  return m < 1000 ? 1024 : m + m / 40;
}

void Plot(std::vector<GraphOp>& ops, int pw, int ph, int32_t scale, int32_t span, const std::list<int32_t>& h,
          uint32_t colour) {
  // k samples are averaged into one point: 1 for a span of 100, 30 for 3000. The lower bound of 1
  // matters because k is a divisor below.
  const int32_t k = std::max(span / 100, 1);
  const double xstep = static_cast<double>(pw - 4) / span;
  const int64_t n = static_cast<int64_t>(h.size());
  if (n == 0) return;
  // first is how many steps left of the right end the line starts. With span 100, 50 samples give
  // 49 and 180 samples give 101. It stays below n, which keeps the index first - 1 valid.
  int64_t first = n <= span ? n - 1 : (span + k >= n ? n - 2 : span + k);
  // A single sample gives first = 0 and draws nothing, as a line needs two points.
  if (first <= 0) return;
  const std::vector<int32_t> samples(h.begin(), h.end());  // index 0 the newest
  double x = (pw + 30) - xstep * static_cast<double>(first) - 2;
  double prev_x = x;
  int prev_y = ph - 1;
  int64_t sum = 0;
  int32_t count = 0;
  for (int64_t i = first - 1; i >= 0; --i) {
    if (x > pw + 28) break;
    sum += samples[static_cast<size_t>(i)];
    ++count;
    x += xstep;
    // A point comes out only after k samples; a shorter group left at the newest end is not drawn.
    if (count < k) continue;
    // An average of 0 lands on y = ph - 1, just above the bottom frame line, and one equal to
    // scale on y = 10. With ph 111 and scale 1024, an average of 512 gives y = 60.
    const int64_t avg = sum / k;
    // In floating point: M / (ph - 11) may be 0 on a tall canvas.
    const int y = 10 + static_cast<int>(std::ceil(static_cast<double>(scale - avg) * (ph - 11) / scale));
    // A segment that starts left of the frame (x = 30) is not drawn, but the previous point still
    // moves on, so a later segment can begin inside.
    if (prev_x >= 30) {
      // Runs from the new point back to the previous one, so the end pixel left out is the one the
      // segment before it started on.
      ops.push_back({GraphOp::Kind::Line, static_cast<int>(std::lround(x)), y, static_cast<int>(std::lround(prev_x)),
                     prev_y, colour, {}});
    } else {
      x += k - 1;
      prev_x += k - 1;
    }
    prev_x = x;
    prev_y = y;
    sum = 0;
    count = 0;
  }
}

}  // namespace

void OutGui_PlotSpeedHistory(std::vector<GraphOp>& ops, int pw, int ph, int32_t scale, int32_t span,
                             const std::list<int32_t>& down, const std::list<int32_t>& up) {
  // scale and span are divisors in Plot, and the minimum sizes keep pw - 4 and ph - 11 at 1 or
  // more.
  if (pw < kGraphMinPlotWidth || ph < kGraphMinPlotHeight || scale <= 0 || span <= 0) return;
  Plot(ops, pw, ph, scale, span, down, kGraphDown);
  Plot(ops, pw, ph, scale, span, up, kGraphUp);
}

SpeedGraphPlan SpeedGraph_Plan(int16_t panel_w, int16_t panel_h, uint8_t choice, const std::list<int32_t>& down,
                               const std::list<int32_t>& up, const TextMeasure& measure) {
  SpeedGraphPlan g;
  g.Width = panel_w - 4;
  g.Height = panel_h - 30;
  // Returns with Drawable false and no operations.
  if (g.Width <= 0 || g.Height <= 0) return g;
  g.Drawable = true;
  const GraphPeriodDef period = SpeedGraph_Period(choice);
  const int32_t m = ScaleOf(down, up, period.Span);
  g.Scale = m;
  auto& ops = g.Ops;
  Fill(ops, 0, 0, g.Width, g.Height, kGraphBack);

  const int th = measure(kGraphMeasureText).Height;
  // Of the 40 pixels, 30 are the label margin on the left and 10 stay free on the right.
  const int pw = g.Width - 40;
  const int ph = g.Height - th - 4;

  static const char* const kUnits[] = {"КБ", "МБ", "ГБ", "ТБ"};
  int32_t v = m;
  for (int i = 0; i < 4; ++i) {
    // Moves up a unit until the number is below 1000: 2097152 becomes 2048, which is too large,
    // then 2, shown as 2 МБ. An int32_t gets there within three divisions, so label and unit are
    // set.
    v /= 1024;
    if (v < 1000) {
      g.TopLabel = std::to_string(v);
      g.Unit = kUnits[i];
      break;
    }
  }
  Text(ops, GraphOp::Kind::Text, 28 - measure(g.TopLabel).Width, 8, g.TopLabel, kGraphFront);

  Fill(ops, 30, 10, 30 + pw, 11, kGraphFront);
  Fill(ops, 30, ph, 30 + pw, ph + 1, kGraphFront);
  Fill(ops, 30, 10, 31, ph, kGraphFront);
  Fill(ops, pw + 29, 10, pw + 30, ph, kGraphFront);

  Text(ops, GraphOp::Kind::Text, 30, ph, std::string(kGraphStepText) + period.GridText, kGraphFront);
  const std::string unit = g.Unit + "/с";
  // Upward text starts at its lower end, so half its width is added to the middle of the plot
  // height to centre it.
  Text(ops, GraphOp::Kind::TextUp, 24 - th, (ph + 10) / 2 + measure(unit).Width / 2, unit, kGraphFront);
  Text(ops, GraphOp::Kind::Text, 28 - measure("0").Width, ph - th, "0", kGraphFront);

  // Dashed grid: 4-pixel dashes with 4-pixel gaps.
  for (int j = 1;; ++j) {
    // With pw = 310 the step is 30 and nine lines fall at 60, 90 and so on to 300. For pw of 30 or
    // less the first test already fails, so the loop ends.
    const double xr = 30 + j * (pw - 30) / 9.3333;
    if (!(xr < pw)) break;
    const int x = static_cast<int>(std::lround(xr));
    int y = 11;
    for (; y <= ph - 4; y += 8) Fill(ops, x, y, x + 1, y + 4, kGraphGrid);
    // Closes the line with a short dash when 1 to 3 pixels remain: with ph = 102 the loop stops at
    // y = 99 and the rest fills 99 to 102.
    const int r = (ph - y) % 8;
    if (r >= 1 && r <= 4) Fill(ops, x, ph - r, x + 1, ph, kGraphGrid);
  }
  for (int j = 1;; ++j) {
    const double yr = 10 + j * (ph - 10) / 4.0;
    if (!(yr < ph)) break;
    const int y = static_cast<int>(std::lround(yr));
    int x = 31;
    for (; x <= pw + 24; x += 8) Fill(ops, x, y, x + 4, y + 1, kGraphGrid);
    // Dashes reach pw + 28. If x stops at pw + 25, the remainder is -1, r is 3, and the last dash
    // fills pw + 25 to pw + 28.
    const int r = (pw - x) % 8 + 4;
    if (r >= 1 && r <= 4) Fill(ops, pw - r + 28, y, pw + 28, y + 1, kGraphGrid);
  }

  // The same limits as the guard in OutGui_PlotSpeedHistory; change both together, or Plotted no
  // longer tells whether lines were computed.
  g.Plotted = pw >= kGraphMinPlotWidth && ph >= kGraphMinPlotHeight;
  OutGui_PlotSpeedHistory(ops, pw, ph, m, period.Span, down, up);
  return g;
}

}  // namespace vk
