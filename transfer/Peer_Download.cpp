#include "transfer/Peer_Download.h"

namespace vk {

int32_t ConnectPassSecond = 0;
uint8_t BestPeerPicks = 0;

uint8_t PeerDownload_Step(NetContextRec&) { return 0; }
uint8_t PeerDownload_RequestNextBlock(NetContextRec&) { return 255; }
void PeerDownload_UpdateRequestLimits(NetContextRec&) {}
int32_t PeerDownload_SelectPeerForPiece(NetContextRec&, int32_t) { return -1; }
void PeerDownload_CheckRequestTimeouts(NetContextRec&) {}
void PeerDownload_CancelBlockRequest(NetContextRec&, PieceInProgressRec&, size_t) {}
void PeerDownload_SendInterestedIfNeeded(NetContextRec&) {}
uint8_t PeerDownload_StartPiece(NetContextRec&, int32_t) { return 0; }
int32_t PeerDownload_PickNextPiece(NetContextRec&) { return -2; }
int32_t PeerDownload_ListFilesByPriority(std::vector<int32_t>& out, const std::vector<FileRec>&, uint8_t) {
  out.clear();
  return 0;
}
int32_t PeerDownload_PickPieceInPriority(NetContextRec&, uint8_t, uint8_t) { return -1; }
int32_t PeerDownload_PickLocalPeerToConnect(NetContextRec&) { return -1; }
void PeerDownload_ConnectMorePeers(NetContextRec&) {}
void PeerDownload_RemovePiece(NetTorrentRec& t, const PieceInProgressRec& piece) {
  for (auto it = t.PiecesInProgress.begin(); it != t.PiecesInProgress.end(); ++it)
    if (&*it == &piece) {
      t.PiecesInProgress.erase(it);
      return;
    }
}

}  // namespace vk
