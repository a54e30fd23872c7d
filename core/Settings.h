// "Setting.dat" and "MainWin.dat": loading, checking and saving the
// settings block and the main window's state.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/Structures.h"

namespace vk {

// The list views whose columns "MainWin.dat" keeps, in file order.
enum MainWinList : int { kTorrentList = 0, kTrackerList, kPeerList, kFilesList, kPieceList, kMainWinListCount };
inline constexpr int kMainWinListColumns[kMainWinListCount] = {14, 5, 12, 8, 6};

// What Settings_SaveMainWin reads back from the main window. It arrives
// filled from MainWinState, so a window that is not there saves those values.
struct MainWindowLayout {
  int32_t Flags = 0;  // window placement flags
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;  // normal rectangle
  int32_t SplitterPos = 0;
  int32_t TabIndex = 0;
  struct Columns {
    std::array<int32_t, 14> Width{};
    std::array<int32_t, 14> Order{};
  };
  std::array<Columns, kMainWinListCount> Lists{};
};

// What the settings files need from the rest of the program. App_Init fills
// it before the first load; tests put fakes in.
struct SettingsEnvRec {
  std::string ProgramFolder;   // ends in "\"
  std::string SysFilesFolder;  // ends in "\"
  MainWinState* MainWin = nullptr;
  uint8_t* FindTorrent = nullptr;
  std::atomic<int32_t>* UsbPlug_NumTorrent = nullptr;

  // A whole number from lo to hi inclusive; empty: the module's own generator.
  std::function<int32_t(int32_t lo, int32_t hi)> Random;
  // Opens a test listen server on the port and closes it again; true when
  // it opened. Empty: every port is taken as free.
  std::function<bool(uint16_t port)> TryListenPort;
  // Modal input box with the answer pre-filled; false on Cancel.
  std::function<bool(const std::string& title, const std::string& prompt, std::string& answer)> InputBox;
  // Fills the layout from the main window while it still exists.
  std::function<void(MainWindowLayout& layout)> ReadMainWindow;
};

extern SettingsEnvRec SettingsEnv;
// The one settings block of the program.
extern SettingsBlock Settings;

// Non-zero when "Setting.dat" was opened. A missing file leaves the defaults
// (with a random port) and writes them at once.
int Settings_Load();
// reset 1: every value of group Ex to its default; otherwise only those out
// of range. Takes no lock.
int Settings_Validate(int reset);
// 1 when "Setting.dat" was written; 0 leaves the old file as it was.
int Settings_Save();

// The sixteen values of group Ex, in file order: key, the largest value
// the field holds, default, and the range Settings_Validate keeps (Lo > Hi:
// none).
struct SettingsExKeyInfo {
  const char* Key;
  int32_t Max;
  int32_t Default;
  int32_t Lo, Hi;
};
inline constexpr int kSettingsExKeyCount = 16;
// The most connected peers per torrent ([Lan] MaxPeer) the settings window
// offers, and the most a loaded value keeps (see Settings_Load).
inline constexpr uint16_t kLanMaxPeerTop = 100;
SettingsExKeyInfo Settings_ExKey(int index);
// Value index of group Ex; the caller holds SettingsMutex. A value beyond
// the field's width is cut to it.
int32_t Settings_GetEx(SettingsBlock& s, int index);
void Settings_SetEx(SettingsBlock& s, int index, int32_t value);
// First run: asks for the listen port until the answer is 1000..65535,
// stores it and writes "Setting.dat" with it. Returns Settings_Save's result.
int Settings_AskFirstRunPort();

int Settings_LoadMainWin();
// 1 when "MainWin.dat" was written; otherwise a warning box and 0.
int Settings_SaveMainWin();

// Defaults of the host settings. The torrent search stays off until the
// user names a site.
inline constexpr const char* kDefaultWebSearchHost = "www.google.com";
inline constexpr const char* kDefaultTorrentSearchHost = "";
inline constexpr const char* kProgramSiteHost = "vorlik.example.org";
inline constexpr const char* kDefaultPortCheckHost = kProgramSiteHost;
inline constexpr const char* kDefaultUpdateHost = kProgramSiteHost;

// A host name of letters, digits and '-' in dot-separated labels of 1 to 63
// characters (none starting or ending with '-'), at most 253 characters,
// with an optional ":port" of 1 to 65535. Anything else could change what
// the address means once it is handed to the browser.
bool Settings_IsValidHost(std::string_view host);
// A host setting as read from the file: kept when valid or empty (empty
// switches that service off), else the default.
std::string Settings_CheckedHost(const std::string& value, const char* def);

}  // namespace vk
