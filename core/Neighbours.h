// What the torrent list needs from the window side, the tracker client and
// the torrent-list file. App_Init fills TorrentEnv with the real calls;
// tests put recording fakes in. An empty hook does nothing (or gives the
// default stated beside it).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vk {

struct TorrentRec;

// The settings values the torrent list and the queue read.
struct TorrentSettingsRec {
  uint16_t MaxActiveTorrent = 100;
  uint16_t MaxLoad = 4;
  uint8_t BalloonTray = 0;
};

// The cells of a new torrent-list row.
struct TorrentRowTexts {
  std::string Name;       // column 0
  std::string StateText;  // column 1
  std::string SizeText;   // column 2
  std::string AddedText;  // column 13
};

struct TorrentEnvRec {
  std::string SysFilesFolder;  // ends in "\"

  // --- values kept elsewhere --------------------------------------------
  std::function<TorrentSettingsRec()> ReadSettings;  // empty: the defaults
  std::function<int32_t()> SelectedTorrentRow;      // empty: -1
  std::function<int8_t()> PauseAll;                 // empty: 0
  std::function<int32_t()> LocalNow;                // empty: plat::Time_LocalNow
  std::function<uint32_t()> TickMs;                 // empty: the monotonic clock

  // --- window side -------------------------------------------------------
  // Adds a row at the end of torrent list control 3; returns its index.
  std::function<int64_t(const TorrentRowTexts& texts)> Window_AddTorrentRow;
  std::function<void(int control, int64_t row, int image)> OutGui_SetTorrentRowIcon;
  std::function<int(const std::string& key, int64_t row, uint8_t lock_held)> OutGui_RefreshTorrentRow;
  std::function<void(int64_t row, uint8_t state)> Window_UpdateToolbarButtons;
  // The selected rows of control 3 in row order.
  std::function<void(std::vector<int64_t>& rows)> Window_GetSelectedTorrentRows;
  // Posts a redraw of one row of control 3 (the list's update message).
  std::function<void(int64_t row)> Window_PostTorrentRowUpdate;
  std::function<void(const std::string& title, const std::string& text, int32_t timeout_ms, uint32_t flags)>
      Tray_ShowBalloon;
  std::function<void(const std::string& title, const std::string& text, int icon)> OutGui_QueueTrayBalloon;
  // A line at the end of the log list (control 12) with an image, -1 = none.
  std::function<void(const std::string& text, int image)> LogList_Append;
  // Removes row n of torrent list control 3; the rows behind it move up.
  std::function<void(int64_t row)> Window_RemoveTorrentRow;
  // Opens a file or folder with its associated program (the shell).
  std::function<void(const std::string& path)> Shell_OpenPath;

  // --- tracker client and the torrent-list file --------------------------
  // Called with TorrentListMutex held.
  std::function<int(TorrentRec& torrent)> Torrent_SyncTrackerList;
  // Called with no lock held.
  std::function<void(const std::string& key, uint8_t event)> Tracker_QueueStartStopAnnounce;
  std::function<int()> TorrentInfo_Save;
};

extern TorrentEnvRec TorrentEnv;

// Tray balloon icon flags.
inline constexpr uint32_t kBalloonWarning = 2;
inline constexpr uint32_t kBalloonError = 3;

}  // namespace vk
