// Reading and validating .torrent files, and the names their files get on disk.
#include "core/TorrentFiles.h"

#include <cstring>
#include <iterator>
#include <limits>
#include <new>

#include "core/Bencoding.h"
#include "core/misc.h"
#include "platform/digest.h"
#include "platform/file.h"
#include "platform/msgbox.h"

namespace vk {
namespace {

// Turns a bencoded .torrent file, from disk or from memory, into a TorrentMetaRec, and makes
// Windows file names from the names inside it. Both loaders clear the record, copy the bytes into
// a zero-padded buffer and hand it to LoadPadded, which walks it, validates the result and then
// adds the main tracker to the tiers. The walker recurses for each list or dictionary; its levels
// share one position, one error flag and the record. Validation has to follow, because the walker
// stores values without checking that they fit together.
constexpr int32_t kMaxDepth = 20;
constexpr int64_t kMaxTorrentFileSize = 19999999;
constexpr int32_t kMinPieceLength = 16384;
constexpr int64_t kMaxPieceLength = 268435456;
constexpr int64_t kPadding = 10;  // zero bytes after the file's end

// Returns 0 so that a caller can record the failure and leave in a single return statement.
uint8_t LoadFail(TorrentMetaRec& meta, uint8_t code, const std::string& path) {
  meta.Error = code;
  meta.ErrorFile = path;
  return 0;
}

// Walks a buffer that holds size bytes followed by kPadding zero bytes.
uint8_t LoadPadded(const uint8_t* buf, int64_t size, TorrentMetaRec& meta, const std::string& path) {
  int64_t pos = 0;
  uint8_t err = 0;
  // The walker takes the index of the last byte, not a length: a file of 100 bytes is passed as
  // 99.
  TorrentFiles_ParseBencode(0, 0, size - 1, std::string(), std::string(), buf, meta, pos, err);
  // Code 5 was set by the store step when memory ran out and is kept; any other failure of the
  // walk or the validation becomes 6.
  if (err || !TorrentFiles_ValidateMeta(meta)) return LoadFail(meta, meta.Error == 5 ? 5 : 6, path);

  // The main tracker gets a tier of its own in front unless some tier already has it: announce A
  // with tiers [B], [C] becomes [A], [B], [C]. Validation has already removed empty URLs and
  // tiers.
  if (!meta.Announce.empty()) {
    bool listed = false;
    for (const auto& tier : meta.AnnounceList)
      for (const auto& url : tier.Urls) listed = listed || url == meta.Announce;
    if (!listed) {
      TierUrlsRec tier;
      tier.Urls.push_back(meta.Announce);
      meta.AnnounceList.push_front(std::move(tier));
    }
  }
  // Checked after validation, so code 7 means that the rest of the torrent was accepted.
  if (meta.PieceLength > kMaxPieceLength) return LoadFail(meta, 7, path);
  return 1;
}

void ClearMeta(TorrentMetaRec& meta) {
  // A fresh record drops the values and the error of an earlier load. Text counts as UTF-8 until
  // an "encoding" key says otherwise.
  meta = TorrentMetaRec{};
  meta.Encoding = TextFormat::Utf8;
}

bool IsBadComponent(const std::string& c) { return c.empty() || c == "." || c == ".."; }

bool IsReservedDeviceName(const std::string& name) {
  // The part before the first dot, without trailing blanks, names the device.
  std::string base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  // Only ASCII letters change, so the bytes of other UTF-8 characters stay as they are.
  for (char& c : base)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  // Exactly one digit from 1 to 9 must follow: "com1.txt" is reserved, while "COM0" and "COM10"
  // are ordinary names.
  if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0))
    return base[3] >= '1' && base[3] <= '9';
  return false;
}

}  // namespace

// --- the walker --------------------------------------------------------------

void TorrentFiles_ParseBencode(int32_t depth, char container, int64_t end, std::string key, std::string section,
                               const uint8_t* buf, TorrentMetaRec& meta, int64_t& pos, uint8_t& err) {
  // Levels 0 to 19 are walked and a call at level 20 returns at once, which bounds the stack that
  // nested input can use.
  if (depth >= kMaxDepth || err || !buf) return;
  // The one byte after the last may be looked at; it reads as zero.
  auto at = [&](int64_t i) -> uint8_t { return i >= 0 && i <= end ? buf[i] : 0; };
  const bool is_dict = container == 'd';
  const bool is_list = container == 'l';
  // Set between a dictionary key and its value; it tells whether the next string is a value or
  // another key.
  uint8_t key_pending = 0;
  // Set once this dictionary has added its record to meta.Files, so that the "length" and "name"
  // of a single file share one record.
  uint8_t file_entry = 0;
  int64_t info_start = -1;

  auto store = [&](const MetaValueRec& v) {
    if (!TorrentFiles_StoreMetaValue(key, v, meta, file_entry)) err = 1;
  };

  for (;;) {
    // The info start belongs to the one value right after the key "info".
    const int64_t value_info_start = info_start;
    info_start = -1;
    const uint8_t c = at(pos);
    if (c == 'd' || c == 'D') {
      ++pos;
      // key and section go down by value, so what the inner level reads does not change them here,
      // while pos, err and meta are shared.
      TorrentFiles_ParseBencode(depth + 1, 'd', end, key, section, buf, meta, pos, err);
      key_pending = 0;
      file_entry = 0;
      if (value_info_start >= 0) {
        // If the input ends right after this "d", the inner level steps over the zero byte and
        // leaves pos at end + 2. The clamp keeps the hashed range inside the file.
        int64_t stop = pos <= end + 1 ? pos : end + 1;
        plat::Sha1Digest d = plat::Sha1(buf + value_info_start, static_cast<size_t>(stop - value_info_start));
        meta.InfoHash = d;
        meta.InfoHashHex = plat::HexLower(d.data(), d.size());
      }
    } else if (c == 'l' || c == 'L') {
      ++pos;
      // A list directly inside "announce-list" opens a tier. The outer list is met while the
      // container is still a dictionary, so it opens none: [[A, B], [C]] gives two tiers.
      if (is_list && key == "announce-list") meta.AnnounceList.emplace_back();
      TorrentFiles_ParseBencode(depth + 1, 'l', end, key, section, buf, meta, pos, err);
      key_pending = 0;
      file_entry = 0;
    } else if (c == 'i' || c == 'I') {
      uint8_t bad = 0;
      // Read even when no key is pending, to get past it; an integer inside a list is then
      // dropped.
      int64_t v = TorrentFiles_ReadBencodeInt(buf, pos, end, bad);
      if (bad) {
        err = 1;
      } else if (key_pending) {
        key_pending = 0;
        store(MetaValueRec{1, v, std::string()});
      }
    } else if (c >= '0' && c <= '9') {
      // The hashes are raw bytes, so they bypass the text decoding, which could change them.
      if (key_pending && key == "pieces") {
        key_pending = 0;
        key.clear();
        if (!TorrentFiles_ReadPieceHashes(meta, buf, pos, end)) err = 1;
      } else {
        uint8_t bad = 0;
        std::string text = TorrentFiles_ReadBencodeString(buf, pos, end, meta.Encoding, bad);
        if (bad) {
          err = 1;
        } else if (is_dict && !key_pending && !text.empty()) {
          std::string k = Text_Lower(text);
          // "files" only sets the flag and does not become the pending key. Each dictionary in its
          // list is walked by a call with its own file_entry, so each can add a file.
          if (k == "files" && section == "info") {
            meta.MultiFile = 1;
          } else {
            key = std::move(k);
            key_pending = 1;
            if (key == "info") {
              section = "info";
              // pos is now just past the key, at the first byte of its value, where the hashed
              // range has to start.
              info_start = pos;
            }
          }
        } else if (is_dict) {
          key_pending = 0;
          store(MetaValueRec{0, 0, std::move(text)});
          key.clear();
        } else if (is_list) {
          // List strings are stored under the key that was current when the list opened; this is
          // how path components and tier URLs arrive one by one.
          store(MetaValueRec{0, 0, std::move(text)});
        }
      }
    } else if (c == 'e' || c == 'E') {
      ++pos;
      return;
    } else {
      ++pos;
      err = 1;
    }
    // Running out of input after a complete item ends each level without setting err; validation
    // then decides whether enough was read.
    if (err || pos > end) return;
  }
}

// --- storing values ------------------------------------------------------------

std::string TorrentFiles_RepairColon(const std::string& url) {
  if (url.empty()) return url;
  size_t at = url.find("//", 1);
  if (at == std::string::npos || url[at - 1] == ':') return url;
  size_t position = Text_CharCount(std::string_view(url).substr(0, at)) + 1;  // counted from 1
  if (position < 2 || position > 8) return url;
  return url.substr(0, at) + ":" + url.substr(at);
}

// An unknown key is ignored and returns 1, so extra keys do not spoil a torrent. "path" parts go
// to the last file record, so a file's "length" must come before its "path", as it does in sorted
// bencode keys.
uint8_t TorrentFiles_StoreMetaValue(const std::string& key, const MetaValueRec& value, TorrentMetaRec& meta,
                                    uint8_t& file_entry) {
  if (key.empty()) return 1;
  const std::string k = Text_Lower(key);
  const bool text = !value.IsInt;
  // Keeps the low 32 bits: a piece length of 2147483648 turns negative here and is then refused by
  // validation as too small.
  const int32_t low32 = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value.Int)));
  try {
    if (k == "created by") {
      if (text) meta.CreatedBy = value.Text;
    } else if (k == "publisher") {
      if (text) meta.Publisher = value.Text;
    } else if (k == "publisher-url") {
      if (text) meta.PublisherUrl = value.Text;
    } else if (k == "creation date") {
      if (!text) meta.CreationDate = low32;
    } else if (k == "piece length") {
      if (!text) meta.PieceLength = low32;
    } else if (k == "encoding") {
      // The walker passes meta.Encoding to each string read, so this affects only the strings
      // after it. An unknown name leaves the setting alone.
      if (text) {
        std::string e = Text_Lower(value.Text);
        if (e == "ascii" || e == "ansi") meta.Encoding = TextFormat::Ansi;
        else if (e == "utf-8" || e == "utf 8") meta.Encoding = TextFormat::Utf8;
        else if (e == "unicode") meta.Encoding = TextFormat::Utf16;
      }
    } else if (k == "comment") {
      if (text) meta.Comment = TorrentFiles_RepairColon(value.Text);
    } else if (k == "announce") {
      if (text) meta.Announce = TorrentFiles_RepairColon(value.Text);
    } else if (k == "announce-list") {
      if (text && !meta.AnnounceList.empty()) meta.AnnounceList.back().Urls.push_back(value.Text);
    } else if (k == "length") {
      if (!text) {
        if (!file_entry) {
          meta.Files.emplace_back();
          file_entry = 1;
        }
        meta.Files.back().Length = value.Int;
      }
    } else if (k == "path") {
      if (text) {
        if (meta.MultiFile != 1 || meta.Files.empty()) return 0;
        meta.Files.back().Path.push_back(value.Text);
      }
    } else if (k == "name") {
      if (text) {
        // With several files the name is their common folder; otherwise it is the only path
        // component of the single file. The flag must be set by then, and "files" sorts before
        // "name".
        if (meta.MultiFile == 1) {
          meta.Name = value.Text;
        } else {
          if (!file_entry) {
            meta.Files.emplace_back();
            file_entry = 1;
          }
          meta.Files.back().Path.push_back(value.Text);
        }
      }
    } else if (k == "private") {
      if (!text && value.Int == 1) meta.Private = 1;
    } else if (k == "url-list") {
      if (text) meta.UrlList.push_back(value.Text);
    }
  } catch (const std::bad_alloc&) {
    meta.Error = 5;
    return 0;
  }
  return 1;
}

uint8_t TorrentFiles_ReadPieceHashes(TorrentMetaRec& meta, const uint8_t* buf, int64_t& pos, int64_t end) {
  int64_t p = 0, len = 0;
  if (!Bencode_ReadStringHeader(buf, pos, end, p, len)) return 0;
  // Each SHA-1 digest has 20 bytes, so 40 bytes make two records and 50 are refused. p + len < end
  // leaves at least two bytes after the hashes, enough for the "e" of info and the "e" of the
  // outer dictionary.
  if (len <= 0 || p + len >= end || len % 20 != 0) return 0;
  std::vector<PieceHashRec> pieces;
  try {
    pieces.resize(static_cast<size_t>(len / 20));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  for (size_t k = 0; k < pieces.size(); ++k) {
    std::memcpy(pieces[k].Hash.data(), buf + p + 20 * static_cast<int64_t>(k), 20);
    pieces[k].HashHex = plat::HexLower(pieces[k].Hash.data(), 20);
  }
  // Replaced only after the whole list has been built, so a refused string leaves meta.Pieces as
  // it was.
  meta.Pieces = std::move(pieces);
  pos = p + len;
  return 1;
}

// --- validation ----------------------------------------------------------------

uint8_t TorrentFiles_ValidateMeta(TorrentMetaRec& meta) {
  if (meta.Files.empty() || meta.Files.back().Path.empty()) return 0;
  if (meta.InfoHashHex.empty()) return 0;
  if (meta.Pieces.empty()) return 0;
  const int64_t n = static_cast<int64_t>(meta.Pieces.size());

  int64_t sum = 0;
  for (const auto& f : meta.Files) {
    // Compares with the room left before adding, so the sum itself cannot overflow.
    if (f.Length < 0 || f.Length > std::numeric_limits<int64_t>::max() - sum) return 0;
    sum += f.Length;
  }

  for (auto tier = meta.AnnounceList.begin(); tier != meta.AnnounceList.end();) {
    tier->Urls.remove_if([](const std::string& u) { return u.empty(); });
    tier = tier->Urls.empty() ? meta.AnnounceList.erase(tier) : std::next(tier);
  }

  const int64_t piece = meta.PieceLength;
  // The division shows that n * piece fits in 64 bits before the next line multiplies.
  if (piece < kMinPieceLength || n > std::numeric_limits<int64_t>::max() / piece) return 0;
  // The files must end within the last piece: 40000 bytes in pieces of 16384 pass with 3 hashes
  // (32768 to 49152) and fail with 2.
  if ((n - 1) * piece > sum || sum > n * piece) return 0;
  meta.TotalLength = sum;

  if (meta.MultiFile == 1) {
    // A name or component like ".." would lead out of the save folder.
    if (IsBadComponent(meta.Name)) return 0;
    for (const auto& f : meta.Files) {
      if (f.Path.empty()) return 0;
      for (const auto& c : f.Path)
        if (IsBadComponent(c)) return 0;
    }
    return 1;
  }
  // Without a "files" list there must be exactly one file whose path is just its name.
  if (meta.Files.size() != 1 || meta.Files.front().Path.size() != 1) return 0;
  return IsBadComponent(meta.Files.front().Path.front()) ? 0 : 1;
}

// --- loading -------------------------------------------------------------------

uint8_t TorrentFiles_LoadTorrentFile(const std::string& path, TorrentMetaRec& meta, std::vector<uint8_t>* raw_copy) {
  ClearMeta(meta);
  plat::File file;
  if (!file.open(path, plat::OpenMode::Read)) return LoadFail(meta, 4, path);
  const int64_t size = file.size();
  if (size <= 0 || size > kMaxTorrentFileSize) return LoadFail(meta, 3, path);
  std::vector<uint8_t> buf;
  try {
    buf.assign(static_cast<size_t>(size + kPadding), 0);
  } catch (const std::bad_alloc&) {
    return LoadFail(meta, 2, path);
  }
  int64_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the size is reached or
  // nothing more comes.
  while (got < size) {
    int64_t r = file.read(buf.data() + got, size - got);
    if (r <= 0) break;
    got += r;
  }
  file.close();
  if (got < size) return LoadFail(meta, 1, path);
  if (raw_copy) {
    // Failing to make the copy does not fail the load: the copy is left empty and the parse goes
    // on.
    try {
      raw_copy->assign(buf.begin(), buf.begin() + size);
    } catch (const std::bad_alloc&) {
      raw_copy->clear();
    }
  }
  return LoadPadded(buf.data(), size, meta, path);
}

uint8_t TorrentFiles_LoadTorrentBytes(const uint8_t* data, int64_t size, TorrentMetaRec& meta) {
  ClearMeta(meta);
  if (!data || size <= 0 || size > kMaxTorrentFileSize) return LoadFail(meta, 3, std::string());
  std::vector<uint8_t> buf;
  try {
    // The walker's buffer needs padding after the last byte, which the caller's data may not have,
    // so the bytes are copied.
    buf.assign(static_cast<size_t>(size + kPadding), 0);
  } catch (const std::bad_alloc&) {
    return LoadFail(meta, 2, std::string());
  }
  std::memcpy(buf.data(), data, static_cast<size_t>(size));
  return LoadPadded(buf.data(), size, meta, std::string());
}

std::string TorrentFiles_LoadErrorText(uint8_t code) {
  switch (code) {
    case 1: return "Ошибка при чтении torrent-файла.";
    case 2: return "Ошибка при чтении torrent-файла (память).";
    case 3: return "Некорректный размер torrent-файла.";
    case 4: return "Не получилось открыть для чтения torrent-файл.";
    case 5: return "Ошибка при выделении памяти под данные.";
    case 6: return "Ошибка в структуре torrent-файла.";
    case 7: return "Размер части не должен превышать 256 МБ.";
    default: return std::string();
  }
}

int TorrentFiles_ShowLoadError(uint8_t code, const std::string& path, const std::string& title_prefix) {
  if (code == 0) return 0;
  const std::string what = "декодирование torrent-файла.";
  const std::string title = title_prefix.empty() ? what : title_prefix + " —  " + what;
  plat::Ui_MessageBox(title, TorrentFiles_LoadErrorText(code) + "\n" + path, plat::MB_IconWarning | plat::MB_Ok);
  return 0;
}

// --- names on disk -----------------------------------------------------------

std::string TorrentFiles_SafeName(const std::string& component) {
  std::string out;
  out.reserve(component.size() + 1);
  for (char ch : component) {
    unsigned char c = static_cast<unsigned char>(ch);
    // strchr also matches the terminating zero of its list, but a zero byte is already caught by c
    // < 32. Bytes from 128 up pass, which keeps UTF-8 characters whole.
    bool forbidden = c < 32 || std::strchr("<>:\"/\\|?*", ch) != nullptr;
    out.push_back(forbidden ? '_' : ch);
  }
  // Windows drops trailing dots and blanks, so "x." and "x" would collide
  // and ".." would name the parent.
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return "_";
  // Tested after the trimming, since "CON." only becomes "CON" there; "con.txt" turns into
  // "_con.txt".
  if (IsReservedDeviceName(out)) out.insert(out.begin(), '_');
  return out;
}

std::string TorrentFiles_SafeRelativePath(const TorrentMetaRec& meta, const MetaFileRec& file) {
  std::string out;
  // Name "A" with path "b:", "c." gives "A\b_\c". Each component is cleaned before joining, so a
  // "\" inside one cannot add a folder level.
  if (meta.MultiFile == 1) out = TorrentFiles_SafeName(meta.Name);
  if (file.Path.empty()) return out.empty() ? "_" : out + "\\_";
  for (const auto& c : file.Path) {
    if (!out.empty()) out += '\\';
    out += TorrentFiles_SafeName(c);
  }
  return out;
}

}  // namespace vk
