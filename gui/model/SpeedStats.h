// The speed statistics of the status bar and the tray (socket speeds and
// totals), the payload-speed histories of the speed page, and that page's
// graph as drawing primitives in the canvas's pixels.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

namespace vk {

struct CoreStateRec;

inline constexpr int32_t kAvgSamples = 16;
inline constexpr int32_t kHistorySamples = 180;

// The GUI service thread's figures. The four shown figures are atomics: the
// status bar, the tray and other readers take them without a lock.
struct SpeedStatsRec {
  std::list<int32_t> AvgDownSamples;
  std::list<int32_t> AvgUpSamples;
  std::list<int32_t> DownHistory;  // newest first
  std::list<int32_t> UpHistory;
  std::atomic<int32_t> AvgDownSpeed{0};
  std::atomic<int32_t> AvgUpSpeed{0};
  std::atomic<int64_t> SessionDownTotal{0};
  std::atomic<int64_t> SessionUpTotal{0};

  void Clear();
};
extern SpeedStatsRec SpeedStats;

// Once a second: takes the pending counters of the network thread (an
// exchange, so that no byte counted in between is lost) into the totals,
// the averages and the histories.
void OutGui_UpdateSpeedStats(SpeedStatsRec& stats, CoreStateRec& core);

// --- the graph ----------------------------------------------------------------------
inline constexpr uint32_t kGraphBack = 0x134E3C;     // RGB(19,78,60)
inline constexpr uint32_t kGraphFront = 0xE5FEEA;    // RGB(229,254,234)
inline constexpr uint32_t kGraphGrid = 0x26785A;     // RGB(38,120,90)
inline constexpr uint32_t kGraphDown = 0x3E58DC;     // RGB(62,88,220)
inline constexpr uint32_t kGraphUp = 0xC24580;       // RGB(194,69,128)
inline constexpr const char* kGraphMeasureText = "aAр8";
inline constexpr const char* kGraphStepText = "Шаг сетки: ";

struct GraphPeriodDef {
  const char* GridText;
  int32_t Span;  // one-second samples across the plot
};
// Period choice 0..3 (other values as 0).
GraphPeriodDef SpeedGraph_Period(uint8_t choice);

struct GraphOp {
  enum class Kind : uint8_t {
    Fill,    // [X0, X1) x [Y0, Y1)
    Line,    // from (X0, Y0) to (X1, Y1), the end point left out
    Text,    // at (X0, Y0), left-top
    TextUp,  // turned 90 degrees to read upwards, at (X0, Y0)
  };
  Kind What = Kind::Fill;
  int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  uint32_t Colour = 0;
  std::string Text;
};

// Width and height of a text in the graph's font.
struct TextSize {
  int Width = 0;
  int Height = 0;
};
using TextMeasure = std::function<TextSize(const std::string& text)>;

struct SpeedGraphPlan {
  int Width = 0;   // the canvas: PanelWidth - 4
  int Height = 0;  // PanelHeight - 30
  bool Drawable = false;  // false: no canvas of this size can exist
  bool Plotted = false;   // the speed lines were computed (the canvas is big enough)
  int32_t Scale = 0;      // M
  std::string TopLabel;
  std::string Unit;
  std::vector<GraphOp> Ops;
};
// The smallest plot (pw = W - 40, ph = H - th - 4) that takes the speed
// lines: anything smaller draws the frame and texts only.
inline constexpr int kGraphMinPlotWidth = 5;
inline constexpr int kGraphMinPlotHeight = 12;

SpeedGraphPlan SpeedGraph_Plan(int16_t panel_w, int16_t panel_h, uint8_t choice, const std::list<int32_t>& down,
                               const std::list<int32_t>& up, const TextMeasure& measure);
// The speed lines alone (part of the plan).
void OutGui_PlotSpeedHistory(std::vector<GraphOp>& ops, int pw, int ph, int32_t scale, int32_t span,
                             const std::list<int32_t>& down, const std::list<int32_t>& up);

}  // namespace vk
