/*
 * Checks the logic behind three dialogs: choosing a label, setting speed limits and adding a peer
 * by hand. The functions under test work on process-wide state, namely the torrent list, the
 * global limits and CoreState, so the fixture fills the list before a test and puts the globals
 * back after it. Torrents are addressed by key, and a key that matches nothing is skipped or
 * refused. The cases that hold TorrentListMutex show that a busy list leaves the torrents as they
 * were.
 */
#include "gui/model/Dialogs.h"

#include <gtest/gtest.h>

#include "core/Core.h"
#include "core/TorrentInfo.h"
#include "peer/BlockPeer.h"
#include "tests/TorrentFixture.h"

namespace {
using namespace vk;

struct DialogsTest : ::testing::Test {
  vktest::FakeNeighbours fake;
  void SetUp() override {
    vktest::ResetTorrentList(fake, "");
    for (int i = 0; i < 3; ++i) Torrents.Items.emplace_back().Meta.InfoHashHex = "k" + std::to_string(i);
  }
  // NetContextPtr must go back to null here: one test points it at a local variable that is gone
  // once the test body returns.
  void TearDown() override {
    Torrents.Clear();
    GlobalDownLimit = GlobalUpLimit = 0;
    CoreState.NetContextPtr = nullptr;
    CoreState.GlobalBudgetReset = 0;
  }
  // Walks from the front without a bounds check, so i must be 0 to 2 for the three torrents of
  // SetUp.
  TorrentRec& At(int i) { return *std::next(Torrents.Items.begin(), i); }
};

TEST_F(DialogsTest, LabelFieldOpensWithTheLastLabelFound) {
  EXPECT_EQ(LabelChoice_InitialText({}), "");
  EXPECT_EQ(LabelChoice_InitialText({{"a", ""}, {"b", ""}}), "");
  EXPECT_EQ(LabelChoice_InitialText({{"a", "фильмы"}, {"b", "музыка"}, {"c", ""}}), "музыка");
}

TEST_F(DialogsTest, GlobalLimitsAndTheNetworkBudgets) {
  std::list<std::string> targets = {"k0"};
  // Limits go in as KiB and are stored as bytes: 100 becomes 100 * 1024 = 102400.
  SpeedLimit_Apply(kSpeedLimitAll, 100, 30720, targets);
  EXPECT_EQ(GlobalDownLimit.load(), 102400);
  EXPECT_EQ(GlobalUpLimit.load(), 30720 * 1024);
  EXPECT_EQ(CoreState.GlobalBudgetReset.load(), 0);  // no network thread: the limits alone
  EXPECT_EQ(targets.size(), 1u);  // untouched by mode 1

  NetContextRec ctx;
  CoreState.NetContextPtr = &ctx;
  SpeedLimit_Apply(kSpeedLimitAll, 99999, -5, targets);  // held to 0..30720
  EXPECT_EQ(GlobalDownLimit.load(), 30720 * 1024);
  EXPECT_EQ(GlobalUpLimit.load(), 0);
  // The flag rises only now that a network context is set; the same call without one left it at 0.
  EXPECT_EQ(CoreState.GlobalBudgetReset.load(), 1);

  // Any other mode changes nothing.
  SpeedLimit_Apply(3, 1, 1, targets);
  EXPECT_EQ(GlobalUpLimit.load(), 0);
}

TEST_F(DialogsTest, LimitsOfTheTargetTorrents) {
  // Starting from -1 tells a limit of 0 that was written from one that was left alone.
  At(0).Stats.DownLimit = At(0).Stats.UpLimit = -1;
  // The unknown key sits in the middle to show that it does not stop k2 behind it from getting its
  // limit.
  std::list<std::string> targets = {"k0", "gone", "k2"};
  SpeedLimit_Apply(kSpeedLimitSelected, 100, 0, targets);
  EXPECT_TRUE(targets.empty());
  EXPECT_EQ(At(0).Stats.DownLimit, 102400);
  EXPECT_EQ(At(0).Stats.UpLimit, 0);
  EXPECT_EQ(At(2).Stats.DownLimit, 102400);
  EXPECT_EQ(At(1).Stats.DownLimit, 0);
  EXPECT_EQ(GlobalDownLimit.load(), 0);
  {
    vktest::MutexSquatter<Mutex> busy(TorrentListMutex);
    OutGui_SetSpeedLimitsForTorrents({"k1"}, {5, 5});
  }
  EXPECT_EQ(At(1).Stats.UpLimit, 0);
}

TEST_F(DialogsTest, AddPeerChecksAddressAndPort) {
  const int32_t ip = Net_IpToLong("127.0.0.6");
  const struct {
    int32_t ip;
    std::string port;
    std::string message;
    uint16_t value;
  } cases[] = {
      {0, "6881", "Укажите IP адрес пира.", 0},
      {ip, "", "Укажите корректный номер порта пира.", 0},
      {ip, "0", "Укажите корректный номер порта пира.", 0},
      {ip, "65536", "Укажите корректный номер порта пира.", 0},
      {ip, "123456", "Укажите корректный номер порта пира.", 0},
      {ip, "65535", "", 65535},
      {ip, "1", "", 1},
      {ip, "00080", "", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // The 7 is a marker: a refused port has to come back as 0, not as whatever the caller held.
    uint16_t port = 7;
    EXPECT_EQ(AddPeer_Check(c.ip, c.port, port), c.message);
    EXPECT_EQ(port, c.value);
  }
}

TEST_F(DialogsTest, AddedPeerBecomesACandidateOnceAndAManualPeerEachTime) {
  const int32_t ip = Net_IpToLong("127.0.0.6");
  ASSERT_TRUE(AddPeer_AddToTorrent("k1", ip, 51413));
  ASSERT_TRUE(AddPeer_AddToTorrent("k1", ip, 51413));
  TorrentRec& t = At(1);
  ASSERT_EQ(t.Swarm.PeerCandidates.size(), 1u);
  const PeerCandidateRec& c = t.Swarm.PeerCandidates.front();
  EXPECT_EQ(c.IpText, "127.0.0.6");
  EXPECT_EQ(c.Ip, ip);
  EXPECT_EQ(c.Port, 51413);
  EXPECT_EQ(c.TierId, -1);
  EXPECT_EQ(c.IsNew, 1);
  EXPECT_TRUE(c.PeerIdText.empty());
  ASSERT_EQ(t.ManualPeers.size(), 2u);
  EXPECT_EQ(t.ManualPeers.back().IpText, "127.0.0.6");
  EXPECT_EQ(t.ManualPeers.back().Port, 51413);
  EXPECT_EQ(t.Swarm.NewCandidates, 1);
  EXPECT_TRUE(At(0).ManualPeers.empty());

  EXPECT_FALSE(AddPeer_AddToTorrent("gone", ip, 1));
  EXPECT_FALSE(AddPeer_AddToTorrent("", ip, 1));
  vktest::MutexSquatter<Mutex> busy(TorrentListMutex);
  EXPECT_FALSE(AddPeer_AddToTorrent("k0", ip, 1));
  EXPECT_TRUE(At(0).ManualPeers.empty());
}

}  // namespace
