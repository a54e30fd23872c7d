// Endgame: once nothing new can be started and most of the wanted bytes are
// verified, every missing block is asked of up to two more peers, the
// fastest first; the first copy to arrive is kept and the other requesters
// are sent cancel.
#include "transfer/EndgameMode.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "peer/Peer.h"
#include "peer/Peer_IO.h"

namespace vk {

namespace {

constexpr int32_t kRequestLength = 17;
constexpr double kStartPercent = 90.0;
constexpr int kExtraRequesters = 2;

using PeerIt = CursorList<PeerRec>::iterator;

// Cancel for the block to the peer of conn, if it is still ours.
void CancelWith(NetContextRec& ctx, NetTorrentRec& t, uint64_t conn, int32_t index, const BlockRec& b) {
  const PeerIt it = t.PeerOf(conn);
  if (it == t.Peers.end()) return;
  t.Peers.Cursor = it;
  Peer_SendCancel(ctx, index, b.Begin, b.Length);
}

}  // namespace

void Endgame_CheckStart(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t || t->Endgame == 1) return;
  const int64_t wanted = t->FilesInfo.WantedBytes;
  const int64_t have = t->FilesInfo.HaveBytes;
  if (wanted - have <= 0 || have <= 0) return;
  const double r = static_cast<double>(wanted) / static_cast<double>(have);
  if (r > 0 && 100.0 / r >= kStartPercent) {
    t->Endgame = 1;
    Endgame_RequestAllPending(ctx);
  }
}

void Endgame_RequestAllPending(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return;
  for (PieceInProgressRec& piece : t->PiecesInProgress)
    for (size_t k = 0; k < piece.Blocks.size(); ++k)
      if (!piece.Blocks[k].Received) Endgame_RequestBlockFromOthers(ctx, piece.Blocks[k].Requester, piece, k);
}

void Endgame_RequestBlockFromOthers(NetContextRec& ctx, uint64_t requester, PieceInProgressRec& piece, size_t k) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t || k >= piece.Blocks.size()) return;
  BlockRec& block = piece.Blocks[k];
  const auto saved = t->Peers.Cursor;
  std::vector<PeerIt> candidates;
  for (PeerIt it = t->Peers.begin(); it != t->Peers.end(); ++it)
    if (it->Conn && it->Conn != requester && it->PeerChoking == 0 &&
        static_cast<int32_t>(it->Outstanding) < static_cast<int32_t>(it->RequestQuota) + 2)
      candidates.push_back(it);
  // Fastest first; equal rates keep list order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const PeerIt& a, const PeerIt& b) { return a->DownRate > b->DownRate; });
  int asked = 0;
  for (const PeerIt& it : candidates) {
    if (!it->Conn) continue;
    WireBlock msg = Peer_BuildRequest(piece.PieceIndex, block.Begin, block.Length);
    if (!msg) continue;
    t->Peers.Cursor = it;
    const uint64_t conn = it->Conn;
    // A refusal may have dropped the peer; it is passed over.
    if (Peer_QueueMessage(ctx, std::move(msg), kRequestLength) != 1 || it->Conn != conn) continue;
    ++it->RequestsSent;
    ++it->Outstanding;
    it->Status = 1;
    block.DupRequesters[asked] = conn;
    if (++asked == kExtraRequesters) break;
  }
  t->Peers.Cursor = saved;
}

uint8_t Endgame_OnBlockReceived(NetContextRec& ctx, PieceInProgressRec& piece, size_t k, uint64_t sender) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t || t->Endgame != 1 || k >= piece.Blocks.size()) return 0;
  const BlockRec& block = piece.Blocks[k];
  const auto saved = t->Peers.Cursor;
  // Copies: a cancel that drops a peer releases its blocks.
  const uint64_t main = block.Requester;
  const std::array<uint64_t, 2> extra = block.DupRequesters;
  uint8_t result = 0;
  if (sender != 0 && main == sender)
    result = 1;
  else
    CancelWith(ctx, *t, main, piece.PieceIndex, block);
  for (uint64_t conn : extra) {
    if (conn == 0) continue;
    if (conn == sender)
      result = 1;
    else if (conn != main)  // the main requester had its cancel above
      CancelWith(ctx, *t, conn, piece.PieceIndex, block);
  }
  t->Peers.Cursor = saved;
  return result;
}

}  // namespace vk
