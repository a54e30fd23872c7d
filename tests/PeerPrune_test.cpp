// Which connections of a torrent are dropped: silence, too many connections,
// the LanOptimization speed gate, the weakest peer and penalties.
#include <gtest/gtest.h>

#include <vector>

#include "PeerFixture.h"

namespace {

using namespace vktest;

// The tests fill an emptied torrent with hand-made peers, run Peer_PruneConnections once or twice
// and then read Conn, which is zero for a dropped peer. SetUp pins the clock at 10000, the silence
// limit at 120 and the peer limit at 40, and the expected numbers follow from these. Add gives a
// neutral peer that no rule drops by default unless pruning is forced, and each test then changes
// just the fields its rule looks at.
struct PeerPrune : PeerFixture {
  void SetUp() override {
    PeerFixture::SetUp();
    vk::Peer_Disconnect(ctx);
    t->Peers.Clear();
    ctx.Connections = 0;
    t->ConnectedPeers = 0;
    ctx.Now = 10000;
    ctx.Settings.peer_TimeDisconnect = 120;
    ctx.Settings.MaxPeer = 40;
  }
  // A connected, active peer that connected long ago and is neither silent
  // nor interested, and chokes us.
  vk::PeerRec& Add(uint8_t kind = vk::kConnOutgoing) {
    // Put back after Append, so adding peers never moves the cursor a test has set.
    auto saved = t->Peers.Cursor;
    vk::PeerRec& q = t->Peers.Append();
    t->Peers.Cursor = saved;
    // The size already includes the new peer, so handles within one list differ.
    Connect(q, kFakeConn + t->Peers.size(), kind);
    q.Status = 1;
    q.LastConnectTime = kind == vk::kConnIncoming ? 0 : ctx.Now - 1000;
    return q;
  }
  // A peer we want data from, that lets us download and delivers. The speed gate and penalty tests
  // vary how many of these exist.
  vk::PeerRec& Feeder() {
    vk::PeerRec& q = Add();
    q.AmInterested = 1;
    q.PeerChoking = 0;
    q.DownRate = 5000;
    return q;
  }
  std::vector<vk::PeerRec*> All() {
    std::vector<vk::PeerRec*> v;
    for (vk::PeerRec& q : t->Peers.Items) v.push_back(&q);
    return v;
  }
  // Dropped peers stay in the list with Conn zeroed, so the list size can't be used for this.
  int ConnectedCount() {
    int n = 0;
    for (vk::PeerRec& q : t->Peers.Items) n += q.Conn != 0;
    return n;
  }
};

TEST_F(PeerPrune, SilentPeersAreDroppedWithTheirBackOff) {
  struct Case {
    const char* name;
    uint8_t kind;
    // Both in seconds. The age is applied to outgoing peers only; incoming ones keep the connect
    // time 0 from Add.
    int32_t silent, age;
    uint8_t state;
    bool dropped;
    bool retry_set;
  };
  // Silence and age must both exceed 120: 121 and 121 drops, while 120 in either column keeps an
  // outgoing peer.
  const Case cases[] = {
      {"silent and old", vk::kConnOutgoing, 121, 121, vk::kStateDownloading, true, false},
      {"silent for exactly T", vk::kConnOutgoing, 120, 121, vk::kStateDownloading, false, false},
      {"connected for exactly T", vk::kConnOutgoing, 121, 120, vk::kStateDownloading, false, false},
      {"incoming, whatever its time", vk::kConnIncoming, 121, 0, vk::kStateDownloading, true, false},
      {"outgoing of a seeding torrent", vk::kConnOutgoing, 121, 121, vk::kStateSeeding, true, true},
      {"incoming of a seeding torrent", vk::kConnIncoming, 121, 0, vk::kStateSeeding, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t->Peers.Clear();
    t->State = c.state;
    vk::PeerRec& q = Add(c.kind);
    q.SilentSeconds = c.silent;
    if (c.kind == vk::kConnOutgoing) q.LastConnectTime = ctx.Now - c.age;
    // A marker value: still finding 7 afterwards proves that the drop left the retry time alone.
    q.RetryNotBefore = 7;
    vk::Peer_PruneConnections(ctx, 0);
    EXPECT_EQ(q.Conn == 0, c.dropped);
    if (c.dropped) {
      EXPECT_EQ(q.FailedConnects, 4);
      // The connect time lands in the future, at 10020 here.
      EXPECT_EQ(q.LastConnectTime, ctx.Now + 20);
    }
    EXPECT_EQ(q.RetryNotBefore, c.retry_set ? ctx.Now + 600 : 7);
  }
}

TEST_F(PeerPrune, AFullTorrentDropsItsMostSilentPeers) {
  struct Case {
    int peers;
    int dropped;
  };
  // With a limit of 40 the torrent is cut to 39, one below it: 45 peers lose 6, 40 lose 1 and 39
  // lose none.
  for (Case c : {Case{45, 6}, Case{40, 1}, Case{39, 0}}) {
    SCOPED_TRACE(c.peers);
    t->Peers.Clear();
    // Silence 0..peers-1 in a shuffled order; two share the top value.
    for (int i = 0; i < c.peers; ++i) Add().SilentSeconds = (i * 7) % c.peers;
    All()[0]->SilentSeconds = c.peers;  // ties with the next one below
    All()[1]->SilentSeconds = c.peers;
    vk::Peer_PruneConnections(ctx, 0);
    EXPECT_EQ(ConnectedCount(), c.peers - c.dropped);
    // Everyone dropped was at least as silent as everyone kept.
    int32_t least_dropped = 1 << 30, most_kept = -1;
    for (vk::PeerRec* q : All()) {
      if (q->Conn) most_kept = std::max(most_kept, q->SilentSeconds);
      else least_dropped = std::min(least_dropped, q->SilentSeconds);
    }
    if (c.dropped) { EXPECT_GE(least_dropped, most_kept); }
    if (c.dropped == 1) {
      EXPECT_EQ(All()[0]->Conn, 0u);  // equal silence: list order
      EXPECT_NE(All()[1]->Conn, 0u);
    }
  }
}

TEST_F(PeerPrune, TheWeakestPeerGoesOnlyWhenEnoughPeersAreFast) {
  for (int fast : {3, 4}) {
    SCOPED_TRACE(fast);
    t->Peers.Clear();
    for (int i = 0; i < fast; ++i) {
      vk::PeerRec& q = Add();
      q.DownRate = 2049;
      q.PeerInterested = 1;
      // The total is lower than the 100 of the weakest peer, so only its interest in us protects
      // it.
      q.TotalDown = 1;  // interested in us: never chosen
    }
    vk::PeerRec& slow = Add();
    slow.DownRate = 1023;
    slow.TotalDown = 500;
    vk::PeerRec& weakest = Add();
    weakest.DownRate = 0;
    weakest.TotalDown = 100;
    // This peer and the next have a total of 0, below the weakest's 100. They survive because age
    // 120 is not old enough and rate 1024 is not slow enough.
    vk::PeerRec& young = Add();
    young.LastConnectTime = ctx.Now - 120;  // too young
    young.TotalDown = 0;
    vk::PeerRec& not_slow = Add();
    not_slow.DownRate = 1024;
    not_slow.TotalDown = 0;

    vk::Peer_PruneConnections(ctx, 0);  // no force: nobody
    EXPECT_EQ(ConnectedCount(), fast + 4);
    // With four fast peers one of the eight goes; with three all seven stay.
    vk::Peer_PruneConnections(ctx, 1);
    EXPECT_EQ(weakest.Conn == 0, fast == 4);
    EXPECT_EQ(ConnectedCount(), fast + 4 - (fast == 4));
  }
}

TEST_F(PeerPrune, TheSpeedGateDropsPeersThatDoNotFeedUs) {
  struct Case {
    const char* name;
    uint8_t on, check_in, limit_peer, state;
    int32_t spin_in, down_rate, down_limit;
    int feeders;
    bool gate;
  };
  // Speed is compared with the spin in whole units of 1024: 101 * 1024 counts as 101 and passes
  // 100, one byte less counts as 100 and does not. For the limit, 90% of 10240 is 9216, and
  // reaching it is enough.
  const Case cases[] = {
      {"incoming speed above the spin", 1, 1, 0, vk::kStateDownloading, 100, 101 * 1024, 0, 4, true},
      {"incoming speed at the spin", 1, 1, 0, vk::kStateDownloading, 100, 101 * 1024 - 1, 0, 4, false},
      {"at 90% of the torrent limit", 1, 0, 1, vk::kStateDownloading, 0, 9216, 10240, 4, true},
      {"below 90% of the torrent limit", 1, 0, 1, vk::kStateDownloading, 0, 9215, 10240, 4, false},
      {"only three feeders", 1, 1, 0, vk::kStateDownloading, 100, 200 * 1024, 0, 3, false},
      {"switched off", 0, 1, 1, vk::kStateDownloading, 100, 200 * 1024, 10240, 4, false},
      {"seeding", 1, 1, 1, vk::kStateSeeding, 100, 200 * 1024, 10240, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t->Peers.Clear();
    ctx.Settings.LanOptimization = c.on;
    ctx.Settings.Check_InPeers = c.check_in;
    ctx.Settings.Spin_InPeers = c.spin_in;
    ctx.Settings.LimitPeer = c.limit_peer;
    ctx.Settings.LocPeer = 1;
    t->State = c.state;
    t->DownRate = c.down_rate;
    t->DownLimit = c.down_limit;
    for (int i = 0; i < c.feeders; ++i) Feeder().TotalDown = 1000 + i;
    vk::PeerRec& choker = Add();  // not interested in us, chokes us
    choker.TotalDown = 0;
    vk::PeerRec& interested = Add();  // interested in us: stays
    interested.PeerInterested = 1;
    // Its total of 10 is below the 20 of the next peer, so it would go first if being local did
    // not exempt it.
    vk::PeerRec& local = Add();  // not choking, local, fed us least
    local.PeerChoking = 0;
    local.Flags = vk::kPeerLocal;
    local.TotalDown = 10;
    local.DownRate = 100000;
    vk::PeerRec& unchoking = Add();  // not choking, not local
    unchoking.PeerChoking = 0;
    unchoking.TotalDown = 20;
    unchoking.DownRate = 100000;

    // Called without force, so any removal of the weakest peer comes from the gate itself.
    vk::Peer_PruneConnections(ctx, 0);
    EXPECT_EQ(choker.Conn == 0, c.gate);
    EXPECT_NE(interested.Conn, 0u);
    EXPECT_NE(local.Conn, 0u);  // LocPeer 1: never the weakest in gate mode
    // Gate mode forces the weakest out, whatever its rate.
    EXPECT_EQ(unchoking.Conn == 0, c.gate);
    for (vk::PeerRec* q : All())
      if (q->AmInterested) {
        EXPECT_NE(q->Conn, 0u);
      }
  }
}

TEST_F(PeerPrune, ADropForSilenceOrNumbersSkipsTheWeakestPeerRule) {
  // Four fast peers, enough for the weakest-peer rule to apply, so the first call spares the weak
  // peer only because the silent one was dropped.
  for (int i = 0; i < 4; ++i) Add().DownRate = 3000;
  vk::PeerRec& weak = Add();
  vk::PeerRec& silent = Add();
  silent.SilentSeconds = 500;
  // A large total, so this peer can't be mistaken for the weakest.
  silent.TotalDown = 1 << 20;
  auto cursor = std::next(t->Peers.begin());
  t->Peers.Cursor = cursor;
  vk::Peer_PruneConnections(ctx, 1);
  EXPECT_EQ(silent.Conn, 0u);
  EXPECT_NE(weak.Conn, 0u);
  EXPECT_TRUE(t->Peers.Cursor == cursor);  // restored
  // Nobody is silent any more, so the same call now reaches the weakest-peer rule.
  vk::Peer_PruneConnections(ctx, 1);
  EXPECT_EQ(weak.Conn, 0u);
}

TEST_F(PeerPrune, PenaltiesCountOnceFiveFeedersAreThere) {
  for (int feeders : {4, 5}) {
    SCOPED_TRACE(feeders);
    t->Peers.Clear();
    for (int i = 0; i < feeders; ++i) Feeder();
    vk::PeerRec& bad = Add();
    bad.Penalty = 8;
    // Interest in us shields both penalised peers from the weakest-peer rule, leaving the penalty
    // as the cause: 8 is dropped with five feeders, 7 is kept.
    bad.PeerInterested = 1;
    vk::PeerRec& borderline = Add();
    borderline.Penalty = 7;
    borderline.PeerInterested = 1;
    vk::Peer_PruneConnections(ctx, 0);
    EXPECT_EQ(bad.Conn == 0, feeders == 5);
    EXPECT_NE(borderline.Conn, 0u);
  }
}

}  // namespace
