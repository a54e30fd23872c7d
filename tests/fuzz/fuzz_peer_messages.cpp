// Arbitrary bytes from a hostile peer into the message loop of one connected
// peer. The first byte sets the torrent (piece count, state, endgame, who we
// choke); the second the sizes of the reads the rest arrives in. After every
// read the peer's records must still be consistent; a peer that was
// disconnected is connected again so that the rest is still read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/Torrent.h"
#include "peer/Peer.h"
#include "peer/Peer_IO.h"

namespace {

constexpr uint64_t kConn = 0x7F00000000ull;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Connect(vk::NetContextRec& ctx, vk::NetTorrentRec& t, vk::PeerRec& p) {
  p.Conn = kConn;
  p.ConnKind = vk::kConnOutgoing;
  p.HandshakeDone = 1;
  ++ctx.Connections;
  ++t.ConnectedPeers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const uint8_t split = data[1];
  data += 2;
  size -= 2;

  vk::PeerEnv = {};
  vk::PeerEnv.Peer_ReadPiece = [](vk::NetContextRec&, int32_t, int32_t, int32_t n) {
    return std::unique_ptr<uint8_t[]>(new uint8_t[static_cast<size_t>(n)]());
  };
  vk::NetContextRec ctx;
  ctx.Now = 5000;
  vk::NetTorrentRec& t = ctx.Torrents.Append();
  const int32_t pieces = 1 + (mode & 0x0F) * 3;  // 1..46 pieces, the last one short
  t.PieceLength = 32768;
  t.TotalSize = int64_t(pieces - 1) * t.PieceLength + 777;
  t.FilesInfo.PieceCount = pieces;
  t.FilesInfo.Map.HaveBits.assign(static_cast<size_t>((pieces + 7) / 8 + 1), 0);
  for (int32_t i = 0; i < pieces; i += 2) vk::Torrent_SetPieceBit(t.FilesInfo.Map.HaveBits, i, 1);
  t.FilesInfo.PiecesHave = (pieces + 1) / 2;
  t.State = (mode & 0x10) ? vk::kStateSeeding : (mode & 0x20) ? vk::kStatePaused : vk::kStateDownloading;
  t.Endgame = (mode & 0x40) ? 1 : 0;
  vk::PeerRec& p = t.Peers.Append();
  p.Bitfield.assign(t.FilesInfo.Map.HaveBits.size(), 0);
  Connect(ctx, t, p);
  if (mode & 0x80) {
    p.AmChoking = 0;
    p.PeerInterested = 1;
  }
  // Two pieces in progress, blocks asked of this peer.
  for (int32_t index : {0, pieces - 1}) {
    vk::PieceInProgressRec& piece = t.PiecesInProgress.emplace_back();
    piece.PieceIndex = index;
    piece.PieceSize = static_cast<int32_t>(t.Geometry().PieceSize(index));
    piece.Buffer.reset(new uint8_t[static_cast<size_t>(piece.PieceSize)]());
    for (int32_t b = 0; b < piece.PieceSize; b += 16384) {
      vk::BlockRec& blk = piece.Blocks.emplace_back();
      blk.Begin = b;
      blk.Length = piece.PieceSize - b < 16384 ? piece.PieceSize - b : 16384;
      blk.Data = piece.Buffer.get() + b;
      blk.Requester = kConn;
      blk.SentTime = ctx.Now;
      ++t.OutstandingRequests;
      ++p.Outstanding;
    }
  }
  vk::Peer_SendCancel(ctx, 0, 0, 16384);  // a late block for it is legitimate

  size_t pos = 0;
  int reads = 0;
  while (pos < size && reads < 4096) {
    size_t n = 1 + ((split + reads * 37) % 251);
    if (split & 1) n = size - pos;  // everything in one read
    if (n > size - pos) n = size - pos;
    ++reads;
    vk::Peer_ProcessReceived(p.Conn, data + pos, static_cast<int32_t>(n), ctx);
    pos += n;
    Check(p.RxUsed >= 0 && p.RxUsed <= p.RxCapacity);
    Check(p.RxCapacity <= vk::kMaxRxBuffer);
    Check(p.SendQueue.size() <= vk::kMaxSendQueue);
    Check(t.OutstandingRequests >= 0 && t.WastedBytes >= 0);
    Check(p.PeerHaveCount >= 0 && p.PeerHaveCount <= pieces);
    for (const vk::SendQueueRec& m : p.SendQueue) Check(m.Buffer && m.Length > 0);
    if (p.Conn == 0) {
      Check(p.RxUsed == 0 && p.SendQueue.empty());
      Connect(ctx, t, p);
    }
  }
  vk::Peer_Disconnect(ctx);
  Check(ctx.Connections == 0 && t.ConnectedPeers == 0);
  return 0;
}
