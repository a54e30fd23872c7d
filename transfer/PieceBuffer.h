// Piece-sized memory blocks for the network thread, handed back and taken
// again instead of freed and allocated: a fresh block of a megabyte costs a
// page fault per page (and, on Windows, a mapping of its own).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vk {

// A block of n bytes, zeroed when zero; none when memory is short. Any
// thread may take and give.
std::unique_ptr<uint8_t[]> PieceBuffer_Take(size_t n, bool zero);
// Hands a block of n bytes back (it is freed when enough of that size wait).
void PieceBuffer_Give(std::unique_ptr<uint8_t[]> block, size_t n);

}  // namespace vk
