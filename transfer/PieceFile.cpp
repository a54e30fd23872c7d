// Piece-state file: opening, looking up, reading, listing, writing and
// cutting records, mending a torn end, and what a failed operation does to
// the torrent.
#include "transfer/PieceFile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <tuple>

#include "core/Constant.h"
#include "core/Neighbours.h"
#include "core/Torrent.h"
#include "platform/digest.h"
#include "transfer/Peer_Torrent.h"

namespace vk {

// Keeps byte ranges of pieces in one file: a 34-byte file header, then records of a 36-byte header
// plus End - Begin data bytes. There is no index, so each lookup walks the headers from the first
// record, stepping by the length each one states. The public operations lock this mutex, get the
// handle from PieceFile_Open and leave their outcome in rec.State, which the error functions then
// read to choose what to drop from the map. Readers stop at damage, while writers first cut it
// off. PieceFile_FindRecord and PieceFile_CutBytes take no lock themselves.
Mutex PieceFileMutex;

namespace {

constexpr uint16_t kPieceFileLockMs = 400;
constexpr char kMagic[4] = {'v', 'k', 't', ':'};
constexpr int64_t kCutBufferSize = 131072;

// Built byte by byte, so host byte order and alignment do not matter: 01 02 00 00 gives 513. The
// casts come before the shifts because a promoted byte of 128 or more shifted by 24 would overflow
// a signed int.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
int32_t LeI32(const uint8_t* p) { return static_cast<int32_t>(Le32(p)); }
void PutLe32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// Offsets in the raw header: piece 0, begin 4, end 8, partial flag 12, data CRC 20, header CRC 32.
// The bytes between are written as zero and are covered by the header CRC too.
struct RecordHead {
  int32_t piece = 0, begin = 0, end = 0;
  uint32_t data_crc = 0;
  bool partial = false;
  // Widened before subtracting, so extreme begin and end values cannot overflow 32 bits.
  int64_t length() const { return static_cast<int64_t>(end) - begin; }
  bool is(const PieceFileEntryRec& key) const {
    return piece == key.PieceIndex && begin == key.Begin && end == key.End;
  }
};

using KeyTuple = std::tuple<int32_t, int32_t, int32_t>;
KeyTuple TupleOf(const RecordHead& h) { return {h.piece, h.begin, h.end}; }
KeyTuple TupleOf(const PieceFileEntryRec& e) { return {e.PieceIndex, e.Begin, e.End}; }

// Reads the record header at pos. 0 = a well-formed header, 1 = fewer than
// 36 bytes could be read, 5 = corrupt.
uint8_t ReadHead(plat::File& file, int64_t pos, std::array<uint8_t, kPieceRecordHeaderSize>& raw, RecordHead& head) {
  // A successful read leaves the file positioned at the record's data, and PieceFile_FindRecord
  // relies on that to read the data without another seek.
  if (!file.seek(pos) || file.read(raw.data(), kPieceRecordHeaderSize) != kPieceRecordHeaderSize) return 1;
  // The CRC covers bytes 0 to 31 and is checked before a field is decoded, so no walk steps by a
  // length taken from a damaged header.
  if (plat::Crc32(0, raw.data(), 32) != Le32(raw.data() + 32)) return kPieceFileCorrupt;
  head.piece = LeI32(raw.data());
  head.begin = LeI32(raw.data() + 4);
  head.end = LeI32(raw.data() + 8);
  head.data_crc = Le32(raw.data() + 20);
  head.partial = raw[kRecordPartialFlag] != 0;
  // A length below 1 would break the walks: with -36, pos + 36 - 36 is pos again and the loop
  // would never end.
  if (head.length() <= 0) return kPieceFileCorrupt;
  return 0;
}

// Scoped hold on PieceFileMutex that gives up after kPieceFileLockMs. With take false the caller
// already owns the mutex: ok() is true and the destructor leaves it locked. Check ok() before
// touching the file.
class MutexHold {
 public:
  explicit MutexHold(bool take) : held_(take ? Sync_TryLockMutexTimeout(PieceFileMutex, kPieceFileLockMs) == 1 : false),
                                  took_(take) {}
  ~MutexHold() {
    if (held_) PieceFileMutex.unlock();
  }
  bool ok() const { return !took_ || held_; }

 private:
  bool held_;
  bool took_;
};

// What a writer learns from the record headers.
struct WriterWalk {
  int64_t found = -1;  // header position of the key's record, -1 none
  RecordHead found_head;
  std::set<KeyTuple> verified;  // keys of the good verified records
  // Starts just past the file header, so damage in the very first record cuts the file back to an
  // empty but valid one.
  int64_t good_end = kPieceFileHeaderSize;
  bool torn = false;  // bytes after good_end that are no record
};

// Walks every header from the first record on. False on a read error (the
// file is then left as it is).
bool WalkForWrite(plat::File& file, const PieceFileEntryRec& key, WriterWalk& w) {
  // Validates the whole file even after the key is found, because the append that follows must
  // start at a sound end. A repeated key ends the walk, so at most one record can match.
  const int64_t size = file.size();
  if (size < kPieceFileHeaderSize) return false;
  std::set<KeyTuple> seen;
  std::array<uint8_t, kPieceRecordHeaderSize> raw{};
  int64_t pos = kPieceFileHeaderSize;
  while (pos < size) {
    // Tested before ReadHead so that its result 1 can only mean a read error here. With size 100
    // and pos 70, the 30 bytes left are a torn header, not a failed read.
    if (size - pos < kPieceRecordHeaderSize) {
      w.torn = true;
      break;
    }
    RecordHead head;
    uint8_t r = ReadHead(file, pos, raw, head);
    if (r == 1) return false;
    int64_t data_pos = pos + kPieceRecordHeaderSize;
    // A key seen before is the stale copy of the tail that a cut moved down
    // and could not truncate.
    if (r != 0 || head.length() > size - data_pos || !seen.insert(TupleOf(head)).second) {
      w.torn = true;
      break;
    }
    if (head.is(key)) {
      w.found = pos;
      w.found_head = head;
    }
    // Partial records stay out of this set: map entries stand for verified data, so a partial
    // record must not keep an entry alive in MendTornEnd.
    if (!head.partial) w.verified.insert(TupleOf(head));
    pos = data_pos + head.length();
    w.good_end = pos;
  }
  return true;
}

// Cuts a torn end off and drops the stored pieces of map that went with it.
bool MendTornEnd(plat::File& file, WriterWalk& w, PieceMapRec* map) {
  if (!w.torn) return true;
  // The file is cut before the map is touched, so a failed truncate leaves the map as it was.
  if (!file.truncate(w.good_end)) return false;
  file.flush();
  if (!map) return true;
  // Collected first because PieceFile_DropStoredPieces erases from the list being walked. It drops
  // by piece, so one lost record also removes the piece's other entries, even where their records
  // survived.
  std::vector<int32_t> lost;
  for (const PieceFileEntryRec& e : map->PieceFileEntries)
    if (!w.verified.count(TupleOf(e))) lost.push_back(e.PieceIndex);
  for (int32_t p : lost) PieceFile_DropStoredPieces(p, *map);
  return true;
}

// The part of a dropped piece that went to data files, taken back from the
// counters that its write raised.
void TakeBackDroppedPieces(NetTorrentRec& t, const std::vector<uint8_t>& before) {
  FilesInfoRec& fi = t.FilesInfo;
  std::vector<FileRec>& files = fi.Map.Files;
  const size_t n = Piece_FileCount(files);
  // Only a bit that went from 1 to 0 counts. If such a piece had 300 bytes in a file with
  // DoneBytes 1000, that becomes 700 and HaveBytes falls by 300 as well, neither going below 0.
  for (int64_t p = 0; p < fi.PieceCount; ++p) {
    if (Torrent_GetPieceBit(before, p) != 1 || Torrent_GetPieceBit(fi.Map.HaveBits, p) != 0) continue;
    for (size_t i = 0; i < n; ++i) {
      FileRec& f = files[i];
      FilePartRec part;
      if (f.Priority == 3 || !Piece_FilePart(f, p, t.PieceLength, part)) continue;
      f.DoneBytes = std::max<int64_t>(0, f.DoneBytes - part.Length);
      fi.HaveBytes = std::max<int64_t>(0, fi.HaveBytes - part.Length);
    }
  }
  // Recounted from the bits instead of decremented, so the map must already have its bits cleared
  // when this runs.
  fi.PiecesHave = static_cast<int32_t>(Torrent_CountPiecesHave(fi.Map.HaveBits, fi.PieceCount));
  fi.WantedPiecesHave = static_cast<int32_t>(Torrent_CountWantedPiecesHave(fi.Map));
}

void QueueNetReport(const std::string& text) {
  if (TransferEnv.OutGui_QueueTrayBalloon) TransferEnv.OutGui_QueueTrayBalloon(kTitle, text, kBalloonError);
  if (TransferEnv.LogList_Append) TransferEnv.LogList_Append(text, kLogImageTorrentError);
}

}  // namespace

plat::File* PieceFile_Open(PieceFileRec& rec) {
  rec.State = kPieceFileOk;
  // Asked by path even when a handle is open, so a file that no longer exists under its path is
  // reported as missing and the stale handle is closed.
  if (plat::File_GetSize(rec.Path) < 0) {
    rec.File.close();
    rec.State = kPieceFileMissing;
    return nullptr;
  }
  // The header is checked only when the file is opened; a handle that is already open is returned
  // without reading it again.
  if (rec.File.is_open()) return rec.File.get();
  plat::File* f = rec.File.open(rec.Path, plat::OpenMode::ReadWrite);
  if (!f) {
    rec.State = kPieceFileCannotOpen;
    return nullptr;
  }
  uint8_t head[kPieceFileHeaderSize];
  // Compares the first 24 of the 34 bytes: the 4-byte mark and the 20-byte InfoHash, which ties
  // the file to one torrent. The other 10 are not looked at.
  if (!f->seek(0) || f->read(head, kPieceFileHeaderSize) != kPieceFileHeaderSize ||
      std::memcmp(head, kMagic, 4) != 0 || std::memcmp(head + 4, rec.InfoHash.data(), 20) != 0) {
    rec.State = kPieceFileBadHeader;
    rec.File.close();
    return nullptr;
  }
  return f;
}

uint8_t PieceFile_FindRecord(plat::File& file, const PieceFileEntryRec& key, std::vector<uint8_t>* data,
                             std::array<uint8_t, kPieceRecordHeaderSize>* header, uint8_t accept_partial) {
  int64_t size = file.size();
  if (size <= kPieceFileHeaderSize) return kPieceFileNoRecord;
  std::array<uint8_t, kPieceRecordHeaderSize> raw{};
  int64_t pos = kPieceFileHeaderSize;
  while (pos < size) {
    RecordHead head;
    uint8_t r = ReadHead(file, pos, raw, head);
    if (r == 1) break;
    // A damaged header gives no length to step over, so records behind it cannot be reached and
    // the lookup ends here.
    if (r != 0) return r;
    int64_t data_pos = pos + kPieceRecordHeaderSize;
    if (head.is(key)) {
      if (head.length() > size - data_pos) return kPieceFileNoRecord;
      // Final for this key, since a key is stored once; there is no verified copy further on to
      // look for.
      if (head.partial && accept_partial != 1) return kPieceFileNoRecord;
      if (header) *header = raw;
      if (data) {
        std::vector<uint8_t> buf;
        // Running out of memory is reported as a failed read, a state for which
        // PieceFile_HandleError drops nothing.
        try {
          buf.resize(static_cast<size_t>(head.length()));
        } catch (const std::bad_alloc&) {
          return kPieceFileReadFailed;
        }
        if (file.read(buf.data(), head.length()) != head.length()) return kPieceFileReadFailed;
        // The data CRC is checked only when data is asked for, and before the move, so the
        // caller's vector is unchanged on failure.
        if (plat::Crc32(0, buf.data(), buf.size()) != head.data_crc) return kPieceFileCorrupt;
        *data = std::move(buf);
      }
      file.seek(pos);
      return kPieceFileOk;
    }
    pos = data_pos + head.length();
  }
  return kPieceFileNoRecord;
}

bool PieceFile_ReadRecord(PieceFileRec& rec, const PieceFileEntryRec& key, uint8_t mutex_held,
                          std::vector<uint8_t>& data, uint8_t accept_partial) {
  data.clear();
  MutexHold hold(mutex_held == 0);
  if (!hold.ok()) {
    rec.State = kPieceFileBusy;
    return false;
  }
  // When the open fails, rec.State keeps the reason PieceFile_Open set.
  if (plat::File* f = PieceFile_Open(rec)) rec.State = PieceFile_FindRecord(*f, key, &data, nullptr, accept_partial);
  if (rec.State != kPieceFileOk) data.clear();
  return rec.State == kPieceFileOk;
}

uint8_t PieceFile_ListRecords(PieceFileRec& rec, std::list<PieceFileEntryRec>& list) {
  list.clear();
  rec.State = kPieceFileOk;
  MutexHold hold(true);
  if (!hold.ok()) {
    rec.State = kPieceFileBusy;
    return 0;
  }
  // A failed open returns 0 with an empty list, as an empty file does; rec.State tells them apart.
  plat::File* f = PieceFile_Open(rec);
  if (!f) return 0;
  uint8_t result = kPieceFileOk;
  int64_t size = f->size();
  std::set<KeyTuple> seen;
  std::array<uint8_t, kPieceRecordHeaderSize> raw{};
  int64_t pos = kPieceFileHeaderSize;
  while (pos < size) {
    RecordHead head;
    uint8_t r = ReadHead(*f, pos, raw, head);
    if (r == 1) break;
    if (r != 0) {
      result = r;
      break;
    }
    int64_t data_pos = pos + kPieceRecordHeaderSize;
    // Cut short, or a key seen before (left by an interrupted cut): the rest
    // is not usable.
    if (head.length() > size - data_pos || !seen.insert(TupleOf(head)).second) break;
    // Only the header was checked; damage in the data shows up when the record is read. Keys
    // listed before a corrupt record stay in the list.
    if (!head.partial) list.push_back(PieceFileEntryRec{head.piece, head.begin, head.end});
    pos = data_pos + head.length();
  }
  rec.State = result;
  return result;
}

uint8_t PieceFile_Create(PieceFileRec& rec) {
  // The shared handle is closed before the file is truncated through a local one, so the next
  // PieceFile_Open opens it anew and checks the header.
  rec.File.close();
  plat::File f;
  if (!f.open(rec.Path, plat::OpenMode::Write)) return 0;
  uint8_t head[kPieceFileHeaderSize] = {};
  std::memcpy(head, kMagic, 4);
  std::memcpy(head + 4, rec.InfoHash.data(), 20);
  return f.write(head, kPieceFileHeaderSize) ? 1 : 0;
}

uint8_t PieceFile_WriteRecord(const uint8_t* data, int32_t length, PieceFileRec& rec, const PieceFileEntryRec& key,
                              uint8_t partial, PieceMapRec* map) {
  MutexHold hold(true);
  if (!hold.ok()) {
    rec.State = kPieceFileBusy;
    return 0;
  }
  // A key that does not fit the data is refused like a failed transfer: it
  // drops nothing.
  if (!data || length <= 0 || static_cast<int64_t>(key.End) - key.Begin != length) {
    rec.State = kPieceFileReadFailed;
    return 0;
  }
  plat::File* f = PieceFile_Open(rec);
  // Only a missing file is created. One with a foreign header or one that cannot be opened is left
  // alone, as creating would erase its contents.
  if (!f && rec.State == kPieceFileMissing && PieceFile_Create(rec) == 1) f = PieceFile_Open(rec);
  if (!f) return 0;

  WriterWalk w;
  if (!WalkForWrite(*f, key, w) || !MendTornEnd(*f, w, map)) {
    rec.State = kPieceFileReadFailed;
    return 0;
  }
  const uint32_t crc = plat::Crc32(0, data, static_cast<size_t>(length));
  // Equal keys mean equal lengths, so the CRC alone decides whether the data is the same.
  // Otherwise the old record is cut out before the append, because a second copy of a key would be
  // taken for a torn end by the next writer.
  if (w.found >= 0) {
    // The same bytes: a verified record serves a partial write too.
    if (w.found_head.data_crc == crc && (!w.found_head.partial || partial == 1)) return 1;
    if (PieceFile_CutBytes(*f, w.found, w.found_head.length() + kPieceRecordHeaderSize) != 1) {
      rec.State = kPieceFileReadFailed;
      return 0;
    }
  }

  // Header and data go out in one write, so a crash leaves at most one torn
  // record at the end.
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[static_cast<size_t>(length) + kPieceRecordHeaderSize]());
  if (!out) {
    rec.State = kPieceFileReadFailed;
    return 0;
  }
  PutLe32(out.get(), static_cast<uint32_t>(key.PieceIndex));
  PutLe32(out.get() + 4, static_cast<uint32_t>(key.Begin));
  PutLe32(out.get() + 8, static_cast<uint32_t>(key.End));
  out[kRecordPartialFlag] = partial == 1 ? 1 : 0;
  PutLe32(out.get() + 20, crc);
  // Computed last, as it covers the fields, the flag and the data CRC set above.
  PutLe32(out.get() + 32, plat::Crc32(0, out.get(), 32));
  std::memcpy(out.get() + kPieceRecordHeaderSize, data, static_cast<size_t>(length));
  // Asked again because mending and cutting may both have moved the end since the walk.
  int64_t end = f->size();
  if (end < kPieceFileHeaderSize || !f->seek(end) || !f->write(out.get(), length + kPieceRecordHeaderSize)) {
    rec.State = kPieceFileReadFailed;
    return 0;
  }
  f->flush();
  return 1;
}

uint8_t PieceFile_DeleteRecord(PieceFileRec& rec, const PieceFileEntryRec& key, PieceMapRec* map) {
  MutexHold hold(true);
  if (!hold.ok()) {
    rec.State = kPieceFileBusy;
    return 0;
  }
  plat::File* f = PieceFile_Open(rec);
  if (!f) return 0;
  WriterWalk w;
  if (!WalkForWrite(*f, key, w) || !MendTornEnd(*f, w, map)) {
    rec.State = kPieceFileReadFailed;
    return 0;
  }
  if (w.found < 0) {
    rec.State = kPieceFileNoRecord;
    return 0;
  }
  rec.State = kPieceFileOk;
  return PieceFile_CutBytes(*f, w.found, w.found_head.length() + kPieceRecordHeaderSize);
}

uint8_t PieceFile_CutBytes(plat::File& file, int64_t position, int64_t n) {
  const int64_t size = file.size();
  // Written as size - n so that position + n cannot overflow.
  if (n <= 0 || position < 0 || size < 0 || position > size - n) return 0;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kCutBufferSize]);
  if (!buf) return 0;
  // Moves the tail down front to back, so each write lands on bytes already copied or cut. With
  // size 1000, position 100 and n 200, 700 bytes go from 300 to 100 and the file is truncated to
  // 800.
  int64_t src = position + n;
  for (;;) {
    if (!file.seek(src)) return 0;
    int64_t got = file.read(buf.get(), kCutBufferSize);
    if (got < 0) return 0;
    if (got == 0) break;
    if (!file.seek(src - n) || !file.write(buf.get(), got)) return 0;
    src += got;
    if (got < kCutBufferSize) break;
  }
  // The moved tail is flushed before the end is cut off, so the truncate does not discard the old
  // copy ahead of the new one.
  file.flush();
  if (!file.truncate(size - n)) return 0;
  file.flush();
  return 1;
}

uint8_t PieceFile_DropStoredPieces(int64_t p, PieceMapRec& map) {
  uint8_t dropped = 0;
  for (auto it = map.PieceFileEntries.begin(); it != map.PieceFileEntries.end();) {
    if (p == -1 || it->PieceIndex == p) {
      // Bits are cleared only for pieces that have an entry, so -1 leaves pieces without stored
      // parts as they are.
      Torrent_SetPieceBit(map.HaveBits, it->PieceIndex, 0);
      it = map.PieceFileEntries.erase(it);
      dropped = 1;
    } else {
      ++it;
    }
  }
  return dropped;
}

uint8_t PieceFile_HandleError(PieceFileRec& rec, PieceMapRec& map, const PieceFileEntryRec& key) {
  switch (rec.State) {
    // Without a usable file none of the stored parts can be read, so every entry goes.
    case kPieceFileMissing:
    case kPieceFileCannotOpen:
    case kPieceFileBadHeader:
      return PieceFile_DropStoredPieces(-1, map);
    case kPieceFileCorrupt: {
      uint8_t dropped = PieceFile_DropStoredPieces(key.PieceIndex, map);
      // Cutting the damaged record out also mends a torn end in front of
      // it; what went with that end is dropped too.
      size_t listed = map.PieceFileEntries.size();
      // Overwrites rec.State, which is why the reporting functions save the code first. Its result
      // is not needed: the piece is already dropped whether or not the record could be cut out.
      PieceFile_DeleteRecord(rec, key, &map);
      if (map.PieceFileEntries.size() < listed) dropped = 1;
      return dropped;
    }
    case kPieceFileNoRecord:
      return PieceFile_DropStoredPieces(key.PieceIndex, map);
    // Busy and failed reads say nothing about the stored data, so the map is kept and the callers
    // report nothing.
    default:
      return 0;
  }
}

std::string PieceFile_ErrorText(const std::string& torrent_name, const std::string& path, uint8_t state) {
  return "Ошибка торрента '" + torrent_name + "'.\nОшибка в файле '" + path + "'. Код: " + std::to_string(state);
}

uint8_t PieceFile_ReportTorrentError(PieceFileRec& rec, const PieceFileEntryRec& key, PieceMapRec& map,
                                     const std::string& torrent_key) {
  uint8_t noted = rec.State;
  if (PieceFile_HandleError(rec, map, key) != 1) return 0;
  std::string name;
  {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    // Saved and restored so that the lookup does not disturb the list's current position.
    auto saved = Torrents.Cursor;
    int64_t row = -1;
    // If the torrent is no longer listed, the report still goes out, with an empty name.
    if (TorrentRec* t = Torrents.Find(torrent_key, &row)) {
      name = t->Name;
      t->FilesInfo.PiecesHave = static_cast<int32_t>(Torrent_CountPiecesHave(map.HaveBits, t->FilesInfo.PieceCount));
      t->State = noted == kPieceFileCannotOpen ? kStateStopped : kStateError;
      if (TorrentEnv.OutGui_SetTorrentRowIcon)
        TorrentEnv.OutGui_SetTorrentRowIcon(kTorrentListControl, row,
                                            noted == kPieceFileCannotOpen ? kIconStopped : kIconError);
    }
    Torrents.Cursor = saved;
  }
  std::string text = PieceFile_ErrorText(name, rec.Path, noted);
  if (TorrentEnv.OutGui_QueueTrayBalloon) TorrentEnv.OutGui_QueueTrayBalloon(kTitle, text, 3);
  if (TorrentEnv.LogList_Append) TorrentEnv.LogList_Append(text, kIconError);
  return 1;
}

uint8_t PieceFile_ReportNetTorrentError(PieceFileRec& rec, const PieceFileEntryRec& key, NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return 0;
  const uint8_t noted = rec.State;
  // A copy, since PieceFile_HandleError clears bits in place and the counters are corrected from
  // the difference.
  const std::vector<uint8_t> before = t->FilesInfo.Map.HaveBits;
  if (PieceFile_HandleError(rec, t->FilesInfo.Map, key) != 1) return 0;
  TakeBackDroppedPieces(*t, before);
  t->State = noted == kPieceFileCannotOpen ? kStateStopped : kStateError;
  QueueNetReport(PieceFile_ErrorText(t->Name, rec.Path, noted));
  return 1;
}

uint8_t PieceFile_ReportNetRepair(PieceFileRec& rec, NetContextRec& ctx, const std::vector<uint8_t>& bits_before) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t || t->FilesInfo.Map.HaveBits == bits_before) return 0;
  bool dropped = false;
  // Differing bits alone are not enough: a piece gained since bits_before also differs. Only a
  // change from 1 to 0 is a loss to report.
  for (int64_t p = 0; p < t->FilesInfo.PieceCount && !dropped; ++p)
    dropped = Torrent_GetPieceBit(bits_before, p) == 1 && Torrent_GetPieceBit(t->FilesInfo.Map.HaveBits, p) == 0;
  if (!dropped) return 0;
  TakeBackDroppedPieces(*t, bits_before);
  QueueNetReport(PieceFile_ErrorText(t->Name, rec.Path, kPieceFileCorrupt));
  return 1;
}

}  // namespace vk
