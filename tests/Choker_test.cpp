// Upload slots: the immediate unchoke, sorted and shuffled choker runs, and
// the seeding torrent's search for leechers.
#include <gtest/gtest.h>

#include <deque>

#include "PeerFixture.h"
#include "transfer/Peer_Upload.h"

namespace {
using namespace vk;

class ChokerTest : public vktest::PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    ctx.Settings.SlotTorrent = 4;
    PeerEnv.Random = [this](int32_t lo, int32_t hi) {
      ++random_calls_;
      if (randoms_.empty()) return lo;
      const int32_t v = randoms_.front();
      randoms_.pop_front();
      return std::clamp(v, lo, hi);
    };
  }
  void TearDown() override {
    NetShared.ConnectRequestList.clear();
    PeerFixture::TearDown();
  }

  // A fresh context in state for the next case of a table.
  void Fresh(uint8_t state) {
    TearDown();
    ctx.Clear();
    randoms_.clear();
    random_calls_ = 0;
    SetUp();
    t->State = state;
  }
  void ConnectLeechersOnce() {
    random_calls_ = 0;
    PeerUpload_ConnectLeechers(ctx);
  }

  // n peers in all (the fixture's is peer 0), connected, none interested.
  void Peers(int n) {
    for (int i = int(t->Peers.size()); i < n; ++i) {
      PeerRec& q = t->Peers.Append();
      q.IpText = "10.0.1." + std::to_string(i);
      q.Ip = Net_IpToLong(q.IpText);
      q.Port = 6881;
      q.Bitfield.assign(t->FilesInfo.Map.HaveBits.size(), 0);
      Connect(q, vktest::kFakeConn + uint64_t(i), kConnOutgoing);
    }
    t->Peers.Cursor = t->Peers.begin();
  }
  PeerRec& PeerAt(int i) { return *std::next(t->Peers.begin(), i); }
  void Interested(std::initializer_list<int> peers) {
    for (int i : peers) PeerAt(i).PeerInterested = 1;
  }
  // The choke (0) and unchoke (1) messages queued for peer i, then emptied.
  std::vector<int> Sent(int i) {
    std::vector<int> out;
    for (const auto& m : PeerAt(i).SendQueue)
      if (m.Length == 5) out.push_back(m.Buffer[4]);
    PeerAt(i).SendQueue.clear();
    return out;
  }
  // The peers unchoked now, in list order.
  std::vector<int> Unchoked() {
    std::vector<int> out;
    for (int i = 0; i < int(t->Peers.size()); ++i)
      if (PeerAt(i).AmChoking == 0) out.push_back(i);
    return out;
  }
  void ClearQueues() {
    for (PeerRec& q : t->Peers) q.SendQueue.clear();
  }

  std::deque<int32_t> randoms_;
  int random_calls_ = 0;
};

TEST_F(ChokerTest, NoMoreInterestedThanSlotsAllUnchoked) {
  for (uint8_t state : {kStateDownloading, kStateSeeding}) {
    SCOPED_TRACE(int(state));
    Fresh(state);
    Peers(5);
    Interested({0, 2, 4});
    PeerAt(3).Conn = 0;  // interested but gone: not touched
    PeerAt(3).PeerInterested = 1;
    PeerAt(3).AmChoking = 1;
    for (int run = 0; run < 2; ++run) {
      PeerUpload_RunChoker(ctx);
      EXPECT_EQ(Unchoked(), (std::vector<int>{0, 2, 4}));
      for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Sent(i), (run == 0 && (i == 0 || i == 2 || i == 4)) ? std::vector<int>{1} : std::vector<int>{})
            << i;
    }
    EXPECT_EQ(t->ChokeSortCount, 0);
    EXPECT_EQ(random_calls_, 0);
  }
}

TEST_F(ChokerTest, DownloadingSortsThreeRunsThenShuffles) {
  Peers(7);
  Interested({0, 1, 2, 3, 4, 5});  // peer 6 is not interested
  PeerAt(6).AmChoking = 0;         // and keeps what it had
  PeerAt(4).TotalDown = 500;
  PeerAt(2).TotalDown = 300;
  PeerAt(0).AmChoking = 0;  // slots from an earlier run
  PeerAt(5).AmChoking = 0;

  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    PeerUpload_RunChoker(ctx);
    // The two that gave us data, then the first two of the rest.
    EXPECT_EQ(Unchoked(), (std::vector<int>{0, 1, 2, 4, 6}));
    EXPECT_EQ(t->ChokeSortCount, run);
    EXPECT_EQ(random_calls_, 0);
    if (run == 1) {
      EXPECT_EQ(Sent(1), std::vector<int>{1});
      EXPECT_EQ(Sent(2), std::vector<int>{1});
      EXPECT_EQ(Sent(4), std::vector<int>{1});
      EXPECT_EQ(Sent(5), std::vector<int>{0});
      EXPECT_TRUE(Sent(0).empty());
    }
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(Sent(i).empty()) << i;
  }
  EXPECT_EQ(t->Peers.Cursor, std::next(t->Peers.begin(), 5));  // the last one handled

  // Fourth run: shuffled. r = 1: two moves, peer at 5 to the front, then the
  // one at 2 before position 4: 5 0 2 3 1 4.
  randoms_ = {1, 5, 0, 2, 4};
  PeerUpload_RunChoker(ctx);
  EXPECT_EQ(t->ChokeSortCount, 0);
  EXPECT_EQ(random_calls_, 5);
  EXPECT_EQ(Unchoked(), (std::vector<int>{0, 2, 3, 5, 6}));

  // And the count starts over with sorted runs.
  PeerUpload_RunChoker(ctx);
  EXPECT_EQ(t->ChokeSortCount, 1);
  EXPECT_EQ(Unchoked(), (std::vector<int>{0, 1, 2, 4, 6}));
}

TEST_F(ChokerTest, EachDownloadingTorrentCountsItsOwnSortedRuns) {
  // Two downloading torrents whose choker runs alternate, as the per-second
  // step runs them: each gets a shuffled run after three sorted runs of its
  // own. With one count for both, the second took every shuffled run and
  // the first never gave a new peer a slot.
  Peers(6);
  Interested({0, 1, 2, 3, 4, 5});
  PeerAt(4).TotalDown = 500;
  const auto first = ctx.Torrents.begin();
  NetTorrentRec& other = ctx.Torrents.Append();
  other.State = kStateDownloading;
  other.Key = "1112131415161718191a1b1c1d1e1f2021222324";
  for (int i = 0; i < 6; ++i) {
    PeerRec& q = other.Peers.Append();
    q.IpText = "10.0.2." + std::to_string(i);
    q.Ip = Net_IpToLong(q.IpText);
    q.Port = 6881;
    q.Conn = vktest::kFakeConn + 100 + uint64_t(i);
    q.ConnKind = kConnOutgoing;
    q.HandshakeDone = 1;
    q.PeerInterested = 1;
    q.TotalDown = i == 1 ? 700 : 0;
  }
  const auto second = std::prev(ctx.Torrents.end());
  std::vector<int> shuffled[2];
  for (int round = 1; round <= 8; ++round) {
    for (int which = 0; which < 2; ++which) {
      ctx.Torrents.Cursor = which == 0 ? first : second;
      random_calls_ = 0;
      randoms_ = {0, 0, 0};
      PeerUpload_RunChoker(ctx);
      if (random_calls_ > 0) shuffled[which].push_back(round);
    }
  }
  EXPECT_EQ(shuffled[0], (std::vector<int>{4, 8}));
  EXPECT_EQ(shuffled[1], (std::vector<int>{4, 8}));
}

TEST_F(ChokerTest, ShuffledWhenNothingReceivedOrSeeding) {
  struct Case {
    const char* name;
    uint8_t state;
    int64_t total_down;
    uint8_t sort_count;
  } cases[] = {
      {"downloading, nobody sent data", kStateDownloading, 0, 1},
      {"seeding with data from peers", kStateSeeding, 1000, 0},
      {"seeding after sorted runs", kStateSeeding, 1000, 3},
      {"paused", kStatePaused, 1000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(c.state);
    Peers(6);
    Interested({0, 1, 2, 3, 4, 5});
    for (int i = 0; i < 6; ++i) PeerAt(i).TotalDown = i == 5 ? c.total_down : 0;
    t->ChokeSortCount = c.sort_count;
    for (int run = 0; run < 3; ++run) {
      random_calls_ = 0;
      randoms_ = {0, 0, 0};  // one move that changes nothing: list order
      PeerUpload_RunChoker(ctx);
      EXPECT_EQ(random_calls_, 3) << run;
      EXPECT_EQ(Unchoked(), (std::vector<int>{0, 1, 2, 3})) << run;
      EXPECT_EQ(t->ChokeSortCount, c.sort_count) << run;
    }
  }
}

TEST_F(ChokerTest, InterestedPeerUnchokedAtOnceBelowSlots) {
  // Interested peers, the new one included, and whether it is unchoked.
  struct Case {
    int interested;
    bool unchoked;
  } cases[] = {{1, true}, {3, true}, {4, false}, {6, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interested);
    Fresh(kStateSeeding);
    Peers(7);
    for (int i = 0; i < c.interested; ++i) PeerAt(6 - i).PeerInterested = 1;
    const auto cursor = std::next(t->Peers.begin(), 6);
    t->Peers.Cursor = cursor;
    PeerUpload_OnPeerInterested(ctx);
    EXPECT_EQ(t->Peers.Cursor, cursor);
    EXPECT_EQ(PeerAt(6).AmChoking, c.unchoked ? 0 : 1);
    EXPECT_EQ(Sent(6), c.unchoked ? std::vector<int>{1} : std::vector<int>{});
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(Sent(i).empty()) << i;
  }
}

TEST_F(ChokerTest, ApplyChokesTouchesOnlyConnectedInterested) {
  Peers(4);
  Interested({0, 1, 2});
  PeerAt(1).AmChoking = 0;
  PeerAt(2).AmChoking = 0;
  PeerAt(2).PeerInterested = 0;  // lost interest since the list was made
  std::vector<ChokeEntryRec> list = {{0, PeerAt(2).Conn, 2}, {0, PeerAt(0).Conn, 0}, {0, PeerAt(1).Conn, 1},
                                     {0, 12345, 3},  // another connection by now
                                     {0, 1, 99}};    // no such peer
  PeerAt(3).PeerInterested = 1;
  PeerUpload_ApplyChokes(ctx, list, 2);
  EXPECT_EQ(Unchoked(), (std::vector<int>{0, 2}));
  EXPECT_EQ(Sent(0), std::vector<int>{1});
  EXPECT_EQ(Sent(1), std::vector<int>{0});
  EXPECT_TRUE(Sent(2).empty());
  EXPECT_TRUE(Sent(3).empty());
}

// A seeding torrent with room asks for one connection per call.
TEST_F(ChokerTest, ConnectLeechersAsksForAtMostOne) {
  auto setup = [&](uint8_t state) {
    Fresh(state);
    ctx.TorrentConnShare = 100;
    Peers(1);
    // Peers 1..5 are not connected; 1..4 are each skipped for one reason.
    for (int i = 1; i <= 5; ++i) {
      PeerRec& q = t->Peers.Append();
      q.IpText = "10.0.2." + std::to_string(i);
      q.Ip = Net_IpToLong(q.IpText);
      q.Port = 7000;
    }
    PeerAt(1).FailedConnects = 8;
    PeerAt(2).HandshakeDone = 1;  // a seed we know
    PeerAt(2).PeerHaveCount = vktest::kPieces;
    PeerAt(3).RetryNotBefore = ctx.Now + 5;
    PeerAt(4).FailedConnects = 1;  // tried a moment ago: not due yet
    PeerAt(4).LastConnectTime = ctx.Now;
    PeerAt(5).HandshakeDone = 1;  // a leecher we know
    PeerAt(5).PeerHaveCount = vktest::kPieces - 1;
    t->Peers.Cursor = t->Peers.begin();
  };
  auto requests = [] {
    std::vector<std::string> out;
    for (const auto& r : NetShared.ConnectRequestList) out.push_back(r.IpText);
    return out;
  };

  setup(kStateSeeding);
  randoms_ = {0, 1, 2, 3, 4, 5, 5};
  ConnectLeechersOnce();
  EXPECT_EQ(requests(), std::vector<std::string>{"10.0.2.5"});
  EXPECT_EQ(random_calls_, 6);
  EXPECT_EQ(t->Peers.Cursor, t->Peers.begin());

  // Only skipped peers drawn: ten tries, nothing asked.
  setup(kStateSeeding);
  randoms_ = {0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 5};
  ConnectLeechersOnce();
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(random_calls_, 10);

  struct Case {
    const char* name;
    uint8_t state;
    int32_t connected;
    int interested;
    uint16_t max_connect, max_peer;
  } none[] = {
      {"downloading", kStateDownloading, 1, 0, 200, 40},
      {"slots full", kStateSeeding, 1, 4, 200, 40},
      {"half of MaxConnect", kStateSeeding, 10, 0, 21, 40},
      {"half of MaxPeer", kStateSeeding, 10, 0, 200, 21},
  };
  for (const Case& c : none) {
    SCOPED_TRACE(c.name);
    setup(c.state);
    ctx.Settings.MaxConnect = c.max_connect;
    ctx.Settings.MaxPeer = c.max_peer;
    t->ConnectedPeers = c.connected;
    for (int i = 0; i < c.interested; ++i) PeerAt(i).PeerInterested = 1;
    randoms_ = {5};
    ConnectLeechersOnce();
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(random_calls_, 0);
  }

  // Just below both halves, with room in the slots.
  setup(kStateSeeding);
  ctx.Settings.MaxConnect = 22;
  ctx.Settings.MaxPeer = 22;
  t->ConnectedPeers = 10;
  for (int i = 0; i < 3; ++i) PeerAt(i).PeerInterested = 1;
  randoms_ = {5};
  ConnectLeechersOnce();
  EXPECT_EQ(requests(), std::vector<std::string>{"10.0.2.5"});
}

}  // namespace
