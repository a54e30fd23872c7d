/*
 * Drives the download queue and the start, pause and stop commands on a hand-made torrent list,
 * with FakeNeighbours supplying settings and selection and recording announces, toolbar updates
 * and balloons. The queue passes mark rows with kFlagQueued, and Queued and States turn the
 * outcome into one character a row. Tests that call a queue pass directly hold TorrentListMutex;
 * Torrent_ChangeSelectedState is called without it, since it takes the mutex itself and gives up
 * after a timeout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/Torrent.h"
#include "tests/TorrentFixture.h"

namespace {
using namespace vk;

// Lists torrents with the given states; keys are "t0", "t1", ...
void List(const std::vector<uint8_t>& states) {
  // Rows are added to those already listed. Three of ten wanted pieces are there, so a start
  // brings a row to state 1; with nothing left to get it would go to state 2.
  for (size_t k = 0; k < states.size(); ++k) {
    TorrentRec& t = Torrents.Items.emplace_back();
    t.Meta.InfoHashHex = "t" + std::to_string(k);
    t.State = states[k];
    t.FilesInfo.WantedPieces = 10;
    t.FilesInfo.WantedPiecesHave = 3;
  }
}

std::string Queued() {
  std::string s;
  for (const auto& t : Torrents.Items) s += (t.Flags & kFlagQueued) ? 'Q' : '-';
  return s;
}
std::string States() {
  std::string s;
  for (const auto& t : Torrents.Items) s += static_cast<char>('0' + t.State);
  return s;
}

struct QueueTest : ::testing::Test {
  vktest::FakeNeighbours fake;
  void SetUp() override { vktest::ResetTorrentList(fake, ""); }
  void TearDown() override { Torrents.Clear(); }
};

TEST_F(QueueTest, TheTwoPassesCountSeedsDifferently) {
  fake.settings.MaxLoad = 4;
  List({1, 1, 1, 1, 1, 1, 2});
  std::lock_guard<Mutex> lock(TorrentListMutex);
  // With MaxLoad 4, t0 to t3 run, and this pass holds back the seed t6 as well; the collecting
  // pass below leaves the seed unmarked.
  Torrent_ApplyQueue();
  EXPECT_EQ(Queued(), "----QQQ");

  // With the flags cleared, t4 and t5 count as changes again, since the list reports rows whose
  // place in the queue differs from before. The stale entry shows that old content is dropped.
  for (auto& t : Torrents.Items) t.Flags = 0;
  std::list<QueueChangeRec> changes = {{"stale", 9}};
  Torrent_ApplyQueueCollectChanges(changes);
  EXPECT_EQ(Queued(), "----QQ-");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes.front().TorrentKey, "t4");
  EXPECT_EQ(changes.front().Change, 2);
  EXPECT_EQ(changes.back().TorrentKey, "t5");

  // Once MaxLoad allows more, the change list names the torrents now active.
  fake.settings.MaxLoad = 5;
  Torrent_ApplyQueueCollectChanges(changes);
  // t5 stays held back, so it is not listed. Change is 1 for a row let in and 2 for one held back.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes.front().TorrentKey, "t4");
  EXPECT_EQ(changes.front().Change, 1);
}

TEST_F(QueueTest, PausedTorrentsUseUpActiveSlots) {
  fake.settings.MaxActiveTorrent = 2;
  List({3, 3, 3, 1, 4, 5, 0});
  std::lock_guard<Mutex> lock(TorrentListMutex);
  Torrent_ApplyQueue();
  // t0 and t1 fill both slots though they are paused, so the paused t2 and the running t3 have to
  // wait. The rows in states 4, 5 and 0 are left unmarked.
  EXPECT_EQ(Queued(), "--QQ---");
  std::list<QueueChangeRec> changes;
  Torrent_ApplyQueueCollectChanges(changes);
  EXPECT_EQ(Queued(), "--QQ---");
  EXPECT_TRUE(changes.empty());
}

TEST_F(QueueTest, PassesKeepTheCallersCursor) {
  List({1, 1, 1});
  std::lock_guard<Mutex> lock(TorrentListMutex);
  Torrents.SelectRow(1);
  Torrent_ApplyQueue();
  EXPECT_EQ(Torrents.Current()->Meta.InfoHashHex, "t1");
  std::list<QueueChangeRec> changes;
  Torrent_ApplyQueueCollectChanges(changes);
  EXPECT_EQ(Torrents.Current()->Meta.InfoHashHex, "t1");
}

TEST_F(QueueTest, ForcedStartBypassesTheQueue) {
  fake.settings.MaxActiveTorrent = 1;
  List({1, 4});
  fake.selected = {1};
  fake.selected_row = 1;
  // Row 0 already takes the one slot, so t1 gets kFlagQueued; the force, given by the last
  // argument, makes it active all the same.
  Torrent_ChangeSelectedState(kCommandStart, 1);
  EXPECT_EQ(States(), "11");
  const TorrentRec& t = Torrents.Items.back();
  EXPECT_EQ(t.Flags, kFlagQueued | kFlagForced);
  EXPECT_EQ(Torrent_IsActive(t.Flags), 1);
  // A normal start clears the force: the queue holds it back again.
  Torrent_ChangeSelectedState(kCommandStart, 0);
  EXPECT_EQ(Torrents.Items.back().Flags, kFlagQueued);
  EXPECT_EQ(Torrent_IsActive(Torrents.Items.back().Flags), 0);
  Torrent_ChangeSelectedState(kCommandStart, 1);
  Torrent_ChangeSelectedState(kCommandStop, 0);
  EXPECT_EQ(Torrents.Items.back().Flags & kFlagForced, 0);
}

TEST_F(QueueTest, CommandsChangeStatesAndQueueAnnounces) {
  List({4, 1, 0, 2, 5});
  Torrents.Items.back().FilesInfo.WantedPiecesHave = 10;  // nothing left to get
  fake.selected = {0, 1, 2, 4, 9};
  fake.selected_row = 4;

  Torrent_ChangeSelectedState(kCommandPause, 0);
  EXPECT_EQ(States(), "43025");  // stopped stays stopped, state 0 is left alone
  EXPECT_TRUE(fake.announces.empty());

  Torrent_ChangeSelectedState(kCommandStart, 0);
  EXPECT_EQ(States(), "11022");
  std::vector<std::pair<std::string, uint8_t>> started = {{"t0", 1}, {"t1", 1}, {"t4", 1}};
  EXPECT_EQ(fake.announces, started);
  // The toolbar shows the state of the last row handled.
  ASSERT_FALSE(fake.toolbar.empty());
  EXPECT_EQ(fake.toolbar.back(), (std::pair<int64_t, uint8_t>{4, kStateSeeding}));

  fake.announces.clear();
  fake.selected = {3, 1};
  Torrent_ChangeSelectedState(kCommandStop, 0);
  EXPECT_EQ(States(), "14042");
  // Announces follow the order of the selection, not of the list; 2 goes with a stop and 1 with a
  // start.
  std::vector<std::pair<std::string, uint8_t>> stopped = {{"t3", 2}, {"t1", 2}};
  EXPECT_EQ(fake.announces, stopped);

  fake.announces.clear();
  Torrent_ChangeSelectedState(7, 0);
  Torrent_ChangeSelectedState(5, 0);
  EXPECT_EQ(States(), "14042");
  EXPECT_TRUE(fake.announces.empty());
}

// A command that moves the queue tells the trackers of the torrents it let in
// or held back, after its own announces.
TEST_F(QueueTest, TorrentsTheQueueLetsInOrHoldsBackAfterACommandAreAnnounced) {
  fake.settings.MaxLoad = 1;
  List({4, 1, 1});
  {
    // The block frees the mutex before the commands below need it.
    std::lock_guard<Mutex> lock(TorrentListMutex);
    Torrent_ApplyQueue();
  }
  ASSERT_EQ(Queued(), "--Q");
  using Announces = std::vector<std::pair<std::string, uint8_t>>;
  struct Step {
    const char* name;
    uint8_t command;
    std::vector<int64_t> rows;
    const char* queued;
    Announces announced;
  };
  // The steps build on each other. Pausing t0 sends no announce of its own but frees its MaxLoad
  // place, so t1 is let in. The last step stops the paused t0 while t2 already runs, so t0 alone
  // is announced.
  const Step steps[] = {
      {"a start ahead holds the running one back", kCommandStart, {0}, "-QQ", {{"t0", 1}, {"t1", 2}}},
      {"a pause lets the next one in", kCommandPause, {0}, "--Q", {{"t1", 1}}},
      {"a stop lets the last one in", kCommandStop, {1}, "---", {{"t1", 2}, {"t2", 1}}},
      {"a change that moves nothing else", kCommandStop, {0}, "---", {{"t0", 2}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    fake.announces.clear();
    fake.selected = step.rows;
    Torrent_ChangeSelectedState(step.command, 0);
    EXPECT_EQ(Queued(), step.queued);
    EXPECT_EQ(fake.announces, step.announced);
  }
}

TEST_F(QueueTest, NothingSelectedDoesNothing) {
  fake.settings.BalloonTray = 1;
  List({4});
  Torrent_ChangeSelectedState(kCommandStart, 0);
  EXPECT_EQ(States(), "4");
  EXPECT_TRUE(fake.balloons.empty());
  EXPECT_TRUE(fake.toolbar.empty());
}

TEST_F(QueueTest, BusyListShowsTheBalloonOnlyWhenEnabled) {
  List({4});
  fake.selected = {0};
  for (uint8_t balloons : {0, 1}) {
    SCOPED_TRACE(balloons);
    fake.settings.BalloonTray = balloons;
    fake.balloons.clear();
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
      std::lock_guard<Mutex> lock(TorrentListMutex);
      held = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (!held) std::this_thread::yield();
    // holder keeps the mutex until release is set, which happens after this call returns, so the
    // command can end only by its timeout. Setting release before join avoids a deadlock. Joining
    // comes before the checks because a failed ASSERT returns, and destroying a thread not yet
    // joined ends the process.
    Torrent_ChangeSelectedState(kCommandStart, 0);
    release = true;
    holder.join();
    EXPECT_EQ(States(), "4");
    EXPECT_TRUE(fake.announces.empty());
    EXPECT_TRUE(fake.toolbar.empty());
    if (balloons) {
      ASSERT_EQ(fake.balloons.size(), 1u);
      EXPECT_EQ(fake.balloons[0].first, "Изменение статуса торрента.");
      EXPECT_EQ(fake.balloons[0].second, "Сброс по таймауту при захвате мьютекса.\nПовторите операцию.");
    } else {
      EXPECT_TRUE(fake.balloons.empty());
    }
  }
}

}  // namespace
