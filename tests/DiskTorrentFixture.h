// A network torrent over real files in a scratch folder: a file table built
// by the torrent model, real SHA-1 hashes, a piece-state file path, and
// recording hooks for balloons and log lines.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/Torrent.h"
#include "peer/Peer.h"
#include "tests/TorrentFixture.h"
#include "transfer/Peer_Torrent.h"
#include "transfer/PieceFile.h"

namespace vktest {

struct BalloonSeen {
  std::string title, text;
  int icon = 0;
};

// Build must run before the helpers that use t, which stays null until then. A second Build clears
// the torrent list, so pointers and references into the earlier torrent are dead afterwards.
struct DiskTorrentFixture : ::testing::Test {
  vk::NetContextRec ctx;
  vk::NetTorrentRec* t = nullptr;
  std::vector<FixtureFile> files;
  vk::TorrentMetaRec meta;
  std::string folder;  // the save folder, ends in "\"
  std::string stream;  // every byte of the torrent
  int32_t pl = 0;
  std::vector<BalloonSeen> balloons;
  std::vector<std::pair<std::string, int>> logs;
  vk::TransferEnvRec saved_env;
  vk::PeerEnvRec saved_peer_env;

  void SetUp() override {
    // The environments are saved before they are emptied. The hooks set below capture this, so
    // they must not outlive the test, and TearDown puts the saved ones back.
    saved_env = vk::TransferEnv;
    saved_peer_env = vk::PeerEnv;
    vk::TransferEnv = {};
    vk::PeerEnv = {};
    vk::TransferEnv.OutGui_QueueTrayBalloon = [this](const std::string& title, const std::string& text, int icon) {
      balloons.push_back({title, text, icon});
    };
    vk::TransferEnv.LogList_Append = [this](const std::string& text, int image) { logs.emplace_back(text, image); };
    // A fixed answer keeps the tests independent of how full the real disk is.
    vk::TransferEnv.FreeBytes = [](const std::string&) { return int64_t(-1); };
    ctx.Now = 5000;
  }
  void TearDown() override {
    vk::TransferEnv = saved_env;
    vk::PeerEnv = saved_peer_env;
  }

  // The torrent "Тест" with these files (want 3 = skipped), nothing on disk.
  void Build(const std::vector<FixtureFile>& f, int32_t piece_length) {
    ctx.Torrents.Clear();  // closes the files of an earlier build
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite and test name go into the folder name so that tests do not share files.
    folder = ScratchDir(std::string("disk_") + info->test_suite_name() + "_" + info->name()) + "\\";
    files = f;
    pl = piece_length;
    meta = MakeMeta("T", true, files, pl);
    stream = StreamOf(files);
    t = &ctx.Torrents.Append();
    t->Key = meta.InfoHashHex;
    t->InfoHash = meta.InfoHash;
    t->Name = "Тест";
    t->State = vk::kStateDownloading;
    t->PieceLength = pl;
    t->TotalSize = meta.TotalLength;
    t->PieceCacheMax = 10;
    vk::FilesInfoRec& fi = t->FilesInfo;
    fi.SavePath = folder;
    // A failed assertion leaves only Build, not the test that called it; the torrent then exists
    // without its counters and hashes.
    ASSERT_EQ(vk::Torrent_BuildFileTable(folder, fi.Map, meta, ""), 1);
    fi.PieceCount = static_cast<int32_t>(meta.Geometry().PieceCount());
    // One byte more than the bits need: 8 pieces get 2 bytes, 9 pieces get 3.
    fi.Map.HaveBits.assign(static_cast<size_t>((fi.PieceCount + 7) / 8 + 1), 0);
    fi.WantedPieces = static_cast<int32_t>(vk::Torrent_CountWantedPieces(fi.Map.Files));
    for (const auto& h : meta.Pieces) t->PieceHashes.push_back(h.HashHex);
    t->PieceFile.Path = folder + "T" + vk::kPieceFileSuffix;
    t->PieceFile.InfoHash = meta.InfoHash;
  }

  vk::FileRec& File(size_t k) { return t->FilesInfo.Map.Files[k]; }
  std::string PathOf(size_t k) { return folder + File(k).Path; }
  int64_t PieceSize(int64_t p) const { return meta.Geometry().PieceSize(p); }
  std::string Piece(int64_t p) const {
    // The offset uses the full piece length, the size comes from the geometry, so a short last
    // piece yields just its own bytes.
    return stream.substr(static_cast<size_t>(p * pl), static_cast<size_t>(PieceSize(p)));
  }
  bool Have(int64_t p) { return vk::Torrent_GetPieceBit(t->FilesInfo.Map.HaveBits, p) == 1; }
  // The bytes of file k as the torrent has them.
  std::string Expected(size_t k) { return FileData(files, k); }
  // An unreadable file gives a marker text, which a comparison with Expected reports plainly,
  // where an empty string could pass for an empty file.
  std::string OnDisk(size_t k) {
    std::string bytes;
    return ReadFile(PathOf(k), bytes) ? bytes : std::string("<missing>");
  }

  uint8_t Write(int32_t p, uint8_t partial = 0, std::vector<uint8_t>* mask = nullptr) {
    std::string d = Piece(p);
    return vk::Peer_WritePiece(ctx, p, reinterpret_cast<const uint8_t*>(d.data()), static_cast<int32_t>(d.size()),
                               partial, mask);
  }
  // A piece in progress holding data, block k received when its bit is set
  // (every block by default).
  vk::PieceInProgressRec& InProgress(int32_t p, const std::string& data, uint64_t received = ~0ull) {
    vk::PieceInProgressRec& piece = t->PiecesInProgress.emplace_back();
    piece.PieceIndex = p;
    piece.PieceSize = static_cast<int32_t>(data.size());
    piece.Buffer.reset(new uint8_t[data.size()]());
    std::memcpy(piece.Buffer.get(), data.data(), data.size());
    // Cuts the piece into blocks, the last one taking what remains: two and a half blocks of data
    // give lengths of one, one and a half. The received mask has 64 bits, so a piece may have 64
    // blocks at most.
    for (int32_t b = 0, k = 0; b < piece.PieceSize; b += vk::kBlockSize, ++k) {
      vk::BlockRec& blk = piece.Blocks.emplace_back();
      blk.Begin = b;
      blk.Length = std::min(vk::kBlockSize, piece.PieceSize - b);
      // Points into the piece's buffer and owns nothing, so it is good only as long as that
      // buffer.
      blk.Data = piece.Buffer.get() + b;
      blk.Received = (received >> k & 1) ? 1 : 0;
    }
    return piece;
  }
  // Reads piece-state file records straight from the file: (key, partial).
  std::vector<std::pair<StoredPart, uint8_t>> Records() {
    std::vector<std::pair<StoredPart, uint8_t>> out;
    std::string bytes;
    if (!ReadFile(t->PieceFile.Path, bytes)) return out;
    size_t pos = 34;
    // Little-endian read, highest byte first: 00 40 00 00 gives 0x4000 = 16384.
    auto le = [&](size_t at) {
      uint32_t v = 0;
      for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<uint8_t>(bytes[at + k]);
      return static_cast<int32_t>(v);
    };
    // A record is 36 fixed bytes, with three numbers at 0, 4 and 8 and the partial flag at 12,
    // then end - begin data bytes. Begin 0 and end 1000 make it 1036 bytes long.
    while (pos + 36 <= bytes.size()) {
      StoredPart part{le(pos), le(pos + 4), le(pos + 8), ""};
      size_t n = static_cast<size_t>(part.end - part.begin);
      // An empty or reversed range, or data running past the file's end, stops the reading; the
      // records before it are still returned. The range test comes first because a reversed range
      // turns n into a huge unsigned number.
      if (part.end <= part.begin || pos + 36 + n > bytes.size()) break;
      part.data = bytes.substr(pos + 36, n);
      out.emplace_back(part, static_cast<uint8_t>(bytes[pos + 12]));
      pos += 36 + n;
    }
    return out;
  }
  bool Logged(const std::string& part) const {
    return std::any_of(logs.begin(), logs.end(), [&](const auto& l) { return l.first.find(part) != std::string::npos; });
  }
};

}  // namespace vktest
