// Hash View's pipeline: one reader thread reads the file in blocks of
// 1 MiB into a shared list, one thread per chosen digest consumes every
// block in file order, and a block is freed once every chosen digest has
// had it. Each run owns its file, buffers and threads; the window
// (tools/Tools_HashView.cpp) only starts, stops and reads a run.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"

namespace vk {

enum HashViewAlgo : int { kHashCrc32 = 0, kHashMd5 = 1, kHashSha1 = 2 };
inline constexpr int kHashAlgoCount = 3;
inline constexpr uint32_t kHashViewBlockSize = 1u << 20;
inline constexpr size_t kHashViewMaxBuffers = 11;
inline constexpr int64_t kHashViewProgressAbove = 20 * 1048576;

inline constexpr const char* kHashViewTitle = "Vorlik - Hash View";
inline constexpr const char* kMsgHashViewFailed = "Призошла ошибка при выполнении операций.";
inline constexpr const char* kMsgHashViewNoFile = "Не найден файл\n";
inline constexpr const char* kMsgHashViewNothingChosen = "И что хотите получить в итоге, если ничего не выбрали?";
inline constexpr const char* kMsgHashViewAccess = "Ошибка при доступе к файлу\n";

// The file of a run, read once from its start.
class HashViewSource {
 public:
  virtual ~HashViewSource() = default;
  // Up to n bytes into buf (aligned to plat::kSequentialAlign): the count
  // read, 0 at the end, or -1 with error = the system's code.
  virtual int64_t Read(void* buf, uint32_t n, uint32_t& error) = 0;
  // Any thread: the read under way and every later one fail.
  virtual void Cancel() = 0;
};

// The file through plat::SequentialReader.
class HashViewFileSource final : public HashViewSource {
 public:
  bool Open(const std::string& path, uint32_t& error) { return file_.open(path, error); }
  int64_t Size() { return file_.size(); }
  int64_t Read(void* buf, uint32_t n, uint32_t& error) override { return file_.read(buf, n, error); }
  void Cancel() override { file_.cancel(); }

 private:
  plat::SequentialReader file_;
};

// What one read means: data, the end of the file, or a read error. Only a
// read that brings zero bytes without an error, or the system's end-of-file
// error, ends the file.
enum class HashViewReadKind : uint8_t { Data, End, Error };
HashViewReadKind HashView_ClassifyRead(int64_t got, uint32_t error);

class HashViewDigest {
 public:
  virtual ~HashViewDigest() = default;
  virtual void Update(const uint8_t* data, size_t n) = 0;
  // Upper-case hexadecimal: 8 digits for CRC-32, 32 for MD5, 40 for SHA-1.
  virtual std::string HexUpper() = 0;
};
// zlib's crc32, libgcrypt's MD5 and SHA-1; null when the library context
// cannot be made.
std::unique_ptr<HashViewDigest> HashView_MakeDigest(int algo);

enum class HashViewOutcome : uint8_t {
  Running,
  Done,        // every chosen digest has its result
  Cancelled,   // stopped by the user or the window
  Failed,      // a read error or a buffer that could not be had: no digest
  NotStarted,  // a thread could not be started: the run ended silently
};

struct HashViewRunOptions {
  std::array<bool, kHashAlgoCount> Enabled{true, true, true};
  // Empty: HashView_MakeDigest.
  std::function<std::unique_ptr<HashViewDigest>(int algo)> MakeDigest;
  // Called once, by the last thread of the run as its last act (any thread):
  // the window then joins the run and takes its results.
  std::function<void()> OnEnded;
  // Starts one thread of the run; false when it could not be started.
  // Empty: std::thread.
  std::function<bool(std::thread& t, std::function<void()> body)> StartThread;
};

class HashViewRun : public std::enable_shared_from_this<HashViewRun> {
 public:
  // Starts the reader and the chosen digest threads; the run owns the file.
  static std::shared_ptr<HashViewRun> Start(std::unique_ptr<HashViewSource> file, int64_t size,
                                            HashViewRunOptions options);
  ~HashViewRun();
  HashViewRun(const HashViewRun&) = delete;
  HashViewRun& operator=(const HashViewRun&) = delete;

  // Cancels the read, wakes every thread and joins them all.
  void Stop();
  // Joins the threads of a run that has ended (or waits for its end).
  void Join();
  bool Ended() const { return ended_.load(); }
  int64_t Processed() const { return processed_.load(); }
  int64_t FileSize() const { return size_; }
  // After Join or Stop.
  HashViewOutcome Outcome() const;
  // After Join: the digest, the error text of a digest that dropped out,
  // or empty (not chosen, or no result).
  const std::string& Result(int algo) const { return results_[static_cast<size_t>(algo)]; }
  // How many buffers were alive at most at one time.
  size_t PeakBuffers() const { return peak_buffers_; }

 private:
  struct Buffer {
    std::unique_ptr<uint8_t[], void (*)(uint8_t*)> Data{nullptr, nullptr};
    uint32_t Size = 0;
    std::array<bool, kHashAlgoCount> Done{};
  };

  HashViewRun(std::unique_ptr<HashViewSource> file, int64_t size, HashViewRunOptions options);
  void ReaderThread();
  void DigestThread(int algo);
  void FreeDoneBuffers();  // under m_
  void ThreadEnded();

  HashViewRunOptions options_;
  const int64_t size_;
  std::mutex file_mutex_;                // the file while it is open
  std::unique_ptr<HashViewSource> file_;  // the reader's; it closes it
  mutable std::mutex m_;                  // the list, the flags below and the done flags
  std::condition_variable work_;          // a buffer came, or the run ends
  std::condition_variable room_;          // a buffer was freed, or the run ends
  std::list<Buffer> buffers_;
  std::vector<std::unique_ptr<uint8_t[], void (*)(uint8_t*)>> spare_;  // freed blocks, reused
  std::array<bool, kHashAlgoCount> active_{};  // chosen and still consuming
  bool stop_ = false;                           // the reader is done (end, error or stop)
  bool error_ = false;
  bool cancelled_ = false;
  bool start_failed_ = false;
  size_t peak_buffers_ = 0;
  std::atomic<int64_t> processed_{0};
  std::atomic<bool> ended_{false};
  std::atomic<int> live_{0};
  std::mutex join_mutex_;
  std::array<std::thread, kHashAlgoCount + 1> threads_;
  std::array<std::string, kHashAlgoCount> results_;
};

// The timer's texts: progress in whole percent, and "N сек.  M МБ/с." from
// the ticks and the bytes consumed in the last half second.
int HashView_ProgressPercent(int64_t processed, int64_t size);
std::string HashView_StatusText(int32_t ticks, int64_t processed, int64_t last_processed);

}  // namespace vk
