// The ban list: durations, renewal, the expiry sweep with an injected clock,
// lock failures, and the network thread's test and disconnect walk.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/Structures.h"
#include "peer/BlockPeer.h"

namespace {
using namespace vk;

struct Balloon {
  std::string title, text;
  int icon;
};

// Connects the ban code to a private settings block, a clock the test sets and a recorder for tray
// balloons. Adding a ban reads the time through LocalNow, while the sweep gets it as an argument.
class BanListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BlockPeerEnv = {};
    BlockPeerEnv.Settings = &block_;
    // Reads now_ at each call, so a test moves the clock just by changing the member.
    BlockPeerEnv.LocalNow = [this] { return now_; };
    BlockPeerEnv.OutGui_QueueTrayBalloon = [this](const std::string& t, const std::string& m, int icon) {
      balloons_.push_back({t, m, icon});
    };
    BanExpiryCount = 0;
  }
  void TearDown() override {
    // The environment is global and holds pointers into this fixture, which would dangle once the
    // test object is gone.
    BlockPeerEnv = {};
    BanExpiryCount = 0;
  }

  // Runs the sweep's 60 counting calls, then the one that sweeps at now.
  void Sweep(int32_t now) {
    // Counts on BanExpiryCount being 0 at entry; a completed sweep sets it back to 0, so calls can
    // follow each other.
    for (int i = 0; i < 60; ++i) BlockPeer_ExpireBans(now);
    BlockPeer_ExpireBans(now);
  }
  // Null when no ban has the address. The pointer leads into BanList, so use it before the list
  // changes.
  const BanRec* Find(int32_t ip) {
    for (const BanRec& b : block_.BanList)
      if (b.Ip == ip) return &b;
    return nullptr;
  }
  // Holds SettingsMutex on another thread until Release().
  void HoldMutex() {
    // A standard mutex must be unlocked by the thread that locked it, so this thread stays alive
    // until release_ is set. The caller waits for held_, otherwise it could take the lock first.
    holder_ = std::thread([this] {
      block_.SettingsMutex.lock();
      held_ = true;
      while (!release_) std::this_thread::yield();
      block_.SettingsMutex.unlock();
    });
    while (!held_) std::this_thread::yield();
  }
  // Has to run before the fixture is destroyed, since destroying a joinable std::thread ends the
  // program. The flags are not reset, so a test can hold the mutex once.
  void Release() {
    release_ = true;
    holder_.join();
  }

  SettingsBlock block_;
  int32_t now_ = 1000000;
  std::vector<Balloon> balloons_;
  std::thread holder_;
  std::atomic<bool> held_{false}, release_{false};
};

const int32_t kIp = Net_IpToLong("10.1.2.3");

TEST_F(BanListTest, MenuItemsGiveTheirDurations) {
  struct Case {
    int item;
    bool added;
    int32_t until;  // relative to now; 0 = until exit
  } cases[] = {
      {88, true, 600},   {89, true, 1800},  {90, true, 3600}, {91, true, 21600},
      {92, true, 43200}, {93, true, 86400}, {94, true, 0},    {87, false, 0},
      {95, false, 0},    {0, false, 0},     {-88, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    block_.BanList.clear();
    block_.BanListChanged = 0;
    // The return value is 0 for unknown items too; only the list and its change flag show whether
    // a ban was added.
    EXPECT_EQ(BlockPeer_AddBan(c.item, kIp), 0);
    ASSERT_EQ(block_.BanList.size(), c.added ? 1u : 0u);
    EXPECT_EQ(block_.BanListChanged, c.added ? 1 : 0);
    if (!c.added) continue;
    const BanRec& b = block_.BanList.front();
    EXPECT_EQ(b.Ip, kIp);
    EXPECT_EQ(b.Added, now_);
    // Item 88 at 1000000 gives 1000600, while item 94 stores a plain 0 and not a time.
    EXPECT_EQ(b.Until, c.until == 0 ? 0 : now_ + c.until);
  }
  EXPECT_TRUE(balloons_.empty());
}

TEST_F(BanListTest, BanningAgainRenewsTheOneElement) {
  const int32_t other = Net_IpToLong("10.1.2.4");
  BlockPeer_AddBan(88, kIp);
  BlockPeer_AddBan(94, other);
  now_ += 100;
  BlockPeer_AddBan(90, kIp);
  ASSERT_EQ(block_.BanList.size(), 2u);
  EXPECT_EQ(Find(kIp)->Added, now_);
  // The new term counts from the renewal: 1000100 + 3600 = 1003700, not from the first ban.
  EXPECT_EQ(Find(kIp)->Until, now_ + 3600);
  EXPECT_EQ(Find(other)->Until, 0);

  // A ban for bad data becomes an ordinary ban of the chosen duration.
  block_.BanList.push_back({Net_IpToLong("10.9.9.9"), now_, -1});
  BlockPeer_AddBan(89, Net_IpToLong("10.9.9.9"));
  ASSERT_EQ(block_.BanList.size(), 3u);
  EXPECT_EQ(Find(Net_IpToLong("10.9.9.9"))->Until, now_ + 1800);
}

TEST_F(BanListTest, SweepRunsOnEverySixtyFirstCall) {
  block_.BanList.push_back({kIp, 100, 200});  // long over
  for (int i = 1; i <= 60; ++i) {
    BlockPeer_ExpireBans(now_);
    EXPECT_EQ(BanExpiryCount, i);
  }
  EXPECT_EQ(block_.BanList.size(), 1u);
  BlockPeer_ExpireBans(now_);  // the 61st
  EXPECT_TRUE(block_.BanList.empty());
  EXPECT_EQ(BanExpiryCount, 0);
  EXPECT_EQ(block_.BanListChanged, 2);

  // A second round shows that the count really starts over: another 60 calls pass before the next
  // sweep.
  block_.BanList.push_back({kIp, 100, 200});
  for (int i = 0; i < 60; ++i) BlockPeer_ExpireBans(now_);
  EXPECT_EQ(block_.BanList.size(), 1u);
  BlockPeer_ExpireBans(now_);
  EXPECT_TRUE(block_.BanList.empty());
}

// A ban with a positive Until goes when now > Until or now < Added - 10. Added at 1000000 for 600
// seconds, it survives 1000600 and 999990 but not 1000601 or 999989. The values 0 and -1 are
// marks, not times, and are exempt from both tests.
TEST_F(BanListTest, SweepKeepsWhatHasNotEnded) {
  const int32_t t = now_;
  struct Case {
    const char* what;
    BanRec ban;
    int32_t sweep_at;
    bool kept;
  } cases[] = {
      {"10 minutes, at its end", {kIp, t, t + 600}, t + 600, true},
      {"10 minutes, one second later", {kIp, t, t + 600}, t + 601, false},
      {"until exit", {kIp, t, 0}, t + 100000000, true},
      {"bad data", {kIp, t, -1}, t + 100000000, true},
      {"clock set back 10 s", {kIp, t, t + 600}, t - 10, true},
      {"clock set back 11 s", {kIp, t, t + 600}, t - 11, false},
      {"until exit, clock set back", {kIp, t, 0}, t - 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    block_.BanList = {c.ban};
    block_.BanListChanged = 0;
    Sweep(c.sweep_at);
    EXPECT_EQ(block_.BanList.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(block_.BanListChanged, c.kept ? 0 : 2);
  }
}

TEST_F(BanListTest, AddedBanExpiresAfterItsDuration) {
  BlockPeer_AddBan(88, kIp);
  BlockPeer_AddBan(94, Net_IpToLong("1.1.1.1"));
  Sweep(now_ + 599);
  EXPECT_EQ(block_.BanList.size(), 2u);
  Sweep(now_ + 601);
  ASSERT_EQ(block_.BanList.size(), 1u);
  EXPECT_EQ(block_.BanList.front().Ip, Net_IpToLong("1.1.1.1"));
  // Adding sets bit 1 and a sweep that removes something sets bit 2; the bits collect.
  EXPECT_EQ(block_.BanListChanged, 1 | 2);
}

TEST_F(BanListTest, SweepWithoutTheLockIsTriedAgainNextCall) {
  block_.BanList.push_back({kIp, 100, 200});
  for (int i = 0; i < 60; ++i) BlockPeer_ExpireBans(now_);
  HoldMutex();
  BlockPeer_ExpireBans(now_);  // 80 ms, then gives up
  // The count stays at 60, so the next call sweeps at once instead of after another 60 calls.
  EXPECT_EQ(BanExpiryCount, 60);
  Release();
  EXPECT_EQ(block_.BanList.size(), 1u);
  BlockPeer_ExpireBans(now_);
  EXPECT_TRUE(block_.BanList.empty());
  EXPECT_EQ(BanExpiryCount, 0);
}

TEST_F(BanListTest, AddWithoutTheLockShowsTheBalloon) {
  HoldMutex();
  BlockPeer_AddBan(90, kIp);  // 800 ms, then gives up
  BlockPeer_AddBan(50, kIp);  // no duration: nothing at all
  // Comes before the ASSERT below, whose early return would otherwise leave the thread unjoined.
  Release();
  EXPECT_TRUE(block_.BanList.empty());
  EXPECT_EQ(block_.BanListChanged, 0);
  ASSERT_EQ(balloons_.size(), 1u);
  EXPECT_EQ(balloons_[0].title, "Блокировка пира.");
  EXPECT_EQ(balloons_[0].text, "Произошла ошибка при блокировке пира.");
  EXPECT_EQ(balloons_[0].icon, 3);
}

struct FakePeer {
  int32_t Ip = 0;
  uint64_t Conn = 0;
  int disconnects = 0;
};

TEST(BanTest, NetworkCopyDecidesAndDisconnects) {
  BlockPeerNetRec net;
  net.BannedIps = {Net_IpToLong("1.2.3.4"), Net_IpToLong("5.6.7.8")};
  struct Case {
    const char* ip;
    int not_banned;
  } cases[] = {{"1.2.3.4", 0}, {"5.6.7.8", 0}, {"1.2.3.5", 1}, {"4.3.2.1", 1}, {"0.0.0.0", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(BlockPeer_IsIpNotBanned(net, Net_IpToLong(c.ip)), c.not_banned);
  }
  EXPECT_EQ(BlockPeer_IsIpNotBanned(BlockPeerNetRec{}, Net_IpToLong("1.2.3.4")), 1);

  std::vector<FakePeer> peers = {
      {Net_IpToLong("1.2.3.4"), 7},  // connected, banned
      {Net_IpToLong("1.2.3.4"), 0},  // banned but not connected
      {Net_IpToLong("9.9.9.9"), 8},  // connected, not banned
      {Net_IpToLong("5.6.7.8"), 9},  // connected, banned
  };
  // The callback runs only for peers that are banned and have a nonzero Conn; the walk itself
  // removes nobody from the list.
  EXPECT_EQ(BlockPeer_DisconnectBannedPeers(net, peers, [](FakePeer& p) { ++p.disconnects; }), 0);
  EXPECT_EQ(peers.size(), 4u);
  EXPECT_EQ(peers[0].disconnects, 1);
  EXPECT_EQ(peers[1].disconnects, 0);
  EXPECT_EQ(peers[2].disconnects, 0);
  EXPECT_EQ(peers[3].disconnects, 1);
}

}  // namespace
