// Reading pieces back from the data files and the piece-state file, and the
// per-torrent cache of verified pieces that serves upload requests.
#include <algorithm>
#include <cstring>
#include <new>

#include "core/Constant.h"
#include "core/Torrent.h"
#include "platform/digest.h"
#include "transfer/Peer_Torrent.h"
#include "transfer/PieceBuffer.h"
#include "transfer/PieceFile.h"

namespace vk {

namespace {

// Returns zero-filled memory, or null when the allocation fails, so callers test the pointer
// instead of catching an exception.
std::unique_ptr<uint8_t[]> Allocate(int64_t n) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[static_cast<size_t>(n)]());
}

// Puts a piece block of PieceLength + 2 bytes at the front of the cache.
void CacheOwned(NetTorrentRec& t, int32_t index, int32_t now, std::unique_ptr<uint8_t[]> block) {
  std::list<PieceCacheRec>& cache = t.PieceCache;
  const size_t size = static_cast<size_t>(t.PieceLength) + 2;
  auto it = std::find_if(cache.begin(), cache.end(), [&](const PieceCacheRec& e) { return e.PieceIndex == index; });
  // A piece has one entry at most. When it is already cached, the old buffer stays, the entry
  // moves to the front, and the new block, which may be null here, goes to PieceBuffer_Give.
  if (it != cache.end()) {
    it->LastUse = now;
    cache.splice(cache.begin(), cache, it);
    PieceBuffer_Give(std::move(block), size);
  } else if (block) {
    PieceCacheRec& e = cache.emplace_front();
    e.PieceIndex = index;
    e.LastUse = now;
    e.Data = std::move(block);
  }
  // A limit below 1 becomes 1, so the entry just placed at the front survives the trimming. The
  // front is the most recently used, so with a limit of 2 and three entries the one unused for
  // longest goes.
  if (t.PieceCacheMax <= 0) t.PieceCacheMax = 1;
  while (cache.size() > static_cast<size_t>(t.PieceCacheMax)) {
    PieceBuffer_Give(std::move(cache.back().Data), size);
    cache.pop_back();
  }
}

// Hands the piece block back when the reader did not keep it.
struct GiveBack {
  // A reference, so the destructor sees what the variable holds on leaving the function: null once
  // the block has moved into the cache.
  std::unique_ptr<uint8_t[]>& block;
  size_t n;
  ~GiveBack() { PieceBuffer_Give(std::move(block), n); }
};

void ReportReadError(const std::string& balloon, const std::string& log) {
  if (TransferEnv.OutGui_QueueTrayBalloon) TransferEnv.OutGui_QueueTrayBalloon(kTitle, balloon, kBalloonError);
  if (TransferEnv.LogList_Append) TransferEnv.LogList_Append(log, kLogImageTorrentError);
}

}  // namespace

// With whole equal to 1 the result is the full piece buffer, its SHA1 not checked here, and begin,
// length and the cache play no part. Otherwise the whole piece is read and checked, and a copy of
// the asked block is returned. Null means failure, a stop or a refusal.
std::unique_ptr<uint8_t[]> Peer_ReadPiece(NetContextRec& ctx, int32_t index, int32_t begin, int32_t length,
                                          uint8_t whole) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return nullptr;
  const int64_t pl = t->PieceLength;
  if (pl < 1 || pl > kMaxPieceSize) return nullptr;
  const bool block = whole != 1;
  if (block) {
    // Only NotCached goes on to the files. By then the range has been checked against PieceLength,
    // so length can size the block buffer below.
    CacheRead cached = CacheRead::NotCached;
    std::unique_ptr<uint8_t[]> hit = Peer_ReadCachedBlock(ctx, index, begin, length, cached);
    if (cached == CacheRead::Hit) return hit;
    if (cached == CacheRead::Refused) return nullptr;
  }

  FilesInfoRec& fi = t->FilesInfo;
  std::vector<FileRec>& files = fi.Map.Files;
  const size_t n = Piece_FileCount(files);
  // A block read leaves no byte of the piece unwritten that it uses.
  std::unique_ptr<uint8_t[]> piece = PieceBuffer_Take(static_cast<size_t>(pl) + 2, !block);
  GiveBack give_back{piece, static_cast<size_t>(pl) + 2};
  std::unique_ptr<uint8_t[]> out;
  if (block && piece) out = Allocate(static_cast<int64_t>(length) + 2);
  // A failed allocation takes the overrun code: the loop is skipped, and neither the file handles
  // nor the torrent state are touched.
  uint8_t code = (!piece || (block && !out)) ? kWriteOverrun : kWriteOk;
  const bool have = Torrent_GetPieceBit(fi.Map.HaveBits, index) == 1;

  // Bytes of the piece filled so far. Parts follow each other in table order: if the first file
  // gives 30 bytes, the next file's part is written at 30.
  int64_t offset = 0;
  bool stopped = false;
  for (size_t i = 0; i < n && code == kWriteOk; ++i) {
    if (t->State == kStateStopped) {
      stopped = true;
      break;
    }
    // Leaves the code at kWriteOk; the size check after the loop fails the read unless the piece
    // is already full.
    if (block && Torrent_IsActive(t->Flags) == 0) break;
    FileRec& f = files[i];
    FilePartRec part;
    if (!Piece_FilePart(f, index, pl, part)) continue;
    const std::string path = fi.SavePath + f.Path;

    // For these files a part that is not Inside is looked up in the piece-state file first. The
    // data file is used only when it is allocated and the piece's have bit is set.
    if (f.Priority == 3) {
      const bool on_disk = f.Allocated == 1 && have;
      if (part.Inside) {
        if (!on_disk) {
          code = kWriteOverrun;
          break;
        }
      } else if (part.Length > 0) {
        if (offset + part.Length > pl) {
          code = kWriteOverrun;
          break;
        }
        const PieceFileEntryRec key{index, static_cast<int32_t>(part.Begin),
                                    static_cast<int32_t>(part.Begin + part.Length)};
        std::vector<uint8_t> data;
        // The restore of a saved piece takes its partial records too.
        if (PieceFile_ReadRecord(t->PieceFile, key, 0, data, block ? 0 : 1) &&
            static_cast<int64_t>(data.size()) == part.Length) {
          std::memcpy(piece.get() + offset, data.data(), data.size());
          offset += part.Length;
          continue;
        }
        if (!on_disk) {
          if (!block) {
            // Those bytes never arrived: the saved mask leaves their blocks
            // unmarked, so zeros do no harm.
            offset += part.Length;
            continue;
          }
          // The SHA1 covers the whole piece, so a block read cannot go on with a gap.
          code = kWriteOverrun;
          PieceFile_ReportNetTorrentError(t->PieceFile, key, ctx);
          break;
        }
      } else {
        continue;
      }
    }

    // From the data file.
    if (!f.FileHandle.is_open()) {
      const int64_t size = plat::File_GetSize(path);
      if (size != f.Length) {
        code = kWriteFileError;
        ReportReadError("Ошибка торрента '" + t->Name + "'.\nОтсутствует или имеет некорректный размер, файл '" +
                            path + "'.",
                        Log_FormatTimeStamp() + "Файл '" + path + "' торрента '" + t->Name +
                            "' отсутствует или имеет некорректный размер.");
        break;
      }
      if (f.Length > 0 && f.FileHandle.open(path, plat::OpenMode::Read)) f.OpenForWrite = 0;
    }
    if (!f.FileHandle.is_open()) {
      if (f.Length > 0) {
        code = kWriteFileError;
        break;
      }
      continue;
    }
    if (part.Length == 0) continue;
    if (offset + part.Length > pl) {
      code = kWriteOverrun;
      break;
    }
    plat::File& file = *f.FileHandle.get();
    int64_t got = file.seek(part.FilePos) ? file.read(piece.get() + offset, part.Length) : -1;
    // A failed seek or read gives a negative count, which must not move the offset back.
    if (got > 0) offset += got;
    if (got != part.Length) break;  // short: the size check below fails it
  }

  if (stopped) return nullptr;
  if (code == kWriteOk) {
    // The last piece may be short. With PieceLength 100, three pieces and LastPieceEnd 50, piece 2
    // must fill 50 bytes and the others 100.
    int64_t expected = pl;
    if (n > 0 && static_cast<int64_t>(files[n - 1].LastPiece) + 1 == fi.PieceCount && index == files[n - 1].LastPiece)
      expected = files[n - 1].LastPieceEnd;
    if (offset != expected) code = kWriteOverrun;
    else if (index < 0 || index >= static_cast<int64_t>(t->PieceHashes.size())) code = kWritePieceFileError;
  }
  if (code == kWriteOk && !block) return piece;
  if (code == kWriteOk) {
    // Hashes only the bytes filled, so the unused tail of a short last piece does not count.
    if (plat::Sha1Hex(piece.get(), static_cast<size_t>(offset)) == Text_Lower(t->PieceHashes[index])) {
      // The earlier check used PieceLength; this one uses the real size. In a last piece of 50
      // bytes, begin 40 with length 20 fails here.
      if (begin >= 0 && length > 0 && static_cast<int64_t>(begin) + length <= offset) {
        std::memcpy(out.get(), piece.get() + begin, static_cast<size_t>(length));
        // The block must be copied out before this move, which leaves piece null.
        CacheOwned(*t, index, ctx.Now, std::move(piece));  // the read block itself, no copy
        return out;
      }
      code = kWriteOverrun;
    } else {
      code = kWriteFileError;
      const std::string last_path = n > 0 ? fi.SavePath + files[n - 1].Path : fi.SavePath;
      ReportReadError("Ошибка торрента '" + t->Name + "'.\nОшибка SHA1 в файле '" + last_path + "'.",
                      Log_FormatTimeStamp() + "В файле '" + last_path + "' торрента '" + t->Name +
                          "' не совпала SHA1 сумма с ожидаемой!");
    }
  }
  // Closing every file that holds part of the piece makes the next read open it again and repeat
  // the size check. Only kWriteFileError puts the torrent in the error state, and a stopped
  // torrent stays stopped.
  if (code == kWriteFileError || code == kWritePieceFileError) {
    FilePartRec part;
    for (size_t i = 0; i < n; ++i) {
      if (!Piece_FilePart(files[i], index, pl, part)) continue;
      files[i].FileHandle.close();
      files[i].OpenForWrite = 0;
    }
    if (code == kWriteFileError && t->State != kStateStopped) t->State = kStateError;
  }
  return nullptr;
}

// Copies PieceLength bytes from data, which must hold that many even for a short last piece; the
// caller keeps its buffer. The hash is not checked here.
void Peer_CachePiece(NetContextRec& ctx, int32_t index, const uint8_t* data) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t || !data || t->PieceLength < 1) return;
  std::list<PieceCacheRec>& cache = t->PieceCache;
  const bool cached =
      std::any_of(cache.begin(), cache.end(), [&](const PieceCacheRec& e) { return e.PieceIndex == index; });
  std::unique_ptr<uint8_t[]> copy;
  // For a cached piece no buffer is taken; the null copy makes CacheOwned just refresh the entry.
  if (!cached) {
    copy = PieceBuffer_Take(static_cast<size_t>(t->PieceLength) + 2, true);
    if (!copy) return;
    std::memcpy(copy.get(), data, static_cast<size_t>(t->PieceLength));
  }
  CacheOwned(*t, index, ctx.Now, std::move(copy));
}

std::unique_ptr<uint8_t[]> Peer_ReadCachedBlock(NetContextRec& ctx, int32_t index, int32_t begin, int32_t length,
                                                CacheRead& result) {
  // Set first, so a bad range or a failed allocation ends the request instead of starting a read
  // of the whole piece from disk.
  result = CacheRead::Refused;
  NetTorrentRec* t = ctx.Torrent();
  // The sum is taken in 64 bits, because begin 2147483647 plus length 1 would overflow 32.
  if (!t || begin < 0 || length <= 0 || static_cast<int64_t>(begin) + length > t->PieceLength) return nullptr;
  std::list<PieceCacheRec>& cache = t->PieceCache;
  auto it = std::find_if(cache.begin(), cache.end(), [&](const PieceCacheRec& e) { return e.PieceIndex == index; });
  if (it == cache.end() || !it->Data) {
    result = CacheRead::NotCached;
    return nullptr;
  }
  it->LastUse = ctx.Now;
  std::unique_ptr<uint8_t[]> out = Allocate(static_cast<int64_t>(length) + 2);
  if (!out) return nullptr;
  // The caller gets its own copy, so a later eviction of the entry cannot affect it.
  std::memcpy(out.get(), it->Data.get() + begin, static_cast<size_t>(length));
  cache.splice(cache.begin(), cache, it);
  result = CacheRead::Hit;
  return out;
}

}  // namespace vk
