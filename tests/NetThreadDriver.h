// The real network thread (Core_RunNetwork) run by a test: it sleeps for
// real between idle passes, while the shared clock moves only when the test
// ticks it; and the whole network side wired for real around it, with the
// default settings, undone afterwards.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/ConnectPump.h"
#include "core/Core.h"
#include "core/Main.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "core/TorrentInfo.h"
#include "peer/Peer.h"
#include "peer/ut_pex.h"
#include "platform/digest.h"
#include "test_util.h"
#include "tracker/Tracker_IO.h"
#include "transfer/Peer_Torrent.h"

namespace vktest {

class RealSleepClock final : public vk::CoreClock {
 public:
  int32_t LocalNow() override { return vk::SharedClock.load(); }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// Install() wraps the hooks it counts on; call it after the hooks are set.
struct NetThreadDriver {
  using Clock = std::chrono::steady_clock;
  RealSleepClock clock;
  std::thread thread;
  std::atomic<int64_t> seconds{0};  // seconds whose per-second work is done
  std::atomic<int64_t> passes{0};   // I/O passes begun

  // Counts on the last call of the per-second work and on the I/O pass.
  void Install() {
    auto pex_tick = vk::CoreHooks.Pex_Tick;
    vk::CoreHooks.Pex_Tick = [this, pex_tick](vk::NetContextRec& ctx) {
      if (pex_tick) pex_tick(ctx);
      seconds.fetch_add(1);
    };
    auto io = vk::CoreHooks.Peer_RunIoRound;
    vk::CoreHooks.Peer_RunIoRound = [this, io](vk::NetContextRec& ctx, uint8_t* buffer) -> uint8_t {
      passes.fetch_add(1);
      return io ? io(ctx, buffer) : 0;
    };
  }

  void Start() {
    seconds = 0;
    passes = 0;
    vk::AppState.ExitFlag = 0;
    thread = std::thread([this] { vk::Core_RunNetwork(clock); });
    ASSERT_TRUE(WaitPasses(2)) << "the network thread does not run";
  }

  void Stop() {
    if (!thread.joinable()) return;
    vk::AppState.ExitFlag = 1;
    thread.join();
  }

  // One second on the shared clock, back once the network thread has done
  // that second's work and, with io_passes, that many I/O passes after it.
  void Tick(int64_t io_passes = 0) {
    const int64_t before = seconds.load();
    vk::SharedClock.fetch_add(1);
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (seconds.load() == before && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(seconds.load(), before) << "the network thread missed a second";
    ASSERT_TRUE(WaitPasses(passes.load() + io_passes)) << "no I/O pass in this second";
  }

  bool WaitPasses(int64_t n) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (passes.load() < n && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return passes.load() >= n;
  }
};

// A downloading torrent of four 64 KiB pieces in one file, listed at the
// end of the torrent list under its name's SHA-1. TorrentListMutex held.
inline vk::TorrentRec& ListDownload(const std::string& name) {
  vk::TorrentRec& t = vk::Torrents.Items.emplace_back();
  t.Meta.InfoHash = plat::Sha1(name.data(), name.size());
  t.Meta.InfoHashHex = plat::HexLower(t.Meta.InfoHash.data(), t.Meta.InfoHash.size());
  t.Meta.PieceLength = 65536;
  t.Meta.TotalLength = 4 * 65536;
  for (int k = 0; k < 4; ++k) t.Meta.Pieces.emplace_back().HashHex = std::string(40, 'a');
  t.Name = name;
  t.State = vk::kStateDownloading;
  vk::FilesInfoRec& f = t.FilesInfo;
  f.PieceCount = 4;
  f.WantedPieces = 4;
  f.WantedBytes = t.Meta.TotalLength;
  f.Map.HaveBits.assign(2, 0);
  vk::FileRec file;
  file.Path = "file.bin";
  file.Length = t.Meta.TotalLength;
  file.Priority = 1;
  file.LastPiece = 3;
  f.Map.Files = {file, vk::FileRec{}};
  return t;
}

// A tracker candidate of the record; the next second makes it a peer.
// TorrentListMutex held.
inline void AddCandidate(vk::TorrentRec& t, const std::string& ip, uint16_t port) {
  vk::PeerCandidateRec c;
  c.IpText = ip;
  c.Ip = vk::Net_IpToLong(ip);
  c.Port = port;
  c.IsNew = 1;
  t.Swarm.PeerCandidates.push_back(c);
  t.Swarm.NewCandidates = 1;
}

// Connections counted by the context and by the torrents agree with the
// peers that hold one.
inline void ExpectCountsAgree(vk::NetContextRec& ctx) {
  int32_t all = 0;
  for (vk::NetTorrentRec& n : ctx.Torrents.Items) {
    int32_t mine = 0;
    for (const vk::PeerRec& p : n.Peers.Items) mine += p.Conn != 0;
    EXPECT_EQ(n.ConnectedPeers, mine) << n.Name;
    all += mine;
  }
  EXPECT_EQ(ctx.Connections, all);
}

// Saves what the network side shares, wires the real network side (the
// defaults of a first run, SysFiles in a scratch folder of the test's own,
// the real hooks counted by the driver, the shared clock at a fixed second),
// and puts it all back at the end. The test sets its own extras after Wire.
struct RealNetSide {
  NetThreadDriver net;
  bool wired = false;
  vk::CoreHooksRec saved_hooks;
  vk::PeerEnvRec saved_peer;
  vk::TransferEnvRec saved_transfer;
  vk::TorrentEnvRec saved_torrent;
  vk::SettingsEnvRec saved_settings;
  int32_t saved_clock = 0;

  void Wire(const std::string& scratch) {
    saved_hooks = vk::CoreHooks;
    saved_peer = vk::PeerEnv;
    saved_transfer = vk::TransferEnv;
    saved_torrent = vk::TorrentEnv;
    saved_settings = vk::SettingsEnv;
    saved_clock = vk::SharedClock.load();
    wired = true;
    const std::string sys =
        ScratchDir(scratch + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name()) + "\\";
    vk::SettingsEnv = {};
    vk::SettingsEnv.SysFilesFolder = sys;
    vk::Settings_Load();  // no file: the defaults
    vk::TorrentEnv = {};
    vk::TorrentEnv.SysFilesFolder = sys;
    vk::Main_WireNetworkSide();
    vk::Tracker_InitIdentity();
    {
      std::lock_guard<vk::Mutex> lock(vk::Settings.SettingsMutex);
      ClearLists();
    }
    vk::GlobalDownLimit = 0;
    vk::GlobalUpLimit = 0;
    vk::PexTickCount = 0;
    vk::ChokeRound = 0;
    vk::IoRoundPos = -1;
    vk::AppState.ExitFlag = 0;
    vk::SharedClock = 1700000000;
    vk::CoreHooks = vk::Core_RealHooks();
  }

  void Unwire() {
    if (!wired) return;
    net.Stop();
    vk::Core_EmptyConnectLists();
    {
      std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
      vk::Torrents.Clear();
    }
    vk::ProgressList.clear();
    {
      std::lock_guard<vk::Mutex> lock(vk::Settings.SettingsMutex);
      ClearLists();
    }
    vk::GlobalDownLimit = 0;
    vk::GlobalUpLimit = 0;
    vk::CoreHooks = saved_hooks;
    vk::PeerEnv = saved_peer;
    vk::TransferEnv = saved_transfer;
    vk::TorrentEnv = saved_torrent;
    vk::SettingsEnv = saved_settings;
    vk::SharedClock = saved_clock;
    vk::AppState.ExitFlag = 0;
  }

  // SettingsMutex held.
  static void ClearLists() {
    vk::Settings.BanList.clear();
    vk::Settings.IpFilterList.clear();
    vk::Settings.IP_Filter = 0;
    vk::Settings.BanListChanged = 1;
    vk::Settings.IpFilterChanged = 1;
  }
};

}  // namespace vktest
