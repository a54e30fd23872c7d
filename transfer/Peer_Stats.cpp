#include "transfer/Peer_Torrent.h"

namespace vk {

void Peer_PublishStats(NetContextRec&, TorrentRec&) {}
void Peer_ComputeAvailability(NetContextRec&, TorrentRec&) {}

}  // namespace vk
