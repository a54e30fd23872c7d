#include "transfer/Peer_Torrent.h"

namespace vk {

void Peer_StopTorrent(NetContextRec&, uint8_t, uint8_t, TorrentRec*) {}
void Peer_RestartTorrentSession(NetContextRec&, TorrentRec&) {}
void Peer_OnTorrentCompleted(NetContextRec&, TorrentRec&) {}
void Net_HandOverFile(NetContextRec& ctx, FileSlot& slot) {
  if (!slot.is_open()) return;
  ctx.FilesToClose.push_back(std::move(slot));
  slot = FileSlot{};
}

}  // namespace vk
