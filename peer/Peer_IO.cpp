/*
 * Turns a peer connection's byte stream into BitTorrent messages and queues the messages that go
 * back. Builders fill zeroed wire blocks, which QueueMessage puts on the current peer's SendQueue.
 * Received bytes collect in RxBuffer; Peer_ProcessReceived takes one message at a time off its
 * front and lets Dispatch pick the handler, whose result says whether to wait, consume or
 * disconnect. For outgoing peers, Peer_ReceiveOutgoing reads the socket and holds message handling
 * back until the remote handshake is complete. Everything works through the torrent and peer
 * cursors, so these must be set first, and a call that queues or receives may end with the peer
 * disconnected.
 */
#include "peer/Peer_IO.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/Core.h"
#include "core/Torrent.h"
#include "core/misc.h"

namespace vk {

namespace {

constexpr char kProtocol[] = "BitTorrent protocol";  // 19 characters

// Wire integers are big-endian. A value with the top bit set comes out negative, so callers test
// for negative lengths and indexes before using them.
int32_t Get32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                              static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]));
}

// Writes the most significant byte first: 13 becomes 00 00 00 0D.
void Put32(uint8_t* p, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u >> 24);
  p[1] = static_cast<uint8_t>(u >> 16);
  p[2] = static_cast<uint8_t>(u >> 8);
  p[3] = static_cast<uint8_t>(u);
}

// The 17-byte layout shared by request and cancel.
WireBlock BuildTriple(uint8_t id, int32_t index, int32_t begin, int32_t length) {
  // The prefix leaves out its own 4 bytes: 1 for the id and 3 * 4 for the numbers make 13, and 17
  // bytes go out.
  WireBlock b = Wire_Alloc(17);
  if (!b) return b;
  Put32(b.get(), 13);
  b[4] = id;
  Put32(b.get() + 5, index);
  Put32(b.get() + 9, begin);
  Put32(b.get() + 13, length);
  return b;
}

int32_t PieceCount(const NetTorrentRec& t) { return t.FilesInfo.PieceCount; }

// The peer's bitfield has exactly as many bytes as our own.
void SizePeerBitfield(const NetTorrentRec& t, PeerRec& p) {
  // One byte more than the pieces need: 10 pieces give 17 / 8 + 1 = 3 bytes. A size that differs
  // clears the whole bitfield, while a matching one keeps the bits already learned.
  size_t want = static_cast<size_t>((static_cast<int64_t>(std::max(PieceCount(t), 0)) + 7) / 8 + 1);
  if (p.Bitfield.size() != want) p.Bitfield.assign(want, 0);
}

// RemovedRequest means a cancel met its own unsent request and both vanished. Peer_QueueMessage
// counts that as success, but Peer_SendCancel must tell it from Queued, since no block can follow.
enum class QueueResult { Dropped, Queued, RemovedRequest };

// Takes ownership of the block whatever the result. A full queue disconnects the peer, so callers
// that go on must look at Conn again. Messages go to the end, except a cancel, which goes ahead of
// everything not yet begun.
QueueResult QueueMessage(NetContextRec& ctx, WireBlock block, int32_t length) {
  PeerRec* p = ctx.Peer();
  if (!p) return QueueResult::Dropped;
  if (p->SendQueue.size() >= kMaxSendQueue) {
    block.reset();
    Peer_Disconnect(ctx);
    return QueueResult::Dropped;
  }
  if (!block || length <= 0) return QueueResult::Dropped;
  // Left for the next connection it would go out before that connection's
  // handshake.
  if (p->Conn == 0) return QueueResult::Dropped;

  auto& q = p->SendQueue;
  auto pos = q.end();
  if (length == 17 && block[4] == kMsgCancel) {
    auto first_unsent = q.begin();
    // A head that is partly sent has to finish first: removing it or inserting before it would
    // break the message framing on the wire.
    if (p->HeadBytesSent != 0 && first_unsent != q.end()) ++first_unsent;
    // The request never reached the peer: take it back instead of asking
    // the peer to forget it.
    for (auto it = first_unsent; it != q.end(); ++it) {
      // The 12 bytes after the id are index, begin and length, so equal bytes mean the same block.
      if (it->Length == 17 && it->Buffer[4] == kMsgRequest && std::memcmp(it->Buffer.get() + 5, block.get() + 5, 12) == 0) {
        q.erase(it);
        return QueueResult::RemovedRequest;
      }
    }
    pos = first_unsent;
  }
  SendQueueRec rec;
  rec.Length = length;
  rec.Buffer = std::move(block);
  q.insert(pos, std::move(rec));
  // An outgoing peer's idle time restarts when we queue something; an incoming peer's restarts in
  // Peer_ProcessReceived when it sends something.
  if (p->ConnKind == kConnOutgoing) p->IdleSeconds = 0;
  return QueueResult::Queued;
}

}  // namespace

// The memory is zeroed, and builders rely on that for the bytes they leave alone, such as the
// reserved handshake bytes and the keep-alive. Null comes back for n <= 0 and when memory runs
// out.
WireBlock Wire_Alloc(int64_t n) {
  if (n <= 0) return nullptr;
  return WireBlock(new (std::nothrow) uint8_t[static_cast<size_t>(n)]());
}

// --- send side ------------------------------------------------------------------

int Peer_QueueMessage(NetContextRec& ctx, WireBlock block, int32_t length) {
  return QueueMessage(ctx, std::move(block), length) == QueueResult::Dropped ? 0 : 1;
}

// HeadBytesSent goes back to 0 together with the queue; a leftover count would make the next
// connection's first message look partly sent.
void Peer_ClearSendQueue(NetContextRec& ctx) {
  PeerRec* p = ctx.Peer();
  if (!p) return;
  // Bytes of the head that left may still wait in the connection's queue.
  if (p->HeadBytesSent > 0 && p->Conn && !p->SendQueue.empty() && !PeerEnv.Conn_Send)
    plat::Conn_KeepUntilSent(p->Conn, std::move(p->SendQueue.front().Buffer));
  p->SendQueue.clear();
  p->HeadBytesSent = 0;
}

// Layout: length byte 19, the protocol name at 1, 8 reserved bytes at 20, the info hash at 28, the
// peer id at 48. Byte 25 is therefore reserved byte 5.
WireBlock Peer_BuildHandshake(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return nullptr;
  WireBlock b = Wire_Alloc(kHandshakeLength);
  if (!b) return b;
  b[0] = 19;
  std::memcpy(b.get() + 1, kProtocol, 19);
  b[25] = 0x10;  // extension protocol
  std::memcpy(b.get() + 28, t->InfoHash.data(), 20);
  std::memcpy(b.get() + 48, NetShared.OwnPeerId.data(), 20);
  return b;
}

// Null when we have no piece, as there is nothing to announce. size is the full message length
// including the prefix: 10 pieces need n = 2 bytes, so the prefix is 3 and size is 7.
WireBlock Peer_BuildBitfield(NetContextRec& ctx, int32_t& size) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t || t->FilesInfo.PiecesHave < 1) return nullptr;
  const int32_t pieces = std::max(PieceCount(*t), 0);
  const int32_t n = (pieces + 7) / 8;
  size = n + 5;
  WireBlock b = Wire_Alloc(n + 5);
  if (!b) return b;
  Put32(b.get(), n + 1);
  b[4] = kMsgBitfield;
  const std::vector<uint8_t>& own = t->FilesInfo.Map.HaveBits;
  // Our maps keep the first piece in the lowest bit, the wire keeps it in the highest, so each
  // byte is mirrored. If our map is shorter than n, the remaining bytes stay zero.
  for (int32_t i = 0; i < n && i < static_cast<int32_t>(own.size()); ++i) b[5 + i] = Bits_ReverseByte(own[i]);
  // With 10 pieces, 0xFF00 >> 2 is 0x3FC0, whose low byte 0xC0 keeps the two bits in use.
  if (pieces % 8 != 0) b[5 + n - 1] &= static_cast<uint8_t>(0xFF00u >> (pieces % 8));  // no bits past the last piece
  return b;
}

// The prefix 5 covers the id and the index, so the message itself is the first 9 bytes of the
// block.
WireBlock Peer_BuildHave(int32_t index) {
  WireBlock b = Wire_Alloc(10);
  if (!b) return b;
  Put32(b.get(), 5);
  b[4] = kMsgHave;
  Put32(b.get() + 5, index);
  return b;
}

WireBlock Peer_BuildRequest(int32_t index, int32_t begin, int32_t length) {
  return BuildTriple(kMsgRequest, index, begin, length);
}

// Remembers the cancelled block when the request had already gone out, so that Peer_OnPiece can
// accept its late arrival instead of treating it as a protocol error. The list is bounded, and the
// oldest entry goes first.
void Peer_SendCancel(NetContextRec& ctx, int32_t index, int32_t begin, int32_t length) {
  WireBlock b = BuildTriple(kMsgCancel, index, begin, length);
  if (!b) return;
  if (QueueMessage(ctx, std::move(b), 17) != QueueResult::Queued) return;
  // The request had left: its block may still be on its way.
  PeerRec* p = ctx.Peer();
  if (!p) return;
  p->CancelledRequests.push_back({index, begin, length});
  if (p->CancelledRequests.size() > kMaxCancelledRequests) p->CancelledRequests.pop_front();
}

// Copies the data, so the caller keeps its own buffer. A 16384-byte block gives a prefix of 16393
// and 16397 bytes to send. A negative length, missing data or a total of 200000 bytes or more
// queues nothing.
void Peer_SendPiece(NetContextRec& ctx, int32_t index, int32_t begin, int32_t length, const uint8_t* data) {
  const int64_t total = static_cast<int64_t>(length) + 13;
  if (total <= 0 || total >= 200000 || length < 0 || (length > 0 && !data)) return;
  WireBlock b = Wire_Alloc(total + 2);
  if (!b) return;
  Put32(b.get(), length + 9);
  b[4] = kMsgPiece;
  Put32(b.get() + 5, index);
  Put32(b.get() + 9, begin);
  if (length > 0) std::memcpy(b.get() + 13, data, static_cast<size_t>(length));
  Peer_QueueMessage(ctx, std::move(b), static_cast<int32_t>(total));
}

// The code doubles as the message id, except for kSimpleKeepAlive, which becomes four zero bytes:
// a prefix of 0 with no id.
int Peer_SendSimpleMessage(NetContextRec& ctx, int code) {
  if (code < 0 || code > kSimpleKeepAlive) return 0;
  if (code == kSimpleKeepAlive) {
    WireBlock b = Wire_Alloc(4);
    return b ? Peer_QueueMessage(ctx, std::move(b), 4) : 0;
  }
  WireBlock b = Wire_Alloc(5);
  if (!b) return 0;
  Put32(b.get(), 1);
  b[4] = static_cast<uint8_t>(code);
  return Peer_QueueMessage(ctx, std::move(b), 5);
}

// --- handshake --------------------------------------------------------------------

int Peer_ParseHandshake(const uint8_t* data, int64_t length, HandshakeRec& out) {
  if (!data || length < kHandshakeLength) return 0;
  if (data[0] != 19 || std::memcmp(data + 1, kProtocol, 19) != 0) return 0;
  std::memcpy(out.Reserved.data(), data + 20, 8);
  std::memcpy(out.InfoHash.data(), data + 28, 20);
  std::memcpy(out.PeerId.data(), data + 48, 20);
  return 1;
}

// Judges whatever part of the first 20 bytes is here, so a foreign protocol is refused without
// waiting for a whole handshake. With 5 bytes held it checks the length byte and 4 characters;
// with none it answers 1.
int Peer_HandshakePrefixOk(const uint8_t* data, int64_t length) {
  const int64_t n = std::min<int64_t>(length, 20);
  if (n > 0 && data[0] != 19) return 0;
  return n <= 1 || std::memcmp(data + 1, kProtocol, static_cast<size_t>(n - 1)) == 0 ? 1 : 0;
}

// Stops at the first zero byte, so different raw ids can give the same text. The test for our own
// id therefore compares the raw bytes.
std::string Peer_IdText(const std::array<uint8_t, 20>& id) {
  size_t n = 0;
  while (n < id.size() && id[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(id.data()), n);
}

// The handshake has to be queued first; if that fails the connection is of no use and is closed.
void Peer_SendHandshakeAndBitfield(NetContextRec& ctx) {
  WireBlock hs = Peer_BuildHandshake(ctx);
  if (!hs || !Peer_QueueMessage(ctx, std::move(hs), kHandshakeLength)) {
    Peer_Disconnect(ctx);
    return;
  }
  NetTorrentRec* t = ctx.Torrent();
  if (t && t->FilesInfo.PiecesHave >= 1) {
    int32_t size = 0;
    WireBlock bf = Peer_BuildBitfield(ctx, size);
    if (bf) Peer_QueueMessage(ctx, std::move(bf), size);
  }
  // Queuing the bitfield can disconnect the peer when the queue is full, so the connection is
  // tested again.
  if (PeerEnv.ExProto_SendHandshake && ctx.Peer() && ctx.Peer()->Conn) PeerEnv.ExProto_SendHandshake(ctx);
}

namespace {

// The remote handshake of an outgoing connection, buffered until whole:
// -1 refused (disconnected), 0 incomplete, 1 accepted and consumed.
int TakeOutgoingHandshake(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  PeerRec* p = ctx.Peer();
  const uint8_t* buf = p->RxBuffer.get();
  const int32_t held = p->RxUsed;
  // Runs on partial data too; the length is capped at the handshake, as later bytes already belong
  // to messages.
  if (!buf || !Peer_HandshakePrefixOk(buf, std::min(held, kHandshakeLength))) {
    Peer_Disconnect(ctx);
    return -1;
  }
  if (held < kHandshakeLength) return 0;
  HandshakeRec hs;
  // The peer must answer for the torrent we connected for; any other info hash ends the
  // connection.
  if (!Peer_ParseHandshake(buf, held, hs) || hs.InfoHash != t->InfoHash) {
    Peer_Disconnect(ctx);
    return -1;
  }
  // Peer_MarkSelf closes this peer and marks its address, so no separate disconnect is needed
  // here.
  if (hs.PeerId == NetShared.OwnPeerId) {  // we reached ourselves
    Peer_MarkSelf(ctx, p->Ip, p->Port);
    return -1;
  }
  p->HandshakeDone = 1;
  p->PeerIdText = Peer_IdText(hs.PeerId);
  p->Reserved = hs.Reserved;
  p->Reachable = 1;
  // Messages may have arrived in the same read. They move to the front of RxBuffer, and
  // Peer_ReceiveOutgoing then has them processed.
  Peer_ConsumeReceived(ctx, kHandshakeLength);
  if (PeerEnv.ExProto_SendHandshake) PeerEnv.ExProto_SendHandshake(ctx);
  // The extension hook may have ended the connection, hence the test of Conn.
  if (p->Conn && t->FilesInfo.PiecesHave >= 1) {
    int32_t size = 0;
    WireBlock bf = Peer_BuildBitfield(ctx, size);
    if (bf) Peer_QueueMessage(ctx, std::move(bf), size);
  }
  return 1;
}

}  // namespace

// Returns 1 when Peer_ProcessReceived met a request or piece message on some peer. The torrent's
// peer cursor is moved to the peer being read, because the routines called act on the current
// peer, and is put back at the end.
int Peer_ReceiveOutgoing(NetContextRec& ctx, uint8_t* buffer) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t || !buffer) return 0;
  int result = 0;
  const auto saved = t->Peers.Cursor;
  for (auto it = t->Peers.begin(); it != t->Peers.end(); ++it) {
    if (it->ConnKind != kConnOutgoing) continue;
    // At most two reads per peer and call, so one busy peer cannot hold up the others. Conn is
    // read again each round because handling the first read may have disconnected the peer.
    for (int read = 0; read < 2; ++read) {
      const plat::NetConn conn = it->Conn;
      if (conn == 0) break;
      // A non-blocking receive tells itself whether anything waits.
      const int64_t n = plat::Conn_ReceiveNow(conn, buffer, kMaxReceiveRead);
      if (n <= 0) break;
      ctx.RawBytesIn += n;
      t->Peers.Cursor = it;
      if (it->HandshakeDone) {
        if (Peer_ProcessReceived(conn, buffer, static_cast<int32_t>(n), ctx) == 1) result = 1;
        continue;
      }
      // Before the handshake is complete the bytes only collect; a short first read leaves
      // HandshakeDone at 0 and the next read adds to it.
      if (!Peer_AppendReceived(ctx, buffer, static_cast<int32_t>(n))) break;
      const int hs = TakeOutgoingHandshake(ctx);
      if (hs < 0) break;
      // No new data is passed: the call just works through what followed the handshake in the
      // buffer.
      if (hs == 1 && it->Conn && it->RxUsed > 0 && Peer_ProcessReceived(conn, nullptr, 0, ctx) == 1) result = 1;
    }
  }
  t->Peers.Cursor = saved;
  return result;
}

// --- receive buffer ------------------------------------------------------------------

int32_t Peer_ResizeReceiveBuffer(NetContextRec& ctx, int32_t n) {
  PeerRec* p = ctx.Peer();
  if (!p) return 0;
  const int64_t c = p->RxCapacity, u = p->RxUsed;
  if (n <= 0) return p->RxCapacity;
  int64_t size = -1;
  // Grows when fewer than n + 10 bytes are free. Capacity 128 with 100 used and n = 50 leaves 28
  // free, less than 60, so the new size is 128 + 50 + 100 = 278.
  if (!p->RxBuffer || c < u || c - u < static_cast<int64_t>(n) + 10) {
    size = c + n + 100;
    if (size > kMaxRxBuffer) {
      Peer_Disconnect(ctx);
      return 0;
    }
  } else if (c - u > static_cast<int64_t>(n) + 1000) {
    // Shrinks when more than n + 1000 bytes are free. Capacity 5000 with 200 used and n = 100
    // becomes 200 + 100 + 80 = 380. Between the two limits the buffer stays, which avoids a copy
    // on each read.
    size = u + n + 80;
  }
  if (size < 0) return p->RxCapacity;
  std::unique_ptr<uint8_t[]> next(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
  if (!next) return p->RxCapacity;  // the old buffer stays
  const int64_t keep = std::min({u, c, size});
  if (p->RxBuffer && keep > 0) std::memcpy(next.get(), p->RxBuffer.get(), static_cast<size_t>(keep));
  p->RxBuffer = std::move(next);
  p->RxCapacity = static_cast<int32_t>(size);
  p->RxUsed = static_cast<int32_t>(std::max<int64_t>(keep, 0));
  return p->RxCapacity;
}

int Peer_AppendReceived(NetContextRec& ctx, const uint8_t* data, int32_t length) {
  PeerRec* p = ctx.Peer();
  if (!p) return 0;
  // Nothing to add counts as success, which lets Peer_ProcessReceived run on bytes already
  // buffered.
  if (length <= 0) return 1;
  Peer_ResizeReceiveBuffer(ctx, length);
  // The resize can fail or disconnect the peer, so the room is checked again before the copy. Conn
  // is tested to avoid a second disconnect.
  if (!p->RxBuffer || static_cast<int64_t>(p->RxCapacity) < static_cast<int64_t>(p->RxUsed) + length) {
    if (p->Conn) Peer_Disconnect(ctx);
    return 0;
  }
  std::memcpy(p->RxBuffer.get() + p->RxUsed, data, static_cast<size_t>(length));
  p->RxUsed += length;
  return 1;
}

// Moves the remaining bytes to the front, so a message pointer taken earlier no longer points at
// its message. Consuming as much as is held, or more, empties the buffer.
void Peer_ConsumeReceived(NetContextRec& ctx, int32_t n) {
  PeerRec* p = ctx.Peer();
  if (!p || n <= 0) return;
  if (n < p->RxUsed) {
    std::memmove(p->RxBuffer.get(), p->RxBuffer.get() + n, static_cast<size_t>(p->RxUsed - n));
    p->RxUsed -= n;
  } else {
    p->RxUsed = 0;
  }
}

void Peer_UpdateActiveFlag(NetContextRec& ctx) {
  PeerRec* p = ctx.Peer();
  if (p) p->Status = p->AmInterested == 1 || p->PeerInterested == 1 ? 1 : 0;
}

// --- message handlers ---------------------------------------------------------------

int Peer_OnHave(NetContextRec& ctx, const uint8_t* msg, int32_t held) {
  if (held < 9) return 0;
  NetTorrentRec* t = ctx.Torrent();
  PeerRec* p = ctx.Peer();
  const int32_t index = Get32(msg + 5);
  if (index >= 0 && index < PieceCount(*t)) {
    // A peer may send have messages without any bitfield before them, so the map may still need
    // its size.
    SizePeerBitfield(*t, *p);
    // A repeated have leaves PeerHaveCount alone, but HavesReceived still counts it.
    if (!Torrent_GetPieceBit(p->Bitfield, index)) ++p->PeerHaveCount;
    Torrent_SetPieceBit(p->Bitfield, index, 1);
    ++p->HavesReceived;
  }
  return 1;
}

// Replaces what was known of the peer's pieces. The count is zeroed even while the message is
// incomplete and is set once it is whole.
int Peer_OnBitfield(NetContextRec& ctx, const uint8_t* msg, int32_t held, int32_t length) {
  NetTorrentRec* t = ctx.Torrent();
  PeerRec* p = ctx.Peer();
  p->PeerHaveCount = 0;
  const int32_t pieces = std::max(PieceCount(*t), 0);
  const int32_t n = (pieces + 7) / 8;
  // With 10 pieces n is 2, so a length other than 3 is an error.
  if (length != n + 1) return -1;  // known before the rest arrives
  if (held < length + 4) return 0;
  SizePeerBitfield(*t, *p);
  for (int32_t i = 0; i < n; ++i) p->Bitfield[i] = Bits_ReverseByte(msg[5 + i]);
  p->PeerHaveCount = pieces > 0 ? static_cast<int32_t>(Torrent_CountPiecesHave(p->Bitfield, pieces - 1)) : 0;
  // After mirroring, bits past the last piece sit at the top. For 10 pieces the wire byte 0xC0
  // becomes 0x03, and 0x03 >> 2 is 0; 0xE0 becomes 0x07, which leaves 1 and is refused.
  if (pieces % 8 != 0 && (p->Bitfield[n - 1] >> (pieces % 8)) != 0) return -1;  // a spare bit
  return 1;
}

int Peer_OnRequest(NetContextRec& ctx, const uint8_t* msg, int32_t held) {
  if (held < 17) return 0;
  NetTorrentRec* t = ctx.Torrent();
  PeerRec* p = ctx.Peer();
  ++p->RequestsReceived;
  // A request from a choked or uninterested peer is dropped without an error, even a malformed
  // one, as the range checks come later.
  if (p->AmChoking != 0 || p->PeerInterested != 1) return 1;
  const int32_t index = Get32(msg + 5), begin = Get32(msg + 9), length = Get32(msg + 13);
  // Checked against the real size of the piece: the last one is short.
  if (index < 0 || index >= PieceCount(*t) || begin < 0 || length <= 0 || length > kMaxRequestLength ||
      !t->Geometry().InPiece(index, begin, length) || !Torrent_GetPieceBit(t->FilesInfo.Map.HaveBits, index))
    return -1;
  if (!PeerEnv.Peer_ReadPiece) return 1;
  std::unique_ptr<uint8_t[]> data = PeerEnv.Peer_ReadPiece(ctx, index, begin, length);
  if (data) Peer_SendPiece(ctx, index, begin, length, data.get());
  return 1;
}

// The length covers 9 bytes of id, index and begin before the data, so 16393 means a block of
// 16384. The block is offered to the hash vote first, then to the pieces in progress; what neither
// takes is counted as wasted and must be excused by a cancelled request or the endgame.
int Peer_OnPiece(NetContextRec& ctx, const uint8_t* msg, int32_t held, int32_t length) {
  if (held < static_cast<int64_t>(length) + 4) return 0;
  NetTorrentRec* t = ctx.Torrent();
  PeerRec* p = ctx.Peer();
  const int32_t block_length = length - 9;
  int32_t index = -1, begin = -1;
  if (length >= 9) {
    if (block_length > kMaxBlockLength) {
      t->WastedBytes += block_length;
      return -1;
    }
    index = Get32(msg + 5);
    begin = Get32(msg + 9);
    const uint8_t* data = msg + 13;
    if (PeerEnv.PeerDownload_OnHashVoteBlock &&
        PeerEnv.PeerDownload_OnHashVoteBlock(ctx, index, begin, data, block_length) == 1)
      return 1;
    for (auto piece = t->PiecesInProgress.begin(); piece != t->PiecesInProgress.end(); ++piece) {
      if (piece->PieceIndex != index) continue;
      piece->LastActivity = ctx.Now;
      auto block = std::find_if(piece->Blocks.begin(), piece->Blocks.end(), [&](const BlockRec& b) {
        return b.Begin == begin && b.Length == block_length;
      });
      if (block == piece->Blocks.end()) break;
      const int endgame =
          PeerEnv.Endgame_OnBlockReceived ? PeerEnv.Endgame_OnBlockReceived(ctx, *piece, *block, p->Conn) : 0;
      // A block asked of another connection counts as unrequested unless the endgame accepts it.
      if (block->Requester != p->Conn && endgame != 1) break;
      if (block->SentTime > 0) p->RequestState = 2;
      // The request counters drop on the first arrival only; a duplicate would otherwise lower
      // them twice.
      if (!block->Received) {
        if (t->OutstandingRequests > 0) --t->OutstandingRequests;
        if (p->Outstanding > 0) --p->Outstanding;
      }
      if (p->Penalty > 0) --p->Penalty;
      if (block->Received) {
        t->WastedBytes += block_length;
      } else {
        block->Received = 1;
        block->Sender = p->Conn;
        if (block->Data && block_length > 0) std::memcpy(block->Data, data, static_cast<size_t>(block_length));
        // Runs after Received, Sender and the data are in place; neither piece nor block is used
        // after it.
        if (PeerEnv.Peer_VerifyCompletedPiece) PeerEnv.Peer_VerifyCompletedPiece(ctx, *piece);
      }
      return 1;
    }
  }
  // A message shorter than 9 gives a negative block length, which must not reduce the waste count.
  if (block_length >= 1) t->WastedBytes += block_length;
  // A late block for a request we cancelled or gave up is the peer's right.
  auto& cancelled = p->CancelledRequests;
  for (auto it = cancelled.begin(); it != cancelled.end(); ++it) {
    if ((*it)[0] == index && (*it)[1] == begin && (*it)[2] == block_length && length >= 9) {
      // One entry excuses one block, so a second copy is judged afresh.
      cancelled.erase(it);
      return 1;
    }
  }
  // In the endgame surplus blocks are tolerated; otherwise an unrequested one disconnects the
  // peer.
  return t->Endgame ? 1 : -1;
}

// Drops queued piece messages that answer the cancelled request. Finding none is no error, since
// the block may already have gone.
int Peer_OnCancel(NetContextRec& ctx, const uint8_t* msg, int32_t held) {
  if (held < 17) return 0;
  PeerRec* p = ctx.Peer();
  const int32_t index = Get32(msg + 5), begin = Get32(msg + 9);
  // Turns the block length into the prefix Peer_SendPiece wrote: 16384 becomes 16393. The sum is
  // 64-bit because the length comes from the peer and could overflow.
  const int64_t reply_length = 9 + static_cast<int64_t>(Get32(msg + 13));
  auto& q = p->SendQueue;
  auto it = q.begin();
  if (p->HeadBytesSent != 0 && it != q.end()) ++it;  // already leaving
  while (it != q.end()) {
    const uint8_t* b = it->Buffer.get();
    if (it->Length >= 13 && b[4] == kMsgPiece && Get32(b + 5) == index && Get32(b + 9) == begin &&
        Get32(b) == reply_length)
      it = q.erase(it);
    else
      ++it;
  }
  return 1;
}

// --- the message loop ------------------------------------------------------------------

namespace {

// The PeerEnv hook takes precedence over TorrentEnv; with neither set, nothing counts as paused.
bool PausedForAll() {
  if (PeerEnv.PauseAll) return PeerEnv.PauseAll() == 1;
  return TorrentEnv.PauseAll && TorrentEnv.PauseAll() == 1;
}

// Least form of the interest check after a bitfield.
void SendInterestedIfNeeded(NetContextRec& ctx) {
  if (PeerEnv.PeerDownload_SendInterestedIfNeeded) {
    PeerEnv.PeerDownload_SendInterestedIfNeeded(ctx);
    return;
  }
  NetTorrentRec* t = ctx.Torrent();
  PeerRec* p = ctx.Peer();
  // AmInterested changes only once the message is queued, so the flag does not claim something the
  // peer was never sent.
  if (Torrent_CountPiecesMissingFrom(t->FilesInfo.Map.HaveBits, p->Bitfield, PieceCount(*t)) > 0 &&
      Peer_SendSimpleMessage(ctx, kMsgInterested))
    p->AmInterested = 1;
}

// Restores both cursors on every way out of Peer_ProcessReceived, whatever handlers and hooks did
// to them. It needs a current torrent, and the torrent and peer must stay in their lists while it
// lives.
struct CursorGuard {
  NetContextRec& ctx;
  CursorList<NetTorrentRec>::iterator torrent;
  CursorList<PeerRec>::iterator peer;
  explicit CursorGuard(NetContextRec& c) : ctx(c), torrent(c.Torrents.Cursor), peer(c.Torrent()->Peers.Cursor) {}
  ~CursorGuard() {
    ctx.Torrents.Cursor = torrent;
    torrent->Peers.Cursor = peer;
  }
};

// One complete-or-not message at the front: 0 wait, 1 handled (consume
// length + 4), -1 protocol error, 2 stop at once and keep the message.
int Dispatch(NetContextRec& ctx, const uint8_t* m, int32_t held, int32_t length, int& dispatched) {
  NetTorrentRec* t = ctx.Torrent();
  PeerRec* p = ctx.Peer();
  const bool whole = held >= static_cast<int64_t>(length) + 4;
  switch (m[4]) {
    case kMsgChoke:
      if (length != 1) return -1;
      p->PeerChoking = 1;
      return 1;
    case kMsgUnchoke:
      if (length != 1) return -1;
      p->Penalty = 0;
      p->PeerChoking = 0;
      return 1;
    case kMsgInterested:
      if (length != 1) return -1;
      p->PeerInterested = 1;
      Peer_UpdateActiveFlag(ctx);
      if (PeerEnv.PeerUpload_OnPeerInterested) PeerEnv.PeerUpload_OnPeerInterested(ctx);
      return 1;
    case kMsgNotInterested:
      if (length != 1) return -1;
      p->PeerInterested = 0;
      p->AmChoking = 1;
      // The peer is choked again when it loses interest, so later requests are ignored until it is
      // unchoked.
      Peer_SendSimpleMessage(ctx, kMsgChoke);
      Peer_UpdateActiveFlag(ctx);
      return 1;
    case kMsgHave:
      if (length != 5) return -1;
      return Peer_OnHave(ctx, m, held);
    case kMsgBitfield: {
      const int r = Peer_OnBitfield(ctx, m, held, length);
      if (r != 1) return r;
      if (t->State == kStateDownloading && p->ConnKind == kConnIncoming) SendInterestedIfNeeded(ctx);
      // Both sides are complete, so neither has anything to give the other.
      if (t->State == kStateSeeding && p->PeerHaveCount >= PieceCount(*t)) return -1;
      return 1;
    }
    case kMsgRequest:
      // Set before the message is known to be whole, so even a partial request or piece makes
      // Peer_ProcessReceived return 1.
      dispatched = 1;
      // Paused: read past unanswered, but only once the whole message is here.
      if (t->State == kStatePaused || PausedForAll()) return whole ? 1 : 0;
      if (length != 13) return -1;
      return Peer_OnRequest(ctx, m, held);
    case kMsgPiece: {
      dispatched = 1;
      const int r = Peer_OnPiece(ctx, m, held, length);
      // Counts accepted messages by their prefix length, so the 9 header bytes are included.
      if (r == 1) p->DownBytesSec += length;
      // The torrent may have gone into the error state while the block was handled; stopping
      // leaves the message unconsumed.
      if (t->State == kStateError) return 2;
      return r;
    }
    case kMsgCancel:
      if (length != 13) return -1;
      return Peer_OnCancel(ctx, m, held);
    case kMsgExtended:
      if (length < 2) return -1;  // no room for the extended id
      if (PeerEnv.ExProto_OnMessage) return PeerEnv.ExProto_OnMessage(ctx, m, held, length) == 0 ? 0 : 1;
      return whole ? 1 : 0;
    // Unknown ids are skipped once whole, which keeps the stream in step.
    default:
      return whole ? 1 : 0;
  }
}

}  // namespace

// Appends the new bytes, then handles messages until one is incomplete, the peer is gone or a
// limit is hit. Data for a torrent that is not active or is in another state disconnects the peer.
int Peer_ProcessReceived(plat::NetConn /*conn*/, const uint8_t* data, int32_t length, NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  PeerRec* p = ctx.Peer();
  if (!t || !p) return 0;
  CursorGuard guard(ctx);
  if (t->State < kStateDownloading || t->State > kStatePaused || !Torrent_IsActive(t->Flags)) {
    Peer_Disconnect(ctx);
    return 0;
  }
  if (!Peer_AppendReceived(ctx, data, length)) return 0;

  int dispatched = 0;
  int messages = 0;
  for (;;) {
    if (p->Conn == 0 || !p->RxBuffer) break;  // a handler disconnected the peer
    const int32_t held = p->RxUsed;
    if (held > kMaxBytesHeld) {
      Peer_Disconnect(ctx);
      break;
    }
    if (held < 4) break;
    // Fetched anew on each pass, because consuming shifts the bytes.
    const uint8_t* m = p->RxBuffer.get();
    const int32_t d = Get32(m);
    if (d == 0) {
      if (p->ConnKind == kConnIncoming) p->IdleSeconds = 0;
      p->SilentSeconds = 0;
      Peer_ConsumeReceived(ctx, 4);
    } else {
      if (d < 0 || static_cast<uint32_t>(d) > kMaxMessageLength) {
        // A bad prefix means message boundaries are lost. The blocks are released first, while
        // p->Conn still names the connection.
        Peer_ReleaseBlockRequests(ctx, p->Conn, 0);
        Peer_Disconnect(ctx);
        break;
      }
      // The id byte is needed to dispatch, though not the rest: handlers can refuse a wrong length
      // early.
      if (held < 5) break;
      const int r = Dispatch(ctx, m, held, d, dispatched);
      if (p->ConnKind == kConnIncoming) p->IdleSeconds = 0;
      // A partial message also counts as a sign of life, so a large block arriving slowly does not
      // make the peer look silent.
      p->SilentSeconds = 0;
      if (p->Conn == 0) break;
      if (r < 0) {
        Peer_Disconnect(ctx);
        break;
      }
      // On 0 the message stays at the front and is dispatched again when more bytes arrive, so
      // handlers must cope with seeing it repeatedly.
      if (r == 0 || r == 2) break;
      Peer_ConsumeReceived(ctx, d + 4);
    }
    // Keep-alives count too, so a flood of tiny messages ends the connection instead of occupying
    // the network thread.
    if (++messages >= kMaxMessagesPerCall) {
      Peer_Disconnect(ctx);
      break;
    }
  }
  return dispatched;
}

}  // namespace vk
