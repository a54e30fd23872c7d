/*
 * Runs the commands on selected torrents and on single rows against the global Torrents list, with
 * vktest::FakeNeighbours supplying the selection and counting list saves. A test fills the list
 * through List, sets fake.selected or passes a row number, calls the function and reads the
 * records back. The fixture resets the shared list and the TorrentSelectedEnv hook around each
 * test, and that hook records the labels of the rows written out. Holder keeps a mutex busy so
 * that a call's answer to a taken lock can be seen.
 */
#include "gui/model/TorrentSelected.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/Torrent.h"
#include "tests/TorrentFixture.h"

namespace {
using namespace vk;

// A listed torrent "k<n>" with its state, flags and tier countdowns.
TorrentRec& List(uint8_t state, uint8_t flags = 0, std::vector<int32_t> countdowns = {}) {
  TorrentRec& t = Torrents.Items.emplace_back();
  // The new item is already counted, so the first key is k0, and numbering starts again at k0
  // after Torrents.Clear.
  t.Meta.InfoHashHex = "k" + std::to_string(Torrents.Items.size() - 1);
  t.State = state;
  t.Flags = flags;
  for (int32_t c : countdowns) {
    TierRec& tier = t.Swarm.Tiers.emplace_back();
    tier.Countdown = c;
    // Hosts count from 1, so tier 0 announces to t1; TrackerCommands fills AnnounceList with the
    // same addresses.
    tier.Urls.push_back("http://t" + std::to_string(t.Swarm.Tiers.size()) + ".example/announce");
  }
  return t;
}

std::vector<int32_t> Countdowns(const TorrentRec& t) {
  std::vector<int32_t> v;
  for (const TierRec& tier : t.Swarm.Tiers) v.push_back(tier.Countdown);
  return v;
}

TorrentRec& At(size_t row) {
  auto it = Torrents.Items.begin();
  // Steps from the front without an end check, so the row must exist.
  std::advance(it, row);
  return *it;
}

// Holds a mutex on another thread until released.
class Holder {
 public:
  // Waits until the thread owns the mutex, so the code after the constructor is certain to meet a
  // taken lock.
  explicit Holder(Mutex& m) {
    std::promise<void> locked;
    auto ready = locked.get_future();
    thread_ = std::thread([&m, this, p = std::move(locked)]() mutable {
      std::lock_guard<Mutex> lock(m);
      p.set_value();
      release_.get_future().wait();
    });
    ready.wait();
  }
  // Wakes the thread, whose lock_guard unlocks as the lambda ends; the join makes sure the mutex
  // is free before the test goes on.
  ~Holder() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

struct TorrentSelectedTest : ::testing::Test {
  vktest::FakeNeighbours fake;
  // The labels of each set of rows written.
  std::vector<std::vector<std::string>> written;
  void SetUp() override {
    vktest::ResetTorrentList(fake, "");
    // The hook captures this fixture, so it must not outlive the test; TearDown replaces the whole
    // environment for that reason.
    TorrentSelectedEnv.ApplyRowSnapshots = [this](std::list<TorrentRowRec>& rows) {
      auto& labels = written.emplace_back();
      for (const TorrentRowRec& r : rows) labels.push_back(r.Label);
    };
  }
  void TearDown() override {
    Torrents.Clear();
    TorrentSelectedEnv = TorrentSelectedEnvRec{};
  }
};

// Follows one target list from collecting to setting: keys, not row numbers, are carried between
// the two calls, so a list that changed in between does no harm.
TEST_F(TorrentSelectedTest, LabelsCollectedAndSetByKey) {
  List(1).Label = "фильмы";
  List(2);
  List(3).Label = "музыка";
  // The stale entry shows that the output list is emptied even when nothing is selected.
  std::list<LabelTargetRec> targets = {{"stale", "x"}};
  OutGui_CollectSelectedHashesAndLabels(targets);
  EXPECT_TRUE(targets.empty());  // no row selected

  fake.selected = {2, 0, 7};  // out of order, one row past the end
  OutGui_CollectSelectedHashesAndLabels(targets);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets.front().TorrentKey, "k0");
  EXPECT_EQ(targets.front().Label, "фильмы");
  EXPECT_EQ(targets.back().TorrentKey, "k2");

  // Between collecting and setting the first torrent went away: the rest
  // still get the label, and every row is written again once.
  Torrents.Remove("k0");
  OutGui_SetLabelForTorrents(targets, "");
  EXPECT_EQ(At(0).Label, "");
  EXPECT_EQ(At(1).Label, "");
  EXPECT_EQ(written, (std::vector<std::vector<std::string>>{{"", ""}}));

  written.clear();
  OutGui_SetLabelForTorrents({{"K1", ""}, {"k2", ""}}, "новое");  // keys compare without case
  EXPECT_EQ(written, (std::vector<std::vector<std::string>>{{"новое", "новое"}}));
  written.clear();
  // With no targets the rows are not written at all, not even as an empty set.
  OutGui_SetLabelForTorrents({}, "x");
  EXPECT_TRUE(written.empty());
}

// Limits are held in bytes per second and reported in whole units of 1024, rounded down: 102400
// gives 100 and 1500 gives 1. Zero and the negative value both come out as 0, meaning no limit.
TEST_F(TorrentSelectedTest, LimitsOfTheFirstSelectedTorrentInWholeKb) {
  List(1).Stats = {};
  At(0).Stats.DownLimit = -1;
  At(0).Stats.UpLimit = 1500;
  List(1);
  At(1).Stats.DownLimit = 102400;
  At(1).Stats.UpLimit = 0;
  std::list<std::string> keys = {"stale"};
  // Values other than zero, to prove that an empty selection resets both limits.
  SpeedLimitsRec limits{5, 5};
  EXPECT_EQ(OutGui_CollectSelectedHashesAndLimits(keys, limits), 0);
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(limits.DownKb, 0);
  EXPECT_EQ(limits.UpKb, 0);

  fake.selected = {0, 1};
  // Both keys are returned, but the limits are those of k0 alone; k1 would give 100 down.
  EXPECT_EQ(OutGui_CollectSelectedHashesAndLimits(keys, limits), 1);
  EXPECT_EQ(keys, (std::list<std::string>{"k0", "k1"}));
  EXPECT_EQ(limits.DownKb, 0);  // no limit
  EXPECT_EQ(limits.UpKb, 1);    // 1500 B/s

  fake.selected = {1};
  EXPECT_EQ(OutGui_CollectSelectedHashesAndLimits(keys, limits), 1);
  EXPECT_EQ(limits.DownKb, 100);
  EXPECT_EQ(limits.UpKb, 0);

  fake.selected = {5};  // no such torrent
  EXPECT_EQ(OutGui_CollectSelectedHashesAndLimits(keys, limits), 0);
}

// A reannounce lowers a tier's countdown to 2 and never raises one, so {1800, 2, 1, 0} becomes {2,
// 2, 1, 0}. Paused, stopped and failed torrents keep theirs, and so does a queued one unless it is
// forced as well.
TEST_F(TorrentSelectedTest, ReannounceReachesEverySelectedRunningTorrent) {
  for (int i = 0; i < 300; ++i) List(i % 2 ? kStateSeeding : kStateDownloading, 0, {1800, 5});
  List(kStatePaused, 0, {1800});
  List(kStateDownloading, kFlagQueued, {1800});
  List(kStateDownloading, kFlagQueued | kFlagForced, {1800, 2, 1, 0});
  List(kStateStopped, 0, {1800});
  List(kStateError, 0, {1800});
  // Rows 0 to 299 are running, and 300 to 304 are the five special ones above, of which only the
  // forced row 302 may change.
  for (int64_t r = 0; r < 305; ++r) fake.selected.push_back(r);
  OutGui_ReannounceSelectedTorrents();
  int64_t row = 0;
  for (const TorrentRec& t : Torrents.Items) {
    SCOPED_TRACE(row);
    if (row < 300) EXPECT_EQ(Countdowns(t), (std::vector<int32_t>{2, 2}));
    else if (row == 302) EXPECT_EQ(Countdowns(t), (std::vector<int32_t>{2, 2, 1, 0}));
    else EXPECT_EQ(Countdowns(t), std::vector<int32_t>{1800});
    ++row;
  }
}

// Each call has to give up rather than wait: Holder lets go only at the end of its block, so a
// call that waited for the mutex would hang the test.
TEST_F(TorrentSelectedTest, BusyLocksLeaveEverythingAsItWas) {
  List(kStateDownloading, 0, {1800}).Label = "a";
  fake.selected = {0};
  std::list<LabelTargetRec> targets;
  std::list<std::string> keys;
  SpeedLimitsRec limits;
  {
    Holder rows(TorrentGadgetMutex);
    OutGui_CollectSelectedHashesAndLabels(targets);
    EXPECT_TRUE(targets.empty());
    OutGui_ReannounceSelectedTorrents();
  }
  {
    // With the list mutex taken, collecting returns 0, setting labels does nothing, and only the
    // tracker command has a result of its own for it.
    Holder list(TorrentListMutex);
    EXPECT_EQ(OutGui_CollectSelectedHashesAndLimits(keys, limits), 0);
    OutGui_SetLabelForTorrents({{"k0", "a"}}, "b");
    EXPECT_EQ(Torrent_RunTrackerCommand(kCmdUpdateTracker, 0, 2, ""), kTrackerCmdNoLock);
  }
  EXPECT_EQ(Countdowns(At(0)), std::vector<int32_t>{1800});
  EXPECT_EQ(At(0).Label, "a");
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(fake.saves, 0);
}

// The arguments are the command, the torrent's row, the row in the trackers list and the text
// entered. Tiers start at trackers-list row 2, so row 3 means tier 1.
TEST_F(TorrentSelectedTest, TrackerCommands) {
  TorrentRec& t = List(kStateDownloading, 0, {1800, 1800});
  // The announce list mirrors the tiers, because adding and deleting must change both in step.
  t.Meta.AnnounceList.push_back({{"http://t1.example/announce"}});
  t.Meta.AnnounceList.push_back({{"http://t2.example/announce"}});
  List(kStatePaused, 0, {1800});
  List(kStateAdding, 0, {1800});

  // Rows 0 and 1 of the trackers list are not tiers.
  EXPECT_EQ(Torrent_RunTrackerCommand(kCmdUpdateTracker, 0, 1, ""), kTrackerCmdDone);
  EXPECT_EQ(Countdowns(At(0)), (std::vector<int32_t>{1800, 1800}));
  EXPECT_EQ(Torrent_RunTrackerCommand(kCmdUpdateTracker, 0, 3, ""), kTrackerCmdDone);
  EXPECT_EQ(Countdowns(At(0)), (std::vector<int32_t>{1800, 2}));
  EXPECT_EQ(Torrent_RunTrackerCommand(kCmdUpdateTracker, 0, 4, ""), kTrackerCmdDone);  // past the tiers
  EXPECT_EQ(Torrent_RunTrackerCommand(kCmdUpdateTracker, 1, 2, ""), kTrackerCmdDone);  // paused: no announce
  EXPECT_EQ(Countdowns(At(1)), std::vector<int32_t>{1800});
  EXPECT_EQ(fake.saves, 0);

  // An empty answer changes no tracker but saves the list.
  EXPECT_EQ(Torrent_RunTrackerCommand(kCmdAddTracker, 0, -1, ""), kTrackerCmdDone);
  EXPECT_EQ(At(0).Meta.AnnounceList.size(), 2u);
  EXPECT_EQ(fake.saves, 1);
  EXPECT_EQ(Torrent_RunTrackerCommand(kCmdAddTracker, 0, -1, "udp://t3.example:80"), kTrackerCmdDone);
  ASSERT_EQ(At(0).Meta.AnnounceList.size(), 3u);
  EXPECT_EQ(At(0).Meta.AnnounceList.back().Urls.front(), "udp://t3.example:80");
  // The new address becomes a tier of its own at the end, in the swarm as well as in the metadata.
  ASSERT_EQ(At(0).Swarm.Tiers.size(), 3u);
  EXPECT_EQ(At(0).Swarm.Tiers.back().Urls.front(), "udp://t3.example:80");
  EXPECT_EQ(fake.saves, 2);

  // Removing trackers-list row 2 removes the first tier.
  EXPECT_EQ(Torrent_RunTrackerCommand(kCmdDeleteTracker, 0, 2, ""), kTrackerCmdDone);
  ASSERT_EQ(At(0).Swarm.Tiers.size(), 2u);
  EXPECT_EQ(At(0).Swarm.Tiers.front().Urls.front(), "http://t2.example/announce");
  EXPECT_EQ(At(0).Meta.AnnounceList.size(), 2u);
  EXPECT_EQ(fake.saves, 3);
  // Row 9 would be tier 7, which does not exist, so nothing is removed and the list is not saved
  // again.
  EXPECT_EQ(Torrent_RunTrackerCommand(kCmdDeleteTracker, 0, 9, ""), kTrackerCmdDone);
  EXPECT_EQ(fake.saves, 3);

  // A torrent being added is left alone, and the caller is told.
  for (int cmd : {kCmdUpdateTracker, kCmdAddTracker, kCmdDeleteTracker})
    EXPECT_EQ(Torrent_RunTrackerCommand(cmd, 2, 2, "udp://x.example:1"), kTrackerCmdAdding);
  EXPECT_TRUE(At(2).Meta.AnnounceList.empty());
  EXPECT_EQ(Countdowns(At(2)), std::vector<int32_t>{1800});
  // A torrent row outside the list counts as done and causes no save.
  EXPECT_EQ(Torrent_RunTrackerCommand(kCmdAddTracker, 7, -1, "udp://x.example:1"), kTrackerCmdDone);
  EXPECT_EQ(Torrent_RunTrackerCommand(kCmdAddTracker, -1, -1, "udp://x.example:1"), kTrackerCmdDone);
  EXPECT_EQ(fake.saves, 3);
}

// Unlike a reannounce, adding a peer is allowed for a paused torrent. The key is filled in only
// with kAddPeerTarget and is emptied on a refusal; a row outside the list gives kAddPeerNothing.
TEST_F(TorrentSelectedTest, AddPeerOnlyToARunningTorrent) {
  struct Case {
    uint8_t state, flags, result;
  } cases[] = {
      {kStateDownloading, 0, kAddPeerTarget},
      {kStateSeeding, 0, kAddPeerTarget},
      {kStatePaused, 0, kAddPeerTarget},
      {kStateDownloading, kFlagQueued | kFlagForced, kAddPeerTarget},
      {kStateDownloading, kFlagQueued, kAddPeerRefused},
      {kStateStopped, 0, kAddPeerRefused},
      {kStateError, 0, kAddPeerRefused},
      {kStateAdding, 0, kAddPeerRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.state) * 10 + c.flags);
    // Clearing makes each case's torrent k0 again, as the key check expects.
    Torrents.Clear();
    List(c.state, c.flags);
    std::string key = "stale";
    EXPECT_EQ(Torrent_AddPeerTarget(0, key), c.result);
    EXPECT_EQ(key, c.result == kAddPeerTarget ? "k0" : "");
  }
  std::string key;
  EXPECT_EQ(Torrent_AddPeerTarget(1, key), kAddPeerNothing);
  EXPECT_EQ(Torrent_AddPeerTarget(-1, key), kAddPeerNothing);
}

// The menu item is 99 plus the file's priority, so priorities 0 to 3 give 99 to 102; a bad row or
// file gives -1.
TEST_F(TorrentSelectedTest, PriorityMarkAndFolderOfARow) {
  List(kStateDownloading);
  TorrentRec& t = List(kStateDownloading);
  t.FilesInfo.SavePath = "C:\\Загрузки\\Фильм\\";
  t.FilesInfo.Map.Files.resize(5);  // four files and the spare one
  for (uint8_t p = 0; p < 4; ++p) t.FilesInfo.Map.Files[p].Priority = p;
  // The cursor stands on row 0 while row 1 is asked about, so a lookup that moved it would show.
  Torrents.SelectRow(0);
  const int want[] = {99, 100, 101, 102, -1};
  for (int64_t f = 0; f < 5; ++f) EXPECT_EQ(Torrent_FilePriorityItem(1, f), want[f]) << f;
  EXPECT_EQ(Torrent_FilePriorityItem(1, -1), -1);
  EXPECT_EQ(Torrent_FilePriorityItem(2, 0), -1);
  EXPECT_EQ(Torrents.Current()->Meta.InfoHashHex, "k0");  // the cursor is kept
  EXPECT_EQ(Torrent_SaveFolderOfRow(1), "C:\\Загрузки\\Фильм\\");
  EXPECT_EQ(Torrent_SaveFolderOfRow(2), "");
  EXPECT_EQ(Torrent_SaveFolderOfRow(-1), "");
}

}  // namespace
