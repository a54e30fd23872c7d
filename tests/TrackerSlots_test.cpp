// The finishing step of the request slots: which slots end, how each outcome
// reaches its tier (found by the tier URL the slot serves, also after a
// redirect), re-armed slots reconnecting, and the queued jobs of ended
// slots leaving the queue.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "core/Settings.h"
#include "core/Torrent.h"
#include "platform/net.h"
#include "tracker/Tracker.h"
#include "tracker/Tracker_IO.h"

namespace {

using vk::AnnounceJobRec;
using vk::TierRec;
using vk::TorrentRec;
using vk::TrackerSlotRec;

// Passed to the handler as the current time, so ages and deadlines are exact: a slot with
// StartTime kNow - 241 is 241 seconds old, however long the test itself takes.
constexpr int32_t kNow = 500000;
const std::string kKey = "00112233445566778899aabbccddeeff00112233";
// Refuses connections, yet a non-blocking connect to it starts.
const std::string kLocalUrl = "http://127.0.0.1:1/announce";

// The handler works on process-wide state (vk::Settings, vk::Torrents, vk::NetShared), so the
// fixture empties the lists before and after each test and puts the settings back. Only slots_
// belongs to the fixture itself.
class TrackerSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::Net_Init() && plat::Net_LoadEventFunctions());
    // Copied through the SettingsRec base, so just that part of the global object is saved here
    // and written back in TearDown.
    saved_settings_ = static_cast<vk::SettingsRec&>(vk::Settings);
    vk::Settings.PeerSettings.MaxPeer = 400;
    // The intervals replied in these tests, 1800 and 900, lie above this minimum and are expected
    // back unchanged as the tier's Countdown.
    vk::Settings.tr_MinInterval = 700;
    Reset();
  }
  void TearDown() override {
    for (auto& s : slots_) vk::TrackerIO_CloseSlot(s);
    Reset();
    static_cast<vk::SettingsRec&>(vk::Settings) = saved_settings_;
  }
  // Takes the torrent list lock first and the queue lock second, holding both to the end. It
  // leaves slots_ alone, so tests that loop over cases clear that list themselves, and they call
  // Add again because the earlier torrent is gone.
  static void Reset() {
    std::lock_guard<vk::Mutex> l(vk::TorrentListMutex);
    vk::Torrents.Clear();
    std::lock_guard<vk::Mutex> q(vk::NetShared.AnnounceQueueMutex);
    vk::NetShared.AnnounceQueue.clear();
  }

  // A started torrent: tier 0 with two URLs, tier 1 with one.
  TorrentRec& Add(std::list<std::string> tier0 = {"http://a.invalid/1", kLocalUrl},
                  std::list<std::string> tier1 = {"udp://b.invalid/1"}) {
    TorrentRec& t = vk::Torrents.Items.emplace_back();
    t.Meta.InfoHashHex = kKey;
    // Tiers get the ids 5 and 6, which differ from their positions 0 and 1, so a check on TierId
    // cannot pass by mixing up the two.
    int id = 5;
    for (auto* urls : {&tier0, &tier1}) {
      TierRec& r = t.Swarm.Tiers.emplace_back();
      r.Urls = *urls;
      r.TierId = id++;
      r.LastEvent = vk::kEventStarted;
      // Zero doubles as the mark of an untouched tier: each outcome applied in these tests leaves
      // another value, such as 4, 40, 900 or 1800.
      r.Countdown = 0;
    }
    return t;
  }
  static TierRec& TierOf(TorrentRec& t, size_t n) { return *std::next(t.Swarm.Tiers.begin(), n); }

  // A slot in state for the job (key, url, event), with that job queued as taken.
  TrackerSlotRec& Slot(uint8_t state, const std::string& url, uint8_t event = vk::kEventNone,
                       const std::string& key = kKey) {
    // Builds one job and uses it twice, as the queue entry and as the source of the slot, so the
    // handler can later match the two by torrent, URL and event.
    AnnounceJobRec job;
    job.TorrentKey = key;
    job.Event = event;
    job.Request.Url = url;
    job.Request.Event = event;
    job.Taken = 1;
    vk::NetShared.AnnounceQueue.push_back(job);
    EXPECT_EQ(vk::TrackerIO_AddSlot(slots_, job), 1);
    TrackerSlotRec& s = slots_.back();
    s.State = state;
    // Ten seconds old, far below the age limit of 240, so the slot ends by its state alone unless
    // a test moves StartTime back.
    s.StartTime = s.StateTime = kNow - 10;
    return s;
  }

  // A std::list keeps references to its elements valid while others are added or erased; the tests
  // rely on this when they hold the result of Slot() across further calls.
  std::list<TrackerSlotRec> slots_;

 private:
  vk::SettingsRec saved_settings_;
};

TEST_F(TrackerSlots, AReplyReachesItsTierAlsoAfterARedirect) {
  TorrentRec& t = Add();
  TrackerSlotRec& s = Slot(vk::kSlotDone, "http://a.invalid/1", vk::kEventStarted);
  TierRec& tier = TierOf(t, 0);
  tier.LastEvent = vk::kEventNone;
  tier.PendingEvent = vk::kEventStarted;
  tier.TrackerError = 1;
  // Changes just the address in use. TierUrl still holds the address the tier lists, and by that
  // the reply finds tier 0.
  s.Request.Url = "http://elsewhere.invalid/announce";  // where the redirect led
  s.Reply.Interval = 1800;
  s.Reply.Complete = 3;
  s.Reply.Peers.emplace_back().IpText = "10.0.0.7";
  s.Reply.Peers.back().Port = 6881;

  vk::TrackerIO_HandleFinishedSlots(slots_, kNow);

  // The slot is erased by now, so s must not be read any more; the checks below go through the
  // tier and the torrent.
  EXPECT_TRUE(slots_.empty());
  EXPECT_TRUE(vk::NetShared.AnnounceQueue.empty()) << "the job leaves with its slot";
  EXPECT_EQ(tier.TrackerError, 0);
  EXPECT_EQ(tier.LastEvent, vk::kEventStarted);
  EXPECT_EQ(tier.PendingEvent, vk::kEventNone);
  EXPECT_EQ(tier.Countdown, 1800);
  EXPECT_EQ(tier.Seeders, 3);
  ASSERT_EQ(t.Swarm.PeerCandidates.size(), 1u);
  EXPECT_EQ(t.Swarm.PeerCandidates.front().IpText, "10.0.0.7");
  EXPECT_EQ(t.Swarm.PeerCandidates.front().TierId, 5);
  EXPECT_EQ(TierOf(t, 1).Countdown, 0) << "the other tier is untouched";
}

TEST_F(TrackerSlots, AFailureRearmsTheSlotForTheTiersNextUrlAndReconnects) {
  struct Case {
    const char* what;
    std::string next_url;
    uint8_t want_state;
    const char* want_message;
  } cases[] = {
      {"next URL connects", kLocalUrl, vk::kSlotConnect, ""},
      {"next URL has no host", "http:///announce", vk::kSlotUnreachable, "Хост не найден"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    slots_.clear();
    TorrentRec& t = Add({"http://a.invalid/1", c.next_url});
    TrackerSlotRec& s = Slot(vk::kSlotError, "http://a.invalid/1", vk::kEventStarted);
    s.Message = "Трекер не ответил на GET запрос.";
    // The tracker id and the redirect count belong to the URL that failed; both are set here to
    // show that re-arming clears them.
    s.Request.TrackerId = "old";
    s.RedirectCount = 2;
    s.StartTime = kNow - 100;

    vk::TrackerIO_HandleFinishedSlots(slots_, kNow);

    ASSERT_EQ(slots_.size(), 1u);
    EXPECT_EQ(s.State, c.want_state);
    EXPECT_EQ(s.Message, c.want_message);
    EXPECT_EQ(s.Request.Url, c.next_url);
    EXPECT_EQ(s.TierUrl, c.next_url);
    // TierUrl moves on to the next URL while JobUrl stays, since the queued job still carries the
    // old address and has to be found by it when the slot ends.
    EXPECT_EQ(s.JobUrl, "http://a.invalid/1");
    EXPECT_EQ(s.RedirectCount, 0);
    EXPECT_EQ(s.Request.TrackerId, "");
    EXPECT_EQ(s.StartTime, kNow - 100) << "the age limit covers every URL";
    EXPECT_EQ(s.StateTime, kNow);
    EXPECT_EQ(s.Conn != 0, c.want_state == vk::kSlotConnect);
    EXPECT_EQ(TierOf(t, 0).UrlIndex, 1);
    // The round is not over while the tier has a URL left to try, so one failed URL does not yet
    // mark the tier as failed.
    EXPECT_EQ(TierOf(t, 0).Failed, 0);
    EXPECT_EQ(vk::NetShared.AnnounceQueue.size(), 1u) << "the job waits for the slot";
    for (auto& x : slots_) vk::TrackerIO_CloseSlot(x);
  }
  // The unreachable re-armed slot ends the round at the next run: tier fails.
  Reset();
  slots_.clear();
  TorrentRec& t = Add({"http://a.invalid/1", "http:///announce"});
  Slot(vk::kSlotError, "http://a.invalid/1", vk::kEventNone);
  vk::TrackerIO_HandleFinishedSlots(slots_, kNow);
  // The first run moves the tier from URL 0 to URL 1, whose missing host makes the slot
  // unreachable at once. This second run finds no URL left: the index returns to 0, Failed becomes
  // 1 and the slot goes.
  vk::TrackerIO_HandleFinishedSlots(slots_, kNow + 1);
  EXPECT_TRUE(slots_.empty());
  EXPECT_TRUE(vk::NetShared.AnnounceQueue.empty()) << "found again by the URL it was queued with";
  TierRec& tier = TierOf(t, 0);
  EXPECT_EQ(tier.Failed, 1);
  EXPECT_EQ(tier.UrlIndex, 0);
  EXPECT_EQ(tier.ErrorCount, 1);
  EXPECT_EQ(tier.Countdown, 40);
  EXPECT_EQ(tier.Status, "Хост не найден");
  EXPECT_EQ(tier.PendingEvent, vk::kEventStarted) << "unreachable: started again";
}

TEST_F(TrackerSlots, SlotsOlderThan240SecondsEndAsTimedOutWithoutTryingFurtherUrls) {
  TorrentRec& t = Add();
  TrackerSlotRec& young = Slot(vk::kSlotReceive, "udp://b.invalid/1");
  young.StartTime = kNow - 240;
  TrackerSlotRec& old = Slot(vk::kSlotReceive, "http://a.invalid/1");
  // One second past the limit. The comparison is strict: an age of 240 stays, 241 ends.
  old.StartTime = kNow - 241;

  vk::TrackerIO_HandleFinishedSlots(slots_, kNow);

  ASSERT_EQ(slots_.size(), 1u);
  EXPECT_EQ(slots_.front().TierUrl, "udp://b.invalid/1");
  EXPECT_EQ(slots_.front().State, vk::kSlotReceive);
  TierRec& tier = TierOf(t, 0);
  EXPECT_EQ(tier.Failed, 1);
  EXPECT_EQ(tier.UrlIndex, 0) << "a time-out ends the round";
  EXPECT_EQ(tier.Status, "Превышен интервал запроса (сброс по таймауту)");
  EXPECT_EQ(tier.Countdown, 40);
  ASSERT_EQ(vk::NetShared.AnnounceQueue.size(), 1u);
  EXPECT_EQ(vk::NetShared.AnnounceQueue.front().Request.Url, "udp://b.invalid/1");
}

TEST_F(TrackerSlots, AStoppedAnnounceEndsByTheStopRuleWhateverItsOutcome) {
  struct Case {
    uint8_t state;
    uint8_t want_pending;
  } cases[] = {{vk::kSlotDone, vk::kEventStarted},
               {vk::kSlotUnreachable, vk::kEventNone},
               {vk::kSlotTimedOut, vk::kEventStarted}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.state));
    Reset();
    slots_.clear();
    // Add() gives tier 0 a second URL, so the UrlIndex check below shows that the stop rule skips
    // it, where a plain failure would have moved on.
    TorrentRec& t = Add();
    TierRec& tier = TierOf(t, 0);
    tier.PendingEvent = vk::kEventStopped;
    // A value unlike the 4 expected afterwards, which proves that the countdown is rewritten for
    // each outcome.
    tier.Countdown = 300;
    Slot(c.state, "http://a.invalid/1", vk::kEventStopped);
    vk::TrackerIO_HandleFinishedSlots(slots_, kNow);
    EXPECT_TRUE(slots_.empty());
    EXPECT_TRUE(vk::NetShared.AnnounceQueue.empty());
    EXPECT_EQ(tier.LastEvent, vk::kEventStopped);
    EXPECT_EQ(tier.PendingEvent, c.want_pending);
    EXPECT_EQ(tier.Countdown, 4);
    EXPECT_EQ(tier.UrlIndex, 0) << "no further URL for a stopped announce";
  }
}

TEST_F(TrackerSlots, OutcomesWithoutTorrentOrTierAreDroppedAndOneJobGoesPerSlot) {
  TorrentRec& t = Add();
  Slot(vk::kSlotDone, "http://a.invalid/1", vk::kEventNone, "ffffffffffffffffffffffffffffffffffffffff");
  Slot(vk::kSlotDone, "http://gone.invalid/", vk::kEventNone);  // the user removed that tracker
  // Two queued copies of a served job and one not yet taken: only the one
  // taken for the ended slot leaves.
  Slot(vk::kSlotUnreachable, "udp://b.invalid/1", vk::kEventNone).Message = "Хост не найден!";
  AnnounceJobRec waiting = vk::NetShared.AnnounceQueue.back();
  waiting.Taken = 0;
  vk::NetShared.AnnounceQueue.push_back(waiting);
  vk::NetShared.AnnounceQueue.push_back(vk::NetShared.AnnounceQueue.back());
  // The queue now holds five jobs: three taken by the slots, then one waiting and one more taken
  // copy. Each ended slot removes a single taken match, so the last two remain in that order.
  vk::NetShared.AnnounceQueue.back().Taken = 1;

  vk::TrackerIO_HandleFinishedSlots(slots_, kNow);

  EXPECT_TRUE(slots_.empty());
  ASSERT_EQ(vk::NetShared.AnnounceQueue.size(), 2u);
  EXPECT_EQ(vk::NetShared.AnnounceQueue.front().Taken, 0);
  EXPECT_EQ(vk::NetShared.AnnounceQueue.back().Taken, 1);
  EXPECT_EQ(TierOf(t, 0).Countdown, 0) << "nothing applied to tier 0";
  EXPECT_EQ(TierOf(t, 1).Failed, 1);
  EXPECT_EQ(TierOf(t, 1).Status, "Хост не найден!");
}

TEST_F(TrackerSlots, TrackersFailedFollowsTheTiers) {
  // Tier 0 fails its round; tier 1 stands as the case says.
  struct Case {
    const char* what;
    uint8_t tier1_failed, tier1_pending;
    uint8_t before, want;
  } cases[] = {
      {"another tier still works", 0, vk::kEventNone, 1, 0},
      {"the working tier is being stopped", 0, vk::kEventStopped, 1, 1},
      {"every tier failed", 1, vk::kEventNone, 0, 1},
      {"every tier failed, the last one is being stopped", 1, vk::kEventStopped, 0, 0},
  };
  // In the first and third case the flag starts opposite to the wanted value, so the handler has
  // to write it. A tier being stopped does not count as working, which is why the second case
  // stays at 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    slots_.clear();
    // With a single URL per tier, one error ends the round of tier 0 in the same run.
    TorrentRec& t = Add({"http://a.invalid/1"}, {"udp://b.invalid/1"});
    t.Swarm.TrackersFailed = c.before;
    TierOf(t, 1).Failed = c.tier1_failed;
    TierOf(t, 1).PendingEvent = c.tier1_pending;
    Slot(vk::kSlotError, "http://a.invalid/1", vk::kEventNone).Message = "Ошибка";
    vk::TrackerIO_HandleFinishedSlots(slots_, kNow);
    EXPECT_EQ(TierOf(t, 0).Failed, 1);
    EXPECT_EQ(t.Swarm.TrackersFailed, c.want);
  }
}

TEST_F(TrackerSlots, NothingIsAppliedWhileTheTorrentListIsBusy) {
  TorrentRec& t = Add();
  Slot(vk::kSlotDone, "http://a.invalid/1", vk::kEventNone).Reply.Interval = 900;
  {
    std::thread holder([&] {
      std::lock_guard<vk::Mutex> l(vk::TorrentListMutex);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    });
    // Gives the other thread time to take the lock, which it then keeps for about 350 ms more. A
    // handler that waited for it would apply the reply and empty slots_, failing the checks below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    vk::TrackerIO_HandleFinishedSlots(slots_, kNow);
    // Joining makes sure the lock is free again, so the second run can apply the reply that the
    // slot has kept.
    holder.join();
  }
  ASSERT_EQ(slots_.size(), 1u) << "waits for the next run";
  EXPECT_EQ(TierOf(t, 0).Countdown, 0);
  vk::TrackerIO_HandleFinishedSlots(slots_, kNow + 1);
  EXPECT_TRUE(slots_.empty());
  EXPECT_EQ(TierOf(t, 0).Countdown, 900);
}

TEST_F(TrackerSlots, AJobIsAssignedWhileASlotServesItsTorrentUrlAndEvent) {
  Slot(vk::kSlotReceive, "http://a.invalid/1", vk::kEventStarted);
  // From here the slot answers to two addresses, its tier URL and the redirect target; the second
  // and third case expect a match on either.
  slots_.back().Request.Url = "http://redirected.invalid/";
  Slot(vk::kSlotReceive, "udp://b.invalid/1", vk::kEventNone);
  struct Case {
    const char* what;
    std::string key, url;
    uint8_t event;
    int want;
  } cases[] = {
      {"same URL and event", kKey, "udp://b.invalid/1", vk::kEventNone, 0},
      {"the tier URL of a redirected slot", kKey, "http://a.invalid/1", vk::kEventStarted, 0},
      {"the redirect target", kKey, "http://redirected.invalid/", vk::kEventStarted, 0},
      {"another event", kKey, "udp://b.invalid/1", vk::kEventStopped, 1},
      {"another torrent", "ff", "udp://b.invalid/1", vk::kEventNone, 1},
      {"another URL", kKey, "udp://c.invalid/1", vk::kEventNone, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnnounceJobRec job;
    job.TorrentKey = c.key;
    job.Request.Url = c.url;
    job.Event = c.event;
    // The result is 0 when one slot matches torrent, URL and event together; a difference in any
    // one of them, as in the last three cases, gives 1.
    EXPECT_EQ(vk::TrackerIO_IsJobUnassigned(slots_, job), c.want);
  }
}

}  // namespace
