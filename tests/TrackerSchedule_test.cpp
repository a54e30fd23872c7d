// Announce scheduling: when each tier announces, with which event, how the
// outcome of an announce sets its next countdown, and the requests made at
// start, stop, completion and exit. The clock is SharedClock, advanced by
// the test; the tracker thread is played by Serve().
#include "tracker/Tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Core.h"
#include "core/Neighbours.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "core/TorrentTrackers.h"
#include "core/misc.h"
#include "tracker/Tracker_IO.h"

namespace {

using vk::AnnounceJobRec;
using vk::TierRec;
using vk::TorrentRec;
using vk::TrackerReplyRec;

// How a served announce ends: slot state 5 with a reply, or 6 to 8 with a message.
struct Outcome {
  // Chooses which of the other two fields counts: reply goes with kSlotDone, message with the
  // failure states.
  uint8_t state = vk::kSlotDone;
  TrackerReplyRec reply;
  std::string message;
};

// Zero stands for a value the tracker did not name, so Reply() is a success that leaves both
// intervals to the tier.
Outcome Reply(int32_t interval = 0, int32_t min_interval = 0) {
  Outcome o;
  o.reply.Interval = interval;
  o.reply.MinInterval = min_interval;
  return o;
}
Outcome Fail(uint8_t state, const std::string& message = "Трекер недоступен!") {
  Outcome o;
  o.state = state;
  o.message = message;
  return o;
}

// Gives each test an empty torrent list and announce queue, known settings and a fixed clock. A
// test adds torrents with Add, moves time with Tick, looks at the jobs with Queue and ends them
// with Serve, which feeds the outcome back into the tiers.
class TrackerSchedule : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::Torrents.Clear();
    ClearQueue();
    vk::NetShared.StopAnnouncesQueued = 0;
    saved_key_ = vk::NetShared.TrackerKeyHex;
    vk::NetShared.TrackerKeyHex = "0A1B2C3D";
    // Copies just the SettingsRec part of the global, and TearDown assigns the same part back.
    saved_settings_ = static_cast<vk::SettingsRec&>(vk::Settings);
    vk::Settings.Port = 51413;
    // The two settings differ from each other and from the tier defaults of 1800 and 60, so an
    // expected number tells which source it came from.
    vk::Settings.tr_Interval = 650;
    vk::Settings.tr_MinInterval = 700;
    vk::Settings.PeerSettings.MaxPeer = 400;
    // Reset before PauseAll is set, since assigning a fresh record afterwards would drop the
    // callback.
    vk::TorrentEnv = vk::TorrentEnvRec{};
    // Reads the member at each call, so a test can switch the pause on and off between ticks.
    vk::TorrentEnv.PauseAll = [this] { return pause_all; };
    vk::AppState.ExitFlag = 0;
    // Starts the semaphore at zero, which lets Signals() count the releases made within one test.
    vk::NetShared.AnnounceQueueSemaphore.Reset(0);
    vk::Tracker_ResetSchedule();
    vk::SharedClock = 100000;
  }
  void TearDown() override {
    vk::Torrents.Clear();
    ClearQueue();
    vk::NetShared.StopAnnouncesQueued = 0;
    vk::NetShared.TrackerKeyHex = saved_key_;
    static_cast<vk::SettingsRec&>(vk::Settings) = saved_settings_;
    // Also drops the PauseAll callback, which holds a pointer to this fixture and must not outlive
    // it.
    vk::TorrentEnv = vk::TorrentEnvRec{};
    vk::AppState.ExitFlag = 0;
    vk::NetShared.AnnounceQueueSemaphore.Reset(0);
    vk::Tracker_ResetSchedule();
  }

  static void ClearQueue() {
    std::lock_guard<vk::Mutex> g(vk::NetShared.AnnounceQueueMutex);
    vk::NetShared.AnnounceQueue.clear();
  }
  // Returns a copy made under the lock, so a test can examine the jobs without holding the mutex.
  // Later changes to the queue do not show in it.
  static std::vector<AnnounceJobRec> Queue() {
    std::lock_guard<vk::Mutex> g(vk::NetShared.AnnounceQueueMutex);
    return {vk::NetShared.AnnounceQueue.begin(), vk::NetShared.AnnounceQueue.end()};
  }

  // A torrent of 1000 bytes, 400 of them present, with its tiers made the
  // way a newly added torrent gets them.
  TorrentRec& Add(const std::string& name, std::vector<std::vector<std::string>> tiers,
                  uint8_t state = vk::kStateDownloading, uint8_t flags = 0) {
    // Tests keep the returned reference while they add further torrents, so Items has to be a
    // container that does not move its elements.
    TorrentRec& t = vk::Torrents.Items.emplace_back();
    // 39 zeros plus the name make a 40-character key, so the name must be a single character,
    // different for each torrent in a test.
    t.Meta.InfoHashHex = std::string(39, '0') + name;
    t.Meta.InfoHash.fill(static_cast<uint8_t>(name[0]));
    t.Meta.TotalLength = 1000;
    // With 400 of 1000 bytes present, a request reports 600 left.
    t.FilesInfo.WantedBytes = 1000;
    t.FilesInfo.HaveBytes = 400;
    for (auto& urls : tiers) t.Meta.AnnounceList.push_back(vk::TierUrlsRec{{urls.begin(), urls.end()}});
    // Needs AnnounceList filled first, because the tiers in Swarm are built from it. A return of 1
    // means that the tier list was made.
    EXPECT_EQ(vk::Torrent_SyncTrackerList(t), 1);
    t.State = state;
    t.Flags = flags;
    return t;
  }
  // Does no range check: n must be below the number of tiers.
  static TierRec& TierOf(TorrentRec& t, size_t n) { return *std::next(t.Swarm.Tiers.begin(), n); }

  void Tick(int64_t seconds = 1) {
    // The clock moves before the scheduler runs, so jobs queued in this call carry the new time as
    // QueuedTime.
    vk::SharedClock += static_cast<int32_t>(seconds);
    vk::Tracker_ScheduleAnnounces(seconds);
  }
  // Seconds until the scheduler queues a job, at most limit.
  int64_t SecondsUntilQueued(int64_t limit) {
    // Any job in the queue ends the wait, so the queue must be empty beforehand or the result is
    // 1. It ticks before it looks, so 0 is never returned; -1 means that the limit passed without
    // a job.
    for (int64_t s = 1; s <= limit; ++s) {
      Tick();
      if (!Queue().empty()) return s;
    }
    return -1;
  }

  // Plays the tracker thread: every queued job gets a slot that ends as
  // outcome() says; its result goes to the tier whose URL in use is the
  // slot's, a re-armed slot tries again on its new URL, and the job leaves
  // the queue. Returns the URLs tried, in order.
  std::vector<std::string> Serve(const std::function<Outcome(const vk::AnnounceRequestRec&)>& outcome) {
    std::vector<std::string> tried;
    std::list<AnnounceJobRec> jobs;
    {
      std::lock_guard<vk::Mutex> g(vk::NetShared.AnnounceQueueMutex);
      // Takes the jobs in one step and lets go of the queue lock before the torrent list is
      // locked, so the two are not held together here. Jobs queued later wait for the next Serve.
      jobs.swap(vk::NetShared.AnnounceQueue);
    }
    // Held for the whole round, because the Apply functions below change tiers and torrents in the
    // shared list.
    std::lock_guard<vk::Mutex> g(vk::TorrentListMutex);
    for (AnnounceJobRec& job : jobs) {
      vk::TrackerSlotRec slot;
      slot.Request = job.Request;
      slot.Request.Event = job.Event;
      // The URL by which the result finds its tier again. It is kept apart from Request.Url, which
      // is the address being tried.
      slot.TierUrl = job.Request.Url;
      // Bounds the attempts, so a slot that kept being re-armed would end the test run instead of
      // hanging it.
      for (int guard = 0; guard < 20; ++guard) {
        tried.push_back(slot.Request.Url);
        Outcome o = outcome(slot.Request);
        slot.State = o.state;
        slot.Message = o.message;
        // Looked up anew on each attempt: after a re-arm both the slot and the tier have moved to
        // the next URL, and they have to agree for the result to land.
        TierRec* tier = nullptr;
        TorrentRec* torrent = nullptr;
        for (TorrentRec& t : vk::Torrents.Items) {
          if (t.Meta.InfoHashHex != job.TorrentKey) continue;
          torrent = &t;
          for (TierRec& r : t.Swarm.Tiers)
            if (!tier && r.UrlIndex < static_cast<int32_t>(r.Urls.size()) &&
                *std::next(r.Urls.begin(), r.UrlIndex) == slot.TierUrl)
              tier = &r;
        }
        // Without a tier using this URL the outcome is dropped, though the attempt stays in the
        // returned list.
        if (!tier) break;
        // Cleared before the result is applied, since a reply with a warning sets it again.
        tier->TrackerError = 0;
        // The event is tested before the state: a stopped announce is finished the same way
        // whether it succeeded or failed, and starts no round over the other URLs.
        if (slot.Request.Event == vk::kEventStopped) vk::Tracker_ApplyStopFinished(*tier, slot.State);
        else if (slot.State == vk::kSlotDone) vk::Tracker_ApplyResponseToTier(*torrent, *tier, o.reply, slot.Request.Event);
        else vk::Tracker_ApplyFailureToTier(*tier, slot);
        // Tracker_ApplyFailureToTier changes the slot's state to kSlotRearmed when another URL is
        // left to try. Any other state ends this job.
        if (slot.State != vk::kSlotRearmed) break;
      }
    }
    return tried;
  }
  std::vector<std::string> ServeAll(const Outcome& o) {
    return Serve([&](const vk::AnnounceRequestRec&) { return o; });
  }

  // Releases of the semaphore that wakes the tracker thread.
  static int Signals() { return vk::NetShared.AnnounceQueueSemaphore.Count(); }

  int8_t pause_all = 0;

 private:
  std::string saved_key_;
  vk::SettingsRec saved_settings_;
};

// --- the scheduler ------------------------------------------------------------

TEST_F(TrackerSchedule, NewTorrentAnnouncesStartedToFirstUrlOfEachTierAfterTwoSeconds) {
  // Two URLs in the first tier and one in the second: two jobs are expected, not three, as the
  // second URL is a fallback.
  TorrentRec& t = Add("a", {{"http://a1/ann", "http://a2/ann"}, {"udp://b1:80"}});
  t.Swarm.AnnounceUploaded = 11;
  t.Swarm.AnnounceDownloaded = 22;
  // A new tier starts with a countdown of 2, so it stands at 1 after this tick and falls due with
  // the next.
  Tick();
  EXPECT_TRUE(Queue().empty());
  Tick();
  auto q = Queue();
  ASSERT_EQ(q.size(), 2u);
  const char* urls[] = {"http://a1/ann", "udp://b1:80"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(q[i].TorrentKey, t.Meta.InfoHashHex);
    EXPECT_EQ(q[i].Event, vk::kEventStarted);
    EXPECT_EQ(q[i].Taken, 0);
    EXPECT_EQ(q[i].QueuedTime, vk::SharedClock.load());
    const auto& r = q[i].Request;
    EXPECT_EQ(r.Url, urls[i]);
    EXPECT_EQ(r.Event, vk::kEventStarted);
    EXPECT_EQ(r.Port, 51413);
    EXPECT_EQ(r.Uploaded, 11);
    EXPECT_EQ(r.Downloaded, 22);
    EXPECT_EQ(r.Left, 600);
    EXPECT_EQ(r.InfoHash, t.Meta.InfoHash);
    EXPECT_EQ(r.NumWant, 200);
    EXPECT_EQ(r.Compact, 1);
    EXPECT_EQ(r.NoPeerId, 0);
    EXPECT_EQ(r.Key, "0A1B2C3D");
  }
  // One release per scheduler call that queued something, not one per job.
  EXPECT_EQ(Signals(), 1);

  // Still due while the announce is under way, yet never queued twice.
  for (int i = 0; i < 30; ++i) Tick();
  EXPECT_EQ(Queue().size(), 2u);
  EXPECT_EQ(Signals(), 1);
  EXPECT_LE(TierOf(t, 0).Countdown, 0);
}

// A job counts as already queued when torrent, URL and event agree. Here a completed announce to
// the same URL is under way, and the due started announce must not be lost because of it.
TEST_F(TrackerSchedule, ADueTierIsQueuedBesideAJobOfAnotherEvent) {
  TorrentRec& t = Add("v", {{"http://a/"}});
  {
    std::lock_guard<vk::Mutex> g(vk::NetShared.AnnounceQueueMutex);
    AnnounceJobRec completed;
    completed.TorrentKey = t.Meta.InfoHashHex;
    completed.Event = completed.Request.Event = vk::kEventCompleted;
    completed.Request.Url = "http://a/";
    completed.Taken = 1;
    vk::NetShared.AnnounceQueue.push_back(completed);
  }
  // A single call for two seconds takes the countdown from 2 to 0.
  Tick(2);
  auto q = Queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1].Event, vk::kEventStarted);
  EXPECT_EQ(q[1].Taken, 0);
}

// A tier that may not announce still counts down, and its due state is kept. After ten ticks the
// countdown is 2 - 10 = -8, so the first tick after the hold ends queues the job. A torrent in
// error is the exception: it stays at 2, and one tick after recovery brings it to 1, not yet due.
TEST_F(TrackerSchedule, OnlyRunningActiveTorrentsAnnounceAndHeldTiersGoTheFirstSecondAllowed) {
  struct Case {
    const char* what;
    uint8_t state, flags;
    int8_t pause_all;
    bool announces;
  } cases[] = {
      {"downloading", vk::kStateDownloading, 0, 0, true},
      {"seeding", vk::kStateSeeding, 0, 0, true},
      {"forced despite the queue", vk::kStateDownloading, vk::kFlagQueued | vk::kFlagForced, 0, true},
      {"held back by the queue", vk::kStateDownloading, vk::kFlagQueued, 0, false},
      {"paused", vk::kStatePaused, 0, 0, false},
      {"stopped", vk::kStateStopped, 0, 0, false},
      {"being added", vk::kStateAdding, 0, 0, false},
      {"pause for all", vk::kStateSeeding, 0, 1, false},
      {"error", vk::kStateError, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so torrents and jobs of the previous case have to go first.
    vk::Torrents.Clear();
    ClearQueue();
    TorrentRec& t = Add("c", {{"http://t/ann"}}, c.state, c.flags);
    pause_all = c.pause_all;
    for (int i = 0; i < 10; ++i) Tick();
    EXPECT_EQ(Queue().size(), c.announces ? 1u : 0u);
    // A torrent in error is not counted down at all.
    if (c.state == vk::kStateError) {
      EXPECT_EQ(TierOf(t, 0).Countdown, 2);
    } else {
      EXPECT_LE(TierOf(t, 0).Countdown, 0);
    }
    if (c.announces) continue;
    // Lifts every kind of hold at once, so the next tick depends on the countdown alone.
    t.State = vk::kStateDownloading;
    t.Flags = 0;
    pause_all = 0;
    Tick();
    EXPECT_EQ(Queue().size(), c.state == vk::kStateError ? 0u : 1u);
  }
}

// The tier falls due and stays due, but with no address there is nothing to queue. The attempt
// still wipes the old status text.
TEST_F(TrackerSchedule, TierWithoutUrlNeverYieldsAJob) {
  TorrentRec& t = Add("e", {{"http://t/ann"}});
  TierRec& tier = TierOf(t, 0);
  tier.Urls.clear();
  tier.Status = "old";
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_TRUE(Queue().empty());
  EXPECT_LE(tier.Countdown, 0);
  EXPECT_EQ(tier.Status, "");
}

TEST_F(TrackerSchedule, UrlIndexOutOfRangeFallsBackToTheFirstUrl) {
  TorrentRec& t = Add("u", {{"http://first/", "http://second/"}});
  // Valid indexes for two URLs are 0 and 1, so 2 is the first one past the end. The fallback is
  // also written back to the tier.
  for (int32_t bad : {-1, 2, 1000}) {
    SCOPED_TRACE(bad);
    TierRec& tier = TierOf(t, 0);
    tier.UrlIndex = bad;
    vk::AnnounceRequestRec r;
    EXPECT_EQ(vk::Tracker_FillAnnounceRequest(t, tier, r), 1);
    EXPECT_EQ(r.Url, "http://first/");
    EXPECT_EQ(tier.UrlIndex, 0);
  }
}

// The scheduler does not wait for a busy torrent list. It returns and remembers the seconds it was
// given: three calls of 3 make 9, and the next call of 1 subtracts 10 in all.
TEST_F(TrackerSchedule, SecondsMissedOnABusyLockAreSubtractedAtTheNextCall) {
  TorrentRec& t = Add("l", {{"http://t/ann"}});
  TierRec& tier = TierOf(t, 0);
  tier.Countdown = 10;
  std::atomic<int> phase{0};
  // The lock has to be held by another thread for the scheduler to find it busy. Phase 1 says that
  // it is held, phase 2 that it may be released.
  std::thread holder([&] {
    std::lock_guard<vk::Mutex> g(vk::TorrentListMutex);
    phase = 1;
    while (phase != 2) std::this_thread::yield();
  });
  while (phase != 1) std::this_thread::yield();
  for (int i = 0; i < 3; ++i) Tick(3);
  phase = 2;
  holder.join();
  // Read after the join, so the holder is gone and the countdown shows what the three ticks left:
  // nothing subtracted.
  EXPECT_EQ(tier.Countdown, 10);
  Tick(1);
  EXPECT_EQ(tier.Countdown, 0);
  EXPECT_EQ(Queue().size(), 1u);
  // The carried seconds were used up.
  tier.Countdown = 5;
  ClearQueue();
  Tick(1);
  EXPECT_EQ(tier.Countdown, 4);
}

// Losing the queue lock costs a second, not the announce. The second tick makes the tier due but
// cannot queue it; the tier stays due, and the third tick queues the job.
TEST_F(TrackerSchedule, JobsMissedOnABusyQueueComeBackTheNextSecond) {
  Add("q", {{"http://t/ann"}});
  Tick();
  std::atomic<int> phase{0};
  std::thread holder([&] {
    std::lock_guard<vk::Mutex> g(vk::NetShared.AnnounceQueueMutex);
    phase = 1;
    while (phase != 2) std::this_thread::yield();
  });
  while (phase != 1) std::this_thread::yield();
  Tick();
  phase = 2;
  holder.join();
  EXPECT_TRUE(Queue().empty());
  Tick();
  EXPECT_EQ(Queue().size(), 1u);
}

// --- outcome of an announce -----------------------------------------------------

TEST_F(TrackerSchedule, ReplyIntervalsSetTheNextAnnounce) {
  // tr_Interval is 650 and tr_MinInterval 700 here.
  struct Case {
    // What the tracker sends. An interval from 1 to 59 is replaced by tr_Interval, so 59 becomes
    // 650 while 60 is kept. A minimum from 1 to 59 is replaced by tr_MinInterval in the same way:
    // 30 becomes 700.
    int32_t interval, min_interval;
    // The countdown is the interval unless that is below 240. Then the minimum is used if it
    // reaches 240, else tr_MinInterval: 200 with 300 gives 300, and 120 with 60 gives 700.
    int32_t want_interval, want_min, want_countdown;
  } cases[] = {
      {30, 0, 650, 60, 650},       // too short an interval: the setting
      {120, 60, 120, 60, 700},     // both below 240: tr_MinInterval
      {0, 0, 1800, 60, 1800},      // none given: the tier's own
      {1000, 0, 1000, 60, 1000},
      {200, 300, 200, 300, 300},   // min interval when the interval is short
      {0, 30, 1800, 700, 1800},
      {-5, -9, 1800, 60, 1800},    // negative values are ignored
      {59, 59, 650, 700, 650},
      {60, 240, 60, 240, 240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval << "/" << c.min_interval);
    vk::Torrents.Clear();
    ClearQueue();
    TorrentRec& t = Add("i", {{"http://t/ann"}});
    // The tier's first announce, so the reply answers a started event.
    Tick(2);
    ASSERT_EQ(ServeAll(Reply(c.interval, c.min_interval)).size(), 1u);
    const TierRec& tier = TierOf(t, 0);
    EXPECT_EQ(tier.Interval, c.want_interval);
    EXPECT_EQ(tier.MinInterval, c.want_min);
    EXPECT_EQ(tier.Countdown, c.want_countdown);
    EXPECT_EQ(tier.LastEvent, vk::kEventStarted);
    EXPECT_EQ(tier.PendingEvent, vk::kEventNone);
    // The next one is a regular announce exactly that many seconds later.
    EXPECT_EQ(SecondsUntilQueued(4000), c.want_countdown);
    EXPECT_EQ(Queue()[0].Event, vk::kEventNone);
  }
}

// Each pass serves the job that the previous pass waited for, so the failures follow one another
// without a success between them. The error count picks the delay from the table and stops rising
// at 11, which is why rounds 11 to 13 all wait 600 seconds.
TEST_F(TrackerSchedule, FailedRoundsRetryOnTheDelayTableAndOneSuccessResetsIt) {
  TorrentRec& t = Add("r", {{"http://t/ann"}});
  Tick(2);
  const int32_t delays[] = {40, 50, 60, 120, 120, 240, 240, 240, 240, 480, 600, 600, 600};
  uint8_t count = 0;
  for (int32_t d : delays) {
    SCOPED_TRACE(testing::Message() << "round " << int(count) + 1);
    ASSERT_EQ(ServeAll(Fail(vk::kSlotError, "Трекер не ответил на GET запрос.")).size(), 1u);
    const TierRec& tier = TierOf(t, 0);
    // Mirrors the limit on the tier's own counter: 11 + 1 is held at 11.
    count = static_cast<uint8_t>(std::min(count + 1, 11));
    EXPECT_EQ(tier.ErrorCount, count);
    EXPECT_EQ(tier.Interval, d);
    EXPECT_EQ(tier.Failed, 1);
    EXPECT_EQ(tier.Status, "Трекер не ответил на GET запрос.");
    EXPECT_EQ(tier.PendingEvent, vk::kEventNone);
    // This kind of failure clears the last event without asking for started again, so the retry
    // goes out as a regular announce.
    EXPECT_EQ(tier.LastEvent, vk::kEventNone);
    EXPECT_EQ(SecondsUntilQueued(1000), d);
  }
  // A success whose reply names no interval keeps the last retry delay.
  ServeAll(Reply());
  const TierRec& tier = TierOf(t, 0);
  EXPECT_EQ(tier.ErrorCount, 0);
  EXPECT_EQ(tier.Failed, 0);
  EXPECT_EQ(tier.Interval, 600);
  EXPECT_EQ(tier.Countdown, 600);
  // Skips the 600 seconds: the next tick brings the countdown to -1, which is due.
  TierOf(t, 0).Countdown = 0;
  Tick();
  ServeAll(Fail(vk::kSlotError));
  // The count starts over at 1, and so does the table, at 40 seconds.
  EXPECT_EQ(TierOf(t, 0).ErrorCount, 1);
  EXPECT_EQ(TierOf(t, 0).Countdown, 40);
}

TEST_F(TrackerSchedule, RetryDelayTable) {
  // Index 0 is filler that lines the array up with error counts from 1; the function is not called
  // with 0 here.
  const int32_t want[] = {0, 40, 50, 60, 120, 120, 240, 240, 240, 240, 480, 600};
  for (uint8_t e = 1; e <= 11; ++e) EXPECT_EQ(vk::Tracker_RetryDelay(e), want[e]) << int(e);
}

// In contrast to kSlotError, kSlotUnreachable sets the pending event back to started, even though
// an earlier started had been acknowledged.
TEST_F(TrackerSchedule, AnUnreachableTrackerHearsStartedAgain) {
  TorrentRec& t = Add("s", {{"http://t/ann"}});
  Tick(2);
  ServeAll(Reply(1800));
  ASSERT_EQ(TierOf(t, 0).LastEvent, vk::kEventStarted);
  TierOf(t, 0).Countdown = 0;
  Tick();
  ServeAll(Fail(vk::kSlotUnreachable));
  EXPECT_EQ(TierOf(t, 0).PendingEvent, vk::kEventStarted);
  EXPECT_EQ(TierOf(t, 0).LastEvent, vk::kEventNone);
  EXPECT_EQ(SecondsUntilQueued(100), 40);
  EXPECT_EQ(Queue()[0].Event, vk::kEventStarted);
}

TEST_F(TrackerSchedule, OneRequestTriesTheTiersNextUrlsUntilTheRoundFails) {
  struct Case {
    const char* what;
    std::vector<std::string> urls;
    // Slot states by number: 5 is a reply; 6 and 7 move on to the next URL; 8 ends the round at
    // once, whatever URLs are left.
    std::vector<uint8_t> states;  // per attempt
    std::vector<std::string> want_tried;
    // The index stays on the URL that answered, so 2 for the third. When the last URL fails too,
    // it goes back to 0 for the next round.
    int32_t want_index;
    // A round counts as one error however many URLs it tried: two failed URLs give 1, and a late
    // success gives 0.
    uint8_t want_errors;
  } cases[] = {
      {"third answers", {"http://1/", "http://2/", "http://3/"}, {6, 7, 5},
       {"http://1/", "http://2/", "http://3/"}, 2, 0},
      {"time-out ends the round", {"http://1/", "http://2/", "http://3/"}, {8},
       {"http://1/"}, 0, 1},
      {"all fail", {"http://1/", "http://2/"}, {6, 6}, {"http://1/", "http://2/"}, 0, 1},
      {"empty URL skipped", {"http://1/", "", "http://3/"}, {7, 5}, {"http://1/", "http://3/"}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vk::Torrents.Clear();
    ClearQueue();
    TorrentRec& t = Add("n", {{"http://x/"}});
    // Replaces the tier's URLs directly before the first tick, which puts the empty entry in the
    // list exactly as the case gives it.
    TierOf(t, 0).Urls.assign(c.urls.begin(), c.urls.end());
    Tick(2);
    size_t attempt = 0;
    auto tried = Serve([&](const vk::AnnounceRequestRec&) {
      // Repeats the last state once the list is used up. An attempt too many then shows up in
      // tried instead of reading past the end.
      uint8_t s = c.states[std::min(attempt++, c.states.size() - 1)];
      return s == vk::kSlotDone ? Reply(1800) : Fail(s);
    });
    EXPECT_EQ(tried, c.want_tried);
    const TierRec& tier = TierOf(t, 0);
    EXPECT_EQ(tier.UrlIndex, c.want_index);
    EXPECT_EQ(tier.ErrorCount, c.want_errors);
    // 40 is the delay after a first error, and 1800 is the interval that the successful reply
    // names.
    EXPECT_EQ(tier.Countdown, c.want_errors ? 40 : 1800);
    // The round's first attempts leave no count behind.
    if (!c.want_errors) {
      EXPECT_EQ(tier.Failed, 0);
    }
  }
}

// The two tiers answer in the same round, one with a warning and one without, so their results can
// be compared within one torrent.
TEST_F(TrackerSchedule, WarningMarksTheTierYetItsPeersAndCountsAreTaken) {
  TorrentRec& t = Add("w", {{"http://a/"}, {"http://b/"}});
  Tick(2);
  Serve([&](const vk::AnnounceRequestRec& r) {
    Outcome o = Reply(1800);
    o.reply.Complete = r.Url == "http://a/" ? 5 : 2;
    o.reply.Incomplete = r.Url == "http://a/" ? 7 : 1;
    o.reply.TrackerId = "tid";
    if (r.Url == "http://a/") {
      o.reply.WarningMessage = "Осторожно";
      o.reply.Peers.push_back({"", "10.0.0.1", 6881});
    }
    return o;
  });
  const TierRec& a = TierOf(t, 0);
  EXPECT_EQ(a.TrackerError, 1);
  EXPECT_EQ(a.Status, "Осторожно");
  // With a warning the started event is not recorded as acknowledged, unlike in the second tier
  // below.
  EXPECT_EQ(a.LastEvent, vk::kEventNone);
  EXPECT_EQ(a.TrackerId, "tid");
  ASSERT_EQ(t.Swarm.PeerCandidates.size(), 1u);
  EXPECT_EQ(t.Swarm.PeerCandidates.front().IpText, "10.0.0.1");
  // A peer carries the id of the tier that delivered it.
  EXPECT_EQ(t.Swarm.PeerCandidates.front().TierId, a.TierId);
  EXPECT_EQ(TierOf(t, 1).LastEvent, vk::kEventStarted);
  // Sums over both tiers: 5 + 2 = 7 seeds and 7 + 1 = 8 peers.
  EXPECT_EQ(t.Stats.SeedsTotal, 7);
  EXPECT_EQ(t.Stats.PeersTotal, 8);

  // Totals follow the sum of the tiers' last counts by differences, on top
  // of whatever the network side wrote meanwhile.
  t.Stats.SeedsTotal = 100;
  TierOf(t, 0).Countdown = TierOf(t, 1).Countdown = 0;
  Tick();
  Serve([&](const vk::AnnounceRequestRec& r) {
    Outcome o = Reply(1800);
    o.reply.Complete = r.Url == "http://a/" ? 3 : 2;
    return o;
  });
  // The tiers' sum falls from 5 + 2 = 7 to 3 + 2 = 5. That difference of -2 is added to the 100
  // written meanwhile, which gives 98; storing the plain sum would have given 5.
  EXPECT_EQ(t.Stats.SeedsTotal, 98);
  EXPECT_EQ(TierOf(t, 0).Seeders, 3);
  // The second reply names no incomplete count, so the earlier 7 is replaced by 0.
  EXPECT_EQ(TierOf(t, 0).Leechers, 0);
}

// Applies the reply directly, without a job, to set up a pending event that Serve would not reach
// on its own. The reply still counts as a success: the error count is cleared and the tier counts
// down its own 1800, but interval, tracker id, counts and peers are left alone.
TEST_F(TrackerSchedule, ReplyToCompletedOrAfterStoppedTakesNothing) {
  for (uint8_t pending : {vk::kEventCompleted, vk::kEventStopped}) {
    SCOPED_TRACE(int(pending));
    vk::Torrents.Clear();
    TorrentRec& t = Add("p", {{"http://a/"}});
    TierRec& tier = TierOf(t, 0);
    tier.LastEvent = vk::kEventStarted;
    tier.PendingEvent = pending;
    tier.ErrorCount = 3;
    TrackerReplyRec reply;
    reply.Interval = 3000;
    reply.Complete = 9;
    reply.TrackerId = "x";
    reply.Peers.push_back({"", "10.0.0.2", 1});
    vk::Tracker_ApplyResponseToTier(t, tier, reply, vk::kEventCompleted);
    EXPECT_EQ(tier.ErrorCount, 0);
    EXPECT_EQ(tier.Interval, 1800);
    EXPECT_EQ(tier.TrackerId, "");
    EXPECT_EQ(tier.Seeders, 0);
    EXPECT_TRUE(t.Swarm.PeerCandidates.empty());
    EXPECT_EQ(tier.PendingEvent, vk::kEventNone);
    // A pending stopped is taken over as the last event. A pending completed is just cleared, so
    // the tier still counts as started and can be sent a stopped later.
    EXPECT_EQ(tier.LastEvent, pending == vk::kEventStopped ? vk::kEventStopped : vk::kEventStarted);
    EXPECT_EQ(tier.Countdown, 1800);
  }
}

// --- start, stop, completed, exit ---------------------------------------------------

TEST_F(TrackerSchedule, StopGoesOnlyToAcknowledgedStartsAndStartNotTwice) {
  TorrentRec& t = Add("t", {{"http://a/"}});
  TierRec& tier = TierOf(t, 0);
  // Never acknowledged: a stop changes nothing.
  tier.Countdown = 17;
  vk::Tracker_QueueStartStopAnnounce(t.Meta.InfoHashHex, vk::kEventStopped);
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(tier.PendingEvent, vk::kEventStarted);
  EXPECT_EQ(tier.Countdown, 17);
  // Acknowledged: a second start changes nothing.
  tier.LastEvent = vk::kEventStarted;
  tier.PendingEvent = vk::kEventNone;
  vk::Tracker_QueueStartStopAnnounce(t.Meta.InfoHashHex, vk::kEventStarted);
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(tier.PendingEvent, vk::kEventNone);
  EXPECT_EQ(tier.Countdown, 17);
  // Other events and unknown torrents do nothing.
  vk::Tracker_QueueStartStopAnnounce(t.Meta.InfoHashHex, vk::kEventCompleted);
  vk::Tracker_QueueStartStopAnnounce(std::string(40, 'f'), vk::kEventStopped);
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(Signals(), 0);
}

// The first round acknowledges started for all three tiers, without which the stop request would
// pass them by. Stale values are then put into the tiers and the torrent to show what the request
// clears.
TEST_F(TrackerSchedule, StopRequestResetsTheTierAndQueuesBehindTheSameTrackersJob) {
  TorrentRec& t = Add("t", {{"http://a/"}, {"http://b/"}});
  TorrentRec& other = Add("o", {{"http://a/"}});
  Tick(2);
  ServeAll(Reply(1800));
  for (TierRec& tier : t.Swarm.Tiers) {
    tier.Seeders = 4;
    tier.ErrorCount = 2;
    tier.Failed = 1;
    tier.Status = "x";
  }
  t.Stats.SeedsTotal = t.Stats.PeersTotal = 9;
  t.Swarm.PeerCandidates.push_back({});
  t.Swarm.TrackersFailed = 1;
  // Changes the missing bytes to 1000 - 300 = 700, so AnnounceLeft below must have been computed
  // by the request itself.
  t.FilesInfo.HaveBytes = 300;
  // A regular announce to tracker a is queued, then one of another torrent.
  TierOf(t, 0).Countdown = 0;
  TierOf(other, 0).Countdown = 0;
  Tick();
  ASSERT_EQ(Queue().size(), 2u);

  // The queue holds the job of t for a, then that of other for a. The stopped job for a goes in
  // between the two, so this tracker hears the regular announce first and the stop directly after
  // it.
  vk::Tracker_QueueStartStopAnnounce(t.Meta.InfoHashHex, vk::kEventStopped);
  for (const TierRec& tier : t.Swarm.Tiers) {
    EXPECT_EQ(tier.PendingEvent, vk::kEventStopped);
    // Long enough that the scheduler does not queue the tier again while the stopped announce is
    // on its way.
    EXPECT_EQ(tier.Countdown, 300);
    EXPECT_EQ(tier.ErrorCount, 0);
    EXPECT_EQ(tier.Seeders, 0);
    EXPECT_EQ(tier.Failed, 0);
    EXPECT_EQ(tier.Status, "");
  }
  EXPECT_EQ(t.Stats.SeedsTotal, 0);
  EXPECT_EQ(t.Stats.PeersTotal, 0);
  EXPECT_TRUE(t.Swarm.PeerCandidates.empty());
  EXPECT_EQ(t.Swarm.TrackersFailed, 0);
  EXPECT_EQ(t.Swarm.AnnounceLeft, 700);
  auto q = Queue();
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0].TorrentKey, t.Meta.InfoHashHex);
  EXPECT_EQ(q[0].Event, vk::kEventNone);
  EXPECT_EQ(q[1].TorrentKey, t.Meta.InfoHashHex);  // right behind it
  EXPECT_EQ(q[1].Event, vk::kEventStopped);
  EXPECT_EQ(q[1].Request.Event, vk::kEventStopped);
  EXPECT_EQ(q[1].Request.Url, "http://a/");
  EXPECT_EQ(q[2].TorrentKey, other.Meta.InfoHashHex);
  EXPECT_EQ(q[3].Request.Url, "http://b/");  // no job for b: at the end
  // One release for the first round, one for the regular announces and one for the stop request,
  // which queued two jobs.
  EXPECT_EQ(Signals(), 3);

  // Asked again before it went out: a stopped job for a is not queued twice.
  ClearQueue();
  vk::Tracker_QueueStartStopAnnounce(t.Meta.InfoHashHex, vk::kEventStopped);
  vk::Tracker_QueueStartStopAnnounce(t.Meta.InfoHashHex, vk::kEventStopped);
  // One stopped job per tier: the second call finds both and adds none.
  EXPECT_EQ(Queue().size(), 2u);
}

// The way the stop ended does not change the wait of 4 seconds, only the event that follows. After
// a reply or a time-out it is started; after an unreachable tracker it is a regular announce.
TEST_F(TrackerSchedule, FinishedStopAnnouncesStartedAgainFourSecondsLater) {
  for (uint8_t state : {vk::kSlotDone, vk::kSlotUnreachable, vk::kSlotTimedOut}) {
    SCOPED_TRACE(int(state));
    vk::Torrents.Clear();
    ClearQueue();
    TorrentRec& t = Add("f", {{"http://a/"}});
    Tick(2);
    // Acknowledges started, since otherwise the stop request would queue nothing.
    ServeAll(Reply(1800));
    vk::Tracker_QueueStartStopAnnounce(t.Meta.InfoHashHex, vk::kEventStopped);
    ASSERT_EQ(Queue().size(), 1u);
    ServeAll(state == vk::kSlotDone ? Reply() : Fail(state));
    const TierRec& tier = TierOf(t, 0);
    EXPECT_EQ(tier.LastEvent, vk::kEventStopped);
    EXPECT_EQ(tier.Countdown, 4);
    const uint8_t next = state == vk::kSlotUnreachable ? vk::kEventNone : vk::kEventStarted;
    EXPECT_EQ(tier.PendingEvent, next);
    // The torrent still runs (the queue released it again, say).
    EXPECT_EQ(SecondsUntilQueued(10), 4);
    EXPECT_EQ(Queue()[0].Event, next);
  }
}

TEST_F(TrackerSchedule, StartRequestAfterStopQueuesStartedAtOnce) {
  TorrentRec& t = Add("g", {{"http://a/"}});
  TierRec& tier = TierOf(t, 0);
  tier.LastEvent = vk::kEventStopped;
  tier.PendingEvent = vk::kEventNone;
  tier.Countdown = 250;
  tier.Leechers = 3;
  t.Swarm.AnnounceUploaded = 5;
  t.Swarm.AnnounceDownloaded = 6;
  // Wanted minus present would give 100. The expected 600 is 1000 - 400, taken from the total
  // length.
  t.FilesInfo.WantedBytes = 500;  // left counts the whole torrent
  vk::Tracker_QueueStartStopAnnounce(t.Meta.InfoHashHex, vk::kEventStarted);
  EXPECT_EQ(tier.PendingEvent, vk::kEventStarted);
  // The job is queued already, yet the tier also falls due in 2 seconds. The comparison by
  // torrent, URL and event then keeps the scheduler from adding a second one.
  EXPECT_EQ(tier.Countdown, 2);
  EXPECT_EQ(tier.Leechers, 0);
  // A new start opens a new session for the tracker, so the transferred amounts begin at zero
  // again.
  EXPECT_EQ(t.Swarm.AnnounceUploaded, 0);
  EXPECT_EQ(t.Swarm.AnnounceDownloaded, 0);
  auto q = Queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Event, vk::kEventStarted);
  EXPECT_EQ(q[0].Request.Left, 600);
  EXPECT_EQ(q[0].Request.Uploaded, 0);
  // The scheduler sees the same job queued when the tier falls due.
  Tick(2);
  EXPECT_EQ(Queue().size(), 1u);
}

TEST_F(TrackerSchedule, CompletedOnlyWhenNoByteOfTheWholeTorrentIsMissing) {
  TorrentRec& t = Add("d", {{"http://a/"}, {"http://b/"}});
  for (TierRec& tier : t.Swarm.Tiers) {
    tier.Countdown = 900;
    tier.Status = "old";
    tier.TrackerError = 1;
  }
  // Every wanted byte is there, but a skipped file is missing.
  t.FilesInfo.WantedBytes = t.FilesInfo.HaveBytes = 800;
  std::lock_guard<vk::Mutex> g(vk::TorrentListMutex);
  // The announce is requested with the list lock held and the cursor on the torrent, so the test
  // sets up both before the call.
  vk::Torrents.Cursor = std::prev(vk::Torrents.Items.end());
  vk::Tracker_QueueCompletedAnnounce(t.Meta.InfoHashHex);
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(TierOf(t, 0).PendingEvent, vk::kEventStarted);

  t.FilesInfo.HaveBytes = 1000;
  vk::Tracker_QueueCompletedAnnounce(t.Meta.InfoHashHex);
  auto q = Queue();
  ASSERT_EQ(q.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(q[i].Event, vk::kEventCompleted);
    EXPECT_EQ(q[i].Request.Event, vk::kEventCompleted);
    EXPECT_EQ(q[i].Request.Left, 0);
  }
  for (const TierRec& tier : t.Swarm.Tiers) {
    EXPECT_EQ(tier.PendingEvent, vk::kEventCompleted);
    // Completed goes out beside the regular schedule: the next announce stays where it was.
    EXPECT_EQ(tier.Countdown, 900);
    EXPECT_EQ(tier.Status, "");
    EXPECT_EQ(tier.TrackerError, 0);
  }
  EXPECT_EQ(t.Swarm.AnnounceLeft, 0);
  vk::Tracker_QueueCompletedAnnounce(t.Meta.InfoHashHex);
  // Asking again queues nothing, as both tiers already have a completed job waiting.
  EXPECT_EQ(Queue().size(), 2u);
}

TEST_F(TrackerSchedule, ExitQueuesStoppedAtTheHeadForStartedTiersThatFailedAtMostTwice) {
  TorrentRec& a = Add("a", {{"http://a1/"}, {"http://a2/"}, {"http://a3/"}});
  TorrentRec& b = Add("b", {{"http://b1/"}});
  // Together with the error counts this gives three outcomes. The first tier is started with 2
  // errors and gets a job; the second has 3 errors and is marked stopped without one; the third
  // was never acknowledged and stays as it is.
  const uint8_t last[] = {vk::kEventStarted, vk::kEventStarted, vk::kEventNone};
  const uint8_t errors[] = {2, 3, 0};
  for (size_t i = 0; i < 3; ++i) {
    TierOf(a, i).LastEvent = last[i];
    TierOf(a, i).ErrorCount = errors[i];
  }
  TierOf(b, 0).LastEvent = vk::kEventStarted;
  {
    // A job already waiting shows that the new ones are put in front of it, in the order of the
    // torrents.
    std::lock_guard<vk::Mutex> g(vk::NetShared.AnnounceQueueMutex);
    AnnounceJobRec waiting;
    waiting.TorrentKey = "waiting";
    waiting.Event = vk::kEventStopped;
    waiting.Request.Url = "http://b1/";
    vk::NetShared.AnnounceQueue.push_back(waiting);
  }
  vk::AppState.ExitFlag = 1;
  vk::Tracker_QueueStopAnnounceForAll();
  auto q = Queue();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].Request.Url, "http://a1/");
  EXPECT_EQ(q[1].Request.Url, "http://b1/");  // no duplicate test at exit
  EXPECT_EQ(q[2].TorrentKey, "waiting");
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(q[i].Event, vk::kEventStopped);
    EXPECT_EQ(q[i].Request.Event, vk::kEventStopped);
    EXPECT_EQ(q[i].Taken, 0);
  }
  EXPECT_EQ(TierOf(a, 0).PendingEvent, vk::kEventStopped);
  EXPECT_EQ(TierOf(a, 1).PendingEvent, vk::kEventStopped);
  EXPECT_EQ(TierOf(a, 2).PendingEvent, vk::kEventStarted);
  EXPECT_EQ(vk::NetShared.StopAnnouncesQueued, 1);
  // One release wakes the tracker thread for the whole batch.
  EXPECT_EQ(Signals(), 1);
}

// The flag tells that the stop round has been prepared, not that there is something to send. This
// tier was never acknowledged, so no job arises, yet the flag must be set once the program is
// exiting.
TEST_F(TrackerSchedule, ExitFlagsTheFinalRoundEvenWithoutJobs) {
  Add("z", {{"http://a/"}});
  vk::Tracker_QueueStopAnnounceForAll();
  EXPECT_EQ(vk::NetShared.StopAnnouncesQueued, 0);  // not exiting
  vk::AppState.ExitFlag = 1;
  vk::Tracker_QueueStopAnnounceForAll();
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(vk::NetShared.StopAnnouncesQueued, 1);
}

// One error is within the limit of two, so the count is not what rules the tier out. The failure
// cleared its last event, and without started there is no stop.
TEST_F(TrackerSchedule, AFailedLastAnnounceGetsNoStoppedAtExit) {
  TorrentRec& t = Add("x", {{"http://a/"}});
  Tick(2);
  ServeAll(Reply(1800));
  TierOf(t, 0).Countdown = 0;
  Tick();
  ServeAll(Fail(vk::kSlotError));
  vk::AppState.ExitFlag = 1;
  vk::Tracker_QueueStopAnnounceForAll();
  EXPECT_TRUE(Queue().empty());
}

// --- a whole life ---------------------------------------------------------------

TEST_F(TrackerSchedule, PausedLongerThanItsIntervalAnnouncesTheFirstSecondAfterResume) {
  TorrentRec& t = Add("h", {{"http://a/"}});
  Tick(2);
  ServeAll(Reply(300));
  t.State = vk::kStatePaused;
  // The countdown goes on while paused: 300 - 500 = -200. The tier is long due when the torrent
  // resumes, so a single tick is enough.
  for (int i = 0; i < 500; ++i) Tick();
  EXPECT_TRUE(Queue().empty());
  t.State = vk::kStateDownloading;
  Tick();
  auto q = Queue();
  ASSERT_EQ(q.size(), 1u);
  // Pausing by state alone sends no stop, so started is still acknowledged and a regular announce
  // follows.
  EXPECT_EQ(q[0].Event, vk::kEventNone);
}

TEST_F(TrackerSchedule, TorrentLifeOnTheSharedClock) {
  TorrentRec& t = Add("L", {{"http://a/"}});
  const std::string key = t.Meta.InfoHashHex;
  std::vector<std::pair<int64_t, uint8_t>> sent;  // seconds since start, event
  const int32_t start = vk::SharedClock;
  auto served = [&](const Outcome& o) {
    auto q = Queue();
    // Records time and event before serving, because ServeAll empties the queue.
    for (const auto& j : q) sent.emplace_back(vk::SharedClock - start, j.Request.Event);
    ServeAll(o);
  };
  ASSERT_EQ(SecondsUntilQueued(10), 2);
  served(Reply(1800, 900));  // started acknowledged
  // The minimum of 900 plays no part here, as an interval of 1800 is not short.
  ASSERT_EQ(SecondsUntilQueued(4000), 1800);
  served(Fail(vk::kSlotError));
  ASSERT_EQ(SecondsUntilQueued(100), 40);
  served(Fail(vk::kSlotUnreachable));  // the tracker will hear "started" again
  // The second failure in a row, so the table gives 50 seconds instead of 40.
  ASSERT_EQ(SecondsUntilQueued(100), 50);
  served(Reply());  // no interval: the retry delay 50 is short, min interval 900 counts
  ASSERT_EQ(SecondsUntilQueued(4000), 900);
  served(Reply(1800));
  // Sent without a tick in between, so it carries the same time as the announce before it.
  vk::Tracker_QueueStartStopAnnounce(key, vk::kEventStopped);
  // Set before the stop is served: the tier counts down 4 seconds after it, and a running torrent
  // would then announce again. The 50 ticks below show that a stopped one does not.
  t.State = vk::kStateStopped;
  served(Reply());
  for (int i = 0; i < 50; ++i) Tick();
  EXPECT_TRUE(Queue().empty());
  // Times add up the waits: 2, then 1800, 40, 50 and 900 more. Event 1 is started, 0 a regular
  // announce and 2 stopped. The 1 at 1892 follows from the unreachable tracker at 1842.
  std::vector<std::pair<int64_t, uint8_t>> want = {
      {2, 1}, {1802, 0}, {1842, 0}, {1892, 1}, {2792, 0}, {2792, 2}};
  EXPECT_EQ(sent, want);
  EXPECT_EQ(TierOf(t, 0).LastEvent, vk::kEventStopped);
  // Started again: "started" at once.
  t.State = vk::kStateDownloading;
  // Queues at once without a tick, since the last event is stopped and not started.
  vk::Tracker_QueueStartStopAnnounce(key, vk::kEventStarted);
  auto q = Queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Event, vk::kEventStarted);
}

}  // namespace
