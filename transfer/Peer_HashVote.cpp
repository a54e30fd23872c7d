#include "transfer/Peer_Download.h"

namespace vk {

void PeerDownload_StartHashVote(NetContextRec&, PieceInProgressRec&) {}
void PeerDownload_BanPeer(NetContextRec&, uint64_t) {}
void PeerDownload_RemovePeerFromHashVotes(NetContextRec&) {}
void PeerDownload_DecideHashVote(NetContextRec&, HashVoteRec&) {}
uint8_t PeerDownload_IsPieceUnderHashVote(NetContextRec&, int32_t) { return 0; }
uint8_t PeerDownload_OnHashVoteBlock(NetContextRec&, int32_t, int32_t, int32_t, uint64_t, const uint8_t*) {
  return 0;
}
void PeerDownload_ExpireHashVotes(NetContextRec&) {}

}  // namespace vk
