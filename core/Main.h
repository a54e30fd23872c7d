// Start-up and shut-down of the program, the part that needs no window:
// the folders, the environments of the other modules, the once-only
// shut-down sequence, the sweep of unused .torrent copies, the single-
// instance marker name and the hand-over text. The Win32 half (event loop,
// crash handler, the hand-over itself) is gui/App.cpp; it reaches this part
// through MainEnv.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/Core.h"
#include "core/Constant.h"
#include "core/Settings.h"

namespace vk {

inline constexpr const char* kMsgNetInitFailed = "Ошибка при инициализации сетевой библиотеки!";
inline constexpr const char* kMsgWs2LoadFailed = "Ошибка загрузки библиотеки 'ws2_32.dll'.";
inline constexpr const char* kMsgNoSysFolder = "Не удалось создать системную папку";
inline constexpr const char* kMsgTorrentListSaveFailed = "Ошибка при сохранении в файл, данных о торрентах!";
inline constexpr const char* kTipStoppingThreads = "Завершение работы потоков, ждите....";
inline constexpr const char* kTipStoppingClient = "Завершение работы клиента....";

// The hand-over text starts with this; the rest is one path per line.
inline constexpr const char* kHandOverPrefix = "Vorlik\t";
// Longest hand-over the receiver takes, in UTF-16 bytes.
inline constexpr size_t kHandOverMaxBytes = 1u << 20;

// The folders of this run, all in program form ending in "\".
struct MainFoldersRec {
  std::string ProgramFile;         // full path of the executable
  std::string ProgramFolder;       // its folder
  std::string DataFolder;          // ProgramFolder + "Vorlik\"
  std::string SysFilesFolder;      // DataFolder + "SysFiles\"
  std::string TorrentFilesFolder;  // DataFolder + "TorrentFiles\"
};
extern MainFoldersRec MainFolders;
MainFoldersRec Main_FoldersOf(const std::string& program_file);

// What start-up and shut-down call on the window side. An empty hook does
// nothing (or gives the default stated beside it).
struct MainEnvRec {
  // Gives a folder the hidden attribute.
  std::function<void(const std::string& path)> SetHidden;
  // The first-run port prompt (SettingsEnv.InputBox).
  std::function<bool(const std::string& title, const std::string& prompt, std::string& answer)> InputBox;
  // Reads the main window back for "MainWin.dat" (SettingsEnv.ReadMainWindow).
  std::function<void(MainWindowLayout& layout)> ReadMainWindow;
  // One poll of the window events during the shut-down waits: pending
  // messages are processed, the event itself is dropped.
  std::function<void()> PumpEvents;
  std::function<void(const std::string& tip)> Tray_SetTip;
  std::function<void()> UsbPlug_Stop;
  std::function<void()> RestoreSubclassedControls;
  // Shows the main window and brings it to the front.
  std::function<void()> ShowMainWindow;
  // Starts adding one .torrent file (the add-torrent dialog). Empty: the
  // file is not added.
  std::function<void(const std::string& path)> AddTorrentFile;
  // Pause of the waits; empty: plat::Time_SleepMs.
  std::function<void(uint32_t ms)> SleepMs;
};
extern MainEnvRec MainEnv;

// Points the settings, torrent-list and ban-list environments at the
// folders and wires the torrent list's calls into the tracker client.
void Main_WireEnvironments();
// The peer layer's and the transfer engine's calls into each other and into
// the window side (part of Main_WireEnvironments).
void Main_WireNetworkSide();

// Creates the missing data folders (SysFiles hidden). report 1: a folder
// that cannot be made is named in a warning box.
void Main_CreateDataFolders(uint8_t report);

// The portable steps of App_Init from the peer id on: identity, the three
// files, the first-run port, the listen port.
void App_InitCore();

// 1 when every record of an intact list file was read, or there was no
// list file at all. A list not read whole keeps the stored .torrent copies.
extern uint8_t TorrentListLoadedCleanly;

// TorrentInfo_Load, and whether it loaded cleanly (sets the flag above).
uint8_t Main_LoadTorrentList();

// Deletes the .torrent files of the SysFiles folder that no listed torrent
// uses (names compared without case). Does nothing when the torrent list
// did not load cleanly. Returns the number deleted.
int Main_SweepStoredCopies();

// The once-only shut-down sequence. 0 when it had already run.
uint8_t App_Shutdown();
// Waits, polling every 2 ms with one event poll, until none of the threads
// runs or timeout_ms has passed; joins those that ended. true when all ended.
bool Main_WaitThreads(std::initializer_list<CoreThread> which, uint32_t timeout_ms);
// Joins every worker thread that has ended; true when none still runs.
bool Main_JoinEndedThreads();

// The single-instance marker: SHA-1 of the path's UTF-16LE bytes, 40
// lower-case hexadecimal characters.
std::string Main_InstanceMarkerName(const std::string& program_file);
// "Vorlik", a tab, then each non-empty parameter and a line feed.
std::string Main_BuildHandOverText(const std::vector<std::string>& params);
// The paths of a hand-over text; false when it lacks the prefix.
bool Main_ParseHandOverText(const std::string& text, std::vector<std::string>& paths);
// Starts adding every path that names a file above 0 bytes; the others are
// skipped silently. Returns the number started.
int Main_AddTorrentFiles(const std::vector<std::string>& paths);

// The source position a thread last marked with VK_FAULT_SITE, for the
// crash message; line 0 = none marked. Code that may fault for reasons of
// its own (a deliberate trigger, a risky call) marks it first.
struct FaultSiteRec {
  int Line = 0;
  const char* Module = "";
};
extern thread_local FaultSiteRec FaultSite;
#define VK_FAULT_SITE() (::vk::FaultSite = ::vk::FaultSiteRec{__LINE__, __FILE__})

// The crash message. line 0: the source position is not known.
std::string Main_CrashText(int line, const std::string& module, const std::string& description);
std::string Main_CrashTitle();

}  // namespace vk
