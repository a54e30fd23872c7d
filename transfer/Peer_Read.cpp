#include "transfer/Peer_Torrent.h"

namespace vk {

std::unique_ptr<uint8_t[]> Peer_ReadPiece(NetContextRec&, int32_t, int32_t, int32_t, uint8_t) { return nullptr; }
void Peer_CachePiece(NetContextRec&, int32_t, const uint8_t*) {}
std::unique_ptr<uint8_t[]> Peer_ReadCachedBlock(NetContextRec&, int32_t, int32_t, int32_t, CacheRead& result) {
  result = CacheRead::NotCached;
  return nullptr;
}

}  // namespace vk
