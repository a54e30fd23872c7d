// Upload slots: who of the interested peers we unchoke. Network thread only.
#pragma once
#include <cstdint>
#include <vector>

#include "core/Structures.h"

namespace vk {

struct ChokeEntryRec {
  int64_t TotalDown = 0;
  uint64_t Conn = 0;
  int32_t PeerIndex = 0;
};

void PeerUpload_OnPeerInterested(NetContextRec& ctx);
void PeerUpload_RunChoker(NetContextRec& ctx);
void PeerUpload_ApplyChokes(NetContextRec& ctx, const std::vector<ChokeEntryRec>& list, int32_t slots);
void PeerUpload_ConnectLeechers(NetContextRec& ctx);

}  // namespace vk
