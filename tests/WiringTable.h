// Every hook of the program's hook records, with who must set it:
//   Portable  the portable wiring (Core_RealHooks, Main_WireEnvironments);
//   Win32     the window side's wiring (App_WireEnvironments), which runs
//             the portable one too;
//   Fallback  nobody needs to: when it is empty the code does the real
//             thing itself (the platform's call, the settings, ...);
//   TestOnly  a notice for tests: the program has nothing to do there.
// A hook whose empty case leaves out something the program must do is never
// Fallback. A hook added to a record must be added here (the tests read the
// headers).
#pragma once
#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/Core.h"
#include "core/Main.h"
#include "core/Neighbours.h"
#include "core/Settings.h"
#include "gui/model/SettingsForm.h"
#include "gui/model/TorrentSelected.h"
#include "gui/model/UpdateCheck.h"
#include "peer/BlockPeer.h"
#include "peer/Peer.h"
#include "transfer/Peer_Torrent.h"
#include "usb/model/UsbPlug.h"

namespace vktest {

enum class HookSetBy { Portable, Win32, Fallback, TestOnly };

// One row per hook. VK_HOOK fills the fields by position, so their order here must match the order
// in that macro.
struct HookEntry {
  const char* Record;
  const char* Name;
  HookSetBy SetBy;
  // Looks at the live record each time it is called, so the same table can be asked before and
  // after a wiring runs and gives the state of that moment.
  std::function<bool()> IsSet;
};

// The record variables with the header and the struct that declare them.
struct HookRecordSource {
  // Spelled just as in HookEntry::Record, since this text is what links a struct's members to
  // their rows in HookTable.
  const char* Record;
  // Written as in the include lines above, so it has to be joined to the source root before the
  // file can be opened.
  const char* Header;
  // The type's name, not the variable's: FunctionMembers looks for it in the header's text.
  const char* Struct;
};

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. A new hook record needs a row here as well as rows in HookTable.
inline const std::vector<HookRecordSource>& HookRecordSources() {
  static const std::vector<HookRecordSource> sources = {
      {"CoreHooks", "core/Core.h", "CoreHooksRec"},
      {"MainEnv", "core/Main.h", "MainEnvRec"},
      {"SettingsEnv", "core/Settings.h", "SettingsEnvRec"},
      {"TorrentEnv", "core/Neighbours.h", "TorrentEnvRec"},
      {"PeerEnv", "peer/Peer.h", "PeerEnvRec"},
      {"BlockPeerEnv", "peer/BlockPeer.h", "BlockPeerEnvRec"},
      {"TransferEnv", "transfer/Peer_Torrent.h", "TransferEnvRec"},
      {"UsbPlugEnv", "usb/model/UsbPlug.h", "UsbPlugEnvRec"},
      {"SettingsApplyEnv", "gui/model/SettingsForm.h", "SettingsApplyEnvRec"},
      {"UpdateEnv", "gui/model/UpdateCheck.h", "UpdateEnvRec"},
      {"TorrentSelectedEnv", "gui/model/TorrentSelected.h", "TorrentSelectedEnvRec"},
  };
  return sources;
}

// The names of the std::function members of a struct, read from the text of
// its header; empty when the struct is not found.
inline std::set<std::string> FunctionMembers(const std::string& text, const std::string& name) {
  // The match is on exact text: one space on each side of the name and the brace on the same line.
  // The leading "struct " keeps PeerEnvRec from matching inside BlockPeerEnvRec, and the brace
  // passes over forward declarations.
  const size_t start = text.find("struct " + name + " {");
  if (start == std::string::npos) return {};
  // The struct ends at the first closing brace in column one, so indented braces inside it do not
  // cut it short. If there is none, end is npos and the loop below stops at the end of the text.
  const size_t end = text.find("\n};", start);
  std::string body;
  // Comments out, so that their words are not taken for members.
  for (size_t at = start; at < end && at < text.size(); ++at) {
    if (text.compare(at, 2, "//") == 0) {
      // Jumps to the line break, which is then copied into body, so the code before the comment
      // and the next line stay apart.
      at = text.find('\n', at);
      if (at == std::string::npos || at >= end) break;
    }
    body += text[at];
  }
  std::set<std::string> names;
  // Each turn handles one member and moves on to the next; the search returning npos ends the
  // loop.
  for (size_t at = 0; (at = body.find("std::function<", at)) != std::string::npos;) {
    // 14 is the length of "std::function<", so i starts on the first character inside the
    // brackets, with one bracket already open.
    size_t i = at + 14;
    // Counting depth finds the bracket that closes the whole type. In
    // "std::function<void(std::vector<int>)> Foo;" depth goes 1, 2, 1, 0, and i ends just past the
    // last bracket, not after "int>".
    for (int depth = 1; i < body.size() && depth > 0; ++i) {
      if (body[i] == '<') ++depth;
      if (body[i] == '>') --depth;
    }
    while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) ++i;
    // The name starts here once white space is skipped, line breaks included, so a name on the
    // line after its type is still found. The casts to unsigned char matter because the ctype
    // functions are undefined for negative char values.
    size_t j = i;
    while (j < body.size() && (std::isalnum(static_cast<unsigned char>(body[j])) || body[j] == '_')) ++j;
    names.insert(body.substr(i, j - i));
    // Going on from the end of the name skips the whole type just read, so a std::function among
    // its parameters is not taken for another member.
    at = j;
  }
  return names;
}

// The row's texts and its test come from the same two arguments, so they cannot drift apart, and a
// hook renamed in its record stops compiling here. The lambda needs no capture because the records
// are namespace variables. The cast is needed because std::function converts to bool only
// explicitly.
#define VK_HOOK(rec, name, by) \
  HookEntry { #rec, #name, HookSetBy::by, [] { return static_cast<bool>(vk::rec.name); } }

// A row is identified by record and name together, as the same name can have a different setter in
// each record: PauseAll is Win32 in TorrentEnv, Fallback in PeerEnv and Portable in TransferEnv.
// UsbPlugEnv's Backend is written out in full because its test compares with nullptr in place of
// the macro's cast. Built once, like the list of sources.
inline const std::vector<HookEntry>& HookTable() {
  static const std::vector<HookEntry> table = {
      VK_HOOK(CoreHooks, StartThread, Portable),
      VK_HOOK(CoreHooks, App_FatalError, Portable),
      VK_HOOK(CoreHooks, LogList_Append, Portable),
      VK_HOOK(CoreHooks, Tray_AddIcon, Win32),
      VK_HOOK(CoreHooks, OutGui_RefreshView, Win32),
      VK_HOOK(CoreHooks, Controls_SyncTabPage, Win32),
      VK_HOOK(CoreHooks, Torrent_AddActiveSeconds, Portable),
      VK_HOOK(CoreHooks, Tracker_ScheduleAnnounces, Portable),
      VK_HOOK(CoreHooks, OutGui_UpdateSpeedStats, Win32),
      VK_HOOK(CoreHooks, OutGui_UpdateTrayIcon, Win32),
      VK_HOOK(CoreHooks, OutGui_UpdateStatusBar, Win32),
      VK_HOOK(CoreHooks, BlockPeer_ExpireBans, Portable),
      VK_HOOK(CoreHooks, TorrentInfo_Save, Portable),
      VK_HOOK(CoreHooks, Peer_SyncTorrents, Portable),
      VK_HOOK(CoreHooks, Peer_RunIoRound, Portable),
      VK_HOOK(CoreHooks, Peer_AdvanceTimers, Portable),
      VK_HOOK(CoreHooks, PeerIO_RefillRateBudgets, Portable),
      VK_HOOK(CoreHooks, Pex_Tick, Portable),
      VK_HOOK(CoreHooks, Peer_OnServerData, Portable),
      VK_HOOK(CoreHooks, Peer_OnServerDisconnect, Portable),
      VK_HOOK(CoreHooks, Peer_OnServerConnect, Portable),
      VK_HOOK(CoreHooks, SavePiece_SavePartialPieces, Portable),
      VK_HOOK(CoreHooks, Net_IdleWait, Portable),
      VK_HOOK(CoreHooks, Net_PassBegin, Portable),
      VK_HOOK(CoreHooks, Net_SaveAndStopTorrents, Portable),
      VK_HOOK(CoreHooks, TrackerIO_AddSlot, Portable),
      VK_HOOK(CoreHooks, TrackerIO_OpenConnection, Portable),
      VK_HOOK(CoreHooks, TrackerIO_StepSlots, Portable),
      VK_HOOK(CoreHooks, TrackerIO_HandleFinishedSlots, Portable),
      VK_HOOK(CoreHooks, TrackerIO_IsJobUnassigned, Portable),
      VK_HOOK(CoreHooks, TrackerIO_CloseSlot, Portable),
      VK_HOOK(CoreHooks, Net_ReverseLookup, Portable),
      VK_HOOK(CoreHooks, FlagIcon_LookupCountry, Portable),
      VK_HOOK(CoreHooks, OutGui_UpdatePieceBars, Win32),
      VK_HOOK(CoreHooks, UsbPlug_Start, Win32),
      VK_HOOK(CoreHooks, Controls_ShowTabPage, Win32),
      VK_HOOK(CoreHooks, Window_ShowMainWindow, Win32),
      VK_HOOK(CoreHooks, Window_AddFlagImage, Win32),
      VK_HOOK(CoreHooks, BlockPeer_LoadIpFilter, Portable),
      VK_HOOK(CoreHooks, Update_Check, Win32),

      VK_HOOK(MainEnv, SetHidden, Win32),
      VK_HOOK(MainEnv, InputBox, Win32),
      VK_HOOK(MainEnv, ReadMainWindow, Win32),
      VK_HOOK(MainEnv, PumpEvents, Win32),
      VK_HOOK(MainEnv, Tray_SetTip, Win32),
      VK_HOOK(MainEnv, UsbPlug_Stop, Win32),
      VK_HOOK(MainEnv, RestoreSubclassedControls, Win32),
      VK_HOOK(MainEnv, ShowMainWindow, Win32),
      VK_HOOK(MainEnv, AddTorrentFile, Win32),
      VK_HOOK(MainEnv, SleepMs, Fallback),

      VK_HOOK(SettingsEnv, Random, Fallback),
      VK_HOOK(SettingsEnv, TryListenPort, Portable),
      // Copies of MainEnv's, taken by the portable wiring after the window side's.
      VK_HOOK(SettingsEnv, InputBox, Win32),
      VK_HOOK(SettingsEnv, ReadMainWindow, Win32),

      VK_HOOK(TorrentEnv, ReadSettings, Portable),
      VK_HOOK(TorrentEnv, SelectedTorrentRow, Win32),
      VK_HOOK(TorrentEnv, PauseAll, Win32),
      VK_HOOK(TorrentEnv, LocalNow, Fallback),
      VK_HOOK(TorrentEnv, TickMs, Fallback),
      VK_HOOK(TorrentEnv, Window_AddTorrentRow, Win32),
      VK_HOOK(TorrentEnv, OutGui_SetTorrentRowIcon, Win32),
      VK_HOOK(TorrentEnv, OutGui_RefreshTorrentRow, Win32),
      VK_HOOK(TorrentEnv, Window_UpdateToolbarButtons, Win32),
      VK_HOOK(TorrentEnv, Window_GetSelectedTorrentRows, Win32),
      VK_HOOK(TorrentEnv, Window_PostTorrentRowUpdate, Win32),
      VK_HOOK(TorrentEnv, Tray_ShowBalloon, Win32),
      VK_HOOK(TorrentEnv, OutGui_QueueTrayBalloon, Win32),
      VK_HOOK(TorrentEnv, LogList_Append, Win32),
      VK_HOOK(TorrentEnv, Window_RemoveTorrentRow, Win32),
      VK_HOOK(TorrentEnv, Shell_OpenPath, Win32),
      VK_HOOK(TorrentEnv, Torrent_SyncTrackerList, Portable),
      VK_HOOK(TorrentEnv, Tracker_QueueStartStopAnnounce, Portable),
      VK_HOOK(TorrentEnv, TorrentInfo_Save, Portable),

      VK_HOOK(PeerEnv, ExProto_SendHandshake, Portable),
      VK_HOOK(PeerEnv, ExProto_OnMessage, Portable),
      VK_HOOK(PeerEnv, PeerUpload_OnPeerInterested, Portable),
      VK_HOOK(PeerEnv, PeerDownload_SendInterestedIfNeeded, Portable),
      VK_HOOK(PeerEnv, Peer_ReadPiece, Portable),
      VK_HOOK(PeerEnv, PeerDownload_OnHashVoteBlock, Portable),
      VK_HOOK(PeerEnv, Endgame_OnBlockReceived, Portable),
      VK_HOOK(PeerEnv, Peer_VerifyCompletedPiece, Portable),
      VK_HOOK(PeerEnv, HashVote_RemovePeer, Portable),
      VK_HOOK(PeerEnv, Peer_UpdateTorrentLimits, Portable),
      VK_HOOK(PeerEnv, PauseAll, Fallback),
      VK_HOOK(PeerEnv, SetPortStatus, Portable),
      VK_HOOK(PeerEnv, InputBox, Win32),
      VK_HOOK(PeerEnv, Random, Fallback),
      VK_HOOK(PeerEnv, Conn_Send, Fallback),

      VK_HOOK(BlockPeerEnv, LocalNow, Fallback),
      VK_HOOK(BlockPeerEnv, LogList_Append, Portable),
      VK_HOOK(BlockPeerEnv, Controls_ShowTabPage, Portable),
      VK_HOOK(BlockPeerEnv, OutGui_QueueTrayBalloon, Portable),

      VK_HOOK(TransferEnv, OutGui_QueueTrayBalloon, Portable),
      VK_HOOK(TransferEnv, LogList_Append, Portable),
      VK_HOOK(TransferEnv, Window_UpdateToolbarButtons, Portable),
      VK_HOOK(TransferEnv, SelectedTorrentRow, Portable),
      VK_HOOK(TransferEnv, PauseAll, Portable),
      VK_HOOK(TransferEnv, LocalNow, Fallback),
      VK_HOOK(TransferEnv, FreeBytes, Fallback),

      HookEntry{"UsbPlugEnv", "Backend", HookSetBy::Win32, [] { return vk::UsbPlugEnv.Backend != nullptr; }},
      VK_HOOK(UsbPlugEnv, ReadSettings, Fallback),
      VK_HOOK(UsbPlugEnv, LogList_Append, Portable),
      VK_HOOK(UsbPlugEnv, ToAnsi, Fallback),

      VK_HOOK(SettingsApplyEnv, ReopenListenPort, Fallback),
      VK_HOOK(SettingsApplyEnv, DropWaitingBalloons, Win32),
      VK_HOOK(SettingsApplyEnv, UsbPlug_ApplySetting, Fallback),
      VK_HOOK(SettingsApplyEnv, SaveSettings, Fallback),

      VK_HOOK(UpdateEnv, HttpGet, Win32),
      VK_HOOK(UpdateEnv, OpenSite, Win32),

      VK_HOOK(TorrentSelectedEnv, ApplyRowSnapshots, Win32),
  };
  return table;
}


// Every record back to its empty state; the copies taken put them back.
class HookRecordsSaved {
 public:
  // Copies the records by value and leaves them as they are; a test that wants to start from empty
  // hooks calls Clear after this. A new record needs a member, an initializer here, and a line in
  // both the destructor and Clear.
  HookRecordsSaved()
      : core_(vk::CoreHooks), main_(vk::MainEnv), settings_(vk::SettingsEnv), torrent_(vk::TorrentEnv),
        peer_(vk::PeerEnv), block_(vk::BlockPeerEnv), transfer_(vk::TransferEnv), usb_(vk::UsbPlugEnv),
        apply_(vk::SettingsApplyEnv), update_(vk::UpdateEnv), selected_(vk::TorrentSelectedEnv),
        folders_(vk::MainFolders) {}
  // Runs however the scope is left, also when a failed ASSERT returns early, so hooks set by one
  // test do not reach the next. Whatever was assigned in between is overwritten. Nested objects
  // restore in reverse order, the outermost last.
  ~HookRecordsSaved() {
    vk::CoreHooks = core_;
    vk::MainEnv = main_;
    vk::SettingsEnv = settings_;
    vk::TorrentEnv = torrent_;
    vk::PeerEnv = peer_;
    vk::BlockPeerEnv = block_;
    vk::TransferEnv = transfer_;
    vk::UsbPlugEnv = usb_;
    vk::SettingsApplyEnv = apply_;
    vk::UpdateEnv = update_;
    vk::TorrentSelectedEnv = selected_;
    vk::MainFolders = folders_;
  }
  // Static, so it can also be called again between two wirings within one test. It keeps nothing
  // itself: without a living HookRecordsSaved the earlier hooks are lost.
  static void Clear() {
    // Assigning a fresh record resets its other fields too, not only the hooks. MainFolders is
    // saved and restored but is not emptied here, so a test that needs other folders sets them
    // itself.
    vk::CoreHooks = {};
    vk::MainEnv = {};
    vk::SettingsEnv = {};
    vk::TorrentEnv = {};
    vk::PeerEnv = {};
    vk::BlockPeerEnv = {};
    vk::TransferEnv = {};
    vk::UsbPlugEnv = {};
    vk::SettingsApplyEnv = {};
    vk::UpdateEnv = {};
    vk::TorrentSelectedEnv = {};
  }
  // A copy would hold the same saved records and write them back a second time when it ended,
  // undoing whatever had been set since.
  HookRecordsSaved(const HookRecordsSaved&) = delete;
  HookRecordsSaved& operator=(const HookRecordsSaved&) = delete;

 private:
  // Members are initialized in the order declared here, whatever the constructor's list says, so
  // keep the two in the same order.
  vk::CoreHooksRec core_;
  vk::MainEnvRec main_;
  vk::SettingsEnvRec settings_;
  vk::TorrentEnvRec torrent_;
  vk::PeerEnvRec peer_;
  vk::BlockPeerEnvRec block_;
  vk::TransferEnvRec transfer_;
  vk::UsbPlugEnvRec usb_;
  vk::SettingsApplyEnvRec apply_;
  vk::UpdateEnvRec update_;
  vk::TorrentSelectedEnvRec selected_;
  // Not a hook record, so it has no rows in the tables above; it is kept because a test that runs
  // the wiring may change the folders too.
  vk::MainFoldersRec folders_;
};

}  // namespace vktest
