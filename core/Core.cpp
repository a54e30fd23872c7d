// The worker threads and the shared clock.
#include "core/Core.h"

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "core/Constant.h"
#include "core/Neighbours.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "core/TorrentInfo.h"
#include "platform/msgbox.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "peer/BlockPeer.h"
#include "peer/ExProtocol.h"
#include "peer/Peer.h"
#include "peer/Peer_IO.h"
#include "peer/ut_pex.h"
#include "tracker/Tracker.h"
#include "tracker/Tracker_IO.h"
#include "transfer/Peer_Torrent.h"
#include "transfer/SavePiece.h"

namespace vk {

AppStateRec::AppStateRec() {
  for (auto& slot : IconSlots) slot.store(-1, std::memory_order_relaxed);
}

AppStateRec AppState;
NetContextRec NetContext;
CoreStateRec CoreState;
// Filled during static initialisation. Core_RealHooks only stores functions; the other globals are
// not touched until a hook is called.
CoreHooksRec CoreHooks = Core_RealHooks();

namespace {

class SystemClock final : public CoreClock {
 public:
  int32_t LocalNow() override { return plat::Time_LocalNow(); }
  void SleepMs(uint32_t ms) override { plat::Time_SleepMs(ms); }
};

bool Exiting() { return AppState.ExitFlag.load(std::memory_order_acquire) != 0; }

// The real hook ends the process, but a replaced or empty one returns, so callers must still
// return after this call.
void Fatal(const std::string& text) {
  if (CoreHooks.App_FatalError) CoreHooks.App_FatalError(text);
}

void Log(const std::string& text, int image) {
  if (CoreHooks.LogList_Append) CoreHooks.LogList_Append(text, image);
}

bool StartThread(CoreThread which) { return CoreHooks.StartThread ? CoreHooks.StartThread(which) : true; }

// Like Sync_TryLockMutexTimeout, but its 2 ms waits go through the clock.
bool TryLock(Mutex& m, uint16_t timeout_ms, CoreClock& clock) {
  // 100 ms gives 51 tries with a 2 ms sleep after each failed one; a timeout of 0 still tries
  // once.
  unsigned tries = timeout_ms / 2u + 1u;
  for (unsigned i = 0; i < tries; ++i) {
    if (m.try_lock()) return true;
    clock.SleepMs(2);
  }
  return false;
}

// Holds pointers into AppState, so a copy, such as the one the new thread captures, still acts on
// the shared handle and flag.
struct ThreadSlot {
  std::thread* handle;
  std::atomic<uint8_t>* running;
  void (*entry)();
  plat::ThreadPriority priority;
};

ThreadSlot SlotOf(CoreThread which) {
  using P = plat::ThreadPriority;
  switch (which) {
    case CoreThread::Loader:
      return {&AppState.LoaderThreadHandle, &AppState.LoaderRunning, Torrent_LoadAllThread, P::BelowNormal};
    case CoreThread::GuiService:
      return {&AppState.GuiServiceThreadHandle, &AppState.GuiServiceRunning, Core_GuiServiceThread, P::BelowNormal};
    case CoreThread::Tracker:
      return {&AppState.TrackerThreadHandle, &AppState.TrackerRunning, Core_TrackerThread, P::BelowNormal};
    case CoreThread::PeerInfo:
      return {&AppState.PeerInfoThreadHandle, &AppState.PeerInfoRunning, Core_PeerInfoThread, P::BelowNormal};
    case CoreThread::Network:
      break;
  }
  // Reached for Network, whose case breaks out of the switch, so that the function returns on
  // every path.
  return {&AppState.NetworkThreadHandle, &AppState.NetworkRunning, Core_NetworkThread, P::Normal};
}

// --- the hold point -------------------------------------------------------------

struct NetHoldState {
  // Handshake between a holder and the network thread: the holder sets requested, the thread
  // answers with held and sleeps until requested is cleared. active and held are read and written
  // only under m.
  std::mutex m;
  std::condition_variable cv;
  bool active = false;                 // the network loop runs and can be held
  // Atomic so that the network loop can test it on each pass without taking m.
  std::atomic<bool> requested{false};  // a holder waits for the hold point
  bool held = false;                   // the network thread waits at the hold point
};
NetHoldState g_hold;

void HoldSetActive(bool on) {
  {
    // Changed under the mutex, or a holder that has just tested its condition could go to sleep
    // and miss the change.
    std::lock_guard<std::mutex> lock(g_hold.m);
    g_hold.active = on;
  }
  g_hold.cv.notify_all();
}

// Network thread, between two passes, holding no mutex.
void HoldPoint() {
  if (!g_hold.requested.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> lock(g_hold.m);
  // Tested again under the lock, because the request may have been withdrawn since the quick look
  // above.
  if (!g_hold.requested.load(std::memory_order_relaxed)) return;
  g_hold.held = true;
  g_hold.cv.notify_all();
  g_hold.cv.wait(lock, [] { return !g_hold.requested.load(std::memory_order_relaxed); });
  g_hold.held = false;
  lock.unlock();
  // Wakes a second holder, which may not ask until held is false again.
  g_hold.cv.notify_all();
}

}  // namespace

CoreClock& Core_SystemClock() {
  static SystemClock clock;
  return clock;
}

namespace {

// The connections a pass reads itself: the outgoing peers of the torrents
// it serves (incoming ones come through the listen server).
std::vector<plat::NetConn> OutgoingConns(NetContextRec& ctx) {
  std::vector<plat::NetConn> conns;
  for (const NetTorrentRec& t : ctx.Torrents.Items) {
    // Only active torrents with a state from kStateDownloading to kStatePaused, both included,
    // count as served.
    if (t.State < kStateDownloading || t.State > kStatePaused || !Torrent_IsActive(t.Flags)) continue;
    for (const PeerRec& p : t.Peers.Items)
      if (p.Conn && p.ConnKind == kConnOutgoing) conns.push_back(p.Conn);
  }
  return conns;
}

}  // namespace

// Hooks not assigned here keep the defaults of CoreHooksRec, which is why each call site tests its
// hook before using it.
CoreHooksRec Core_RealHooks() {
  CoreHooksRec h;
  h.StartThread = Core_StartWorkerThread;
  h.App_FatalError = [](const std::string& text) {
    plat::Ui_MessageBox(kTitle, text, plat::MB_IconError);
    // Leaves at once without running static destructors; destroying a std::thread that is still
    // joinable would call std::terminate.
    std::_Exit(0);
  };
  h.LogList_Append = [](const std::string& text, int image) {
    if (TorrentEnv.LogList_Append) TorrentEnv.LogList_Append(text, image);
  };
  h.Torrent_AddActiveSeconds = vk::Torrent_AddActiveSeconds;
  h.Tracker_ScheduleAnnounces = vk::Tracker_ScheduleAnnounces;
  h.BlockPeer_ExpireBans = [](int32_t now) { vk::BlockPeer_ExpireBans(now); };
  h.TorrentInfo_Save = vk::TorrentInfo_Save;
  h.TrackerIO_AddSlot = vk::TrackerIO_AddSlot;
  h.TrackerIO_OpenConnection = vk::TrackerIO_OpenConnection;
  h.TrackerIO_StepSlots = vk::TrackerIO_StepSlots;
  h.TrackerIO_HandleFinishedSlots = vk::TrackerIO_HandleFinishedSlots;
  h.TrackerIO_IsJobUnassigned = vk::TrackerIO_IsJobUnassigned;
  h.TrackerIO_CloseSlot = vk::TrackerIO_CloseSlot;
  h.Net_ReverseLookup = vk::Net_ReverseLookup;
  h.BlockPeer_LoadIpFilter = [] { vk::BlockPeer_LoadIpFilter(); };

  h.Peer_SyncTorrents = [](NetContextRec& ctx, int64_t busiest, uint8_t) { vk::Peer_SyncTorrents(ctx, busiest); };
  h.Peer_RunIoRound = vk::Peer_RunIoRound;
  // One hook does two jobs: it advances the peer timers and then expires the pending incoming
  // connections.
  h.Peer_AdvanceTimers = [](int64_t elapsed, NetContextRec& ctx) {
    vk::Peer_AdvanceTimers(elapsed, ctx);
    vk::Peer_ExpirePendingIncoming(ctx);
  };
  h.PeerIO_RefillRateBudgets = [](NetContextRec& ctx) { vk::PeerIO_RefillRateBudgets(ctx); };
  h.Pex_Tick = [](NetContextRec& ctx) {
    vk::Pex_Tick(ctx.Settings.PeerSettings.Pex, ctx.Torrents, [&ctx](NetTorrentRec& t) {
      // Peer_QueueMessage is given no peer, only the context, so the cursors must point at the
      // receiver before the call. Both are put back afterwards, because the code around this hook
      // may be using them.
      const auto saved = t.Peers.Cursor;
      vk::Pex_SendForTorrent(t.Peers, [&](PeerRec& peer, std::unique_ptr<uint8_t[]> block, int32_t length) {
        // The callback gets a reference while the cursor is an iterator, so the list is searched
        // for the element with the same address.
        for (auto it = t.Peers.begin(); it != t.Peers.end(); ++it)
          if (&*it == &peer) {
            const auto saved_torrent = ctx.Torrents.Cursor;
            for (auto ti = ctx.Torrents.begin(); ti != ctx.Torrents.end(); ++ti)
              if (&*ti == &t) ctx.Torrents.Cursor = ti;
            t.Peers.Cursor = it;
            vk::Peer_QueueMessage(ctx, std::move(block), length);
            ctx.Torrents.Cursor = saved_torrent;
            break;
          }
      });
      t.Peers.Cursor = saved;
    });
  };
  h.Peer_OnServerData = vk::Peer_OnServerData;
  h.Peer_OnServerDisconnect = vk::Peer_OnServerDisconnect;
  h.Peer_OnServerConnect = vk::Peer_OnServerConnect;
  h.SavePiece_SavePartialPieces = [](NetContextRec& ctx, uint8_t at_exit) {
    vk::SavePiece_SavePartialPieces(ctx, at_exit);
  };
  h.Net_SaveAndStopTorrents = vk::Net_SaveAndStopTorrents;
  h.Net_IdleWait = [](NetContextRec& ctx, uint32_t ms) {
    const std::vector<plat::NetConn> conns = OutgoingConns(ctx);
    plat::Net_WaitReadable(conns.data(), conns.size(), CoreState.ListenServer.load(), static_cast<int>(ms));
  };
  h.Net_PassBegin = [](NetContextRec& ctx) {
    const std::vector<plat::NetConn> conns = OutgoingConns(ctx);
    plat::Net_PassBegin(conns.data(), conns.size(), CoreState.ListenServer.load());
  };
  return h;
}

// Calls for the same thread must not overlap, since the handle is tested and replaced without a
// lock.
bool Core_StartWorkerThread(CoreThread which) {
  ThreadSlot s = SlotOf(which);
  // A thread that ran before is done with (each runs once per start).
  if (s.handle->joinable()) {
    if (s.running->load() != 0) return false;
    // Assigning to a std::thread that is still joinable would terminate the program, so the
    // finished one is joined first.
    s.handle->join();
  }
  // Set before the thread exists. Otherwise a Core_JoinWorkerThread right after the start could
  // read 0 and join without its time limit.
  s.running->store(1);
  try {
    *s.handle = std::thread([s] {
      plat::Thread_SetCurrentPriority(s.priority);
      s.entry();
      s.running->store(0);
    });
  } catch (const std::system_error&) {
    s.running->store(0);
    return false;
  }
  return true;
}

// The flag is polled because std::thread has no timed join. With a timeout of 5 it sleeps at 0, 2
// and 4 and gives up at 6. After false the thread is still joinable, so the call can be repeated.
bool Core_JoinWorkerThread(CoreThread which, uint32_t timeout_ms) {
  ThreadSlot s = SlotOf(which);
  if (!s.handle->joinable()) return true;
  for (uint32_t waited = 0; s.running->load() != 0; waited += 2) {
    if (waited >= timeout_ms) return false;
    plat::Time_SleepMs(2);
  }
  s.handle->join();
  return true;
}

// --- GUI service thread -------------------------------------------------------------

void Core_GuiServiceThread() { Core_RunGuiService(Core_SystemClock()); }

// Runs in passes of about 2 ms and derives slower rhythms by counting them: a requested refresh is
// looked for every 10 passes, the clock is read every 100, and the torrent information is saved
// every 120 one-second ticks. It also starts the tracker and peer-information threads, and
// publishes the SharedClock value that paces the network loop.
void Core_RunGuiService(CoreClock& clock) {
  int32_t last_second = clock.LocalNow();
  int32_t refresh_count = 0, pass_count = 0, save_count = 0;
  int16_t panel_w = 0, panel_h = 0;

  for (int i = 0; i < kTrayIconTries; ++i) {
    // A missing hook ends the tries at once, and so does success. When all tries fail the thread
    // goes on without the icon.
    if (!CoreHooks.Tray_AddIcon || CoreHooks.Tray_AddIcon() != 0) break;
    clock.SleepMs(200);
  }
  if (!StartThread(CoreThread::Tracker)) {
    Fatal("Ошибка запуска потока\nобновления трекеров!");
    return;
  }
  if (!StartThread(CoreThread::PeerInfo)) {
    Fatal("Ошибка запуска потока\nсбора информации о пирах!");
    return;
  }

  for (;;) {
    if (refresh_count >= 10) {
      if (AppState.GuiRefreshSemaphore.TryAcquire()) {
        if (CoreHooks.OutGui_RefreshView) CoreHooks.OutGui_RefreshView(1);
        if (CoreHooks.Controls_SyncTabPage) CoreHooks.Controls_SyncTabPage();
      }
      // Reset even when nothing was requested, so the next look comes 10 passes later.
      refresh_count = 0;
    }
    ++refresh_count;

    const int16_t w = AppState.PanelWidth.load(std::memory_order_relaxed);
    const int16_t h = AppState.PanelHeight.load(std::memory_order_relaxed);
    if (w != panel_w || h != panel_h) {
      // A change of width alone refreshes on any tab, a change of height only on tab 5. Going from
      // 300x200 to 300x250 on tab 2 refreshes nothing, but the new size is still remembered.
      if (AppState.CurrentTab.load(std::memory_order_relaxed) == 5 || h == panel_h) {
        if (CoreHooks.OutGui_RefreshView) CoreHooks.OutGui_RefreshView(2);
      }
      panel_w = w;
      panel_h = h;
    }

    if (pass_count >= 100) {
      pass_count = 0;
      const int32_t now = clock.LocalNow();
      if (now != last_second) {
        int64_t elapsed = static_cast<int64_t>(now) - last_second;
        if (elapsed < 0) elapsed = 0;  // the clock was set back
        // After a long stall or a clock set forward, an hour's jump counts as 4 seconds of active
        // and announce time.
        if (elapsed > 4) elapsed = 4;
        // Stored before the hooks run, so they see the new second, and stored even when the clock
        // went back and the tick work is skipped.
        SharedClock.store(now, std::memory_order_release);
        if (elapsed > 0) {
          if (CoreHooks.Torrent_AddActiveSeconds) CoreHooks.Torrent_AddActiveSeconds(elapsed);
          if (CoreHooks.Tracker_ScheduleAnnounces) CoreHooks.Tracker_ScheduleAnnounces(elapsed);
          if (CoreHooks.OutGui_UpdateSpeedStats) CoreHooks.OutGui_UpdateSpeedStats();
          if (CoreHooks.OutGui_RefreshView) CoreHooks.OutGui_RefreshView(0);
          if (CoreHooks.OutGui_UpdateTrayIcon) CoreHooks.OutGui_UpdateTrayIcon();
          if (CoreHooks.OutGui_UpdateStatusBar) CoreHooks.OutGui_UpdateStatusBar();
          if (CoreHooks.BlockPeer_ExpireBans) CoreHooks.BlockPeer_ExpireBans(now);
          // Counts ticks rather than seconds: a tick that covers 4 seconds still adds one.
          if (++save_count >= 120) {
            save_count = 0;
            if (CoreHooks.TorrentInfo_Save && CoreHooks.TorrentInfo_Save() == 0) {
              Log(Log_FormatTimeStamp() + kMsgTorrentInfoSaveFailed, kLogImageSaveError);
              save_count = 100;  // again in 20 ticks
            }
          }
        }
        last_second = now;
      }
    }
    ++pass_count;
    if (Exiting()) return;
    clock.SleepMs(2);
  }
}

// --- network thread ---------------------------------------------------------------

uint8_t Core_HoldNetworkThread() {
  std::unique_lock<std::mutex> lock(g_hold.m);
  // Wait for an earlier holder to be done and the thread to have left.
  g_hold.cv.wait(lock, [] { return !g_hold.active || (!g_hold.requested.load() && !g_hold.held); });
  // Without a running loop nobody would answer the request, so it is not made.
  if (!g_hold.active || CoreState.NetContextPtr.load() == nullptr) return 0;
  g_hold.requested.store(true, std::memory_order_release);
  g_hold.cv.wait(lock, [] { return g_hold.held || !g_hold.active; });
  if (!g_hold.held) {
    // The thread ended on its way to the hold point.
    g_hold.requested.store(false);
    lock.unlock();
    g_hold.cv.notify_all();
    return 0;
  }
  return 1;
}

void Core_ReleaseNetworkThread() {
  {
    std::lock_guard<std::mutex> lock(g_hold.m);
    // Cleared under the mutex, so the network thread cannot miss it between testing the condition
    // and falling asleep.
    g_hold.requested.store(false, std::memory_order_release);
  }
  g_hold.cv.notify_all();
}

void Core_NetworkThread() { Core_RunNetwork(Core_SystemClock()); }

// Each pass handles the listen server's events, runs one I/O round for the peers, flushes what was
// queued and then decides whether to wait. Once SharedClock has changed, the per-second work
// follows. The exit flag and the hold point are looked at only at the end of a pass, when no event
// is half handled.
void Core_RunNetwork(CoreClock& clock) {
  NetContextRec& ctx = NetContext;
  // The context is published before the loop is declared active, because a holder needs both.
  CoreState.NetContextPtr.store(&ctx);
  HoldSetActive(true);
  clock.SleepMs(200);

  std::unique_ptr<uint8_t[]> buffer;
  for (int i = 0; i < 8 && !buffer; ++i) {
    buffer.reset(new (std::nothrow) uint8_t[kNetReceiveBufferSize]);
    if (!buffer) clock.SleepMs(100);
  }
  if (!buffer) {
    HoldSetActive(false);
    CoreState.NetContextPtr.store(nullptr);
    Fatal("Ошибка Network-потока!");
    return;
  }

  {
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    // The cast copies just the SettingsRec part. The change flag is cleared under the same lock,
    // so a change made later under that lock sets it again and is not lost.
    ctx.Settings = static_cast<const SettingsRec&>(Settings);
    Settings.SettingsChanged = 0;
  }
  ctx.Now = SharedClock.load(std::memory_order_acquire);
  if (CoreHooks.Peer_SyncTorrents) CoreHooks.Peer_SyncTorrents(ctx, 0, 0);
  int32_t last_second = SharedClock.load(std::memory_order_acquire);
  // busy counts the passes in a row that were not idle, busiest is the longest such run in the
  // current second, and hold_off is the number of coming passes that skip the wait.
  int64_t busy = 0, busiest = 0, hold_off = 0;

  for (;;) {
    if (CoreHooks.Net_PassBegin) CoreHooks.Net_PassBegin(ctx);
    int handled = 0;  // data and close events
    bool batch_full = false;
    if (plat::NetServer server = CoreState.ListenServer.load()) {
      // One readiness query for the batch. An accept reads nothing and
      // takes no place of the batch: a flood of them never holds back the
      // data of connections that came before.
      for (int round = 0; round < kNetServerAcceptRounds; ++round) {
        // If 3 events of a full first batch were accepts, the next round has room for exactly 3
        // more. A full batch without accepts leaves no room, and the loop ends.
        const int room = kNetServerEventsPerPass - handled;
        plat::NetServerEvent events[kNetServerEventsPerPass];
        const int got = plat::Server_PollEvents(server, events, room, 0);
        int accepts = 0;
        for (int i = 0; i < got; ++i) {
          const plat::NetServerEvent& ev = events[i];
          if (ev.kind == plat::NetServerEventKind::Connect) {
            ++accepts;
            if (CoreHooks.Peer_OnServerConnect) CoreHooks.Peer_OnServerConnect(ctx, ev.conn);
            continue;
          }
          ++handled;
          if (ev.kind == plat::NetServerEventKind::Closed) {
            if (CoreHooks.Peer_OnServerDisconnect) CoreHooks.Peer_OnServerDisconnect(ctx, ev.conn);
          } else if (ev.kind == plat::NetServerEventKind::Data) {
            // One buffer serves every read here and the I/O round below, so a handler must use or
            // copy the bytes before it returns.
            int64_t n = plat::Conn_Receive(ev.conn, buffer.get(), kNetMaxServerRead);
            if (n >= 1 && n <= kNetMaxServerRead) {
              ctx.RawBytesIn += n;
              if (CoreHooks.Peer_OnServerData) CoreHooks.Peer_OnServerData(ev.conn, buffer.get(), n, ctx);
            }
          }
        }
        batch_full = got >= room;
        if (!batch_full || accepts == 0) break;
      }
    }

    // Recorded before busy can be reset further down, or the run that just ended would be lost.
    if (busy > busiest) busiest = busy;
    if (hold_off > 0) --hold_off;

    const uint8_t moved = CoreHooks.Peer_RunIoRound ? CoreHooks.Peer_RunIoRound(ctx, buffer.get()) : 0;
    // What the pass sent leaves now, one system call per connection.
    plat::Net_FlushQueued();

    // A full batch means more events may be waiting, so it prevents idling. Even so, after 1000
    // busy passes in a row one counts as idle, which ends the run.
    const bool idle = ((!moved || hold_off > 0) && !batch_full) || busy >= 1000;
    if (idle) {
      if (hold_off <= 0) {
        // After a run of 12 busy passes hold_off becomes 12. The count drops at the start of each
        // pass, so 11 passes go by without a wait and the twelfth may wait again. Runs shorter
        // than 10 give 0, and then each idle pass waits.
        hold_off = busiest >= 10 ? busiest : 0;
        // busy still holds the run that just ended: more than 4 passes give a 2 ms wait, 3 or 4
        // give 10 ms, fewer give 20 ms.
        const uint32_t ms = busy > 4 ? 2 : busy >= 3 ? 10 : 20;
        if (CoreHooks.Net_IdleWait) CoreHooks.Net_IdleWait(ctx, ms);
        else clock.SleepMs(ms);
      }
      busy = 0;
    } else {
      ++busy;
    }

    const int32_t now = SharedClock.load(std::memory_order_acquire);
    // Any change counts, also a clock set back. The sync and the budget refill then still run, but
    // the timers are not advanced by a negative time.
    if (now != last_second) {
      ctx.Now = now;
      if (CoreHooks.Peer_SyncTorrents) CoreHooks.Peer_SyncTorrents(ctx, busiest, 0);
      if (now > last_second && CoreHooks.Peer_AdvanceTimers)
        CoreHooks.Peer_AdvanceTimers(static_cast<int64_t>(now) - last_second, ctx);
      if (CoreHooks.PeerIO_RefillRateBudgets) CoreHooks.PeerIO_RefillRateBudgets(ctx);
      if (CoreHooks.Pex_Tick) CoreHooks.Pex_Tick(ctx);
      // Reset only after the sync has been given the value.
      busiest = 0;
      last_second = now;
    }

    // Tested before the hold point, so a thread that is ending does not park. A holder already
    // waiting is woken by HoldSetActive(false) below and gets 0.
    if (Exiting()) break;
    HoldPoint();
  }

  // No holder may come in from here on.
  HoldSetActive(false);
  if (CoreHooks.SavePiece_SavePartialPieces) CoreHooks.SavePiece_SavePartialPieces(ctx, 1);
  // If the list stays locked for about 800 ms, this step is skipped rather than blocking the
  // shut-down.
  if (TryLock(TorrentListMutex, 800, clock)) {
    if (CoreHooks.Net_SaveAndStopTorrents) CoreHooks.Net_SaveAndStopTorrents(ctx);
    TorrentListMutex.unlock();
  }
  // Withdrawn before the context is emptied, so nobody picks up a pointer to it in between.
  CoreState.NetContextPtr.store(nullptr);
  ctx.Clear();
}

// --- tracker thread ------------------------------------------------------------------

namespace {

bool IsJobUnassigned(const std::list<TrackerSlotRec>& slots, const AnnounceJobRec& job) {
  return CoreHooks.TrackerIO_IsJobUnassigned ? CoreHooks.TrackerIO_IsJobUnassigned(slots, job) != 0 : true;
}

void CloseSlot(TrackerSlotRec& slot) {
  if (CoreHooks.TrackerIO_CloseSlot) CoreHooks.TrackerIO_CloseSlot(slot);
}

// Takes only as many jobs as there is room for within kTrackerMaxSlots; the
// others stay queued, untaken, for a later round.
void TakeQueuedJobs(TrackerThreadRec& t, CoreClock& clock) {
  // StartList is empty whenever this is called, so without the lock no job starts in this round.
  if (!TryLock(NetShared.AnnounceQueueMutex, 100, clock)) return;
  auto& queue = NetShared.AnnounceQueue;
  if (!queue.empty()) {
    t.StartList.clear();
    t.ClockCopy = SharedClock.load(std::memory_order_acquire);
    // With the clock at 1000, a job queued at 1061 is dropped unless a slot works on it, while one
    // queued at 1060 stays.
    const int64_t limit = static_cast<int64_t>(t.ClockCopy) + 60;
    // The comparison keeps the unsigned subtraction from wrapping when there are already too many
    // slots.
    size_t room = t.Slots.size() < kTrackerMaxSlots ? kTrackerMaxSlots - t.Slots.size() : 0;
    for (auto it = queue.begin(); it != queue.end();) {
      // A job from more than a minute ahead: the clock went back.
      if (it->QueuedTime > limit && IsJobUnassigned(t.Slots, *it)) {
        it = queue.erase(it);
        continue;
      }
      if (it->Taken == 0 && t.StartList.size() < room) {
        // Set before the job is copied to StartList, so the slot made from the copy carries the
        // event as well.
        it->Request.Event = it->Event;
        it->Taken = 1;
        if (IsJobUnassigned(t.Slots, *it)) {
          // The original stays in the queue, marked as taken; HandBackJobs relies on finding it
          // there.
          t.StartList.push_back(*it);
        } else {
          it = queue.erase(it);  // a slot already works on the same announce
          continue;
        }
      }
      ++it;
    }
  }
  NetShared.AnnounceQueueMutex.unlock();
}

void OpenSlots(TrackerThreadRec& t) {
  t.ClockCopy = SharedClock.load(std::memory_order_acquire);
  for (auto it = t.StartList.begin(); it != t.StartList.end();) {
    // A job that gets no slot stays in StartList, and the caller hands it back.
    if (!CoreHooks.TrackerIO_AddSlot || CoreHooks.TrackerIO_AddSlot(t.Slots, *it) == 0) {
      ++it;
      continue;
    }
    // Relies on TrackerIO_AddSlot having put the new slot at the end of the list.
    TrackerSlotRec& slot = t.Slots.back();
    const uint64_t conn = CoreHooks.TrackerIO_OpenConnection ? CoreHooks.TrackerIO_OpenConnection(slot) : 0;
    slot.Conn = conn;
    if (conn != 0) {
      slot.State = kSlotConnect;
      slot.StartTime = slot.StateTime = SharedClock.load(std::memory_order_acquire);
    } else {
      // A failed open keeps its slot, with a state and a message, so the failure is left to the
      // slot hooks instead of vanishing here.
      slot.State = kSlotUnreachable;
      slot.Message = kMsgTrackerHostNotFound;
    }
    it = t.StartList.erase(it);
  }
}

// Jobs whose slot could not be had go back to the queue for a later round.
// The lock is waited for: a job left marked as taken without a slot would
// never be announced again.
void HandBackJobs(TrackerThreadRec& t) {
  {
    std::lock_guard<Mutex> lock(NetShared.AnnounceQueueMutex);
    for (AnnounceJobRec& job : NetShared.AnnounceQueue) {
      for (auto it = t.StartList.begin(); it != t.StartList.end(); ++it) {
        if (it->Event == job.Event && it->TorrentKey == job.TorrentKey && it->Request.Url == job.Request.Url) {
          // Each copy frees one queue entry and is then gone, so equal jobs are matched one to
          // one. The break is needed because the erase invalidates the iterator.
          t.StartList.erase(it);
          job.Taken = 0;
          break;
        }
      }
    }
  }
  t.StartList.clear();
}

bool AnyStoppedSlot(const TrackerThreadRec& t) {
  for (const TrackerSlotRec& s : t.Slots)
    if (s.Request.Event == kEventStopped) return true;
  return false;
}

}  // namespace

void Core_TrackerThread() {
  TrackerThreadRec t;
  Core_RunTracker(t, Core_SystemClock());
  // The run can end with slots still open, for instance when the final passes are used up.
  for (TrackerSlotRec& s : t.Slots) CloseSlot(s);
}

// State goes from 0, normal work, to 1, sending the last stop announces, to 2, the end. Slots are
// stepped on every pass of about 200 ms. The queue is served on every fifth pass while State is 0,
// so about once a second, and on each pass in State 1.
void Core_RunTracker(TrackerThreadRec& t, CoreClock& clock) {
  t.ClockCopy = SharedClock.load(std::memory_order_acquire);
  for (;;) {
    // Exit alone is not enough: the thread carries on normally until the stop announces are
    // queued. Slots for other events are then closed, which makes room for them.
    if (t.State == 0 && NetShared.StopAnnouncesQueued.load() == 1 && Exiting()) {
      t.State = 1;
      for (auto it = t.Slots.begin(); it != t.Slots.end();) {
        if (it->Request.Event != kEventStopped) {
          CloseSlot(*it);
          it = t.Slots.erase(it);
        } else {
          ++it;
        }
      }
    }

    if (t.Round >= 4 || t.State == 1) {
      t.Round = 0;
      if (t.Slots.size() <= kTrackerMaxSlots) {
        TakeQueuedJobs(t, clock);
        if (!t.StartList.empty()) OpenSlots(t);
        if (!t.StartList.empty()) HandBackJobs(t);
      }
      t.ClockCopy = SharedClock.load(std::memory_order_acquire);
      if (CoreHooks.TrackerIO_HandleFinishedSlots) CoreHooks.TrackerIO_HandleFinishedSlots(t.Slots, t.ClockCopy);
      if (t.State == 1) {
        // The queue was served just above, so stop jobs taken in this pass already have their
        // slots when this looks for them. The pass limit keeps a silent tracker from delaying the
        // exit for good.
        if (!AnyStoppedSlot(t) || ++t.FinalPasses >= kTrackerFinalPasses) t.State = 2;
      }
    } else {
      ++t.Round;
    }

    if (CoreHooks.TrackerIO_StepSlots) CoreHooks.TrackerIO_StepSlots(t.Slots, t.ClockCopy);
    clock.SleepMs(200);
    if (t.State == 2) return;
  }
}

// --- peer-information thread --------------------------------------------------------

void Core_PeerInfoThread() { Core_RunPeerInfo(Core_SystemClock()); }

namespace {

// Takes the next request off the queue into req. 0 = the queue is empty,
// 1 = req holds the next one (it may be empty when only stale entries were
// left), -1 = the lock was not had.
int TakeRequest(PeerInfoRequestRec& req, CoreClock& clock) {
  // Entries marked as taken are discarded on sight, so only one thread may take requests; a second
  // would delete the one being resolved.
  if (!TryLock(NetShared.PeerInfoMutex, 100, clock)) return -1;
  auto& queue = NetShared.PeerInfoQueue;
  if (queue.empty()) {
    NetShared.PeerInfoMutex.unlock();
    return 0;
  }
  for (auto it = queue.begin(); it != queue.end();) {
    if (it->Taken == 1) {
      it = queue.erase(it);  // left over from an earlier request
      continue;
    }
    req.TorrentKey = it->TorrentKey;
    req.IpText = it->IpText;
    req.Ip = it->Ip;
    // Marked but left in the queue until DropRequest removes it after the work is done.
    it->Taken = 1;
    break;
  }
  NetShared.PeerInfoMutex.unlock();
  return 1;
}

// Resolves one request. false when the thread must end.
bool ResolveRequest(const PeerInfoRequestRec& req, CoreClock& clock) {
  std::string host;
  int32_t flag = -1;
  std::string country;
  bool hit = false;
  if (TryLock(TorrentListMutex, 800, clock)) {
    auto& cache = CoreState.HostCache;
    // New entries go in at the front, so the back holds the oldest. Making room before the search
    // keeps the later push within kHostCacheMax.
    if (cache.size() >= kHostCacheMax) cache.pop_back();
    for (const HostCacheRec& c : cache) {
      if (c.Ip != req.Ip) continue;
      if (!c.HostName.empty()) {
        hit = true;
        host = c.HostName;
        flag = c.FlagSlot;
        country = c.CountryName;
      }
      break;
    }
    // Released before the reverse lookup, which can take long and would otherwise block the users
    // of the torrent list.
    TorrentListMutex.unlock();
    if (!hit) {
      host = CoreHooks.Net_ReverseLookup ? CoreHooks.Net_ReverseLookup(req.IpText) : std::string();
      FlagQueryRec q;
      q.Host = host;
      q.Ip = req.Ip;
      if (CoreHooks.FlagIcon_LookupCountry) CoreHooks.FlagIcon_LookupCountry(q);
      flag = q.FlagSlot;
      country = q.Country;
      // Only found names are cached, so an address without one is looked up again on the next
      // request.
      if (!host.empty() && TryLock(TorrentListMutex, 800, clock)) {
        cache.push_front(HostCacheRec{req.Ip, flag, host, country});
        TorrentListMutex.unlock();
      }
    }
  } else {
    host = req.IpText;
  }
  // The address stands in for a missing name only after the caching step, so the cache does not
  // take it for a host name.
  if (host.empty()) host = req.IpText;
  if (Exiting()) return false;

  if (TryLock(TorrentListMutex, 200, clock)) {
    for (TorrentRec& t : Torrents.Items) {
      // Torrent and row are searched by key and address, because either may have gone while the
      // mutex was free. Without a match the result is simply not shown.
      if (t.Meta.InfoHashHex != req.TorrentKey) continue;
      for (PeerRowRec& row : t.Swarm.PeerRows) {
        if (row.IpText != req.IpText) continue;
        row.HostName = host;
        // A flag of -1 is stored as 65535 in the unsigned field.
        row.FlagSlot = static_cast<uint16_t>(flag);
        row.CountryName = country;
        break;
      }
      break;
    }
    TorrentListMutex.unlock();
  }
  return true;
}

void DropRequest(const PeerInfoRequestRec& req, CoreClock& clock) {
  // If the lock is not had, the entry stays marked as taken and a later TakeRequest deletes it.
  if (!TryLock(NetShared.PeerInfoMutex, 800, clock)) return;
  auto& queue = NetShared.PeerInfoQueue;
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    // Testing Taken spares an equal request that was queued again in the meantime.
    if (it->Taken == 1 && it->TorrentKey == req.TorrentKey && it->IpText == req.IpText) {
      queue.erase(it);
      break;
    }
  }
  NetShared.PeerInfoMutex.unlock();
}

}  // namespace

void Core_RunPeerInfo(CoreClock& clock) {
  for (;;) {
    // Blocks without a time limit, so a shut-down must release the semaphore after setting the
    // exit flag.
    NetShared.PeerInfoSemaphore.Acquire();
    if (Exiting()) return;
    // One wake-up drains the whole queue. Surplus releases then find it empty, pause 32 ms and
    // return to the semaphore.
    for (;;) {
      if (Exiting()) return;
      PeerInfoRequestRec req;
      int taken = TakeRequest(req, clock);
      if (taken < 0) {
        clock.SleepMs(2);
        continue;
      }
      if (taken == 0) {
        clock.SleepMs(32);
        break;
      }
      if (!req.TorrentKey.empty() && !req.IpText.empty() && !ResolveRequest(req, clock)) return;
      DropRequest(req, clock);
    }
  }
}

}  // namespace vk
