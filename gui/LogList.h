// The log list (control 12): any thread adds a line; the main window's
// thread inserts it, so no worker ever waits on the window.
#pragma once
#include <windows.h>

#include <string>

namespace vk {

inline constexpr UINT kMsgLogLines = WM_APP + 0x40;
inline constexpr size_t kLogQueueMax = 2000;

// Queues a line and posts kMsgLogLines to the main window.
void LogList_Post(const std::string& text, int image);
// Main window thread: inserts every queued line at the end of control 12.
void LogList_Drain();

}  // namespace vk
