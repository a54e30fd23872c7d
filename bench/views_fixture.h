// The torrent of the view benchmarks: 100,000 pieces, 10,000 files, 200
// connected peers, pieces in progress and three trackers, and what a second
// of downloading changes in it.
#pragma once
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "core/Structures.h"

namespace vkbench {

// Times kPieceLength this is 26,214,400,000 bytes, which is why FillTorrent widens to int64_t
// before multiplying.
inline constexpr int32_t kPieces = 100000;
inline constexpr int32_t kFiles = 10000;
inline constexpr int kPeers = 200;
inline constexpr int kPiecesInProgress = 40;
inline constexpr int32_t kPieceLength = 262144;

// Expects a fresh record: tiers, peers and piece rows are appended, so a second call would double
// them.
inline void FillTorrent(vk::TorrentRec& t) {
  // The fixed seed gives the same set of pieces on every run, which keeps results comparable.
  std::mt19937 rng(7);
  t.Meta.InfoHashHex = std::string(40, 'b');
  t.Meta.Name = t.Name = "bench";
  t.Meta.PieceLength = kPieceLength;
  t.Meta.TotalLength = int64_t{kPieces} * kPieceLength;
  t.Meta.CreatedBy = "bench";
  t.State = vk::kStateDownloading;
  t.FilesInfo.PieceCount = kPieces;
  t.FilesInfo.SavePath = "C:\\Downloads\\bench\\";
  auto& have = t.FilesInfo.Map.HaveBits;
  // 100,000 bits need 12,500 bytes; two more are kept, 12,502 in all.
  have.assign(kPieces / 8 + 1 + 1, 0);
  // Marks about half the pieces, lowest bit first: piece 10 is bit 2 of byte 1. Advance must use
  // the same layout.
  for (int32_t i = 0; i < kPieces; ++i)
    if (rng() % 2) have[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1 << (i % 8));
  // Copied after the loop, so both bitmaps have the same size and Advance can use one byte index
  // for both.
  t.Swarm.AvailBits = have;
  t.FilesInfo.HaveBytes = t.Meta.TotalLength / 2;
  auto& files = t.FilesInfo.Map.Files;
  // One record more than there are files. The loop leaves it at its defaults, and Advance takes
  // its index modulo kFiles, so it is not touched there either.
  files.resize(kFiles + 1);
  // Comes to 2,621,440 bytes, exactly 10 pieces, so no two files share a piece.
  const int64_t per_file = t.Meta.TotalLength / kFiles;
  char name[96];
  for (int32_t i = 0; i < kFiles; ++i) {
    vk::FileRec& f = files[static_cast<size_t>(i)];
    // The extension carries the file's number too, so all 10,000 extensions differ.
    std::snprintf(name, sizeof name, "folder%03d\\file%05d.e%05d", i / 100, i, i);
    f.Path = name;
    f.Length = per_file;
    f.StartOffset = per_file * i;
    f.FirstPiece = static_cast<int32_t>(f.StartOffset / kPieceLength);
    // The - 1 gives the last byte inside the file: file 0 ends in piece 9, not in piece 10, which
    // belongs to file 1.
    f.LastPiece = static_cast<int32_t>((f.StartOffset + per_file - 1) / kPieceLength);
    f.DoneBytes = per_file / 2;
    f.Priority = static_cast<uint8_t>(i % 4 == 3 ? 3 : 1);
  }
  for (int i = 0; i < 3; ++i) {
    vk::TierRec tier;
    tier.Urls = {"http://tracker" + std::to_string(i) + ".example/announce"};
    tier.Countdown = 1800;
    tier.Seeders = 10 + i;
    tier.Leechers = 20 + i;
    t.Swarm.Tiers.push_back(tier);
  }
  for (int i = 0; i < kPeers; ++i) {
    vk::PeerRowRec p;
    p.IpText = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    p.Ip = static_cast<int32_t>(10 | (i / 250) << 16 | (i % 250 + 1) << 24);
    p.HostName = "peer" + std::to_string(i) + ".example.de";
    p.CountryName = "Германия";
    p.FlagSlot = 34;
    p.ClientText = "libtorrent/2.0.8.0";
    p.FlagsText = "DUI";
    p.RequestsText = "(12) 40 | 3";
    p.Port = static_cast<uint16_t>(6881 + i);
    p.ProgressPermille = static_cast<uint16_t>(i * 5);
    t.Swarm.PeerRows.push_back(p);
  }
  for (int i = 0; i < kPiecesInProgress; ++i) {
    vk::PieceRowRec r;
    // The step keeps the pieces distinct and in range: the last is 39 * 997 = 38,883.
    r.PieceIndex = i * 997;
    r.PieceSize = kPieceLength;
    r.BlockCount = kPieceLength / 16384;
    r.BlockStates.assign(static_cast<size_t>(r.BlockCount), 1);
    r.Availability = 3;
    t.PieceRows.push_back(r);
  }
}

// One second of downloading: a piece verified, the rates and totals of
// every peer, the blocks of the pieces in progress, one file's bytes.
inline void Advance(vk::TorrentRec& t, int second) {
  // 7919 shares no factor with 100,000, so no piece comes up twice within 100,000 seconds. Second
  // 13 gives 102,947, which wraps to piece 2,947.
  const int32_t piece = (second * 7919) % kPieces;
  t.FilesInfo.Map.HaveBits[static_cast<size_t>(piece / 8)] |= static_cast<uint8_t>(1 << (piece % 8));
  t.Swarm.AvailBits[static_cast<size_t>(piece / 8)] |= static_cast<uint8_t>(1 << (piece % 8));
  t.FilesInfo.HaveBytes += kPieceLength;
  t.DownRate = 4000000 + second;
  t.Stats.Downloaded += 4000000;
  t.ActiveSeconds = second;
  for (vk::PeerRowRec& p : t.Swarm.PeerRows) {
    // Changes every second and differs by port, so every peer's row has new text: 26,894 for port
    // 6881 in second 1.
    p.DownRate = 20000 + second * 13 + p.Port;
    p.TotalDown += p.DownRate;
  }
  // Each row has 16 blocks, so after 16 seconds all are at 2 and later seconds change nothing
  // here.
  for (vk::PieceRowRec& r : t.PieceRows) r.BlockStates[static_cast<size_t>(second % r.BlockCount)] = 2;
  vk::FileRec& f = t.FilesInfo.Map.Files[static_cast<size_t>((second * 31) % kFiles)];
  // A file starts half done, 5 pieces short of its length; the limit keeps repeated visits from
  // going past it.
  f.DoneBytes = std::min(f.Length, f.DoneBytes + kPieceLength);
  for (vk::TierRec& tier : t.Swarm.Tiers) tier.Countdown -= 1;
}

}  // namespace vkbench
