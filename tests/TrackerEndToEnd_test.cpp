// A torrent's whole tracker life against Debian's opentracker on 127.0.0.1
// (tests/interop/tracker.cmake starts it and announces a second client):
// the real scheduler queues, the real tracker thread body sends over HTTP
// and UDP, and the outcomes land on the tiers. What opentracker heard is
// read back through an observer's announces: our address in its peer list,
// and its complete and downloaded counts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "core/Core.h"
#include "core/Neighbours.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "core/TorrentTrackers.h"
#include "platform/net.h"
#include "tests/test_util.h"
#include "tracker/Tracker.h"
#include "tracker/Tracker_IO.h"
#include "tracker/Tracker_TCP.h"

namespace {

using vk::TierRec;
using vk::TorrentRec;

// The info hash the fixture whitelists and announced its client (port 7001) for.
const std::array<uint8_t, 20> kHash = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                       0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0xFF};
const char* const kKey = "deadbeef000102030405060708090a0b0c0d0eff";
constexpr uint16_t kOurPort = 7300;
constexpr uint16_t kObserverPort = 7400;
constexpr int kWaitMs = 20000;  // bound of every wait for the tracker thread or opentracker

uint16_t FixturePort() {
  const char* state = std::getenv("VORLIK_INTEROP_TRACKER");
  std::string text;
  if (!state || !*state || !vktest::ReadFile(vktest::HostPath(state), text)) return 0;
  return uint16_t(std::atoi(text.c_str()));
}

// The tracker thread's passes go by in 10 ms of real time instead of 200,
// so a work round comes every 50 ms.
class QuickClock final : public vk::CoreClock {
 public:
  int32_t LocalNow() override { return vk::SharedClock.load(); }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms < 10 ? ms : 10)); }
};

// What opentracker tells a second client that announces now.
struct Seen {
  bool ok = false;
  bool us_listed = false;  // 127.0.0.1:kOurPort among the peers
  int32_t complete = 0;
  int32_t downloaded = 0;
};

Seen Observe(uint16_t port) {
  Seen seen;
  std::list<vk::TrackerSlotRec> slots;
  vk::AnnounceJobRec job;
  job.Request.Url = "http://127.0.0.1:" + std::to_string(port) + "/announce";
  job.Request.Port = kObserverPort;
  job.Request.Left = 100;
  job.Request.InfoHash = kHash;
  job.Request.NumWant = 200;
  job.Request.Compact = 1;
  job.Request.Key = "0000FEED";
  if (vk::TrackerIO_AddSlot(slots, job) != 1) return seen;
  vk::TrackerSlotRec& s = slots.back();
  const int32_t now = vk::SharedClock.load();
  s.Conn = vk::TrackerIO_OpenConnection(s);
  s.State = vk::kSlotConnect;
  s.StartTime = s.StateTime = now;
  for (int i = 0; i < kWaitMs / 2 && s.State < vk::kSlotDone; ++i) {
    vk::TrackerTcp_Step(s, now);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  seen.ok = s.State == vk::kSlotDone;
  seen.complete = s.Reply.Complete;
  seen.downloaded = s.Reply.Downloaded;
  for (const auto& p : s.Reply.Peers) seen.us_listed |= p.IpText == "127.0.0.1" && p.Port == kOurPort;
  vk::TrackerIO_CloseSlot(s);
  return seen;
}

// Observes until pred holds (opentracker may take a moment over a request
// that was only sent, never answered), at most kWaitMs.
Seen ObserveUntil(uint16_t port, const std::function<bool(const Seen&)>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  Seen seen;
  for (;;) {
    seen = Observe(port);
    if ((seen.ok && pred(seen)) || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return seen;
}

// The program state the test works in, restored afterwards. The other
// opentracker tests are in suite Interop without a fixture class, so this one
// is a plain helper.
class TrackerLife {
 public:
  explicit TrackerLife(uint16_t port) : port_(port) {
    saved_hooks_ = vk::CoreHooks;
    saved_settings_ = static_cast<vk::SettingsRec&>(vk::Settings);
    saved_id_ = vk::NetShared.OwnPeerIdText;
    saved_id_bytes_ = vk::NetShared.OwnPeerId;
    saved_key_ = vk::NetShared.TrackerKeyHex;
    saved_clock_ = vk::SharedClock.load();
    vk::CoreHooks = vk::Core_RealHooks();
    vk::Settings.Port = kOurPort;
    vk::Settings.PeerSettings.MaxPeer = 400;
    vk::NetShared.OwnPeerIdText = "-vk1440-EndToEnd0001";
    for (int i = 0; i < 20; ++i) vk::NetShared.OwnPeerId[i] = uint8_t(vk::NetShared.OwnPeerIdText[i]);
    vk::NetShared.TrackerKeyHex = "0E2E0E2E";
    vk::NetShared.StopAnnouncesQueued = 0;
    vk::TorrentEnv = vk::TorrentEnvRec{};
    vk::AppState.ExitFlag = 0;
    vk::Tracker_ResetSchedule();
    vk::SharedClock = 1800000000;
    Lock l;
    vk::Torrents.Clear();
    vk::NetShared.AnnounceQueue.clear();
  }
  ~TrackerLife() {
    vk::AppState.ExitFlag = 1;
    vk::NetShared.StopAnnouncesQueued = 1;
    if (thread_.joinable()) thread_.join();
    for (auto& s : tracker_.Slots) vk::TrackerIO_CloseSlot(s);
    vk::AppState.ExitFlag = 0;
    vk::NetShared.StopAnnouncesQueued = 0;
    vk::CoreHooks = saved_hooks_;
    static_cast<vk::SettingsRec&>(vk::Settings) = saved_settings_;
    vk::NetShared.OwnPeerIdText = saved_id_;
    vk::NetShared.OwnPeerId = saved_id_bytes_;
    vk::NetShared.TrackerKeyHex = saved_key_;
    vk::SharedClock = saved_clock_;
    vk::Tracker_ResetSchedule();
    Lock l;
    vk::Torrents.Clear();
    vk::NetShared.AnnounceQueue.clear();
  }

  struct Lock {
    std::lock_guard<vk::Mutex> t{vk::TorrentListMutex};
  };

  void StartTrackerThread() {
    thread_ = std::thread([this] {
      vk::Core_RunTracker(tracker_, clock_);
      done_ = true;
    });
  }
  void Tick() {
    vk::SharedClock += 1;
    vk::Tracker_ScheduleAnnounces(1);
  }
  // Waits until pred, read under the torrent-list lock, holds; false after kWaitMs.
  bool WaitFor(const std::function<bool(TorrentRec&)>& pred) {
    for (int i = 0; i < kWaitMs / 5; ++i) {
      {
        Lock l;
        if (TorrentRec* t = vk::Torrents.Find(kKey); t && pred(*t)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  static bool AllTiers(TorrentRec& t, const std::function<bool(const TierRec&)>& pred) {
    for (const TierRec& tier : t.Swarm.Tiers)
      if (!pred(tier)) return false;
    return !t.Swarm.Tiers.empty();
  }
  static bool QueueEmpty() {
    std::lock_guard<vk::Mutex> q(vk::NetShared.AnnounceQueueMutex);
    return vk::NetShared.AnnounceQueue.empty();
  }
  void Run();
  // The tiers as a failure message shows them.
  static std::string Tiers() {
    Lock l;
    std::string out;
    if (TorrentRec* t = vk::Torrents.Find(kKey))
      for (const TierRec& r : t->Swarm.Tiers)
        out += "\n" + r.Urls.front() + " last " + std::to_string(r.LastEvent) + " pending " +
               std::to_string(r.PendingEvent) + " countdown " + std::to_string(r.Countdown) + " status \"" + r.Status +
               "\"";
    return out;
  }
  bool WaitQueueEmpty() {
    for (int i = 0; i < kWaitMs / 5 && !QueueEmpty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return QueueEmpty();
  }

  const uint16_t port_;
  QuickClock clock_;
  vk::TrackerThreadRec tracker_;
  std::thread thread_;
  std::atomic<bool> done_{false};

 private:
  vk::CoreHooksRec saved_hooks_;
  vk::SettingsRec saved_settings_;
  std::string saved_id_;
  std::array<uint8_t, 20> saved_id_bytes_{};
  std::string saved_key_;
  int32_t saved_clock_ = 0;
};

TEST(Interop, TrackerLifeStartedCompletedStoppedAndStoppedAtExitOverHttpAndUdp) {
  const uint16_t port = FixturePort();
  if (!port) GTEST_SKIP() << "needs the opentracker fixture (ctest -R interop_tracker)";
  ASSERT_TRUE(plat::Net_Init() && plat::Net_LoadEventFunctions());
  TrackerLife life(port);
  life.Run();
}

void TrackerLife::Run() {
  const std::string http = "http://127.0.0.1:" + std::to_string(port_) + "/announce";
  const std::string udp = "udp://127.0.0.1:" + std::to_string(port_) + "/announce";
  {
    Lock l;
    TorrentRec& t = vk::Torrents.Items.emplace_back();
    t.Meta.InfoHashHex = kKey;
    t.Meta.InfoHash = kHash;
    t.Meta.TotalLength = 100;
    t.FilesInfo.WantedBytes = 100;
    t.FilesInfo.HaveBytes = 0;
    t.Meta.AnnounceList.push_back(vk::TierUrlsRec{{http}});
    t.Meta.AnnounceList.push_back(vk::TierUrlsRec{{udp}});
    ASSERT_EQ(vk::Torrent_SyncTrackerList(t), 1);
    ASSERT_EQ(t.Swarm.Tiers.size(), 2u);
    t.State = vk::kStateDownloading;
  }
  const Seen before = ObserveUntil(port_, [](const Seen&) { return true; });
  ASSERT_TRUE(before.ok);
  ASSERT_FALSE(before.us_listed);
  StartTrackerThread();

  // "started": nothing in the first second, both tiers in the second.
  Tick();
  EXPECT_TRUE(QueueEmpty());
  Tick();
  ASSERT_TRUE(WaitFor([](TorrentRec& t) {
    return AllTiers(t, [](const TierRec& r) { return r.LastEvent == vk::kEventStarted && r.PendingEvent == 0; });
  })) << "both tiers acknowledge started" << Tiers();
  ASSERT_TRUE(WaitQueueEmpty()) << "the jobs of finished slots leave the queue";
  {
    Lock l;
    TorrentRec& t = *vk::Torrents.Find(kKey);
    for (const TierRec& r : t.Swarm.Tiers) {
      SCOPED_TRACE(r.Urls.front());
      EXPECT_EQ(r.Status, "");
      EXPECT_EQ(r.ErrorCount, 0);
      EXPECT_GE(r.Countdown, vk::kMinAnnounceGap);
    }
    bool other_client = false;
    for (const auto& c : t.Swarm.PeerCandidates)
      other_client |= c.IpText == "127.0.0.1" && c.Port == 7001 && c.IsNew == 1 && (c.TierId == 0 || c.TierId == 1);
    EXPECT_TRUE(other_client) << "the fixture's client became a peer candidate";
    EXPECT_EQ(t.Swarm.TrackersFailed, 0);
  }
  Seen seen = ObserveUntil(port_, [](const Seen& s) { return s.us_listed; });
  EXPECT_TRUE(seen.us_listed) << "opentracker lists us after started";

  // "completed" once the last byte is there.
  {
    Lock l;
    TorrentRec& t = *vk::Torrents.Find(kKey);
    t.FilesInfo.HaveBytes = 100;
    t.State = vk::kStateSeeding;
    vk::Tracker_QueueCompletedAnnounce(kKey);
  }
  ASSERT_TRUE(WaitQueueEmpty());
  ASSERT_TRUE(WaitFor([](TorrentRec& t) {
    return AllTiers(t, [](const TierRec& r) { return r.PendingEvent == 0 && r.LastEvent == vk::kEventStarted; });
  }));
  seen = ObserveUntil(port_, [&](const Seen& s) { return s.downloaded > before.downloaded; });
  EXPECT_GT(seen.downloaded, before.downloaded) << "opentracker counted the completed event";
  EXPECT_EQ(seen.complete, before.complete + 1) << "and counts us as a seeder";

  // "stopped" at stop.
  {
    Lock l;
    vk::Torrents.Find(kKey)->State = vk::kStateStopped;
  }
  vk::Tracker_QueueStartStopAnnounce(kKey, vk::kEventStopped);
  ASSERT_TRUE(WaitQueueEmpty());
  ASSERT_TRUE(WaitFor([](TorrentRec& t) {
    return AllTiers(t, [](const TierRec& r) {
      return r.LastEvent == vk::kEventStopped && r.PendingEvent == vk::kEventStarted && r.Countdown == 4;
    });
  })) << "a finished stopped announce makes the tier start again 4 seconds later";
  seen = ObserveUntil(port_, [](const Seen& s) { return !s.us_listed; });
  EXPECT_FALSE(seen.us_listed) << "opentracker dropped us after stopped";
  EXPECT_EQ(seen.complete, before.complete);

  // Started again at once, then "stopped" for every started tier at exit;
  // the tracker thread ends when they are sent.
  {
    Lock l;
    vk::Torrents.Find(kKey)->State = vk::kStateSeeding;
  }
  vk::Tracker_QueueStartStopAnnounce(kKey, vk::kEventStarted);
  ASSERT_TRUE(WaitFor([](TorrentRec& t) {
    return AllTiers(t, [](const TierRec& r) { return r.LastEvent == vk::kEventStarted && r.PendingEvent == 0; });
  }));
  seen = ObserveUntil(port_, [](const Seen& s) { return s.us_listed; });
  EXPECT_TRUE(seen.us_listed);
  EXPECT_EQ(seen.complete, before.complete + 1);

  vk::AppState.ExitFlag = 1;
  vk::Tracker_QueueStopAnnounceForAll();
  EXPECT_EQ(vk::NetShared.StopAnnouncesQueued.load(), 1);
  for (int i = 0; i < kWaitMs / 5 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(done_) << "the final round ends once the stopped announces are sent";
  thread_.join();
  EXPECT_EQ(tracker_.State, 2);
  EXPECT_TRUE(tracker_.Slots.empty());
  EXPECT_TRUE(QueueEmpty());
  {
    Lock l;
    EXPECT_TRUE(AllTiers(*vk::Torrents.Find(kKey), [](const TierRec& r) { return r.LastEvent == vk::kEventStopped; }));
  }
  seen = ObserveUntil(port_, [](const Seen& s) { return !s.us_listed; });
  EXPECT_FALSE(seen.us_listed) << "opentracker dropped us after the exit's stopped";
  EXPECT_EQ(seen.complete, before.complete);
}

}  // namespace
