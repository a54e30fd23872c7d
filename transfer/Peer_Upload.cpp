#include "transfer/Peer_Upload.h"

namespace vk {

uint8_t ChokeSortCount = 0;

void PeerUpload_OnPeerInterested(NetContextRec&) {}
void PeerUpload_RunChoker(NetContextRec&) {}
void PeerUpload_ApplyChokes(NetContextRec&, const std::vector<ChokeEntryRec>&, int32_t) {}
void PeerUpload_ConnectLeechers(NetContextRec&) {}

}  // namespace vk
