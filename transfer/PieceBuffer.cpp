#include "transfer/PieceBuffer.h"

#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace vk {

namespace {

constexpr size_t kSpares = 4;  // per size: enough for a piece in flight and the cache's turnover

struct Spare {
  size_t n;
  std::unique_ptr<uint8_t[]> block;
};

// Shared by the threads that take blocks (the network thread, in practice).
// No thread_local: this toolchain runs such destructors on freed memory.
std::mutex g_mu;
std::vector<Spare>& Spares() {  // g_mu held
  static std::vector<Spare> spares;
  return spares;
}

}  // namespace

std::unique_ptr<uint8_t[]> PieceBuffer_Take(size_t n, bool zero) {
  std::unique_lock<std::mutex> lock(g_mu);
  auto& spares = Spares();
  for (size_t i = spares.size(); i-- > 0;) {
    if (spares[i].n != n) continue;
    std::unique_ptr<uint8_t[]> b = std::move(spares[i].block);
    spares.erase(spares.begin() + static_cast<std::ptrdiff_t>(i));
    lock.unlock();
    if (zero) std::memset(b.get(), 0, n);
    return b;
  }
  lock.unlock();
  if (zero) return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[n]());
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[n]);
}

void PieceBuffer_Give(std::unique_ptr<uint8_t[]> block, size_t n) {
  if (!block) return;
  std::lock_guard<std::mutex> lock(g_mu);
  auto& spares = Spares();
  size_t same = 0;
  for (const Spare& s : spares) same += s.n == n ? 1 : 0;
  if (same >= kSpares) return;  // freed here
  // Blocks of another size (a torrent that went away) make room.
  if (spares.size() >= 2 * kSpares) spares.erase(spares.begin());
  spares.push_back({n, std::move(block)});
}

}  // namespace vk
