/*
 * Keeps the search box, its engine menu and the stored engine choice in step, and opens the query
 * in the browser. The box's data value tells the hint from the user's text: focus marks the text
 * as the user's, leaving the box empty brings the hint back, and a search starts only from user
 * text. The hosts are read from Settings under SettingsMutex at each use.
 */
#include "gui/Search.h"

#include <mutex>
#include <string>

#include "gui/model/Search.h"
#include "core/Settings.h"
#include "gui/model/WindowTables.h"
#include "gui/Commands.h"
#include "platform/win32/wide.h"

namespace vk {

namespace {

// The box's data value: 0 while it shows the hint, 1 while the text is the user's.
enum : intptr_t { kBoxHint = 0, kBoxUserText = 1 };

uint8_t& FindTorrent() {
  // Used while SettingsEnv.FindTorrent is null; being static, it keeps a choice for the rest of
  // the run.
  static uint8_t spare = 1;
  return SettingsEnv.FindTorrent ? *SettingsEnv.FindTorrent : spare;
}

std::string HostOf(uint8_t engine) {
  // The host is returned as a copy, so no window call is made with the lock held.
  std::lock_guard<Mutex> lock(Settings.SettingsMutex);
  return engine == kEngineTorrent ? Settings.TorrentSearchHost : Settings.WebSearchHost;
}

void SetItemText(HMENU menu, int item, const std::string& text, bool enabled) {
  std::wstring w = plat::Wide(text);
  MENUITEMINFOW mi{};
  mi.cbSize = sizeof mi;
  mi.fMask = MIIM_STRING;
  mi.dwTypeData = w.data();
  SetMenuItemInfoW(menu, static_cast<UINT>(item), FALSE, &mi);
  EnableMenuItem(menu, static_cast<UINT>(item), MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
}

}  // namespace

int Window_SelectSearchEngine(int item) {
  // The engine returned may differ from the one item asks for, so the radio mark and FindTorrent
  // both use the result. The item number is the base plus the engine: 79 + 1 = 80.
  const uint8_t engine = Search_EngineForItem(item, HostOf(kEngineTorrent));
  if (HMENU menu = Win_Menu(kMenuSearchEngine))
    CheckMenuRadioItem(menu, kItemWebSearch, kItemTorrentSearch, kItemWebSearch + engine, MF_BYCOMMAND);
  FindTorrent() = engine;
  return 0;
}

int Window_ShowSearchHint() {
  if (Win_GetControlData(kCtlSearchBox) != kBoxHint) return 0;
  const uint8_t engine = FindTorrent();
  Win_SetControlColor(kCtlSearchBox, kSearchHintColor);
  Win_SetControlText(kCtlSearchBox, Search_HintText(engine, HostOf(engine)));
  return 0;
}

int Window_SearchTorrent() {
  // Without this check the hint itself could be sent as a query.
  if (Win_GetControlData(kCtlSearchBox) != kBoxUserText) return 0;
  const std::string text = Win_GetControlText(kCtlSearchBox);
  if (text.empty()) return 0;
  const uint8_t engine = FindTorrent();
  const std::string url = Search_QueryUrl(engine, HostOf(engine), text);
  if (!url.empty()) Gui_ShellOpen(url);
  return 0;
}

void Window_InitSearch() {
  if (HMENU menu = Win_Menu(kMenuSearchEngine)) {
    for (uint8_t engine : {kEngineWeb, kEngineTorrent}) {
      const std::string host = HostOf(engine);
      // An engine without a host stays in the menu, greyed.
      SetItemText(menu, kItemWebSearch + engine, Search_MenuText(engine, host), !host.empty());
    }
  }
  Window_SelectSearchEngine(FindTorrent() + kItemWebSearch);
  // Window_ShowSearchHint does nothing unless the box is in the hint state, so the data value is
  // set first.
  Win_SetControlData(kCtlSearchBox, kBoxHint);
  Window_ShowSearchHint();
}

void Window_OnSearchBoxEvent(const EventRec& ev) {
  if (ev.Kind != Ev_Gadget || ev.Control != kCtlSearchBox) return;
  if (ev.Type == EvT_Focus) {
    // Text typed earlier stays when the focus comes back; only the hint is wiped.
    if (Win_GetControlData(kCtlSearchBox) == kBoxHint) Win_SetControlText(kCtlSearchBox, "");
    Win_SetControlData(kCtlSearchBox, kBoxUserText);
    Win_SetControlColor(kCtlSearchBox, CLR_DEFAULT);
    if (HWND box = Win_Control(kCtlSearchBox)) InvalidateRect(box, nullptr, TRUE);
  } else if (ev.Type == EvT_LostFocus) {
    if (Win_GetControlText(kCtlSearchBox).empty()) {
      Win_SetControlData(kCtlSearchBox, kBoxHint);
      Window_ShowSearchHint();
    } else {
      Win_SetControlData(kCtlSearchBox, kBoxUserText);
    }
  }
}

}  // namespace vk
