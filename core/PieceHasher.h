// SHA-1 of pieces on worker threads: the caller fills a buffer (or names
// the file parts the worker reads into it itself), hands it in, and takes
// the results back in the order it handed them in. Markers without data keep
// their place among the pieces, for steps that must happen in piece order.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"

namespace vk {

class PieceHasher {
 public:
  struct Result {
    int64_t tag = 0;
    int kind = 0;          // as handed in; markers keep theirs
    bool hashed = false;   // a piece (not a marker)
    std::string hex;       // lower-case SHA-1 of the piece; empty after a short read
    int64_t size = 0;      // bytes hashed
    bool short_read = false;
  };
  // Bytes the worker reads into the buffer before it hashes: n bytes of the
  // file at pos, to the buffer's offset at.
  struct FilePart {
    std::shared_ptr<plat::File> file;
    int64_t pos = 0;
    int64_t n = 0;
    size_t at = 0;
  };

  // piece_capacity: the largest piece; the workers and the buffers in
  // flight are bounded by the cores and by about 64 MiB of buffers.
  explicit PieceHasher(size_t piece_capacity);
  ~PieceHasher();  // drops what was not taken and stops the workers
  PieceHasher(const PieceHasher&) = delete;
  PieceHasher& operator=(const PieceHasher&) = delete;

  // The buffer to fill next (piece_capacity bytes), or nullptr while every
  // buffer is in flight: take a result first.
  uint8_t* Buffer();
  // Hands in the buffer from Buffer() with size bytes of one piece, parts
  // of them still to be read from files.
  void Submit(int64_t tag, int kind, size_t size, std::vector<FilePart> parts = {});
  // A marker: comes back in order, without a hash.
  void Mark(int64_t tag, int kind);
  // Whether a result waits to be taken (done or not).
  bool Pending() const { return !jobs_.empty(); }
  // The oldest result, waiting until it is done. Only while Pending().
  Result Take();

 private:
  struct Job {
    Result r;
    std::vector<uint8_t> data;
    std::vector<FilePart> parts;
    bool done = false;
  };
  static void Run(Job& j);
  void Work();
  void StartWorkers();

  size_t capacity_;
  size_t max_buffers_;
  size_t max_workers_;
  std::vector<std::vector<uint8_t>> free_;  // buffers not in flight
  size_t buffers_made_ = 0;
  std::vector<uint8_t> current_;            // the one Buffer() handed out

  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<Job*> jobs_;    // in hand-in order; owned here
  std::deque<Job*> todo_;    // waiting for a worker
  std::vector<std::thread> workers_;
  bool stop_ = false;
};

}  // namespace vk
