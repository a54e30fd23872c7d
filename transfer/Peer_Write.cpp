// Checking a completed piece, writing pieces into the data files (and the
// parts of skipped files into the piece-state file), and the disk helpers
// that create folders and preallocate files.
#include <algorithm>
#include <cstring>
#include <new>

#include "core/Constant.h"
#include "core/Torrent.h"
#include "peer/Peer_IO.h"
#include "platform/digest.h"
#include "transfer/Peer_Download.h"
#include "transfer/Peer_Torrent.h"
#include "transfer/PieceFile.h"

namespace vk {

namespace {

constexpr int64_t kZeroChunkLarge = 10485760;  // 10 MiB
constexpr int64_t kZeroChunkSmall = 1048576;   // 1 MiB
constexpr int64_t kZeroLargeFrom = 104857600;  // 100 MiB

void ErrorBalloon(const std::string& text) {
  if (TransferEnv.OutGui_QueueTrayBalloon) TransferEnv.OutGui_QueueTrayBalloon(kTitle, text, kBalloonError);
}
void InfoBalloon(const std::string& text) {
  if (TransferEnv.OutGui_QueueTrayBalloon) TransferEnv.OutGui_QueueTrayBalloon(kTitle, text, kBalloonInfo);
}
void LogLine(const std::string& text, int image) {
  if (TransferEnv.LogList_Append) TransferEnv.LogList_Append(text, image);
}

// The path up to and with its last separator.
std::string FolderOf(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string TorrentError(const NetTorrentRec& t) { return "Ошибка торрента '" + t.Name + "'."; }

void ReportFolderError(NetTorrentRec& t, const std::string& path) {
  ErrorBalloon(TorrentError(t) + "\nОшибка при создании папки торрента!");
  LogLine(Log_FormatTimeStamp() + TorrentError(t) + "    Ошибка при создании папки торрента '" + FolderOf(path) +
              "'.",
          kLogImageTorrentError);
}

void ReportWriteError(NetTorrentRec& t, const std::string& path) {
  ErrorBalloon(TorrentError(t) + "\nОшибка записи в файл '" + path + "'");
  LogLine(Log_FormatTimeStamp() + TorrentError(t) + "    Ошибка записи в файл '" + path + "'",
          kLogImageTorrentError);
}

// The save folder exists or was made; otherwise the torrent is in error
// (report 0: quietly, nothing changed) and the caller goes on.
void CheckSaveFolder(NetTorrentRec& t, bool report) {
  const std::string& save = t.FilesInfo.SavePath;
  if (plat::Path_IsDir(save) || Disk_CreateParentFolders(save) == 1) return;
  if (!report) return;
  t.State = kStateError;
  ReportFolderError(t, save);
}

bool MaskBit(const std::vector<uint8_t>* mask, int64_t k) {
  if (!mask) return true;
  size_t byte = static_cast<size_t>(k / 8);
  return byte < mask->size() && ((*mask)[byte] >> (k % 8) & 1) != 0;
}
void ClearMaskBit(std::vector<uint8_t>* mask, int64_t k) {
  size_t byte = static_cast<size_t>(k / 8);
  if (mask && byte < mask->size()) (*mask)[byte] = static_cast<uint8_t>((*mask)[byte] & ~(1u << (k % 8)));
}

// Every block that overlaps bytes begin..begin + length of the piece.
int64_t FirstBlock(int64_t begin) { return begin / kBlockSize; }
int64_t LastBlock(int64_t begin, int64_t length) { return (begin + length - 1) / kBlockSize; }

// Copies a newly created file's share of its first and last piece from the
// piece-state file. False when a copy could not be written.
bool Peer_FillBoundaryPieces(NetContextRec& ctx, NetTorrentRec& t, size_t file_index, plat::File& file) {
  FileRec& f = t.FilesInfo.Map.Files[file_index];
  if (!(f.FirstPiece < f.LastPiece)) return true;
  CheckSaveFolder(t, true);
  bool ok = true;
  auto copy = [&](const PieceFileEntryRec& key, int64_t length, int64_t pos) {
    if (length <= 0) return;
    std::vector<uint8_t> data;
    if (PieceFile_ReadRecord(t.PieceFile, key, 0, data)) {
      if (static_cast<int64_t>(data.size()) != length || !file.seek(pos) || !file.write(data.data(), length)) {
        ok = false;
        return;
      }
      f.DoneBytes += length;
    } else if (t.PieceFile.State != kPieceFileNoRecord) {
      PieceFile_ReportNetTorrentError(t.PieceFile, key, ctx);
    }
  };
  const int64_t first_len = static_cast<int64_t>(t.PieceLength) - f.FirstPieceOffset;
  copy(PieceFileEntryRec{f.FirstPiece, f.FirstPieceOffset, t.PieceLength}, first_len, 0);
  if (ok) copy(PieceFileEntryRec{f.LastPiece, 0, f.LastPieceEnd}, f.LastPieceEnd, f.Length - f.LastPieceEnd);
  file.seek(0);
  return ok;
}

// Closes the data files that touch piece p.
void ClosePieceFiles(NetTorrentRec& t, int64_t p) {
  std::vector<FileRec>& files = t.FilesInfo.Map.Files;
  FilePartRec part;
  for (size_t i = 0; i < Piece_FileCount(files); ++i) {
    if (!Piece_FilePart(files[i], p, t.PieceLength, part)) continue;
    files[i].FileHandle.close();
    files[i].OpenForWrite = 0;
  }
}

// The have message for piece p to every peer that may get it.
void AnnouncePiece(NetContextRec& ctx, NetTorrentRec& t, int32_t index) {
  WireBlock have = Peer_BuildHave(index);
  if (!have) return;
  const bool only_useful = ctx.Settings.LanOptimization == 1 && ctx.Settings.NoHave == 1;
  const auto saved = t.Peers.Cursor;
  for (auto it = t.Peers.begin(); it != t.Peers.end(); ++it) {
    // Before its handshake a peer gets the piece in our bitfield instead.
    if (it->Conn == 0 || it->HandshakeDone != 1) continue;
    if (only_useful && !(it->AmInterested == 1 && it->PeerChoking == 0)) continue;
    WireBlock copy = Wire_Alloc(9);
    if (!copy) continue;
    std::memcpy(copy.get(), have.get(), 9);
    t.Peers.Cursor = it;
    Peer_QueueMessage(ctx, std::move(copy), 9);
  }
  t.Peers.Cursor = saved;
}

// Every wanted piece is present: the torrent seeds, and the requests still
// out for other pieces no longer count.
void CompleteTorrent(NetTorrentRec& t, int32_t written) {
  t.State = kStateSeeding;
  for (PieceInProgressRec& piece : t.PiecesInProgress) {
    // The piece just written already counted its blocks when they arrived.
    if (piece.PieceIndex == written) continue;
    for (BlockRec& b : piece.Blocks) {
      if (b.Requester == 0 || b.Received) continue;
      if (t.OutstandingRequests > 0) --t.OutstandingRequests;
      const auto peer = t.PeerOf(b.Requester);
      if (peer != t.Peers.end() && peer->Outstanding > 0) --peer->Outstanding;
    }
  }
  InfoBalloon("Скачан торрент '" + t.Name + "'");
}

}  // namespace

bool Piece_FilePart(const FileRec& f, int64_t p, int64_t pl, FilePartRec& part) {
  part = FilePartRec{};
  if (pl <= 0 || f.FirstPiece > f.LastPiece || p < f.FirstPiece || p > f.LastPiece) return false;
  if (f.FirstPiece == f.LastPiece) {
    part.Begin = f.FirstPieceOffset;
    part.Length = static_cast<int64_t>(f.LastPieceEnd) - f.FirstPieceOffset;
  } else if (p == f.FirstPiece) {
    part.Begin = f.FirstPieceOffset;
    part.Length = pl - f.FirstPieceOffset;
  } else {
    part.Length = p == f.LastPiece ? f.LastPieceEnd : pl;
    part.FilePos = (p - f.FirstPiece) * pl - f.FirstPieceOffset;
    part.Inside = p < f.LastPiece;
  }
  if (part.Length < 0) part.Length = 0;
  return true;
}

void Peer_VerifyCompletedPiece(NetContextRec& ctx, PieceInProgressRec& piece) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t || piece.Blocks.empty()) return;
  for (const BlockRec& b : piece.Blocks)
    if (b.Received != 1) return;
  for (BlockRec& b : piece.Blocks) b.Received = 0;
  const uint8_t* buffer = piece.Buffer.get();
  const int32_t size = piece.PieceSize;
  const int32_t index = piece.PieceIndex;
  const bool last = index + 1 == t->FilesInfo.PieceCount;
  const bool size_ok = size > 0 && (size == t->PieceLength || (last && size < t->PieceLength));
  if (!buffer || !size_ok || index < 0 || index >= static_cast<int64_t>(t->PieceHashes.size())) {
    // Left in place: its blocks count as not received but keep their
    // requesters, so nobody asks for them and the piece times out.
    t->WastedBytes += size;
    return;
  }
  if (plat::Sha1Hex(buffer, static_cast<size_t>(size)) == Text_Lower(t->PieceHashes[index])) {
    Peer_WritePiece(ctx, index, buffer, size, 0);
  } else {
    t->WastedBytes += size;
    LogLine(Log_FormatTimeStamp() + "При приеме части " + std::to_string(index) + " торрента '" + t->Name +
                "' произошла ошибка: - не совпал SHA1 хеш с ожидаемым!",
            kLogImageWarning);
    PeerDownload_StartHashVote(ctx, piece);
  }
  PeerDownload_RemovePiece(*t, piece);
}

uint8_t Peer_WritePiece(NetContextRec& ctx, int32_t index, const uint8_t* data, int32_t length, uint8_t partial,
                        std::vector<uint8_t>* block_mask) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t || !data) return kWriteOverrun;
  FilesInfoRec& fi = t->FilesInfo;
  std::vector<FileRec>& files = fi.Map.Files;
  const int64_t pl = t->PieceLength;
  // Never past the bytes the buffer holds.
  const int64_t limit = std::clamp<int64_t>(length, 0, pl);
  const bool verified = partial != 1;
  std::vector<uint8_t>* mask = verified ? nullptr : block_mask;

  int64_t offset = 0, stored = 0;
  uint8_t code = kWriteOk;
  std::vector<int64_t> done(files.size(), 0);
  std::vector<PieceFileEntryRec> stored_keys;

  for (size_t i = 0; i < Piece_FileCount(files) && code == kWriteOk; ++i) {
    FileRec& f = files[i];
    FilePartRec part;
    if (!Piece_FilePart(f, index, pl, part)) continue;

    if (f.Priority == 3) {
      if (part.Inside) {
        code = kWritePieceFileError;
        break;
      }
      if (part.Length == 0) continue;
      if (offset + part.Length > limit) {
        code = kWriteOverrun;
        break;
      }
      const PieceFileEntryRec key{index, static_cast<int32_t>(part.Begin),
                                  static_cast<int32_t>(part.Begin + part.Length)};
      bool keep = true;
      if (!verified) {
        // A partial record holds only bytes that arrived: the part is kept
        // whole or not at all, and then its blocks count as missing.
        for (int64_t k = FirstBlock(offset); k <= LastBlock(offset, part.Length); ++k) keep = keep && MaskBit(mask, k);
        if (!keep)
          for (int64_t k = FirstBlock(offset); k <= LastBlock(offset, part.Length); ++k) ClearMaskBit(mask, k);
      }
      if (keep) {
        CheckSaveFolder(*t, verified);
        const std::vector<uint8_t> before = fi.Map.HaveBits;
        const uint8_t ok = PieceFile_WriteRecord(data + offset, static_cast<int32_t>(part.Length), t->PieceFile, key,
                                                 verified ? 0 : 1, &fi.Map);
        PieceFile_ReportNetRepair(t->PieceFile, ctx, before);
        if (ok != 1) {
          code = kWritePieceFileError;
          if (verified) PieceFile_ReportNetTorrentError(t->PieceFile, key, ctx);
          break;
        }
        if (verified) stored_keys.push_back(key);
      }
      offset += part.Length;
      stored += part.Length;
      continue;
    }

    const std::string path = fi.SavePath + f.Path;
    if (f.FileHandle.is_open() && f.OpenForWrite != 1) f.FileHandle.close();  // opened for uploading
    bool created = false;
    if (!f.FileHandle.is_open()) {
      if (plat::File_GetSize(path) < 0) {
        if (Disk_CreateParentFolders(path) != 1) {
          code = kWriteFileError;
          if (verified) ReportFolderError(*t, path);
          break;
        }
        if (Disk_PreallocateFile(path, f.Length) != 1) {
          code = kWriteFileError;
          if (verified) {
            ErrorBalloon(TorrentError(*t) + "\nОшибка при создании файла '" + path + "'");
            LogLine(Log_FormatTimeStamp() + TorrentError(*t) + "    Ошибка при создании файла '" + path + "'",
                    kLogImageTorrentError);
          }
          break;
        }
        f.Allocated = 1;
        created = true;
      }
      // A file of another size is somebody else's data: never written.
      const int64_t on_disk = plat::File_GetSize(path);
      if (on_disk != f.Length) {
        code = kWriteFileError;
        if (verified) {
          ErrorBalloon(TorrentError(*t) + "\nОшибка размера файла '" + path + "'");
          LogLine(Log_FormatTimeStamp() + TorrentError(*t) + "    Ошибка размера файла '" + path + "'  На диске " +
                      Format_Size(on_disk, 2) + "Должно быть " + Format_Size(f.Length, 2),
                  kLogImageTorrentError);
        }
        break;
      }
      if (!f.FileHandle.open(path, plat::OpenMode::ReadWrite)) {
        code = kWriteFileError;
        if (verified)
          LogLine(Log_FormatTimeStamp() + "Файл '" + path + "' торрента '" + t->Name +
                      "' - не удалось открыть файл для чтения и записи",
                  kLogImageWarning);
        break;
      }
      f.OpenForWrite = 1;
    }
    plat::File& file = *f.FileHandle.get();
    if (created && f.FirstPiece < f.LastPiece && !Peer_FillBoundaryPieces(ctx, *t, i, file)) {
      code = kWriteFileError;
      if (verified) ReportWriteError(*t, path);
      break;
    }

    if (part.Length == 0) continue;
    if (offset + part.Length > limit) {
      code = kWriteOverrun;
      break;
    }
    // No fsync per part: plat::File keeps no buffer of its own, so every
    // write is already with the system, and syncing each part would cost a
    // disk round trip per piece.
    bool written = true;
    if (verified) {
      written = file.seek(part.FilePos) && file.write(data + offset, part.Length);
    } else {
      // Each run of received blocks on its own: the bytes of a block that
      // did not arrive never reach the file.
      int64_t run = -1;  // start of the current run, in the piece
      const int64_t end = offset + part.Length;
      for (int64_t k = FirstBlock(offset); k <= LastBlock(offset, part.Length) + 1 && written; ++k) {
        const bool in_range = k <= LastBlock(offset, part.Length);
        if (in_range && MaskBit(mask, k)) {
          if (run < 0) run = std::max(offset, k * kBlockSize);
          continue;
        }
        if (run < 0) continue;
        const int64_t run_end = std::min(end, k * kBlockSize);
        written = file.seek(part.FilePos + (run - offset)) && file.write(data + run, run_end - run);
        run = -1;
      }
    }
    if (!written) {
      code = kWriteFileError;
      if (verified) ReportWriteError(*t, path);
      break;
    }
    done[i] += part.Length;
    offset += part.Length;
  }

  if (!verified) return code;
  if (code == kWriteFileError || code == kWritePieceFileError) {
    ClosePieceFiles(*t, index);
    if (code == kWriteFileError) t->State = kStateError;
    return code;
  }
  if (code != kWriteOk) return code;

  // The piece is on disk: only now does it count.
  for (size_t i = 0; i < files.size(); ++i) files[i].DoneBytes += done[i];
  for (const PieceFileEntryRec& key : stored_keys) {
    bool listed = false;
    for (const PieceFileEntryRec& e : fi.Map.PieceFileEntries)
      listed = listed || (e.PieceIndex == key.PieceIndex && e.Begin == key.Begin && e.End == key.End);
    // Listed, so that losing the record drops the piece again.
    if (!listed) fi.Map.PieceFileEntries.push_back(key);
  }
  Torrent_SetPieceBit(fi.Map.HaveBits, index, 1);
  fi.PiecesHave = static_cast<int32_t>(Torrent_CountPiecesHave(fi.Map.HaveBits, fi.PieceCount));
  fi.HaveBytes += offset - stored;
  fi.WantedPiecesHave = static_cast<int32_t>(Torrent_CountWantedPiecesHave(fi.Map));
  AnnouncePiece(ctx, *t, index);

  const int64_t wanted = fi.WantedPieces >= 0 ? fi.WantedPieces : Torrent_CountWantedPieces(files);
  // Once only; a stop or an error found meanwhile stands.
  if (fi.WantedPiecesHave >= wanted && t->State != kStateSeeding && t->State != kStateStopped &&
      t->State != kStateError)
    CompleteTorrent(*t, index);
  return kWriteOk;
}

uint8_t Disk_PreallocateFile(const std::string& path, int64_t size) {
  if (size < 0) return 0;
  const int64_t free = TransferEnv.FreeBytes ? TransferEnv.FreeBytes(path) : plat::Disk_FreeBytes(path);
  if (free >= 0 && size >= free) return 0;
  if (plat::File_CreateSized(path, size)) return 1;
  return Disk_FillFileZeros(path, size);
}

int64_t Disk_ZeroFillChunk(int64_t size) {
  if (size >= kZeroLargeFrom) return kZeroChunkLarge;
  if (size >= kZeroChunkSmall) return kZeroChunkSmall;
  return size;
}

uint8_t Disk_FillFileZeros(const std::string& path, int64_t size) {
  plat::File file;
  if (!file.open(path, plat::OpenMode::Write)) return 0;
  if (size < 1) return 1;
  const int64_t chunk = Disk_ZeroFillChunk(size);
  const int64_t count = (size + chunk - 1) / chunk;
  std::unique_ptr<uint8_t[]> zeros(new (std::nothrow) uint8_t[static_cast<size_t>(chunk)]());
  if (!zeros) return 0;
  int64_t pos = 0;
  // As with data parts, no fsync per chunk: the writes are already with
  // the system.
  for (int64_t k = 1; k <= count; ++k) {
    int64_t n = k == count ? size - pos : chunk;
    if (n < 1 || n > chunk) break;
    if (!file.write(zeros.get(), n)) break;
    pos += n;
  }
  return pos == size ? 1 : 0;
}

uint8_t Disk_CreateParentFolders(const std::string& path) {
  if (path.empty()) return 1;
  std::string folder = FolderOf(path);
  if (!folder.empty() && plat::Path_IsDir(folder)) return 1;
  std::string p = path;
  std::replace(p.begin(), p.end(), '/', '\\');
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t cut = p.find('\\', start);
    fields.push_back(p.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  // n separators give n + 1 fields; the last one (the file name) is never made.
  const size_t n = fields.size() - 1;
  if (n < 2) return 1;
  std::string built = fields[0] + "\\";
  for (size_t k = 1; k < n; ++k) {
    if (fields[k].empty()) continue;
    built += fields[k] + "\\";
    if (!plat::Path_IsDir(built) && !plat::Dir_Create(built)) return 0;
  }
  return 1;
}

}  // namespace vk
