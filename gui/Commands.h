// The command branch of main window 2: menus, toolbar, shortcuts and popup
// menus 3 to 9, the opening of the detail lists' popup menus, and saving
// the log. Windows that come later are reached through CommandsEnv; while a
// hook is empty its command does nothing.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "core/Structures.h"
#include "core/misc.h"
#include "gui/WinLayer.h"

namespace vk {

// What the commands and the popup menus remember between the opening of a
// menu and its command. Main thread only, except PauseAll.
struct CommandStateRec {
  SelectedRowRec SelectedRow;  // the detail-list row under the last popup menu
  int32_t PeerMenuAddress = 0;  // item data of the peers-list row of menu 7
  std::string AddPeerTorrentKey;  // the torrent the add-peer dialog adds to
  std::list<std::string> SpeedLimitTargets;  // torrents of the speed-limit dialog
  std::atomic<uint8_t> PauseAll{0};  // "Пауза для всех торрентов"
};
extern CommandStateRec CommandState;

// A file requester of the commands (open style; save lets a new name be typed).
struct FileRequestRec {
  std::string Title;
  std::string StartPath;
  std::string Pattern;  // "text|pattern|text|pattern"
  bool Multiple = false;
  bool NewFile = false;  // the file need not exist, only its folder
  // The window the requester belongs to; empty: the main window. Closing it
  // gives this window back the front.
  HWND Owner = nullptr;
};

struct CommandsEnvRec {
  // --- seams of the window side (empty: the system's own) -----------------
  // The chosen paths; false when the user cancelled.
  std::function<bool(const FileRequestRec& request, std::vector<std::string>& paths)> FileRequester;
  std::function<bool(const std::string& title, const std::string& prompt, std::string& answer)> InputBox;
  // Opens a folder, file or address with its associated program.
  std::function<void(const std::string& target)> ShellOpen;
  // Starts an add-torrent thread; false when none started.
  std::function<bool(const std::string& path)> StartAddTorrent;

  // --- windows and modules of later issues (empty: nothing happens) -------
  std::function<void()> StartCreateTorrentThread;   // command 3
  std::function<void()> OpenSettings;               // 5
  std::function<void()> OpenIpFilter;               // 6
  std::function<void(HWND owner)> HashView_Open;    // 8
  std::function<void()> OpenLabelChoice;            // 25
  // Command 24 (mode 2, SpeedLimitTargets) and 83 (mode 1, all torrents).
  std::function<void(int64_t down_kb, int64_t up_kb, int mode)> OpenSpeedLimit;
  std::function<void()> OpenAddPeer;                // 87, AddPeerTorrentKey set
  std::function<void()> OpenBlockedPeers;           // 95
  // The USB display: whether one is attached (menu 3's "Дополнительно"),
  // and command 103 (show the torrent of the row next).
  std::function<bool()> UsbPlug_Attached;
  std::function<void(int32_t row)> UsbPlug_ShowTorrent;
};
extern CommandsEnvRec CommandsEnv;

inline constexpr uint16_t kNoLock = 0;

// The command of a menu item, toolbar button or shortcut; 1 = quit.
int Window_OnMainWindowCommand(int command);
// Opens the popup menu of a list after a right click on it (3, 7, 8, 9,
// 12) at the mouse; false for another control.
bool Window_OpenListPopupMenu(int control);

// Row = the list's current row, Text its column-0 text (-1 and "" first).
// With a mutex and a time-out other than 0 the mutex is tried for that long.
// 1 when the lock was had or none was asked.
int Window_GetSelectedRow(int control, SelectedRowRec& rec, Mutex* mutex, uint16_t timeout_ms);
int Window_SaveLogToFile(int control);

// Opens a folder, file or address with its associated program
// (CommandsEnv.ShellOpen when set).
void Gui_ShellOpen(const std::string& target);
// Starts an add-torrent thread for one file (CommandsEnv.StartAddTorrent when set).
bool Gui_StartAddTorrent(const std::string& path);
// The file requester of the commands (CommandsEnv.FileRequester when set);
// false when the user cancelled.
bool Gui_RequestFiles(const FileRequestRec& request, std::vector<std::string>& paths);

// The hooks the commands and their operations use: the torrent list's
// selected rows, toolbar buttons, tray balloons, opening paths, the rows
// written after a label change, the pause for all torrents; and the main
// window's events that open the list menus, build menu 3, open the label
// dialog and work the search box.
void Gui_WireCommands();

}  // namespace vk
