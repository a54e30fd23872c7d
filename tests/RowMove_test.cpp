/*
 * Checks the reordering of a list, the choice of a row's icon, and the whole row move that ties
 * the torrent list, the progress list and the GUI callbacks together. The first two are table
 * tests of free functions. The rest use a fixture that routes the GUI callbacks into vectors and
 * compares what they recorded with the expected calls. The fixture writes to globals (Torrents,
 * ProgressList, TorrentEnv), so its tests must not run side by side in one process. List has to
 * fill the rows before Move is called, and it gives both lists the same keys in the same order.
 */
#include "gui/model/RowMove.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/Torrent.h"
#include "tests/TorrentFixture.h"

namespace {
using namespace vk;

// One character per element, so the result is readable only for values 0 to 9.
std::string Order(const std::list<int>& l) {
  std::string s;
  for (int v : l) s += static_cast<char>('0' + v);
  return s;
}

// The target is the row the element has after the move. Taking 0 out of 01234 leaves 1234, and row
// 3 then lies behind three elements, which gives 12304. Inserting before the old row 3 would give
// 12034.
TEST(RowMoveReorder, MovedElementEndsAtTheTargetRow) {
  const struct {
    int64_t from, to;
    const char* want;  // "" = nothing moves
  } cases[] = {
      {0, 3, "12304"}, {3, 0, "30124"}, {0, 4, "12340"}, {4, 0, "40123"}, {1, 2, "02134"},
      {2, 1, "02134"}, {3, 3, ""},      {-1, 2, ""},     {2, -1, ""},     {5, 0, ""},
      {0, 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to));
    std::list<int> l = {0, 1, 2, 3, 4};
    auto it = RowMove_Reorder(l, c.from, c.to);
    if (*c.want == 0) {
      EXPECT_EQ(it, l.end());
      EXPECT_EQ(Order(l), "01234");
    } else {
      ASSERT_NE(it, l.end());
      // The list starts as 0 to 4, so a value equals its first row and shows that the iterator
      // points at the moved element and not at a neighbour.
      EXPECT_EQ(*it, static_cast<int>(c.from));
      EXPECT_EQ(Order(l), c.want);
      EXPECT_EQ(std::distance(l.begin(), it), c.to);
    }
  }
}

// For states 1 and 2 the pause flag wins over the failed flag: {1, 1, 1} gives 23, not 20. State 4
// keeps 24 with both flags set, and states 0 and 9 give -1.
TEST(RowMoveIcon, StatePauseAndTrackers) {
  const struct {
    uint8_t state, failed, pause;
    int icon;
  } cases[] = {
      {1, 0, 0, 19}, {1, 1, 0, 20}, {1, 1, 1, 23}, {2, 0, 0, 21}, {2, 1, 0, 22}, {2, 0, 1, 23},
      {3, 0, 0, 23}, {3, 1, 1, 23}, {4, 1, 1, 24}, {4, 0, 0, 24}, {5, 1, 0, 25}, {0, 0, 0, -1},
      {0, 1, 1, -1}, {9, 0, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + "/" + std::to_string(c.failed) + "/" + std::to_string(c.pause));
    EXPECT_EQ(RowMove_IconFor(c.state, c.failed, c.pause), c.icon);
  }
}

struct RowMoveTest : ::testing::Test {
  vktest::FakeNeighbours fake;
  std::vector<std::pair<int64_t, int64_t>> list_moves;
  std::vector<std::tuple<std::string, int64_t, uint8_t>> refreshes;
  std::vector<bool> gadget_free;  // at each refresh, seen from another thread
  std::vector<int> balloon_icons;
  int8_t pause_all = 0;

  void SetUp() override {
    vktest::ResetTorrentList(fake, "");
    TorrentEnv.OutGui_RefreshTorrentRow = [this](const std::string& key, int64_t row, uint8_t held) {
      refreshes.emplace_back(key, row, held);
      bool free = false;
      // The try runs on another thread because a thread that already owns a mutex can't test it
      // with try_lock. The join comes before free is read, so the result is complete and the
      // captured local is still alive.
      std::thread([&free] {
        if (TorrentGadgetMutex.try_lock()) {
          free = true;
          TorrentGadgetMutex.unlock();
        }
      }).join();
      gadget_free.push_back(free);
      return 1;
    };
    TorrentEnv.OutGui_QueueTrayBalloon = [this](const std::string& title, const std::string& text, int icon) {
      fake.balloons.emplace_back(title, text);
      balloon_icons.push_back(icon);
    };
    TorrentEnv.PauseAll = [this] { return pause_all; };
  }
  void TearDown() override {
    Torrents.Clear();
    ProgressList.clear();
  }
  // Torrents "t0", "t1", ... with these states, progress entries in step.
  void List(const std::vector<uint8_t>& states) {
    // Keys carry the starting row, so the digits left by substr(1) in the two order functions
    // spell out where each row went.
    for (size_t k = 0; k < states.size(); ++k) {
      TorrentRec& t = Torrents.Items.emplace_back();
      t.Meta.InfoHashHex = "t" + std::to_string(k);
      t.State = states[k];
      ProgressList.push_back(ProgressRec{t.Meta.InfoHashHex, static_cast<uint16_t>(k), 0});
    }
  }
  std::string TorrentOrder() {
    std::string s;
    for (const auto& t : Torrents.Items) s += t.Meta.InfoHashHex.substr(1);
    return s;
  }
  std::string ProgressOrder() {
    std::string s;
    for (const auto& p : ProgressList) s += p.TorrentKey.substr(1);
    return s;
  }
  int Move(int64_t from, int64_t to) {
    return Torrent_MoveRow(from, to, [this](int64_t f, int64_t t) { list_moves.emplace_back(f, t); });
  }
};

TEST_F(RowMoveTest, BothListsAndTheRowMoveTogether) {
  const struct {
    int64_t from, to;
    const char* want;
  } cases[] = {{0, 3, "12304"}, {3, 0, "30124"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The fixture is set up once per test, not per table row. Without this clearing the second
    // case would hold ten torrents and two recorded moves.
    Torrents.Clear();
    ProgressList.clear();
    list_moves.clear();
    refreshes.clear();
    fake.icons.clear();
    List({4, 4, 4, 4, 4});
    ASSERT_EQ(Move(c.from, c.to), kRowMoved);
    EXPECT_EQ(TorrentOrder(), c.want);
    EXPECT_EQ(ProgressOrder(), c.want);
    const std::string key = "t" + std::to_string(c.from);
    ASSERT_NE(Torrents.Current(), nullptr);
    EXPECT_EQ(Torrents.Current()->Meta.InfoHashHex, key);
    ASSERT_EQ(list_moves.size(), 1u);
    EXPECT_EQ(list_moves[0], std::make_pair(c.from, c.to));
    ASSERT_EQ(refreshes.size(), 1u);
    // The refresh takes both locks itself, the list's first.
    EXPECT_EQ(refreshes[0], std::make_tuple(key, c.to, uint8_t{0}));
    EXPECT_TRUE(gadget_free.back());
    ASSERT_EQ(fake.icons.size(), 1u);
    EXPECT_EQ(fake.icons[0], std::make_pair(c.to, 24));
    EXPECT_TRUE(fake.announces.empty());
    EXPECT_TRUE(fake.balloons.empty());
  }
}

TEST_F(RowMoveTest, EqualRowsOrRowsOutsideTheListMoveNothing) {
  List({1, 2, 3});
  // With three rows, valid rows are 0 to 2; the target 3 is one past the end and is refused too.
  for (auto [from, to] : {std::pair<int64_t, int64_t>{1, 1}, {-1, 0}, {0, 3}, {7, 1}}) {
    SCOPED_TRACE(std::to_string(from) + "->" + std::to_string(to));
    EXPECT_EQ(Move(from, to), kRowMoveInvalid);
  }
  EXPECT_EQ(TorrentOrder(), "012");
  EXPECT_EQ(ProgressOrder(), "012");
  EXPECT_TRUE(list_moves.empty());
  EXPECT_TRUE(refreshes.empty());
  EXPECT_TRUE(fake.balloons.empty());
}

TEST_F(RowMoveTest, DraggingTheSixthDownloadToTheTopStartsItAndHoldsBackTheFifth) {
  fake.settings.MaxLoad = 4;
  List({1, 1, 1, 1, 1, 1});
  {
    // The queue is applied with the list locked. The block gives the lock back before Move, which
    // takes it itself.
    std::lock_guard<Mutex> lock(TorrentListMutex);
    Torrent_ApplyQueue();
  }
  ASSERT_EQ(Move(5, 0), kRowMoved);
  EXPECT_EQ(TorrentOrder(), "501234");
  std::string queued;
  for (const auto& t : Torrents.Items) queued += (t.Flags & kFlagQueued) ? 'Q' : '-';
  // With MaxLoad 4, t4 and t5 wait at first. After the move the order is t5 t0 t1 t2 t3 t4, so t3
  // drops to fifth place and gets the flag while t4 keeps it. Only t5 and t3 change, hence two
  // announces.
  EXPECT_EQ(queued, "----QQ");
  const std::vector<std::pair<std::string, uint8_t>> want = {{"t5", 1}, {"t3", 2}};
  EXPECT_EQ(fake.announces, want);
  ASSERT_EQ(fake.icons.size(), 1u);
  EXPECT_EQ(fake.icons[0], std::make_pair(int64_t{0}, 19));
}

TEST_F(RowMoveTest, IconFollowsPauseAllAndTheTrackers) {
  List({1, 2, 0});
  Torrents.Items.front().Swarm.TrackersFailed = 1;
  ASSERT_EQ(Move(0, 1), kRowMoved);  // downloading, no tracker works
  pause_all = 1;
  ASSERT_EQ(Move(0, 1), kRowMoved);  // the seed, under the pause for all
  ASSERT_EQ(Move(2, 0), kRowMoved);  // still being added: icon left
  // The second move takes t1 from row 0, where the first move had put it. The third moves a
  // torrent in state 0, whose icon is -1, so it adds a refresh but no icon.
  const std::vector<std::pair<int64_t, int>> want = {{1, 20}, {1, 23}};
  EXPECT_EQ(fake.icons, want);
  EXPECT_EQ(refreshes.size(), 3u);
}

TEST_F(RowMoveTest, BusyProgressListMovesNothingAndAsksToRepeat) {
  List({4, 4, 4});
  int result = 0;
  bool free_again = false;
  {
    vktest::MutexSquatter hold(ProgressListMutex);
    result = Move(0, 2);
    // TorrentListMutex was given back: another thread gets it at once.
    std::thread probe([&] {
      free_again = TorrentListMutex.try_lock();
      if (free_again) TorrentListMutex.unlock();
    });
    probe.join();
  }
  EXPECT_EQ(result, kRowMoveBusy);
  EXPECT_TRUE(free_again);
  // The refusal has to come before either list changes; reordering only the torrent list would
  // leave the two out of step.
  EXPECT_EQ(TorrentOrder(), "012");
  EXPECT_EQ(ProgressOrder(), "012");
  EXPECT_TRUE(list_moves.empty());
  EXPECT_TRUE(fake.announces.empty());
  ASSERT_EQ(fake.balloons.size(), 1u);
  EXPECT_EQ(fake.balloons[0].first, "Vorlik 1.4.4 x64");
  EXPECT_EQ(fake.balloons[0].second, kMsgRowMoveBusy);
  EXPECT_EQ(std::string(kMsgRowMoveBusy),
            "При перемещении торрента произошла ошибка захвата мьютекса\nПовторите действие.");
  EXPECT_EQ(balloon_icons, std::vector<int>{2});
}

}  // namespace
