/*
 * Hashes one file with several digests at once while reading it a single time. A reader thread
 * appends blocks to a bounded queue, and one thread per chosen digest works through every block; a
 * block leaves the queue when all active digests have marked it. The mutex m_ guards the queue and
 * the flags, work_ wakes the digest threads and room_ wakes the reader. The owner calls Start, may
 * poll Processed, and reads the results after Join; Stop abandons the run early. Whichever thread
 * ends last reports the end.
 */
#include "tools/model/HashView.h"

#include <cmath>
#include <cstdio>
#include <new>
#include <system_error>

#include "platform/digest.h"

namespace vk {

namespace {

std::string Upper(std::string hex) {
  for (char& c : hex)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return hex;
}

// The checksum so far is passed back in with each block, so the block boundaries do not affect the
// result. The output is padded to eight digits: 0xAB gives "000000AB".
class Crc32Digest final : public HashViewDigest {
 public:
  void Update(const uint8_t* data, size_t n) override { crc_ = plat::Crc32(crc_, data, n); }
  std::string HexUpper() override {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(crc_));
    return buf;
  }

 private:
  uint32_t crc_ = 0;
};

// ok() has to be asked before the first Update. HexUpper finishes the hash, so it is called once,
// after the last block.
class LibDigest final : public HashViewDigest {
 public:
  explicit LibDigest(plat::Hasher::Algo a) : h_(a) {}
  bool ok() const { return h_.ok(); }
  void Update(const uint8_t* data, size_t n) override { h_.Update(data, n); }
  std::string HexUpper() override { return Upper(h_.FinishHex()); }

 private:
  plat::Hasher h_;
};

// Memory from the aligned operator new[] must go back through the matching aligned delete with the
// same alignment; a plain delete[] would be undefined behaviour.
void FreeAligned(uint8_t* p) { ::operator delete[](p, std::align_val_t(plat::kSequentialAlign)); }

// Returns null when memory runs out instead of throwing: an exception leaving the reader thread
// would end the program.
uint8_t* AllocAligned(size_t n) {
  return static_cast<uint8_t*>(::operator new[](n, std::align_val_t(plat::kSequentialAlign), std::nothrow));
}

}  // namespace

// Bytes that arrived count as data whatever the error code says. The end has two forms, 0 bytes
// without an error and a negative count with the end-of-file code; 0 bytes with an error is a
// failure.
HashViewReadKind HashView_ClassifyRead(int64_t got, uint32_t error) {
  if (got > 0) return HashViewReadKind::Data;
  if ((got == 0 && error == 0) || (got < 0 && error == plat::kReadErrEndOfFile)) return HashViewReadKind::End;
  return HashViewReadKind::Error;
}

// Any index other than CRC32 and MD5 gives SHA-1. Null means that the library could not set up the
// hash, and DigestThread then drops out.
std::unique_ptr<HashViewDigest> HashView_MakeDigest(int algo) {
  if (algo == kHashCrc32) return std::make_unique<Crc32Digest>();
  auto d = std::make_unique<LibDigest>(algo == kHashMd5 ? plat::Hasher::kMd5 : plat::Hasher::kSha1);
  if (!d->ok()) return nullptr;
  return d;
}

HashViewRun::HashViewRun(std::unique_ptr<HashViewSource> file, int64_t size, HashViewRunOptions options)
    : options_(std::move(options)), size_(size), file_(std::move(file)) {
  // active_ starts as a copy because a digest that cannot be made is taken out of it later, while
  // options_.Enabled keeps the original choice.
  active_ = options_.Enabled;
  if (!options_.MakeDigest) options_.MakeDigest = HashView_MakeDigest;
}

std::shared_ptr<HashViewRun> HashViewRun::Start(std::unique_ptr<HashViewSource> file, int64_t size,
                                                HashViewRunOptions options) {
  std::shared_ptr<HashViewRun> run(new HashViewRun(std::move(file), size, std::move(options)));
  auto start = [&run](std::thread& t, std::function<void()> body) {
    if (run->options_.StartThread) return run->options_.StartThread(t, std::move(body));
    try {
      t = std::thread(std::move(body));
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  // Each thread keeps the run alive until it has ended.
  int intended = 1, started = 0;
  for (bool on : run->options_.Enabled) intended += on ? 1 : 0;
  // The full count is set before the first thread starts. Counting up one by one would let a quick
  // thread bring it to zero and report the end too early. With all three digests it is 4, the
  // reader included.
  run->live_ = intended;
  bool ok = start(run->threads_[0], [r = run] { r->ReaderThread(); });
  started += ok ? 1 : 0;
  for (int a = 0; a < kHashAlgoCount && ok; ++a) {
    if (!run->options_.Enabled[static_cast<size_t>(a)]) continue;
    // Slot 0 belongs to the reader, so digest a uses slot a + 1; the slots of digests not chosen
    // stay empty.
    ok = start(run->threads_[static_cast<size_t>(a) + 1], [r = run, a] { r->DigestThread(a); });
    started += ok ? 1 : 0;
  }
  if (!ok) {
    {
      std::lock_guard<std::mutex> g(run->m_);
      run->start_failed_ = true;
    }
    // The threads that never started count as ended.
    const int missing = intended - started;
    // fetch_sub gives the value before the subtraction. If SHA-1 alone of three fails to start,
    // missing is 1 and the other threads still count down to the end. If the reader fails, missing
    // is 4 and equals the old count: no thread is left to set ended_, so it is set here, without a
    // call to OnEnded.
    if (run->live_.fetch_sub(missing) == missing) run->ended_ = true;
    run->Stop();
  }
  return run;
}

HashViewRun::~HashViewRun() {
  // The last reference may be a thread of the run itself: it is ending and
  // cannot join itself; the others have ended before it (see ThreadEnded).
  for (auto& t : threads_)
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
}

// Blocks until every thread has ended, so it must not be called from a thread of the run. The
// flags are set before the read is cancelled, so that the reader sees stop_ when its read breaks
// off and does not record an error.
void HashViewRun::Stop() {
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
    cancelled_ = true;
  }
  {
    // The reader closes the file under the same mutex, so Cancel either reaches an open file or
    // finds the pointer empty.
    std::lock_guard<std::mutex> g(file_mutex_);
    if (file_) file_->Cancel();
  }
  work_.notify_all();
  room_.notify_all();
  Join();
}

// The mutex lets several callers in one after another; later ones find nothing joinable. OnEnded
// must not call this, as it runs on a thread that would then wait for itself.
void HashViewRun::Join() {
  std::lock_guard<std::mutex> g(join_mutex_);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

// The order ranks the causes: a failed start also sets the cancel flag through Stop but must still
// read as NotStarted, and a cancelled run is not reported as failed.
HashViewOutcome HashViewRun::Outcome() const {
  std::lock_guard<std::mutex> g(m_);
  if (start_failed_) return HashViewOutcome::NotStarted;
  if (!ended_.load()) return HashViewOutcome::Running;
  if (cancelled_) return HashViewOutcome::Cancelled;
  if (error_) return HashViewOutcome::Failed;
  return HashViewOutcome::Done;
}

void HashViewRun::ThreadEnded() {
  // The old value 1 marks the last thread. ended_ is set before the callback, so that whoever is
  // notified no longer sees the run as Running.
  if (live_.fetch_sub(1) == 1) {
    ended_ = true;
    if (options_.OnEnded) options_.OnEnded();
  }
}

// The caller holds m_. Each digest takes blocks in file order, so looking at the front is enough:
// if MD5 has done three blocks and SHA-1 one, only the first leaves.
void HashViewRun::FreeDoneBuffers() {
  while (!buffers_.empty()) {
    const Buffer& b = buffers_.front();
    bool all = true;
    for (int a = 0; a < kHashAlgoCount; ++a)
      if (active_[static_cast<size_t>(a)] && !b.Done[static_cast<size_t>(a)]) all = false;
    if (!all) break;
    // Counts bytes that every active digest has consumed, not bytes read, so progress follows the
    // slowest digest.
    processed_ += b.Size;
    // The block is kept for the reader's next read: no fresh pages to fault in.
    if (spare_.size() < kHashViewMaxBuffers) spare_.push_back(std::move(buffers_.front().Data));
    buffers_.pop_front();
  }
  room_.notify_one();
}

void HashViewRun::ReaderThread() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_);
      // Bounds the memory when reading outruns hashing. Only this thread adds blocks, so the room
      // found here is still there after the lock is released.
      room_.wait(lock, [this] { return stop_ || buffers_.size() < kHashViewMaxBuffers; });
      if (stop_) break;
    }
    Buffer b;
    {
      std::lock_guard<std::mutex> g(m_);
      if (!spare_.empty()) {
        b.Data = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!b.Data) b.Data = {AllocAligned(kHashViewBlockSize), FreeAligned};
    if (!b.Data) {
      std::lock_guard<std::mutex> g(m_);
      error_ = true;
      break;
    }
    uint32_t error = 0;
    // Read without holding m_, so that the digest threads go on with queued blocks during a slow
    // read.
    const int64_t got = file_->Read(b.Data.get(), kHashViewBlockSize, error);
    const HashViewReadKind kind = HashView_ClassifyRead(got, error);
    std::lock_guard<std::mutex> g(m_);
    if (stop_) break;  // stopped while reading: nothing of this read counts
    if (kind == HashViewReadKind::End) break;
    if (kind == HashViewReadKind::Error) {
      error_ = true;
      break;
    }
    b.Size = static_cast<uint32_t>(got);
    for (int a = 0; a < kHashAlgoCount; ++a) b.Done[static_cast<size_t>(a)] = !active_[static_cast<size_t>(a)];
    buffers_.push_back(std::move(b));
    if (buffers_.size() > peak_buffers_) peak_buffers_ = buffers_.size();
    work_.notify_all();
  }
  {
    std::lock_guard<std::mutex> g(m_);
    // Without cancelled_ or error_, this flag means only that no more blocks will come: the digest
    // threads first empty the queue and then finish.
    stop_ = true;
  }
  work_.notify_all();
  {
    std::lock_guard<std::mutex> g(file_mutex_);
    file_.reset();  // the reader closes the file it read
  }
  ThreadEnded();
}

void HashViewRun::DigestThread(int algo) {
  const size_t k = static_cast<size_t>(algo);
  std::unique_ptr<HashViewDigest> digest = options_.MakeDigest(algo);
  if (!digest) {
    // It drops out: its buffers count as consumed, the others go on.
    std::lock_guard<std::mutex> g(m_);
    active_[k] = false;
    results_[k] = kMsgHashViewFailed;
    FreeDoneBuffers();
  } else {
    bool finished = false;
    for (;;) {
      // Used after the lock is released. Adding at the back and removing at the front leave
      // pointers to the other queued blocks valid.
      Buffer* next = nullptr;
      {
        std::unique_lock<std::mutex> lock(m_);
        // Cancel and error come first and abandon blocks still queued. Next comes the oldest block
        // this digest has not done; stop_ counts only when there is none, or the tail of the file
        // would be missing from the hash.
        work_.wait(lock, [&] {
          if (cancelled_ || error_) return true;
          for (Buffer& b : buffers_)
            if (!b.Done[k]) {
              next = &b;
              return true;
            }
          return stop_;
        });
        if (cancelled_ || error_) break;
        if (!next) {
          finished = true;  // the reader is done and every buffer is consumed
          break;
        }
      }
      // The buffer stays while its flag for this digest is 0.
      digest->Update(next->Data.get(), next->Size);
      // The lock is taken again only for the flag; hashing itself runs outside it, so the digests
      // can work on one block in parallel.
      std::lock_guard<std::mutex> g(m_);
      next->Done[k] = true;
      FreeDoneBuffers();
    }
    // Each thread writes only its own slot, so no lock is needed as long as readers join first. A
    // cancelled or failed run stores no partial hash.
    if (finished) results_[k] = digest->HexUpper();
  }
  ThreadEnded();
}

// The size check avoids dividing by zero for an empty file. The result is rounded to the nearest
// percent: 2 of 3 bytes give 67.
int HashView_ProgressPercent(int64_t processed, int64_t size) {
  if (processed <= 0 || size <= 0) return 0;
  return static_cast<int>(std::lround(100.0 * static_cast<double>(processed) / static_cast<double>(size)));
}

// Two ticks make a second, so 5 ticks show 2. The bytes of one half-second tick are cut to whole
// units of 1048576 and then doubled: 52428800 bytes give 50 and show as 100.
std::string HashView_StatusText(int32_t ticks, int64_t processed, int64_t last_processed) {
  return std::to_string(ticks / 2) + " сек.  " + std::to_string((processed - last_processed) / 1048576 * 2) +
         " МБ/с.";
}

}  // namespace vk
