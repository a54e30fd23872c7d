// Start-up and shut-down without the window side.
#include "core/Main.h"

#include <mutex>

#include "core/ConnectPump.h"
#include "core/Core.h"
#include "core/Constant.h"
#include "core/Neighbours.h"
#include "core/Torrent.h"
#include "core/TorrentInfo.h"
#include "core/TorrentTrackers.h"
#include "core/misc.h"
#include "gui/model/FlagIcon.h"
#include "peer/BlockPeer.h"
#include "peer/ExProtocol.h"
#include "peer/Peer.h"
#include "peer/Peer_IO.h"
#include "peer/ut_pex.h"
#include "platform/digest.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "platform/net.h"
#include "platform/time.h"
#include "tracker/Tracker.h"
#include "tracker/Tracker_IO.h"
#include "transfer/EndgameMode.h"
#include "transfer/Peer_Download.h"
#include "transfer/Peer_Torrent.h"
#include "transfer/Peer_Upload.h"
#include "usb/model/UsbPlug.h"

namespace vk {

// Connects the subsystems at start-up and brings them to rest at shut-down. MainFolders and
// MainEnv have to be filled before Main_WireEnvironments, which copies paths and callbacks from
// them into the environment block of each subsystem. App_InitCore loads the settings and the
// torrent list, and App_Shutdown stops the workers and writes both back. TorrentListLoadedCleanly
// links the two ends: stored copies are swept only if the list was read in full. The remaining
// functions pass file names between program instances and build the crash message.
MainFoldersRec MainFolders;
MainEnvRec MainEnv;
uint8_t TorrentListLoadedCleanly = 0;

namespace {

uint8_t g_find_torrent = 1;

// MainEnv can replace the platform's sleep, which lets the waits below run without real delay.
void SleepMs(uint32_t ms) {
  if (MainEnv.SleepMs)
    MainEnv.SleepMs(ms);
  else
    plat::Time_SleepMs(ms);
}

void Pump() {
  if (MainEnv.PumpEvents) MainEnv.PumpEvents();
}

void SetTip(const std::string& tip) {
  if (MainEnv.Tray_SetTip) MainEnv.Tray_SetTip(tip);
}

// Points into AppState, so a ThreadRef stays valid as long as the program runs and copies of it
// refer to the same thread.
struct ThreadRef {
  std::thread* handle;
  std::atomic<uint8_t>* running;
};

ThreadRef RefOf(CoreThread which) {
  switch (which) {
    case CoreThread::Loader: return {&AppState.LoaderThreadHandle, &AppState.LoaderRunning};
    case CoreThread::GuiService: return {&AppState.GuiServiceThreadHandle, &AppState.GuiServiceRunning};
    case CoreThread::Tracker: return {&AppState.TrackerThreadHandle, &AppState.TrackerRunning};
    case CoreThread::PeerInfo: return {&AppState.PeerInfoThreadHandle, &AppState.PeerInfoRunning};
    // The network thread is served by the return after the switch, so there is a result on every
    // path.
    case CoreThread::Network: break;
  }
  return {&AppState.NetworkThreadHandle, &AppState.NetworkRunning};
}

bool Running(CoreThread which) { return RefOf(which).running->load() != 0; }

// Joins only when the running flag is 0, that is, once the body has returned, so the join does not
// hold up the caller.
void JoinIfEnded(CoreThread which) {
  ThreadRef r = RefOf(which);
  if (r.handle->joinable() && r.running->load() == 0) r.handle->join();
}

// Expects a name already in lower case. The name must be longer than the ending, so a file called
// just ".torrent" does not match.
bool EndsWithTorrent(const std::string& lower_name) {
  static const std::string ext = ".torrent";
  return lower_name.size() > ext.size() && lower_name.compare(lower_name.size() - ext.size(), ext.size(), ext) == 0;
}

}  // namespace

// "C:\Apps\v.exe" gives the program folder "C:\Apps\" and the data folder "C:\Apps\Vorlik\". Each
// folder keeps its closing backslash because file names are appended directly. A name without a
// backslash gives an empty program folder, which makes the other folders relative.
MainFoldersRec Main_FoldersOf(const std::string& program_file) {
  MainFoldersRec f;
  f.ProgramFile = program_file;
  const size_t cut = program_file.find_last_of('\\');
  f.ProgramFolder = cut == std::string::npos ? std::string() : program_file.substr(0, cut + 1);
  f.DataFolder = f.ProgramFolder + "Vorlik\\";
  f.SysFilesFolder = f.DataFolder + "SysFiles\\";
  f.TorrentFilesFolder = f.DataFolder + "TorrentFiles\\";
  return f;
}

void Main_WireEnvironments() {
  const MainFoldersRec& f = MainFolders;
  AppState.SysFilesFolder = f.SysFilesFolder;

  SettingsEnv.ProgramFolder = f.ProgramFolder;
  SettingsEnv.SysFilesFolder = f.SysFilesFolder;
  SettingsEnv.MainWin = &AppState.MainWin;
  SettingsEnv.FindTorrent = &g_find_torrent;
  SettingsEnv.UsbPlug_NumTorrent = &UsbPlugState.UsbPlug_NumTorrent;
  // These callbacks are copied here, so a value put into MainEnv later does not reach the settings
  // code.
  SettingsEnv.InputBox = MainEnv.InputBox;
  SettingsEnv.ReadMainWindow = MainEnv.ReadMainWindow;
  // Tests a port by opening it and closing it at once; nothing keeps listening afterwards.
  SettingsEnv.TryListenPort = [](uint16_t port) {
    const plat::NetServer s = plat::Server_Open(port);
    if (!s) return false;
    plat::Server_Close(s);
    return true;
  };

  TorrentEnv.SysFilesFolder = f.SysFilesFolder;
  // Read without SettingsMutex: three small values, a stale one only
  // delays a queue decision by a second.
  TorrentEnv.ReadSettings = [] {
    TorrentSettingsRec r;
    r.MaxActiveTorrent = Settings.MaxActiveTorrent;
    r.MaxLoad = Settings.MaxLoad;
    r.BalloonTray = Settings.BalloonTray;
    return r;
  };
  TorrentEnv.Torrent_SyncTrackerList = vk::Torrent_SyncTrackerList;
  TorrentEnv.TorrentInfo_Save = vk::TorrentInfo_Save;
  TorrentEnv.Tracker_QueueStartStopAnnounce = vk::Tracker_QueueStartStopAnnounce;

  BlockPeerEnv.SysFilesFolder = f.SysFilesFolder;
  // The window side sets the targets, before or after this: they are read at
  // each call. Without these the filter's loads logged nothing.
  BlockPeerEnv.LogList_Append = [](const std::string& text, int image) {
    if (TorrentEnv.LogList_Append) TorrentEnv.LogList_Append(text, image);
  };
  BlockPeerEnv.Controls_ShowTabPage = [](int page) {
    if (CoreHooks.Controls_ShowTabPage) CoreHooks.Controls_ShowTabPage(page);
  };
  BlockPeerEnv.OutGui_QueueTrayBalloon = [](const std::string& title, const std::string& text, int icon) {
    if (TorrentEnv.OutGui_QueueTrayBalloon) TorrentEnv.OutGui_QueueTrayBalloon(title, text, icon);
  };
  UsbPlugEnv.LogList_Append = [](const std::string& text, int image) {
    if (TorrentEnv.LogList_Append) TorrentEnv.LogList_Append(text, image);
  };
  PeerEnv.InputBox = MainEnv.InputBox;
  CoreHooks.FlagIcon_LookupCountry = FlagIcon_LookupCountry;
  Main_WireNetworkSide();
}

void Main_WireNetworkSide() {
  PeerEnv.ExProto_SendHandshake = [](NetContextRec& ctx) {
    PeerRec* p = ctx.Peer();
    if (!p) return;
    // The finished message block changes owner here: it is moved into Peer_QueueMessage together
    // with its length.
    ExProto_SendHandshake(*p, ctx.Settings.Port, [&ctx](std::unique_ptr<uint8_t[]> block, int32_t length) {
      Peer_QueueMessage(ctx, std::move(block), length);
    });
  };
  // Both the peer cursor and the torrent cursor must name an entry when this is called.
  PeerEnv.ExProto_OnMessage = [](NetContextRec& ctx, const uint8_t* msg, int32_t held, int32_t length) {
    PeerRec* p = ctx.Peer();
    NetTorrentRec* t = ctx.Torrent();
    return ExProto_OnMessage(*p, msg, held, length, [&](const uint8_t* payload, int64_t n) {
      // Peer_AddByIp moves the peer cursor; the message loop needs it back.
      const auto saved = t->Peers.Cursor;
      // The limit is worked out in whole numbers: MaxPeer 50 gives 50 / 4 * 3 = 36. At that size
      // the callback returns null and no peer is added.
      Pex_OnMessage(ctx.Settings.PeerSettings.Pex, t->Private, t->Peers, payload, n, [&](int32_t ip) -> PeerRec* {
        // Peer exchange fills three quarters of the list at most: one
        // message of bogus addresses must not lock out the peers that
        // connect to us.
        if (static_cast<int64_t>(t->Peers.size()) >= ctx.Settings.PeerSettings.MaxPeer / 4 * 3) return nullptr;
        return Peer_AddByIp(ctx, ip) ? t->Peers.Current() : nullptr;
      }, [&ctx](int32_t ip, uint16_t port) { return Peer_IsSelfAddress(ctx, ip, port); });
      t->Peers.Cursor = saved;
    });
  };
  PeerEnv.PeerUpload_OnPeerInterested = PeerUpload_OnPeerInterested;
  PeerEnv.PeerDownload_SendInterestedIfNeeded = PeerDownload_SendInterestedIfNeeded;
  PeerEnv.Peer_ReadPiece = [](NetContextRec& ctx, int32_t index, int32_t begin, int32_t length) {
    return Peer_ReadPiece(ctx, index, begin, length, 0);
  };
  PeerEnv.PeerDownload_OnHashVoteBlock = [](NetContextRec& ctx, int32_t index, int32_t begin, const uint8_t* data,
                                            int32_t length) -> int {
    PeerRec* p = ctx.Peer();
    return p ? PeerDownload_OnHashVoteBlock(ctx, index, begin, length, p->Conn, data) : 0;
  };
  PeerEnv.Endgame_OnBlockReceived = [](NetContextRec& ctx, PieceInProgressRec& piece, BlockRec& block,
                                       plat::NetConn conn) -> int {
    // The end-game code wants the block's index, which is its distance from the start of
    // piece.Blocks: the third block gives 2. The block must therefore be an element of that very
    // vector, not a copy.
    return Endgame_OnBlockReceived(ctx, piece, static_cast<size_t>(&block - piece.Blocks.data()), conn);
  };
  PeerEnv.Peer_VerifyCompletedPiece = Peer_VerifyCompletedPiece;
  PeerEnv.HashVote_RemovePeer = PeerDownload_RemovePeerFromHashVotes;
  PeerEnv.Peer_UpdateTorrentLimits = Peer_UpdateTorrentLimits;
  PeerEnv.SetPortStatus = [](uint8_t status) { CoreState.PortStatus.store(status); };

  // These forwarders look up TorrentEnv at each call, so the window side may set its functions
  // after the wiring.
  TransferEnv.OutGui_QueueTrayBalloon = [](const std::string& title, const std::string& text, int icon) {
    if (TorrentEnv.OutGui_QueueTrayBalloon) TorrentEnv.OutGui_QueueTrayBalloon(title, text, icon);
  };
  TransferEnv.LogList_Append = [](const std::string& text, int image) {
    if (TorrentEnv.LogList_Append) TorrentEnv.LogList_Append(text, image);
  };
  TransferEnv.Window_UpdateToolbarButtons = [](int64_t row, uint8_t state) {
    if (TorrentEnv.Window_UpdateToolbarButtons) TorrentEnv.Window_UpdateToolbarButtons(row, state);
  };
  // Without a window side the answer is -1, no selected row.
  TransferEnv.SelectedTorrentRow = [] { return TorrentEnv.SelectedTorrentRow ? TorrentEnv.SelectedTorrentRow() : -1; };
  TransferEnv.PauseAll = [] { return TorrentEnv.PauseAll ? TorrentEnv.PauseAll() : int8_t(0); };
}

void Main_CreateDataFolders(uint8_t report) {
  const MainFoldersRec& f = MainFolders;
  auto warn = [report](const std::string& path) {
    if (report) plat::Ui_MessageBox(kInitTitle, std::string(kMsgNoSysFolder) + "\n" + path, plat::MB_IconWarning);
  };
  // The hidden attribute is set only on a folder created here; one that already exists is left as
  // it is.
  auto make_sys = [&] {
    if (plat::Path_IsDir(f.SysFilesFolder)) return;
    if (plat::Dir_Create(f.SysFilesFolder)) {
      if (MainEnv.SetHidden) MainEnv.SetHidden(f.SysFilesFolder);
    } else {
      warn(f.SysFilesFolder);
    }
  };
  // The data folder must exist before its two subfolders can be made, so when it cannot be created
  // neither is tried.
  if (plat::Path_IsDir(f.DataFolder)) {
    make_sys();
    if (!plat::Path_IsDir(f.TorrentFilesFolder)) plat::Dir_Create(f.TorrentFilesFolder);
  } else if (plat::Dir_Create(f.DataFolder)) {
    make_sys();
    plat::Dir_Create(f.TorrentFilesFolder);
  } else {
    warn(f.DataFolder);
  }
}

uint8_t Main_LoadTorrentList() {
  const std::string& sys = MainFolders.SysFilesFolder;
  // NoList alone does not tell a first run from list files that exist but yielded nothing; this
  // check separates the two.
  const bool had_list = plat::Path_IsFile(sys + kTorrentInfoFile) || plat::Path_IsFile(sys + kTorrentInfoBackup);
  TorrentListRead read = TorrentListRead::NoList;
  TorrentInfo_Load(&read);
  // Clean means read whole, or no list files at all. A list file that is present but unreadable
  // gives 0, and the sweep then deletes nothing.
  TorrentListLoadedCleanly =
      (read == TorrentListRead::Whole || (read == TorrentListRead::NoList && !had_list)) ? 1 : 0;
  return TorrentListLoadedCleanly;
}

void App_InitCore() {
  Tracker_InitIdentity();
  Settings_LoadMainWin();
  const int settings_opened = Settings_Load();

  Main_LoadTorrentList();
  // The port question comes up only when no settings could be opened, and it is asked before the
  // listen port is opened.
  if (!settings_opened) Settings_AskFirstRunPort();
  Net_OpenListenPort();
}

int Main_SweepStoredCopies() {
  // After an incomplete load the list may lack torrents whose copies are still on disk. Those
  // copies would look unused and be lost.
  if (!TorrentListLoadedCleanly) return 0;
  const std::string& sys = MainFolders.SysFilesFolder;
  std::vector<plat::DirEntry> entries;
  int deleted = 0;
  // Held over the listing and the deleting, so that no torrent can join the list in between and
  // have its copy removed.
  std::lock_guard<Mutex> lock(TorrentListMutex);
  if (!plat::Dir_List(sys, entries)) return 0;
  for (const plat::DirEntry& e : entries) {
    if (e.is_dir) continue;
    const std::string lower = Text_Lower(e.name);
    if (!EndsWithTorrent(lower)) continue;
    bool used = false;
    for (const TorrentRec& t : Torrents.Items) {
      // Compared in lower case because Windows file names ignore case.
      if (Text_Lower(t.FilesInfo.TorrentFileName) == lower) {
        used = true;
        break;
      }
    }
    if (!used && plat::File_Delete(sys + e.name)) ++deleted;
  }
  return deleted;
}

bool Main_WaitThreads(std::initializer_list<CoreThread> which, uint32_t timeout_ms) {
  // 8000 ms gives 4001 passes of 2 ms, and a timeout of 0 still gives one. Time spent handling
  // events comes on top.
  const uint32_t passes = timeout_ms / 2 + 1;
  auto any_running = [&] {
    for (CoreThread t : which)
      if (Running(t)) return true;
    return false;
  };
  for (uint32_t i = 0; i < passes && any_running(); ++i) {
    SleepMs(2);
    // Window events are still handled during the wait, so the program does not appear frozen.
    Pump();
  }
  // After a timeout this joins just the threads that did end; the handle of one still running
  // stays joinable for a later call.
  for (CoreThread t : which) JoinIfEnded(t);
  return !any_running();
}

// Does not wait. A true result means no handle is joinable, which matters before the process ends:
// destroying a joinable std::thread terminates the program.
bool Main_JoinEndedThreads() {
  bool all = true;
  for (CoreThread t :
       {CoreThread::Loader, CoreThread::GuiService, CoreThread::Tracker, CoreThread::PeerInfo, CoreThread::Network}) {
    JoinIfEnded(t);
    if (RefOf(t).handle->joinable()) all = false;
  }
  return all;
}

uint8_t App_Shutdown() {
  // The exchange lets exactly one call through; a second one gets 0 and changes nothing.
  if (AppState.ExitFlag.exchange(1) != 0) return 0;
  SetTip(kTipStoppingThreads);
  if (MainEnv.UsbPlug_Stop) MainEnv.UsbPlug_Stop();

  // The threads end on ExitFlag; the network thread saves partial pieces on
  // its way out, so it is waited for, never killed.
  const bool net_ended = Main_WaitThreads({CoreThread::Network, CoreThread::GuiService}, 8000) || !Running(CoreThread::Network);

  // The connect lists belong to the network thread while it runs.
  if (net_ended) Core_EmptyConnectLists();
  // Wakes the peer-information thread if it is waiting on the semaphore, so that it can see
  // ExitFlag and end.
  NetShared.PeerInfoSemaphore.Release();

  // The files below need their folders, which may have vanished while the program ran. The 0
  // suppresses the warnings.
  Main_CreateDataFolders(0);
  Settings_SaveMainWin();
  if (!TorrentInfo_Save()) plat::Ui_MessageBox(kTitle, kMsgTorrentListSaveFailed, plat::MB_IconError);
  // Queued for the tracker thread, which is not waited for here; it still has to send these in its
  // final round.
  Tracker_QueueStopAnnounceForAll();
  Main_SweepStoredCopies();
  if (MainEnv.RestoreSubclassedControls) MainEnv.RestoreSubclassedControls();
  return 1;
}

// The path becomes 40 hex digits, so the name has a fixed length and contains no backslashes.
// Copies of the program in different folders get different names.
std::string Main_InstanceMarkerName(const std::string& program_file) {
  const std::string bytes = Text_Utf8ToUtf16Le(program_file);
  return plat::Sha1Hex(bytes.data(), bytes.size());
}

// "a.torrent", "" and "b.torrent" give the prefix followed by "a.torrent\nb.torrent\n". Windows
// file names cannot contain a line break, so it separates them without doubt.
std::string Main_BuildHandOverText(const std::vector<std::string>& params) {
  std::string text = kHandOverPrefix;
  for (const std::string& p : params) {
    if (p.empty()) continue;
    text += p;
    text += '\n';
  }
  return text;
}

// The list is emptied even when the prefix is missing and the result is false. A text shorter than
// the prefix also fails the comparison.
bool Main_ParseHandOverText(const std::string& text, std::vector<std::string>& paths) {
  paths.clear();
  const std::string prefix = kHandOverPrefix;
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  size_t pos = prefix.size();
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last path without a closing line break is still taken; empty lines are skipped.
    if (end == std::string::npos) end = text.size();
    if (end > pos) paths.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return true;
}

// Returns how many files were passed on, not how many were added in the end. Missing and empty
// files are passed over, and without a window-side function the count is 0.
int Main_AddTorrentFiles(const std::vector<std::string>& paths) {
  int started = 0;
  for (const std::string& p : paths) {
    if (p.empty() || plat::File_GetSize(p) <= 0) continue;
    if (MainEnv.AddTorrentFile) {
      MainEnv.AddTorrentFile(p);
      ++started;
    }
  }
  return started;
}

// Each thread has its own copy, so a fault in one thread is not reported with the place another
// had reached.
thread_local FaultSiteRec FaultSite;

std::string Main_CrashText(int line, const std::string& module, const std::string& description) {
  std::string text = "Во время работы программы произошла ошибка";
  // A line of 0 or less means the place is unknown; the message then leaves out both line and
  // file.
  if (line > 0) text += " в строке " + std::to_string(line) + ", файла: \n" + module;
  text += "\n\nТип ошибки: \"" + description + "\".";
  text += "\n\nПросьба сообщить разработчику о ней для устранения данной ошибки.";
  return text;
}

std::string Main_CrashTitle() {
  return std::string(kTitle) + " Build " + std::to_string(kBuildNumber) + "  —  ошибка программы!";
}

}  // namespace vk
