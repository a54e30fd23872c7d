// The worker threads: the GUI service thread's clock and per-second work,
// the network thread's loop and hold point, the tracker thread's rhythm and
// exit rule, and the peer-information thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/Core.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "platform/net.h"
#include "platform/time.h"

namespace {

using vk::AppState;
using vk::CoreHooks;

// Virtual time: sleeping moves it on at once; the local clock follows it.
class FakeClock final : public vk::CoreClock {
 public:
  int32_t base = 1700000000;
  int32_t shift = 0;       // seconds the system clock was set by
  int64_t ms = 0;          // virtual milliseconds since the start
  bool real_sleep = false;  // also yield a real millisecond (threaded tests)
  std::vector<uint32_t> sleeps;
  std::function<void(FakeClock&)> on_sleep;

  // Whole seconds by integer division, so ms 1999 still reads base + 1 and ms 2000 reads base + 2.
  // A shift changes the clock without moving ms, which is how a test sets the system clock while
  // virtual time runs on evenly.
  int32_t LocalNow() override { return base + shift + static_cast<int32_t>(ms / 1000); }
  // The order matters: time is moved on and the sleep recorded before on_sleep runs, so a callback
  // sees the new time and finds its own sleep in sleeps.back(). The callback runs on the thread
  // that sleeps, between two passes of the loop under test, and can therefore change state at an
  // exact virtual moment.
  void SleepMs(uint32_t n) override {
    ms += n;
    sleeps.push_back(n);
    if (real_sleep) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (on_sleep) on_sleep(*this);
  }
};

// Every test starts from a quiet program: no hooks, no exit, empty queues.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoreHooks = vk::CoreHooksRec{};
    AppState.ExitFlag = 0;
    AppState.GuiRefreshSemaphore.Reset(0);
    AppState.PanelWidth = 0;
    AppState.PanelHeight = 0;
    AppState.CurrentTab = 0;
    // SharedClock is saved but not reset. A test whose result depends on its starting value has to
    // set it after this.
    saved_clock_ = vk::SharedClock.load();
    vk::NetShared.StopAnnouncesQueued = 0;
    vk::NetShared.AnnounceQueue.clear();
    vk::NetShared.PeerInfoQueue.clear();
    vk::NetShared.PeerInfoSemaphore.Reset(0);
    vk::CoreState.HostCache.clear();
    vk::CoreState.ListenServer = 0;
    vk::Torrents.Clear();
  }
  // The hooks go first because they capture locals of the test body by reference, and those are
  // already gone here. The clearing repeats most of SetUp so that nothing a test queued reaches
  // code outside this fixture.
  void TearDown() override {
    CoreHooks = vk::CoreHooksRec{};
    AppState.ExitFlag = 0;
    vk::SharedClock = saved_clock_;
    vk::NetShared.StopAnnouncesQueued = 0;
    vk::NetShared.AnnounceQueue.clear();
    vk::NetShared.PeerInfoQueue.clear();
    vk::CoreState.HostCache.clear();
    vk::CoreState.ListenServer = 0;
    vk::Torrents.Clear();
  }
  // Ends the loop once virtual time has reached ms.
  static void StopAt(FakeClock& c, int64_t ms) {
    // The earlier callback is moved into the new one and runs before the time check, so it still
    // does its work in the sleep that ends the loop. Call this after setting on_sleep: a later
    // assignment would drop the stop condition and the loop would not end.
    c.on_sleep = [ms, prev = std::move(c.on_sleep)](FakeClock& k) {
      if (prev) prev(k);
      if (k.ms >= ms) AppState.ExitFlag = 1;
    };
  }
  int32_t saved_clock_ = 0;
};

// Runs fn; a watchdog ends the test program when fn does not return in
// time, so that a deadlock fails instead of hanging.
void RunBounded(const char* what, const std::function<void()>& fn, int seconds = 5) {
  // Counts sleeps of at least one millisecond, so the limit is a lower bound: with 5 seconds the
  // watchdog waits for 5000 of them, or until done is set.
  std::atomic<bool> done{false};
  std::thread dog([&] {
    for (int i = 0; i < seconds * 1000 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!done.load()) {
      std::fprintf(stderr, "%s did not end: deadlock\n", what);
      // A stuck thread can be neither joined nor unwound, so the process ends at once without
      // running destructors, which might wait for the same lock.
      std::_Exit(1);
    }
  });
  // Runs on the calling thread, with the watchdog beside it. Hooks called from a loop passed as fn
  // can therefore use plain locals of the test.
  fn();
  done = true;
  dog.join();
}

// --- GUI service thread ------------------------------------------------------------

struct Tick {
  int32_t clock;
  int64_t elapsed;
};

TEST_F(CoreTest, GuiServiceTicksOncePerSecondInOrder) {
  FakeClock clock;
  std::vector<std::string> calls;
  std::vector<Tick> ticks;
  std::vector<int32_t> bans;
  std::vector<vk::CoreThread> started;
  // The comma expression notes which thread was asked for and reports success without starting
  // one, so nothing runs beside the loop.
  CoreHooks.StartThread = [&](vk::CoreThread t) { return started.push_back(t), true; };
  CoreHooks.Torrent_AddActiveSeconds = [&](int64_t e) {
    ticks.push_back({vk::SharedClock.load(), e});
    calls.push_back("active");
  };
  CoreHooks.Tracker_ScheduleAnnounces = [&](int64_t e) {
    // Reads the entry that the active-seconds hook has just pushed, so it needs that hook to come
    // first in the tick. Both must be given the same elapsed time.
    EXPECT_EQ(e, ticks.back().elapsed);
    calls.push_back("announce");
  };
  CoreHooks.OutGui_UpdateSpeedStats = [&] { calls.push_back("speed"); };
  CoreHooks.OutGui_RefreshView = [&](int mode) { calls.push_back("view" + std::to_string(mode)); };
  CoreHooks.OutGui_UpdateTrayIcon = [&] { calls.push_back("tray"); };
  CoreHooks.OutGui_UpdateStatusBar = [&] { calls.push_back("status"); };
  CoreHooks.BlockPeer_ExpireBans = [&](int32_t now) {
    bans.push_back(now);
    calls.push_back("bans");
  };
  // The extra 100 ms lets the tick of second ten run, while second eleven is still out of reach.
  // That is what makes the exact count of ten ticks possible.
  StopAt(clock, 10'100);
  vk::Core_RunGuiService(clock);

  EXPECT_EQ(started, (std::vector<vk::CoreThread>{vk::CoreThread::Tracker, vk::CoreThread::PeerInfo}));
  ASSERT_EQ(ticks.size(), 10u);
  for (size_t i = 0; i < ticks.size(); ++i) {
    // The start itself is no tick: entry 0 carries base + 1 and entry 9 carries base + 10.
    EXPECT_EQ(ticks[i].clock, clock.base + static_cast<int32_t>(i) + 1);
    EXPECT_EQ(ticks[i].elapsed, 1);
    EXPECT_EQ(bans[i], ticks[i].clock) << "the ban list gets the new second";
  }
  // One tick makes seven calls, and their order is checked on the first tick. The assertion on ten
  // ticks above guarantees enough entries for this range.
  std::vector<std::string> first(calls.begin(), calls.begin() + 7);
  EXPECT_EQ(first, (std::vector<std::string>{"active", "announce", "speed", "view0", "tray", "status", "bans"}));
  EXPECT_EQ(vk::SharedClock.load(), clock.base + 10);
  // The clock is read every 100 passes of 2 ms.
  for (uint32_t s : clock.sleeps) EXPECT_EQ(s, 2u);
}

TEST_F(CoreTest, GuiServiceClockJumps) {
  struct Case {
    const char* name;
    int64_t at_ms;
    int32_t shift;        // the system clock is set by this many seconds
    int64_t stall_ms;     // or the thread is held up this long
    std::vector<int64_t> elapsed;  // of the ticks with per-second work
    int32_t final_clock;  // SharedClock - base at the end
  };
  // All changes come at 3.05 s, after three normal ticks. Going back, the next tick only adopts
  // the new time, and seconds 4 to 6 follow with elapsed 1, six entries in all. Going forward, the
  // jump of 3600 s and the hold-up of 10 s both arrive as 4, so per-second work is never handed
  // the whole gap. The hold-up ends at 3 + 10 + 3 = 16 s.
  const Case cases[] = {
      // No work in the tick that notices the change, then elapsed 1 again.
      {"clock set back an hour", 3'050, -3600, 0, {1, 1, 1, 1, 1, 1}, -3600 + 6},
      {"clock set forward an hour", 3'050, 3600, 0, {1, 1, 1, 4, 1, 1, 1}, 3600 + 6},
      {"thread held up 10 s", 3'050, 0, 10'000, {1, 1, 1, 4, 1, 1, 1}, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState.ExitFlag = 0;
    FakeClock clock;
    std::vector<int64_t> elapsed;
    std::vector<int32_t> seen;
    bool done = false;
    CoreHooks.Torrent_AddActiveSeconds = [&](int64_t e) { elapsed.push_back(e); };
    clock.on_sleep = [&](FakeClock& k) {
      // The done flag applies the change once. Without it the stall would be added again on each
      // later sleep.
      if (!done && k.ms >= c.at_ms) {
        done = true;
        k.shift = c.shift;
        k.ms += c.stall_ms;
      }
      // Keeps each new value of SharedClock as seen between passes. The tick that follows the
      // clock back calls no active-seconds hook, so this is the way to observe it.
      if (seen.empty() || seen.back() != vk::SharedClock.load()) seen.push_back(vk::SharedClock.load());
    };
    // Wraps the callback set above, so it has to come after it. Adding the stall gives each case
    // the same 6.1 s of normal running.
    StopAt(clock, 6'100 + c.stall_ms);
    vk::Core_RunGuiService(clock);
    EXPECT_EQ(elapsed, c.elapsed);
    EXPECT_EQ(vk::SharedClock.load() - clock.base, c.final_clock);
    if (c.shift < 0) {
      // SharedClock follows the clock back at once, without per-second work.
      EXPECT_NE(std::find(seen.begin(), seen.end(), clock.base + 3 - 3600), seen.end());
    }
  }
}

// The first save is due at tick 120 and fails, the retry comes 20 ticks later at 140 and succeeds,
// and the full interval then counts from there: 140 + 120 = 260. The next would be at 380, beyond
// the 300 s of this run.
TEST_F(CoreTest, GuiServiceSavesEvery120TicksAndRetriesAfterFailure) {
  FakeClock clock;
  std::vector<int32_t> saves;
  std::vector<std::pair<std::string, int>> log;
  int results_left_failing = 1;
  CoreHooks.TorrentInfo_Save = [&] {
    saves.push_back(vk::SharedClock.load() - clock.base);
    // The counter starts at 1, so the first call returns 0 for failure. It then drops to 0 and
    // below, and the later calls return 1.
    return results_left_failing-- > 0 ? 0 : 1;
  };
  CoreHooks.LogList_Append = [&](const std::string& text, int image) { log.emplace_back(text, image); };
  StopAt(clock, 300'100);
  vk::Core_RunGuiService(clock);

  EXPECT_EQ(saves, (std::vector<int32_t>{120, 140, 260}));
  ASSERT_EQ(log.size(), 1u);
  // The time stamp is that of the tick whose save failed. A single entry shows that the later
  // successful saves log nothing.
  EXPECT_EQ(log[0].first, vk::Log_FormatTimeStamp(clock.base + 120) + "Ошибка сохранения конфигурации торрентов.");
  EXPECT_EQ(log[0].second, 40);
}

TEST_F(CoreTest, GuiServiceRefreshesOnSemaphoreAndPanelSize) {
  FakeClock clock;
  std::vector<std::pair<int64_t, int>> views;  // virtual ms, mode
  int syncs = 0;
  CoreHooks.OutGui_RefreshView = [&](int mode) {
    // Mode 0 is the per-second refresh, which the tick test covers. It is left out so that only
    // refreshes caused by the semaphore or the panel size are counted.
    if (mode != 0) views.emplace_back(clock.ms, mode);
  };
  CoreHooks.Controls_SyncTabPage = [&] { ++syncs; };
  int step = 0;
  clock.on_sleep = [&](FakeClock& k) {
    // Exact comparison works because the loop sleeps in steps of 2 ms, so virtual time lands on
    // each of these values. A different sleep length could step over them, and the step counter
    // checked at the end shows that the script reached its last change.
    if (k.ms == 100) AppState.GuiRefreshSemaphore.Release(3);
    if (k.ms == 500) AppState.PanelWidth = 300, step = 1;           // width: refresh
    if (k.ms == 600) AppState.PanelHeight = 200, step = 2;          // height only: none
    if (k.ms == 700) AppState.CurrentTab = 5, AppState.PanelHeight = 210, step = 3;  // speed graph: refresh
    if (k.ms >= 800) AppState.ExitFlag = 1;
  };
  vk::Core_RunGuiService(clock);
  ASSERT_EQ(views.size(), 5u);
  // Three signals give three refreshes of the visible tab, about 20 ms apart.
  for (int i = 0; i < 3; ++i) {
    // Refresh i must fall in its own window: 100 to 120 ms, 120 to 140 ms and 140 to 160 ms.
    // Signals that pile up are thus worked off one by one, neither merged nor handled all at once.
    EXPECT_EQ(views[i].second, 1);
    EXPECT_GE(views[i].first, 100 + 20 * i);
    EXPECT_LE(views[i].first, 100 + 20 * (i + 1));
  }
  // As many as the semaphore refreshes, so the two refreshes for a panel size do not synchronise
  // the tab page.
  EXPECT_EQ(syncs, 3);
  EXPECT_EQ(views[3].second, 2);
  // The width change at 500 ms is noticed within two passes of 2 ms.
  EXPECT_LE(views[3].first, 504);
  EXPECT_EQ(views[4].second, 2);
  // The height change at 600 ms on tab 0 must cause nothing. The fifth refresh therefore belongs
  // to the change at 700 ms, where tab 5 is showing.
  EXPECT_GE(views[4].first, 700);
  EXPECT_EQ(step, 3);
}

TEST_F(CoreTest, GuiServiceTrayIconTries) {
  for (int succeed_at : {3, 0}) {  // 0: never
    SCOPED_TRACE(succeed_at);
    AppState.ExitFlag = 1;  // one pass after the start-up steps
    FakeClock clock;
    int tries = 0;
    // Tries count from 1, so a succeed_at of 0 matches no try and the icon fails each time.
    CoreHooks.Tray_AddIcon = [&] { return ++tries == succeed_at ? 1 : 0; };
    vk::Core_RunGuiService(clock);
    // Each failed try is followed by a wait of 200 ms. Success on try 3 gives 2 waits, 400 ms, and
    // giving up after 10 tries gives 10 waits, 2000 ms.
    const int expected = succeed_at ? succeed_at : 10;
    EXPECT_EQ(tries, expected);
    int waited = 0;
    // Only sleeps of 200 ms are summed, which keeps the loop's own short sleep out of the total.
    for (uint32_t s : clock.sleeps) waited += s == 200 ? 200 : 0;
    EXPECT_EQ(waited, (succeed_at ? succeed_at - 1 : 10) * 200);
  }
}

TEST_F(CoreTest, GuiServiceThreadStartFailureIsFatal) {
  struct Case {
    vk::CoreThread failing;
    const char* text;
  };
  const Case cases[] = {
      {vk::CoreThread::Tracker, "Ошибка запуска потока\nобновления трекеров!"},
      {vk::CoreThread::PeerInfo, "Ошибка запуска потока\nсбора информации о пирах!"},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    std::vector<std::string> fatal;
    int ticks = 0;
    CoreHooks.StartThread = [&](vk::CoreThread t) { return t != c.failing; };
    CoreHooks.App_FatalError = [&](const std::string& text) { fatal.push_back(text); };
    CoreHooks.Torrent_AddActiveSeconds = [&](int64_t) { ++ticks; };
    StopAt(clock, 5'000);
    vk::Core_RunGuiService(clock);
    EXPECT_EQ(fatal, std::vector<std::string>{c.text});
    EXPECT_EQ(ticks, 0) << "the loop never started";
  }
}

// --- network thread -------------------------------------------------------------------

// Passes and sleeps of the network loop with a scripted I/O pass.
struct NetRun {
  std::vector<int> moved;  // result of each pass; missing entries are 0
  std::vector<std::pair<size_t, uint32_t>> sleeps;  // after pass n (1-based), ms
  size_t passes = 0;
};

void RunNet(NetRun& r, size_t max_passes) {
  FakeClock clock;
  CoreHooks.Peer_RunIoRound = [&](vk::NetContextRec&, uint8_t*) -> uint8_t {
    ++r.passes;
    // The flag is raised inside the pass, yet the loop still makes the sleep that belongs to that
    // pass. This is why the expected lists include one for the last pass.
    if (r.passes >= max_passes) AppState.ExitFlag = 1;
    return r.passes <= r.moved.size() ? static_cast<uint8_t>(r.moved[r.passes - 1]) : 0;
  };
  clock.on_sleep = [&](FakeClock& k) {
    // Sleeps before the first pass are left out, namely the 200 ms wait at the start of the
    // thread. The clock has already stored the current sleep, so back() is the one being made.
    if (r.passes > 0) r.sleeps.emplace_back(r.passes, k.sleeps.back());
  };
  vk::Core_RunNetwork(clock);
}

TEST_F(CoreTest, NetworkSleepsByBusyPasses) {
  struct Case {
    const char* name;
    std::vector<int> moved;
    size_t passes;
    std::vector<std::pair<size_t, uint32_t>> sleeps;
  };
  // The sleep comes with an idle pass, and its length depends on the run of busy passes just
  // before it: up to 2 give 20 ms, 3 or 4 give 10 ms, 5 or more give 2 ms. For "3 busy", passes 1
  // to 3 move data without a sleep and idle pass 4 sleeps 10 ms.
  const Case cases[] = {
      {"idle", {0, 0, 0}, 3, {{1, 20}, {2, 20}, {3, 20}}},
      {"2 busy", {1, 1, 0}, 3, {{3, 20}}},
      {"3 busy", {1, 1, 1, 0}, 4, {{4, 10}}},
      {"4 busy", {1, 1, 1, 1, 0}, 5, {{5, 10}}},
      {"5 busy", {1, 1, 1, 1, 1, 0}, 6, {{6, 2}}},
      // A run of 12 busy passes: after its sleep the thread runs 11 more
      // passes without sleeping, then sleeps again.
      {"12 busy", std::vector<int>(12, 1), 25, {{13, 2}, {25, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState.ExitFlag = 0;
    NetRun r;
    r.moved = c.moved;
    RunNet(r, c.passes);
    EXPECT_EQ(r.sleeps, c.sleeps);
  }
}

TEST_F(CoreTest, NetworkSleepsAfter1000BusyPasses) {
  NetRun r;
  // More busy results than passes are scripted, so no idle pass can cause a sleep. The one seen
  // after pass 1001 comes from the limit on an unbroken busy run, and it is the short 2 ms one.
  r.moved.assign(1005, 1);
  RunNet(r, 1002);
  ASSERT_FALSE(r.sleeps.empty());
  EXPECT_EQ(r.sleeps.front(), std::make_pair(size_t{1001}, 2u));
}

TEST_F(CoreTest, NetworkPerSecondStepsFollowSharedClock) {
  FakeClock clock;
  std::vector<std::string> calls;
  // Far from what the fake clock reports, so the value 5000 in the first call proves that ctx.Now
  // comes from SharedClock and not from LocalNow.
  vk::SharedClock = 5000;
  // SetUp and TearDown do not touch Settings, so this test puts the port back itself.
  const uint16_t saved_port = vk::Settings.Port;
  {
    std::lock_guard<vk::Mutex> lock(vk::Settings.SettingsMutex);
    vk::Settings.Port = 4321;
    vk::Settings.SettingsChanged = 1;
  }
  int pass = 0;
  CoreHooks.Peer_SyncTorrents = [&](vk::NetContextRec& ctx, int64_t busiest, uint8_t mode) {
    EXPECT_EQ(ctx.Settings.Port, 4321);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(vk::CoreState.NetContextPtr.load(), &ctx);
    calls.push_back("sync " + std::to_string(ctx.Now) + " " + std::to_string(busiest));
  };
  CoreHooks.Peer_AdvanceTimers = [&](int64_t e, vk::NetContextRec&) { calls.push_back("timers " + std::to_string(e)); };
  CoreHooks.PeerIO_RefillRateBudgets = [&](vk::NetContextRec&) { calls.push_back("refill"); };
  CoreHooks.Pex_Tick = [&](vk::NetContextRec&) { calls.push_back("pex"); };
  CoreHooks.Peer_RunIoRound = [&](vk::NetContextRec&, uint8_t* buf) -> uint8_t {
    EXPECT_NE(buf, nullptr);
    ++pass;
    // Changed during a pass, so the per-second steps that react to it run before a later pass.
    // Moving on by 2 must give timers 2, and the set-back in pass 6 must give no timer step at
    // all.
    if (pass == 3) vk::SharedClock = 5002;  // two seconds on
    if (pass == 6) vk::SharedClock = 4000;  // set back
    if (pass == 8) AppState.ExitFlag = 1;
    return pass <= 2 ? 1 : 0;  // two busy passes before the first tick
  };
  CoreHooks.SavePiece_SavePartialPieces = [&](vk::NetContextRec&, uint8_t at_exit) {
    calls.push_back("save " + std::to_string(at_exit));
  };
  CoreHooks.Net_SaveAndStopTorrents = [&](vk::NetContextRec&) {
    // Called with TorrentListMutex held: another thread cannot take it.
    bool other_got = true;
    // The probe needs its own thread because try_lock on the thread that may already own the mutex
    // gives no reliable answer. Joining it at once settles other_got before it is read.
    std::thread([&] {
      other_got = vk::TorrentListMutex.try_lock();
      if (other_got) vk::TorrentListMutex.unlock();
    }).join();
    calls.push_back(other_got ? "stop unlocked" : "stop");
  };
  // The first synchronisation already sees the clock.
  vk::Core_RunNetwork(clock);
  // The first call is the synchronisation before any tick. At 5002 the value 2 after the time is
  // the run of two busy passes, and the timers get the 2 elapsed seconds. At 4000 the timers are
  // skipped, but synchronisation, refill and pex still run. The partial pieces are saved before
  // the torrents are stopped.
  EXPECT_EQ(calls, (std::vector<std::string>{"sync 5000 0", "sync 5002 2", "timers 2", "refill", "pex", "sync 4000 0",
                                             "refill", "pex", "save 1", "stop"}));
  EXPECT_EQ(vk::Settings.SettingsChanged, 0);
  EXPECT_EQ(vk::CoreState.NetContextPtr.load(), nullptr);
  EXPECT_EQ(clock.sleeps.front(), 200u) << "the thread waits 200 ms before it starts";
  vk::Settings.Port = saved_port;
}

TEST_F(CoreTest, NetworkHandsListenServerEventsOver) {
  plat::Net_Init();
  // Port 0 lets the system pick a free port, so the test cannot collide with one in use. The real
  // number is read back for the clients.
  plat::NetServer server = plat::Server_Open(0, plat::Net_InetAddr("127.0.0.1"));
  ASSERT_NE(server, 0u);
  const uint16_t port = plat::Server_Port(server);
  vk::CoreState.ListenServer = server;

  const int kClients = 3;
  std::vector<plat::NetConn> clients;
  int64_t sent = 0;
  for (int i = 0; i < kClients; ++i) {
    plat::NetConn c = plat::Tcp_Connect(plat::Net_InetAddr("127.0.0.1"), port);
    ASSERT_NE(c, 0u);
    // Each client sends its own letter and its own length, 100, 101 and 102 bytes or 303 in all,
    // so a lost or repeated block shows up in the total.
    std::string msg(100 + i, static_cast<char>('a' + i));
    ASSERT_EQ(plat::Conn_Send(c, msg.data(), static_cast<int64_t>(msg.size())), static_cast<int64_t>(msg.size()));
    sent += static_cast<int64_t>(msg.size());
    clients.push_back(c);
  }

  FakeClock clock;
  // Real sockets need real time to deliver, and virtual sleeps alone would spin through the loop
  // without waiting.
  clock.real_sleep = true;
  int64_t received = 0;
  int disconnects = 0, events_this_pass = 0, max_events = 0;
  bool closed = false;
  const uint64_t start = plat::Time_MonotonicMs();
  CoreHooks.Peer_OnServerData = [&](plat::NetConn, const uint8_t* data, int64_t n, vk::NetContextRec&) {
    received += n;
    ++events_this_pass;
    EXPECT_TRUE(data[0] >= 'a' && data[0] < 'a' + kClients);
  };
  CoreHooks.Peer_OnServerDisconnect = [&](vk::NetContextRec&, plat::NetConn) { ++disconnects, ++events_this_pass; };
  CoreHooks.Peer_RunIoRound = [&](vk::NetContextRec& ctx, uint8_t*) -> uint8_t {
    // Takes the number of events handed over since the previous pass and starts a new count. The
    // largest one is checked against the limit of 4 at the end.
    max_events = std::max(max_events, events_this_pass);
    events_this_pass = 0;
    // Closes one client only when all bytes have arrived, so the disconnect cannot overtake data
    // still on its way.
    if (received == sent && !closed) {
      plat::Conn_Close(clients[0]);
      closed = true;
    }
    // The 3 s limit is in real time and lies below the watchdog's 5 s. A missing event then ends
    // in failed expectations with their numbers and not in the end of the whole program.
    if ((closed && disconnects == 1) || plat::Time_MonotonicMs() - start > 3000) {
      EXPECT_EQ(ctx.RawBytesIn, sent);
      AppState.ExitFlag = 1;
    }
    return 0;
  };
  RunBounded("network loop", [&] { vk::Core_RunNetwork(clock); });
  EXPECT_EQ(received, sent);
  EXPECT_EQ(disconnects, 1);
  EXPECT_LE(max_events, 4);
  for (size_t i = 1; i < clients.size(); ++i) plat::Conn_Close(clients[i]);
  vk::CoreState.ListenServer = 0;
  plat::Server_Close(server);
}

// --- the hold point (real threads) -----------------------------------------------------

struct NetThread {
  FakeClock clock;
  std::atomic<int64_t> passes{0};
  // True only while the fake pass runs. A holder that reads true here has been let in while the
  // network thread was still at work.
  std::atomic<bool> in_pass{false};
  std::thread thread;

  // Returns once the first pass has run, or after about 5 s. A hold asked for before the thread is
  // running would get 0, so the tests depend on this wait. The hook is set before the thread
  // starts because the loop reads it without a lock here.
  void Start() {
    clock.real_sleep = true;
    CoreHooks.Peer_RunIoRound = [this](vk::NetContextRec&, uint8_t*) -> uint8_t {
      in_pass = true;
      ++passes;
      in_pass = false;
      return 0;
    };
    thread = std::thread([this] { vk::Core_RunNetwork(clock); });
    for (int i = 0; i < 5000 && passes.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Has to be called before the object goes away: the thread uses the clock and counters in it,
  // and destroying a std::thread that is still joinable ends the program.
  void Stop() {
    AppState.ExitFlag = 1;
    RunBounded("network thread end", [this] { thread.join(); });
  }
};

TEST_F(CoreTest, HoldPointStopsTheNetworkThreadBetweenPasses) {
  EXPECT_EQ(vk::Core_HoldNetworkThread(), 0) << "no thread, no hold";
  NetThread net;
  net.Start();
  ASSERT_GT(net.passes.load(), 0);

  uint8_t got = 0;
  RunBounded("hold", [&] { got = vk::Core_HoldNetworkThread(); });
  ASSERT_EQ(got, 1);
  EXPECT_FALSE(net.in_pass.load());
  // With about a millisecond of real sleep for each pass, a thread that was not held would get
  // through many passes in the 30 ms below, so an unchanged count is a meaningful sign.
  const int64_t frozen = net.passes.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(net.passes.load(), frozen) << "held: no pass runs";
  vk::Core_ReleaseNetworkThread();
  for (int i = 0; i < 2000 && net.passes.load() == frozen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(net.passes.load(), frozen) << "released: the passes go on";

  net.Stop();
  EXPECT_EQ(vk::Core_HoldNetworkThread(), 0) << "ended thread, no hold";
}

TEST_F(CoreTest, HoldPointHoldersTakeTurnsWithoutDeadlock) {
  NetThread net;
  net.Start();
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0}, mid_pass{0}, held{0};
  auto holder = [&] {
    for (int i = 0; i < 100; ++i) {
      // Lives for one turn of the loop and is destroyed after the counter below has gone down
      // again, so the next holder finds inside at 0.
      vk::NetThreadHold hold;
      if (!hold.Held()) continue;
      ++held;
      // fetch_add returns the value before the addition, so anything but 0 means that another
      // holder is in at the same time.
      if (inside.fetch_add(1) != 0) ++overlaps;
      if (net.in_pass.load()) ++mid_pass;
      // A holder may take locks while it holds the thread.
      { std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex); }
      inside.fetch_sub(1);
    }
  };
  RunBounded("holders", [&] {
    std::thread a(holder), b(holder);
    a.join();
    b.join();
  });
  // Two threads with 100 turns each. The network thread runs throughout, so no attempt may come
  // back without a hold.
  EXPECT_EQ(held.load(), 200);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(mid_pass.load(), 0);

  // A holder racing the end of the thread gets 1 or 0, never a hang.
  std::atomic<bool> stop{false};
  std::thread racer([&] {
    while (!stop) {
      // Only a result of 1 may be released, since 0 means that nothing was held.
      if (vk::Core_HoldNetworkThread() == 1) vk::Core_ReleaseNetworkThread();
    }
  });
  net.Stop();
  // Set after the network thread has ended, so the racer also asks for holds while the thread is
  // going away and after it has gone.
  stop = true;
  RunBounded("racing holder", [&] { racer.join(); });
}

// --- tracker thread ------------------------------------------------------------------

vk::AnnounceJobRec Job(const std::string& key, const std::string& url, uint8_t event, int32_t queued = 0) {
  vk::AnnounceJobRec j;
  j.TorrentKey = key;
  j.Request.Url = url;
  // Only the job's own Event is filled in. Request.Event is left for the tracker to copy when it
  // takes the job, which the tests check afterwards.
  j.Event = event;
  j.QueuedTime = queued;
  return j;
}

// Slot fakes: a slot per job; "udp://dead" does not open.
struct TrackerFakes {
  int steps = 0, handled = 0, closed = 0;
  std::vector<int64_t> handled_at;  // virtual ms
  bool add_fails = false;
  // Must be set before the loop runs, because the finished-slots hook reads the time through it.
  FakeClock* clock = nullptr;

  void Install() {
    CoreHooks.TrackerIO_AddSlot = [this](std::list<vk::TrackerSlotRec>& slots, const vk::AnnounceJobRec& job) {
      // A result of 0 means that no slot was made, which the tracker answers by handing the job
      // back.
      if (add_fails) return 0;
      vk::TrackerSlotRec& s = slots.emplace_back();
      s.TorrentKey = job.TorrentKey;
      s.Request = job.Request;
      return 1;
    };
    CoreHooks.TrackerIO_OpenConnection = [](vk::TrackerSlotRec& s) -> uint64_t {
      // 0 stands for a connection that did not open. 77 is simply a recognisable handle that a
      // test looks for in the slot.
      return s.Request.Url == "udp://dead" ? 0 : 77;
    };
    // Returns 0 as soon as a slot has the same torrent, address and event. The event is compared
    // with the slot's Request.Event, so a match depends on the tracker having copied it into the
    // request first.
    CoreHooks.TrackerIO_IsJobUnassigned = [](const std::list<vk::TrackerSlotRec>& slots, const vk::AnnounceJobRec& j) {
      for (const auto& s : slots)
        if (s.TorrentKey == j.TorrentKey && s.Request.Url == j.Request.Url && s.Request.Event == j.Event) return 0;
      return 1;
    };
    CoreHooks.TrackerIO_StepSlots = [this](std::list<vk::TrackerSlotRec>&, int32_t) { ++steps; };
    CoreHooks.TrackerIO_HandleFinishedSlots = [this](std::list<vk::TrackerSlotRec>&, int32_t) {
      ++handled;
      handled_at.push_back(clock->ms);
    };
    CoreHooks.TrackerIO_CloseSlot = [this](vk::TrackerSlotRec&) { ++closed; };
  }
};

TEST_F(CoreTest, TrackerStepsEvery200msAndWorksEveryFifthPass) {
  FakeClock clock;
  TrackerFakes f;
  f.clock = &clock;
  f.Install();
  vk::SharedClock = 1000;
  // At time 1000 the first two jobs are taken, one with a working address and one that does not
  // open. The third was queued at 1100, later than now, and is removed.
  vk::NetShared.AnnounceQueue = {Job("aa", "http://t/a", 1, 1000), Job("bb", "udp://dead", 1, 1000),
                                 Job("cc", "http://t/c", 1, 1100)};  // 100 s ahead: the clock went back
  clock.on_sleep = [&](FakeClock& k) {
    // Both flags are needed for the final round. ExitFlag alone leaves the loop running, so that
    // stopped announces can still be queued.
    if (k.ms == 5000) AppState.ExitFlag = 1, vk::NetShared.StopAnnouncesQueued = 1;
  };
  vk::TrackerThreadRec t;
  RunBounded("tracker", [&] { vk::Core_RunTracker(t, clock); });

  // 25 passes of 200 ms, a work round on every fifth, then the final round.
  EXPECT_EQ(f.steps, 26);
  ASSERT_GE(f.handled_at.size(), 5u);
  // The round counter starts at 0, so the fifth pass is the first work round. Four sleeps of 200
  // ms come before it, which gives 800 ms, and the next ones follow at 1800, 2800 and so on.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(f.handled_at[i], 800 + 1000 * static_cast<int64_t>(i));
  for (uint32_t s : clock.sleeps) EXPECT_EQ(s, 200u);
  EXPECT_EQ(t.State, 2);
  // The first round opened the two jobs in time; the one from the future went.
  EXPECT_EQ(vk::NetShared.AnnounceQueue.size(), 2u);
  for (const auto& j : vk::NetShared.AnnounceQueue) {
    EXPECT_EQ(j.Taken, 1);
    EXPECT_EQ(j.Request.Event, 1);
  }
  EXPECT_EQ(f.closed, 2) << "the final round drops every slot that is not a stopped announce";
  EXPECT_TRUE(t.Slots.empty());
}

TEST_F(CoreTest, TrackerOpensSlotsAndHandsBackWhatItCannotStart) {
  FakeClock clock;
  TrackerFakes f;
  f.clock = &clock;
  f.Install();
  vk::SharedClock = 2000;
  vk::TrackerThreadRec t;
  t.Round = 4;  // the first pass is a work round
  int pass = 0;
  std::vector<vk::TrackerSlotRec> opened;
  clock.on_sleep = [&](FakeClock&) {
    ++pass;
    if (pass == 1) {
      // Copied now because the final round empties the slot list before the loop returns.
      opened.assign(t.Slots.begin(), t.Slots.end());
      f.add_fails = true;  // no slot for the next job
      std::lock_guard<vk::Mutex> lock(vk::NetShared.AnnounceQueueMutex);
      vk::NetShared.AnnounceQueue.push_back(Job("dd", "http://t/d", 3, 2000));
      vk::NetShared.AnnounceQueue.push_back(Job("aa", "http://t/a", 1, 2000));  // a slot works on it already
    }
    // Pass 6 is the second work round. "dd" was taken there, got no slot and must be back with
    // Taken 0, while the second "aa" was dropped as a duplicate. Slots are allowed again from
    // here, so the round in pass 11 can serve "dd".
    if (pass == 6) {
      std::lock_guard<vk::Mutex> lock(vk::NetShared.AnnounceQueueMutex);
      EXPECT_EQ(vk::NetShared.AnnounceQueue.back().TorrentKey, "dd");
      EXPECT_EQ(vk::NetShared.AnnounceQueue.back().Taken, 0) << "handed back for a later round";
      f.add_fails = false;
    }
    if (pass == 11) AppState.ExitFlag = 1, vk::NetShared.StopAnnouncesQueued = 1;
  };
  vk::NetShared.AnnounceQueue = {Job("aa", "http://t/a", 1, 2000), Job("bb", "udp://dead", 1, 2000)};
  RunBounded("tracker", [&] { vk::Core_RunTracker(t, clock); });

  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].State, vk::kSlotConnect);
  EXPECT_EQ(opened[0].Conn, 77u) << "the slot keeps its connection";
  // Both times come from SharedClock, set to 2000 above.
  EXPECT_EQ(opened[0].StartTime, 2000);
  EXPECT_EQ(opened[0].StateTime, 2000);
  EXPECT_EQ(opened[1].State, vk::kSlotUnreachable);
  EXPECT_EQ(opened[1].Message, "Хост не найден!");
  // The duplicate of a served job is gone; "dd" got its slot in the round
  // after it was handed back.
  std::vector<std::string> keys;
  for (const auto& j : vk::NetShared.AnnounceQueue) keys.push_back(j.TorrentKey);
  EXPECT_EQ(keys, (std::vector<std::string>{"aa", "bb", "dd"}));
  EXPECT_EQ(vk::NetShared.AnnounceQueue.back().Taken, 1);
  EXPECT_EQ(vk::NetShared.AnnounceQueue.back().Request.Event, 3);
}

TEST_F(CoreTest, TrackerTakesNoJobsWhileOver100Slots) {
  FakeClock clock;
  TrackerFakes f;
  f.clock = &clock;
  f.Install();
  vk::TrackerThreadRec t;
  t.Round = 4;
  for (int i = 0; i < 101; ++i) t.Slots.emplace_back().Request.Event = 1;
  vk::NetShared.AnnounceQueue = {Job("aa", "http://t/a", 1)};
  // A value the tracker does not set, so the check fails if the callback never gets to read the
  // mark.
  uint8_t taken = 9;
  clock.on_sleep = [&](FakeClock& k) {
    if (k.ms == 2000) AppState.ExitFlag = 1;  // no StopAnnouncesQueued: the loop goes on
    if (k.ms == 4000) {
      taken = vk::NetShared.AnnounceQueue.front().Taken;
      vk::NetShared.StopAnnouncesQueued = 1;
    }
  };
  RunBounded("tracker", [&] { vk::Core_RunTracker(t, clock); });
  EXPECT_EQ(taken, 0) << "waits for a free slot";
  // Sleeps up to 4000 ms make 20 passes, and the final round adds one more step.
  EXPECT_EQ(f.steps, 21) << "the open slots are stepped on every pass, also after ExitFlag alone";
}

TEST_F(CoreTest, TrackerTakesOnlyAsManyJobsAsFitIn100Slots) {
  FakeClock clock;
  TrackerFakes f;
  f.clock = &clock;
  f.Install();
  vk::TrackerThreadRec t;
  t.Round = 4;
  for (int i = 0; i < 97; ++i) t.Slots.emplace_back().Request.Event = 1;
  for (int i = 0; i < 6; ++i) vk::NetShared.AnnounceQueue.push_back(Job("k" + std::to_string(i), "http://t/a", 1));
  std::vector<size_t> slots_after;
  std::vector<std::vector<uint8_t>> taken_after;
  clock.on_sleep = [&](FakeClock& k) {
    // With Round at 4 the work rounds run at 0, 1000 and 2000 ms. The sleep right after each one
    // ends at 200, 1200 and 2200 ms.
    if (k.ms % 1000 != 200) return;  // after each work round
    slots_after.push_back(t.Slots.size());
    auto& marks = taken_after.emplace_back();
    for (const auto& j : vk::NetShared.AnnounceQueue) marks.push_back(j.Taken);
    // Done after the marks are recorded. 97 slots take 3 of the 6 jobs to reach 100, removing two
    // leaves 98, and the next round takes 2 more. The third round finds no room, so the last job
    // stays untaken.
    if (k.ms == 200) t.Slots.erase(t.Slots.begin(), std::next(t.Slots.begin(), 2));  // two slots end
    if (k.ms == 2200) AppState.ExitFlag = 1, vk::NetShared.StopAnnouncesQueued = 1;
  };
  RunBounded("tracker", [&] { vk::Core_RunTracker(t, clock); });
  ASSERT_GE(slots_after.size(), 3u);
  EXPECT_EQ(slots_after[0], 100u);
  EXPECT_EQ(taken_after[0], (std::vector<uint8_t>{1, 1, 1, 0, 0, 0})) << "the rest wait, untaken";
  EXPECT_EQ(slots_after[1], 100u);
  EXPECT_EQ(taken_after[1], (std::vector<uint8_t>{1, 1, 1, 1, 1, 0})) << "in queue order as slots free";
  EXPECT_EQ(slots_after[2], 100u);
  EXPECT_EQ(taken_after[2], taken_after[1]);
}

TEST_F(CoreTest, TrackerFinalRoundEndsWhenNoStoppedAnnounceIsLeft) {
  struct Case {
    const char* name;
    int finish_after;  // rounds after which the stopped slot finishes; -1 never
    int passes;        // passes from the final round on
  };
  const Case cases[] = {{"stopped announce done after 3 rounds", 3, 3},
                        {"stopped announce never done", -1, vk::kTrackerFinalPasses}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState.ExitFlag = 1;
    vk::NetShared.StopAnnouncesQueued = 1;
    FakeClock clock;
    TrackerFakes f;
    f.clock = &clock;
    f.Install();
    int rounds = 0;
    // Replaces the fake, so it has to follow Install. Removing the slot directly leaves the closed
    // counter alone, and a finish_after of -1 never equals the rising round count.
    CoreHooks.TrackerIO_HandleFinishedSlots = [&](std::list<vk::TrackerSlotRec>& slots, int32_t) {
      if (++rounds == c.finish_after) slots.remove_if([](const auto& s) { return s.Request.Event == 2; });
    };
    vk::TrackerThreadRec t;
    t.Slots.emplace_back().Request.Event = 2;  // "stopped"
    t.Slots.emplace_back().Request.Event = 1;
    vk::NetShared.AnnounceQueue = {Job("aa", "http://t/a", 1)};
    RunBounded("tracker", [&] { vk::Core_RunTracker(t, clock); });
    EXPECT_EQ(t.State, 2);
    // Only the slot with event 1 is closed. Had the queued job been given a slot in the final
    // round, the count would be 2.
    EXPECT_EQ(f.closed, 1);
    EXPECT_EQ(static_cast<int>(clock.sleeps.size()), c.passes);
  }
}

// --- peer-information thread --------------------------------------------------------

vk::TorrentRec& AddTorrentWithRows(const std::string& key, std::vector<std::string> ips) {
  vk::TorrentRec& t = vk::Torrents.Items.emplace_back();
  t.Meta.InfoHashHex = key;
  for (const auto& ip : ips) t.Swarm.PeerRows.emplace_back().IpText = ip;
  return t;
}

void QueueRequest(const std::string& key, const std::string& ip, uint8_t taken = 0) {
  std::lock_guard<vk::Mutex> lock(vk::NetShared.PeerInfoMutex);
  const int32_t last_octet = std::stoi(ip.substr(ip.rfind('.') + 1));
  vk::NetShared.PeerInfoQueue.push_back(vk::PeerInfoRequestRec{key, ip, last_octet, taken});
}

// Polls for at least 3 s and returns false if entries remain. The lock is dropped before each
// sleep so that the worker can get at the queue.
bool WaitQueueEmpty() {
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard<vk::Mutex> lock(vk::NetShared.PeerInfoMutex);
      if (vk::NetShared.PeerInfoQueue.empty()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_F(CoreTest, PeerInfoResolvesQueuedRowsThroughTheCache) {
  AddTorrentWithRows("k1", {"10.0.0.1", "10.0.0.22"});
  AddTorrentWithRows("k2", {"10.0.0.1"});
  std::atomic<int> lookups{0};
  CoreHooks.Net_ReverseLookup = [&](const std::string& ip) {
    ++lookups;
    return ip == "10.0.0.1" ? std::string("host.example.ru") : std::string();
  };
  CoreHooks.FlagIcon_LookupCountry = [](vk::FlagQueryRec& q) {
    if (q.Host.empty()) return 0;
    q.FlagSlot = 12;
    q.Country = "Россия";
    return 0;
  };
  FakeClock clock;
  std::thread th([&] { vk::Core_RunPeerInfo(clock); });

  // Already marked as taken and for a torrent that does not exist. It must leave the queue without
  // a lookup, or the count of 2 below would not hold.
  QueueRequest("k9", "10.0.0.5", 1);  // a stale entry from an earlier round
  QueueRequest("k1", "10.0.0.1");
  QueueRequest("k1", "10.0.0.22");
  QueueRequest("k2", "10.0.0.1");
  // One release for four entries: a single wake has to work through the whole queue.
  vk::NetShared.PeerInfoSemaphore.Release();
  EXPECT_TRUE(WaitQueueEmpty());

  // The flag is set before the release. In the other order the thread could wake, see no reason to
  // end and wait again with no further signal to come.
  AppState.ExitFlag = 1;
  vk::NetShared.PeerInfoSemaphore.Release();
  RunBounded("peer-information thread", [&] { th.join(); });

  std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
  const auto& r1 = vk::Torrents.Items.front().Swarm.PeerRows;
  EXPECT_EQ(r1.front().HostName, "host.example.ru");
  EXPECT_EQ(r1.front().FlagSlot, 12);
  EXPECT_EQ(r1.front().CountryName, "Россия");
  EXPECT_EQ(r1.back().HostName, "10.0.0.22") << "no name: the address stands in";
  // The flag hook writes nothing without a host name, so the slot keeps the value that marks no
  // flag.
  EXPECT_EQ(r1.back().FlagSlot, 0xFFFF);
  const auto& r2 = vk::Torrents.Items.back().Swarm.PeerRows;
  EXPECT_EQ(r2.front().HostName, "host.example.ru") << "answered from the cache";
  EXPECT_EQ(r2.front().CountryName, "Россия");
  EXPECT_EQ(lookups.load(), 2);
  ASSERT_EQ(vk::CoreState.HostCache.size(), 1u) << "names that do not resolve are not cached";
  EXPECT_EQ(vk::CoreState.HostCache.front().HostName, "host.example.ru");
}

TEST_F(CoreTest, PeerInfoCacheKeepsTheNewest1000) {
  // Fills the cache to its limit with "h0" at the front and "h999" at the back. A new name goes in
  // at the front and pushes out "h999", which leaves "h998" last and the size at 1000.
  for (int i = 0; i < 1000; ++i)
    vk::CoreState.HostCache.push_back(vk::HostCacheRec{1000 + i, -1, "h" + std::to_string(i), ""});
  AddTorrentWithRows("k1", {"10.0.0.1"});
  CoreHooks.Net_ReverseLookup = [](const std::string&) { return std::string("new.host"); };
  FakeClock clock;
  std::thread th([&] { vk::Core_RunPeerInfo(clock); });
  QueueRequest("k1", "10.0.0.1");
  vk::NetShared.PeerInfoSemaphore.Release();
  EXPECT_TRUE(WaitQueueEmpty());
  AppState.ExitFlag = 1;
  vk::NetShared.PeerInfoSemaphore.Release();
  RunBounded("peer-information thread", [&] { th.join(); });
  ASSERT_EQ(vk::CoreState.HostCache.size(), 1000u);
  EXPECT_EQ(vk::CoreState.HostCache.front().HostName, "new.host");
  EXPECT_EQ(vk::CoreState.HostCache.back().HostName, "h998") << "the oldest went";
}

TEST_F(CoreTest, PeerInfoThreadEndsWhenWokenAfterExit) {
  FakeClock clock;
  std::atomic<bool> ended{false};
  std::thread th([&] {
    vk::Core_RunPeerInfo(clock);
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ended.load()) << "it waits on its semaphore";
  AppState.ExitFlag = 1;
  vk::NetShared.PeerInfoSemaphore.Release();
  RunBounded("peer-information thread", [&] { th.join(); });
  EXPECT_TRUE(ended.load());
}

// --- thread start and join ---------------------------------------------------------

TEST_F(CoreTest, WorkerThreadStartsAndJoinsCooperatively) {
  // The peer-information thread with the real clock: it waits for its
  // semaphore and ends on ExitFlag.
  ASSERT_TRUE(vk::Core_StartWorkerThread(vk::CoreThread::PeerInfo));
  EXPECT_EQ(AppState.PeerInfoRunning.load(), 1);
  // A join that times out returns false and leaves the thread running with its handle intact, so
  // the call below can join it again once it has been told to end.
  EXPECT_FALSE(vk::Core_JoinWorkerThread(vk::CoreThread::PeerInfo, 20)) << "still waiting on its semaphore";
  AppState.ExitFlag = 1;
  vk::NetShared.PeerInfoSemaphore.Release();
  EXPECT_TRUE(vk::Core_JoinWorkerThread(vk::CoreThread::PeerInfo, 2000));
  EXPECT_EQ(AppState.PeerInfoRunning.load(), 0);
  EXPECT_FALSE(AppState.PeerInfoThreadHandle.joinable());
}

}  // namespace
