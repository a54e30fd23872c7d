// A network context with one torrent and one connected peer, and helpers to
// write wire messages and read the peer's send queue.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/Core.h"
#include "core/Torrent.h"
#include "peer/Peer.h"
#include "peer/Peer_IO.h"
#include "platform/net.h"

namespace vktest {

using Bytes = std::vector<uint8_t>;

// Writes v high byte first, the order the peer wire uses for its integers: 16384 becomes 00 00 40
// 00.
inline void Be32(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 24));
  b.push_back(uint8_t(v >> 16));
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
// The length prefix is written as given, not computed from the ids and ints, so a test can also
// build a message whose length is wrong. Msg(0) is a keep-alive of four zero bytes.
inline Bytes Msg(uint32_t length, int id = -1, std::initializer_list<uint32_t> ints = {}) {
  Bytes b;
  Be32(b, length);
  if (id >= 0) b.push_back(uint8_t(id));
  for (uint32_t v : ints) Be32(b, v);
  return b;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes Piece(uint32_t index, uint32_t begin, uint32_t n, uint8_t fill = 0xAB) {
  // The length counts the id byte and two 4-byte integers besides the data: 16384 data bytes give
  // 16393, and 16397 bytes on the wire.
  Bytes b = Msg(9 + n, vk::kMsgPiece, {index, begin});
  b.insert(b.end(), n, fill);
  return b;
}

// Counts up from seed, so Hash(1) is 01 to 14 in hex, the same bytes as the Key text in SetUp.
inline std::array<uint8_t, 20> Hash(uint8_t seed) {
  std::array<uint8_t, 20> h{};
  for (int i = 0; i < 20; ++i) h[i] = uint8_t(seed + i);
  return h;
}
inline Bytes Handshake(const std::array<uint8_t, 20>& info_hash, const std::string& peer_id,
                       uint8_t reserved5 = 0x10) {
  // 68 bytes are 1 + 19 + 8 reserved + 20 + 20. A peer_id shorter than 20 bytes leaves zeros
  // behind it, a longer one is cut.
  Bytes b(68, 0);
  b[0] = 19;
  std::memcpy(b.data() + 1, "BitTorrent protocol", 19);
  // Offset 25 is the sixth reserved byte, where bit 0x10 announces the extension protocol.
  b[25] = reserved5;
  std::memcpy(b.data() + 28, info_hash.data(), 20);
  std::memcpy(b.data() + 48, peer_id.data(), std::min<size_t>(peer_id.size(), 20));
  return b;
}

// A handle that no socket has: closing it does nothing.
inline constexpr uint64_t kFakeConn = 0x7F00000000ull;

inline constexpr int32_t kPieces = 10;
inline constexpr int32_t kPieceLength = 32768;
inline constexpr int64_t kTotal = int64_t(kPieces - 1) * kPieceLength + 1000;  // the last piece is 1000 bytes

// Each test starts with p already connected and past its handshake. Feed pushes bytes in as if p's
// socket had delivered them, and Queue shows what was queued in answer.
struct PeerFixture : ::testing::Test {
  vk::NetContextRec ctx;
  vk::NetTorrentRec* t = nullptr;
  vk::PeerRec* p = nullptr;
  vk::PeerEnvRec saved_env;

  void SetUp() override {
    // PeerEnv and NetShared are global, so what an earlier test left there is cleared, and
    // TearDown puts PeerEnv back.
    saved_env = vk::PeerEnv;
    vk::PeerEnv = {};
    vk::NetShared.ConnectRequestList.clear();
    vk::NetShared.ConnectedList.clear();
    for (int i = 0; i < 20; ++i) vk::NetShared.OwnPeerId[i] = uint8_t("-vk1440-abcdefghijkl"[i]);
    ctx.Now = 1000;
    ctx.Settings.MaxConnect = 200;
    ctx.Settings.MaxPeer = 40;
    ctx.Settings.PeerSettings.MaxPeer = 400;
    ctx.Settings.peer_MaxRequest = 20;
    ctx.Settings.peer_CurnConnect = 400;
    t = &ctx.Torrents.Append();
    t->Key = "0102030405060708090a0b0c0d0e0f1011121314";
    t->InfoHash = Hash(1);
    t->State = vk::kStateDownloading;
    t->PieceLength = kPieceLength;
    t->TotalSize = kTotal;
    t->FilesInfo.PieceCount = kPieces;
    // Ten pieces give 17 / 8 + 1 = 3 bytes, one more than the bits need.
    t->FilesInfo.Map.HaveBits.assign((kPieces + 7) / 8 + 1, 0);
    p = &t->Peers.Append();
    p->IpText = "10.0.0.2";
    p->Ip = vk::Net_IpToLong(p->IpText);
    p->Port = 6881;
    p->Bitfield.assign(t->FilesInfo.Map.HaveBits.size(), 0);
    Connect(*p, kFakeConn, vk::kConnOutgoing);
  }
  void TearDown() override { vk::PeerEnv = saved_env; }

  // Raises both connection counts without looking at the old Conn, so call it once for each
  // connection.
  void Connect(vk::PeerRec& peer, uint64_t conn, uint8_t kind) {
    peer.Conn = conn;
    peer.ConnKind = kind;
    peer.HandshakeDone = 1;
    ++ctx.Connections;
    ++t->ConnectedPeers;
  }
  // The count goes up even when the bit was already set; name each piece once.
  void Have(int32_t piece) {
    vk::Torrent_SetPieceBit(t->FilesInfo.Map.HaveBits, piece, 1);
    ++t->FilesInfo.PiecesHave;
  }
  int Feed(const Bytes& b) {
    return vk::Peer_ProcessReceived(p->Conn, b.data(), int32_t(b.size()), ctx);
  }
  // The queued messages, oldest first.
  std::vector<Bytes> Queue() const {
    std::vector<Bytes> out;
    for (const auto& m : p->SendQueue) out.emplace_back(m.Buffer.get(), m.Buffer.get() + m.Length);
    return out;
  }
  bool Connected() const { return p->Conn != 0; }
  // A piece in progress with its blocks, block k asked of conn when given.
  vk::PieceInProgressRec& StartPiece(int32_t index) {
    vk::PieceInProgressRec& piece = t->PiecesInProgress.emplace_back();
    piece.PieceIndex = index;
    piece.PieceSize = int32_t(t->Geometry().PieceSize(index));
    piece.Buffer.reset(new uint8_t[piece.PieceSize]());
    // The blocks point into the piece's own buffer. Piece 0 gets two blocks of 16384, piece 9 a
    // single one of 1000.
    for (int32_t b = 0; b < piece.PieceSize; b += 16384) {
      vk::BlockRec& blk = piece.Blocks.emplace_back();
      blk.Begin = b;
      blk.Length = std::min(16384, piece.PieceSize - b);
      blk.Data = piece.Buffer.get() + b;
    }
    return piece;
  }
  // Records a request as sent without queueing a message. The count goes to p whichever conn is
  // given.
  void Ask(vk::BlockRec& b, uint64_t conn) {
    b.Requester = conn;
    b.QueuedTime = ctx.Now;
    b.SentTime = ctx.Now;
    ++t->OutstandingRequests;
    ++p->Outstanding;
  }
};

}  // namespace vktest
