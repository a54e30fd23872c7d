// Partly downloaded pieces and the best peers of a torrent, kept in its list
// record while it does not run and given back to the network side when it
// runs again.
#include "transfer/SavePiece.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/ConnectPump.h"
#include "core/Core.h"
#include "core/Torrent.h"
#include "peer/BlockPeer.h"
#include "peer/Peer.h"
#include "platform/net.h"
#include "platform/time.h"
#include "transfer/Peer_Download.h"
#include "transfer/Peer_Torrent.h"

namespace vk {

namespace {

// Upper limit in bytes for a stored peer id. The copy in SavePiece_SaveBestPeers is bounded by
// this value and not by the PeerId array, so the array must hold at least this many bytes.
constexpr size_t kSavedPeerIdMax = 52;

// Both passes of a save use this test. Bit 0 of SaveFlags asks for the torrent by itself; an
// at_exit of exactly 1 adds the torrents that are still downloading.
bool SelectedForSave(const NetTorrentRec& t, uint8_t at_exit) {
  return (t.SaveFlags & 1) != 0 || (at_exit == 1 && t.State == kStateDownloading);
}

// One bit per block, lowest bit first, the byte count rounded up: 10 blocks take 2 bytes, and
// block 9 is bit 1 of byte 1.
std::vector<uint8_t> ReceivedMask(const PieceInProgressRec& piece) {
  std::vector<uint8_t> mask((piece.Blocks.size() + 7) / 8, 0);
  for (size_t k = 0; k < piece.Blocks.size(); ++k)
    if (piece.Blocks[k].Received) mask[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
  return mask;
}

// A block past the end of the mask counts as not received, so a short mask is not read out of
// range.
bool MaskHas(const std::vector<uint8_t>& mask, size_t k) {
  return k / 8 < mask.size() && (mask[k / 8] >> (k % 8)) & 1;
}

// Writes the received blocks of every piece in progress of the current
// torrent; the pieces leave memory either way. Returns the records made.
int SavePieces(NetContextRec& ctx, NetTorrentRec& t) {
  int made = 0;
  const PieceGeometry g = t.Geometry();
  for (PieceInProgressRec& piece : t.PiecesInProgress) {
    if (piece.Blocks.empty() || !piece.Buffer) continue;
    // The writer takes the piece's parts from the file table: the buffer
    // must really be that piece's size.
    if (piece.PieceSize <= 0 || piece.PieceSize != g.PieceSize(piece.PieceIndex)) continue;
    std::vector<uint8_t> mask = ReceivedMask(piece);
    // The record is made only after the write has succeeded, so no mask claims blocks of a failed
    // write. The writer gets the mask by pointer, hence the move into the record comes afterwards.
    const uint8_t code = Peer_WritePiece(ctx, piece.PieceIndex, piece.Buffer.get(), piece.PieceSize, 1, &mask);
    if (code == kWriteOk) {
      SavedPartialPieceRec& rec = t.SavedPartialPieces.emplace_back();
      rec.PieceIndex = piece.PieceIndex;
      rec.PieceSize = piece.PieceSize;
      rec.BlockMask = std::move(mask);
      t.RestorePending = 1;
      ++made;
    }
    piece.Buffer.reset();
  }
  t.PiecesInProgress.clear();
  // The handles are passed on after the last piece is written, and also when no record was made.
  for (FileRec& f : t.FilesInfo.Map.Files) {
    Net_HandOverFile(ctx, f.FileHandle);
    f.OpenForWrite = 0;
  }
  Net_HandOverFile(ctx, t.PieceFile.File);
  return made;
}

void MoveToRecords(NetContextRec& ctx, uint8_t at_exit) {
  // On a timeout nothing moves: the records stay in the network copy and bit 0 of SaveFlags stays
  // set. Once locked, the loop must not return early, because the mutex is released by hand at the
  // end.
  if (!Sync_TryLockMutexTimeout(TorrentListMutex, 800)) return;
  for (NetTorrentRec& t : ctx.Torrents.Items) {
    if (!SelectedForSave(t, at_exit)) continue;
    // Cleared before the next test, so the request is used up even when the torrent has nothing to
    // move.
    t.SaveFlags &= static_cast<uint8_t>(~1u);
    if (t.RestorePending != 1 || t.SavedPartialPieces.empty()) continue;
    TorrentRec* record = nullptr;
    for (TorrentRec& r : Torrents.Items)
      if (r.Meta.InfoHashHex == t.Key) {
        record = &r;
        break;
      }
    if (!record) {
      t.SavedPartialPieces.clear();
      continue;
    }
    record->SavedPieces.clear();
    // Splicing relinks the list nodes without copying the masks and leaves the network copy's list
    // empty.
    record->SavedPieces.splice(record->SavedPieces.end(), t.SavedPartialPieces);
    record->Swarm.PeerRows.clear();
    record->PieceRows.clear();
  }
  TorrentListMutex.unlock();
}

std::list<PeerRec>::iterator FindPeer(NetTorrentRec& t, int32_t ip, uint16_t port) {
  return std::find_if(t.Peers.begin(), t.Peers.end(),
                      [&](const PeerRec& p) { return p.Ip == ip && p.Port == port; });
}

// The limits any connect request of the torrent obeys, and no second
// request for the same address and port.
bool MayQueueConnect(const NetContextRec& ctx, const NetTorrentRec& t, const PeerRec& p) {
  const auto& requests = NetShared.ConnectRequestList;
  const auto& done = NetShared.ConnectedList;
  const SettingsRec& s = ctx.Settings;
  if (t.ConnectedPeers >= s.MaxPeer || t.ConnectedPeers >= ctx.TorrentConnShare) return false;
  // The queue is shared by all torrents, so this length is a global limit, and the comparison
  // below needs TorrentKey as well as the address.
  const int64_t queued = static_cast<int64_t>(requests.size());
  if (queued >= s.peer_CurnConnect || queued >= kPeerMaxConnectQueue) return false;
  auto same = [&](const auto& r) { return r.TorrentKey == t.Key && r.IpText == p.IpText && r.Port == p.Port; };
  return std::none_of(requests.begin(), requests.end(), same) && std::none_of(done.begin(), done.end(), same);
}

}  // namespace

// Writes the pieces of all selected torrents first and takes the list lock only afterwards, so no
// disk write happens under it. The cursor is put back because each torrent is made current in
// turn.
uint8_t SavePiece_SavePartialPieces(NetContextRec& ctx, uint8_t at_exit) {
  const auto saved = ctx.Torrents.Cursor;
  int made = 0;
  for (auto it = ctx.Torrents.begin(); it != ctx.Torrents.end(); ++it) {
    if (!SelectedForSave(*it, at_exit)) continue;
    // Records left from an earlier save would otherwise be moved together with the new ones.
    it->SavedPartialPieces.clear();
    it->RestorePending = 0;
    // The writer works on the current torrent.
    ctx.Torrents.Cursor = it;
    made += SavePieces(ctx, *it);
  }
  ctx.Torrents.Cursor = saved;
  if (made > 0) MoveToRecords(ctx, at_exit);
  return 0;
}

// Keeps the reachable peers with the highest PeakDownRate, equal rates in list order: of 30
// reachable peers the best 21 are stored. With none reachable it returns before the clear, so the
// peers saved earlier survive.
uint8_t SavePiece_SaveBestPeers(NetContextRec& ctx, TorrentRec& record) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return 0;
  std::vector<const PeerRec*> reachable;
  for (const PeerRec& p : t->Peers.Items)
    if (p.Reachable == 1) reachable.push_back(&p);
  if (reachable.empty()) return 0;
  std::stable_sort(reachable.begin(), reachable.end(),
                   [](const PeerRec* a, const PeerRec* b) { return a->PeakDownRate > b->PeakDownRate; });
  record.SavedPeers.clear();
  const size_t n = std::min<size_t>(reachable.size(), kSavedPeersMax);
  for (size_t k = 0; k < n; ++k) {
    const PeerRec& p = *reachable[k];
    SavedPeerRec& s = record.SavedPeers.emplace_back();
    s.Ip = p.Ip;
    s.Port = p.Port;
    const size_t len = std::min(p.PeerIdText.size(), kSavedPeerIdMax);
    s.PeerIdLength = static_cast<uint16_t>(len);
    std::memcpy(s.PeerId.data(), p.PeerIdText.data(), len);
  }
  return 0;
}

// Turns each saved record back into a piece in progress of the current torrent. A record that
// fails a check is skipped, and all are dropped at the end, so each gets one attempt.
uint8_t SavePiece_RestorePartialPieces(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return 0;
  const PieceGeometry g = t->Geometry();
  for (const SavedPartialPieceRec& saved : t->SavedPartialPieces) {
    const int32_t index = saved.PieceIndex;
    const int64_t size = g.PieceSize(index);
    if (size <= 0 || saved.PieceSize != size) continue;
    // A piece already on disk, or already being fetched, must not get a
    // second record (it would be written and counted twice).
    if (Torrent_GetPieceBit(t->FilesInfo.Map.HaveBits, index)) continue;
    if (std::any_of(t->PiecesInProgress.begin(), t->PiecesInProgress.end(),
                    [&](const PieceInProgressRec& p) { return p.PieceIndex == index; }))
      continue;
    // Read before the piece is started, so a failed read leaves no empty piece behind.
    std::unique_ptr<uint8_t[]> bytes = Peer_ReadPiece(ctx, index, 0, saved.PieceSize, 1);
    if (!bytes) continue;
    const size_t before = t->PiecesInProgress.size();
    // The list must have grown by exactly one; otherwise back() could be another piece, and its
    // buffer would be overwritten.
    if (PeerDownload_StartPiece(ctx, index) != 1 || t->PiecesInProgress.size() != before + 1) continue;
    PieceInProgressRec& piece = t->PiecesInProgress.back();
    if (piece.PieceIndex != index || piece.PieceSize != saved.PieceSize || !piece.Buffer) {
      PeerDownload_RemovePiece(*t, piece);
      continue;
    }
    ctx.Now = TransferEnv.LocalNow ? TransferEnv.LocalNow() : plat::Time_LocalNow();
    piece.LastActivity = ctx.Now;
    // The whole piece is copied, gaps included; only the blocks marked below count as received.
    std::memcpy(piece.Buffer.get(), bytes.get(), static_cast<size_t>(saved.PieceSize));
    bytes.reset();
    for (size_t k = 0; k < piece.Blocks.size(); ++k) {
      if (!MaskHas(saved.BlockMask, k)) continue;
      BlockRec& b = piece.Blocks[k];
      b.Received = 1;
      b.Sender = 0;
      b.QueuedTime = ctx.Now;
      b.SentTime = ctx.Now;
    }
  }
  t->SavedPartialPieces.clear();
  return 0;
}

uint8_t SavePiece_RestoreSavedPeers(NetContextRec& ctx, TorrentRec& record) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return 0;
  // Peer_AddByIp makes the new peer current, so the cursor is kept and put back at the end.
  const auto saved_cursor = t->Peers.Cursor;
  auto& requests = NetShared.ConnectRequestList;
  for (const SavedPeerRec& s : record.SavedPeers) {
    if (!BlockPeer_PassesIpFilter(ctx, s.Ip) || !BlockPeer_IsIpNotBanned(ctx, s.Ip)) continue;
    auto found = FindPeer(*t, s.Ip, s.Port);
    PeerRec* peer = nullptr;
    if (found != t->Peers.end()) {
      peer = &*found;
    } else if (Peer_AddByIp(ctx, s.Ip) == 1) {
      peer = t->Peers.Current();
      peer->Ip = s.Ip;
      peer->Port = s.Port;
      peer->IpText = plat::Net_AddrText(static_cast<uint32_t>(s.Ip));
      // The stored length is limited by the array, so a larger value cannot read past it.
      const size_t len = std::min<size_t>(s.PeerIdLength, s.PeerId.size());
      peer->PeerIdText.assign(reinterpret_cast<const char*>(s.PeerId.data()), len);
      Peer_UpdateLocalFlag(ctx);
    }
    if (!peer || peer->Conn != 0 || !MayQueueConnect(ctx, *t, *peer)) continue;
    ConnectRequestRec req;
    req.TorrentKey = t->Key;
    req.IpText = peer->IpText;
    req.Port = peer->Port;
    req.Taken = 0;
    // Goes in second place, behind the request already at the head. Later peers land before
    // earlier ones: with H queued, adding A and then B gives H, B, A.
    requests.insert(requests.empty() ? requests.end() : std::next(requests.begin()), std::move(req));
  }
  t->Peers.Cursor = saved_cursor;
  return 0;
}

}  // namespace vk
