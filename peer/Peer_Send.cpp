// The sending half of the network thread: send cycles over a torrent's peers,
// control messages before block data, block data in slices, and the global
// and per-torrent budgets of both directions.
#include <algorithm>
#include <climits>
#include <iterator>
#include <list>

#include "core/Torrent.h"
#include "peer/Peer.h"
#include "peer/Peer_IO.h"

namespace vk {

int64_t PieceYieldCount = 0;

namespace {

constexpr int64_t kRoundStopBytes = 200;
constexpr int32_t kHeaderPiece = 13;
// A limit below this is no limit: limits are set in whole KiB/s.
constexpr int32_t kMinLimit = 1024;

int32_t Get32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                              static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]));
}

uint8_t MessageId(const SendQueueRec& m) { return m.Length >= 5 && m.Buffer ? m.Buffer[4] : 0; }

bool Usable(const SendQueueRec& m) { return m.Buffer && m.Length > 0; }

// A used counter grows only while its limit is set; with a limit below 1 KiB
// (no limit) the refill takes less than is charged, so saturate.
void Charge(int32_t& used, int64_t n) {
  used = static_cast<int32_t>(std::clamp<int64_t>(static_cast<int64_t>(used) + n, INT32_MIN, INT32_MAX));
}

void Refill(int32_t& used, int32_t limit) {
  if (used > 0 && limit > 0) used = static_cast<int32_t>(static_cast<int64_t>(used) - limit);
}

// What a pass sends waits in the connection's queue and leaves at the end of
// the pass in one system call (Net_FlushQueued); the message buffers stay
// alive until then (Release).
int64_t Send(plat::NetConn conn, const uint8_t* data, int64_t n, plat::NetError& err) {
  if (PeerEnv.Conn_Send) return PeerEnv.Conn_Send(conn, data, n, err);
  const int64_t r = plat::Conn_Queue(conn, data, n);
  err = r < 0 ? plat::Net_LastError() : plat::NetError::None;
  return r;
}

// Takes a message out of the queue; bytes of it that still wait in the
// connection's queue keep its buffer alive.
void Release(plat::NetConn conn, std::list<SendQueueRec>& q, std::list<SendQueueRec>::iterator it, bool sent) {
  if (sent && it->Buffer && !PeerEnv.Conn_Send) plat::Conn_KeepUntilSent(conn, std::move(it->Buffer));
  q.erase(it);
}

int32_t SendChunkSize(const NetTorrentRec& t) { return t.SendChunk >= 1 ? t.SendChunk : kMaxBlockLength; }

// PeerIO_SendChunk on message m of the current peer's queue; m is the message
// HeadBytesSent counts.
int64_t SendChunkOf(NetContextRec& ctx, SendQueueRec& m, plat::NetConn conn, int64_t n) {
  if (n < 1) return 0;
  NetTorrentRec* t = ctx.Torrent();
  PeerRec* p = ctx.Peer();
  if (!t || !p || !Usable(m)) return 0;
  const uint8_t id = MessageId(m);
  const int32_t length = m.Length;
  const uint8_t* buffer = m.Buffer.get();
  const int32_t offset = std::clamp(p->HeadBytesSent, 0, length);
  n = std::min<int64_t>(n, length - offset);
  if (n < 1) return 0;

  int64_t result = 0;
  const int64_t allowed = PeerIO_ApplyRateLimit(ctx, id, n);
  if (allowed == 0) {
    result = kSendBudgetUsed;
  } else if (allowed < 0) {
    result = 0;
  } else {
    plat::NetError err = plat::NetError::None;
    const int64_t r = n > 0 ? Send(conn, buffer + offset, std::min(allowed, n), err) : 0;
    if (r < 0) {
      if (err == plat::NetError::ConnectionLost) {
        p->HeadBytesSent = 0;
        Peer_Disconnect(ctx);
        return kSendDisconnected;
      }
      if (err == plat::NetError::WouldBlock) {
        p->SendBlocked = 1;
        result = 0;
      } else {
        result = kSendError;
      }
    } else if (r > 0) {
      ctx.RawBytesOut += r;
      p->SendBlocked = 0;
      p->HeadBytesSent = offset + static_cast<int32_t>(r);
      if (length == 17 && id == kMsgRequest) {
        const int32_t block = Get32(buffer + 13);
        if (block < 1 || block > kMaxBlockLength) {
          p->HeadBytesSent = 0;
          Peer_Disconnect(ctx);
          return kSendDisconnected;
        }
        if (p->HeadBytesSent >= length) {
          PeerIO_MarkRequestSent(ctx, buffer, length, conn);
          if (!PeerIO_IsLocalPeerUnlimited(ctx, 1)) {
            if (t->DownLimit > 0) Charge(t->DownUsed, block);
            if (ctx.DownLimit > 0) Charge(ctx.DownUsed, block);
          }
        }
      } else if (length > 5 && id == kMsgPiece) {
        const int64_t header = std::max<int64_t>(0, std::min<int64_t>(offset + r, kHeaderPiece) - offset);
        Charge(p->UpBytesSec, r - header);
        if (!PeerIO_IsLocalPeerUnlimited(ctx, 0)) {
          if (t->UpLimit > 0) Charge(t->UpUsed, r);
          if (ctx.UpLimit > 0) Charge(ctx.UpUsed, r);
        }
      }
      result = r;
    }
  }
  if (p->ConnKind == kConnOutgoing) p->IdleSeconds = 0;
  return result;
}

}  // namespace

int64_t PeerIO_SendRound(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return 0;
  const int64_t size = static_cast<int64_t>(t->Peers.size());
  if (size == 0) return 0;
  int64_t index = t->SendRoundStart;
  if (index < 0 || index >= size) index = 0;
  const auto saved = t->Peers.Cursor;
  auto it = std::next(t->Peers.begin(), static_cast<std::ptrdiff_t>(index));
  int64_t total = 0;
  int64_t last = 0;
  while (true) {
    t->Peers.Cursor = it;
    if (it->Conn != 0 && !it->SendQueue.empty()) {
      last = PeerIO_FlushPeerQueue(ctx);
      if (last > 0) total += last;
    }
    ++it;
    ++index;
    if (index >= size || total >= kRoundStopBytes || last == kSendBudgetUsed) break;
  }
  t->SendRoundStart = index >= size ? 0 : static_cast<int32_t>(index);
  t->Peers.Cursor = saved;
  return last < 0 ? last : total;
}

int64_t PeerIO_FlushPeerQueue(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  PeerRec* p = ctx.Peer();
  if (!t || !p || p->Conn == 0) return 0;
  const plat::NetConn conn = p->Conn;
  auto& q = p->SendQueue;

  if (p->ConnKind == kConnOutgoing) {
    const int w = PeerIO_CheckSocketWritable(conn, p->SocketEvent, 1, p->SendBlocked);
    if (w == 1) return 0;
    if (w == 2) p->SendBlocked = 0;
  }

  // A partly sent head finishes before anything else goes.
  if (p->HeadBytesSent > 0 && !q.empty()) {
    SendQueueRec& head = q.front();
    if (p->HeadBytesSent >= head.Length || !Usable(head)) {
      Release(conn, q, q.begin(), true);
      p->HeadBytesSent = 0;
    } else {
      const int64_t n = std::min<int64_t>(SendChunkSize(*t), head.Length - p->HeadBytesSent);
      return SendChunkOf(ctx, head, conn, n);
    }
  }
  p->HeadBytesSent = 0;

  // Pass 1: every message but block data, whole.
  int64_t last = 0;
  for (auto it = q.begin(); it != q.end();) {
    if (!Usable(*it)) {
      it = q.erase(it);
      continue;
    }
    if (it->Length < 4) {
      Peer_Disconnect(ctx);
      return kSendDisconnected;
    }
    const uint8_t id = MessageId(*it);
    if (id == kMsgPiece) {
      ++it;
      continue;
    }
    p->HeadBytesSent = 0;
    const int64_t r = SendChunkOf(ctx, *it, conn, it->Length);
    if (r == kSendDisconnected) return r;  // the queue is gone
    // A request the download budget holds back waits; what follows it,
    // block data included, still goes.
    if (r == kSendBudgetUsed && id == kMsgRequest) {
      last = r;
      ++it;
      continue;
    }
    if (r < 0) {
      p->HeadBytesSent = 0;
      return r;
    }
    if (r == 0) {
      p->HeadBytesSent = 0;
      return 0;
    }
    last = r;
    if (p->HeadBytesSent >= it->Length) {
      auto next = std::next(it);
      Release(conn, q, it, true);
      it = next;
      p->HeadBytesSent = 0;
      continue;
    }
    q.splice(q.begin(), q, it);  // now the partly sent head
    return r;
  }
  p->HeadBytesSent = 0;

  // Pass 2: one slice of the first piece message.
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (!Usable(*it) || MessageId(*it) != kMsgPiece) continue;
    p->HeadBytesSent = 0;
    const int64_t r = SendChunkOf(ctx, *it, conn, std::min<int64_t>(SendChunkSize(*t), it->Length));
    if (r == kSendDisconnected) return r;
    if (r == kSendError) p->HeadBytesSent = 0;
    if (r < 0) return r;
    if (it != q.begin()) q.splice(q.begin(), q, it);
    return r;
  }
  return last;
}

int64_t PeerIO_SendChunk(NetContextRec& ctx, plat::NetConn conn, int64_t n) {
  PeerRec* p = ctx.Peer();
  if (n < 1 || !p || p->SendQueue.empty()) return 0;
  return SendChunkOf(ctx, p->SendQueue.front(), conn, n);
}

int64_t PeerIO_ApplyRateLimit(NetContextRec& ctx, uint8_t id, int64_t n) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return n;
  if (id == kMsgRequest) {
    if (PeerIO_IsLocalPeerUnlimited(ctx, 1)) return n;
    // At exactly the global limit one more request still goes.
    if (ctx.DownLimit >= kMinLimit && ctx.DownUsed > ctx.DownLimit) return 0;
    if (t->DownLimit >= kMinLimit && t->DownUsed >= t->DownLimit) return 0;
    return n;
  }
  if (id != kMsgPiece) return n;
  if (PeerIO_IsLocalPeerUnlimited(ctx, 0)) return n;
  if (ctx.UpLimit >= kMinLimit) {
    if (ctx.UpUsed > ctx.UpLimit) return 0;
    if (static_cast<int64_t>(ctx.UpUsed) + n > ctx.UpLimit) n = static_cast<int64_t>(ctx.UpLimit) - ctx.UpUsed;
  }
  if (t->UpLimit >= kMinLimit) {
    if (t->UpUsed >= t->UpLimit) return 0;
    if (static_cast<int64_t>(t->UpUsed) + n > t->UpLimit) n = static_cast<int64_t>(t->UpLimit) - t->UpUsed;
  }
  // Piece data waits for control messages, at most ten slices in a row.
  if (PieceYieldCount >= 10 || PeerIO_NoControlMessagesPending(ctx) == 1) {
    PieceYieldCount = 0;
    return n;
  }
  ++PieceYieldCount;
  return -1;
}

int PeerIO_IsLocalPeerUnlimited(NetContextRec& ctx, int direction) {
  PeerRec* p = ctx.Peer();
  const LocalPeerSettingsRec& local = ctx.Settings.PeerSettings.LocalPeer;
  if (!p || !local.On || (p->Flags & kPeerLocal) == 0) return 0;
  return (direction == 1 ? local.NoLimit_In : local.NoLimit_Out) ? 1 : 0;
}

int PeerIO_NoControlMessagesPending(NetContextRec& ctx) {
  PeerRec* p = ctx.Peer();
  if (!p) return 1;
  const bool has_piece = std::any_of(p->SendQueue.begin(), p->SendQueue.end(), [](const SendQueueRec& m) {
    return m.Buffer && m.Length >= 9 && m.Buffer[4] == kMsgPiece;
  });
  if (!has_piece) return 1;
  // Walked without moving any cursor.
  for (NetTorrentRec& t : ctx.Torrents.Items) {
    if ((t.State != kStateDownloading && t.State != kStateSeeding) || !Torrent_IsActive(t.Flags)) continue;
    for (PeerRec& peer : t.Peers.Items)
      for (const SendQueueRec& m : peer.SendQueue) {
        if (!m.Buffer) continue;
        const uint8_t id = MessageId(m);
        if (id != kMsgRequest && id != kMsgPiece) return 0;
      }
  }
  return 1;
}

int PeerIO_MarkRequestSent(NetContextRec& ctx, const uint8_t* msg, int32_t length, plat::NetConn conn) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t || !msg || length != 17) return 0;
  const int32_t index = Get32(msg + 5);
  const int32_t begin = Get32(msg + 9);
  const int32_t block = Get32(msg + 13);
  if (index < 0) return 0;
  auto piece = std::find_if(t->PiecesInProgress.begin(), t->PiecesInProgress.end(),
                            [&](const PieceInProgressRec& r) { return r.PieceIndex == index; });
  if (piece == t->PiecesInProgress.end()) return 0;
  for (BlockRec& b : piece->Blocks) {
    if (b.Requester == conn && b.Begin == begin && b.Length == block) {
      b.SentTime = ctx.Now;
      break;
    }
  }
  return 0;
}

int PeerIO_CheckSocketWritable(plat::NetConn conn, plat::NetEvent event, int outgoing, uint8_t send_blocked) {
  if (!outgoing || send_blocked != 1 || !conn || !event) return 0;
  return Net_PollWriteEvent(conn, event);
}

int PeerIO_RefillRateBudgets(NetContextRec& ctx) {
  Refill(ctx.DownUsed, ctx.DownLimit);
  Refill(ctx.UpUsed, ctx.UpLimit);
  for (NetTorrentRec& t : ctx.Torrents.Items) {
    if ((t.State != kStateDownloading && t.State != kStateSeeding) || !Torrent_IsActive(t.Flags)) continue;
    Refill(t.DownUsed, t.DownLimit);
    Refill(t.UpUsed, t.UpLimit);
  }
  return 0;
}

}  // namespace vk
