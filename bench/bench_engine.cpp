// The client's real network thread, headless, for the transfer benchmarks:
// one torrent listed as the program lists it, the listen server on a
// loopback address, SharedClock moved by a ticker thread once a real second.
// Built natively (POSIX back end) and for win64 (run under Wine), so that
// bench/download_bench.py can set the engine's own cost beside the costs of
// the Win32 layer under Wine.
//
//   bench_engine download TORRENT SAVE_FILE SYS_DIR PEER_IP PEER_PORT
//     connects to the peer, downloads, and ends once every piece is written;
//   bench_engine seed TORRENT DATA_FILE SYS_DIR
//     lists the torrent over data on disk (hash check included), prints
//     "listening PORT", serves whoever connects until its standard input ends.
//
// Each prints "key=value" lines: seconds, bytes and socket system calls
// (platform/net.h) of the transfer, and of the hash check for "seed".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/Core.h"
#include "core/Main.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "core/TorrentFiles.h"
#include "core/TorrentInfo.h"
#include "peer/BlockPeer.h"
#include "peer/Peer.h"
#include "platform/file.h"
#include "platform/net.h"
#include "tracker/Tracker_IO.h"
#include "transfer/Peer_Torrent.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Host path to program path: "\" between components; a POSIX absolute path
// is a path on drive Z: under Wine.
std::string ProgramPath(std::string p) {
  for (char& c : p)
    if (c == '/') c = '\\';
#ifdef _WIN32
  if (!p.empty() && p[0] == '\\') p = "Z:" + p;
#endif
  return p;
}

std::atomic<int64_t> g_passes{0}, g_idles{0}, g_idle_us{0};

class RealClock final : public vk::CoreClock {
 public:
  int32_t LocalNow() override { return vk::SharedClock.load(); }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

struct Engine {
  RealClock clock;
  std::thread net, ticker;
  std::atomic<bool> stop_ticker{false};
  plat::NetServer server = 0;
  std::string key;

  bool Setup(const std::string& sys) {
    if (!plat::Net_Init() || !plat::Net_LoadEventFunctions()) return false;
    plat::Dir_Create(sys);
    vk::SettingsEnv = {};
    vk::SettingsEnv.SysFilesFolder = sys;
    vk::Settings_Load();  // no file: the defaults
    vk::TorrentEnv = {};
    vk::TorrentEnv.SysFilesFolder = sys;
    vk::Main_WireNetworkSide();
    vk::Tracker_InitIdentity();
    server = plat::Server_Open(0, plat::Net_InetAddr("127.0.0.1"));
    if (!server) return false;
    vk::CoreState.ListenServer = server;
    {
      std::lock_guard<vk::Mutex> lock(vk::Settings.SettingsMutex);
      vk::Settings.Port = plat::Server_Port(server);
    }
    vk::SharedClock = 1700000000;
    vk::CoreHooks = vk::Core_RealHooks();
    // Passes and idle pauses, for the report.
    auto io = vk::CoreHooks.Peer_RunIoRound;
    vk::CoreHooks.Peer_RunIoRound = [io](vk::NetContextRec& ctx, uint8_t* buffer) {
      g_passes.fetch_add(1, std::memory_order_relaxed);
      return io(ctx, buffer);
    };
    auto idle = vk::CoreHooks.Net_IdleWait;
    vk::CoreHooks.Net_IdleWait = [idle](vk::NetContextRec& ctx, uint32_t ms) {
      g_idles.fetch_add(1, std::memory_order_relaxed);
      const auto t0 = Clock::now();
      idle(ctx, ms);
      g_idle_us.fetch_add(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count(),
                          std::memory_order_relaxed);
    };
    return true;
  }

  // Torrent_Add over save_file: checked against the hashes when data is there.
  bool List(const std::string& torrent, const std::string& save_file) {
    vk::TorrentMetaRec meta;
    std::vector<uint8_t> raw;
    if (vk::TorrentFiles_LoadTorrentFile(torrent, meta, &raw) != 1) return false;
    key = meta.InfoHashHex;
    uint8_t lock_failed = 0;
    return vk::Torrent_Add(save_file, "", 0, 1, meta.TotalLength, meta, "bench", raw.data(),
                           static_cast<int32_t>(raw.size()), lock_failed) == 1;
  }

  void AddCandidate(const std::string& ip, int port) {
    std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
    vk::TorrentRec* r = vk::Torrents.Find(key);
    if (!r) return;
    vk::PeerCandidateRec c;
    c.IpText = ip;
    c.Ip = vk::Net_IpToLong(ip);
    c.Port = static_cast<uint16_t>(port);
    c.IsNew = 1;
    r->Swarm.PeerCandidates.push_back(c);
    r->Swarm.NewCandidates = 1;
  }

  int State() {
    std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
    vk::TorrentRec* r = vk::Torrents.Find(key);
    return r ? r->State : -1;
  }

  // Every piece written, as the network copy knows it.
  bool Complete() {
    vk::NetThreadHold hold;
    if (!hold.Held()) return false;
    for (vk::NetTorrentRec& n : vk::NetContext.Torrents.Items)
      if (n.Key == key) return n.FilesInfo.PiecesHave >= n.FilesInfo.PieceCount && n.FilesInfo.PieceCount > 0;
    return false;
  }

  void Start() {
    net = std::thread([this] { vk::Core_RunNetwork(clock); });
    ticker = std::thread([this] {
      auto next = Clock::now() + std::chrono::seconds(1);
      while (!stop_ticker.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (Clock::now() >= next) {
          vk::SharedClock.fetch_add(1);
          next += std::chrono::seconds(1);
        }
      }
    });
  }

  void Stop() {
    vk::AppState.ExitFlag = 1;
    if (net.joinable()) net.join();
    stop_ticker = true;
    if (ticker.joinable()) ticker.join();
    if (server) plat::Server_Close(server);
  }
};

void Report(const char* what, double seconds, int64_t bytes, uint64_t calls) {
  std::printf("%s_seconds=%.3f\n%s_bytes=%lld\n%s_calls=%llu\n", what, seconds, what, static_cast<long long>(bytes),
              what, static_cast<unsigned long long>(calls));
  std::printf("passes=%lld\nidle_pauses=%lld\nidle_seconds=%.3f\n", static_cast<long long>(g_passes.load()),
              static_cast<long long>(g_idles.load()), g_idle_us.load() / 1e6);
  std::fflush(stdout);
}

int Download(char** argv) {
  Engine e;
  if (!e.Setup(ProgramPath(argv[4]))) return 1;
  if (!e.List(ProgramPath(argv[2]), ProgramPath(argv[3]))) return 1;
  if (e.State() != vk::kStateDownloading) return 1;
  e.AddCandidate(argv[5], std::atoi(argv[6]));
  const uint64_t calls0 = plat::Net_SystemCalls();
  const auto t0 = Clock::now();
  e.Start();
  std::printf("started=1\n");
  std::fflush(stdout);
  bool done = false;
  while (!(done = e.Complete()) && Since(t0) < 1800) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double s = Since(t0);
  const uint64_t calls = plat::Net_SystemCalls() - calls0;
  int64_t total = 0;
  {
    std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
    if (vk::TorrentRec* r = vk::Torrents.Find(e.key)) total = r->Meta.TotalLength;
  }
  Report("transfer", s, total, calls);
  e.Stop();
  return done ? 0 : 1;
}

int Seed(char** argv) {
  Engine e;
  if (!e.Setup(ProgramPath(argv[4]))) return 1;
  const uint64_t calls0 = plat::Net_SystemCalls();
  const auto t0 = Clock::now();
  if (!e.List(ProgramPath(argv[2]), ProgramPath(argv[3]))) return 1;
  Report("check", Since(t0), plat::File_GetSize(ProgramPath(argv[3])), plat::Net_SystemCalls() - calls0);
  if (e.State() != vk::kStateSeeding) {
    std::fprintf(stderr, "the data did not check whole (state %d)\n", e.State());
    return 1;
  }
  e.Start();
  std::printf("listening=%u\n", static_cast<unsigned>(plat::Server_Port(e.server)));
  std::fflush(stdout);
  // "mark" starts the count of the transfer, "end" reports it; the input's
  // end stops the engine.
  const uint64_t start_calls = plat::Net_SystemCalls();
  uint64_t mark_calls = start_calls;
  auto mark = Clock::now();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "mark") {
      g_passes = 0;
      g_idles = 0;
      g_idle_us = 0;
      mark_calls = plat::Net_SystemCalls();
      mark = Clock::now();
    } else if (line == "end") {
      Report("transfer", Since(mark), 0, plat::Net_SystemCalls() - mark_calls);
    }
  }
  e.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "download" && argc == 7) return Download(argv);
  if (mode == "seed" && argc == 5) return Seed(argv);
  std::fprintf(stderr,
               "usage: %s download TORRENT SAVE_FILE SYS_DIR PEER_IP PEER_PORT\n"
               "       %s seed TORRENT DATA_FILE SYS_DIR\n",
               argv[0], argv[0]);
  return 2;
}
