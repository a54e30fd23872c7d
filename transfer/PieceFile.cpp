// Piece-state file: opening, looking up, reading and listing records, and
// what a failed operation does to the torrent.
#include "transfer/PieceFile.h"

#include <cstring>

#include "core/Constant.h"
#include "core/Neighbours.h"
#include "core/Torrent.h"
#include "platform/digest.h"

namespace vk {

Mutex PieceFileMutex;

namespace {

constexpr uint16_t kPieceFileLockMs = 400;
constexpr char kMagic[4] = {'v', 'k', 't', ':'};

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
int32_t LeI32(const uint8_t* p) { return static_cast<int32_t>(Le32(p)); }

struct RecordHead {
  int32_t piece = 0, begin = 0, end = 0;
  uint32_t data_crc = 0;
  int64_t length() const { return static_cast<int64_t>(end) - begin; }
};

// Reads the record header at pos. 0 = a well-formed header, 1 = fewer than
// 36 bytes left, 5 = corrupt.
uint8_t ReadHead(plat::File& file, int64_t pos, std::array<uint8_t, kPieceRecordHeaderSize>& raw, RecordHead& head) {
  if (!file.seek(pos) || file.read(raw.data(), kPieceRecordHeaderSize) != kPieceRecordHeaderSize) return 1;
  if (plat::Crc32(0, raw.data(), 32) != Le32(raw.data() + 32)) return kPieceFileCorrupt;
  head.piece = LeI32(raw.data());
  head.begin = LeI32(raw.data() + 4);
  head.end = LeI32(raw.data() + 8);
  head.data_crc = Le32(raw.data() + 20);
  if (head.length() <= 0) return kPieceFileCorrupt;
  return 0;
}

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

}  // namespace

plat::File* PieceFile_Open(PieceFileRec& rec) {
  rec.State = kPieceFileOk;
  if (plat::File_GetSize(rec.Path) < 0) {
    rec.File.close();
    rec.State = kPieceFileMissing;
    return nullptr;
  }
  if (rec.File.is_open()) return rec.File.get();
  plat::File* f = rec.File.open(rec.Path, plat::OpenMode::ReadWrite);
  if (!f) {
    rec.State = kPieceFileCannotOpen;
    return nullptr;
  }
  uint8_t head[kPieceFileHeaderSize];
  if (!f->seek(0) || f->read(head, kPieceFileHeaderSize) != kPieceFileHeaderSize ||
      std::memcmp(head, kMagic, 4) != 0 || std::memcmp(head + 4, rec.InfoHash.data(), 20) != 0) {
    rec.State = kPieceFileBadHeader;
    rec.File.close();
    return nullptr;
  }
  return f;
}

uint8_t PieceFile_FindRecord(plat::File& file, const PieceFileEntryRec& key, std::vector<uint8_t>* data,
                             std::array<uint8_t, kPieceRecordHeaderSize>* header) {
  int64_t size = file.size();
  if (size <= kPieceFileHeaderSize) return kPieceFileNoRecord;
  std::array<uint8_t, kPieceRecordHeaderSize> raw{};
  int64_t pos = kPieceFileHeaderSize;
  while (pos < size) {
    RecordHead head;
    uint8_t r = ReadHead(file, pos, raw, head);
    if (r == 1) break;
    if (r != 0) return r;
    int64_t data_pos = pos + kPieceRecordHeaderSize;
    if (head.piece == key.PieceIndex && head.begin == key.Begin && head.end == key.End) {
      if (head.length() > size - data_pos) return kPieceFileNoRecord;
      if (header) *header = raw;
      if (data) {
        std::vector<uint8_t> buf(static_cast<size_t>(head.length()));
        if (file.read(buf.data(), head.length()) != head.length()) return kPieceFileReadFailed;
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
                          std::vector<uint8_t>& data) {
  data.clear();
  MutexHold hold(mutex_held == 0);
  if (!hold.ok()) {
    rec.State = kPieceFileBusy;
    return false;
  }
  if (plat::File* f = PieceFile_Open(rec)) rec.State = PieceFile_FindRecord(*f, key, &data, nullptr);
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
  plat::File* f = PieceFile_Open(rec);
  if (!f) return 0;
  uint8_t result = kPieceFileOk;
  int64_t size = f->size();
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
    if (head.length() > size - data_pos) break;  // cut short: the rest is not usable
    list.push_back(PieceFileEntryRec{head.piece, head.begin, head.end});
    pos = data_pos + head.length();
  }
  rec.State = result;
  return result;
}

uint8_t PieceFile_DropStoredPieces(int64_t p, PieceMapRec& map) {
  uint8_t dropped = 0;
  for (auto it = map.PieceFileEntries.begin(); it != map.PieceFileEntries.end();) {
    if (p == -1 || it->PieceIndex == p) {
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
    case kPieceFileMissing:
    case kPieceFileCannotOpen:
    case kPieceFileBadHeader:
      return PieceFile_DropStoredPieces(-1, map);
    case kPieceFileCorrupt:
    case kPieceFileNoRecord:
      // Cutting a corrupt record out belongs to the writer's side of the file.
      return PieceFile_DropStoredPieces(key.PieceIndex, map);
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
    auto saved = Torrents.Cursor;
    int64_t row = -1;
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

}  // namespace vk

namespace vk {

uint8_t PieceFile_Create(PieceFileRec&) { return 0; }
uint8_t PieceFile_WriteRecord(const uint8_t*, int32_t, PieceFileRec&, const PieceFileEntryRec&) { return 0; }
uint8_t PieceFile_DeleteRecord(PieceFileRec&, const PieceFileEntryRec&) { return 0; }
uint8_t PieceFile_CutBytes(plat::File&, int64_t, int64_t) { return 0; }
uint8_t PieceFile_ReportNetTorrentError(PieceFileRec&, const PieceFileEntryRec&, NetContextRec&) { return 0; }

}  // namespace vk
