// The create-torrent window (3) on a thread of its own with its own event
// loop; the hashing worker runs on another thread. The decisions and the
// run with its abort are gui/model/CreateTorrent.h.
#pragma once
#include <windows.h>

#include <functional>
#include <string>

#include "core/Structures.h"

namespace vk {

// Seams of the window for tests; empty: the system's requesters, the real
// worker.
struct CreateTorrentWinEnvRec {
  // kind 0 a file to read, 1 a folder, 2 the file to write (pattern gets the
  // pattern chosen, 1 = the first). "" when cancelled.
  std::function<std::string(int kind, const std::string& start, int& pattern)> Requester;
  std::function<void(CreateTorrentJobRec& job)> Worker;
};
extern CreateTorrentWinEnvRec CreateTorrentWinEnv;

// Command 3 when window 3 is not there: starts the window's thread at
// below-normal priority. false when the window is already opening or no
// thread could be had.
bool Window_StartCreateTorrentThread();
// The window's thread procedure: runs window 3 until it is closed. Returns 0.
int Window_CreateTorrentDialogThread(void* unused);
// True from the start of the window's thread until its window is gone.
bool Window_CreateTorrentOpen();

}  // namespace vk
