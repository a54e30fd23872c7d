// Deleting the selected torrents (from the list, or with their data) and
// opening a file of a torrent or its folder.
#include <algorithm>
#include <utility>

#include "core/Constant.h"
#include "core/Core.h"
#include "core/Torrent.h"
#include "core/TorrentActions.h"
#include "core/misc.h"
#include "platform/file.h"
#include "platform/msgbox.h"

namespace vk {

namespace {

// Removes the selected torrents from the list, optionally with their data, and opens a torrent's
// file or folder. Deletion first marks the records under the list lock, then drops their waiting
// announces and closes the network side's files, and only then retakes the lock to delete files,
// records, progress entries and rows. Paths built from the file table pass through
// Torrent_FilePathInSaveFolder, which returns "" for one that would leave the save folder. Opening
// copies what it needs under the lock and talks to the user after releasing it.
constexpr uint16_t kDeleteLockMs = 2800;
constexpr uint16_t kAnnounceQueueLockMs = 1000;
constexpr uint16_t kOpenLockMs = 1000;
constexpr int32_t kBalloonMs = 20000;

// An empty folder stays empty; adding a separator would turn it into the root of the current
// drive.
std::string WithSeparator(std::string folder) {
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  return folder;
}

// The singular form is used only for one torrent removed from the list alone. With files even one
// gets the plural and "(1)", because the second line speaks of their files.
std::string DeleteQuestion(size_t count, int mode) {
  std::string q = "Вы действительно хотите удалить торрент";
  if (count == 1 && mode != kDeleteWithFiles) return q + "?";
  q += "ы (" + std::to_string(count) + ")";
  return q + (mode == kDeleteWithFiles ? "\nи все их файлы?" : "?");
}

// Removes folder and its parents below base (base itself only when
// include_base), each only when it is empty; stops at the first that stays.
void RemoveEmptyFolders(const std::string& base, std::string relative_folder, bool include_base) {
  // For "a\b" this tries base + "a\b", then base + "a", and ends when no component is left. A
  // folder that cannot be removed ends the climb, since its parents cannot be empty either.
  while (!relative_folder.empty()) {
    if (!plat::Dir_Remove(base + relative_folder)) return;
    size_t cut = relative_folder.find_last_of('\\');
    relative_folder = cut == std::string::npos ? std::string() : relative_folder.substr(0, cut);
  }
  // The trailing separator is cut off first; the length test leaves an empty base or a lone "\"
  // alone.
  if (include_base && base.size() > 1) plat::Dir_Remove(base.substr(0, base.size() - 1));
}

}  // namespace

// "sub\a.bin" below "D:\Load" gives "D:\Load\sub\a.bin", while "sub\..\a.bin" is refused at its
// second component. Callers must treat "" as "do not touch".
std::string Torrent_FilePathInSaveFolder(const std::string& save_path, const std::string& relative) {
  if (save_path.empty() || relative.empty()) return "";
  // Every component a plain name: no "..", no drive, no root, no empty part.
  size_t start = 0;
  for (;;) {
    size_t cut = relative.find('\\', start);
    std::string part = relative.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
    if (!Torrent_IsValidFileName(part)) return "";
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  return WithSeparator(save_path) + relative;
}

// --- the files of one torrent ------------------------------------------------------

void Torrent_DeleteStoredFiles(int mode, TorrentRec& torrent) {
  // An empty save path skips the data part, because relative names would otherwise resolve against
  // the current directory.
  if (mode == kDeleteWithFiles && !torrent.FilesInfo.SavePath.empty()) {
    const std::string base = WithSeparator(torrent.FilesInfo.SavePath);
    std::vector<FileRec>& files = torrent.FilesInfo.Map.Files;
    const bool multi = torrent.Meta.MultiFile == 1;
    // Only what the torrent put there goes: its own files and its piece-state
    // file. Whatever else the user keeps in the folder stays.
    std::vector<std::string> folders;
    for (size_t i = 0; i < Piece_FileCount(files); ++i) {
      FileRec& f = files[i];
      // Closed before the delete, since an open handle can keep Windows from removing the file.
      f.FileHandle.close();
      f.OpenForWrite = 0;
      const std::string path = Torrent_FilePathInSaveFolder(base, f.Path);
      if (path.empty()) continue;
      if (plat::File_GetSize(path) >= 0) plat::File_Delete(path);
      // The folder is noted even when the file itself was missing, so empty folders left behind
      // are still cleaned up.
      size_t cut = f.Path.find_last_of('\\');
      if (cut != std::string::npos) folders.push_back(f.Path.substr(0, cut));
    }
    torrent.PieceFile.File.close();
    const std::string& piece_path = torrent.PieceFile.Path;
    // Deleted only when it lies directly in the save folder: the path must begin with base and the
    // rest must be one plain file name. An empty path fails the length test.
    if (piece_path.size() > base.size() && piece_path.compare(0, base.size(), base) == 0 &&
        Torrent_IsValidFileName(piece_path.substr(base.size())) && plat::File_GetSize(piece_path) >= 0)
      plat::File_Delete(piece_path);
    // Deepest first, so that a parent is looked at after its children.
    std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
      auto depth = [](const std::string& s) { return std::count(s.begin(), s.end(), '\\'); };
      // Ordering equal depths by text puts duplicates side by side, which std::unique needs. "a",
      // "a\b", "a" becomes "a\b", "a", "a" and then "a\b", "a".
      return depth(a) != depth(b) ? depth(a) > depth(b) : a < b;
    });
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::string& folder : folders) RemoveEmptyFolders(base, folder, false);
    // A multi-file torrent's save folder is its own folder.
    if (multi) RemoveEmptyFolders(base, std::string(), true);
  }
  if (!torrent.FilesInfo.TorrentFileName.empty()) Torrent_DeleteStoredCopy(torrent.FilesInfo.TorrentFileName);
}

// The network copy has its own file handles, separate from those in the list record, so closing
// the record's handles alone would leave the data files open. The first matching key ends the
// search.
void Torrent_CloseNetTorrentFiles(const std::string& key, NetContextRec* ctx) {
  if (key.empty() || !ctx) return;
  const std::string k = Text_Lower(key);
  for (NetTorrentRec& n : ctx->Torrents.Items) {
    if (Text_Lower(n.Key) != k) continue;
    for (FileRec& f : n.FilesInfo.Map.Files) {
      f.FileHandle.close();
      f.OpenForWrite = 0;
    }
    n.PieceFile.File.close();
    n.State = kStateStopped;
    return;
  }
}

// --- deleting the selected torrents -----------------------------------------------------

void Torrent_DeleteSelected(int mode) {
  // The rows are read before the question because its text needs their count; no mutex of this
  // file is held while the user decides.
  std::vector<int64_t> rows;
  if (TorrentEnv.Window_GetSelectedTorrentRows) TorrentEnv.Window_GetSelectedTorrentRows(rows);
  if (rows.empty()) return;
  if (plat::Ui_MessageBox(kTitle, DeleteQuestion(rows.size(), mode),
                          plat::MB_YesNo | plat::MB_IconQuestion | kMsgBoxDefaultSecond) != plat::MBR_Yes)
    return;

  // Mark them: from here on the network side leaves the records alone.
  std::vector<std::pair<int64_t, std::string>> doomed;
  bool done = false;
  if (Sync_TryLockMutexTimeout(TorrentListMutex, kDeleteLockMs)) {
    {
      std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
      for (int64_t r : rows) {
        TorrentRec* t = Torrents.SelectRow(r);
        if (!t) continue;
        // The key is kept beside the row because the list is unlocked in between: records are
        // found again by key, while the row index serves the window.
        doomed.emplace_back(r, Text_Lower(t->Meta.InfoHashHex));
        t->State = kStateStopped;
        t->Deleting = 1;
      }
    }

    if (!doomed.empty()) {
      auto doomed_key = [&](const std::string& key) {
        const std::string k = Text_Lower(key);
        return std::any_of(doomed.begin(), doomed.end(), [&](const auto& d) { return d.second == k; });
      };
      if (Sync_TryLockMutexTimeout(NetShared.AnnounceQueueMutex, kAnnounceQueueLockMs)) {
        std::lock_guard<Mutex> lock(NetShared.AnnounceQueueMutex, std::adopt_lock);
        // Purged before the stop events are queued below, as a later purge by key could remove
        // those too. If the queue lock times out, the purge is skipped and the deletion goes on.
        NetShared.AnnounceQueue.remove_if([&](const AnnounceJobRec& j) { return doomed_key(j.TorrentKey); });
      }
      if (TorrentEnv.Tracker_QueueStartStopAnnounce)
        for (const auto& d : doomed) TorrentEnv.Tracker_QueueStartStopAnnounce(d.second, kEventStopped);
      // Held with no mutex taken.
      if (CoreState.NetContextPtr.load() != nullptr) {
        NetThreadHold hold;
        if (hold.Held())
          for (const auto& d : doomed) Torrent_CloseNetTorrentFiles(d.second, CoreState.NetContextPtr.load());
      }
    }

    if (Sync_TryLockMutexTimeout(TorrentListMutex, kDeleteLockMs)) {
      std::lock_guard<Mutex> list_lock(TorrentListMutex, std::adopt_lock);
      // Both mutexes are taken before the first file is deleted, so a timeout on either leaves
      // files, records and rows in place and ends in the error message.
      if (Sync_TryLockMutexTimeout(ProgressListMutex, kDeleteLockMs)) {
        std::lock_guard<Mutex> progress_lock(ProgressListMutex, std::adopt_lock);
        for (const auto& d : doomed) {
          if (TorrentRec* t = Torrents.Find(d.second)) {
            // The files go first because their paths are stored in the record that Remove
            // destroys.
            Torrent_DeleteStoredFiles(mode, *t);
            Torrents.Remove(d.second);
          }
        }
        // A deleted download leaves a place in the queue to the next one.
        Torrent_ApplyQueue();
        for (const auto& d : doomed)
          ProgressList.remove_if([&](const ProgressRec& p) { return Text_Lower(p.TorrentKey) == d.second; });
        // From the last row up, so that the rows still to go keep their index.
        if (TorrentEnv.Window_RemoveTorrentRow)
          for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) TorrentEnv.Window_RemoveTorrentRow(it->first);
        done = true;
      }
    }
  }

  if (!done) {
    plat::Ui_MessageBox(kTitle, kMsgDeleteFailed, plat::MB_IconWarning);
    return;
  }
  // The save hook runs after the list and progress locks are released. A failed save does not undo
  // the deletion; it only shows a balloon, if those are enabled.
  if (TorrentEnv.TorrentInfo_Save && TorrentEnv.TorrentInfo_Save() != 1) {
    const bool balloons = TorrentEnv.ReadSettings && TorrentEnv.ReadSettings().BalloonTray != 0;
    if (balloons && TorrentEnv.Tray_ShowBalloon)
      TorrentEnv.Tray_ShowBalloon(kDeleteBalloonTitle, kMsgListSaveFailed, kBalloonMs, kBalloonError);
  }
  AppState.GuiRefreshSemaphore.Release();
}

// --- opening a file or its folder ---------------------------------------------------------

void Torrent_OpenFileOrFolder(const SelectedRowRec& selection, uint8_t what) {
  if (selection.Row < 0 || selection.Text.empty()) return;
  if (!Sync_TryLockMutexTimeout(TorrentListMutex, kOpenLockMs)) return;
  std::string path;
  bool loaded = true;
  {
    std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
    const int32_t row = TorrentEnv.SelectedTorrentRow ? TorrentEnv.SelectedTorrentRow() : -1;
    // SelectRow moves the shared cursor, so it is restored before the lock goes.
    auto saved = Torrents.Cursor;
    if (TorrentRec* t = Torrents.SelectRow(row)) {
      const auto& files = t->FilesInfo.Map.Files;
      // The cast is sound because negative rows were turned away at the top.
      if (static_cast<uint64_t>(selection.Row) < Piece_FileCount(files)) {
        const FileRec& f = files[static_cast<size_t>(selection.Row)];
        path = Torrent_FilePathInSaveFolder(t->FilesInfo.SavePath, f.Path);
        // Both end pieces count, as they may be shared with neighbouring files. The loop stops at
        // the first missing piece, and a piece outside the bit array reads as 0 and so counts as
        // missing.
        if (what == kOpenFile)
          for (int64_t p = f.FirstPiece; p <= f.LastPiece && loaded; ++p)
            loaded = Torrent_GetPieceBit(t->FilesInfo.Map.HaveBits, p) == 1;
      }
    }
    Torrents.Cursor = saved;
  }
  // Empty when no torrent is selected, the row is outside the file table, or the path was refused.
  if (path.empty()) return;

  if (what == kOpenFile && !loaded &&
      plat::Ui_MessageBox(kTitle, kMsgFileNotLoaded, plat::MB_YesNo | plat::MB_IconWarning | kMsgBoxDefaultSecond) !=
          plat::MBR_Yes)
    return;
  // Any value other than kOpenFile opens the folder, whether or not the file itself exists yet.
  if (what != kOpenFile) {
    const std::string folder = Path_FolderPart(path);
    if (plat::Path_IsDir(folder)) {
      if (TorrentEnv.Shell_OpenPath) TorrentEnv.Shell_OpenPath(folder);
    } else {
      plat::Ui_MessageBox(kTitle, "Не найдена папка\n'" + folder + "'.", plat::MB_IconWarning);
    }
    return;
  }
  // Having the pieces does not prove that the file is still on disk, so it is looked up before the
  // shell gets the path.
  if (!plat::Path_IsFile(path)) {
    plat::Ui_MessageBox(kTitle, "Не найден файл\n'" + path + "'.", plat::MB_IconWarning);
    return;
  }
  if (TorrentEnv.Shell_OpenPath) TorrentEnv.Shell_OpenPath(path);
}

}  // namespace vk
