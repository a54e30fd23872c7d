// The status bar's fields, the tray tooltip, the port icon's state and the
// queue of tray balloons that any thread may fill and the tray refresh
// shows one at a time.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace vk {

// --- status bar -----------------------------------------------------------------
// Field 0: the network thread's load 0..1000 as a percentage, "45 %", "45.5 %".
std::string StatusBar_LoadText(uint16_t net_loop_rate);
// Field 2 (down) or 3: speed, session total and, from 1024 bytes per second
// on, the global limit. "/c" is the Latin letter.
std::string StatusBar_SpeedText(bool down, int32_t speed, int64_t total, int32_t limit);

// The port icon (control 67) and its tooltip for a port state.
struct PortIconView {
  int Image = 37;  // image of the pack
  std::string Tip;
  std::string Title;
  int TitleIcon = 0;  // 0 none, 1 information, 2 warning, 3 error
};
PortIconView StatusBar_PortIcon(uint8_t port_status, uint16_t port);

// The port state last shown (0 at start: a state that stays 0 never
// touches the icon).
struct PortIconTracker {
  uint8_t Shown = 0;
  PortIconView Last;
  // The view to set when the state changed since the last call.
  std::optional<PortIconView> Update(uint8_t port_status, uint16_t port);
  // Whether a tooltip open under the cursor is to be written again.
  bool RefreshUnderCursor() const { return Shown != 0 && !Last.Tip.empty(); }
};

// --- tray ------------------------------------------------------------------------------
std::string Tray_TooltipText(int32_t down_speed, int32_t up_speed);
// The tooltip last set; it is written only when it changed.
struct TrayTipTracker {
  std::string Last;
  bool Changed(const std::string& text) {
    if (text == Last) return false;
    Last = text;
    return true;
  }
  void Forget() { Last.clear(); }
};

// --- balloons -------------------------------------------------------------------------
struct BalloonRec {
  std::string Title;
  std::string Text;
  int32_t IconType = 1;  // 1 information, 2 warning, 3 error
};

inline constexpr size_t kBalloonQueueMax = 21;
// A balloon the shell does not report as ended is given up after this many
// ticks (the counter passing 60).
inline constexpr int kBalloonTickLimit = 60;

// The balloon state: the queue with its mutex, the two flags the main
// window's callback writes on the shell's balloon events, and the ticks of
// the balloon in flight.
class BalloonQueue {
 public:
  BalloonQueue(std::atomic<uint8_t>& shown, std::atomic<uint8_t>& pending) : shown_(shown), pending_(pending) {}

  // Any thread. Nothing while balloons are off or for an empty text; a
  // full queue drops the balloon.
  void Queue(const std::string& title, const std::string& text, int32_t icon, bool balloons_on);
  // The shell's events (main thread).
  void OnShown() { shown_ = 1; }
  void OnEnded() {
    shown_ = 0;
    pending_ = 0;
  }
  // The tray icon had to be added again: balloons in flight are forgotten.
  void OnIconAdded();
  // "BalloonTray" changed: flags cleared and the queue emptied.
  void OnSettingChanged();
  // Once a second (the tray refresh) while balloons are on: the balloon to
  // hand to the shell now (the caller shows it; it counts as pending from
  // here), if any.
  std::optional<BalloonRec> Tick();

  size_t Size();
  uint8_t Ticks() const { return ticks_; }

 private:
  std::mutex m_;
  std::deque<BalloonRec> queue_;
  std::atomic<uint8_t>& shown_;
  std::atomic<uint8_t>& pending_;
  uint8_t ticks_ = 0;  // the tray refresh's thread only
};

}  // namespace vk
