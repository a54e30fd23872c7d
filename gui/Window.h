// Main window 2: its construction, the handles the window side shares, the
// popup menus, and the state buttons of the command toolbar.
#pragma once
#include <windows.h>
#include <commctrl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

#include "core/Core.h"
#include "core/Settings.h"
#include "core/Structures.h"

namespace vk {

struct TabPanelRec {
  HWND Hwnd = nullptr;
  WNDPROC OldWndProc = nullptr;
  uint8_t PrevIndex = 0;
  uint8_t PageCount = 0;
  std::array<HWND, 10> Pages{};
};

// The window side's part of the application state: handles that the
// construction sets, and the resources App_Init creates for the windows.
struct GuiStateRec {
  MainWinState* MainWin = nullptr;  // the values of "MainWin.dat"; null: built-in defaults
  int32_t WindowsVersion = 0;       // above 50: themed drawing

  HWND MainWindowHandle = nullptr;
  HWND TorrentListHwnd = nullptr;
  HWND TorrentListHeader = nullptr;
  HIMAGELIST StateImageList = nullptr;
  HWND RebarHwnd = nullptr;
  HWND InfoScrollArea = nullptr;
  HIMAGELIST FileIconImageList = nullptr;
  HIMAGELIST PeerFlagImageList = nullptr;  // the flags of peers list 8
  HWND PortIconTooltip = nullptr;
  TabPanelRec TabPanels;
  std::array<int32_t, 130> IconSlots = MakeSlots();
  // One storage with AppState: the GUI service thread reads these there.
  std::atomic<int16_t>& PanelWidth = AppState.PanelWidth;
  std::atomic<int16_t>& PanelHeight = AppState.PanelHeight;
  std::atomic<uint8_t>& CurrentTab = AppState.CurrentTab;

  HFONT Font2 = nullptr;    // Tahoma 10 bold: headers
  HFONT Font3 = nullptr;    // Tahoma 8: lists and values
  HFONT GuiFont = nullptr;  // the controls' default font
  HBRUSH NullBrush = nullptr;
  HBRUSH InfoHeaderBrush = nullptr;  // RGB(224,224,224): the general page's headers
  // DrawThemeParentBackground of "uxtheme.dll" when themes are drawn.
  HRESULT(WINAPI* DrawThemeParentBackgroundFn)(HWND, HDC, const RECT*) = nullptr;

  static std::array<int32_t, 130> MakeSlots() {
    std::array<int32_t, 130> a{};
    a.fill(-1);
    return a;
  }
};
extern GuiStateRec GuiState;

// What the construction calls in parts of the window side built elsewhere.
struct WindowEnvRec {
  // Draws the general page's piece bars empty (no snapshot, mode 1, flag 0).
  std::function<void()> UpdatePieceBarsEmpty;
};
extern WindowEnvRec WindowEnv;

// Fonts and brushes of the windows, made once (App_Init's share of them).
void Gui_CreateResources();

// Images of the program's image pack; null while an image is missing.
HICON Gui_PackIcon(int image);
HBITMAP Gui_PackBitmap(int image);
// The separator image of the dialogs: one grey line above one white line,
// w pixels wide; the caller deletes it. Null when it could not be made.
HBITMAP Gui_CreateSeparatorImage(int w);

// Builds main window 2 hidden; on a failure that leaves no usable window it
// shows the error and ends the process. Returns 0.
int Window_OpenMainWindow();
// Popup menus 4 to 10 (registered with the window layer under their numbers).
void Window_CreatePopupMenus();
int Window_UpdateToolbarButtons(int64_t row, uint8_t state);
LRESULT CALLBACK Window_SearchBarWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// Reads back what "MainWin.dat" keeps of the window (SettingsEnv.ReadMainWindow).
void Window_ReadMainWindowLayout(MainWindowLayout& layout);

// Builds a Win32 menu from a table (popup or bar).
HMENU Window_BuildMenu(int number, bool bar);

}  // namespace vk
