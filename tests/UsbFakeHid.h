// A fake HID device set behind the USB module's back end: declared devices
// (path, ids, version, product), recorded output reports, input reports
// played with delays so that a read blocks as a real one does, injected
// errors, and devices that come and go.
#pragma once
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "usb/model/UsbPlug.h"

namespace vktest {

// One mutex guards all the state, since the test and the module thread call in together. The
// condition variable wakes a blocked read when an input arrives, a handle closes or a stop is
// signalled.
class FakeHid final : public vk::UsbHidBackend {
 public:
  using Clock = std::chrono::steady_clock;
  struct Device {
    std::string Path;
    uint16_t Vid = 0, Pid = 0, Version = 0;
    std::u16string Product;
    bool Present = true;
    bool OpenFails = false;
    bool AttributesFail = false;
  };
  struct Input {
    // Counted from the moment a read first finds this input at the front of the queue, not from
    // the push.
    uint32_t DelayMs = 0;
    std::vector<uint8_t> Bytes;  // empty with Error: a failed read
    uint32_t Error = 0;
  };

  // --- set-up by the test (any thread) ---
  void AddDevice(Device d) {
    std::lock_guard<std::mutex> g(m_);
    devices_.push_back(std::move(d));
  }
  // Handles to the device stay open. Reads and writes on them then report a missing device; a read
  // already blocked notices at its next wake.
  void SetPresent(const std::string& path, bool present) {
    std::lock_guard<std::mutex> g(m_);
    for (Device& d : devices_)
      if (d.Path == path) d.Present = present;
  }
  void SetLoadFails(bool fails) {
    std::lock_guard<std::mutex> g(m_);
    load_fails_ = fails;
  }
  // Reads return at once when nothing is waiting (passes driven by the test).
  void SetNoWait(bool on) {
    std::lock_guard<std::mutex> g(m_);
    no_wait_ = on;
  }
  void PushInput(std::vector<uint8_t> bytes, uint32_t delay_ms = 0) {
    {
      std::lock_guard<std::mutex> g(m_);
      inputs_.push_back({delay_ms, std::move(bytes), 0});
    }
    // Notified after the lock is released, so the woken read can take the mutex at once.
    cv_.notify_all();
  }
  void PushReadError(uint32_t error) {
    {
      std::lock_guard<std::mutex> g(m_);
      inputs_.push_back({0, {}, error});
    }
    cv_.notify_all();
  }
  // The next writes fail with these codes, one each (0: a write of fewer bytes with no code).
  void FailWrites(std::vector<uint32_t> codes) {
    std::lock_guard<std::mutex> g(m_);
    for (uint32_t c : codes) write_errors_.push_back(c);
  }

  // --- what happened ---
  std::vector<std::array<uint8_t, 9>> Writes() {
    std::lock_guard<std::mutex> g(m_);
    return writes_;
  }
  void ClearWrites() {
    std::lock_guard<std::mutex> g(m_);
    writes_.clear();
  }
  int OpenHandles() {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(handles_.size());
  }
  // Successful loads minus unloads, so 0 means that each load was paired. A refused load isn't
  // counted.
  int Loaded() {
    std::lock_guard<std::mutex> g(m_);
    return loaded_;
  }
  // Lets a test wait until the module thread is inside a read before it does something that must
  // interrupt that read.
  int ReadsWaiting() {
    std::lock_guard<std::mutex> g(m_);
    return reads_waiting_;
  }
  // The path of the device behind an open handle, "" when none.
  std::string PathOf(vk::HidHandle h) {
    std::lock_guard<std::mutex> g(m_);
    auto it = handles_.find(h);
    return it == handles_.end() ? std::string() : devices_[it->second].Path;
  }

  // --- the back end ---
  bool Load() override {
    std::lock_guard<std::mutex> g(m_);
    if (load_fails_) return false;
    ++loaded_;
    return true;
  }
  void Unload() override {
    std::lock_guard<std::mutex> g(m_);
    --loaded_;
  }
  bool EnumerateDevices(const std::function<bool(const std::string&)>& visit) override {
    // The paths are copied under the lock and visited without it, because a visitor may call Open,
    // which takes the same non-recursive mutex.
    std::vector<std::string> paths;
    {
      std::lock_guard<std::mutex> g(m_);
      for (const Device& d : devices_)
        if (d.Present) paths.push_back(d.Path);
    }
    for (size_t i = 0; i < paths.size() && i < 256; ++i)
      if (!visit(paths[i])) break;
    return true;
  }
  vk::HidHandle Open(const std::string& path) override {
    std::lock_guard<std::mutex> g(m_);
    for (size_t i = 0; i < devices_.size(); ++i)
      if (devices_[i].Path == path && devices_[i].Present && !devices_[i].OpenFails) {
        // Stores an index and not a pointer, since adding a device may move the vector's elements.
        // Each open gets a new number, so one device can have several handles.
        handles_[next_] = i;
        return next_++;
      }
    return 0;
  }
  void Close(vk::HidHandle h) override {
    {
      std::lock_guard<std::mutex> g(m_);
      handles_.erase(h);
    }
    // Wakes a read blocked on this handle. It then finds no device for it and ends with the
    // not-connected error.
    cv_.notify_all();
  }
  bool GetAttributes(vk::HidHandle h, vk::HidAttributesRec& a) override {
    std::lock_guard<std::mutex> g(m_);
    const Device* d = DeviceOf(h);
    if (!d || d->AttributesFail) return false;
    a.VendorId = d->Vid;
    a.ProductId = d->Pid;
    a.VersionNumber = d->Version;
    return true;
  }
  // As the system's call: fills the buffer, with a terminator only when it fits.
  bool GetProductString(vk::HidHandle h, char16_t* buffer, uint32_t bytes) override {
    std::lock_guard<std::mutex> g(m_);
    const Device* d = DeviceOf(h);
    if (!d) return false;
    // The size comes in bytes and a character takes two, so 252 bytes hold 126 characters. A
    // longer product name fills them all and leaves no zero at the end.
    const size_t room = bytes / sizeof(char16_t);
    for (size_t i = 0; i < room; ++i) buffer[i] = i < d->Product.size() ? d->Product[i] : u'\0';
    return true;
  }
  uint32_t WriteReport(vk::HidHandle h, const uint8_t* data, uint32_t n, uint32_t& error) override {
    std::lock_guard<std::mutex> g(m_);
    error = 0;
    const Device* d = DeviceOf(h);
    // Tested before the queued errors, so a write to an absent device uses none of them up.
    if (!d || !d->Present) {
      error = vk::kUsbErrDeviceNotConnected;
      return 0;
    }
    if (!write_errors_.empty()) {
      error = write_errors_.front();
      write_errors_.pop_front();
      // Code 0 stands for a short write: for 9 bytes it returns 8 with no error set.
      return error == 0 ? n - 1 : 0;
    }
    std::array<uint8_t, 9> r{};
    for (uint32_t i = 0; i < n && i < 9; ++i) r[i] = data[i];
    writes_.push_back(r);
    return n;
  }
  // Each turn looks at the stop flag, the device, the input and the deadline, in that order. A
  // stop therefore wins over waiting input, and an input that is ready at the deadline is still
  // delivered.
  vk::HidReadStatus ReadReport(vk::HidHandle h, uint8_t* data, uint32_t n, uint32_t wait_ms, uint32_t& got,
                               uint32_t& error) override {
    std::unique_lock<std::mutex> lock(m_);
    got = error = 0;
    // Fixed once before the loop, so being woken early doesn't lengthen the wait.
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(no_wait_ ? 0 : wait_ms);
    ++reads_waiting_;
    for (;;) {
      const Device* d = DeviceOf(h);
      if (stop_) {
        --reads_waiting_;
        return vk::HidReadStatus::Stopped;
      }
      if (!d || !d->Present) {
        --reads_waiting_;
        error = vk::kUsbErrDeviceNotConnected;
        return vk::HidReadStatus::Done;
      }
      Clock::time_point wake = until;
      if (!inputs_.empty()) {
        Input& in = inputs_.front();
        // The ready time is set once per input and outlives a Pending return. With a delay of 150
        // ms and reads of 100 ms, the first read times out and the second delivers after about 50
        // ms.
        if (!ready_set_) {
          ready_at_ = Clock::now() + std::chrono::milliseconds(in.DelayMs);
          ready_set_ = true;
        }
        if (Clock::now() >= ready_at_ || (no_wait_ && in.DelayMs == 0)) {
          // A copy, because the reference into the queue dies with pop_front.
          const Input taken = in;
          inputs_.pop_front();
          ready_set_ = false;
          --reads_waiting_;
          error = taken.Error;
          for (size_t i = 0; i < taken.Bytes.size() && i < n; ++i) data[i] = taken.Bytes[i];
          got = static_cast<uint32_t>(taken.Bytes.size() < n ? taken.Bytes.size() : n);
          return vk::HidReadStatus::Done;
        }
        if (ready_at_ < wake) wake = ready_at_;
      }
      if (Clock::now() >= until) {
        --reads_waiting_;
        return vk::HidReadStatus::Pending;
      }
      // Sleeps until the deadline or the input's ready time, whichever is earlier, with the mutex
      // released. No predicate is needed, because the loop tests everything again.
      cv_.wait_until(lock, wake);
    }
  }
  void SignalStop() override {
    {
      std::lock_guard<std::mutex> g(m_);
      // The flag stays set until ClearStop, so reads begun after the signal return Stopped as
      // well.
      stop_ = true;
    }
    cv_.notify_all();
  }
  void ClearStop() override {
    std::lock_guard<std::mutex> g(m_);
    stop_ = false;
  }
  bool WaitStop(uint32_t ms) override {
    std::unique_lock<std::mutex> lock(m_);
    // The predicate keeps wake-ups meant for reads from ending this wait. The result is true for a
    // stop and false when the time ran out.
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
  }

 private:
  // The caller must hold m_, and the pointer is good only while it does. A closed or unknown
  // handle gives null.
  const Device* DeviceOf(vk::HidHandle h) const {
    auto it = handles_.find(h);
    return it == handles_.end() ? nullptr : &devices_[it->second];
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Device> devices_;
  std::map<vk::HidHandle, size_t> handles_;
  // Starts at 1, because Open returns 0 for failure.
  vk::HidHandle next_ = 1;
  std::vector<std::array<uint8_t, 9>> writes_;
  std::deque<uint32_t> write_errors_;
  std::deque<Input> inputs_;
  Clock::time_point ready_at_{};
  bool ready_set_ = false;
  bool stop_ = false;
  bool load_fails_ = false;
  bool no_wait_ = false;
  int loaded_ = 0;
  int reads_waiting_ = 0;
};

}  // namespace vktest
