// A counting semaphore that wakes worker threads.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vk {

// Keeps a count under a mutex and blocks threads on a condition variable until it is above zero.
// Release adds units and wakes waiters, and each successful acquire takes one unit under the same
// lock that tested the count.
class Semaphore {
 public:
  explicit Semaphore(int32_t initial = 0) : count_(initial) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Release(int32_t n = 1) {
    {
      std::lock_guard<std::mutex> lock(m_);
      count_ += n;
    }
    // One unit can serve one waiter; for more, all are woken, and those that find nothing left
    // wait again.
    if (n == 1)
      cv_.notify_one();
    else
      cv_.notify_all();
  }
  // Waits as long as it takes.
  void Acquire() {
    std::unique_lock<std::mutex> lock(m_);
    // The condition is tested again after each wake-up, so a spurious one takes no unit.
    cv_.wait(lock, [this] { return count_ > 0; });
    --count_;
  }
  bool TryAcquire() {
    std::lock_guard<std::mutex> lock(m_);
    if (count_ <= 0) return false;
    --count_;
    return true;
  }
  bool TryAcquireFor(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return count_ > 0; })) return false;
    --count_;
    return true;
  }
  int32_t Count() {
    std::lock_guard<std::mutex> lock(m_);
    return count_;
  }
  void Reset(int32_t count) {
    std::lock_guard<std::mutex> lock(m_);
    count_ = count;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int32_t count_;
};

}  // namespace vk
