/*
 * Passes log lines from the threads that write them to the list control, through a bounded queue
 * under one mutex. LogList_Post appends a line and wakes the main window, and LogList_Drain takes
 * the whole queue and inserts it in order.
 */
#include "gui/LogList.h"

#include <commctrl.h>

#include <deque>
#include <mutex>
#include <utility>

#include "gui/Window.h"
#include "gui/WinLayer.h"
#include "gui/model/WindowTables.h"
#include "platform/win32/wide.h"

namespace vk {

namespace {

std::mutex g_mu;
std::deque<std::pair<std::string, int>> g_lines;

}  // namespace

void LogList_Post(const std::string& text, int image) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // A flood of lines while the window is busy drops the oldest ones.
    if (g_lines.size() >= kLogQueueMax) g_lines.pop_front();
    // Read before the append: only a line that finds the queue empty posts the message, since one
    // drain also takes the lines behind it.
    first = g_lines.empty();
    g_lines.emplace_back(text, image);
  }
  if (first)
    if (HWND w = GuiState.MainWindowHandle) PostMessageW(w, kMsgLogLines, 0, 0);
}

void LogList_Drain() {
  std::deque<std::pair<std::string, int>> lines;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Swapped out so that the sends below run without the lock.
    lines.swap(g_lines);
  }
  HWND list = Win_Control(kCtlLogList);
  if (!list) return;
  for (const auto& [text, image] : lines) {
    std::wstring w = plat::Wide(text);
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    item.pszText = w.data();
    const int at = static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    if (at >= 0) SendMessageW(list, LVM_ENSUREVISIBLE, at, FALSE);
  }
}

}  // namespace vk
