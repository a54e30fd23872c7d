// What the main window and the information windows show, as data: menus,
// toolbar, list columns, page layouts, fixed texts, and the few decisions
// of their construction. The Win32 side in gui/ only walks these tables.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/Structures.h"

namespace vk {

// --- window numbers ----------------------------------------------------------
inline constexpr int kWinMain = 2;
inline constexpr int kWinCreateTorrent = 3;
inline constexpr int kWinSettings = 4;
inline constexpr int kWinLabel = 5;
inline constexpr int kWinAddPeer = 6;
inline constexpr int kWinAbout = 7;
inline constexpr int kWinVersionHistory = 8;
inline constexpr int kWinDonation = 9;
inline constexpr int kWinSpeedLimit = 10;
inline constexpr int kWinHashView = 11;
inline constexpr int kWinIpFilter = 12;
inline constexpr int kWinBlockedPeers = 13;

// --- controls of main window 2 -----------------------------------------------
inline constexpr int kCtlSplitter = 2;
inline constexpr int kCtlTorrentList = 3;
inline constexpr int kCtlTabs = 4;
inline constexpr int kCtlSearchBox = 5;
inline constexpr int kCtlTrackerList = 7;
inline constexpr int kCtlPeerList = 8;
inline constexpr int kCtlFileList = 9;
inline constexpr int kCtlPieceList = 10;
inline constexpr int kCtlLogList = 12;
inline constexpr int kCtlAvailBar = 15;
inline constexpr int kCtlDoneBar = 16;
inline constexpr int kCtlAvailValue = 17;
inline constexpr int kCtlDoneValue = 18;
inline constexpr int kCtlInfoPanel = 19;
inline constexpr int kCtlSpeedLabel = 64;
inline constexpr int kCtlSpeedPeriod = 65;
inline constexpr int kCtlSpeedGraph = 66;
inline constexpr int kCtlPortIcon = 67;

// Toolbars, menus and the status bar number their own ranges.
inline constexpr int kToolbarCommands = 2;
inline constexpr int kToolbarSearch = 3;
inline constexpr int kStatusBarMain = 2;
inline constexpr int kMenuMain = 2;
inline constexpr int kMenuTorrentRow = 3;
inline constexpr int kMenuSearchEngine = 4;
inline constexpr int kMenuTray = 5;
inline constexpr int kMenuTrackers = 6;
inline constexpr int kMenuPeers = 7;
inline constexpr int kMenuFiles = 8;
inline constexpr int kMenuLog = 9;
inline constexpr int kMenuOnOff = 10;

// Command numbers used by the construction.
inline constexpr int kCmdAddTorrent = 2;
inline constexpr int kCmdCreateTorrent = 3;
inline constexpr int kCmdExit = 4;
inline constexpr int kCmdSettings = 5;
inline constexpr int kCmdAbout = 9;
inline constexpr int kCmdStart = 15;
inline constexpr int kCmdPause = 16;
inline constexpr int kCmdStop = 17;
inline constexpr int kCmdDelete = 18;
inline constexpr int kCmdSearch = 19;
inline constexpr int kCmdWebSearch = 79;
inline constexpr int kCmdTorrentSearch = 80;
inline constexpr int kCmdDomainName = 96;

// --- menus -------------------------------------------------------------------
enum class MenuKind : uint8_t { Item, Bar, Title, SubMenu, EndSubMenu, Check, Radio };

struct MenuItemDef {
  MenuKind Kind;
  int Id;            // command number; 0 for bars, titles and submenus
  const char* Text;  // "" for bars and ends
};

// Main menu 2: each Title opens a menu bar title, the items up to the next
// Title belong to it.
std::span<const MenuItemDef> MainMenuItems();
// Popup menus 4 to 10 (SubMenu ... EndSubMenu nests); empty for others.
// The two items of menu 4 name the engines' hosts, set from the settings
// at start-up.
std::span<const MenuItemDef> PopupMenuItems(int menu);

struct ShortcutDef {
  uint16_t Key;   // virtual-key code
  bool Ctrl;
  int Command;
};
inline constexpr uint16_t kKeyF1 = 0x70;
std::span<const ShortcutDef> MainShortcuts();

// --- toolbars ------------------------------------------------------------------
struct ToolButtonDef {
  int Id;            // 0 = separator
  int Image;         // image of the pack
  const char* Tip;
};
std::span<const ToolButtonDef> CommandToolbarButtons();
inline constexpr int kSearchButtonImage = 27;
inline constexpr int kSearchBoxWidth = 128;

// The four state buttons, enabled (1), disabled (0) or left (-1), for the
// selected row (negative = none) and the torrent's state byte.
std::array<int8_t, 4> Window_ToolbarButtonStates(int64_t row, uint8_t state);
inline constexpr std::array<int, 4> kStateButtons = {kCmdStart, kCmdPause, kCmdStop, kCmdDelete};

// --- status bar ----------------------------------------------------------------
// Right edges of the four fields for a status bar of this width; the last
// field reaches the right end (-1).
std::array<int, 4> StatusBar_FieldEdges(int width);
inline constexpr int kPortIconX = 54;
inline constexpr int kPortIconY = 4;

// --- lists ---------------------------------------------------------------------
struct ColumnDef {
  const char* Title;
  int16_t Width;
  char Align;  // 'L', 'R', 'C'
};
std::span<const ColumnDef> TorrentListColumns();  // 14
std::span<const ColumnDef> TrackerListColumns();  // 5
std::span<const ColumnDef> PeerListColumns();     // 12
std::span<const ColumnDef> FileListColumns();     // 8
std::span<const ColumnDef> PieceListColumns();    // 6

// A saved width is used only when it is above 3.
inline bool Columns_UseSavedWidth(int16_t w) { return w > 3; }
// A saved order is applied only when it names every column once; a file
// that never held one (all zeros) would otherwise fold the columns onto
// the first.
bool Columns_IsValidOrder(std::span<const int32_t> order);

// --- detail pages ------------------------------------------------------------------
struct TabPageDef {
  const char* Text;
  int Image;
};
std::span<const TabPageDef> TabPages();  // 7

enum class StaticKind : uint8_t { Text, CentredHeader, Image, Panel, Link, TextNoPrefix };
struct StaticDef {
  int Id;
  StaticKind Kind;
  const char* Text;
  int16_t X, Y, W, H;
  uint8_t Font;  // 0 default, 2 header font, 3 list font
};
// Controls 13 to 19, placed on page 0.
std::span<const StaticDef> InfoPageFixedControls();
// Controls 20 to 63, placed on the content panel 19.
std::span<const StaticDef> InfoPanelControls();
inline constexpr int kInfoScrollX = 2, kInfoScrollY = 58, kInfoScrollW = 200, kInfoScrollH = 100;
inline constexpr uint32_t kInfoLinkColor = 0x8C4505;       // RGB(5,69,140)
inline constexpr uint32_t kInfoLinkHoverColor = 0xFF952A;  // RGB(42,149,255)
inline constexpr const char* kInfoLinkTip = "Клик ЛКМ - скопировать в буфер обмена";

// Speed page 5.
inline constexpr const char* kSpeedPeriodLabel = "Период обновления:";
std::span<const char* const> SpeedPeriodItems();  // 4

// --- construction decisions ------------------------------------------------------
// Saved geometry brought into range, kept so that it is saved again.
void MainWin_ClampGeometry(MainWinState& mw, int desktop_w, int desktop_h);
inline constexpr int kMainMinW = 520, kMainMinH = 300, kMainMaxW = 8000, kMainMaxH = 8000;
int16_t MainWin_ClampSplitter(int16_t pos);  // below 100 -> 150
int8_t MainWin_ClampTabPos(int8_t pos);      // outside 0..6 -> 0

struct RectI {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
};
// The detail tab's page size at start-up, from the tab control's margins
// (TCM_ADJUSTRECT of an empty rectangle: l, t, b) and its client rectangle.
void MainWin_PanelSize(const RectI& margins, const RectI& client, int16_t& width, int16_t& height);
// Where a page goes inside the tab control.
RectI Tab_PageRect(const RectI& margins, const RectI& client);

// Error texts of the construction.
inline constexpr const char* kCreateErrorPrefix = "Ошибка при создании ";
inline constexpr const char* kCreateErrorWindow = "главного окна!";
inline constexpr const char* kCreateErrorMenu = "главного меню!";
inline constexpr const char* kCreateErrorToolbar = "панели инструментов!";
inline constexpr const char* kCreateErrorStatusBar = "строки состояния!";

// --- about, version history, donation ------------------------------------------------
// Values a build provides for the information windows.
inline constexpr const char* kDeveloperName = "команда Vorlik";
inline constexpr const char* kContactEmail = "vorlik@example.org";
inline constexpr const char* kPaymentSystem = "E-Pay";
inline constexpr std::array<const char*, 4> kAccountNumbers = {"Z000000000001", "E000000000002", "R000000000003",
                                                               "U000000000004"};

std::string About_Title();  // "О программе Vorlik 1.4.4.22 x64 "
inline constexpr const char* kAboutText =
    "Торрент-клиент предназначен для работы\nсо съемных носителей, например, флешки.";
std::string About_DeveloperText();
inline constexpr const char* kAboutEmailLabel = "E-Mail  ";
inline constexpr const char* kCloseButton = "Закрыть";
inline constexpr uint32_t kAboutLinkColor = 0xEF2D44;       // RGB(68,45,239)
inline constexpr uint32_t kAboutLinkHoverColor = 0xDFB554;  // RGB(84,181,223)

inline constexpr const char* kVersionHistoryTitle = "История версий.";
// The whole version history text, CR LF line ends, no final line end.
std::string VersionHistory_Text();

inline constexpr const char* kDonationTitle = "Помощь проекту";
std::string Donation_Text();
std::string Donation_SystemText();  // "Система E-Pay:"
inline constexpr std::array<const char*, 4> kDonationCurrencies = {"—  Доллары USA.", "—  Евро.", "—  Рубли России.",
                                                                   "—  Украинские Гривны."};
inline constexpr const char* kDonationImageTip = "Дай рубль! ))";
inline constexpr const char* kDonationLinkTip = "Скопировать номер кошелька в буфер обмена";
inline constexpr const char* kDonationCopied = "Номер кошелька скопирован в буфер обмена.";
inline constexpr uint32_t kDonationLinkColor = 0x8B000B;       // RGB(11,0,139)
inline constexpr uint32_t kDonationLinkHoverColor = 0xFF1528;  // RGB(40,21,255)
inline constexpr int kDonationImage = 39;

}  // namespace vk
