/*
 * Builds the texts for status bar and tray, maps a port status to its icon view, and paces the
 * balloons. A balloon enters through Queue and leaves through Tick, which hands out one only while
 * both shared flags are down. The flags are references to atomics owned elsewhere, while the mutex
 * guards the queue alone.
 */
#include "gui/model/StatusTray.h"

#include "core/Constant.h"
#include "core/misc.h"

namespace vk {

std::string StatusBar_LoadText(uint16_t rate) {
  std::string text = std::to_string(rate / 10);
  if (rate % 10 != 0) text += "." + std::to_string(rate % 10);
  return text + " %";
}

std::string StatusBar_SpeedText(bool down, int32_t speed, int64_t total, int32_t limit) {
  std::string text = down ? "Вх. скорость: " : "Исх. скорость: ";
  text += Format_Size(speed, 1) + "/c  Всего: " + Format_Size(total, 1);
  if (limit >= 1024) text += "  (Огр. " + Format_Size(limit, 1) + "/c )";
  return text;
}

PortIconView StatusBar_PortIcon(uint8_t status, uint16_t port) {
  PortIconView v;
  const std::string p = std::to_string(port);
  switch (status) {
    case 1:
      v = {40, "Нет входящих соединений, \nпроверьте настройки сети.", "Порт: " + p + ".", 2};
      break;
    case 2: v = {18, "Есть входящие соединения.", "ОК.", 1}; break;
    case 3:
      v = {36, "Ошибка при запуске сервера. \nВозможно занят порт " + p + ".", "Ошибка запуска сервера.", 3};
      break;
    default: v = {37, "", "", 0}; break;
  }
  return v;
}

std::optional<PortIconView> PortIconTracker::Update(uint8_t status, uint16_t port) {
  // Only the status is compared; the port is read just for the text of a new status.
  if (status == Shown) return std::nullopt;
  Shown = status;
  Last = StatusBar_PortIcon(status, port);
  return Last;
}

std::string Tray_TooltipText(int32_t down, int32_t up) {
  return std::string(kTitle) + "\nВходящая скорость: " + Format_Size(down, 2) + "/c;  исходящая: " +
         Format_Size(up, 2) + "/c";
}

void BalloonQueue::Queue(const std::string& title, const std::string& text, int32_t icon, bool on) {
  if (!on || text.empty()) return;
  std::lock_guard<std::mutex> lock(m_);
  if (queue_.size() < kBalloonQueueMax) queue_.push_back({title, text, icon});
}

void BalloonQueue::OnIconAdded() {
  // The queue is kept, so the next Tick can hand out a waiting balloon at once.
  shown_ = 0;
  pending_ = 0;
  ticks_ = 0;
}

void BalloonQueue::OnSettingChanged() {
  shown_ = 0;
  pending_ = 0;
  std::lock_guard<std::mutex> lock(m_);
  queue_.clear();
}

std::optional<BalloonRec> BalloonQueue::Tick() {
  // Runs on through the pending and shown phases together. The 61st busy tick clears the flags and
  // still returns nothing; the tick after it may hand out the next balloon.
  auto count = [this] {
    if (++ticks_ > kBalloonTickLimit) {
      shown_ = 0;
      pending_ = 0;
      ticks_ = 0;
    }
  };
  if (shown_ == 1) {
    pending_ = 0;
    count();
    return std::nullopt;
  }
  if (pending_ == 1) {
    count();
    return std::nullopt;
  }
  ticks_ = 0;
  std::optional<BalloonRec> next;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (!queue_.empty()) {
      next = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  if (!next || next->Text.empty()) return std::nullopt;
  // Set before the caller shows the balloon, so that the next tick cannot hand out a second one
  // while the shell has yet to answer.
  pending_ = 1;
  return next;
}

size_t BalloonQueue::Size() {
  std::lock_guard<std::mutex> lock(m_);
  return queue_.size();
}

}  // namespace vk
