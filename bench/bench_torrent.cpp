// Speed of the .torrent creator (data hashed), the reader (.torrent bytes
// parsed) and the hash check of an add (data verified).
// Usage: bench_torrent WORK_DIR [DATA_MIB]
// WORK_DIR is a host folder; the data set stays in WORK_DIR/data so that
// bench/run.sh can time sha1sum on the same files.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/Bencoding.h"
#include "core/Structures.h"
#include "core/Torrent.h"
#include "core/TorrentFiles.h"
#include "platform/file.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string ProgramPath(std::string p) {
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

bool WriteData(const std::string& path, int64_t size, uint64_t seed) {
  plat::File f;
  if (!f.open(path, plat::OpenMode::Write)) return false;
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (int64_t left = size; left > 0;) {
    for (auto& w : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      w = x;
    }
    int64_t n = left < int64_t(block.size() * 8) ? left : int64_t(block.size() * 8);
    if (!f.write(block.data(), n)) return false;
    left -= n;
  }
  return true;
}

// A valid .torrent with many files and many pieces, for the reader.
std::string BigTorrent(int files, int64_t pieces, int32_t piece_length) {
  const int64_t total = pieces * piece_length;
  std::string t = "d";
  vk::Bencode_AppendString(t, "announce");
  vk::Bencode_AppendString(t, "http://127.0.0.1:6969/announce");
  vk::Bencode_AppendString(t, "comment");
  vk::Bencode_AppendString(t, "Большой торрент для замера");
  vk::Bencode_AppendString(t, "created by");
  vk::Bencode_AppendString(t, "Vorlik/1440");
  vk::Bencode_AppendString(t, "creation date");
  vk::Bencode_AppendInt(t, 1700000000);
  vk::Bencode_AppendString(t, "encoding");
  vk::Bencode_AppendString(t, "UTF-8");
  vk::Bencode_AppendString(t, "info");
  t += "d";
  vk::Bencode_AppendString(t, "files");
  t += "l";
  int64_t left = total;
  for (int i = 0; i < files; ++i) {
    int64_t len = i + 1 == files ? left : total / files;
    left -= len;
    t += "d";
    vk::Bencode_AppendString(t, "length");
    vk::Bencode_AppendInt(t, len);
    vk::Bencode_AppendString(t, "path");
    t += "l";
    vk::Bencode_AppendString(t, "Папка " + std::to_string(i % 100));
    vk::Bencode_AppendString(t, "файл номер " + std::to_string(i) + ".bin");
    t += "e";
    t += "e";
  }
  t += "e";
  vk::Bencode_AppendString(t, "name");
  vk::Bencode_AppendString(t, "Замер");
  vk::Bencode_AppendString(t, "piece length");
  vk::Bencode_AppendInt(t, piece_length);
  vk::Bencode_AppendString(t, "pieces");
  t += std::to_string(pieces * 20) + ":";
  uint64_t x = 12345;
  for (int64_t i = 0; i < pieces * 20; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    t += static_cast<char>(x);
  }
  t += "ee";
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_DIR [DATA_MIB]\n", argv[0]);
    return 2;
  }
  const std::string work = ProgramPath(argv[1]);
  const int64_t mib = argc > 2 ? std::atoll(argv[2]) : 512;
  const int64_t size = mib << 20;
  const std::string data = work + "\\data";
  plat::Dir_Create(work);
  plat::Dir_Create(data);

  // The data set: four files of unequal size.
  const int64_t parts[4] = {size / 2, size / 4, size / 8, size - size / 2 - size / 4 - size / 8};
  for (int i = 0; i < 4; ++i) {
    if (!WriteData(data + "\\part" + std::to_string(i) + ".bin", parts[i], i + 1)) {
      std::fprintf(stderr, "cannot write the data set in %s\n", argv[1]);
      return 1;
    }
  }

  // Creator: best of three runs (the data are in the page cache after the first).
  double best = 1e9;
  int32_t piece_length = 0;
  for (int run = 0; run < 3; ++run) {
    vk::CreateTorrentJobRec job;
    job.SourcePath = data;
    job.IsFolder = 1;
    job.TorrentPath = work + "\\data.torrent";
    job.CreatedBy = "Vorlik/1440";
    job.AnnounceList.push_back(vk::TierUrlsRec{{"http://127.0.0.1:6969/announce"}});
    auto t0 = Clock::now();
    uint8_t ok = vk::TorrentFiles_CreateTorrentThread(job);
    double s = Seconds(t0);
    if (!ok) {
      std::fprintf(stderr, "creator failed with error %d\n", int(job.Error.load()));
      return 1;
    }
    if (s < best) best = s;
    piece_length = vk::TorrentFiles_ChoosePieceLength(size);
  }
  std::printf("creator   %6lld MiB in 4 files, %d KiB pieces: %8.3f s  %8.1f MB/s of data hashed\n",
              static_cast<long long>(mib), piece_length / 1024, best, size / best / 1e6);

  // Reader on a large .torrent: many files and many pieces.
  const int files = 20000;
  const int64_t pieces = 400000;
  const std::string big = BigTorrent(files, pieces, 1 << 20);
  const std::string big_path = work + "\\big.torrent";
  {
    plat::File f;
    if (!f.open(big_path, plat::OpenMode::Write) || !f.write(big)) {
      std::fprintf(stderr, "cannot write %s\n", big_path.c_str());
      return 1;
    }
  }
  const int loads = 10;
  best = 1e9;
  for (int i = 0; i < loads; ++i) {
    vk::TorrentMetaRec meta;
    auto t0 = Clock::now();
    uint8_t ok = vk::TorrentFiles_LoadTorrentFile(big_path, meta);
    double s = Seconds(t0);
    if (!ok || meta.Files.size() != size_t(files) || meta.Pieces.size() != size_t(pieces)) {
      std::fprintf(stderr, "reader failed on the large torrent (error %d)\n", int(meta.Error));
      return 1;
    }
    if (s < best) best = s;
  }
  std::printf("reader    %6.2f MB .torrent, %d files, %lld pieces:  %8.3f s  %8.1f MB/s of .torrent bytes\n",
              big.size() / 1e6, files, static_cast<long long>(pieces), best, big.size() / best / 1e6);

  vk::TorrentMetaRec meta;
  auto t0 = Clock::now();
  if (!vk::TorrentFiles_LoadTorrentFile(work + "\\data.torrent", meta)) {
    std::fprintf(stderr, "reader failed on the created torrent (error %d)\n", int(meta.Error));
    return 1;
  }
  std::printf("reader    created .torrent (%zu pieces) loads in %.3f ms\n", meta.Pieces.size(),
              Seconds(t0) * 1e3);

  // Hash check of the data on disk against the created torrent, as an add
  // without "skip check" does. Best of three.
  const std::string folder = data + "\\";
  best = 1e9;
  int64_t present = 0;
  for (int run = 0; run < 3; ++run) {
    vk::PieceMapRec map;
    const int64_t n = meta.Geometry().PieceCount();
    map.HaveBits.assign(static_cast<size_t>((n + 7) / 8 + 1), 0);
    if (!vk::Torrent_BuildFileTable(folder, map, meta, "")) {
      std::fprintf(stderr, "file table failed\n");
      return 1;
    }
    vk::ProgressList.clear();
    vk::ProgressList.push_back({meta.InfoHashHex, 0, 0});
    vk::PieceFileRec piece_file;
    present = 0;
    auto t1 = Clock::now();
    vk::Torrent_CheckPieces(folder, n - 1, n, map, meta, present, map.PieceFileEntries, piece_file);
    double s = Seconds(t1);
    if (s < best) best = s;
  }
  if (present != size) {
    std::fprintf(stderr, "hash check found %lld of %lld bytes\n", static_cast<long long>(present),
                 static_cast<long long>(size));
    return 1;
  }
  std::printf("check     %6lld MiB in 4 files, %d KiB pieces: %8.3f s  %8.1f MB/s of data verified\n",
              static_cast<long long>(mib), piece_length / 1024, best, size / best / 1e6);
  return 0;
}
