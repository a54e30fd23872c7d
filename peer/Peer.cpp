/*
 * Keeps the peer connections of the torrents: queues outgoing connects, takes over finished ones,
 * accepts incoming handshakes and tears connections down. Much of it acts on the current torrent
 * and peer, chosen by list cursors in the context, so these must be set before a call. Outgoing
 * connects go from a shared request queue to a shared list of finished ones, whose sockets then
 * move into peer records. Incoming connections wait in a pending list until their handshake is
 * whole. The connection counts of the context and the torrent must change together with a peer's
 * Conn.
 */
#include "peer/Peer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <random>

#include "core/Constant.h"
#include "core/Core.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "core/misc.h"
#include "peer/Peer_IO.h"
#include "platform/msgbox.h"

namespace vk {

PeerEnvRec PeerEnv;

// Both ends can be drawn. An empty or reversed range gives lo, which also keeps the distribution
// from being built with hi below lo. The hook in PeerEnv, when set, replaces the generator;
// otherwise each thread has a generator of its own, so no lock is needed.
int32_t Peer_Random(int32_t lo, int32_t hi) {
  if (hi <= lo) return lo;
  if (PeerEnv.Random) return PeerEnv.Random(lo, hi);
  static thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<int32_t>(lo, hi)(gen);
}

namespace {

int32_t RandomIn(int32_t lo, int32_t hi) { return Peer_Random(lo, hi); }

// capacity is 0 when memory is short, so it agrees with the buffer actually held.
std::unique_ptr<uint8_t[]> NewReceiveBuffer(int32_t& capacity) {
  std::unique_ptr<uint8_t[]> b(new (std::nothrow) uint8_t[kPeerRxInitial]);
  capacity = b ? kPeerRxInitial : 0;
  return b;
}

// The state in which the BitTorrent protocol starts every connection: both sides choke and neither
// is interested.
void ResetChoke(PeerRec& p) {
  p.PeerChoking = 1;
  p.PeerInterested = 0;
  p.AmChoking = 1;
  p.AmInterested = 0;
}

// Gives the peer's bitfield the size of our own map, all zero. Whatever the record held before is
// discarded.
void SizeBitfield(const NetTorrentRec& t, PeerRec& p) { p.Bitfield.assign(t.FilesInfo.Map.HaveBits.size(), 0); }

// A hit moves the torrent cursor, a miss leaves it alone, so callers that need the old position
// save it first.
NetTorrentRec* FindTorrentByKey(NetContextRec& ctx, const std::string& key) {
  for (auto it = ctx.Torrents.begin(); it != ctx.Torrents.end(); ++it)
    if (it->Key == key) {
      ctx.Torrents.Cursor = it;
      return &*it;
    }
  return nullptr;
}

// Selects the torrent and peer whose connection is conn.
bool SelectByConn(NetContextRec& ctx, plat::NetConn conn) {
  // Unconnected records hold 0 in Conn; without this test a search for 0 would select one of them.
  if (conn == 0) return false;
  for (auto t = ctx.Torrents.begin(); t != ctx.Torrents.end(); ++t)
    for (auto p = t->Peers.begin(); p != t->Peers.end(); ++p)
      if (p->Conn == conn) {
        ctx.Torrents.Cursor = t;
        t->Peers.Cursor = p;
        return true;
      }
  return false;
}

// One failure waits 20 seconds, three wait 120, seven wait 600. The clamp keeps any other count
// inside the table.
int32_t BackoffSeconds(int32_t failures) {
  static constexpr int32_t kDelay[8] = {0, 20, 60, 120, 120, 240, 240, 600};
  return kDelay[std::clamp(failures, 0, 7)];
}

// An outgoing connection whose two ends have one address, the far one at our
// listen port: it reached our own listen server.
bool ReachesOurselves(const NetContextRec& ctx, plat::NetConn conn) {
  uint32_t local = 0, remote = 0;
  uint16_t local_port = 0, remote_port = 0;
  return ctx.Settings.Port != 0 && plat::Conn_LocalAddr(conn, local, local_port) &&
         plat::Conn_RemoteAddr(conn, remote, remote_port) && local == remote && remote_port == ctx.Settings.Port;
}

// Our own handshake came in on conn: one of our outgoing connections reached
// our listen server, and its target is ourselves. Without such a connection
// (an address translated on the way) the address it came from, at our port.
void MarkIncomingSelf(NetContextRec& ctx, plat::NetConn conn) {
  uint32_t addr = 0;
  uint16_t port = 0;
  if (!plat::Conn_RemoteAddr(conn, addr, port)) return;
  for (NetTorrentRec& t : ctx.Torrents.Items)
    for (PeerRec& p : t.Peers.Items) {
      uint32_t local = 0;
      uint16_t local_port = 0;
      // The two ends of one connection mirror each other: if our outgoing socket has local port
      // 50123, the listen server sees 50123 as the remote port. The match therefore identifies the
      // peer record whose address is really ours.
      if (p.Conn && p.ConnKind == kConnOutgoing && plat::Conn_LocalAddr(p.Conn, local, local_port) && local == addr &&
          local_port == port) {
        Peer_MarkSelf(ctx, p.Ip, p.Port);
        return;
      }
    }
  Peer_MarkSelf(ctx, static_cast<int32_t>(addr), ctx.Settings.Port);
}

}  // namespace

// --- ourselves ---------------------------------------------------------------------

bool Peer_IsSelfAddress(const NetContextRec& ctx, int32_t ip, uint16_t port) {
  return std::find(ctx.SelfAddresses.begin(), ctx.SelfAddresses.end(), std::make_pair(ip, port)) !=
         ctx.SelfAddresses.end();
}

// The address list is asked first, then the id. An id match teaches us a new own address, so later
// lookups succeed without an id. Port 0 is not stored, but the answer is still true. An empty id
// text matches nothing.
bool Peer_NamesOurselves(NetContextRec& ctx, int32_t ip, uint16_t port, const std::string& peer_id_text) {
  if (Peer_IsSelfAddress(ctx, ip, port)) return true;
  if (peer_id_text.empty() || peer_id_text != NetShared.OwnPeerIdText) return false;
  if (port != 0) ctx.SelfAddresses.emplace_back(ip, port);
  return true;
}

// Remembers the address and then updates the records that carry it. Peer_Disconnect works on the
// cursors, so both are moved to each match and put back afterwards. Port 0 is ignored because it
// names no endpoint.
void Peer_MarkSelf(NetContextRec& ctx, int32_t ip, uint16_t port) {
  if (port == 0) return;
  if (!Peer_IsSelfAddress(ctx, ip, port)) ctx.SelfAddresses.emplace_back(ip, port);
  // Every record of the address, in every torrent: not a failure, not a ban.
  const auto saved_torrent = ctx.Torrents.Cursor;
  for (auto t = ctx.Torrents.begin(); t != ctx.Torrents.end(); ++t) {
    ctx.Torrents.Cursor = t;
    const auto saved_peer = t->Peers.Cursor;
    for (auto p = t->Peers.begin(); p != t->Peers.end(); ++p) {
      if (p->Ip != ip || p->Port != port) continue;
      t->Peers.Cursor = p;
      if (p->Conn) Peer_Disconnect(ctx);
      // Done after the disconnect, which rewrites Flags, and also for records without a
      // connection. Dropping kPeerPexNew takes the mark of a new peer off our own address.
      p->Flags = (p->Flags | kPeerSelf) & ~static_cast<uint32_t>(kPeerPexNew);
    }
    t->Peers.Cursor = saved_peer;
  }
  ctx.Torrents.Cursor = saved_torrent;
}

// --- peer records ---------------------------------------------------------------

void Peer_InitFromTrackerPeer(NetContextRec& ctx, const PeerCandidateRec& candidate) {
  // Fills the current record, so the caller must have appended it and have it under the cursor.
  // Connection fields are set to "none"; the socket arrives later through
  // Peer_AttachCompletedConnects.
  NetTorrentRec* t = ctx.Torrent();
  PeerRec* p = ctx.Peer();
  if (!t || !p) return;
  p->PeerIdText = candidate.PeerIdText;
  p->IpText = candidate.IpText;
  p->Ip = candidate.Ip;
  p->Port = candidate.Port;
  p->Status = 0;
  p->Conn = 0;
  p->SocketEvent = 0;
  p->ConnKind = kConnNone;
  ResetChoke(*p);
  p->HeadBytesSent = 0;
  p->RequestsReceived = 0;
  p->RequestsSent = 0;
  p->TotalDown = 0;
  p->TotalUp = 0;
  p->RetryNotBefore = 0;
  p->PeerHaveCount = 0;
  p->Penalty = 0;
  p->RequestState = 0;
  p->UtPexId = 0;
  p->RxBuffer = NewReceiveBuffer(p->RxCapacity);
  p->RxUsed = 0;
  p->Flags = kPeerPexNew;
  SizeBitfield(*t, *p);
  t->UpUsed = 0;
  t->DownUsed = 0;
  if (PeerEnv.Peer_UpdateTorrentLimits) PeerEnv.Peer_UpdateTorrentLimits(ctx);
  p->PexFlags = 4;
  p->LastConnectTime = ctx.Now;
  Peer_UpdateLocalFlag(ctx);
}

// Appends a record for which only the address is known. The limit is on the length of the
// torrent's peer list, connected or not, and a full list returns 0 without a change.
// Peer_AcceptIncoming relies on the new record being current afterwards.
int Peer_AddByIp(NetContextRec& ctx, int32_t ip) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return 0;
  if (static_cast<int64_t>(t->Peers.size()) >= ctx.Settings.PeerSettings.MaxPeer) return 0;
  PeerRec& p = t->Peers.Append();
  p.Ip = ip;
  p.IpText = plat::Net_AddrText(static_cast<uint32_t>(ip));
  ResetChoke(p);
  p.HeadBytesSent = 0;
  SizeBitfield(*t, p);
  p.RxBuffer = NewReceiveBuffer(p.RxCapacity);
  p.RxUsed = 0;
  p.RequestQuota = ctx.Settings.peer_MaxRequest;
  p.Flags = ctx.Settings.PeerSettings.Pex ? static_cast<uint32_t>(kPeerPexNew) : 0u;
  p.PexFlags = 4;
  p.LastConnectTime = ctx.Now;
  Peer_UpdateLocalFlag(ctx);
  return 1;
}

// Queues the addresses entered for this torrent. An entry must have a port, pass the IP filter,
// not be ourselves and also be among the swarm's candidates, from which a missing peer record is
// filled. The list is emptied at the end, so an entry that was skipped is not tried again.
void Peer_AddManualPeers(NetContextRec& ctx, TorrentRec& record) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return;
  auto& requests = NetShared.ConnectRequestList;
  for (const ManualPeerRec& manual : record.ManualPeers) {
    if (manual.IpText.empty() || manual.Port == 0 || !BlockPeer_PassesIpFilter(ctx, Net_IpToLong(manual.IpText)) ||
        Peer_IsSelfAddress(ctx, Net_IpToLong(manual.IpText), manual.Port))
      continue;
    const auto& candidates = record.Swarm.PeerCandidates;
    auto cand = std::find_if(candidates.begin(), candidates.end(), [&](const PeerCandidateRec& c) {
      return c.IpText == manual.IpText && c.Port == manual.Port;
    });
    if (cand == candidates.end()) continue;
    auto peer = std::find_if(t->Peers.begin(), t->Peers.end(),
                             [&](const PeerRec& p) { return p.IpText == manual.IpText && p.Port == manual.Port; });
    if (peer != t->Peers.end()) {
      // A connected peer needs no second connect; an unconnected one keeps its record and is only
      // queued.
      if (peer->Conn) continue;
    } else {
      t->Peers.Append();
      Peer_InitFromTrackerPeer(ctx, *cand);
    }
    ConnectRequestRec req;
    req.TorrentKey = t->Key;
    req.IpText = manual.IpText;
    req.Port = manual.Port;
    // Goes in right behind the front entry, ahead of the rest. With X at the front, adding A and
    // then B gives X, B, A. An empty queue simply takes the request as its first.
    requests.insert(requests.empty() ? requests.end() : std::next(requests.begin()), std::move(req));
  }
  record.ManualPeers.clear();
}

// --- outgoing connects ---------------------------------------------------------------

namespace {

// The LAN rules hold a downloading torrent's new connects back while it is
// fast enough or at its limit.
bool ConnectHeldBack(const NetContextRec& ctx, const NetTorrentRec& t) {
  // Two separate rules, active only with LanOptimization on and while not seeding. The second
  // holds connects back from 90 percent of the limit: with DownLimit 1000 the threshold is 1000 -
  // 100 = 900. A DownLimit of 0 switches that rule off.
  const SettingsRec& s = ctx.Settings;
  if (s.LanOptimization != 1 || t.State == kStateSeeding) return false;
  if (s.Check_InPeers == 1 && t.DownRate / 1024 > s.Spin_InPeers) return true;
  return s.LimitPeer == 1 && t.DownLimit > 0 && t.DownRate >= t.DownLimit - t.DownLimit / 10;
}

// Room for one more connect of the torrent: in its connections and in the
// shared queue.
bool HasConnectRoom(const NetContextRec& ctx, const NetTorrentRec& t) {
  // Four limits must hold together: the torrent's own connections against the setting and against
  // its share, and the shared queue against the setting and a fixed maximum. The queue is counted
  // over all torrents, so one torrent can use up the room of another.
  const SettingsRec& s = ctx.Settings;
  const int64_t queued = static_cast<int64_t>(NetShared.ConnectRequestList.size());
  return t.ConnectedPeers < s.MaxPeer && t.ConnectedPeers < ctx.TorrentConnShare && queued < s.peer_CurnConnect &&
         queued < kPeerMaxConnectQueue;
}

// Whether a connect of the torrent to this address is queued or finished
// and waiting for its peer.
bool ConnectPending(const NetTorrentRec& t, const PeerRec& p) {
  // Both lists are searched, because a request leaves the first before its result is attached from
  // the second. The torrent key is part of the match, so the same address may be pending for two
  // torrents.
  auto same = [&](const auto& r) { return r.TorrentKey == t.Key && r.IpText == p.IpText && r.Port == p.Port; };
  return std::any_of(NetShared.ConnectRequestList.begin(), NetShared.ConnectRequestList.end(), same) ||
         std::any_of(NetShared.ConnectedList.begin(), NetShared.ConnectedList.end(), same);
}

// The checks of the current, unconnected peer itself: address allowed and
// its back-off over.
bool PeerMayConnect(NetContextRec& ctx, const PeerRec& p) {
  // Peer_CheckConnectDue looks at the cursor and not at p, so p must be the current peer. It can
  // also set the peer's Status to 255, which makes this more than a plain query.
  return BlockPeer_PassesIpFilter(ctx, p.Ip) && BlockPeer_IsIpNotBanned(ctx, p.Ip) && Peer_CheckConnectDue(ctx);
}

}  // namespace

// Returns 1 only when the LAN rules hold connects back. 0 covers both a queued request and a
// refused one, so it does not tell whether anything was added.
int Peer_QueueConnect(NetContextRec& ctx, int32_t* count) {
  NetTorrentRec* t = ctx.Torrent();
  PeerRec* p = ctx.Peer();
  if (!t || !p) return 0;
  auto& requests = NetShared.ConnectRequestList;
  // Counted before any refusal, so the caller gets the number even when nothing is queued. It
  // covers waiting and finished connects of this torrent, without the one that may be added below.
  if (count) {
    int32_t n = 0;
    for (const auto& r : requests) n += r.TorrentKey == t->Key;
    for (const auto& r : NetShared.ConnectedList) n += r.TorrentKey == t->Key;
    *count = n;
  }
  if (ConnectHeldBack(ctx, *t)) return 1;
  if (!PeerMayConnect(ctx, *p) || !HasConnectRoom(ctx, *t) || ConnectPending(*t, *p)) return 0;
  const int32_t n = static_cast<int32_t>(requests.size());
  ConnectRequestRec req;
  req.TorrentKey = t->Key;
  req.IpText = p->IpText;
  req.Port = p->Port;
  if (n == 0) {
    requests.push_back(std::move(req));
  } else {
    // The new request lands at a random place behind the front entry, which stays first. With five
    // queued, at is 0 to 4 and the insert position 1 to 5, where 5 is the end.
    const int32_t at = n == 1 ? 0 : RandomIn(0, n - 1);
    requests.insert(std::next(requests.begin(), at + 1), std::move(req));
  }
  return 0;
}

// Tells whether Peer_QueueConnect would find a peer worth queueing, without queueing one. The
// cheap limits come first, then the peers are tried until one fits. The peer cursor is moved for
// Peer_CheckConnectDue and restored on the way out.
int Peer_HasConnectCandidate(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t || ctx.Connections >= ctx.Settings.MaxConnect || ConnectHeldBack(ctx, *t) || !HasConnectRoom(ctx, *t))
    return 0;
  const auto saved = t->Peers.Cursor;
  int found = 0;
  for (auto it = t->Peers.begin(); it != t->Peers.end() && !found; ++it) {
    if (it->Conn) continue;
    t->Peers.Cursor = it;
    found = PeerMayConnect(ctx, *it) && !ConnectPending(*t, *it) ? 1 : 0;
  }
  t->Peers.Cursor = saved;
  return found;
}

// Applies the back-off to the current peer and gives up on hopeless ones. Our own addresses are
// never due, whatever their timers say.
int Peer_CheckConnectDue(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  PeerRec* p = ctx.Peer();
  if (!t || !p) return 0;
  if ((p->Flags & kPeerSelf) || Peer_IsSelfAddress(ctx, p->Ip, p->Port)) return 0;
  const int32_t f = p->FailedConnects;
  const int64_t since = static_cast<int64_t>(ctx.Now) - p->LastConnectTime;
  // since is negative while LastConnectTime lies in the future, which is how Peer_Disconnect
  // delays a reconnect for a peer without failures.
  if (f <= 0) return since >= 0 ? 1 : 0;
  // Eight failures end the attempts in any case; three are enough once the peer list is more than
  // half full. With MaxPeer 200 that is from 101 records on. Status 255 marks such a peer.
  if ((f > 2 && static_cast<int64_t>(t->Peers.size()) > ctx.Settings.PeerSettings.MaxPeer / 2) || f > 7) {
    p->Status = 255;
    return 0;
  }
  return since >= BackoffSeconds(f) ? 1 : 0;
}

// Empties the list of finished connects into the peer records. Each entry is erased whatever its
// outcome, so each result is handled once. The sockets belong to the entry until a peer takes
// them, and those still in the entry at the end of a round are closed. Both cursors are restored.
void Peer_AttachCompletedConnects(NetContextRec& ctx) {
  auto& connected = NetShared.ConnectedList;
  const auto saved_torrent = ctx.Torrents.Cursor;
  for (auto rec = connected.begin(); rec != connected.end(); rec = connected.erase(rec)) {
    NetTorrentRec* t = FindTorrentByKey(ctx, rec->TorrentKey);
    if (t) {
      const auto saved_peer = t->Peers.Cursor;
      const auto active = std::count_if(t->Peers.begin(), t->Peers.end(), [](const PeerRec& p) { return p.Status == 1; });
      if (active >= ctx.Settings.MaxPeer) {
        plat::Conn_Close(rec->Conn);
        plat::NetEvent_Close(rec->SocketEvent);
        // The handles are zeroed once closed or handed over, so the closing at the end of the
        // round does not touch them again.
        rec->Conn = rec->SocketEvent = 0;
      } else {
        auto peer = std::find_if(t->Peers.begin(), t->Peers.end(),
                                 [&](const PeerRec& p) { return p.IpText == rec->IpText && p.Port == rec->Port; });
        if (peer != t->Peers.end()) {
          t->Peers.Cursor = peer;
          PeerRec& p = *peer;
          // The peer got a connection in the meantime, for example an incoming one, so the newer
          // socket is dropped and the record left as it is.
          if (p.Conn) {
            plat::Conn_Close(rec->Conn);
            plat::NetEvent_Close(rec->SocketEvent);
            rec->Conn = rec->SocketEvent = 0;
          } else if (rec->Conn && rec->SocketEvent && ReachesOurselves(ctx, rec->Conn)) {
            plat::Conn_Close(rec->Conn);
            plat::NetEvent_Close(rec->SocketEvent);
            rec->Conn = rec->SocketEvent = 0;
            Peer_MarkSelf(ctx, p.Ip, p.Port);
          } else {
            if (rec->Conn && rec->SocketEvent) {
              // The peer now owns both handles. Conn and the two counts are set before the
              // handshake is queued, because Peer_Disconnect on failure closes the socket and
              // takes the counts down again.
              p.Conn = rec->Conn;
              p.SocketEvent = rec->SocketEvent;
              rec->Conn = rec->SocketEvent = 0;
              p.ConnKind = kConnOutgoing;
              p.FailedConnects = 0;
              ResetChoke(p);
              p.HandshakeDone = 0;
              p.RequestState = 0;
              // A new connection starts its timers afresh.
              p.IdleSeconds = 0;
              p.SilentSeconds = 0;
              ++ctx.Connections;
              ++t->ConnectedPeers;
              SizeBitfield(*t, p);
              WireBlock hs = Peer_BuildHandshake(ctx);
              if (!hs || !Peer_QueueMessage(ctx, std::move(hs), kHandshakeLength)) Peer_Disconnect(ctx);
            } else if (rec->Conn) {
              plat::Conn_Close(rec->Conn);
              rec->Conn = 0;
            } else {
              // An entry without a connection is a failed attempt. It raises the count that
              // Peer_CheckConnectDue turns into a waiting time, and a crowded peer list gives the
              // peer up after the third failure.
              ++p.FailedConnects;
              if (p.FailedConnects > 2 &&
                  static_cast<int64_t>(t->Peers.size()) > ctx.Settings.PeerSettings.MaxPeer / 2)
                p.Status = 255;
            }
            p.LastConnectTime = ctx.Now;
            // A newly handled peer starts with half of the allowed requests: 100 becomes 50, and
            // an odd 25 becomes 12.
            p.RequestQuota = static_cast<uint16_t>(ctx.Settings.peer_MaxRequest >> 1);
            p.RetryNotBefore = 0;
          }
        }
      }
      t->Peers.Cursor = saved_peer;
    }
    if (rec->Conn) plat::Conn_Close(rec->Conn);
    if (rec->SocketEvent) plat::NetEvent_Close(rec->SocketEvent);
  }
  ctx.Torrents.Cursor = saved_torrent;
}

// --- disconnecting ----------------------------------------------------------------------

void Peer_Disconnect(NetContextRec& ctx) {
  // Closes the current peer's connection and returns the record to its unconnected state. The
  // record stays in the list, with its address and id, so it can be connected again. Without a
  // connection the rest is still reset, but the counts are left alone.
  NetTorrentRec* t = ctx.Torrent();
  PeerRec* p = ctx.Peer();
  if (!t || !p) return;
  if (p->Conn) {
    // Must come before Conn is cleared, since blocks are matched to the peer by that handle. Mode
    // 1 sends no cancels and keeps the blocks already received.
    Peer_ReleaseBlockRequests(ctx, p->Conn, 1);
    plat::Conn_Close(p->Conn);
    p->Conn = 0;
    --ctx.Connections;
    --t->ConnectedPeers;
  }
  if (PeerEnv.HashVote_RemovePeer) PeerEnv.HashVote_RemovePeer(ctx);
  if (p->SocketEvent) plat::NetEvent_Close(p->SocketEvent);
  p->SocketEvent = 0;
  p->ConnKind = kConnNone;
  Peer_ClearSendQueue(ctx);
  p->RxBuffer.reset();
  p->RxUsed = 0;
  p->RxCapacity = 0;
  // The local-range and self marks belong to the address, not the connection.
  p->Flags &= kPeerLocal | kPeerFromPex | kPeerSelf;
  // Lies in the future on purpose: Peer_CheckConnectDue sees a negative age and waits until the
  // delay is over.
  p->LastConnectTime = ctx.Now + kPeerReconnectDelay;
  ResetChoke(*p);
  p->Status = 0;
  p->Penalty = 0;
  p->SendBlocked = 0;
  p->DownBytesSec = 0;
  p->UpBytesSec = 0;
  p->RequestState = 0;
  // What the last connection's handshakes said must not carry over to the
  // next one (peer exchange waits for both handshakes again).
  p->Reserved = {};
  p->UtPexId = 0;
  p->CancelledRequests.clear();
}

// Frees the blocks assigned to conn so that they can be requested again. Blocks still awaited are
// freed in both modes, with a cancel in mode 0. Blocks already received are given up only in mode
// 0, and their length counts as waste. conn should be the current peer's, because Outstanding and
// the cancel refer to the cursor.
void Peer_ReleaseBlockRequests(NetContextRec& ctx, plat::NetConn conn, int mode) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t || conn == 0) return;
  for (PieceInProgressRec& piece : t->PiecesInProgress) {
    for (size_t k = 0; k < piece.Blocks.size(); ++k) {
      BlockRec& b = piece.Blocks[k];
      if (b.Requester != conn) continue;
      if (!b.Received) {
        // The guards keep both counters from dropping below zero. A received block is not counted
        // down here.
        if (t->OutstandingRequests > 0) --t->OutstandingRequests;
        PeerRec* p = ctx.Peer();
        if (p && p->Outstanding > 0) --p->Outstanding;
        b.Requester = 0;
        b.QueuedTime = 0;
        b.SentTime = 0;
        if (mode == 0) Peer_SendCancel(ctx, piece.PieceIndex, b.Begin, b.Length);
      } else if (mode == 0) {
        b.Received = 0;
        t->WastedBytes += b.Length;
        b.Requester = 0;
        b.QueuedTime = 0;
        b.SentTime = 0;
      }
    }
  }
}

// --- incoming connections ---------------------------------------------------------------

void Net_OpenListenPort() {
  // The setting follows the port that was really opened, which may be one the user typed. When
  // none was opened the result is 0 and the setting stays.
  if (const uint16_t opened = Net_ReopenListenServer(Settings.Port)) Settings.Port = opened;
}

// Tries the given port first and asks for another until one opens. It returns the port in use, or
// 0 when the user cancels, leaves the answer empty or no dialog is available; ListenServer is then
// 0.
uint16_t Net_ReopenListenServer(uint16_t port) {
  // The handle is swapped out before the close, so that other readers of ListenServer do not pick
  // up a closed server. The old server has to go first, or it could itself occupy the port.
  const plat::NetServer old = CoreState.ListenServer.exchange(0);
  if (old) plat::Server_Close(old);
  for (;;) {
    if (const plat::NetServer s = plat::Server_Open(port)) {
      CoreState.ListenServer = s;
      return port;
    }
    const std::string prompt = "К сожалению порт " + std::to_string(port) + " занят. Выберите другой.";
    for (;;) {
      std::string answer = std::to_string(RandomIn(30000, 60000));
      if (!PeerEnv.InputBox || !PeerEnv.InputBox(kTitle, prompt, answer) || answer.empty()) {
        if (PeerEnv.SetPortStatus) PeerEnv.SetPortStatus(3);
        return 0;
      }
      // At most five digits keep std::stoi in range, 99999 being the largest. A bad answer repeats
      // the question with a new random suggestion; a good one leaves the inner loop and is tried
      // by the outer one.
      if (Str_IsDigits(answer) && answer.size() <= 5) {
        const int value = std::stoi(answer);
        if (value >= 1000 && value <= 65535) {
          port = static_cast<uint16_t>(value);
          break;
        }
      }
      plat::Ui_MessageBox(kTitle, "Допустимый диапазон от 1000 до 65535!", plat::MB_IconWarning);
    }
  }
}

namespace {

std::list<PendingIncomingRec>::iterator FindPending(NetContextRec& ctx, plat::NetConn conn) {
  auto& pending = ctx.PendingIncoming;
  return std::find_if(pending.begin(), pending.end(), [&](const PendingIncomingRec& r) { return r.Conn == conn; });
}

bool PendingExpired(const NetContextRec& ctx, const PendingIncomingRec& r) {
  // Subtracts in 64 bits. An entry exactly kPendingIncomingSeconds old has already expired.
  return static_cast<int64_t>(ctx.Now) - r.Since >= kPendingIncomingSeconds;
}

// Room for one more partial handshake: the longest-waiting one goes when
// kPendingIncomingMax are held, so that stalled ones cannot lock others out.
void MakeRoomForPartial(NetContextRec& ctx, std::list<PendingIncomingRec>::iterator newcomer) {
  auto& pending = ctx.PendingIncoming;
  size_t partial = 0;
  auto oldest = pending.end();
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    // Connections that have sent nothing do not count here, nor does the newcomer, which must not
    // be evicted in favour of older ones. With kPendingIncomingMax others held, one goes and the
    // newcomer takes its place.
    if (it == newcomer || it->Bytes.empty()) continue;
    if (oldest == pending.end() || it->Since < oldest->Since) oldest = it;
    ++partial;
  }
  if (partial < kPendingIncomingMax || oldest == pending.end()) return;
  plat::Conn_Close(oldest->Conn);
  pending.erase(oldest);
}

}  // namespace

// Registers an accepted connection so that its wait for a handshake has a start time. Repeated
// reports of one connection add no second entry.
void Peer_OnServerConnect(NetContextRec& ctx, plat::NetConn conn) {
  if (conn == 0) return;
  Peer_ExpirePendingIncoming(ctx);
  if (FindPending(ctx, conn) == ctx.PendingIncoming.end())
    ctx.PendingIncoming.push_back(PendingIncomingRec{conn, ctx.Now, {}});
}

// Bytes of a connection that has a peer go straight to Peer_ProcessReceived. Others are collected
// in the pending entry until the handshake is whole, then passed to Peer_AcceptIncoming with
// anything that followed it. A connection refused on the way is closed and its entry removed.
void Peer_OnServerData(plat::NetConn conn, const uint8_t* data, int64_t length, NetContextRec& ctx) {
  if (conn == 0 || !data || length <= 0) return;
  {
    const auto saved = ctx.Torrents.Cursor;
    if (SelectByConn(ctx, conn)) {
      Peer_ProcessReceived(conn, data, static_cast<int32_t>(length), ctx);
      ctx.Torrents.Cursor = saved;
      return;
    }
  }
  auto& pending = ctx.PendingIncoming;
  auto it = FindPending(ctx, conn);
  // This entry is checked on its own before the general sweep below. The sweep would erase it if
  // expired and leave the iterator dangling.
  if (it != pending.end() && PendingExpired(ctx, *it)) {
    plat::Conn_Close(conn);
    pending.erase(it);
    return;
  }
  Peer_ExpirePendingIncoming(ctx);
  // A connection whose accept was not reported starts waiting now.
  if (it == pending.end()) it = pending.insert(pending.end(), PendingIncomingRec{conn, ctx.Now, {}});
  const bool first = it->Bytes.empty();
  // The connection limit is tested on the first bytes only, so a handshake already begun is not
  // cut off here by others arriving later.
  if (first && ctx.Connections > ctx.Settings.MaxConnect) {
    plat::Conn_Close(conn);
    pending.erase(it);
    return;
  }
  // The handshake may come in pieces; it is kept until whole.
  it->Bytes.insert(it->Bytes.end(), data, data + length);
  const int64_t held = static_cast<int64_t>(it->Bytes.size());
  // Checks what has arrived so far, so a stranger's protocol is turned away without waiting for a
  // full handshake. Bytes past the handshake are left out of the check.
  if (!Peer_HandshakePrefixOk(it->Bytes.data(), std::min<int64_t>(held, kHandshakeLength))) {
    plat::Conn_Close(conn);
    pending.erase(it);
    return;
  }
  if (held < kHandshakeLength) {
    if (first) MakeRoomForPartial(ctx, it);
    return;
  }
  // The bytes are moved out before the entry goes, since Peer_AcceptIncoming reads them through a
  // plain pointer.
  std::vector<uint8_t> bytes = std::move(it->Bytes);
  pending.erase(it);
  Peer_AcceptIncoming(conn, bytes.data(), static_cast<int64_t>(bytes.size()), ctx);
}

int Peer_CanAcceptIncoming(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  return t && ctx.Connections <= ctx.Settings.MaxConnect && t->ConnectedPeers < ctx.Settings.MaxPeer ? 1 : 0;
}

// Takes over conn once its handshake is whole. The checks run from the message itself to our own
// id, the torrent, its limits and the address, and a failed one closes conn. After that a peer
// record is found or added, the connection entered in it and our handshake sent.
void Peer_AcceptIncoming(plat::NetConn conn, const uint8_t* data, int64_t length, NetContextRec& ctx) {
  HandshakeRec hs;
  if (!Peer_ParseHandshake(data, length, hs)) {
    plat::Conn_Close(conn);
    return;
  }
  if (hs.PeerId == NetShared.OwnPeerId) {
    // Closed before a record is chosen: it must take no real peer's record.
    MarkIncomingSelf(ctx, conn);
    plat::Conn_Close(conn);
    return;
  }
  auto torrent = std::find_if(ctx.Torrents.begin(), ctx.Torrents.end(),
                              [&](const NetTorrentRec& t) { return t.InfoHash == hs.InfoHash; });
  if (torrent == ctx.Torrents.end()) {
    plat::Conn_Close(conn);
    return;
  }
  ctx.Torrents.Cursor = torrent;
  NetTorrentRec& t = *torrent;
  const std::string id = Peer_IdText(hs.PeerId);
  uint32_t addr = 0;
  uint16_t remote_port = 0;
  if ((t.State != kStateDownloading && t.State != kStateSeeding) || !Torrent_IsActive(t.Flags) ||
      !Peer_CanAcceptIncoming(ctx) || id.empty() || !plat::Conn_RemoteAddr(conn, addr, remote_port)) {
    plat::Conn_Close(conn);
    return;
  }
  const int32_t ip = static_cast<int32_t>(addr);
  if (!BlockPeer_IsIpNotBanned(ctx, ip) || !BlockPeer_PassesIpFilter(ctx, ip)) {
    plat::Conn_Close(conn);
    return;
  }
  auto chosen = t.Peers.end();
  // Address and id together recognise a peer that was here before. The address alone is not
  // enough, as several peers can share one behind a router.
  for (auto it = t.Peers.begin(); it != t.Peers.end(); ++it)
    if (it->Ip == ip && it->PeerIdText == id) {
      chosen = it;
      break;
    }
  if (chosen == t.Peers.end())
    for (auto it = t.Peers.begin(); it != t.Peers.end(); ++it)
      if (it->Ip == ip && it->PeerIdText.empty() && it->Conn == 0) {
        chosen = it;
        break;
      }
  if (chosen != t.Peers.end()) {
    t.Peers.Cursor = chosen;
  } else if (!Peer_AddByIp(ctx, ip)) {
    plat::Conn_Close(conn);
    return;
  }
  PeerRec& p = *t.Peers.Cursor;
  p.Flags |= kPeerIncoming;
  if (p.Conn) {
    // When both sides connected to each other, our outgoing connection wins and the new one is
    // closed. An older incoming connection is replaced instead.
    if (p.ConnKind == kConnOutgoing) {
      plat::Conn_Close(conn);
      return;
    }
    Peer_Disconnect(ctx);
  }
  // Set again because Peer_Disconnect above clears this flag.
  p.Flags |= kPeerIncoming;
  p.Conn = conn;
  p.ConnKind = kConnIncoming;
  p.Ip = ip;
  p.IpText = plat::Net_AddrText(addr);
  p.PeerIdText = id;
  p.Reserved = hs.Reserved;
  p.HandshakeDone = 1;
  p.FailedConnects = 0;
  p.RequestsReceived = 0;
  p.LastConnectTime = 0;
  p.RetryNotBefore = 0;
  p.RequestQuota = static_cast<uint16_t>(ctx.Settings.peer_MaxRequest >> 1);
  p.Penalty = 0;
  p.RequestState = 0;
  p.IdleSeconds = 0;
  p.SilentSeconds = 0;
  // Counted before anything is sent, so that a disconnect during sending takes the counts back
  // down correctly.
  ++ctx.Connections;
  ++t.ConnectedPeers;
  Peer_UpdateLocalFlag(ctx);
  Peer_SendHandshakeAndBitfield(ctx);
  // A peer may send its first messages right behind the handshake. They are handled only if
  // sending our part left the connection open.
  if (length > kHandshakeLength && p.Conn)
    Peer_ProcessReceived(conn, data + kHandshakeLength, static_cast<int32_t>(length - kHandshakeLength), ctx);
}

// A connection still waiting for its handshake has no peer, so removing its entry is enough.
// Otherwise the peer is looked up and reset, and the cursors go back to where they were.
void Peer_OnServerDisconnect(NetContextRec& ctx, plat::NetConn conn) {
  auto& pending = ctx.PendingIncoming;
  auto it = std::find_if(pending.begin(), pending.end(), [&](const PendingIncomingRec& r) { return r.Conn == conn; });
  if (it != pending.end()) {
    pending.erase(it);
    return;
  }
  const auto saved = ctx.Torrents.Cursor;
  if (SelectByConn(ctx, conn)) {
    NetTorrentRec* t = ctx.Torrent();
    const auto saved_peer = t->Peers.Cursor;
    PeerRec* p = ctx.Peer();
    // Done here because Peer_Disconnect skips this step, the close and the counting when Conn is
    // 0. The two counts are lowered below for the same reason.
    Peer_ReleaseBlockRequests(ctx, conn, 1);
    p->Conn = 0;  // the server has already dropped it
    Peer_Disconnect(ctx);
    --ctx.Connections;
    --t->ConnectedPeers;
    t->Peers.Cursor = saved_peer;
  }
  ctx.Torrents.Cursor = saved;
}

// Closes connections whose handshake did not become whole in time. Iterators to expired entries
// are invalid afterwards, which callers holding one must allow for.
void Peer_ExpirePendingIncoming(NetContextRec& ctx) {
  auto& pending = ctx.PendingIncoming;
  for (auto it = pending.begin(); it != pending.end();) {
    if (PendingExpired(ctx, *it)) {
      plat::Conn_Close(it->Conn);
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
}

// Polls the current torrent's outgoing connections for a close by the far end. Incoming ones are
// skipped, since their end is reported through Peer_OnServerDisconnect.
void Peer_DisconnectClosedOutgoing(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return;
  const auto saved = t->Peers.Cursor;
  for (auto it = t->Peers.begin(); it != t->Peers.end(); ++it) {
    if (!it->Conn || it->ConnKind != kConnOutgoing || !it->SocketEvent) continue;
    if (Net_PollCloseEvent(it->Conn, it->SocketEvent) == 1) {
      t->Peers.Cursor = it;
      Peer_Disconnect(ctx);
    }
  }
  t->Peers.Cursor = saved;
}

// Sets or clears the mark from the current settings, so a peer also loses it when the feature is
// off, Percent is 0 or its range is gone. Both ends of a range belong to it. Addresses are
// compared by BlockPeer_IpValue on both sides, not by the stored numbers.
void Peer_UpdateLocalFlag(NetContextRec& ctx) {
  PeerRec* p = ctx.Peer();
  if (!p) return;
  const LocalPeerSettingsRec& local = ctx.Settings.PeerSettings.LocalPeer;
  bool is_local = false;
  if (local.On == 1 && local.Percent != 0) {
    const uint32_t v = BlockPeer_IpValue(p->Ip);
    for (const LocalRangeRec& r : local.Ranges)
      if (BlockPeer_IpValue(r.IpStart) <= v && v <= BlockPeer_IpValue(r.IpEnd)) {
        is_local = true;
        break;
      }
  }
  if (is_local)
    p->Flags |= kPeerLocal;
  else
    p->Flags &= ~static_cast<uint32_t>(kPeerLocal);
}

// Does not wait: the timeout is 0. 0 stands for no event, a failed query or an event other than a
// close.
int Net_PollCloseEvent(plat::NetConn conn, plat::NetEvent event) {
  if (!conn || !event || plat::NetEvent_Wait(event, 0) != 1) return 0;
  plat::NetEventState st;
  if (!plat::NetEvent_Enum(conn, event, st)) return 0;
  return st.events & plat::kNetEvClose ? 1 : 0;
}

// Returns 2 when the socket became writable, 1 when only something else was signalled, and 0 when
// nothing was or the query failed.
int Net_PollWriteEvent(plat::NetConn conn, plat::NetEvent event) {
  if (!conn || !event || plat::NetEvent_Wait(event, 0) != 1) return 0;
  plat::NetEventState st;
  if (!plat::NetEvent_Enum(conn, event, st)) return 0;
  return st.events & plat::kNetEvWrite ? 2 : 1;
}

// Empty text and an address that does not parse give an empty name without a lookup, and so does
// the zero address.
std::string Net_ReverseLookup(const std::string& ip_text) {
  if (ip_text.empty()) return "";
  const uint32_t addr = plat::Net_InetAddr(ip_text);
  if (addr == plat::kNetAddrNone || addr == 0) return "";
  return plat::Net_HostByAddr(addr);
}

}  // namespace vk
