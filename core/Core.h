// The program's spine: the application-wide state blocks, the worker
// threads (GUI service, network, tracker, peer information) around the
// shared clock, the network thread's hold point, and the start-up loader.
//
// Every thread body takes a CoreClock so that tests can drive many seconds
// without waiting; the thread entries pass the platform's clock. What the
// threads call in other subsystems goes through CoreHooks: Core_RealHooks()
// wires the calls that exist, an empty hook does nothing (or gives the
// default stated beside it).
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include "core/Semaphore.h"
#include "core/Structures.h"
#include "platform/net.h"

namespace vk {

// --- clock ------------------------------------------------------------------

class CoreClock {
 public:
  virtual int32_t LocalNow() = 0;  // local time in whole seconds
  virtual void SleepMs(uint32_t ms) = 0;

 protected:
  ~CoreClock() = default;
};
// plat::Time_LocalNow and plat::Time_SleepMs.
CoreClock& Core_SystemClock();

// --- state blocks -------------------------------------------------------------

enum class CoreThread : uint8_t { Loader, GuiService, Tracker, PeerInfo, Network };

inline constexpr int kIconSlotCount = 130;
inline constexpr int kFlagSlotFirst = 10;

// The application state the worker threads share. One instance, AppState.
struct AppStateRec {
  AppStateRec();
  AppStateRec(const AppStateRec&) = delete;
  AppStateRec& operator=(const AppStateRec&) = delete;

  MainWinState MainWin;  // the values of "MainWin.dat"
  std::thread LoaderThreadHandle;
  std::thread GuiServiceThreadHandle;
  std::thread TrackerThreadHandle;
  std::thread PeerInfoThreadHandle;
  std::thread NetworkThreadHandle;
  // 1 from the start of a thread until its body has returned.
  std::atomic<uint8_t> LoaderRunning{0};
  std::atomic<uint8_t> GuiServiceRunning{0};
  std::atomic<uint8_t> TrackerRunning{0};
  std::atomic<uint8_t> PeerInfoRunning{0};
  std::atomic<uint8_t> NetworkRunning{0};

  std::string SysFilesFolder;  // ends in "\"
  // 0 while running; 1 from the moment shut-down starts. Every worker loop
  // ends on it; it never goes back.
  std::atomic<uint8_t> ExitFlag{0};
  std::atomic<uint8_t> CurrentTab{0};  // visible detail tab, 5 = speed graph
  std::atomic<int16_t> PanelWidth{0};  // client size of the detail tab pages
  std::atomic<int16_t> PanelHeight{0};
  Semaphore GuiRefreshSemaphore{2};  // wakes an immediate refresh of the visible tab
  // The tray balloon on show (1) and one waiting to be shown (1).
  std::atomic<uint8_t> BalloonShown{0};
  std::atomic<uint8_t> BalloonPending{0};
  // Image-list indexes of the state icons (0..7) and the country flags
  // (10..115); -1 = none.
  std::array<std::atomic<int32_t>, kIconSlotCount> IconSlots;
};
extern AppStateRec AppState;

// The network thread's context (Structures.h); one instance.
extern NetContextRec NetContext;

// The traffic and status block, as far as the threads use it.
struct CoreStateRec {
  std::atomic<NetContextRec*> NetContextPtr{nullptr};  // set while the network thread runs
  // The listen server the network thread polls (0 = none); the listen-port
  // code replaces it.
  std::atomic<plat::NetServer> ListenServer{0};
  std::list<HostCacheRec> HostCache;  // newest first, at most 1000; under TorrentListMutex

  // Traffic figures the network thread publishes once a second; the GUI
  // service thread takes and zeroes the pending counters.
  std::atomic<int32_t> PendingDownBytes{0};
  std::atomic<int32_t> PendingUpBytes{0};
  std::atomic<int32_t> PendingRawInBytes{0};
  std::atomic<int32_t> PendingRawOutBytes{0};
  std::atomic<int32_t> PayloadDownSpeed{0};
  std::atomic<int32_t> PayloadUpSpeed{0};
  std::list<int32_t> PayloadDownSamples;  // network thread only
  std::list<int32_t> PayloadUpSamples;
  std::atomic<uint16_t> NetLoopRate{0};
  // 0 nothing yet, 1 active torrents but no incoming peer, 2 an incoming
  // peer is connected, 3 no listening port.
  std::atomic<uint8_t> PortStatus{0};
  // Raised by the speed-limit dialog when the global limits change: the
  // network thread empties its global budgets when it next takes the
  // limits over, so that the new limits start from nothing used.
  std::atomic<uint8_t> GlobalBudgetReset{0};
};
extern CoreStateRec CoreState;

// NetShared (Structures.h) lives with the tracker client.
extern NetSharedRec NetShared;

// --- hooks into the other subsystems ------------------------------------------

struct CoreHooksRec {
  // Starts a worker thread (Core_StartWorkerThread); empty: nothing is
  // started and the start counts as done. false = could not be created.
  std::function<bool(CoreThread which)> StartThread;
  // A fatal failure: error box titled kTitle with the text, then the process
  // ends at once with exit code 0. Empty: nothing (the caller returns).
  std::function<void(const std::string& text)> App_FatalError;
  // A line at the end of the log list (control 12) with an image.
  std::function<void(const std::string& text, int image)> LogList_Append;

  // --- GUI service thread ---
  // Adds tray icon 2 of main window 2 with image 17; non-zero when it was
  // added. Empty: added.
  std::function<int()> Tray_AddIcon;
  std::function<void(int mode)> OutGui_RefreshView;  // 0 all, 1 visible tab, 2 resize
  std::function<void()> Controls_SyncTabPage;
  std::function<void(int64_t elapsed)> Torrent_AddActiveSeconds;
  std::function<void(int64_t elapsed)> Tracker_ScheduleAnnounces;
  std::function<void()> OutGui_UpdateSpeedStats;
  std::function<void()> OutGui_UpdateTrayIcon;
  std::function<void()> OutGui_UpdateStatusBar;
  std::function<void(int32_t now)> BlockPeer_ExpireBans;
  std::function<int()> TorrentInfo_Save;  // empty: saved

  // --- network thread ---
  std::function<void(NetContextRec& ctx, int64_t busiest, uint8_t mode)> Peer_SyncTorrents;
  std::function<uint8_t(NetContextRec& ctx, uint8_t* buffer)> Peer_RunIoRound;  // empty: nothing moved
  std::function<void(int64_t elapsed, NetContextRec& ctx)> Peer_AdvanceTimers;
  std::function<void(NetContextRec& ctx)> PeerIO_RefillRateBudgets;
  std::function<void(NetContextRec& ctx)> Pex_Tick;
  std::function<void(plat::NetConn conn, const uint8_t* data, int64_t length, NetContextRec& ctx)>
      Peer_OnServerData;
  std::function<void(NetContextRec& ctx, plat::NetConn conn)> Peer_OnServerDisconnect;
  std::function<void(NetContextRec& ctx, plat::NetConn conn)> Peer_OnServerConnect;
  std::function<void(NetContextRec& ctx, uint8_t at_exit)> SavePiece_SavePartialPieces;
  // The pause of an idle pass: up to ms, ended early once a peer connection
  // or the listen server has something to read. Empty: CoreClock::SleepMs.
  std::function<void(NetContextRec& ctx, uint32_t ms)> Net_IdleWait;
  // The start of a pass: one readiness query over the connections the pass
  // reads (plat::Net_PassBegin). Empty: none.
  std::function<void(NetContextRec& ctx)> Net_PassBegin;
  // Called with TorrentListMutex held on the way out: for every network copy
  // whose key still names a listed torrent, select it, save its best peers
  // and stop it (closing its connections and files).
  std::function<void(NetContextRec& ctx)> Net_SaveAndStopTorrents;

  // --- tracker thread ---
  std::function<int(std::list<TrackerSlotRec>& slots, const AnnounceJobRec& job)> TrackerIO_AddSlot;  // empty: 0
  std::function<uint64_t(TrackerSlotRec& slot)> TrackerIO_OpenConnection;                             // empty: 0
  std::function<void(std::list<TrackerSlotRec>& slots, int32_t now)> TrackerIO_StepSlots;
  std::function<void(std::list<TrackerSlotRec>& slots, int32_t now)> TrackerIO_HandleFinishedSlots;
  // 0 when a slot already serves the job's key, URL and event. Empty: 1.
  std::function<int(const std::list<TrackerSlotRec>& slots, const AnnounceJobRec& job)> TrackerIO_IsJobUnassigned;
  std::function<void(TrackerSlotRec& slot)> TrackerIO_CloseSlot;

  // --- peer-information thread ---
  std::function<std::string(const std::string& ip_text)> Net_ReverseLookup;  // empty: ""
  std::function<int(FlagQueryRec& query)> FlagIcon_LookupCountry;

  // --- start-up ---
  std::function<void(int mode, uint8_t data)> OutGui_UpdatePieceBars;  // with no torrent snapshot
  std::function<void()> UsbPlug_Start;
  std::function<void(int page)> Controls_ShowTabPage;
  std::function<void()> Window_ShowMainWindow;
  // Appends one flag image to the small image list of the peer list (control
  // 8); returns its index, or -1 when it could not be added. Empty: the list
  // does not exist and no flag is loaded.
  std::function<int32_t(const uint8_t* ico, size_t size)> Window_AddFlagImage;
  std::function<void()> BlockPeer_LoadIpFilter;
  std::function<void(uint8_t silent)> Update_Check;
};
extern CoreHooksRec CoreHooks;
// The hooks wired to the functions of the program that exist.
CoreHooksRec Core_RealHooks();

// --- worker threads -----------------------------------------------------------

inline constexpr int kTrayIconTries = 10;
inline constexpr int kNetReceiveBufferSize = 71680;
inline constexpr int kNetMaxServerRead = 65536;
inline constexpr int kNetServerEventsPerPass = 4;
// Polls of the listen server a pass makes at most while they bring accepts.
inline constexpr int kNetServerAcceptRounds = 64;
// The tracker thread never holds more request slots: a round takes only as
// many queued jobs as fit.
inline constexpr size_t kTrackerMaxSlots = 100;
inline constexpr size_t kHostCacheMax = 1000;
inline constexpr int kLogImageSaveError = 40;
// A final tracker round that has not sent its "stopped" announces within
// this many 200 ms passes gives up, so that shut-down can join the thread.
inline constexpr int kTrackerFinalPasses = 100;

inline constexpr const char* kMsgTorrentInfoSaveFailed = "Ошибка сохранения конфигурации торрентов.";
inline constexpr const char* kMsgTrackerHostNotFound = "Хост не найден!";

// Starts the thread with its priority and keeps its handle in AppState.
// false when it could not be created.
bool Core_StartWorkerThread(CoreThread which);
// Waits up to timeout_ms (2 ms steps) for the thread's body to return and
// joins it. false when it still runs (the handle then stays joinable).
bool Core_JoinWorkerThread(CoreThread which, uint32_t timeout_ms);

// Thread entries: the platform clock.
void Core_GuiServiceThread();
void Core_NetworkThread();
void Core_TrackerThread();
void Core_PeerInfoThread();

// The thread bodies; each returns when its thread would end.
void Core_RunGuiService(CoreClock& clock);
void Core_RunNetwork(CoreClock& clock);

// The tracker thread's own lists and state.
struct TrackerThreadRec {
  std::list<AnnounceJobRec> StartList;  // TrackerStartList
  std::list<TrackerSlotRec> Slots;      // TrackerSlotList
  uint8_t State = 0;                    // 0 running, 1 final round, 2 done
  int32_t Round = 0;
  int32_t ClockCopy = 0;
  int32_t FinalPasses = 0;
};
void Core_RunTracker(TrackerThreadRec& t, CoreClock& clock);
void Core_RunPeerInfo(CoreClock& clock);

// The network thread's hold point. A window-side operation that works on the
// network thread's copies calls Core_HoldNetworkThread while holding no
// mutex: 1 = the thread now waits between two passes, holding nothing, until
// Core_ReleaseNetworkThread; 0 = the thread does not run (skip the network
// side). One holder at a time; others wait their turn.
uint8_t Core_HoldNetworkThread();
void Core_ReleaseNetworkThread();

class NetThreadHold {
 public:
  NetThreadHold() : held_(Core_HoldNetworkThread() == 1) {}
  ~NetThreadHold() {
    if (held_) Core_ReleaseNetworkThread();
  }
  NetThreadHold(const NetThreadHold&) = delete;
  NetThreadHold& operator=(const NetThreadHold&) = delete;
  bool Held() const { return held_; }

 private:
  bool held_;
};

// --- start-up loader ------------------------------------------------------------

inline constexpr const char* kMsgTorrentInitFailed = "Ошибка при инициализации торрента";
inline constexpr const char* kMsgResourceUnpackFailed = "Ошибка при распаковке ресурсов программы!";

// Main thread, once: fills the rows, starts the USB module when it is on,
// then the start-up loader and the GUI service thread.
void Torrent_StartCore(CoreClock& clock);
void Torrent_StartCore();
// The start-up loader: rebuilds every stored torrent, applies the queue,
// shows the main window, loads the flags, starts the network thread, loads
// the IP filter and runs the silent update check.
void Torrent_LoadAllThread();
// The rebuild part alone: 1 when the torrent whose stored copy is
// file_name was rebuilt. One that fails is put into the error state.
uint8_t Torrent_RebuildStored(const std::string& file_name, const std::string& name);
// Reads the flag pack into the peer list's image list and IconSlots.
// 1 when every flag was read.
uint8_t Core_LoadFlagIcons(const uint8_t* pack, size_t pack_size);

}  // namespace vk
