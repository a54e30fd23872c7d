// The file table of a torrent, the fast resume from file sizes, the hash
// check of the data on disk, the size check and the piece counters.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/PieceHasher.h"
#include "core/Torrent.h"
#include "core/TorrentFiles.h"
#include "platform/digest.h"
#include "platform/file.h"
#include "platform/time.h"
#include "transfer/PieceFile.h"

namespace vk {

namespace {

// Finds the stored part that stops at a given offset of a piece, which is how the bytes just
// before a file's start are looked up. The pointer goes into the caller's list and is null when no
// entry fits.
const PieceFileEntryRec* FindEntryByEnd(const std::list<PieceFileEntryRec>& entries, int64_t piece, int64_t end) {
  for (const auto& e : entries)
    if (e.PieceIndex == piece && e.End == end) return &e;
  return nullptr;
}
const PieceFileEntryRec* FindEntryByBegin(const std::list<PieceFileEntryRec>& entries, int64_t piece,
                                          int64_t begin) {
  for (const auto& e : entries)
    if (e.PieceIndex == piece && e.Begin == begin) return &e;
  return nullptr;
}

// Both ends are inclusive, so a range whose last is below its first changes nothing.
// Torrent_VerifyFileSizes relies on this when it narrows a range from both sides.
void ClearRange(std::vector<uint8_t>& bits, int64_t first, int64_t last) {
  for (int64_t p = first; p <= last; ++p) Torrent_SetPieceBit(bits, p, 0);
}

uint32_t TickNow() {
  if (TorrentEnv.TickMs) return TorrentEnv.TickMs();
  return static_cast<uint32_t>(plat::Time_MonotonicMs());
}

}  // namespace

// The result is relative to the save folder. For a multi-file torrent the leading folder is cut
// only when the path really starts with it, so a path without that prefix comes back whole.
std::string Torrent_SafeFilePath(const TorrentMetaRec& meta, const MetaFileRec& file) {
  std::string path = TorrentFiles_SafeRelativePath(meta, file);
  if (meta.MultiFile == 1) {
    // The save folder already is the torrent's own folder.
    std::string top = TorrentFiles_SafeName(meta.Name) + "\\";
    if (path.compare(0, top.size(), top) == 0) path.erase(0, top.size());
  }
  return path;
}

// A name is valid when cleaning it would change nothing, so this check and the names used for
// files on disk follow the same rule.
bool Torrent_IsValidFileName(const std::string& name) {
  return !name.empty() && TorrentFiles_SafeName(name) == name;
}

// --- the file table ----------------------------------------------------------

uint8_t Torrent_BuildFileTable(const std::string& folder, PieceMapRec& map, const TorrentMetaRec& meta,
                               const std::string& file_name_override) {
  const int64_t pl = meta.PieceLength;
  size_t n = meta.Files.size();
  if (n < 1 || pl < 1) return 0;
  // One record more than the torrent has files is made, and it keeps its default values. Loops
  // over the table must take their bound from Piece_FileCount, not from size().
  std::vector<FileRec> files(n + 1);
  int64_t s = 0;
  size_t i = 0;
  for (const MetaFileRec& mf : meta.Files) {
    FileRec& f = files[i];
    f.Length = mf.Length;
    if (mf.Path.empty()) return 0;
    f.Path = Torrent_SafeFilePath(meta, mf);
    // A name from the user or the torrent-list file is a single safe name.
    if (i == 0 && meta.MultiFile != 1 && !file_name_override.empty())
      f.Path = TorrentFiles_SafeName(file_name_override);
    if (f.Path.empty()) return 0;
    // The folder and the path are joined as they are, so the folder has to end with its separator.
    int64_t size = plat::File_GetSize(folder + f.Path);
    f.Allocated = size >= 0 && size == f.Length ? 1 : 0;
    // At this stage DoneBytes is the size found on disk, not a count of checked bytes.
    // Torrent_VerifyFileSizes compares it with Length and later replaces it with a count taken
    // from the piece bits.
    f.DoneBytes = size >= 0 ? size : 0;
    f.StartOffset = s;
    // EndOffset is inclusive. With pieces of 100 bytes and files of 250 and 80, the second file
    // covers 250 to 329: first piece 2 at offset 50, last piece 3 with end 30. An empty file at
    // 200 ends at 199, giving first piece 2 and last piece 1, so users of the table must cope with
    // last below first.
    f.EndOffset = s + f.Length - 1;
    f.FirstPiece = static_cast<int32_t>(f.StartOffset / pl);
    f.LastPiece = static_cast<int32_t>(f.EndOffset / pl);
    f.FirstPieceOffset = static_cast<int32_t>(f.StartOffset % pl);
    f.LastPieceEnd = static_cast<int32_t>(f.EndOffset % pl + 1);
    f.Priority = mf.Want;
    s += f.Length;
    ++i;
  }
  // The map is touched only here, so a failed build leaves the previous table in place. The piece
  // bits are not changed at all.
  map.Files = std::move(files);
  return 1;
}

// --- fast resume ---------------------------------------------------------------

uint8_t Torrent_ResumeFromFiles(const std::string& folder, PieceMapRec& map, const TorrentMetaRec& meta,
                                int64_t& present_bytes, const std::list<PieceFileEntryRec>& entries) {
  // No data is read or hashed here: a file whose size on disk equals its length is taken as
  // complete. The table must have been built first, because Allocated and DoneBytes come from
  // Torrent_BuildFileTable.
  const int64_t pl = meta.PieceLength;
  size_t n = Piece_FileCount(map.Files);
  if (n == 0 || meta.Files.empty()) return 0;
  std::vector<uint8_t>& bits = map.HaveBits;

  if (meta.MultiFile != 1) {
    if (meta.Files.front().Path.size() > 1) return 0;
    present_bytes = 0;
    const FileRec& f = map.Files[0];
    if (f.Allocated) {
      for (int64_t p = f.FirstPiece; p <= f.LastPiece; ++p) Torrent_SetPieceBit(bits, p, 1);
      present_bytes = meta.TotalLength;
    }
    return 1;
  }

  if (bits.size() > 1) std::fill(bits.begin(), bits.end() - 1, 0);
  present_bytes = 0;
  // Counts the bytes collected so far for the piece on which the walk stands, carried from one
  // file to the next. With the 250 and 80 byte files and pieces of 100, the first file leaves 50,
  // the second starts at offset 50, so shared piece 2 is marked. The last piece then adds 30, for
  // 330 present bytes.
  int64_t c = 0;
  bool after_missing = false;
  auto meta_file = meta.Files.begin();
  for (size_t i = 0; i < n; ++i, ++meta_file) {
    const FileRec& f = map.Files[i];
    if (f.Allocated) {
      // The file before this one is skipped and has no data of its own on disk, but its share of
      // the common piece may be stored. The stored length replaces the count, so that it can match
      // this file's offset below.
      if (after_missing && i > 0 && map.Files[i - 1].Priority == 3) {
        if (const PieceFileEntryRec* e = FindEntryByEnd(entries, f.FirstPiece, f.FirstPieceOffset))
          c = static_cast<int64_t>(e->End) - e->Begin;
      }
      // A file inside one piece cannot settle that piece alone; its length is added and a later
      // file or stored part decides.
      if (f.FirstPiece == f.LastPiece) {
        c += f.Length;
      } else if (f.FirstPiece < f.LastPiece) {
        if (c == f.FirstPieceOffset) {
          Torrent_SetPieceBit(bits, f.FirstPiece, 1);
          present_bytes += pl;
        } else {
          Torrent_SetPieceBit(bits, f.FirstPiece, 0);
        }
        for (int64_t p = static_cast<int64_t>(f.FirstPiece) + 1; p < f.LastPiece; ++p) {
          Torrent_SetPieceBit(bits, p, 1);
          present_bytes += pl;
        }
        // The tail of this file opens the count for the piece it shares with the next file.
        c = f.LastPieceEnd;
      }
      // No later file will settle the final piece, so it is decided here, and only the bytes
      // counted for it are added because it may be shorter than the others.
      if (i + 1 == n) {
        if (meta_file != meta.Files.end() && meta_file->Length == f.DoneBytes) {
          Torrent_SetPieceBit(bits, f.LastPiece, 1);
          present_bytes += c;
        } else {
          Torrent_SetPieceBit(bits, f.LastPiece, 0);
        }
      }
      after_missing = false;
    } else {
      // A skipped file can still complete the piece in which the previous file ended. If that file
      // left 50 of 100 bytes and a stored part covers 50 to 100, the count reaches 100 and the
      // piece is marked.
      if (f.Priority == 3 && i > 0) {
        const FileRec& prev = map.Files[i - 1];
        if (const PieceFileEntryRec* e = FindEntryByBegin(entries, prev.LastPiece, prev.LastPieceEnd))
          c += static_cast<int64_t>(e->End) - e->Begin;
        if (c == pl) {
          Torrent_SetPieceBit(bits, f.FirstPiece, 1);
          present_bytes += c;
        } else {
          Torrent_SetPieceBit(bits, f.FirstPiece, 0);
        }
        // The count is spent on that piece; the following file must not inherit it.
        c = 0;
      }
      after_missing = true;
    }
  }
  return 1;
}

// --- hash check ------------------------------------------------------------------

namespace {

// The piece buffer of a hash check and the piece whose bytes it holds. This
// thread reads ahead while the pieces it hands in are hashed on other cores;
// every change of the map, the matches and the progress happens when the
// results come back, in the order the walk made them.
class CheckBuffer {
 public:
  // The metadata and the map are held by reference and must outlive the object. The hasher gets a
  // size of at least 1 even for a bad piece length, which Allocate then refuses.
  CheckBuffer(const TorrentMetaRec& meta, PieceMapRec& map, int64_t total)
      : meta_(meta), map_(map), geo_(meta.Geometry()), pl_(meta.PieceLength), total_(total),
        hasher_(static_cast<size_t>(std::max<int64_t>(meta.PieceLength, 1))) {
    key_ = Text_Lower(meta.InfoHashHex);
  }
  // Must succeed before bytes are added: without a buffer, Append and ReadFrom take nothing.
  bool Allocate() {
    if (pl_ < 1) return false;
    return NextBuffer();
  }

  int64_t fill() const { return f_; }
  bool cancelled() const { return cancelled_; }
  int64_t matched() const { return matched_; }
  int64_t present() const { return present_; }
  uint16_t& last_value() { return last_; }
  int32_t& next_time() { return next_; }

  // Drops the held bytes without judging them. Call Judge instead when they may still form a whole
  // piece.
  void Empty() {
    f_ = 0;
    piece_ = -1;
    parts_.clear();
  }

  // Piece p over the f bytes held: hashed on a worker, judged in order.
  void Compare(int64_t p) {
    if (cancelled_) return;
    if (f_ <= 0 || p < 0 || p >= static_cast<int64_t>(meta_.Pieces.size())) {
      Clear(p, p);
      return;
    }
    // The piece number travels as the tag, and the file ranges go along for the worker to read.
    // The submitted buffer is in use from now on, so another one is fetched before more bytes are
    // placed.
    hasher_.Submit(p, kCompare, static_cast<size_t>(f_), std::move(parts_));
    // A moved-from vector has no guaranteed content, so it is cleared before the next piece uses
    // it.
    parts_.clear();
    f_ = 0;
    NextBuffer();
  }

  // The pieces first..last are not present (in order with the compares).
  void Clear(int64_t first, int64_t last) {
    if (cancelled_) return;
    // The range is queued rather than cleared at once. Clearing directly could be undone by an
    // earlier compare of the same piece whose result arrives later.
    ranges_.push_back({first, last});
    hasher_.Mark(static_cast<int64_t>(ranges_.size() - 1), kClear);
  }

  // Decides on the piece held: compared when all its bytes are there, else
  // it cannot be complete and is cleared. The buffer is emptied.
  void Judge() {
    if (cancelled_) return;
    if (f_ > 0 && piece_ >= 0) {
      // The size is asked per piece because the final one may be shorter. Where 100 bytes are
      // needed and 60 are held, hashing is pointless and the piece is cleared.
      if (f_ == geo_.PieceSize(piece_)) Compare(piece_);
      else Clear(piece_, piece_);
    }
    Empty();
  }

  // Makes the buffer hold piece p; bytes of another piece are judged first.
  void Hold(int64_t p) {
    // Bytes of the same piece stay, which lets several small files or stored parts build up one
    // piece.
    if (piece_ != p && f_ > 0) Judge();
    piece_ = p;
  }

  // Room left in the piece.
  int64_t Room() const { return std::max<int64_t>(0, pl_ - f_); }

  // Appends bytes of piece p, never past the piece length.
  void Append(int64_t p, const uint8_t* data, int64_t n) {
    Hold(p);
    n = std::min(n, Room());
    if (n <= 0 || !buf_) return;
    std::memcpy(buf_ + f_, data, static_cast<size_t>(n));
    f_ += n;
  }
  // Up to n bytes of piece p from the file at pos (moved on), read by the
  // worker that hashes the piece; a read that comes up short there makes the
  // piece a mismatch, as its bytes would have been too few here.
  int64_t ReadFrom(const std::shared_ptr<plat::File>& file, int64_t& pos, int64_t p, int64_t n) {
    Hold(p);
    n = std::min(n, Room());
    if (n <= 0 || !buf_) return 0;
    // Only the range is noted here. The shared pointer keeps the file open until the worker has
    // read it, even after the walk has gone on to the next file.
    parts_.push_back({file, pos, n, static_cast<size_t>(f_)});
    pos += n;
    f_ += n;
    // This is the amount planned, not the amount read; a short read shows up only in the result.
    return n;
  }

  // Takes every result still out.
  void Finish() {
    while (hasher_.Pending()) Apply(hasher_.Take());
  }

 private:
  enum { kCompare = 1, kClear = 2 };

  // When no buffer is free, the oldest outstanding results are taken until one is. This also
  // limits how far reading runs ahead, and it fails only when nothing is pending that could
  // release a buffer.
  bool NextBuffer() {
    while (!(buf_ = hasher_.Buffer())) {
      if (!hasher_.Pending()) return false;
      Apply(hasher_.Take());
    }
    return true;
  }

  // The tag depends on the kind: an index into ranges_ for a clear, a piece number for a compare.
  // Only matching pieces add to the present bytes and to the progress.
  void Apply(const PieceHasher::Result& r) {
    if (cancelled_) return;  // what came after the cancel is left alone
    if (r.kind == kClear) {
      const auto& range = ranges_[static_cast<size_t>(r.tag)];
      ClearRange(map_.HaveBits, range.first, range.second);
      return;
    }
    const int64_t p = r.tag;
    if (r.short_read || r.hex != Text_Lower(meta_.Pieces[static_cast<size_t>(p)].HashHex)) {
      Torrent_SetPieceBit(map_.HaveBits, p, 0);
      return;
    }
    Torrent_SetPieceBit(map_.HaveBits, p, 1);
    present_ += r.size;
    ++matched_;
    // Zero means the torrent has left the progress list, which ends the check. The walk learns of
    // this only when results are taken, so pieces already submitted may still come back and are
    // ignored.
    if (Torrent_ReportJobProgress(key_, last_, next_, total_, matched_) == 0) cancelled_ = true;
  }

  const TorrentMetaRec& meta_;
  PieceMapRec& map_;
  PieceGeometry geo_;
  int64_t pl_;
  int64_t total_;
  std::string key_;
  PieceHasher hasher_;
  uint8_t* buf_ = nullptr;
  std::vector<PieceHasher::FilePart> parts_;  // of the piece held, still to read
  std::vector<std::pair<int64_t, int64_t>> ranges_;
  // Bytes held or planned for piece_, which is -1 when no piece is held. The two are reset
  // together by Empty, while Compare resets only the count.
  int64_t f_ = 0;
  int64_t piece_ = -1;
  int64_t matched_ = 0;
  int64_t present_ = 0;
  uint16_t last_ = 0;
  int32_t next_ = 0;
  bool cancelled_ = false;
};

}  // namespace

// Walks the files in torrent order and assembles pieces across file borders from data files and
// stored parts. The result is 1 once at least one data file could be opened; it does not say that
// any piece matched.
uint8_t Torrent_CheckPieces(const std::string& folder, int64_t last_piece, int64_t total, PieceMapRec& map,
                            const TorrentMetaRec& meta, int64_t& present_bytes, std::list<PieceFileEntryRec>& entries,
                            PieceFileRec& piece_file) {
  const int64_t pl = meta.PieceLength;
  uint8_t result = 0;
  CheckBuffer buf(meta, map, total);
  const std::string key = Text_Lower(meta.InfoHashHex);
  size_t n = Piece_FileCount(map.Files);

  if (buf.Allocate()) {
    for (size_t i = 0; i < n && !buf.cancelled(); ++i) {
      const FileRec& f = map.Files[i];
      const int64_t first = f.FirstPiece, last = f.LastPiece;
      // Set when the stored part already supplied this file's share of its first piece, so the
      // same bytes are not added a second time from the data file.
      bool part_taken = false;
      // An empty file holds no byte of any piece.
      if (f.Length == 0) continue;

      auto read_part = [&](const PieceFileEntryRec& k, std::vector<uint8_t>& data) {
        if (PieceFile_ReadRecord(piece_file, k, 0, data)) return true;
        PieceFile_ReportTorrentError(piece_file, k, map, key);
        return false;
      };

      // The stored part of a skipped file's first piece.
      if (f.Priority == 3 && i > 0 && FindEntryByBegin(entries, first, f.FirstPieceOffset)) {
        // With pieces of 100 bytes, a file starting at offset 50 and running into the next piece
        // has the range 50 to 100 stored. A file ending in the same piece stops at its own end.
        int64_t end = first == last ? f.LastPieceEnd : pl;
        if (end - f.FirstPieceOffset > 0) {
          PieceFileEntryRec k{static_cast<int32_t>(first), f.FirstPieceOffset, static_cast<int32_t>(end)};
          std::vector<uint8_t> data;
          if (read_part(k, data)) {
            buf.Append(first, data.data(), static_cast<int64_t>(data.size()));
            part_taken = true;
            // The file goes on past this piece, so nothing else can add to it and it is decided
            // now. Otherwise the bytes stay held for the next file.
            if (last > first) {
              if (buf.fill() == pl) buf.Compare(first);
              else buf.Clear(first, first);
              buf.Empty();
            }
          }
        }
        if (buf.cancelled()) break;
      }

      if (f.Allocated) {
        auto file = std::make_shared<plat::File>();
        int64_t pos = 0;
        if (file->open(folder + f.Path, plat::OpenMode::Read)) {
          result = 1;
          bool last_done = false;
          if (first == last) {
            // The bytes are left in the buffer; the next file that needs another piece, or the
            // final Judge, decides on them.
            if (!part_taken) buf.ReadFrom(file, pos, first, f.Length);
          } else {
            int64_t p = first;
            if (f.FirstPieceOffset > 0) {
              if (part_taken) {
                // The first piece was judged from the stored part.
                pos = pl - f.FirstPieceOffset;
              } else {
                // Joins the bytes left by earlier files. If those held 50 of 100 and this file
                // supplies the other 50, the piece is compared; a missing earlier file leaves it
                // short and it is cleared.
                buf.ReadFrom(file, pos, first, pl - f.FirstPieceOffset);
                if (buf.fill() == pl) buf.Compare(first);
                else buf.Clear(first, first);
                buf.Empty();
              }
              ++p;
            }
            for (; p <= last && !buf.cancelled(); ++p) {
              // A last piece that ends inside this file's range is not whole yet; its start is
              // read after the loop and kept for the next file.
              if (p == last && f.LastPieceEnd < pl) break;
              buf.Hold(p);  // judges what an earlier file left
              buf.Empty();
              if (buf.cancelled()) break;
              if (buf.ReadFrom(file, pos, p, pl) <= 0) buf.Clear(p, p);
              else buf.Compare(p);
              buf.Empty();
              if (p == last) last_done = true;
            }
            buf.Empty();
            if (!last_done && !buf.cancelled()) buf.ReadFrom(file, pos, last, f.LastPieceEnd);
          }
          // Nothing follows the last file, so its final piece is compared with whatever is held,
          // even if shorter than a full piece.
          if (i + 1 == n && last_piece == last && !last_done && !buf.cancelled()) {
            buf.Hold(last);
            buf.Compare(last);
            buf.Empty();
          }
        } else {
          // Holding the first piece settles any other piece still in the buffer. Emptying
          // afterwards discards what earlier files gave to the shared piece, which cannot be
          // completed without this file.
          buf.Hold(first);
          buf.Clear(first, last);
          buf.Empty();
        }
      } else if (f.Priority == 3 && last >= first) {
        // The stored start of the last piece is useful only if the next file is wanted and can
        // supply the rest.
        bool next_wanted = i + 1 < n && map.Files[i + 1].Priority != 3;
        if (next_wanted && last > first && FindEntryByEnd(entries, last, f.LastPieceEnd)) {
          PieceFileEntryRec k{static_cast<int32_t>(last), 0, f.LastPieceEnd};
          std::vector<uint8_t> data;
          if (read_part(k, data)) {
            // The bytes held belong to the file's first piece: judge them before
            // the last piece's part takes the buffer.
            buf.Judge();
            buf.Append(last, data.data(), static_cast<int64_t>(data.size()));
          }
        }
      } else if (!part_taken) {
        buf.Hold(first);
        buf.Clear(first, last);
        buf.Empty();
      }
    }
    // Bytes still held belong to a piece no later file completes.
    if (!buf.cancelled()) buf.Judge();
    // Matches and present bytes are final only after every outstanding result is applied, so this
    // must come before they are read below.
    buf.Finish();
  }
  // Zero gets past both the time limit and the rule that progress must rise, so the closing value
  // is reported even after a recent report.
  buf.next_time() = 0;
  Torrent_ReportJobProgress(key, buf.last_value(), buf.next_time(), total, buf.matched());
  present_bytes = buf.present();
  return result;
}

// --- progress ----------------------------------------------------------------------

uint8_t Torrent_ReportJobProgress(const std::string& key, uint16_t& last_value, int32_t& next_time, int64_t total,
                                  int64_t done) {
  // The key must already be in lower case. Zero is returned only when the list was searched and
  // the torrent was not in it; a skipped report or a busy list gives 1, so neither stops a check.
  int32_t now = static_cast<int32_t>(TickNow());
  // Reports are let through when forced by zero, when the interval has passed, or when the stored
  // time lies more than a second ahead, as happens after the tick counter wraps.
  if (!(next_time == 0 || now > next_time || next_time > static_cast<int64_t>(now) + 1000)) return 1;
  int32_t value = 0;
  if (done >= 1) {
    // In single precision 999.5 per mille rounds up to 1000.
    float v = 1000.0f / (static_cast<float>(total) / static_cast<float>(done));
    if (std::isnan(v)) v = 0;
    v = std::clamp(v, 0.0f, 1000.0f);
    value = static_cast<int32_t>(std::round(v));
  }
  uint8_t result = 1;
  if (value > last_value || value >= 1000 || next_time == 0) {
    last_value = static_cast<uint16_t>(value);
    // The list is tried for about 40 ms for an ordinary value, which a later one will replace, but
    // for about 800 ms at completion, when no later report may follow.
    int tries = value >= 1000 ? 80 : 4;
    for (int t = 0; t < tries; ++t) {
      if (!ProgressListMutex.try_lock()) {
        plat::Time_SleepMs(10);
        continue;
      }
      int64_t pos = 0;
      bool found = false;
      for (ProgressRec& pr : ProgressList) {
        if (Text_Lower(pr.TorrentKey) == key) {
          pr.ProgressPerMille = static_cast<uint16_t>(value);
          found = true;
          break;
        }
        ++pos;
      }
      // The mutex is released before the window is notified, so the callback does not run with the
      // list locked.
      ProgressListMutex.unlock();
      if (found) {
        if (TorrentEnv.Window_PostTorrentRowUpdate) TorrentEnv.Window_PostTorrentRowUpdate(pos);
      } else {
        result = 0;
      }
      break;
    }
  }
  next_time = now + 100;
  return result;
}

// --- size check ---------------------------------------------------------------------

uint8_t Torrent_VerifyFileSizes(PieceMapRec& map, int64_t piece_length, const std::string& torrent_name,
                                const std::list<PieceFileEntryRec>& entries) {
  uint8_t result = 1;
  const int64_t pl = piece_length;
  size_t n = Piece_FileCount(map.Files);
  for (size_t i = 0; i < n; ++i) {
    FileRec& f = map.Files[i];
    // Expected is the number of this file's bytes that lie in present pieces, with the shared
    // pieces at both ends counted only for the file's own share.
    int64_t expected = 0, count = 0;
    auto have = [&](int64_t p) { return Torrent_GetPieceBit(map.HaveBits, p) == 1; };
    if (f.FirstPiece == f.LastPiece) {
      if (have(f.FirstPiece)) {
        expected += static_cast<int64_t>(f.LastPieceEnd) - f.FirstPieceOffset;
        ++count;
      }
    } else if (f.FirstPiece < f.LastPiece) {
      int64_t p = f.FirstPiece;
      if (f.FirstPieceOffset > 0) {
        if (have(p)) {
          expected += pl - f.FirstPieceOffset;
          ++count;
        }
        ++p;
      }
      for (; p < f.LastPiece; ++p)
        if (have(p)) {
          expected += pl;
          ++count;
        }
      if (f.LastPieceEnd > 0 && have(f.LastPiece)) {
        expected += f.LastPieceEnd;
        ++count;
      }
    }
    // A present piece is believable only if the file has its full size. A file with no present
    // pieces may have any size.
    bool damaged = count > 0 && f.DoneBytes != f.Length;
    if (!damaged) {
      // From here on DoneBytes holds the bytes of present pieces instead of the size on disk.
      f.DoneBytes = expected;
      continue;
    }
    if (f.Priority == 3) continue;
    int64_t first = f.FirstPiece, last = f.LastPiece;
    // A border piece whose neighbouring part is stored in the piece-state file keeps its bit. With
    // pieces 2 to 5 and a stored part ending at the file's start, only 3 to 5 are cleared.
    for (const auto& e : entries) {
      if (e.PieceIndex == f.FirstPiece && e.End == f.FirstPieceOffset) ++first;
      else if (e.PieceIndex == f.LastPiece && e.Begin == f.LastPieceEnd) --last;
    }
    ClearRange(map.HaveBits, first, last);
    // Only damage spanning more than one piece after that narrowing changes the result; a smaller
    // one is cleared and logged but still returns 1.
    if (last > first) result = 0;
    if (TorrentEnv.LogList_Append)
      TorrentEnv.LogList_Append(Log_FormatTimeStamp() + "Ошибка торрента '" + torrent_name + "'.  Файл '" + f.Path +
                                    "' имеет некорректный размер и скорее всего поврежден.",
                                kIconError);
  }
  return result;
}

// --- counters ----------------------------------------------------------------------------

int64_t Torrent_CountPiecesHave(const std::vector<uint8_t>& bits, int64_t last) {
  // The index last is inclusive, and the bitmap's final byte is not counted. A bitmap of 3 bytes
  // accepts 8 to 16; any other value does not fit the size and gives 0.
  int64_t b = static_cast<int64_t>(bits.size());
  if (b < 2 || last < (b - 2) * 8 || last > (b - 1) * 8) return 0;
  int64_t count = 0;
  for (int64_t k = 0; k <= b - 2; ++k)
    for (int bit = 0; bit < 8; ++bit) {
      int64_t idx = k * 8 + bit;
      if (idx > last) return count;
      // Bits run from the lowest upwards, so piece 9 is bit 1 of byte 1.
      if (bits[k] >> bit & 1) ++count;
    }
  return count;
}

// Counts the pieces that b has and a lacks: with a holding piece 0 and b holding 0 to 2, the
// answer is 2. Bitmaps of different sizes give 0.
int64_t Torrent_CountPiecesMissingFrom(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int64_t last) {
  int64_t top = static_cast<int64_t>(a.size()) - 1;
  if (top < 0 || last < (top - 1) * 8 || last > top * 8 || b.size() != a.size()) return 0;
  int64_t count = 0;
  for (int64_t k = 0; k <= top; ++k)
    for (int bit = 0; bit < 8; ++bit) {
      if (k * 8 + bit > last) return count;
      if (!(a[k] >> bit & 1) && (b[k] >> bit & 1)) ++count;
    }
  return count;
}

namespace {
template <typename Visit>
void WalkWantedPieces(const std::vector<FileRec>& files, Visit visit) {
  // The last piece visited. Files lie in torrent order, so remembering this one number is enough
  // to visit each wanted piece once.
  int64_t c = -1;
  size_t n = Piece_FileCount(files);
  for (size_t i = 0; i < n; ++i) {
    const FileRec& f = files[i];
    if (f.Priority == 3) continue;
    int64_t first = f.FirstPiece, last = f.LastPiece;
    // Skips a file lying wholly in a piece already visited. For files covering pieces 0 to 2 and 2
    // to 3, the second starts at 3, so piece 2 is not counted twice.
    if (c < first || first < last) {
      int64_t start = first == c ? first + 1 : first;
      for (int64_t p = start; p <= last; ++p) visit(p);
      c = last;
    }
  }
}
}  // namespace

int64_t Torrent_CountWantedPieces(const std::vector<FileRec>& files) {
  int64_t count = 0;
  WalkWantedPieces(files, [&](int64_t) { ++count; });
  return count;
}

int64_t Torrent_CountWantedPiecesHave(const PieceMapRec& map) {
  int64_t count = 0;
  // Adding the bit directly counts a piece because a present one reads as 1. The walk is the same
  // as for the wanted total, so the two counts can be compared.
  WalkWantedPieces(map.Files, [&](int64_t p) { count += Torrent_GetPieceBit(map.HaveBits, p); });
  return count;
}

}  // namespace vk
