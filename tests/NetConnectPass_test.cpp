// The network thread's one connect pass a second, run for real: the real
// network thread (Core_RunNetwork with the real hooks) over twenty listed
// torrents, the shared clock moved by the test, real loopback listeners as
// the peers. Half of the torrents can connect to nobody (no peer, a banned
// or filtered peer, a peer backing off), at every position in the list; the
// other half must each get a pass, and connect, within ten seconds, with
// never two passes in one second.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/ConnectPump.h"
#include "core/Core.h"
#include "core/Main.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "peer/Peer.h"
#include "platform/digest.h"
#include "platform/net.h"
#include "NetThreadDriver.h"
#include "test_util.h"
#include "tracker/Tracker_IO.h"
#include "transfer/Peer_Download.h"
#include "transfer/Peer_Torrent.h"

namespace {

using Clock = std::chrono::steady_clock;

enum Kind { kCan, kNoPeer, kBanned, kFiltered, kBackingOff };

const char* const kBannedIp = "127.0.0.50";
const char* const kFilteredIp = "127.0.0.60";
const char* const kBackingOffIp = "127.0.0.70";

struct NetConnectPass : ::testing::Test {
  vktest::RealNetSide side;
  vktest::NetThreadDriver& net = side.net;
  std::mutex mu;
  std::vector<std::pair<int32_t, std::string>> passes;  // second, torrent key
  std::vector<plat::NetServer> listeners;
  void SetUp() override {
    ASSERT_TRUE(plat::Net_Init());
    ASSERT_TRUE(plat::Net_LoadEventFunctions());
    side.Wire("connectpass");
    vk::ConnectPassSecond = 0;
    vk::ConnectPassTorrent.clear();
    auto sync = vk::CoreHooks.Peer_SyncTorrents;
    // After each sync: the peer of a backing-off torrent has just failed a
    // connect, before any pass could try it (the first sync makes the copies).
    vk::CoreHooks.Peer_SyncTorrents = [sync](vk::NetContextRec& ctx, int64_t busiest, uint8_t mode) {
      sync(ctx, busiest, mode);
      for (vk::NetTorrentRec& n : ctx.Torrents.Items)
        for (vk::PeerRec& p : n.Peers.Items)
          if (p.IpText == kBackingOffIp && p.FailedConnects == 0) {
            p.FailedConnects = 1;
            p.LastConnectTime = ctx.Now;
          }
    };
    net.Install();
    // Runs on the network thread, where NetContext.Now is that second.
    vk::NetTorrentTrace = [this](const std::string& call, const std::string& key) {
      if (call != "PeerDownload_ConnectPass") return;
      std::lock_guard<std::mutex> lock(mu);
      passes.emplace_back(vk::NetContext.Now, key);
    };
  }

  void TearDown() override {
    net.Stop();
    vk::NetTorrentTrace = nullptr;
    for (plat::NetServer s : listeners) plat::Server_Close(s);
    side.Unwire();
    vk::ConnectPassSecond = 0;
    vk::ConnectPassTorrent.clear();
  }

  static std::string KeyOf(int i) {
    const std::string name = "connect pass " + std::to_string(i);
    const auto h = plat::Sha1(name.data(), name.size());
    return plat::HexLower(h.data(), h.size());
  }

  // A listed torrent, downloading, with one tracker candidate at ip:port
  // (none when ip is empty). TorrentListMutex held.
  static void List(int i, const std::string& ip, uint16_t port) {
    vk::TorrentRec& t = vktest::ListDownload("connect pass " + std::to_string(i));
    if (!ip.empty()) vktest::AddCandidate(t, ip, port);
  }
};

TEST_F(NetConnectPass, EveryTorrentWithAPeerGetsAPassWithinTenSeconds) {
  struct Layout {
    const char* name;
    bool nobody[20];
  };
  Layout layouts[4] = {{"first half", {}}, {"second half", {}}, {"even", {}}, {"odd", {}}};
  for (int i = 0; i < 10; ++i) {
    layouts[0].nobody[i] = true;
    layouts[1].nobody[10 + i] = true;
    layouts[2].nobody[2 * i] = true;
    layouts[3].nobody[2 * i + 1] = true;
  }
  const Kind nobody_kinds[] = {kNoPeer, kBanned, kFiltered, kBackingOff};

  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    std::map<std::string, int> index;  // torrent key -> position
    std::vector<Kind> kinds(20, kCan);
    std::map<int, plat::NetServer> listener_of;
    {
      std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
      vk::Torrents.Clear();
      int k = 0;
      for (int i = 0; i < 20; ++i) {
        index[KeyOf(i)] = i;
        if (l.nobody[i]) kinds[i] = nobody_kinds[k++ % 4];
        switch (kinds[i]) {
          case kCan: {
            const plat::NetServer s = plat::Server_Open(0, plat::Net_InetAddr("127.0.0.1"));
            ASSERT_NE(s, 0u);
            listeners.push_back(s);
            listener_of[i] = s;
            List(i, "127.0.0.1", plat::Server_Port(s));
            break;
          }
          case kNoPeer: List(i, "", 0); break;
          case kBanned: List(i, kBannedIp, 6881); break;
          case kFiltered: List(i, kFilteredIp, 6881); break;
          case kBackingOff: List(i, kBackingOffIp, 6881); break;
        }
      }
    }
    {
      std::lock_guard<vk::Mutex> lock(vk::Settings.SettingsMutex);
      vk::Settings.BanList = {vk::BanRec{vk::Net_IpToLong(kBannedIp), 0, 0}};
      vk::Settings.BanListChanged = 1;
      vk::IpFilterRangeRec range;
      range.IpStart = vk::Net_IpToLong("127.0.0.60");
      range.IpEnd = vk::Net_IpToLong("127.0.0.69");
      vk::Settings.IpFilterList = {range};
      vk::Settings.IP_Filter = 1;
      vk::Settings.IpFilterChanged = 1;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      passes.clear();
    }
    vk::ConnectPassSecond = 0;
    vk::ConnectPassTorrent.clear();
    const int32_t first = vk::SharedClock.load();
    ASSERT_NO_FATAL_FAILURE(net.Start());
    // A few I/O passes in every second: that is when the passes run.
    for (int s = 0; s < 12; ++s) ASSERT_NO_FATAL_FAILURE(net.Tick(3));

    std::map<int32_t, int> per_second;
    std::map<int, int32_t> first_pass;  // position -> second
    {
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& [second, key] : passes) {
        ++per_second[second];
        const int i = index.count(key) ? index[key] : -1;
        ASSERT_GE(i, 0) << "a pass for an unknown torrent";
        if (!first_pass.count(i)) first_pass[i] = second;
      }
    }
    for (const auto& [second, n] : per_second) EXPECT_EQ(n, 1) << "second " << second - first;
    for (int i = 0; i < 20; ++i) {
      if (kinds[i] == kCan) {
        ASSERT_TRUE(first_pass.count(i)) << "torrent " << i << " never got a connect pass";
        EXPECT_LT(first_pass[i] - first, 10) << "torrent " << i;
      } else {
        EXPECT_FALSE(first_pass.count(i)) << "torrent " << i << " (kind " << kinds[i] << ") took a pass";
      }
    }
    // The passes connected: every listener has its connection.
    for (const auto& [i, s] : listener_of) {
      bool connected = false;
      const auto end = Clock::now() + std::chrono::seconds(10);
      while (!connected && Clock::now() < end) {
        const plat::NetServerEvent ev = plat::Server_Poll(s, 10);
        connected = ev.kind == plat::NetServerEventKind::Connect || ev.kind == plat::NetServerEventKind::Data;
      }
      EXPECT_TRUE(connected) << "torrent " << i << ": no connection reached its peer";
    }
    vk::NetContextRec* ctx = nullptr;
    {
      vk::NetThreadHold hold;
      ASSERT_TRUE(hold.Held());
      ctx = &vk::NetContext;
      for (const vk::NetTorrentRec& n : ctx->Torrents.Items) {
        const int i = index[n.Key];
        if (kinds[i] == kCan) continue;
        for (const vk::PeerRec& p : n.Peers.Items) EXPECT_EQ(p.Conn, 0u) << "torrent " << i;
      }
    }
    net.Stop();
    vk::Core_EmptyConnectLists();
    for (plat::NetServer s : listeners) plat::Server_Close(s);
    listeners.clear();
    vk::SharedClock.fetch_add(100);  // the next layout starts in a second of its own
  }
}

}  // namespace
