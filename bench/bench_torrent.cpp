// Speed of the .torrent creator (data hashed), the reader (.torrent bytes
// parsed), the hash check of an add (data verified) and of SHA-1 alone.
// Usage: bench_torrent WORK_DIR [DATA_MIB] [MODE]
//   MODE all (default): every job below, best of three each;
//   data: writes the data set (four files in WORK_DIR/data) and its .torrent
//         (WORK_DIR/data.torrent), for the other modes and for the rivals
//         that bench/heavy_bench.py runs on the same files;
//   create, check, read, sha1: that job once, on the data set.
// Each job prints one line with its seconds and MB/s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/Bencoding.h"
#include "core/Structures.h"
#include "core/Torrent.h"
#include "core/TorrentFiles.h"
#include "platform/digest.h"
#include "platform/file.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Host path to program path; a POSIX absolute path is on drive Z: under Wine.
std::string ProgramPath(std::string p) {
  for (char& c : p)
    if (c == '/') c = '\\';
#ifdef _WIN32
  if (!p.empty() && p[0] == '\\') p = "Z:" + p;
#endif
  return p;
}

// Fills the file with numbers from a xorshift generator, so the same seed gives the same bytes on
// every run. A size of 0 still creates the file and returns true.
bool WriteData(const std::string& path, int64_t size, uint64_t seed) {
  plat::File f;
  if (!f.open(path, plat::OpenMode::Write)) return false;
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  // Xorshift stays at zero for good once its state is zero. The + 1 rules that out for a seed of
  // 0, and the multiplier spreads the small seeds 1 to 4 used by MakeData into starting states far
  // apart.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (int64_t left = size; left > 0;) {
    for (auto& w : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      w = x;
    }
    // The last write is cut to what is left: a size of 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    int64_t n = left < int64_t(block.size() * 8) ? left : int64_t(block.size() * 8);
    if (!f.write(block.data(), n)) return false;
    left -= n;
  }
  return true;
}

// A valid .torrent with many files and many pieces, for the reader.
std::string BigTorrent(int files, int64_t pieces, int32_t piece_length) {
  // pieces is 64 bits wide, so the product is too: 400,000 pieces of 1 MiB make 419,430,400,000
  // bytes, far beyond an int32_t.
  const int64_t total = pieces * piece_length;
  // Bencoded dictionaries need their keys in byte order, here and in "info" below. Keep that order
  // when adding a key.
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
    // The last file takes whatever the division left over, so the lengths add up to total exactly.
    // With 20,000 files and 400,000 pieces of 1 MiB it comes out even, at 20,971,520 bytes or 20
    // pieces a file.
    int64_t len = i + 1 == files ? left : total / files;
    left -= len;
    t += "d";
    vk::Bencode_AppendString(t, "length");
    vk::Bencode_AppendInt(t, len);
    // A path is a list of components, here folder and file name. i % 100 spreads the files over
    // 100 folders.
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
  // The byte string is written by hand, with its length prefix first: 400,000 SHA-1 digests of 20
  // bytes give "8000000:". The loop below must append exactly that many bytes, or the rest of the
  // torrent is misread.
  t += std::to_string(pieces * 20) + ":";
  uint64_t x = 12345;
  for (int64_t i = 0; i < pieces * 20; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Random bytes take the place of digests. The reader job only parses them, since no data
    // exists for this torrent.
    t += static_cast<char>(x);
  }
  t += "ee";
  return t;
}

// Paths and sizes shared by the jobs. main derives data from dir and size from mib, so the size is
// a whole number of MiB.
struct Work {
  std::string dir, data;
  int64_t mib = 512, size = 0;
};

// The parent directory is created before its child. Neither result is looked at, so an unusable
// directory shows up when the first part file fails to open.
bool MakeData(const Work& w) {
  plat::Dir_Create(w.dir);
  plat::Dir_Create(w.data);
  // Four files of unequal size.
  const int64_t parts[4] = {w.size / 2, w.size / 4, w.size / 8, w.size - w.size / 2 - w.size / 4 - w.size / 8};
  for (int i = 0; i < 4; ++i) {
    if (!WriteData(w.data + "\\part" + std::to_string(i) + ".bin", parts[i], i + 1)) {
      std::fprintf(stderr, "cannot write the data set in %s\n", w.dir.c_str());
      return false;
    }
  }
  return true;
}

// One run of the creator; seconds, or a negative value on failure.
double Create(const Work& w, const std::string& out) {
  vk::CreateTorrentJobRec job;
  job.SourcePath = w.data;
  job.IsFolder = 1;
  job.TorrentPath = out;
  job.CreatedBy = "Vorlik/1440";
  job.AnnounceList.push_back(vk::TierUrlsRec{{"http://127.0.0.1:6969/announce"}});
  auto t0 = Clock::now();
  // Called directly on this thread, so the time covers the whole job and the result is ready on
  // return. Filling in the job record is left out of the time.
  uint8_t ok = vk::TorrentFiles_CreateTorrentThread(job);
  double s = Seconds(t0);
  if (!ok) {
    std::fprintf(stderr, "creator failed with error %d\n", int(job.Error.load()));
    return -1;
  }
  return s;
}

// Times only Torrent_CheckPieces; the bitmap, file table and progress entry are prepared first. A
// run that finds bad pieces still returns its time, so the caller has to compare present with the
// expected size.
double Check(const Work& w, const vk::TorrentMetaRec& meta, int64_t& present) {
  const std::string folder = w.data + "\\";
  vk::PieceMapRec map;
  const int64_t n = meta.Geometry().PieceCount();
  // One bit a piece, rounded up to whole bytes, plus one spare byte: 1,000 pieces take 126 bytes.
  map.HaveBits.assign(static_cast<size_t>((n + 7) / 8 + 1), 0);
  if (!vk::Torrent_BuildFileTable(folder, map, meta, "")) {
    std::fprintf(stderr, "file table failed\n");
    return -1;
  }
  // Cleared first so that repeated runs leave one entry for this torrent instead of one a run.
  vk::ProgressList.clear();
  vk::ProgressList.push_back({meta.InfoHashHex, 0, 0});
  vk::PieceFileRec piece_file;
  // The caller passes the same variable to every run, so each starts its count from zero.
  present = 0;
  auto t1 = Clock::now();
  vk::Torrent_CheckPieces(folder, n - 1, n, map, meta, present, map.PieceFileEntries, piece_file);
  return Seconds(t1);
}

double Read(const std::string& big_path, int files, int64_t pieces) {
  vk::TorrentMetaRec meta;
  auto t0 = Clock::now();
  uint8_t ok = vk::TorrentFiles_LoadTorrentFile(big_path, meta);
  double s = Seconds(t0);
  // The counts must match as well, or a reader that stopped early would pass for a fast one.
  if (!ok || meta.Files.size() != size_t(files) || meta.Pieces.size() != size_t(pieces)) {
    std::fprintf(stderr, "reader failed on the large torrent (error %d)\n", int(meta.Error));
    return -1;
  }
  return s;
}

// SHA-1 alone, one core: size bytes in 1 MiB pieces of a 64 MiB buffer.
double Sha1Alone(int64_t size) {
  std::vector<uint64_t> buf((64 << 20) / 8);
  uint64_t x = 77;
  for (auto& v : buf) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    v = x;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(buf.data());
  const int64_t span = static_cast<int64_t>(buf.size() * 8);
  uint8_t sum = 0;
  auto t0 = Clock::now();
  // The offset wraps at 64 MiB. Both the span and the step are multiples of 1 MiB, so the last
  // offset is 63 MiB and no call reads past the buffer.
  for (int64_t done = 0; done < size; done += 1 << 20) sum ^= plat::Sha1(bytes + done % span, 1 << 20)[0];
  double s = Seconds(t0);
  [[maybe_unused]] static volatile uint8_t sink;
  sink = sum;  // keeps the digests alive
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_DIR [DATA_MIB] [all|data|create|check|read|sha1]\n", argv[0]);
    return 2;
  }
  Work w;
  w.dir = ProgramPath(argv[1]);
  // "check" compares the bytes it verified with this size, so it needs the same DATA_MIB that the
  // data set was written with.
  w.mib = argc > 2 ? std::atoll(argv[2]) : 512;
  w.size = w.mib << 20;
  w.data = w.dir + "\\data";
  const std::string mode = argc > 3 ? argv[3] : "all";
  const bool all = mode == "all";
  const int runs = all ? 3 : 1;
  const std::string torrent = w.dir + "\\data.torrent";
  // Used only in the printed lines; the creator is not given it.
  const int32_t piece_length = vk::TorrentFiles_ChoosePieceLength(w.size);

  // Only "all" and "data" write the data set, so "create" and "check" on their own need an earlier
  // "data" run in the same WORK_DIR.
  if (all || mode == "data") {
    if (!MakeData(w) || Create(w, torrent) < 0) return 1;
    if (mode == "data") return 0;
  }

  if (all || mode == "create") {
    double best = 1e9;
    for (int run = 0; run < runs; ++run) {
      // Goes to a name of its own, leaving data.torrent for the check job.
      double s = Create(w, w.dir + "\\create.torrent");
      if (s < 0) return 1;
      best = std::min(best, s);
    }
    // Sizes are printed in MiB but speeds in units of 1,000,000 bytes: 512 MiB in 2 s is 268.4
    // MB/s.
    std::printf("creator   %6lld MiB in 4 files, %d KiB pieces: %8.3f s  %8.1f MB/s of data hashed\n",
                static_cast<long long>(w.mib), piece_length / 1024, best, w.size / best / 1e6);
  }

  if (all || mode == "read") {
    // A large .torrent: many files and many pieces.
    const int files = 20000;
    const int64_t pieces = 400000;
    const std::string big = BigTorrent(files, pieces, 1 << 20);
    const std::string big_path = w.dir + "\\big.torrent";
    {
      // The inner scope ends the File object's life before Read opens the same path.
      plat::File f;
      if (!f.open(big_path, plat::OpenMode::Write) || !f.write(big)) {
        std::fprintf(stderr, "cannot write %s\n", big_path.c_str());
        return 1;
      }
    }
    double best = 1e9;
    // Ten runs instead of three in "all" mode.
    for (int i = 0; i < (all ? 10 : 1); ++i) {
      double s = Read(big_path, files, pieces);
      if (s < 0) return 1;
      best = std::min(best, s);
    }
    std::printf("reader    %6.2f MB .torrent, %d files, %lld pieces:  %8.3f s  %8.1f MB/s of .torrent bytes\n",
                big.size() / 1e6, files, static_cast<long long>(pieces), best, big.size() / best / 1e6);
  }

  if (all || mode == "check") {
    vk::TorrentMetaRec meta;
    if (!vk::TorrentFiles_LoadTorrentFile(torrent, meta)) {
      std::fprintf(stderr, "reader failed on the created torrent (error %d)\n", int(meta.Error));
      return 1;
    }
    // As an add without "skip check" does.
    double best = 1e9;
    int64_t present = 0;
    for (int run = 0; run < runs; ++run) {
      double s = Check(w, meta, present);
      if (s < 0) return 1;
      best = std::min(best, s);
    }
    // present holds the last run's count. Any piece that failed its hash leaves it short of the
    // data set's size, and the speed is then not reported.
    if (present != w.size) {
      std::fprintf(stderr, "hash check found %lld of %lld bytes\n", static_cast<long long>(present),
                   static_cast<long long>(w.size));
      return 1;
    }
    std::printf("check     %6lld MiB in 4 files, %d KiB pieces: %8.3f s  %8.1f MB/s of data verified\n",
                static_cast<long long>(w.mib), piece_length / 1024, best, w.size / best / 1e6);
  }

  if (all || mode == "sha1") {
    double best = 1e9;
    // Takes only the amount from w.size and touches no file, so this mode works without a data
    // set.
    for (int run = 0; run < runs; ++run) best = std::min(best, Sha1Alone(w.size));
    std::printf("sha1      %6lld MiB, 1 MiB calls, one core:       %8.3f s  %8.1f MB/s of data hashed\n",
                static_cast<long long>(w.mib), best, w.size / best / 1e6);
  }
  return 0;
}
