// Helpers of the window tests: texts read back through Win32 messages and
// the events of the calling thread.
#pragma once
#include <windows.h>
#include <commctrl.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gui/model/WindowTables.h"
#include "gui/WinLayer.h"
#include "gui/Window.h"
#include "platform/win32/wide.h"

namespace vktest {

// Polls pred every 10 ms for up to ms; its last answer.
template <class Pred>
bool WaitFor(Pred pred, int ms = 30000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (pred()) return true;
    Sleep(10);
  }
  return pred();
}

inline std::string WindowText(HWND h) {
  wchar_t buf[2048] = {};
  GetWindowTextW(h, buf, 2048);
  return plat::Narrow(buf);
}

inline std::string ClassName(HWND h) {
  wchar_t buf[256] = {};
  GetClassNameW(h, buf, 256);
  return plat::Narrow(buf);
}

// Every event waiting on this thread, after the messages are handled.
inline std::vector<vk::EventRec> DrainEvents() {
  std::vector<vk::EventRec> out;
  vk::EventRec ev;
  while (vk::Win_PollEvent(ev) != vk::Ev_None) out.push_back(ev);
  return out;
}

// Runs f on another thread and waits for it without handling this thread's
// messages: a worker that sent to the window would not come back in time.
// Such a worker is then let finish, so that a failure does not hang.
template <class F>
bool RunOnWorker(F f, int seconds = 30) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    f();
    done.set_value();
  });
  const bool in_time = finished.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
  while (finished.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) DrainEvents();
  worker.join();
  return in_time;
}

// Closes the main window of a window test and forgets every handle of it.
inline void CloseTestMainWindow() {
  vk::Win_CloseWindow(vk::kWinMain);
  DrainEvents();
  vk::Win_UseGadgetList(nullptr);
  vk::GuiState.MainWin = nullptr;
  vk::GuiState.MainWindowHandle = nullptr;
  vk::GuiState.TorrentListHwnd = nullptr;
  vk::GuiState.PeerFlagImageList = nullptr;
  vk::GuiState.FileIconImageList = nullptr;
  vk::GuiState.TabPanels = vk::TabPanelRec{};
}

inline const vk::EventRec* FindEvent(const std::vector<vk::EventRec>& evs, int kind, int control, int type = -1) {
  for (const auto& e : evs)
    if (e.Kind == kind && e.Control == control && (type < 0 || e.Type == type)) return &e;
  return nullptr;
}

struct MenuEntry {
  UINT Id = 0;
  UINT Type = 0;
  HMENU Sub = nullptr;
  std::string Text;
};

inline MenuEntry MenuAt(HMENU menu, int pos) {
  wchar_t buf[256] = {};
  MENUITEMINFOW mi{};
  mi.cbSize = sizeof mi;
  mi.fMask = MIIM_ID | MIIM_FTYPE | MIIM_SUBMENU | MIIM_STRING;
  mi.dwTypeData = buf;
  mi.cch = 256;
  MenuEntry e;
  if (!GetMenuItemInfoW(menu, static_cast<UINT>(pos), TRUE, &mi)) return e;
  e.Id = mi.wID;
  e.Type = mi.fType;
  e.Sub = mi.hSubMenu;
  e.Text = plat::Narrow(buf);
  return e;
}

inline std::string ColumnTitle(HWND list, int index, int* width = nullptr, int* fmt = nullptr) {
  wchar_t buf[256] = {};
  LVCOLUMNW col{};
  col.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
  col.pszText = buf;
  col.cchTextMax = 256;
  if (!SendMessageW(list, LVM_GETCOLUMNW, index, reinterpret_cast<LPARAM>(&col))) return "<none>";
  if (width) *width = col.cx;
  if (fmt) *fmt = col.fmt & LVCFMT_JUSTIFYMASK;
  return plat::Narrow(buf);
}

}  // namespace vktest
