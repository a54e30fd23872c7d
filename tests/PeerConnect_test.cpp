// Peer records and connections: the back-off, the connect queue, attaching
// finished connects, disconnects, incoming connections on a real listen
// server (127.0.0.1), the local-range mark and the listen-port dialog.
#include <gtest/gtest.h>

#include <thread>

#include "PeerFixture.h"
#include "core/Settings.h"
#include "platform/msgbox.h"

namespace {

using namespace vktest;

using PeerConnect = PeerFixture;

// Longest wait for a single sign of life from the server in ClosedByServer. It is spent in full
// only when an expected close does not come, so a generous value costs a passing test nothing.
constexpr int kWaitMs = 3000;

// The server listens on this address and the clients dial it, so every incoming peer in these
// tests has the same IP. The ban case and the record reuse test depend on that.
uint32_t Lo() { return plat::Net_InetAddr("127.0.0.1"); }

// --- back-off ------------------------------------------------------------------

TEST_F(PeerConnect, BackOffWaitsLongerWithEveryFailureAndGivesUp) {
  // Each pair of rows brackets a threshold: after one failure 19 s is too early and 20 s is due,
  // then 60, 120, 240 and 600 s as failures mount. With 8 failures even 100000 s does not help.
  // The row {0, -1, 0} puts LastConnectTime one second in the future, which must hold the peer
  // back even without a failure.
  struct Case {
    int failures;
    int waited;
    int due;  // 1 due, 0 not yet, -1 given up
  } cases[] = {{0, 0, 1},    {0, -1, 0},   {1, 19, 0},   {1, 20, 1},   {2, 59, 0},  {2, 60, 1},
               {3, 119, 0},  {3, 120, 1},  {4, 120, 1},  {5, 239, 0},  {6, 240, 1}, {7, 599, 0},
               {7, 600, 1},  {8, 100000, -1}};
  // The fixture's peer starts out connected; the back-off is about peers without a connection.
  p->Conn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.failures << " failures, " << c.waited << " s");
    p->Status = 0;
    p->FailedConnects = c.failures;
    p->LastConnectTime = ctx.Now - c.waited;
    EXPECT_EQ(vk::Peer_CheckConnectDue(ctx), c.due == 1 ? 1 : 0);
    // Giving up returns 0 just like "not yet"; Status 255 is what tells the two apart. Status is
    // therefore set back to 0 before each row.
    EXPECT_EQ(p->Status, c.due == -1 ? 255 : 0);
  }
}

// The limit on failures depends on the length of the peer list. With 200 records, 3 failures and
// 120 s waited the peer is still due, as in the table above; record 201 makes the same peer give
// up.
TEST_F(PeerConnect, ALongPeerListGivesUpAfterThreeFailures) {
  p->Conn = 0;
  while (t->Peers.size() < 200) t->Peers.Append();
  // Append moves the cursor to the new record and Peer_CheckConnectDue looks at the record under
  // the cursor, so it has to go back to the first one, p. The pointer p itself must survive the
  // appends.
  t->Peers.Cursor = t->Peers.begin();
  p->FailedConnects = 3;
  p->LastConnectTime = ctx.Now - 120;
  EXPECT_EQ(vk::Peer_CheckConnectDue(ctx), 1);
  t->Peers.Append();
  t->Peers.Cursor = t->Peers.begin();
  EXPECT_EQ(vk::Peer_CheckConnectDue(ctx), 0);
  EXPECT_EQ(p->Status, 255);
}

// A disconnect imposes a pause of its own, even on a peer that has no failed connects. Time is
// read from ctx.Now, so the test moves the clock instead of sleeping.
TEST_F(PeerConnect, AfterADisconnectAPeerIsDueTwentySecondsLater) {
  vk::Peer_Disconnect(ctx);
  EXPECT_EQ(vk::Peer_CheckConnectDue(ctx), 0);
  ctx.Now += 20;
  EXPECT_EQ(vk::Peer_CheckConnectDue(ctx), 1);
}

// --- the connect queue -------------------------------------------------------------

TEST_F(PeerConnect, QueueConnectPlacesRequestsNeverAtTheHeadAndOnlyOnce) {
  auto& q = vk::NetShared.ConnectRequestList;
  vk::Peer_Disconnect(ctx);
  // With no failures counted, a LastConnectTime equal to Now is due at once (first row of the
  // back-off table), so the pause left by the disconnect cannot influence the queueing.
  p->LastConnectTime = ctx.Now;
  EXPECT_EQ(vk::Peer_QueueConnect(ctx), 0);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q.front().IpText, "10.0.0.2");
  EXPECT_EQ(q.front().Port, 6881);
  EXPECT_EQ(q.front().TorrentKey, t->Key);
  EXPECT_EQ(q.front().Taken, 0);
  vk::Peer_QueueConnect(ctx);
  EXPECT_EQ(q.size(), 1u);  // already asked for

  // The cursor now stands on this record, so the following calls act on it and no longer on p.
  vk::PeerRec& second = t->Peers.Append();
  second.IpText = "10.0.0.3";
  second.Port = 1;
  second.LastConnectTime = ctx.Now;
  // Starts at -1 so that a missing write would show. The count covers what was pending before the
  // call: here the one request for p, although the queue holds two afterwards.
  int32_t count = -1;
  vk::Peer_QueueConnect(ctx, &count);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q.back().IpText, "10.0.0.3");

  // A finished connect waiting in ConnectedList counts as asked for too.
  q.clear();
  // Key, address and port equal those of the second peer, which is enough to suppress a new
  // request although the connect queue itself is empty.
  vk::NetShared.ConnectedList.push_back({t->Key, "10.0.0.3", 0, 0, 1});
  vk::Peer_QueueConnect(ctx, &count);
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(q.empty());
  vk::NetShared.ConnectedList.clear();
}

// Each case spoils one condition of an otherwise acceptable peer. The result alone does not say
// whether a request was made: 0 comes back both for a queued peer and for a banned one, and 1
// marks a LAN rule holding back. Hence the separate check of the queue length.
TEST_F(PeerConnect, QueueConnectRespectsLimitsFilterBansAndTheLanRules) {
  auto& q = vk::NetShared.ConnectRequestList;
  vk::Peer_Disconnect(ctx);
  p->LastConnectTime = ctx.Now;
  struct Case {
    const char* name;
    std::function<void()> set;
    int result;
    bool queued;
  } cases[] = {
      {"banned", [&] { ctx.BannedIps = {p->Ip}; }, 0, false},
      {"filtered",
       [&] {
         ctx.IpFilterOn = 1;
         // A range whose two ends are the same address still matches that address.
         ctx.IpFilter = {{p->Ip, p->Ip}};
       },
       0, false},
      {"torrent full", [&] { t->ConnectedPeers = 40; }, 0, false},
      {"share used", [&] { t->ConnectedPeers = 2; }, 0, false},
      {"queue at peer_CurnConnect", [&] { ctx.Settings.peer_CurnConnect = 0; }, 0, false},
      {"LAN rule: fast enough already",
       [&] {
         ctx.Settings.LanOptimization = 1;
         ctx.Settings.Check_InPeers = 1;
         ctx.Settings.Spin_InPeers = 100;
         // The threshold is in KiB per second and DownRate in bytes: 101 * 1024 = 103424 lies just
         // above 100 * 1024 = 102400.
         t->DownRate = 101 * 1024;
       },
       1, false},
      {"LAN rule: at the torrent's limit",
       [&] {
         ctx.Settings.LanOptimization = 1;
         ctx.Settings.LimitPeer = 1;
         t->DownLimit = 10000;
         // 9000 of 10000 bytes is 90 % of the limit, and that already counts as being at it.
         t->DownRate = 9000;
       },
       1, false},
      {"LAN rule does not hold back a seed",
       [&] {
         ctx.Settings.LanOptimization = 1;
         ctx.Settings.LimitPeer = 1;
         t->DownLimit = 10000;
         t->DownRate = 9000;
         // Same numbers as the case before; only the state differs, so the state alone lets the
         // request through.
         t->State = vk::kStateSeeding;
       },
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    q.clear();
    ctx.BannedIps.clear();
    ctx.IpFilter.clear();
    ctx.IpFilterOn = 0;
    ctx.Settings.peer_CurnConnect = 400;
    // This switches off the other LAN settings, which earlier cases leave behind and which are not
    // reset here.
    ctx.Settings.LanOptimization = 0;
    ctx.TorrentConnShare = 2;
    t->ConnectedPeers = 0;
    t->State = vk::kStateDownloading;
    c.set();
    EXPECT_EQ(vk::Peer_QueueConnect(ctx), c.result);
    EXPECT_EQ(q.size(), c.queued ? 1u : 0u);
  }
}

// A manual peer is taken up only if its address is among the swarm's candidates and it is not in
// the peer list yet. The manual list is emptied either way, so a dropped entry is not tried again.
TEST_F(PeerConnect, UserAddedPeersGoNearTheFrontWhenTheyAreCandidates) {
  auto& q = vk::NetShared.ConnectRequestList;
  q.push_back({"other", "1.1.1.1", 0, 1, 1});
  q.push_back({"other", "1.1.1.2", 0, 1, 0});
  // This record supplies only the candidates and the manual list; the new peer is added to t, the
  // torrent ctx works on.
  vk::TorrentRec rec;
  rec.Swarm.PeerCandidates.push_back({"", "10.0.0.9", vk::Net_IpToLong("10.0.0.9"), 7000, -1, 1});
  rec.ManualPeers.push_back({"10.0.0.9", 7000});
  rec.ManualPeers.push_back({"10.0.0.8", 7000});  // not a candidate: dropped
  rec.ManualPeers.push_back({"10.0.0.2", 6881});  // already connected: dropped
  vk::Peer_AddManualPeers(ctx, rec);
  EXPECT_TRUE(rec.ManualPeers.empty());
  ASSERT_EQ(q.size(), 3u);
  // The new request goes directly behind the head, ahead of the second waiting request; the head
  // keeps its place.
  EXPECT_EQ(std::next(q.begin())->IpText, "10.0.0.9");
  ASSERT_EQ(t->Peers.size(), 2u);
  EXPECT_EQ(t->Peers.Items.back().Port, 7000);
  EXPECT_EQ(t->Peers.Items.back().Flags, uint32_t(vk::kPeerPexNew));
  EXPECT_EQ(t->Peers.Items.back().RxCapacity, 128);
}

// --- attaching finished connects ------------------------------------------------------

TEST_F(PeerConnect, AFinishedConnectBecomesAnOutgoingConnectionWithOurHandshake) {
  vk::Peer_Disconnect(ctx);
  // Stale values, so that the zeros expected below prove a reset and not just an untouched record.
  p->IdleSeconds = 500;
  p->SilentSeconds = 500;
  p->FailedConnects = 2;
  ASSERT_TRUE(plat::Net_Init());
  ASSERT_TRUE(plat::Net_LoadEventFunctions());
  // Port 0 lets the system choose a free port, which Server_Port then reports. Parallel runs do
  // not collide this way.
  plat::NetServer server = plat::Server_Open(0, Lo());
  plat::NetConn c = plat::Tcp_Connect(Lo(), plat::Server_Port(server));
  plat::NetEvent ev = plat::NetEvent_Create();
  ASSERT_NE(ev, 0u);
  vk::NetShared.ConnectedList.push_back({t->Key, "10.0.0.2", c, ev, 6881});
  // An entry for an unknown torrent is removed without effect. Its socket is 0, so matching it to
  // p by address and port alone would count a failed connect, and FailedConnects would not be 0
  // below.
  vk::NetShared.ConnectedList.push_back({"no such torrent", "10.0.0.2", 0, 0, 6881});
  vk::Peer_AttachCompletedConnects(ctx);
  EXPECT_TRUE(vk::NetShared.ConnectedList.empty());
  EXPECT_EQ(p->Conn, c);
  EXPECT_EQ(p->SocketEvent, ev);
  EXPECT_EQ(p->ConnKind, vk::kConnOutgoing);
  EXPECT_EQ(p->HandshakeDone, 0);
  EXPECT_EQ(p->FailedConnects, 0);
  EXPECT_EQ(p->IdleSeconds, 0);
  EXPECT_EQ(p->SilentSeconds, 0);
  EXPECT_EQ(p->RequestQuota, 10);
  EXPECT_EQ(p->LastConnectTime, ctx.Now);
  // The disconnect at the start took the fixture's connection out of both counts; attaching adds
  // one to each again.
  EXPECT_EQ(ctx.Connections, 1);
  EXPECT_EQ(t->ConnectedPeers, 1);
  // The handshake is only placed in the send queue at this point, as its first entry.
  ASSERT_EQ(Queue().size(), 1u);
  EXPECT_EQ(Queue()[0], Handshake(t->InfoHash, "-vk1440-abcdefghijkl"));
  vk::Peer_Disconnect(ctx);
  plat::Server_Close(server);
}

TEST_F(PeerConnect, FailedAndSurplusConnects) {
  vk::Peer_Disconnect(ctx);
  // A socket of 0 in a finished connect means that the attempt failed.
  vk::NetShared.ConnectedList.push_back({t->Key, "10.0.0.2", 0, 0, 6881});
  vk::Peer_AttachCompletedConnects(ctx);
  // One, not two: the disconnect at the start of the test is not counted as a failed connect.
  EXPECT_EQ(p->FailedConnects, 1);
  EXPECT_EQ(p->LastConnectTime, ctx.Now);
  EXPECT_EQ(p->Conn, 0u);

  // With [Lan] MaxPeer active peers the result is dropped untouched.
  ctx.Settings.MaxPeer = 1;
  // Makes p the one active peer that fills the limit of 1. The entry below also has socket 0, yet
  // the failure count stays at 1, so the limit is applied before the result is looked at.
  p->Status = 1;
  vk::NetShared.ConnectedList.push_back({t->Key, "10.0.0.2", 0, 0, 6881});
  vk::Peer_AttachCompletedConnects(ctx);
  EXPECT_EQ(p->FailedConnects, 1);
  EXPECT_TRUE(vk::NetShared.ConnectedList.empty());
}

// --- releasing block requests --------------------------------------------------------

TEST_F(PeerConnect, ReleaseCancelsOrKeepsByMode) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    t->PiecesInProgress.clear();
    t->OutstandingRequests = 0;
    t->WastedBytes = 0;
    p->Outstanding = 0;
    vk::Peer_ClearSendQueue(ctx);
    // Taken anew in each round, because clearing PiecesInProgress ends the life of the previous
    // references.
    vk::PieceInProgressRec& piece = StartPiece(0);
    vk::PieceInProgressRec& other = StartPiece(1);
    for (int k = 0; k < 2; ++k) Ask(piece.Blocks[k], p->Conn);
    Ask(other.Blocks[0], p->Conn);
    Ask(other.Blocks[1], kFakeConn + 5);  // someone else's
    piece.Blocks[0].Received = 1;        // delivered
    vk::Peer_ReleaseBlockRequests(ctx, p->Conn, mode);
    EXPECT_EQ(piece.Blocks[0].Received, mode == 1 ? 1 : 0);
    EXPECT_EQ(piece.Blocks[0].Requester, mode == 1 ? p->Conn : 0u);
    EXPECT_EQ(piece.Blocks[1].Requester, 0u);
    EXPECT_EQ(other.Blocks[0].Requester, 0u);
    EXPECT_EQ(other.Blocks[1].Requester, kFakeConn + 5);
    // Mode 0 throws away the one delivered block, and its 16384 bytes are booked as wasted.
    EXPECT_EQ(t->WastedBytes, mode == 0 ? 16384 : 0);
    // Two cancels for three blocks: the delivered one needs none.
    EXPECT_EQ(p->SendQueue.size(), mode == 0 ? 2u : 0u);
    // Setting Received by hand does not lower the count, and releasing a delivered block does not
    // either. What remains is that block and the one asked from the other connection.
    EXPECT_EQ(t->OutstandingRequests, 2);  // 4 asked, 2 of ours given back
  }
}

// In mode 0 the release wants to queue a cancel for the first block. The queue is full, so that
// send disconnects the peer while its blocks are still being walked, and the disconnect has
// requests to release as well. The outer pass must cope with the connection vanishing under it and
// still leave the second block free.
TEST_F(PeerConnect, ADisconnectFromAFullQueueEndsAfterOnePass) {
  vk::PieceInProgressRec& piece = StartPiece(0);
  Ask(piece.Blocks[0], p->Conn);
  Ask(piece.Blocks[1], p->Conn);
  for (int i = 0; i < 1000; ++i) vk::Peer_SendSimpleMessage(ctx, 4);
  vk::Peer_ReleaseBlockRequests(ctx, p->Conn, 0);
  EXPECT_FALSE(Connected());
  EXPECT_TRUE(p->SendQueue.empty());
  EXPECT_EQ(piece.Blocks[1].Requester, 0u);
}

// --- the local-range mark -------------------------------------------------------------

TEST_F(PeerConnect, LocalRangeMark) {
  auto& local = ctx.Settings.PeerSettings.LocalPeer;
  local.Ranges.push_back({"lan", vk::Net_IpToLong("192.168.0.0"), vk::Net_IpToLong("192.168.0.255")});
  struct Case {
    const char* ip;
    uint8_t on, percent;
    bool local;
  } cases[] = {{"192.168.0.255", 1, 50, true}, {"192.168.0.0", 1, 50, true}, {"192.168.1.0", 1, 50, false},
               {"192.167.255.255", 1, 50, false}, {"192.168.0.7", 1, 0, false}, {"192.168.0.7", 0, 50, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    local.On = c.on;
    local.Percent = c.percent;
    p->Ip = vk::Net_IpToLong(c.ip);
    // The mark is set beforehand so that the negative cases prove it is removed. The incoming bit
    // stands for the other flags, which must survive the update.
    p->Flags = vk::kPeerLocal | vk::kPeerIncoming;
    vk::Peer_UpdateLocalFlag(ctx);
    EXPECT_EQ((p->Flags & vk::kPeerLocal) != 0, c.local);
    EXPECT_NE(p->Flags & vk::kPeerIncoming, 0u);
  }
}

// --- incoming connections ---------------------------------------------------------------

struct Incoming : PeerFixture {
  plat::NetServer server = 0;
  std::vector<plat::NetConn> clients;

  // The base fixture comes first because Have needs its torrent. Owning piece 0 gives us something
  // to announce, so an accepted peer is sent a bitfield after the handshake.
  void SetUp() override {
    PeerFixture::SetUp();
    ASSERT_TRUE(plat::Net_Init());
    server = plat::Server_Open(0, Lo());
    ASSERT_NE(server, 0u);
    Have(0);
  }
  // Clients and server are closed before the base fixture goes, the reverse of the order in SetUp.
  void TearDown() override {
    for (auto c : clients) plat::Conn_Close(c);
    plat::Server_Close(server);
    PeerFixture::TearDown();
  }
  // The connection is kept in clients for TearDown to close. A test that closes one itself must
  // take it out of the list. The server side learns of the connection only in the next Pump.
  plat::NetConn Dial() {
    plat::NetConn c = plat::Tcp_Connect(Lo(), plat::Server_Port(server));
    clients.push_back(c);
    return c;
  }
  // Hands every event of the server to the peer side, as the network thread
  // does, until no event comes for a short while.
  void Pump(int quiet_ms = 100) {
    uint8_t buf[65536];
    for (;;) {
      plat::NetServerEvent ev = plat::Server_Poll(server, quiet_ms);
      if (ev.kind == plat::NetServerEventKind::None) return;
      if (ev.kind == plat::NetServerEventKind::Closed) vk::Peer_OnServerDisconnect(ctx, ev.conn);
      if (ev.kind == plat::NetServerEventKind::Connect) vk::Peer_OnServerConnect(ctx, ev.conn);
      if (ev.kind != plat::NetServerEventKind::Data) continue;
      int64_t n = plat::Conn_Receive(ev.conn, buf, sizeof buf);
      // A receive that yields no bytes is passed over; a disconnect is reported by the Closed
      // event.
      if (n > 0) vk::Peer_OnServerData(ev.conn, buf, n, ctx);
    }
  }
  // Returns void because ASSERT_EQ can only be used in such a function. A failure ends this helper
  // but not the test that called it.
  void Send(plat::NetConn c, const Bytes& b) {
    ASSERT_EQ(plat::Conn_Send(c, b.data(), int64_t(b.size())), int64_t(b.size()));
  }
  // Whether the server closed c (the client sees the end of the stream).
  static bool ClosedByServer(plat::NetConn c) {
    char b[256];
    while (plat::Conn_Readable(c, kWaitMs)) {
      int64_t n = plat::Conn_Receive(c, b, sizeof b);
      if (n <= 0) return true;
    }
    return false;
  }
  // Returns the first match, or null when no record has the id. Tests keep the pointer across
  // later events, including the disconnect of that peer.
  vk::PeerRec* PeerWithId(const std::string& id) {
    for (auto& peer : t->Peers.Items)
      if (peer.PeerIdText == id) return &peer;
    return nullptr;
  }
};

// Thirty of the 68 bytes end two bytes into the info hash (1 + 19 + 8 = 28 come before it), so the
// torrent cannot be determined yet and the connection waits in PendingIncoming. The second send
// completes the handshake and carries a message behind it, which must not be lost.
TEST_F(Incoming, AHandshakeInPiecesIsAcceptedAndAnswered) {
  plat::NetConn c = Dial();
  Bytes hs = Handshake(t->InfoHash, "-qB4500-incoming0001");
  Send(c, Bytes(hs.begin(), hs.begin() + 30));
  Pump();
  EXPECT_EQ(ctx.PendingIncoming.size(), 1u);
  Send(c, Cat({Bytes(hs.begin() + 30, hs.end()), Msg(1, 2)}));
  Pump();
  EXPECT_TRUE(ctx.PendingIncoming.empty());
  vk::PeerRec* peer = PeerWithId("-qB4500-incoming0001");
  ASSERT_NE(peer, nullptr);
  EXPECT_NE(peer->Conn, 0u);
  EXPECT_EQ(peer->ConnKind, vk::kConnIncoming);
  EXPECT_EQ(peer->IpText, "127.0.0.1");
  // The source port of an incoming connection is not the port the peer listens on, so none is
  // recorded.
  EXPECT_EQ(peer->Port, 0);
  EXPECT_EQ(peer->HandshakeDone, 1);
  EXPECT_NE(peer->Flags & vk::kPeerIncoming, 0u);
  EXPECT_EQ(peer->PeerInterested, 1);  // the message behind the handshake
  // One is the fixture's own peer, the other this connection.
  EXPECT_EQ(ctx.Connections, 2);
  EXPECT_EQ(t->ConnectedPeers, 2);
  ASSERT_EQ(peer->SendQueue.size(), 2u);
  EXPECT_EQ(peer->SendQueue.front().Length, 68);
  // Four bytes of length, one of message id and two of piece bits.
  EXPECT_EQ(peer->SendQueue.back().Length, 7);  // our bitfield

  // The other side closes: the peer is dropped and counted out once.
  plat::Conn_Close(c);
  // The handle was closed above; left in the list it would be closed a second time in TearDown.
  clients.clear();
  Pump();
  EXPECT_EQ(peer->Conn, 0u);
  EXPECT_EQ(ctx.Connections, 1);
  EXPECT_EQ(t->ConnectedPeers, 1);
}

// Each handshake is built with the table, while set runs later, just before the client dials. A
// refusal must close the socket and leave neither a peer record nor a changed connection count.
TEST_F(Incoming, RefusedHandshakes) {
  struct Case {
    const char* name;
    std::function<void()> set;
    Bytes hs;
  } cases[] = {
      {"unknown info hash", [] {}, Handshake(Hash(99), "id")},
      {"bad protocol string", [] {}, [&] {
         Bytes b = Handshake(t->InfoHash, "id");
         // Index 0 is the length byte, so this changes the third letter of the protocol name and
         // leaves the length valid.
         b[3] = 'x';
         return b;
       }()},
      {"paused torrent", [&] { t->State = vk::kStatePaused; }, Handshake(t->InfoHash, "id")},
      {"queued torrent", [&] { t->Flags = vk::kFlagQueued; }, Handshake(t->InfoHash, "id")},
      {"empty peer id", [] {}, Handshake(t->InfoHash, "")},
      {"banned address", [&] { ctx.BannedIps = {vk::Net_IpToLong("127.0.0.1")}; }, Handshake(t->InfoHash, "id")},
      {"torrent full", [&] { ctx.Settings.MaxPeer = 1; }, Handshake(t->InfoHash, "id")},
      {"201 connections", [&] { ctx.Connections = 201; }, Handshake(t->InfoHash, "id")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t->State = vk::kStateDownloading;
    t->Flags = 0;
    ctx.BannedIps.clear();
    ctx.Settings.MaxPeer = 40;
    ctx.Connections = 1;
    c.set();
    const size_t peers = t->Peers.size();
    // Read after set, since the case with 201 connections changes the count itself.
    const int32_t connections = ctx.Connections;
    plat::NetConn cli = Dial();
    Send(cli, c.hs);
    Pump();
    EXPECT_TRUE(ClosedByServer(cli));
    EXPECT_EQ(t->Peers.size(), peers);
    EXPECT_EQ(ctx.Connections, connections);
  }
}

// The counterpart of the refused case with 201: the count before the new connection may be 200, so
// the total can reach 201.
TEST_F(Incoming, TwoHundredConnectionsStillTakeOneMore) {
  ctx.Connections = 200;
  plat::NetConn c = Dial();
  Send(c, Handshake(t->InfoHash, "one-more"));
  Pump();
  ASSERT_NE(PeerWithId("one-more"), nullptr);
  EXPECT_EQ(ctx.Connections, 201);
}

// Records are matched by peer id, and one without an id can be claimed by address. All clients
// here share an address, so the id has to keep them apart once a record has one.
TEST_F(Incoming, KnownRecordsAreReusedByAddressAndPeerId) {
  vk::PeerRec& tracker_peer = t->Peers.Append();  // from a tracker: no id, not connected
  tracker_peer.IpText = "127.0.0.1";
  tracker_peer.Ip = vk::Net_IpToLong("127.0.0.1");
  tracker_peer.Port = 51413;
  plat::NetConn a = Dial();
  Send(a, Handshake(t->InfoHash, "first-id"));
  Pump();
  EXPECT_EQ(tracker_peer.PeerIdText, "first-id");
  // The port learned from the tracker is kept, because the incoming connection brings no usable
  // one.
  EXPECT_EQ(tracker_peer.Port, 51413);
  EXPECT_NE(tracker_peer.Conn, 0u);

  plat::NetConn b = Dial();
  Send(b, Handshake(t->InfoHash, "second-id"));
  Pump();
  vk::PeerRec* second = PeerWithId("second-id");
  ASSERT_NE(second, nullptr);
  // The address matches, but that record now belongs to first-id, so a new one is made.
  EXPECT_NE(second, &tracker_peer);
  EXPECT_EQ(second->Port, 0);

  // The same id again replaces its earlier incoming connection.
  const plat::NetConn before = tracker_peer.Conn;
  plat::NetConn again = Dial();
  Send(again, Handshake(t->InfoHash, "first-id"));
  Pump();
  EXPECT_NE(tracker_peer.Conn, 0u);
  // The new socket was accepted while the old one was still open, so the two handles cannot be
  // equal.
  EXPECT_NE(tracker_peer.Conn, before);
  EXPECT_TRUE(ClosedByServer(a));
  // The fixture's peer, first-id and second-id: a replacement takes the old connection out of the
  // count and adds the new one.
  EXPECT_EQ(ctx.Connections, 3);

  // One we reach by an outgoing connection is refused.
  tracker_peer.ConnKind = vk::kConnOutgoing;
  // The kind was changed by hand, so for the id check the record looks like a peer we dialled
  // ourselves. The existing connection then wins and the newcomer is closed.
  plat::NetConn dup = Dial();
  Send(dup, Handshake(t->InfoHash, "first-id"));
  Pump();
  EXPECT_TRUE(ClosedByServer(dup));
  EXPECT_EQ(tracker_peer.ConnKind, vk::kConnOutgoing);
  tracker_peer.ConnKind = vk::kConnIncoming;
}

TEST_F(Incoming, AnUnfinishedHandshakeTimesOut) {
  plat::NetConn c = Dial();
  // A correct beginning of a handshake, so there is no reason to refuse it and it stays pending.
  Send(c, Bytes{19, 'B', 'i'});
  Pump();
  ASSERT_EQ(ctx.PendingIncoming.size(), 1u);
  // Exactly the limit is already enough to expire; no further second is needed.
  ctx.Now += vk::kPendingIncomingSeconds;
  vk::Peer_ExpirePendingIncoming(ctx);
  EXPECT_TRUE(ctx.PendingIncoming.empty());
  // A wrong first byte is refused at once.
  plat::NetConn d = Dial();
  Send(d, Bytes{18});
  Pump();
  EXPECT_TRUE(ctx.PendingIncoming.empty());
  EXPECT_TRUE(ClosedByServer(d));
}

// --- the listen port -----------------------------------------------------------------------

TEST(ListenPort, ATakenPortAsksForAnotherUntilAValidAnswerOrNone) {
  ASSERT_TRUE(plat::Net_Init());
  plat::NetServer taken = plat::Server_Open(0);
  ASSERT_NE(taken, 0u);
  const uint16_t busy = plat::Server_Port(taken);
  const vk::PeerEnvRec saved = vk::PeerEnv;
  const uint16_t saved_port = vk::Settings.Port;

  // Below the range, not a number, and empty. The first two each bring an error box and a new
  // question; the empty one ends the dialog without a box, which is why three prompts go with two
  // boxes.
  std::vector<std::string> answers = {"999", "12ab", ""};
  std::vector<std::string> prompts, boxes;
  int status = -1;
  vk::PeerEnv = {};
  // Always returning the lower bound makes the suggested port predictable: 30000.
  vk::PeerEnv.Random = [](int32_t lo, int32_t) { return lo; };
  // answer goes both ways: it holds the suggestion on entry and the reply on return. The
  // suggestion is 30000 at each prompt, not the rejected text from the one before.
  vk::PeerEnv.InputBox = [&](const std::string& title, const std::string& prompt, std::string& answer) {
    EXPECT_EQ(title, "Vorlik 1.4.4 x64");
    EXPECT_EQ(answer, "30000");
    prompts.push_back(prompt);
    answer = answers[prompts.size() - 1];
    return true;
  };
  vk::PeerEnv.SetPortStatus = [&](uint8_t s) { status = s; };
  auto old_hook = plat::Ui_SetMessageBoxHook([&](const std::string&, const std::string& text, unsigned) {
    boxes.push_back(text);
    return int(plat::MBR_Ok);
  });
  vk::Settings.Port = busy;
  vk::Net_OpenListenPort();
  EXPECT_EQ(status, 3);
  EXPECT_EQ(vk::CoreState.ListenServer.load(), 0u);
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[0], "К сожалению порт " + std::to_string(busy) + " занят. Выберите другой.");
  EXPECT_EQ(boxes, (std::vector<std::string>{"Допустимый диапазон от 1000 до 65535!",
                                              "Допустимый диапазон от 1000 до 65535!"}));

  // A free port given in the box is opened and stored.
  plat::NetServer probe = plat::Server_Open(0);
  const uint16_t free_port = plat::Server_Port(probe);
  plat::Server_Close(probe);
  // The number of prompts so far selects the answer, so it must start from zero for the new list.
  prompts.clear();
  answers = {std::to_string(free_port)};
  // Settings.Port still holds the busy port after the abandoned dialog, so this call asks again.
  vk::Net_OpenListenPort();
  EXPECT_NE(vk::CoreState.ListenServer.load(), 0u);
  EXPECT_EQ(vk::Settings.Port, free_port);
  // Taking the handle out with exchange leaves 0 in the global state, so nothing later finds a
  // closed server there.
  plat::Server_Close(vk::CoreState.ListenServer.exchange(0));

  // The hook and the PeerEnv functions refer to local variables of this test and must be gone
  // before it returns.
  plat::Ui_SetMessageBoxHook(old_hook);
  vk::PeerEnv = saved;
  vk::Settings.Port = saved_port;
  plat::Server_Close(taken);
}

}  // namespace
