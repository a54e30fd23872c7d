/*
 * Checks the hashing of a file by a HashViewRun, in which a reader hands blocks to up to three
 * digests that work through them in the background. A run takes over its source at Start, and
 * results are read once the run has ended. Real files are compared with the command-line tools or
 * a table of their answers; FakeSource takes the place of the disk where a test needs a read
 * error, a blocked read or endless data. Options swap the digest factory or the thread starter to
 * bring about failures on purpose.
 */
#include "tools/model/HashView.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "tests/HashViewFiles.h"
#include "tests/test_util.h"

namespace {

using namespace vk;
using vktest::Content;
using vktest::kHashFiles;

// Hashes one file to its end and returns the ended run, or null if the file does not open.
// Whatever options.Enabled held is overwritten by the second argument.
std::shared_ptr<HashViewRun> RunFile(const std::string& path, std::array<bool, 3> on,
                                     HashViewRunOptions options = {}) {
  auto f = std::make_unique<HashViewFileSource>();
  uint32_t error = 0;
  if (!f->Open(path, error)) return nullptr;
  // The size has to be taken before the source is moved into the run, since f is null afterwards.
  const int64_t size = f->Size();
  options.Enabled = on;
  auto run = HashViewRun::Start(std::move(f), size, std::move(options));
  run->Join();
  return run;
}

#ifndef _WIN32
// Runs a command and keeps the first word of its output, as the tools print the digest ahead of
// any file name. A command that prints nothing gives an empty string. Upper case matches the table
// and the results of a run.
std::string Tool(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  const size_t cut = out.find_first_of(" \t\n");
  out = out.substr(0, cut);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
#endif

// Every subset of the three digests, against crc32, md5sum and sha1sum (the
// Windows build, which cannot run them, against the table they confirm).
TEST(HashView, DigestsEqualTheToolsForEverySubset) {
  const std::string dir = vktest::ScratchDir("hashview_digests");
  // The sizes sit around the 1 MiB block: nothing, one byte, one full block, one byte more, and a
  // file of over 21 blocks, which cannot be held in the 11 buffers at once.
  for (const vktest::HashFileRec& f : kHashFiles) {
    const std::string path = vktest::Join(dir, "file" + std::to_string(f.size) + ".bin");
    ASSERT_TRUE(vktest::WriteFile(path, Content(f.size)));
    std::string want[3] = {f.crc, f.md5, f.sha1};
#ifndef _WIN32
    // The tools take '/' as the separator here, so a '\' in the path is replaced before it goes
    // into the command.
    std::string host = path;
    for (char& c : host)
      if (c == '\\') c = '/';
    const std::string tools[3] = {Tool("crc32 '" + host + "'"), Tool("md5sum '" + host + "'"),
                                  Tool("sha1sum '" + host + "'")};
    for (int a = 0; a < 3; ++a) {
      if (!want[a].empty()) { EXPECT_EQ(tools[a], want[a]) << "the table is what the tools say"; }
      // From here on the tools' own output is what the runs are held against.
      want[a] = tools[a];
    }
    ASSERT_EQ(want[0].size(), 8u) << "crc32 (libarchive-zip-perl) is installed";
#endif
    // Bit 0 turns on CRC32, bit 1 MD5 and bit 2 SHA-1. Mask 5 runs the first and the last, and the
    // MD5 result then has to stay empty. Mask 0, with no digest at all, is not tried.
    for (int mask = 1; mask < 8; ++mask) {
      const std::array<bool, 3> on{(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0};
      auto run = RunFile(path, on);
      ASSERT_TRUE(run);
      ASSERT_EQ(run->Outcome(), HashViewOutcome::Done) << f.size << " " << mask;
      EXPECT_EQ(run->Processed(), f.size);
      for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(run->Result(a), on[static_cast<size_t>(a)] ? want[a] : "") << f.size << " " << mask << " " << a;
      }
    }
  }
}

// An end is either error code 38 or an empty read without an error. A failed read with code 0 is
// still an error, and so is an empty read with code 23, so count and code have to be judged
// together.
TEST(HashView, ReadOutcomes) {
  const struct {
    int64_t got;
    uint32_t error;
    HashViewReadKind kind;
  } cases[] = {
      {1, 0, HashViewReadKind::Data},   {1048576, 0, HashViewReadKind::Data}, {0, 0, HashViewReadKind::End},
      {-1, 38, HashViewReadKind::End},  {-1, 23, HashViewReadKind::Error},   {-1, 5, HashViewReadKind::Error},
      {-1, 995, HashViewReadKind::Error}, {0, 23, HashViewReadKind::Error},  {-1, 0, HashViewReadKind::Error},
  };
  for (const auto& c : cases) EXPECT_EQ(HashView_ClassifyRead(c.got, c.error), c.kind) << c.got << " " << c.error;
}

// The percentage is rounded to the nearest whole number: two of three is 66.7 and gives 67. A run
// that has not begun shows zeros.
TEST(HashView, TimerTexts) {
  EXPECT_EQ(HashView_ProgressPercent(0, 100), 0);
  EXPECT_EQ(HashView_ProgressPercent(1, 3), 33);
  EXPECT_EQ(HashView_ProgressPercent(2, 3), 67);
  EXPECT_EQ(HashView_ProgressPercent(50, 50), 100);
  EXPECT_EQ(HashView_StatusText(0, 0, 0), "0 сек.  0 МБ/с.");
  // The 2 is 5 halved and cut. The 38 is the gain of 20 MiB less one byte, cut to 19 whole MiB and
  // doubled.
  EXPECT_EQ(HashView_StatusText(5, 30 * 1048576, 10 * 1048576 + 1), "2 сек.  38 МБ/с.");
}

// A file made of blocks of one byte value, with a read error, a stall or no
// end at a chosen block.
class FakeSource final : public HashViewSource {
 public:
  // Blocks count from 0, so the default of -1 for fail_at matches none and the source ends
  // normally at its size.
  FakeSource(int64_t size, int fail_at = -1, uint32_t code = 0) : size_(size), fail_at_(fail_at), code_(code) {}
  // block_ numbers the reads and picks the fill letter, so a lost or swapped block changes the
  // digest. Once the data is used up, got is 0 with error 0, which a run takes as the end of the
  // file.
  int64_t Read(void* buf, uint32_t n, uint32_t& error) override {
    error = 0;
    std::unique_lock<std::mutex> lock(m_);
    // The wait releases the mutex so that Cancel can get in. It ends only when cancelled_ is set,
    // so a stalled read returns 995 and never data.
    if (block_ == stall_at) cv_.wait(lock, [this] { return cancelled_; });
    if (cancelled_) {
      error = 995;
      return -1;
    }
    if (block_ == fail_at_) {
      error = code_;
      return -1;
    }
    const int64_t left = endless ? n : size_ - offset_;
    const uint32_t got = static_cast<uint32_t>(left < n ? left : n);
    std::memset(buf, 'a' + block_ % 26, got);
    offset_ += got;
    ++block_;
    return got;
  }
  void Cancel() override {
    // The flag changes under the mutex, so a reader just about to wait cannot miss the wake-up.
    std::lock_guard<std::mutex> g(m_);
    cancelled_ = true;
    cv_.notify_all();
  }
  // Set stall_at and endless before the source is handed to a run, since the reader uses them from
  // its first call. With endless set, the size is ignored.
  int stall_at = -1;
  bool endless = false;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int64_t size_, offset_ = 0;
  int block_ = 0, fail_at_;
  uint32_t code_;
  bool cancelled_ = false;
};

// Rebuilds the bytes FakeSource delivers and hashes them in a single Update, so a run fed block by
// block is held against one pass over the whole. This matches only while the run asks for
// kHashViewBlockSize bytes at a time. For 3 MiB + 7 the tail is seven times 'd'.
std::string Expected(int algo, int64_t size) {
  std::string all;
  for (int64_t at = 0, block = 0; at < size; at += kHashViewBlockSize, ++block)
    all.append(static_cast<size_t>(std::min<int64_t>(kHashViewBlockSize, size - at)), static_cast<char>('a' + block % 26));
  auto d = HashView_MakeDigest(algo);
  d->Update(reinterpret_cast<const uint8_t*>(all.data()), all.size());
  return d->HexUpper();
}

TEST(HashView, ReadErrorInTheMiddleShowsNoDigest) {
  // Twelve blocks arrive before the error, so the digests have had data to work on, yet no partial
  // value may be shown.
  for (uint32_t code : {23u, 5u, 1117u}) {
    auto run = HashViewRun::Start(std::make_unique<FakeSource>(30 * 1048576, 12, code), 30 * 1048576, {});
    run->Join();
    EXPECT_EQ(run->Outcome(), HashViewOutcome::Failed) << code;
    for (int a = 0; a < 3; ++a) EXPECT_EQ(run->Result(a), "") << code;
  }
  // The system's end-of-file error and an empty read end the file.
  for (uint32_t code : {38u}) {
    // Blocks 0 to 2 arrive before code 38, so the digest covers 3 MiB although the run was told to
    // expect 30.
    auto run = HashViewRun::Start(std::make_unique<FakeSource>(30 * 1048576, 3, code), 30 * 1048576, {});
    run->Join();
    EXPECT_EQ(run->Outcome(), HashViewOutcome::Done);
    EXPECT_EQ(run->Result(kHashSha1), Expected(kHashSha1, 3 * 1048576));
  }
  auto run = HashViewRun::Start(std::make_unique<FakeSource>(3 * 1048576 + 7), 3 * 1048576 + 7, {});
  run->Join();
  for (int a = 0; a < 3; ++a) EXPECT_EQ(run->Result(a), Expected(a, 3 * 1048576 + 7));
}

TEST(HashView, DigestWithoutAContextDropsOutWithTheErrorText) {
  for (int failing = 0; failing < 3; ++failing) {
    HashViewRunOptions o;
    // A null digest stands for one that could not be set up. The other two must still come out
    // right, and the run still counts as done.
    o.MakeDigest = [failing](int algo) { return algo == failing ? nullptr : HashView_MakeDigest(algo); };
    auto run = HashViewRun::Start(std::make_unique<FakeSource>(25 * 1048576), 25 * 1048576, o);
    run->Join();
    EXPECT_EQ(run->Outcome(), HashViewOutcome::Done);
    for (int a = 0; a < 3; ++a)
      EXPECT_EQ(run->Result(a), a == failing ? kMsgHashViewFailed : Expected(a, 25 * 1048576)) << failing << a;
    // 25 blocks are more than the 11 buffers, so the reader reaches the end only if the missing
    // digest does not hold on to its share.
    EXPECT_EQ(run->Processed(), 25 * 1048576) << "its buffers were freed";
  }
}

// The first, second or third thread is refused in turn; from the second on, threads already
// started have to be wound down too. There is no Join, because the run has already ended when
// Start returns.
TEST(HashView, ThreadThatCannotStartEndsTheRunSilently) {
  for (int refuse = 1; refuse <= 3; ++refuse) {
    HashViewRunOptions o;
    int n = 0;
    o.StartThread = [&n, refuse](std::thread& t, std::function<void()> body) {
      if (++n == refuse) return false;
      t = std::thread(std::move(body));
      return true;
    };
    bool ended = false;
    o.OnEnded = [&ended] { ended = true; };
    auto run = HashViewRun::Start(std::make_unique<FakeSource>(40 * 1048576), 40 * 1048576, o);
    EXPECT_EQ(run->Outcome(), HashViewOutcome::NotStarted) << refuse;
    EXPECT_TRUE(run->Ended());
    for (int a = 0; a < 3; ++a) EXPECT_EQ(run->Result(a), "");
  }
}

// A slow digest: the reader stops at 11 buffers and memory stays bounded.
TEST(HashView, ReadAheadStopsAtElevenBuffers) {
  class Slow final : public HashViewDigest {
   public:
    // The first block waits long enough for the reader to fill every buffer it may.
    void Update(const uint8_t*, size_t) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(first_ ? 500 : 1));
      first_ = false;
    }
    bool first_ = true;
    std::string HexUpper() override { return "SLOW"; }
  };
  HashViewRunOptions o;
  // With a single digest the number of buffers in use depends on that one alone, and 60 blocks are
  // far more than the 11 buffers can hold.
  o.Enabled = {false, false, true};
  o.MakeDigest = [](int) { return std::make_unique<Slow>(); };
  auto run = HashViewRun::Start(std::make_unique<FakeSource>(60 * 1048576), 60 * 1048576, o);
  run->Join();
  EXPECT_EQ(run->Result(kHashSha1), "SLOW");
  EXPECT_LE(run->PeakBuffers(), kHashViewMaxBuffers);
  // The check above is the limit; this one shows that the reader really gets there, which relies
  // on eleven reads fitting into the first wait of 500 ms.
  EXPECT_EQ(run->PeakBuffers(), kHashViewMaxBuffers);
}

// Stop while the read blocks, and while every digest is busy with an
// endless file: the read is cancelled and every thread joined.
TEST(HashView, StopUnderLoadCancelsAndJoins) {
  // A stall at 0 blocks the very first read and one at 5 comes after five delivered blocks. With
  // -1 no read stalls, so reader and digests are at work when Stop arrives.
  for (int stall : {0, 5, -1}) {
    auto src = std::make_unique<FakeSource>(0);
    src->stall_at = stall;
    src->endless = true;
    int ended = 0;
    HashViewRunOptions o;
    o.OnEnded = [&ended] { ++ended; };
    // The run is told 2^40 bytes and the source has no end, so only Stop can finish it.
    auto run = HashViewRun::Start(std::move(src), int64_t(1) << 40, o);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(run->Ended());
    run->Stop();
    EXPECT_TRUE(run->Ended());
    // Stop has joined the threads by the time it returns, so the plain counter can be read here
    // without a lock. It must be exactly 1, as the end is reported once.
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(run->Outcome(), HashViewOutcome::Cancelled);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(run->Result(a), "");
    run->Stop();  // a second stop does nothing
  }
  // A run dropped by its owner after Stop, and runs one after the other.
  for (int i = 0; i < 5; ++i) {
    auto src = std::make_unique<FakeSource>(0);
    src->endless = true;
    auto run = HashViewRun::Start(std::move(src), int64_t(1) << 40, {});
    // There is no pause before this Stop, so it may come before the first read. Each run is
    // destroyed at the end of its pass, before the next one starts.
    run->Stop();
  }
}

// The platform reader: an existing file only; a missing one is not created.
TEST(HashView, FileReaderOpensOnlyExistingFiles) {
  const std::string dir = vktest::ScratchDir("hashview_open");
  HashViewFileSource f;
  uint32_t error = 0;
  EXPECT_FALSE(f.Open(vktest::Join(dir, "missing.bin"), error));
  // A failed open has to give a code, and the check after it shows that no empty file was left
  // behind.
  EXPECT_NE(error, 0u);
  EXPECT_FALSE(plat::Path_IsFile(vktest::Join(dir, "missing.bin")));
  EXPECT_FALSE(f.Open(dir, error)) << "a folder";
}

}  // namespace
