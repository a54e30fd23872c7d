// Torrents made in code for the torrent-list tests, and recording fakes of
// the window side and the tracker client.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/Neighbours.h"
#include "core/Structures.h"
#include "core/Torrent.h"
#include "platform/digest.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "tests/test_util.h"

namespace vktest {

// MakeMeta and TorrentFileBytes both accept this description, but `want` only reaches MakeMeta's
// result. Each `path` entry is one path component. `length` must not be negative, because Pattern
// casts it to an unsigned size.
struct FixtureFile {
  std::vector<std::string> path;
  int64_t length = 0;
  uint8_t want = 1;
};

// Deterministic bytes that differ from file to file.
inline std::string Pattern(int64_t n, uint32_t seed) {
  std::string s(static_cast<size_t>(n), '\0');
  // Unsigned arithmetic wraps, and the odd multiplier gives distinct seeds distinct starting
  // states.
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // The low bits of this generator repeat quickly (bit 0 merely alternates), so the byte is
    // taken from bits 16 to 23.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// The torrent's byte stream: file k holds Pattern(length, k + 1).
inline std::string StreamOf(const std::vector<FixtureFile>& files) {
  std::string all;
  for (size_t k = 0; k < files.size(); ++k) all += Pattern(files[k].length, static_cast<uint32_t>(k + 1));
  return all;
}

// Uses the same k + 1 seed as StreamOf, so the result equals file k's slice of the stream. `k`
// must be a valid index.
inline std::string FileData(const std::vector<FixtureFile>& files, size_t k) {
  return Pattern(files[k].length, static_cast<uint32_t>(k + 1));
}

// Pieces are cut from the joined stream, so one can span files: lengths 5 and 7 with piece_length
// 8 give pieces of 8 and 4 bytes, the first covering all of file 0 and 3 bytes of file 1.
// piece_length must be positive, or the loop would not advance.
inline vk::TorrentMetaRec MakeMeta(const std::string& name, bool multi, const std::vector<FixtureFile>& files,
                                   int32_t piece_length) {
  vk::TorrentMetaRec m;
  m.Name = multi ? name : "";
  m.MultiFile = multi ? 1 : 0;
  m.PieceLength = piece_length;
  for (const auto& f : files) {
    vk::MetaFileRec mf;
    mf.Length = f.length;
    for (const auto& c : f.path) mf.Path.push_back(c);
    mf.Want = f.want;
    m.Files.push_back(mf);
    m.TotalLength += f.length;
  }
  std::string all = StreamOf(files);
  for (int64_t off = 0; off < static_cast<int64_t>(all.size()); off += piece_length) {
    size_t n = std::min<size_t>(piece_length, all.size() - off);
    vk::PieceHashRec h;
    h.Hash = plat::Sha1(all.data() + off, n);
    h.HashHex = plat::HexLower(h.Hash.data(), h.Hash.size());
    m.Pieces.push_back(h);
  }
  // The identity is a hash of the name alone, so two metas with the same name share it even when
  // their files differ. It is not the hash of the info dictionary that TorrentFileBytes writes.
  m.InfoHash = plat::Sha1(name.data(), name.size());
  m.InfoHashHex = plat::HexLower(m.InfoHash.data(), m.InfoHash.size());
  return m;
}

// The bytes of a real multi-file .torrent file of these files (contents as
// StreamOf), with one tracker.
inline std::string TorrentFileBytes(const std::string& name, const std::vector<FixtureFile>& files,
                                    int32_t piece_length, const std::string& tracker) {
  // Bencoded string: byte count, colon, raw bytes. The count lets the binary piece digests contain
  // any byte value.
  const auto str = [](const std::string& s) { return std::to_string(s.size()) + ":" + s; };
  const std::string all = StreamOf(files);
  std::string pieces;
  for (size_t off = 0; off < all.size(); off += static_cast<size_t>(piece_length)) {
    auto d = plat::Sha1(all.data() + off, std::min<size_t>(static_cast<size_t>(piece_length), all.size() - off));
    pieces.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  // Bencoded dictionaries need their keys in sorted order, so files, name, piece length and pieces
  // must stay in this sequence. A 5-byte file with path "a" becomes d6:lengthi5e4:pathl1:aee,
  // where the last two letters close the path list and the file's dictionary.
  std::string info = "d5:filesl";
  for (const auto& f : files) {
    info += "d6:lengthi" + std::to_string(f.length) + "e4:pathl";
    for (const auto& c : f.path) info += str(c);
    info += "ee";
  }
  info += "e4:name" + str(name) + "12:piece lengthi" + std::to_string(piece_length) + "e6:pieces" + str(pieces) + "e";
  return "d8:announce" + str(tracker) + "4:info" + info + "e";
}

// Records every message box and answers with `answer`.
struct MessageBoxes {
  struct Box {
    std::string title, text;
    unsigned flags = 0;
  };
  std::vector<Box> shown;
  int answer = plat::MBR_No;
  // The hook in force before this object, put back by the destructor. Nested instances must
  // therefore end in reverse order of creation.
  plat::MessageBoxHook old;
  MessageBoxes() {
    // The hook captures `this`, which is why copying is disabled. `answer` is read at each call,
    // so a test can change it between boxes.
    old = plat::Ui_SetMessageBoxHook([this](const std::string& title, const std::string& text, unsigned flags) {
      shown.push_back({title, text, flags});
      return answer;
    });
  }
  ~MessageBoxes() { plat::Ui_SetMessageBoxHook(old); }
  MessageBoxes(const MessageBoxes&) = delete;
  MessageBoxes& operator=(const MessageBoxes&) = delete;
};

// Writes a file below folder, creating the folders on the way.
inline bool WriteTree(const std::string& folder, const std::string& relative, const std::string& bytes) {
  std::string path = folder;
  size_t start = 0;
  // For a\b\c.txt this creates a, then a\b, and leaves c.txt for the final write. Only backslashes
  // separate folders, and `folder` itself is not created here. A failed Dir_Create is not reported
  // directly; only the final write's result is returned.
  for (;;) {
    size_t cut = relative.find('\\', start);
    if (cut == std::string::npos) break;
    path = Join(path, relative.substr(start, cut - start));
    plat::Dir_Create(path);
    start = cut + 1;
  }
  return WriteFile(Join(path, relative.substr(start)), bytes);
}

// What the neighbours were asked to do.
struct FakeNeighbours {
  FakeNeighbours() = default;
  FakeNeighbours(const FakeNeighbours&) = delete;
  FakeNeighbours& operator=(const FakeNeighbours&) = delete;
  // The installed callbacks point into this object, so the global table is reset before they can
  // dangle.
  ~FakeNeighbours() { vk::TorrentEnv = vk::TorrentEnvRec{}; }
  std::vector<vk::TorrentRowTexts> rows;
  std::vector<std::pair<int64_t, int>> icons;
  std::vector<std::string> refreshed;
  std::vector<std::pair<int64_t, uint8_t>> toolbar;
  std::vector<std::pair<std::string, uint8_t>> announces;
  std::vector<std::pair<std::string, std::string>> balloons;  // shown or queued: title, text
  std::vector<std::pair<std::string, int>> logs;
  std::vector<int64_t> redraws;
  std::vector<int64_t> selected;
  int saves = 0;
  int synced = 0;
  vk::TorrentSettingsRec settings;
  // Independent of `selected`: a test that needs both queries to agree must set both.
  int32_t selected_row = -1;
  // Time stands still until a test changes this.
  uint32_t tick = 1000;

  // Replaces the whole callback table but leaves the recorded lists and counters as they are, so
  // installing the same object again keeps its earlier records.
  void Install(const std::string& sys_files) {
    vk::TorrentEnv = vk::TorrentEnvRec{};
    auto& e = vk::TorrentEnv;
    // Ensures a trailing backslash on a non-empty folder. The empty check must come first because
    // back() needs at least one character.
    e.SysFilesFolder = sys_files.empty() || sys_files.back() == '\\' ? sys_files : sys_files + "\\";
    e.ReadSettings = [this] { return settings; };
    e.SelectedTorrentRow = [this] { return selected_row; };
    e.LocalNow = [] { return 1700000000; };
    e.TickMs = [this] { return tick; };
    e.Window_AddTorrentRow = [this](const vk::TorrentRowTexts& t) {
      rows.push_back(t);
      // The new row's number is its index in `rows`.
      return static_cast<int64_t>(rows.size() - 1);
    };
    e.OutGui_SetTorrentRowIcon = [this](int, int64_t row, int image) { icons.emplace_back(row, image); };
    e.OutGui_RefreshTorrentRow = [this](const std::string& key, int64_t, uint8_t) {
      refreshed.push_back(key);
      return 1;
    };
    e.Window_UpdateToolbarButtons = [this](int64_t row, uint8_t state) { toolbar.emplace_back(row, state); };
    e.Window_GetSelectedTorrentRows = [this](std::vector<int64_t>& out) { out = selected; };
    e.Window_PostTorrentRowUpdate = [this](int64_t row) { redraws.push_back(row); };
    e.Tray_ShowBalloon = [this](const std::string& title, const std::string& text, int32_t, uint32_t) {
      balloons.emplace_back(title, text);
    };
    e.OutGui_QueueTrayBalloon = [this](const std::string& title, const std::string& text, int) {
      balloons.emplace_back(title, text);
    };
    e.LogList_Append = [this](const std::string& text, int image) { logs.emplace_back(text, image); };
    e.Torrent_SyncTrackerList = [this](vk::TorrentRec&) { return ++synced, 1; };
    e.Tracker_QueueStartStopAnnounce = [this](const std::string& key, uint8_t ev) { announces.emplace_back(key, ev); };
    e.TorrentInfo_Save = [this] { return ++saves, 1; };
  }
};

// One part kept in a piece-state file.
struct StoredPart {
  // `end` is exclusive, and RecordBytes writes these values without checking them against the size
  // of `data`.
  int32_t piece = 0, begin = 0, end = 0;
  std::string data;  // end - begin bytes
};

// Low byte first whatever the host's byte order: 0x01020304 is appended as 04 03 02 01.
inline void PutLe32(std::string& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(v >> (8 * k)));
}

// Builds a 36-byte header followed by the data: three integers (12 bytes), 8 zeros, the data's CRC
// (4), 8 zeros, and the header's CRC (4).
inline std::string RecordBytes(const StoredPart& p) {
  std::string h;
  PutLe32(h, static_cast<uint32_t>(p.piece));
  PutLe32(h, static_cast<uint32_t>(p.begin));
  PutLe32(h, static_cast<uint32_t>(p.end));
  h.append(8, '\0');
  PutLe32(h, plat::Crc32(0, p.data.data(), p.data.size()));
  h.append(8, '\0');
  // Covers exactly the 32 bytes built so far, so it must come last; a field added above would
  // require changing this length.
  PutLe32(h, plat::Crc32(0, h.data(), 32));
  return h + p.data;
}

// A whole piece-state file: header, then the parts in order.
inline std::string PieceFileBytes(const std::array<uint8_t, 20>& info_hash, const std::vector<StoredPart>& parts) {
  // The file header takes 4 + 20 + 10 = 34 bytes, so the first record starts at offset 34. With 16
  // bytes of data in it, the second starts at 34 + 36 + 16 = 86.
  std::string out = "vkt:";
  out.append(reinterpret_cast<const char*>(info_hash.data()), 20);
  out.append(10, '\0');
  for (const auto& p : parts) out += RecordBytes(p);
  return out;
}

// Empties the torrent list and the progress list and installs fresh fakes.
inline void ResetTorrentList(FakeNeighbours& fake, const std::string& sys_files) {
  // Both lists are global and would otherwise carry over between tests. `fake` must stay alive
  // while the code under test can call its callbacks.
  vk::Torrents.Clear();
  vk::ProgressList.clear();
  fake.Install(sys_files);
}

}  // namespace vktest
