// Helpers for tests: scratch folders and file contents.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vktest {

// A fresh, empty folder for one test, in the program's path form ("\"
// separators; under Wine a Z: path). Ends with no separator.
std::string ScratchDir(const std::string& name);
// Converts a host path (forward slashes) to the program's path form.
std::string HostPath(const std::string& posix_path);
// Path of a file under the source tree.
std::string SourcePath(const std::string& relative);
bool WriteFile(const std::string& path, const std::string& bytes);
bool ReadFile(const std::string& path, std::string& bytes);
std::string Join(const std::string& dir, const std::string& name);

// Another thread holds the mutex from construction until destruction.
template <class M>
class MutexSquatter {
 public:
  explicit MutexSquatter(M& m) : thread_([this, &m] {
      std::lock_guard<M> lock(m);
      taken_ = true;
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }) {
    while (!taken_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~MutexSquatter() {
    release_ = true;
    thread_.join();
  }
  MutexSquatter(const MutexSquatter&) = delete;
  MutexSquatter& operator=(const MutexSquatter&) = delete;

 private:
  std::atomic<bool> taken_{false}, release_{false};
  std::thread thread_;
};

}  // namespace vktest
