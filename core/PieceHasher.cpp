#include "core/PieceHasher.h"

#include <algorithm>
#include <utility>

#include "platform/digest.h"

namespace vk {

namespace {
constexpr size_t kBufferBytes = 64u << 20;
constexpr size_t kMostWorkers = 8;
}  // namespace

PieceHasher::PieceHasher(size_t piece_capacity) : capacity_(std::max<size_t>(piece_capacity, 1)) {
  const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  // With 16 MiB pieces, 64 / 16 allows 4 workers and so 6 buffers; above 64 MiB the quotient is 0
  // and is raised to 1.
  max_workers_ = std::min({cores, kMostWorkers, std::max<size_t>(kBufferBytes / capacity_, 1)});
  // One buffer per worker, one being read, one waiting to be taken.
  max_buffers_ = max_workers_ + 2;
}

PieceHasher::~PieceHasher() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  // Join before deleting: a worker may still be inside Run, using its job without the lock.
  for (std::thread& t : workers_) t.join();
  for (Job* j : jobs_) delete j;
}

uint8_t* PieceHasher::Buffer() {
  // A buffer not yet submitted is handed out again; Submit empties current_, which makes the next
  // call look further.
  if (current_.size() == capacity_) return current_.data();
  if (!free_.empty()) {
    current_ = std::move(free_.back());
    free_.pop_back();
  } else if (buffers_made_ < max_buffers_) {
    current_.assign(capacity_, 0);
    ++buffers_made_;
  } else {
    return nullptr;
  }
  return current_.data();
}

// Runs with mu_ held, as it reads both queues.
void PieceHasher::StartWorkers() {
  // A worker per piece in flight, up to the bound; none for a single piece.
  const size_t want = std::min(max_workers_, todo_.size() + workers_.size());
  while (workers_.size() < want && jobs_.size() > 1) {
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (...) {
      break;  // hashed by the caller in Take
    }
  }
}

void PieceHasher::Submit(int64_t tag, int kind, size_t size, std::vector<FilePart> parts) {
  Job* j = new Job;
  j->parts = std::move(parts);
  j->r.tag = tag;
  j->r.kind = kind;
  j->r.hashed = true;
  j->r.size = static_cast<int64_t>(std::min(size, capacity_));
  j->data = std::move(current_);
  current_.clear();
  {
    std::lock_guard<std::mutex> g(mu_);
    jobs_.push_back(j);
    todo_.push_back(j);
    StartWorkers();
  }
  work_cv_.notify_one();
}

void PieceHasher::Mark(int64_t tag, int kind) {
  Job* j = new Job;
  j->r.tag = tag;
  j->r.kind = kind;
  j->done = true;
  // No notify is needed: the job is already done when Take looks at it.
  std::lock_guard<std::mutex> g(mu_);
  jobs_.push_back(j);
}

void PieceHasher::Run(Job& j) {
  for (const FilePart& p : j.parts) {
    if (p.n <= 0) continue;
    if (!p.file || p.at + static_cast<size_t>(p.n) > j.data.size() ||
        p.file->read_at(j.data.data() + p.at, p.n, p.pos) != p.n) {
      j.r.short_read = true;
      break;
    }
  }
  j.parts.clear();  // the files close with their last piece
  if (!j.r.short_read) j.r.hex = plat::Sha1Hex(j.data.data(), static_cast<size_t>(j.r.size));
}

void PieceHasher::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stop_ || !todo_.empty(); });
    if (stop_) return;
    Job* j = todo_.front();
    todo_.pop_front();
    // Hashing runs unlocked, so other workers and the caller can go on meanwhile.
    lock.unlock();
    Run(*j);
    lock.lock();
    j->done = true;
    done_cv_.notify_all();
  }
}

PieceHasher::Result PieceHasher::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  Job* j = jobs_.front();
  if (!j->done && workers_.empty()) {
    // No worker (one piece, or none could start): hash it here.
    todo_.erase(std::find(todo_.begin(), todo_.end(), j));
    lock.unlock();
    Run(*j);
    lock.lock();
    j->done = true;
  }
  done_cv_.wait(lock, [j] { return j->done; });
  jobs_.pop_front();
  lock.unlock();
  Result r = std::move(j->r);
  // Markers carry no data, and capacity_ is at least 1, so they add nothing to free_.
  if (j->data.size() == capacity_) free_.push_back(std::move(j->data));
  delete j;
  return r;
}

}  // namespace vk
