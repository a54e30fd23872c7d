// The settings window (4) with its seven pages, the local-range editor of
// page "Локальные" and the advanced table of page "Дополнительно". All of
// it runs on the main thread; the decisions are gui/model/SettingsForm.h
// and gui/model/AdvancedSettings.h.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>

#include "gui/WinLayer.h"

namespace vk {

// Seams for tests; empty: the system's own.
struct SettingsWinEnvRec {
  // Popup menu 10 at a screen point over window 4 (TrackPopupMenu).
  std::function<void(HMENU menu, int x, int y, HWND owner)> ShowPopupMenu;
};
extern SettingsWinEnvRec SettingsWinEnv;

// The page shown (-1 none: the window is closed; 0 at program start).
extern int8_t SettingsShownPage;

int Window_OpenSettings();
int Window_LoadSettingsControls();
int Window_OnSettingsEvent(const EventRec& ev);
int Window_ApplySettingsControls();
int Window_ResetLocalRangeEditor();
// Page 6.
int Window_FillAdvancedSettingsList();
LRESULT Controls_SettingsWindowCallback(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

}  // namespace vk
