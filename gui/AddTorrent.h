// The add-torrent dialog: one thread per added .torrent file, owning its
// own top-level window (no owner) with the save folder, the options, a label
// and the torrent's files as a tree with three-state check boxes. The
// decisions are gui/model/AddTorrent.h; this is the window and the thread.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "gui/model/AddTorrent.h"

namespace vk {

// The thread's only argument; the thread frees it first.
struct AddTorrentRequestRec {
  std::string Path;  // full path of the .torrent file
};

// One file's road on its add-torrent thread (below-normal priority): frees
// the request first, then reads the file, runs the dialog and hands over.
void Window_AddTorrentThread(AddTorrentRequestRec* request);
// Gives a file above 0 bytes its own add-torrent thread: one that waits for
// work, or a new one. false when nothing was started (the record is freed).
bool Window_StartAddTorrentThread(const std::string& path);

// The numbers the window layer gave one dialog and its controls.
struct AddTorrentDialogRec {
  int Window = -1;
  int SavePath = -1;
  int DefaultFolder = -1;  // ".."
  int ChooseFolder = -1;   // "..."
  int Start = -1;          // "Запустить торрент"
  int SkipHash = -1;       // "Без проверки хеша"
  int Label = -1;
  int Tree = -1;
  int SelectAll = -1;
  int ClearAll = -1;
  int DateValue = -1;
  int SizeValue = -1;
  int NameValue = -1;
  int CommentValue = -1;
  int Ok = -1;
  int Cancel = -1;
};

// Watchers of the dialogs (tests): called on the add thread once a dialog is
// shown, and when its thread ends.
struct AddTorrentWinEnvRec {
  std::function<void(const AddTorrentDialogRec& dialog)> DialogShown;
  std::function<void(const std::string& path)> ThreadEnded;
};
extern AddTorrentWinEnvRec AddTorrentWinEnv;

// A toggle of one item of a dialog's file tree (its node number; negative
// does nothing), applied to the model and shown in the check images; returns
// the new selected size.
int64_t Window_ToggleTreeCheck(HWND tree, int32_t item, int64_t selected_size);

}  // namespace vk
