// Creating .torrent files from a file or a folder: the worker of the
// create-torrent window, the folder scan, the piece length and the hashing.
#include <iterator>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/Bencoding.h"
#include "core/PieceHasher.h"
#include "core/TorrentFiles.h"
#include "platform/digest.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "platform/time.h"

namespace vk {
namespace {

// Writes a new .torrent file from a single file or a folder. CreateTorrentThread checks the
// source, opens the output and streams the bencoded keys out through TorrentWriter, with the
// folder scan, the choice of piece length and the hashing done along the way. One file list drives
// both the written "files" entries and the hashing, so its order must not change once it has been
// written. Failures end up in the job's Error, progress goes to a callback, and the cancel flag is
// polled between steps.
constexpr int32_t kKiB = 1024;
constexpr int32_t kMiB = 1024 * 1024;
constexpr int32_t kMinPieceLength = 16 * kKiB;
// Levels 0 to 99 are scanned; the contents of deeper folders are left out.
constexpr int64_t kMaxScanDepth = 100;

// Writes the keys and values of the new file; remembers whether any write
// failed so that a short file is never reported as a success.
class TorrentWriter {
 public:
  explicit TorrentWriter(plat::File& f) : f_(f) {}
  // The write stands before ok_ in the expression, so it is still made after an earlier failure,
  // and one failure keeps ok_ false for good.
  void Raw(const std::string& s) { ok_ = f_.write(s) && ok_; }
  void Raw(const void* p, int64_t n) { ok_ = f_.write(p, n) && ok_; }
  void Str(const std::string& s) { ok_ = TorrentFiles_WriteBencodeStringToFile(f_, s) && ok_; }
  void Int(int64_t v) { ok_ = TorrentFiles_WriteBencodeIntToFile(f_, v) && ok_; }
  void StrKey(const std::string& key, const std::string& value) {
    if (value.empty()) return;  // an empty value would leave a key without one
    Str(key);
    Str(value);
  }
  void IntKey(const std::string& key, int64_t value) {
    Str(key);
    Int(value);
  }
  bool ok() const { return ok_; }

 private:
  plat::File& f_;
  bool ok_ = true;
};

// The creation date: local clock less the zone's whole hours (and one more
// while daylight saving time is in force).
int64_t CreationDateNow() {
  int32_t bias = 0;
  bool daylight = false;
  plat::Time_ZoneInfo(bias, daylight);
  // The bias is in minutes and negative east of Greenwich: -180 gives 3 hours, or 4 with daylight
  // saving, and -330 gives 5 because the division drops the half hour.
  int64_t hours = bias / -60 + (daylight ? 1 : 0);
  return static_cast<int64_t>(plat::Time_LocalNow()) - hours * 3600;
}

// Tiers with their empty URLs dropped, and no tier left empty: an empty URL
// cannot be written as a value.
std::list<TierUrlsRec> NonEmptyTiers(const std::list<TierUrlsRec>& tiers) {
  std::list<TierUrlsRec> out;
  for (const auto& t : tiers) {
    TierUrlsRec r;
    for (const auto& u : t.Urls)
      if (!u.empty()) r.Urls.push_back(u);
    if (!r.Urls.empty()) out.push_back(std::move(r));
  }
  return out;
}

// The folder's own name: the text after the last "\" that is not the final
// character, with any "\" removed. "" for a drive root or a path ending "\\".
std::string FolderName(const std::string& path) {
  if (path.size() < 2) return "";
  // Starting at the second to last character skips a trailing "\": "C:\Music\Album\" gives
  // "Album". For "C:\" no "\" is found before the last character, so the name is empty.
  size_t cut = path.find_last_of('\\', path.size() - 2);
  if (cut == std::string::npos) return "";
  std::string name;
  for (size_t i = cut + 1; i < path.size(); ++i)
    if (path[i] != '\\') name += path[i];
  return name;
}

std::list<std::string> SplitPath(const std::string& relative) {
  std::list<std::string> parts;
  std::string cur;
  for (char c : relative) {
    if (c == '\\') {
      // Empty parts are skipped, so doubled, leading or trailing "\" leave no empty component in
      // the "path" list.
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// Two hex digits make one byte: "4f" gives 4 << 4 | 15 = 79. On a bad digit out may already be
// partly filled, so it is usable only when true is returned.
bool HexDigestToRaw(const std::string& hex, uint8_t out[20]) {
  if (hex.size() != 40) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (int i = 0; i < 20; ++i) {
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

std::string TorrentFiles_CreateErrorText(int code) {
  switch (code) {
    case 1: return "Не найдена папка с файлами.\n";
    case 2: return "Не найден добавляемый файл.\n";
    case 3: return "Ошибка выделения памяти под SHA1 хеш.";
    case 4: return "Ошибка в пути к папке с файлами.\nВНИМАНИЕ! Нельзя указывать в раздаче корневую папку диска!\n";
    case 5: return "Выбранные файлы или папки пустые!\nВыберите другое место с файлами.";
    case 6: return "Ошибка при добавлении элемента в список!\nВозможно заканчивается свободная память.";
    case 7: return "Выбранный файл пустой (0 байт)!\nВыберите другй файл.";
    case 8: return "Отсутствуют SHA1 хеши файлов.";
    case 9: return "Ошибка при генерации SHA1 хешей файлов.";
    case 10: return "Не удалось создать torrent-файл.\n";
    default: return "";
  }
}

int TorrentFiles_ShowCreateError(int code, const std::string& detail, const std::string& title_prefix) {
  std::string text = TorrentFiles_CreateErrorText(code);
  // Code 0 and codes without a text show no box.
  if (code <= 0 || text.empty()) return 0;
  std::string title = "создание torrent-файла.";
  if (!title_prefix.empty()) title = title_prefix + " —  " + title;
  // The texts of these four codes end with a line break, so the path lands on a line of its own.
  if (code == 1 || code == 2 || code == 4 || code == 10) text += detail;
  plat::Ui_MessageBox(title, text, plat::MB_Ok | plat::MB_IconWarning);
  return 0;
}

// Walks the folder depth first and collects files with paths relative to the starting folder:
// prefix grows by "name\" at each level, while folder holds the real path. A cancel leaves a
// partial list, so the caller has to check the flag before using it.
void TorrentFiles_ScanFolder(const std::string& folder, const std::string& prefix, int64_t depth,
                             std::list<ScanFileRec>& files, const std::atomic<uint8_t>& cancel) {
  if (cancel.load() == 1) return;
  std::string dir = folder;
  if (dir.empty() || dir.back() != '\\') dir += '\\';
  if (depth >= kMaxScanDepth) return;
  std::vector<plat::DirEntry> entries;
  // A folder that cannot be listed is skipped without an error, and the scan goes on with the
  // others.
  if (!plat::Dir_List(dir, entries)) return;
  for (const auto& e : entries) {
    if (cancel.load() == 1) return;
    if (e.name == "." || e.name == "..") continue;
    if (e.is_dir) {
      TorrentFiles_ScanFolder(dir + e.name, prefix + e.name + "\\", depth + 1, files, cancel);
    } else {
      // Newest first: the list ends up in the reverse of the order found.
      files.push_front(ScanFileRec{prefix + e.name, e.size});
    }
  }
}

// Moves each file that has a "\" in its path to the front, one at a time, so the moved ones end up
// in reverse order: a, s\b, c, t\d becomes t\d, s\b, a, c. The first element needs no move of its
// own.
void TorrentFiles_MoveSubfolderFilesFirst(std::list<ScanFileRec>& files) {
  if (files.size() < 2) return;
  auto it = std::next(files.begin());
  while (it != files.end()) {
    // Fetched before the splice, because afterwards the element after it would be one from the
    // front of the list.
    auto next = std::next(it);
    if (it->RelativePath.find('\\') != std::string::npos) files.splice(files.begin(), files, it);
    it = next;
  }
}

int64_t TorrentFiles_SumFileSizes(const std::list<ScanFileRec>& files) {
  int64_t sum = 0;
  for (const auto& f : files) sum += f.Size;
  return sum;
}

// Takes the shortest length that keeps the piece count within its limit. For 100 MiB, 64 KiB would
// give 1600 pieces, over 1000, while 128 KiB gives 800 and is chosen. Totals beyond the table get
// 64 MiB.
int32_t TorrentFiles_ChoosePieceLength(int64_t total) {
  struct Step { int32_t length; int64_t max_pieces; };
  static const Step steps[] = {
      {64 * kKiB, 1000}, {128 * kKiB, 1000}, {256 * kKiB, 1000}, {512 * kKiB, 1000},
      {1 * kMiB, 1000},  {2 * kMiB, 1000},   {4 * kMiB, 4000},   {8 * kMiB, 4000},
      {16 * kMiB, 8000}, {32 * kMiB, 10000},
  };
  if (total <= 0) return 64 * kKiB;
  for (const auto& s : steps)
    if (total / s.length <= s.max_pieces) return s.length;
  return 64 * kMiB;
}

// Treats the files as one stream in list order and cuts it into pieces, so a piece may span
// several files. With pieces of 100 bytes and files of 150 and 70, the second piece takes 50 bytes
// from each and the last has 20. On success digests holds one hex digest per piece, in order.
uint8_t TorrentFiles_HashPieces(int32_t piece_length, const std::string& base_folder,
                                const std::list<ScanFileRec>& files, std::vector<std::string>& digests,
                                CreateProgressCallback callback, void* arg, const std::atomic<uint8_t>& cancel,
                                uint8_t* read_error) {
  digests.clear();
  if (read_error) *read_error = 0;
  if (piece_length <= 0) return 0;
  const int64_t total = TorrentFiles_SumFileSizes(files);
  // The percentage one piece adds; the test avoids dividing by zero when there is nothing to hash.
  const float step = total > 0 ? 100.0f * static_cast<float>(piece_length) / static_cast<float>(total) : 0.0f;
  float percent = 0;
  if (callback) callback("", 0, arg);

  // This thread reads ahead; the pieces are hashed on other cores and their
  // digests taken back in piece order. A marker carries the path of the
  // file a piece ended in, for the progress.
  PieceHasher hasher(static_cast<size_t>(piece_length));
  std::vector<std::string> paths;
  bool failed = false, read_failed = false;
  auto take = [&]() {
    PieceHasher::Result r = hasher.Take();
    if (r.short_read) read_failed = true;  // changed since the scan
    if (r.hex.size() != 40) {
      failed = true;
      return;
    }
    digests.push_back(std::move(r.hex));
    percent += step;
    // Only full pieces are submitted with kind 1 and a tag that indexes paths. The short last
    // piece has kind 0 and reports no path.
    if (callback && r.kind == 1) callback(paths[static_cast<size_t>(r.tag)], percent, arg);
  };
  uint8_t* buffer = nullptr;
  auto next_buffer = [&]() -> bool {
    // Taking finished digests is what lets a buffer come free. With none pending there is nothing
    // left to wait for, so it gives up.
    while (!(buffer = hasher.Buffer())) {
      if (!hasher.Pending()) return false;
      take();
      if (failed) return false;
    }
    return true;
  };
  if (!next_buffer()) return 0;

  int64_t fill = 0;
  std::vector<PieceHasher::FilePart> parts;  // of the piece being planned
  // A file that cannot be read whole, with the size the scan found, would
  // give digests that do not match the "files" list.
  auto fail_read = [&]() -> uint8_t {
    if (read_error) *read_error = 1;
    return 0;
  };

  for (const auto& rec : files) {
    if (cancel.load() == 1) return 0;
    const std::string path = base_folder + rec.RelativePath;
    // Shared, because submitted pieces still read from the file after this loop has moved on to
    // the next one.
    auto f = std::make_shared<plat::File>();
    if (!f->open(path, plat::OpenMode::Read)) return fail_read();
    if (f->size() != rec.Size) return fail_read();  // shorter or longer than scanned
    // The workers read the file parts of each piece themselves.
    int64_t left = rec.Size, pos = 0;
    while (left > 0) {
      int64_t want = piece_length - fill;
      if (want > left) want = left;
      // The last field is where the part goes inside the piece: the bytes already planned from
      // earlier files come before it.
      parts.push_back({f, pos, want, static_cast<size_t>(fill)});
      fill += want;
      pos += want;
      left -= want;
      if (fill == piece_length) {
        if (cancel.load() == 1) return 0;
        paths.push_back(path);
        hasher.Submit(static_cast<int64_t>(paths.size() - 1), 1, static_cast<size_t>(fill), std::move(parts));
        // A moved-from vector has no guaranteed contents, so it is emptied explicitly before the
        // next piece is planned.
        parts.clear();
        fill = 0;
        // A buffer must be at hand before the next Submit. If taking digests showed a short read,
        // that is reported as a read error and not as a plain failure.
        if (!next_buffer()) return read_failed ? fail_read() : 0;
      }
    }
  }
  // What is left over forms the last, shorter piece, hashed over its fill bytes only.
  if (fill > 0) hasher.Submit(0, 0, static_cast<size_t>(fill), std::move(parts));
  while (hasher.Pending() && !failed) take();
  // Tested before failed, so that a short read still sets read_error when both flags are up.
  if (read_failed) return fail_read();
  if (failed || cancel.load() == 1) return 0;
  if (callback) callback("", 100, arg);
  return 1;
}

// The keys are written in sorted order, as bencoding requires, both in the outer dictionary and
// inside "info"; a new key has to go in at its sorted place. Errors before the output is opened
// leave through fail, later exits through finish, which closes the file.
uint8_t TorrentFiles_CreateTorrentThread(CreateTorrentJobRec& job) {
  std::list<ScanFileRec> files;
  std::vector<std::string> digests;
  if (job.ProgressCallback) job.ProgressCallback("", 0, job.ProgressArg);

  const std::string torrent_path = job.TorrentPath;
  const std::string source_path = job.SourcePath;
  const uint8_t is_folder = job.IsFolder;
  const std::string created_by = job.CreatedBy;
  int32_t piece_length = job.PieceLength;
  job.Error = 0;
  job.ErrorDetail.clear();
  job.Done = 0;
  job.Cancel = 0;

  auto fail = [&](uint8_t code, const std::string& detail) -> uint8_t {
    job.Error = code;
    job.ErrorDetail = detail;
    return 0;
  };

  if (is_folder == 1) {
    if (!plat::Path_IsDir(source_path)) return fail(1, source_path);
  } else {
    // The source is checked before the output is opened, so a wrong path does not create or
    // overwrite a .torrent file.
    if (!plat::Path_IsFile(source_path)) return fail(2, source_path);
    if (plat::File_GetSize(source_path) == 0) return fail(7, source_path);
  }

  plat::File out;
  if (!out.open(torrent_path, plat::OpenMode::Write)) return fail(10, torrent_path);
  TorrentWriter w(out);

  // Closes the file; an error from here on also removes it. A cancel keeps
  // the partial file for the window to remove.
  auto finish = [&](bool stopped) -> uint8_t {
    out.close();
    // A failed write counts only if nothing else went wrong, so it does not hide an earlier error
    // code.
    if (job.Error == 0 && !stopped && !w.ok()) {
      job.Error = 10;
      job.ErrorDetail = torrent_path;
    }
    // Comes after the close, since the file can still be open for writing until then.
    if (job.Error != 0) plat::File_Delete(torrent_path);
    job.Done = (job.Error == 0 && !stopped) ? 1 : 0;
    return job.Done;
  };
  auto cancelled = [&]() { return job.Cancel.load() == 1; };

  w.Raw("d");
  const std::list<TierUrlsRec> tiers = NonEmptyTiers(job.AnnounceList);
  // A single URL is fully covered by "announce"; the tier list is written only when there are at
  // least two.
  size_t url_count = 0;
  for (const auto& t : tiers) url_count += t.Urls.size();
  if (!tiers.empty()) w.StrKey("announce", tiers.front().Urls.front());
  if (url_count > 1) {
    w.Str("announce-list");
    w.Raw("l");
    for (const auto& t : tiers) {
      w.Raw("l");
      for (const auto& u : t.Urls) w.Str(u);
      w.Raw("e");
    }
    w.Raw("e");
  }
  w.StrKey("comment", job.Comment);
  w.StrKey("created by", created_by);
  w.IntKey("creation date", CreationDateNow());
  w.StrKey("encoding", "UTF-8");
  w.Str("info");
  w.Raw("d");
  if (cancelled()) return finish(true);

  std::string base_folder;
  if (is_folder == 1) {
    const std::string name = FolderName(source_path);
    // An empty name means a drive root or a path ending in two "\", and the torrent would have no
    // folder name to store.
    if (name.empty()) {
      job.Error = 4;
      job.ErrorDetail = source_path;
      return finish(false);
    }
    if (job.ProgressCallback) job.ProgressCallback("Сбор информации о файлах.", 0, job.ProgressArg);
    TorrentFiles_ScanFolder(source_path, "", 0, files, job.Cancel);
    // Must run before the list is written, because HashPieces reads the files in this same order
    // and the digests have to match it.
    TorrentFiles_MoveSubfolderFilesFirst(files);
    if (cancelled()) return finish(true);
    // A folder holding only files of 0 bytes is refused as well, as there would be nothing to
    // hash.
    if (files.empty() || TorrentFiles_SumFileSizes(files) < 1) {
      job.Error = 5;
      return finish(false);
    }
    w.Str("files");
    w.Raw("l");
    for (const auto& f : files) {
      w.Raw("d");
      // "length" goes before "path": that is the sorted order, and the loader needs it to attach
      // the path to the right file.
      w.IntKey("length", f.Size);
      w.Str("path");
      w.Raw("l");
      for (const auto& part : SplitPath(f.RelativePath)) w.Str(part);
      w.Raw("e");
      w.Raw("e");
      if (cancelled()) return finish(true);
    }
    w.Raw("e");
    w.StrKey("name", name);
    base_folder = source_path;
  } else {
    // Asked again because the file may have changed since the first check; a size below zero is
    // refused here too.
    const int64_t size = plat::File_GetSize(source_path);
    if (size <= 0) {
      job.Error = 7;
      job.ErrorDetail = source_path;
      return finish(false);
    }
    // "D:\v\film.avi" splits into the name "film.avi" and the base folder "D:\v\". Without a "\"
    // the whole path is the name and the base stays empty.
    const size_t cut = source_path.find_last_of('\\');
    const std::string file_name = cut == std::string::npos ? source_path : source_path.substr(cut + 1);
    base_folder = cut == std::string::npos ? "" : source_path.substr(0, cut + 1);
    w.IntKey("length", size);
    w.StrKey("name", file_name);
    // A list of one lets the single file go through the same length choice and hashing as a
    // folder.
    files.push_back(ScanFileRec{file_name, size});
  }

  // A requested length below 16 KiB, including 0, is replaced by one chosen from the total size.
  if (piece_length < kMinPieceLength) piece_length = TorrentFiles_ChoosePieceLength(TorrentFiles_SumFileSizes(files));
  if (cancelled()) return finish(true);
  w.IntKey("piece length", piece_length);
  w.Str("pieces");
  // HashPieces simply joins base and relative path, so the "\" must be there. An empty base stays
  // empty, as a lone "\" would point to the drive's root.
  if (!base_folder.empty() && base_folder.back() != '\\') base_folder += '\\';

  uint8_t read_error = 0;
  if (!TorrentFiles_HashPieces(piece_length, base_folder, files, digests, job.ProgressCallback, job.ProgressArg,
                               job.Cancel, &read_error)) {
    job.Error = 9;
    return finish(false);
  }
  if (digests.empty()) {
    job.Error = 8;
    return finish(false);
  }
  // The string is put together by hand from its length prefix and raw bytes: 3 digests give "60:"
  // followed by 60 bytes.
  w.Raw(std::to_string(static_cast<int64_t>(digests.size()) * 20) + ":");
  for (const auto& d : digests) {
    uint8_t raw[20];
    if (!HexDigestToRaw(d, raw)) {
      job.Error = 9;
      return finish(false);
    }
    w.Raw(raw, 20);
    if (cancelled()) return finish(true);
  }

  // Written before the "e" that closes "info", so the private flag is part of the bytes the info
  // hash covers; the publisher keys after it are not.
  if (job.Private == 1) w.IntKey("private", 1);
  w.Raw("e");
  w.StrKey("publisher", job.Publisher);
  w.StrKey("publisher-url", job.PublisherUrl);
  // A list without a single non-empty URL is left out together with its key.
  bool any_seed = false;
  for (const auto& u : job.UrlList) any_seed = any_seed || !u.empty();
  if (any_seed) {
    w.Str("url-list");
    w.Raw("l");
    for (const auto& u : job.UrlList) w.Str(u);
    w.Raw("e");
  }
  w.Raw("e");
  return finish(false);
}

}  // namespace vk
