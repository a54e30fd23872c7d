// File priorities: the files tab's "high / normal / low / do not download",
// applied to the torrent list's record and to the network thread's copy.
#include <algorithm>
#include <optional>

#include "core/Constant.h"
#include "core/Core.h"
#include "core/Torrent.h"
#include "core/TorrentActions.h"
#include "core/misc.h"
#include "platform/digest.h"
#include "platform/file.h"
#include "transfer/PieceFile.h"
#include "transfer/Peer_Torrent.h"

namespace vk {

namespace {

constexpr uint16_t kPriorityLockMs = 1000;
constexpr int32_t kBalloonMs = 20000;

bool ValidIndex(int64_t index, const std::vector<FileRec>& files) {
  return index >= 0 && static_cast<uint64_t>(index) < Piece_FileCount(files);
}

bool BalloonsOn() { return TorrentEnv.ReadSettings && TorrentEnv.ReadSettings().BalloonTray != 0; }

void ShowBalloon(const char* text) {
  if (BalloonsOn() && TorrentEnv.Tray_ShowBalloon)
    TorrentEnv.Tray_ShowBalloon(kPriorityBalloonTitle, text, kBalloonMs, kBalloonError);
}

void QueueBalloon(const std::string& text) {
  if (TorrentEnv.OutGui_QueueTrayBalloon) TorrentEnv.OutGui_QueueTrayBalloon(kTitle, text, kBalloonError);
}

void LogLine(const std::string& text, int image) {
  if (TorrentEnv.LogList_Append) TorrentEnv.LogList_Append(text, image);
}

void Recount(FilesInfoRec& fi) {
  fi.WantedPieces = static_cast<int32_t>(Torrent_CountWantedPieces(fi.Map.Files));
  fi.WantedPiecesHave = static_cast<int32_t>(Torrent_CountWantedPiecesHave(fi.Map));
  fi.WantedBytes = Torrent_SumWantedBytes(fi.Map.Files);
}

// Creates (or replaces) the file with the bytes. false when it could not be
// created or not written whole.
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& data) {
  plat::File f;
  if (!f.open(path, plat::OpenMode::Write)) return false;
  return data.empty() || f.write(data.data(), static_cast<int64_t>(data.size()));
}

}  // namespace

void Torrent_SetPriorityInFileTable(uint8_t priority, const std::vector<int32_t>& indexes,
                                    std::vector<FileRec>& files) {
  for (int32_t i : indexes)
    if (ValidIndex(i, files)) files[static_cast<size_t>(i)].Priority = priority;
}

int64_t Torrent_SumWantedBytes(const std::vector<FileRec>& files) {
  int64_t sum = 0;
  for (size_t i = 0; i < Piece_FileCount(files); ++i)
    if (files[i].Priority != kPriorityNotLoaded && files[i].Length > 0) sum += files[i].Length;
  return sum;
}

void Torrent_RefreshFileSizes(const std::string& folder, const std::vector<int32_t>& indexes,
                              std::vector<FileRec>& files) {
  for (int32_t i : indexes) {
    if (!ValidIndex(i, files)) continue;
    FileRec& f = files[static_cast<size_t>(i)];
    const std::string path = Torrent_FilePathInSaveFolder(folder, f.Path);
    const int64_t size = path.empty() ? -1 : plat::File_GetSize(path);
    f.DoneBytes = size >= 0 ? size : 0;
  }
}

void Torrent_MaterializeSkippedFiles(const std::vector<int32_t>& indexes, NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return;
  std::vector<FileRec>& files = t->FilesInfo.Map.Files;
  for (int32_t i : indexes) {
    if (!ValidIndex(i, files)) continue;
    FileRec& f = files[static_cast<size_t>(i)];
    if (f.Priority != kPriorityNotLoaded || f.FirstPiece != f.LastPiece) continue;
    const std::string path = Torrent_FilePathInSaveFolder(t->FilesInfo.SavePath, f.Path);
    if (path.empty() || plat::File_GetSize(path) == f.Length) continue;

    std::vector<uint8_t> part;
    bool have_part = false;
    if (f.Length > 0) {
      PieceFileEntryRec key{f.FirstPiece, f.FirstPieceOffset, f.LastPieceEnd};
      have_part = PieceFile_ReadRecord(t->PieceFile, key, 0, part) &&
                  static_cast<int64_t>(part.size()) == static_cast<int64_t>(f.LastPieceEnd) - f.FirstPieceOffset;
    }
    if (!have_part && f.Length != 0) continue;

    f.FileHandle.close();
    f.OpenForWrite = 0;
    if (Disk_CreateParentFolders(path) != 1) {
      QueueBalloon("Ошибка торрента '" + t->Name + "'.\nОшибка при создании папки торрента!");
      LogLine(Log_FormatTimeStamp() + "Ошибка торрента '" + t->Name + "'.    Ошибка при создании папки торрента '" +
                  Path_FolderPart(path) + "'.",
              kLogImageTorrentError);
      return;
    }
    if (!WriteWholeFile(path, part)) {
      // A file that could not be written whole counts only with what reached it.
      const int64_t size = plat::File_GetSize(path);
      f.DoneBytes = size >= 0 ? size : 0;
      QueueBalloon("Ошибка торрента '" + t->Name + "'.\nНе удалось получить доступ к файлу '" + f.Path + "'");
      LogLine(Log_FormatTimeStamp() + "Файл '" + f.Path + "' торрента '" + t->Name +
                  "' - не удалось открыть файл открыт для чтения и записи",
              kLogImageWarning);
      return;
    }
    f.DoneBytes = static_cast<int64_t>(part.size());
  }
}

namespace {

// Whether piece p of the copy is whole and right: its parts from the data
// files, and from the piece-state file for files that stay skipped (those in
// `back` are read from their data files).
bool PieceVerifies(NetTorrentRec& t, int64_t p, const std::vector<int32_t>& back) {
  const std::vector<FileRec>& files = t.FilesInfo.Map.Files;
  const int64_t pl = t.PieceLength;
  const int64_t size = std::min<int64_t>(pl, t.TotalSize - p * pl);
  if (size <= 0 || p < 0 || p >= static_cast<int64_t>(t.PieceHashes.size())) return false;
  std::vector<uint8_t> piece(static_cast<size_t>(size), 0);
  int64_t filled = 0;
  for (size_t i = 0; i < Piece_FileCount(files); ++i) {
    const FileRec& f = files[i];
    FilePartRec part;
    if (!Piece_FilePart(f, p, pl, part) || part.Length <= 0) continue;
    if (part.Begin + part.Length > size) return false;
    const bool from_disk = f.Priority != kPriorityNotLoaded ||
                           std::find(back.begin(), back.end(), static_cast<int32_t>(i)) != back.end();
    uint8_t* at = piece.data() + part.Begin;
    if (from_disk) {
      plat::File in;
      const std::string path = Torrent_FilePathInSaveFolder(t.FilesInfo.SavePath, f.Path);
      if (path.empty() || !in.open(path, plat::OpenMode::Read) || in.read_at(at, part.Length, part.FilePos) != part.Length)
        return false;
    } else {
      std::vector<uint8_t> data;
      const PieceFileEntryRec key{static_cast<int32_t>(p), static_cast<int32_t>(part.Begin),
                                  static_cast<int32_t>(part.Begin + part.Length)};
      if (!PieceFile_ReadRecord(t.PieceFile, key, 0, data) || static_cast<int64_t>(data.size()) != part.Length)
        return false;
      std::copy(data.begin(), data.end(), at);
    }
    filled += part.Length;
  }
  return filled == size && plat::Sha1Hex(piece.data(), piece.size()) == Text_Lower(t.PieceHashes[static_cast<size_t>(p)]);
}

// Piece p is not present after all: its bit goes, and so do the bytes its
// write counted in the files that were wanted then.
void DropPiece(NetTorrentRec& t, int64_t p) {
  FilesInfoRec& fi = t.FilesInfo;
  if (Torrent_GetPieceBit(fi.Map.HaveBits, p) != 1) return;
  Torrent_SetPieceBit(fi.Map.HaveBits, p, 0);
  for (size_t i = 0; i < Piece_FileCount(fi.Map.Files); ++i) {
    FileRec& f = fi.Map.Files[i];
    FilePartRec part;
    if (f.Priority == kPriorityNotLoaded || !Piece_FilePart(f, p, t.PieceLength, part)) continue;
    f.DoneBytes = std::max<int64_t>(0, f.DoneBytes - part.Length);
    fi.HaveBytes = std::max<int64_t>(0, fi.HaveBytes - part.Length);
  }
  fi.PiecesHave = static_cast<int32_t>(Torrent_CountPiecesHave(fi.Map.HaveBits, fi.PieceCount));
}

}  // namespace

void Torrent_WriteBackStoredParts(const std::vector<int32_t>& indexes, NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return;
  FilesInfoRec& fi = t->FilesInfo;
  std::vector<FileRec>& files = fi.Map.Files;
  const int64_t pl = t->PieceLength;
  std::vector<int32_t> back;  // the skipped files taken back
  for (int32_t i : indexes)
    if (ValidIndex(i, files) && files[static_cast<size_t>(i)].Priority == kPriorityNotLoaded) back.push_back(i);
  for (int32_t i : back) {
    FileRec& f = files[static_cast<size_t>(i)];
    if (f.FirstPiece >= f.LastPiece || f.Length <= 0) continue;
    const std::string path = Torrent_FilePathInSaveFolder(fi.SavePath, f.Path);
    if (path.empty()) continue;
    auto have = [&](int64_t p) { return Torrent_GetPieceBit(fi.Map.HaveBits, p) == 1; };
    // Boundary pieces completed while the file was skipped hold their part
    // of it in the piece-state file only.
    struct Part {
      PieceFileEntryRec key;
      int64_t pos;
    };
    std::vector<Part> parts;
    if (have(f.FirstPiece) && f.FirstPieceOffset > 0)
      parts.push_back({{f.FirstPiece, f.FirstPieceOffset, static_cast<int32_t>(pl)}, 0});
    if (have(f.LastPiece) && f.LastPieceEnd < pl)
      parts.push_back({{f.LastPiece, 0, f.LastPieceEnd}, f.Length - f.LastPieceEnd});
    if (parts.empty()) continue;

    f.FileHandle.close();
    f.OpenForWrite = 0;
    if (plat::File_GetSize(path) != f.Length) {
      bool all = true;
      for (int64_t p = f.FirstPiece; p <= f.LastPiece && all; ++p) all = have(p);
      if (!all) {
        // The writer creates the file with the first piece it writes and
        // copies the stored parts in; a part that is not stored is nowhere.
        for (const Part& part : parts) {
          std::vector<uint8_t> data;
          if (!PieceFile_ReadRecord(t->PieceFile, part.key, 0, data)) DropPiece(*t, part.key.PieceIndex);
        }
        continue;
      }
      // Nothing left to fetch: no write will make the file, so it is made here.
      const bool made = plat::File_GetSize(path) < 0 && Disk_CreateParentFolders(path) == 1 &&
                        Disk_PreallocateFile(path, f.Length) == 1;
      if (!made) {
        for (const Part& part : parts) DropPiece(*t, part.key.PieceIndex);
        continue;
      }
      f.Allocated = 1;
    }
    {
      plat::File out;
      const bool open = out.open(path, plat::OpenMode::ReadWrite);
      for (const Part& part : parts) {
        std::vector<uint8_t> data;
        const int64_t n = static_cast<int64_t>(part.key.End) - part.key.Begin;
        // No stored part: the piece was written before the skip, into the file.
        if (!PieceFile_ReadRecord(t->PieceFile, part.key, 0, data)) continue;
        if (static_cast<int64_t>(data.size()) == n && open && out.seek(part.pos) && out.write(data.data(), n))
          fi.HaveBytes += n;  // data-file bytes of a present piece, as a write counts them
      }
    }
    // Present only when its bytes are there and match.
    for (const Part& part : parts)
      if (!PieceVerifies(*t, part.key.PieceIndex, back)) DropPiece(*t, part.key.PieceIndex);
    int64_t covered = 0;
    FilePartRec fp;
    for (int64_t p = f.FirstPiece; p <= f.LastPiece; ++p)
      if (have(p) && Piece_FilePart(f, p, pl, fp)) covered += fp.Length;
    f.DoneBytes = covered;
  }
}

void Torrent_SetFilePriority(const std::vector<int32_t>& indexes, const SelectedRowRec& selection, uint8_t priority) {
  if (indexes.empty() || priority > kPriorityNotLoaded || selection.Row < 0 || selection.Text.empty()) return;
  const int32_t row = TorrentEnv.SelectedTorrentRow ? TorrentEnv.SelectedTorrentRow() : -1;
  if (row < 0) return;
  const size_t file = static_cast<size_t>(selection.Row);

  // The record's state, key and the old priority of the focused file.
  uint8_t kept_state = 0, old_priority = 0;
  std::string key;
  if (!Sync_TryLockMutexTimeout(TorrentListMutex, kPriorityLockMs)) {
    ShowBalloon(kMsgPriorityLockFailed);
    return;
  }
  {
    std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
    auto saved = Torrents.Cursor;
    TorrentRec* t = Torrents.SelectRow(row);
    const bool ok = t && ValidIndex(selection.Row, t->FilesInfo.Map.Files);
    if (ok) {
      kept_state = t->State;
      key = t->Meta.InfoHashHex;
      old_priority = t->FilesInfo.Map.Files[file].Priority;
    }
    Torrents.Cursor = saved;
    if (!ok) return;
  }
  const bool take_back = priority == kPriorityNotLoaded && old_priority == kPriorityNotLoaded;

  // The network copy, while its thread waits at the hold point. No mutex is
  // held while waiting for it. The thread stays held until the list record
  // has the change too: its next synchronisation copies the record's
  // priorities over the copy's and the record's state into it, and would
  // undo the change and its move back to downloading.
  std::optional<NetThreadHold> hold;
  std::vector<uint8_t> kept_bits;
  bool copy_seen = false;
  if (CoreState.NetContextPtr.load() != nullptr) {
    hold.emplace();
    NetContextRec* ctx = hold->Held() ? CoreState.NetContextPtr.load() : nullptr;
    if (ctx) {
      auto saved = ctx->Torrents.Cursor;
      if (NetTorrentRec* n = Net_FindTorrent(*ctx, key)) {
        copy_seen = true;
        std::vector<FileRec>& files = n->FilesInfo.Map.Files;
        if (take_back || priority != kPriorityNotLoaded) Torrent_WriteBackStoredParts(indexes, *ctx);
        if (take_back) {
          Torrent_MaterializeSkippedFiles(indexes, *ctx);
          Torrent_SetPriorityInFileTable(1, indexes, files);
        } else {
          Torrent_SetPriorityInFileTable(priority, indexes, files);
        }
        kept_bits = n->FilesInfo.Map.HaveBits;
        Recount(n->FilesInfo);
        if (n->FilesInfo.WantedPiecesHave >= n->FilesInfo.WantedPieces) {
          if (n->State == kStateDownloading && kept_state == kStateDownloading) n->State = kStateSeeding;
        } else if (kept_state == kStateSeeding) {
          kept_state = kStateDownloading;
          if (n->State == kStateSeeding) {
            n->Endgame = 0;
            n->State = kStateDownloading;
          } else {
            n->State = kStateStopped;
          }
        }
      }
      ctx->Torrents.Cursor = saved;
    }
  }

  // The list record.
  if (!Sync_TryLockMutexTimeout(TorrentListMutex, kPriorityLockMs)) {
    hold.reset();
    ShowBalloon(kMsgPriorityLockFailed);
    return;
  }
  bool have_progress = false;
  float progress = 0;
  {
    std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
    auto saved = Torrents.Cursor;
    TorrentRec* t = Torrents.SelectRow(row);
    // The row still holds the same torrent: nothing else removes rows while
    // the window thread is in here, but a stale key must not change another.
    if (t && Text_Lower(t->Meta.InfoHashHex) == Text_Lower(key)) {
      FilesInfoRec& fi = t->FilesInfo;
      if (ValidIndex(selection.Row, fi.Map.Files)) {
        if (priority == kPriorityNotLoaded && fi.Map.Files[file].Priority == kPriorityNotLoaded) {
          Torrent_RefreshFileSizes(fi.SavePath, indexes, fi.Map.Files);
          Torrent_SetPriorityInFileTable(1, indexes, fi.Map.Files);
        } else {
          Torrent_SetPriorityInFileTable(priority, indexes, fi.Map.Files);
        }
        if (kept_bits.size() == fi.Map.HaveBits.size()) fi.Map.HaveBits = kept_bits;
        Recount(fi);
        if (fi.WantedPiecesHave >= 1)
          progress = 1000.0f / (static_cast<float>(fi.WantedPieces) / static_cast<float>(fi.WantedPiecesHave));
        have_progress = true;
        // Without a network copy to decide it, the record's own counters say
        // whether a seeding torrent wants pieces again; otherwise it would
        // seed an incomplete download.
        if (!copy_seen && kept_state == kStateSeeding && fi.WantedPiecesHave < fi.WantedPieces)
          kept_state = kStateDownloading;
      }
      t->State = kept_state;
      if (kept_state == kStateDownloading && TorrentEnv.OutGui_SetTorrentRowIcon)
        TorrentEnv.OutGui_SetTorrentRowIcon(kTorrentListControl, row, kIconDownloading);
    }
    Torrents.Cursor = saved;
  }
  hold.reset();

  if (have_progress) {
    const uint16_t per_mille = static_cast<uint16_t>(std::clamp(progress, 0.0f, 1000.0f));
    int64_t pos = 0;
    bool found = false;
    {
      std::lock_guard<Mutex> lock(ProgressListMutex);
      const std::string k = Text_Lower(key);
      for (ProgressRec& pr : ProgressList) {
        if (Text_Lower(pr.TorrentKey) == k) {
          pr.ProgressPerMille = per_mille;
          found = true;
          break;
        }
        ++pos;
      }
    }
    if (found && TorrentEnv.Window_PostTorrentRowUpdate) TorrentEnv.Window_PostTorrentRowUpdate(pos);
  }

  if (TorrentEnv.TorrentInfo_Save && TorrentEnv.TorrentInfo_Save() != 1) ShowBalloon(kMsgListSaveFailed);
  AppState.GuiRefreshSemaphore.Release();
}

}  // namespace vk
