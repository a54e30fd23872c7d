// "TorrentInfo.dat": saving and loading the torrent list.
#include "core/TorrentInfo.h"

#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "core/Settings.h"
#include "core/Torrent.h"
#include "platform/digest.h"
#include "platform/file.h"

namespace vk {

// Turns the torrent list into one checksummed binary file and back. On a save, BuildRecord packs
// each torrent, TorrentInfo_BuildFile puts the header, records and trailer together, and
// TorrentInfo_ReplaceFile swaps the result in after reading it back. On a load, the first file
// whose trailer matches is walked record by record, and RecordReader, ReadRecord and ReadTail take
// the fields in the order BuildRecord wrote them. Writer and reader share no layout table, so a
// change to a field's order or width must be made in both. The globals here travel in the header
// and are overwritten by a load.
std::atomic<int32_t> GlobalDownLimit{0};
std::atomic<int32_t> GlobalUpLimit{0};
std::atomic<int64_t> AllTimeDownTotal{0};
std::atomic<int64_t> AllTimeUpTotal{0};
Mutex TorrentInfoSaveMutex;
std::function<void(const std::string& temp_path)> TorrentInfo_BeforeReplaceHook;

namespace {

// Bytes in the statistics block: 8 + 8 + 4 + 4 + 8 + 4 + 4 = 40. ReadRecord refuses a record that
// states another length.
constexpr int32_t kStatsLength = 40;
constexpr int32_t kMaxSavedEntries = 1000;
// Highest byte index of a block mask, not its length, so a mask may hold up to 131073 bytes.
constexpr int32_t kMaxMaskIndex = 131072;
// Four bytes of Ip, two of Port and two of PeerIdLength leave 52 for PeerId. The array's size must
// agree, or the area length BuildRecord writes would be wrong.
constexpr int32_t kSavedPeerSize = 60;
constexpr int32_t kMaxPriorityCount = 9999999;
// Records in files below this version are read only up to the single-file name.
constexpr uint16_t kFirstVersionWithSaved = 1430;
constexpr int64_t kBlockSize = 16384;

// --- little-endian writing ----------------------------------------------

void PutU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
void PutU16(std::string& out, uint16_t v) {
  // Low byte first whatever the machine's own order: 1440 is 0x05A0 and goes out as A0 05.
  for (int k = 0; k < 2; ++k) out.push_back(static_cast<char>(v >> (8 * k)));
}
void PutU32(std::string& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(v >> (8 * k)));
}
void PutI32(std::string& out, int32_t v) { PutU32(out, static_cast<uint32_t>(v)); }
void PutI64(std::string& out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>(u >> (8 * k)));
}
// Stores the float's bit pattern, so the ratio comes back bit for bit. ReadRecord reverses this
// with its own memcpy.
void PutF32(std::string& out, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  PutU32(out, u);
}
// A 32-bit byte count, then the bytes with no terminator. An empty string is just four zero bytes.
void PutString(std::string& out, const std::string& s) {
  PutI32(out, static_cast<int32_t>(s.size()));
  out += s;
}
void PutBytes(std::string& out, const uint8_t* p, size_t n) { out.append(reinterpret_cast<const char*>(p), n); }

uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
int64_t GetI64(const uint8_t* p) {
  uint64_t v = 0;
  // Starts at the top byte, so each shift moves the earlier ones up and p[0] ends lowest.
  for (int k = 7; k >= 0; --k) v = v << 8 | p[k];
  return static_cast<int64_t>(v);
}

uint32_t Crc(const uint8_t* p, size_t n) { return plat::Crc32(0, p, n); }

// Byte count of the block mask of a piece of size bytes.
int64_t MaskBytesFor(int64_t size) { return ((size + kBlockSize - 1) / kBlockSize + 7) / 8; }

std::string SysFolder() { return TorrentEnv.SysFilesFolder; }
const std::string& ProgramFolder() { return SettingsEnv.ProgramFolder; }

std::string StoredSavePath(const std::string& path) {
  const std::string& prog = ProgramFolder();
  // The empty test matters: an empty folder is a prefix of every path, and all of them would get
  // the marker.
  if (!prog.empty() && path.size() >= prog.size() && path.compare(0, prog.size(), prog) == 0)
    return kPortablePrefix + path.substr(prog.size());
  return path;
}

std::string LoadedSavePath(const std::string& stored) {
  const size_t n = std::strlen(kPortablePrefix);
  if (stored.size() >= n && stored.compare(0, n, kPortablePrefix) == 0) return ProgramFolder() + stored.substr(n);
  return stored;
}

// --- one record ------------------------------------------------------------

// The record of one torrent, its 8-byte head included.
std::string BuildRecord(const TorrentRec& t, uint16_t progress) {
  // Eight placeholder bytes for length and CRC, filled in at the end when both are known.
  std::string r(8, '\0');
  const FilesInfoRec& fi = t.FilesInfo;
  // The reader needs at least one byte in the file name, hash, name and save path, and drops the
  // torrent otherwise. Only the label may be empty.
  PutString(r, fi.TorrentFileName);
  PutString(r, t.Meta.InfoHashHex);
  PutString(r, t.Name);
  PutString(r, t.Label);
  PutString(r, StoredSavePath(fi.SavePath));

  PutI32(r, kStatsLength);
  PutI64(r, t.Stats.Downloaded);
  PutI64(r, t.Stats.Uploaded);
  PutI32(r, t.Stats.DownLimit);
  PutI32(r, t.Stats.UpLimit);
  PutI64(r, t.Stats.Wasted);
  PutI32(r, t.Stats.Eta);
  PutF32(r, t.Stats.Ratio);

  const auto& bits = fi.Map.HaveBits;
  // The highest byte index is stored, not the count: 14 bytes are written as 13, and an empty
  // vector as -1.
  PutI32(r, static_cast<int32_t>(bits.size()) - 1);
  PutBytes(r, bits.data(), bits.size());
  PutI32(r, fi.PieceCount);
  PutI64(r, fi.HaveBytes);
  PutU8(r, t.State);
  PutI32(r, t.AddedDate);
  PutI32(r, t.ActiveSeconds);
  PutU16(r, progress);
  PutI64(r, fi.WantedBytes);
  PutI64(r, t.Meta.TotalLength);
  PutU8(r, t.Flags);
  PutBytes(r, t.Reserved.data(), t.Reserved.size());

  const auto& files = fi.Map.Files;
  std::string single_name;
  if (!files.empty()) {
    const size_t count = files.size() - 1;  // the spare element is not a file
    PutI32(r, static_cast<int32_t>(count));
    for (size_t k = 0; k < count; ++k) PutU8(r, files[k].Priority);
    // Only a single-file torrent with a file table takes its name from there; for a multi-file one
    // the string stays empty.
    if (t.Meta.MultiFile == 0 && count > 0) single_name = files[0].Path;
  } else if (!t.SavedPriorities.empty() && !(t.SavedPriorities.size() == 1 && t.SavedPriorities[0] == 255)) {
    // No file table (its stored copy did not load this run): keep what was
    // read, or the next start would lose the priorities.
    PutI32(r, static_cast<int32_t>(t.SavedPriorities.size()));
    PutBytes(r, t.SavedPriorities.data(), t.SavedPriorities.size());
    single_name = fi.SingleFileName;
  } else {
    // ReadTail stops at a count below 1, so after this -1 it leaves the later fields at their
    // defaults.
    PutI32(r, -1);
  }
  PutI32(r, fi.WantedPieces);
  PutI32(r, fi.WantedPiecesHave);
  PutString(r, single_name);

  // Only entries the reader accepts: a count above 1000 or an empty mask
  // would make it misread the rest of the record.
  std::string pieces;
  int32_t piece_count = 0;
  for (const auto& p : t.SavedPieces) {
    if (piece_count == kMaxSavedEntries) break;
    if (p.BlockMask.empty() || p.BlockMask.size() > static_cast<size_t>(kMaxMaskIndex) + 1) continue;
    PutI32(pieces, p.PieceIndex);
    PutI32(pieces, p.PieceSize);
    PutI32(pieces, static_cast<int32_t>(p.BlockMask.size()) - 1);
    PutBytes(pieces, p.BlockMask.data(), p.BlockMask.size());
    ++piece_count;
  }
  // The area length follows only when the count is above zero, and the reader expects the same.
  // Writing it after a zero would make it pass for the peer count.
  PutI32(r, piece_count);
  if (piece_count > 0) {
    PutI32(r, static_cast<int32_t>(pieces.size()));
    r += pieces;
  }

  int32_t peer_count = 0;
  std::string peers;
  for (const auto& p : t.SavedPeers) {
    if (peer_count == kMaxSavedEntries) break;
    PutI32(peers, p.Ip);
    PutU16(peers, p.Port);
    PutU16(peers, p.PeerIdLength);
    PutBytes(peers, p.PeerId.data(), p.PeerId.size());
    ++peer_count;
  }
  PutI32(r, peer_count);
  if (peer_count > 0) {
    PutI32(r, kSavedPeerSize * peer_count);
    r += peers;
  }

  std::string head;
  PutI32(head, static_cast<int32_t>(r.size()));
  // The CRC starts after the head, because the head holds the CRC itself. The length does include
  // those 8 bytes, so adding it to a record's start gives the next record.
  PutU32(head, Crc(reinterpret_cast<const uint8_t*>(r.data()) + 8, r.size() - 8));
  r.replace(0, 8, head);
  return r;
}

// Reads the fields of one record in place. Every read is tested against
// the record's end first.
class RecordReader {
 public:
  RecordReader(const uint8_t* rec, int64_t length) : p_(rec), end_(length) {}
  int64_t pos() const { return pos_; }
  void set_pos(int64_t pos) { pos_ = pos; }
  // Compares n with the bytes left instead of adding it to the position, so a huge n cannot
  // overflow. The position is tested too, since set_pos accepts one beyond the end.
  bool Has(int64_t n) const { return n >= 0 && pos_ <= end_ && n <= end_ - pos_; }

  bool I32(int32_t& v) {
    if (!Has(4)) return false;
    v = static_cast<int32_t>(GetU32(p_ + pos_));
    pos_ += 4;
    return true;
  }
  bool I64(int64_t& v) {
    if (!Has(8)) return false;
    v = GetI64(p_ + pos_);
    pos_ += 8;
    return true;
  }
  bool U16(uint16_t& v) {
    if (!Has(2)) return false;
    v = static_cast<uint16_t>(p_[pos_] | p_[pos_ + 1] << 8);
    pos_ += 2;
    return true;
  }
  bool U8(uint8_t& v) {
    if (!Has(1)) return false;
    v = p_[pos_++];
    return true;
  }
  bool Bytes(uint8_t* out, int64_t n) {
    if (!Has(n)) return false;
    if (n > 0) std::memcpy(out, p_ + pos_, static_cast<size_t>(n));
    pos_ += n;
    return true;
  }
  bool Vector(std::vector<uint8_t>& out, int64_t n) {
    if (!Has(n)) return false;  // bounded before anything is allocated
    out.assign(p_ + pos_, p_ + pos_ + n);
    pos_ += n;
    return true;
  }
  // A count of at least min, then that many bytes inside the record.
  bool String(std::string& out, int32_t min) {
    int32_t n;
    if (!I32(n) || n < min) return false;
    // A negative count gets here only when the caller's min allows it, and then reads as an empty
    // string.
    if (n <= 0) {
      out.clear();
      return true;
    }
    if (!Has(n)) return false;
    out.assign(reinterpret_cast<const char*>(p_ + pos_), static_cast<size_t>(n));
    pos_ += n;
    return true;
  }

 private:
  const uint8_t* p_;
  int64_t end_;
  // Starts behind the 8-byte head, which TorrentInfo_Load has already checked.
  int64_t pos_ = 8;
};

// Fields 22 and on: priorities, wanted-piece counts, the single-file name,
// saved pieces and saved peers. Stops quietly at the first field that does
// not fit; what was read stays.
void ReadTail(RecordReader& rd, uint16_t version, TorrentRec& t) {
  FilesInfoRec& fi = t.FilesInfo;
  // A single 255 means that no priorities were read. BuildRecord tests for exactly this value and
  // does not write it back as a real list.
  t.SavedPriorities.assign(1, 255);
  fi.WantedPieces = -1;
  fi.WantedPiecesHave = -1;

  int32_t count;
  // The size is tested before Vector runs, so a count that does not fit leaves the 255 marker in
  // place.
  if (!rd.I32(count) || count < 1 || count > kMaxPriorityCount || !rd.Has(count)) return;
  rd.Vector(t.SavedPriorities, count);
  int32_t v;
  if (!rd.I32(v) || v < 0) return;
  fi.WantedPieces = v;
  if (!rd.I32(v) || v < 0) return;
  fi.WantedPiecesHave = v;
  if (!rd.String(fi.SingleFileName, INT32_MIN)) {
    fi.SingleFileName.clear();
    return;
  }
  if (version < kFirstVersionWithSaved) return;

  // Saved pieces.
  if (!rd.I32(count)) return;
  if (count >= 1 && count <= kMaxSavedEntries) {
    int32_t length;
    if (!rd.I32(length)) return;
    if (length >= 1) {
      if (!rd.Has(length)) return;
      // Fixed before the loop, so that the peers can be found however the entries inside the area
      // turn out.
      const int64_t area_end = rd.pos() + length;
      for (int32_t k = 0; k < count; ++k) {
        int32_t index = -1, size = 0, high = -1;
        // Index, size and highest mask index take 12 bytes. With those present, the three reads
        // below cannot fail.
        if (area_end - rd.pos() < 12) return;
        rd.I32(index);
        rd.I32(size);
        rd.I32(high);
        const bool mask_ok = high >= 0 && high <= kMaxMaskIndex;
        // mask_ok comes first and keeps high at 131072 or less, so high + 1 cannot overflow.
        const bool mask_inside = mask_ok && high + 1 <= area_end - rd.pos();
        if (index >= 0 && index < fi.PieceCount && size >= 1 && mask_ok) {
          if (mask_inside) {
            SavedPartialPieceRec piece;
            piece.PieceIndex = index;
            piece.PieceSize = size;
            rd.Vector(piece.BlockMask, high + 1);
            // A piece longer than the torrent or a mask of the wrong size
            // is not this torrent's: pass it over.
            if (size <= t.Meta.TotalLength && MaskBytesFor(size) == high + 1)
              t.SavedPieces.push_back(std::move(piece));
          } else {
            // This moves beyond the area. If more entries are due, the 12-byte test ends the whole
            // tail; after the last one, the position is set back to area_end and the peers are
            // still read.
            rd.set_pos(rd.pos() + high + 1);
          }
        } else if (mask_inside) {
          // The entry is unusable but its mask length makes sense, so only this entry is skipped.
          rd.set_pos(rd.pos() + high + 1);
        } else {
          return;
        }
      }
      rd.set_pos(area_end);
    }
  }

  // Saved peers.
  if (!rd.I32(count) || count < 1 || count > kMaxSavedEntries) return;
  int32_t length;
  if (!rd.I32(length) || length < 1 || !rd.Has(length)) return;
  // The area may be longer than its peers need, but not shorter. This makes the unchecked reads in
  // the loop good: 10 peers need 600 bytes.
  if (static_cast<int64_t>(count) * kSavedPeerSize > length) return;
  for (int32_t k = 0; k < count; ++k) {
    SavedPeerRec peer;
    rd.I32(peer.Ip);
    rd.U16(peer.Port);
    rd.U16(peer.PeerIdLength);
    rd.Bytes(peer.PeerId.data(), static_cast<int64_t>(peer.PeerId.size()));
    if (peer.PeerIdLength <= peer.PeerId.size()) t.SavedPeers.push_back(peer);
  }
}

// Parses one record that passed its CRC check. false = the torrent is not
// taken.
// no_copy: the record was dropped only because its stored copy is gone.
bool ReadRecord(const uint8_t* rec, int64_t length, uint16_t version, TorrentRec& t, uint16_t& progress,
                bool& no_copy) {
  RecordReader rd(rec, length);
  FilesInfoRec& fi = t.FilesInfo;
  no_copy = false;
  if (!rd.String(fi.TorrentFileName, 1)) return false;
  // The name comes from the file: only a plain name directly in SysFiles.
  if (!Torrent_IsValidFileName(fi.TorrentFileName)) return false;
  // An empty stored copy counts as gone, just like a missing one. TorrentInfo_Load does not call
  // the list damaged for it.
  if (plat::File_GetSize(SysFolder() + fi.TorrentFileName) < 1) {
    no_copy = true;
    return false;
  }
  if (!rd.String(t.Meta.InfoHashHex, 1) || !rd.String(t.Name, 1) || !rd.String(t.Label, 0)) return false;
  std::string save;
  if (!rd.String(save, 1)) return false;
  fi.SavePath = LoadedSavePath(save);

  int32_t stats_length;
  if (!rd.I32(stats_length) || stats_length != kStatsLength) return false;
  int32_t ratio_bits = 0;
  if (!rd.I64(t.Stats.Downloaded) || !rd.I64(t.Stats.Uploaded) || !rd.I32(t.Stats.DownLimit) ||
      !rd.I32(t.Stats.UpLimit) || !rd.I64(t.Stats.Wasted) || !rd.I32(t.Stats.Eta) || !rd.I32(ratio_bits))
    return false;
  std::memcpy(&t.Stats.Ratio, &ratio_bits, 4);

  int32_t last_index;
  if (!rd.I32(last_index) || last_index < -1) return false;
  if (last_index == -1) {
    // An index of -1 has no bytes behind it. The bitfield becomes one zero byte, and the size test
    // further down is passed over.
    fi.Map.HaveBits.assign(1, 0);
  } else if (!rd.Vector(fi.Map.HaveBits, static_cast<int64_t>(last_index) + 1)) {
    return false;
  }
  if (!rd.I32(fi.PieceCount) || !rd.I64(fi.HaveBytes) || !rd.U8(t.State) || !rd.I32(t.AddedDate) ||
      !rd.I32(t.ActiveSeconds) || !rd.U16(progress) || !rd.I64(fi.WantedBytes) || !rd.I64(t.Meta.TotalLength) ||
      !rd.U8(t.Flags) || !rd.Bytes(t.Reserved.data(), static_cast<int64_t>(t.Reserved.size())))
    return false;
  // Have bits that do not match the piece count belong to no torrent.
  if (fi.PieceCount < 0) return false;
  // The bitfield has one byte more than its bits need: 100 pieces take 13 bytes, plus 1 makes 14.
  // The sum is done in 64 bits, so a piece count near the 32-bit limit cannot overflow.
  if (last_index != -1 && static_cast<int64_t>(fi.Map.HaveBits.size()) != (int64_t{fi.PieceCount} + 7) / 8 + 1)
    return false;

  // A tail that breaks off does not cost the torrent; the record is taken with whatever was read.
  ReadTail(rd, version, t);
  return true;
}

bool ReadWholeFile(const std::string& path, int64_t max_size, std::string& out) {
  plat::File f;
  if (!f.open(path, plat::OpenMode::Read)) return false;
  const int64_t size = f.size();
  // Checked before the buffer is allocated. An empty file counts as a failure, so
  // TorrentInfo_ReplaceFile cannot put empty content in place either.
  if (size < 1 || size > max_size) return false;
  out.assign(static_cast<size_t>(size), '\0');
  int64_t got = 0;
  // A read may return fewer bytes than asked for, so it goes on until all are there. An early end
  // or an error fails the whole read.
  while (got < size) {
    int64_t r = f.read(out.data() + got, size - got);
    if (r <= 0) return false;
    got += r;
  }
  return true;
}

// On true the caller owns the mutex and must release it; TorrentInfo_Save does so through
// adopt_lock. The pause also follows the last failed try.
template <class Sleep>
bool TryLockTimes(Mutex& m, int tries, Sleep pause) {
  for (int k = 0; k < tries; ++k) {
    if (m.try_lock()) return true;
    pause();
  }
  return false;
}

}  // namespace

// --- the whole file -------------------------------------------------------

bool TorrentInfo_IsIntact(const std::string& bytes) {
  // 52 header bytes and 4 of trailer, so 56 at least. This also keeps the subtractions below from
  // wrapping and lets the loader read the header unchecked.
  if (bytes.size() < static_cast<size_t>(kTorrentInfoHeaderSize) + 4) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  return Crc(p, bytes.size() - 4) == GetU32(p + bytes.size() - 4);
}

std::string TorrentInfo_BuildFile(const std::list<TorrentRec>& torrents,
                                  const std::function<uint16_t(const std::string& key)>& progress_of) {
  std::string records;
  int32_t count = 0;
  for (const TorrentRec& t : torrents) {
    // A list the reader would refuse whole is cut short instead: the first
    // 9999 torrents, within the size the reader takes.
    if (count == kTorrentInfoMaxTorrents) break;
    std::string r = BuildRecord(t, progress_of ? progress_of(t.Meta.InfoHashHex) : 0);
    if (static_cast<int64_t>(r.size()) > kTorrentInfoMaxRecord) continue;  // tried again at the next save
    // The 4 is the trailer still to come. Passing over a record instead of stopping lets a smaller
    // one further on still fit.
    if (kTorrentInfoHeaderSize + static_cast<int64_t>(records.size() + r.size()) + 4 > kTorrentInfoMaxFile) continue;
    records += r;
    ++count;
  }
  // With these 22 bytes the version lands at offset 22, the limits at 24 and 28, the totals at 32
  // and 40, the count at 48 and the first record at 52. TorrentInfo_Load reads at these fixed
  // offsets.
  std::string out(22, '\0');
  PutU16(out, kTorrentInfoVersion);
  PutI32(out, GlobalDownLimit.load());
  PutI32(out, GlobalUpLimit.load());
  PutI64(out, AllTimeDownTotal.load());
  PutI64(out, AllTimeUpTotal.load());
  PutI32(out, count);
  out += records;
  PutU32(out, Crc(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  return out;
}

int TorrentInfo_FitToMeta(TorrentRec& t) {
  const PieceGeometry geo = t.Meta.Geometry();
  const int64_t pieces = geo.PieceCount();
  t.SavedPieces.remove_if([&geo](const SavedPartialPieceRec& p) {
    // A size of 0 marks an index with no piece. The others must match exactly, which also catches
    // a shorter last piece saved with the full length.
    const int64_t size = geo.PieceSize(p.PieceIndex);
    return size == 0 || p.PieceSize != size || static_cast<int64_t>(p.BlockMask.size()) != MaskBytesFor(size);
  });
  const auto& bits = t.FilesInfo.Map.HaveBits;
  return t.FilesInfo.PieceCount == pieces && static_cast<int64_t>(bits.size()) == (pieces + 7) / 8 + 1 ? 1 : 0;
}

bool TorrentInfo_ReplaceFile(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".tmp";
  {
    plat::File f;
    if (!f.open(temp, plat::OpenMode::Write)) return false;
    bool ok = f.write(bytes) && f.flush();
    // Closed before the temporary file is deleted, read back or renamed, as an open handle can
    // block those on Windows.
    f.close();
    if (!ok) {
      plat::File_Delete(temp);
      return false;
    }
  }
  if (TorrentInfo_BeforeReplaceHook) TorrentInfo_BeforeReplaceHook(temp);
  // Only a copy that reads back whole may take the old one's place.
  std::string back;
  if (!ReadWholeFile(temp, INT64_MAX, back) || back != bytes || !plat::File_Replace(temp, path)) {
    plat::File_Delete(temp);
    return false;
  }
  return true;
}

int TorrentInfo_Save() {
  std::list<ProgressRec> progress;
  if (!Sync_TryLockMutexTimeout(ProgressListMutex, 800)) return 0;
  // Copied and unlocked at once, so this mutex is never held while waiting for another.
  // TorrentInfo_Load takes it after TorrentListMutex, and holding it here while waiting for that
  // one could deadlock.
  progress = ProgressList;
  ProgressListMutex.unlock();

  // Up to 400 tries 20 ms apart, so about 8 seconds; the list lock below gets about 0.8.
  if (!TryLockTimes(TorrentInfoSaveMutex, 400, [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }))
    return 0;
  std::lock_guard<Mutex> save_lock(TorrentInfoSaveMutex, std::adopt_lock);

  const std::string sys = SysFolder();
  const std::string path = sys + kTorrentInfoFile;
  // Keep the last intact list as the backup before it is replaced.
  if (plat::File_GetSize(path) > 0) {
    std::string old;
    // A damaged list never replaces the backup, which may be the last good copy. The result of the
    // replacement is not looked at, so a failed backup does not stop the save.
    if (ReadWholeFile(path, kTorrentInfoMaxBackup, old) && TorrentInfo_IsIntact(old))
      TorrentInfo_ReplaceFile(sys + kTorrentInfoBackup, old);
  }

  if (!TryLockTimes(TorrentListMutex, 400, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }))
    return 0;
  std::string bytes;
  {
    std::lock_guard<Mutex> list_lock(TorrentListMutex, std::adopt_lock);
    // Only the building in memory happens under the list lock; the slow disk work comes after its
    // release.
    bytes = TorrentInfo_BuildFile(Torrents.Items, [&progress](const std::string& key) -> uint16_t {
      for (const ProgressRec& p : progress)
        if (p.TorrentKey == key) return p.ProgressPerMille;
      return 0;
    });
  }
  return TorrentInfo_ReplaceFile(path, bytes) ? 1 : 0;
}

int TorrentInfo_Load(TorrentListRead* how) {
  TorrentListRead unasked = TorrentListRead::NoList;
  // Without a caller's variable this refers to a local one, so the code below can set it without
  // testing for null.
  TorrentListRead& read = how ? *how : unasked;
  read = TorrentListRead::NoList;
  const std::string sys = SysFolder();
  std::string file;
  bool found = false;
  // The backup is tried only when the main file is missing, too large or damaged.
  for (const char* name : {kTorrentInfoFile, kTorrentInfoBackup}) {
    if (ReadWholeFile(sys + name, kTorrentInfoMaxFile, file) && TorrentInfo_IsIntact(file)) {
      found = true;
      break;
    }
  }
  if (!found) return 0;

  // Taken only once an intact file is in memory, so a failed load leaves both lists untouched.
  std::lock_guard<Mutex> list_lock(TorrentListMutex);
  std::lock_guard<Mutex> progress_lock(ProgressListMutex);
  Torrents.Clear();
  ProgressList.clear();

  const auto* p = reinterpret_cast<const uint8_t*>(file.data());
  const int64_t trailer = static_cast<int64_t>(file.size()) - 4;
  const uint16_t version = static_cast<uint16_t>(p[22] | p[23] << 8);
  GlobalDownLimit = static_cast<int32_t>(GetU32(p + 24));
  GlobalUpLimit = static_cast<int32_t>(GetU32(p + 28));
  AllTimeDownTotal = GetI64(p + 32);
  AllTimeUpTotal = GetI64(p + 40);
  const int32_t count = static_cast<int32_t>(GetU32(p + 48));
  // Set early, so that each way out from here reports Part unless the loop finishes with nothing
  // lost.
  read = TorrentListRead::Part;
  if (count > kTorrentInfoMaxTorrents) return 0;

  bool whole = true;
  int64_t at = kTorrentInfoHeaderSize;
  for (int32_t k = 0; k < count; ++k) {
    if (trailer - at < 8) {
      whole = false;
      break;
    }
    const int32_t length = static_cast<int32_t>(GetU32(p + at));
    // Without a usable length the next record cannot be found, so reading stops and the torrents
    // taken so far stay.
    if (length < 1 || length > trailer - at) {
      whole = false;
      break;
    }
    const int64_t next = at + length;
    // The length still leads to the next record, so only this one is lost. Testing for 8 first
    // keeps length - 8 from going negative.
    if (length < 8 || Crc(p + at + 8, static_cast<size_t>(length - 8)) != GetU32(p + at + 4)) {
      whole = false;
      at = next;
      continue;
    }
    TorrentRec t;
    uint16_t progress = 0;
    bool no_copy = false;
    if (ReadRecord(p + at, length, version, t, progress, no_copy)) {
      // Must come before the push below, which moves t and its hash text away.
      ProgressList.push_back(ProgressRec{t.Meta.InfoHashHex, progress, 0});
      Torrents.Items.push_back(std::move(t));
    } else if (!no_copy) {
      whole = false;
    }
    at = next;
  }
  if (whole) read = TorrentListRead::Whole;
  // The old position went with the cleared list, so the cursor is set to the end, on no torrent.
  Torrents.Cursor = Torrents.Items.end();
  return 0;
}

}  // namespace vk
