// The Hash View window (window 11): a file path, the choice of CRC-32, MD5
// and SHA-1, and the results of one run of the pipeline in
// tools/model/HashView.h. Main thread only.
#pragma once
#include <windows.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gui/WinLayer.h"
#include "tools/model/HashView.h"

namespace vk {

// Posted to window 11 by the last thread of a run; the word parameter is the run's number.
inline constexpr UINT kMsgHashViewEnded = WM_APP + 0x48;
inline constexpr UINT_PTR kHashViewTimer = 3;
inline constexpr UINT kHashViewTimerMs = 500;

struct HashViewEnvRec {
  // Opens the file of a run; null with error set when it cannot be opened.
  // Empty: the file itself, unbuffered.
  std::function<std::unique_ptr<HashViewSource>(const std::string& path, int64_t& size, uint32_t& error)> OpenSource;
  // Empty: the libraries' digests.
  std::function<std::unique_ptr<HashViewDigest>(int algo)> MakeDigest;
};
extern HashViewEnvRec HashViewEnv;

// What the window keeps between events.
struct HashViewStateRec {
  std::shared_ptr<HashViewRun> Run;  // the run under way
  uint32_t RunNumber = 0;
  std::array<uint8_t, kHashAlgoCount> HashViewEnabled{1, 1, 1};
  int32_t HashViewTicks = 0;
  int64_t HashViewLastProcessed = 0;
};
extern HashViewStateRec HashViewState;

void HashView_Open(HWND parent);
void HashView_OnEvent(const EventRec& ev);
void HashView_StartRun();
// The window's state after a run: timer off, progress hidden, options and
// the button back.
void HashView_FinishRun();
// Ends a run and closes the window (the close box, and the program's exit).
void HashView_Close();
void CALLBACK HashView_TimerProc(HWND hwnd, UINT msg, UINT_PTR id, DWORD time);
// Menu item 8 opens the window.
void Tools_WireHashView();

}  // namespace vk
