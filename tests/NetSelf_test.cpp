// Connections to ourselves, run for real: the real network thread with a
// listen server on every address, the shared clock moved by the test, bare
// peers of the test's own on loopback. A connection that reaches our own
// listen port, or whose handshake carries our own peer id (outgoing or
// incoming), is closed; its address is kept as ourselves and never tried
// again; it is no failed connect, no ban and no connected peer; and it
// never takes the place of a real peer.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NetThreadDriver.h"
#include "platform/net.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Handshake(const std::array<uint8_t, 20>& info_hash, const std::string& peer_id) {
  std::string b = std::string("\x13") + "BitTorrent protocol" + std::string(8, '\0');
  b[25] = 0x10;  // extension protocol
  b.append(reinterpret_cast<const char*>(info_hash.data()), 20);
  b.append(peer_id.substr(0, 20));
  return b;
}

// An extended message: id 20, the extended id, the payload.
std::string Extended(uint8_t id, const std::string& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size() + 2);
  std::string b;
  for (int k = 3; k >= 0; --k) b.push_back(static_cast<char>(n >> (8 * k)));
  b.push_back(20);
  b.push_back(static_cast<char>(id));
  return b + payload;
}

// The 6 bytes of an address and port in peer exchange.
std::string Compact(const std::string& ip, uint16_t port) {
  const uint32_t a = static_cast<uint32_t>(vk::Net_IpToLong(ip));
  std::string b(reinterpret_cast<const char*>(&a), 4);  // the octets in written order
  b.push_back(static_cast<char>(port >> 8));
  b.push_back(static_cast<char>(port & 0xFF));
  return b;
}

bool SendAll(plat::NetConn c, const std::string& bytes) {
  size_t sent = 0;
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (sent < bytes.size() && Clock::now() < end) {
    const int64_t n = plat::Conn_Send(c, bytes.data() + sent, static_cast<int64_t>(bytes.size() - sent));
    if (n > 0) sent += static_cast<size_t>(n);
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return sent == bytes.size();
}

// A bare peer listening on a loopback address: it answers the first
// handshake of each connection with its own (peer id `id`) and `extra`,
// reads and drops the rest and keeps the connection.
class RawPeer {
 public:
  RawPeer(const std::string& ip, const std::array<uint8_t, 20>& info_hash, std::string id, std::string extra = "")
      : info_hash_(info_hash), id_(std::move(id)), extra_(std::move(extra)) {
    server_ = plat::Server_Open(0, plat::Net_InetAddr(ip));
    port_ = plat::Server_Port(server_);
    thread_ = std::thread([this] { Run(); });
  }
  ~RawPeer() {
    stop_ = true;
    thread_.join();
    plat::Server_Close(server_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  int closed() const { return closed_; }

 private:
  void Run() {
    std::map<plat::NetConn, std::string> got;
    while (!stop_) {
      const plat::NetServerEvent ev = plat::Server_Poll(server_, 10);
      if (ev.kind == plat::NetServerEventKind::Connect) {
        ++accepted_;
        got[ev.conn];
      } else if (ev.kind == plat::NetServerEventKind::Data) {
        char buf[65536];
        const int64_t n = plat::Conn_Receive(ev.conn, buf, sizeof buf);
        if (n <= 0) continue;
        std::string& in = got[ev.conn];
        const bool answered = in.size() >= 68;
        in.append(buf, static_cast<size_t>(n));
        if (!answered && in.size() >= 68) SendAll(ev.conn, Handshake(info_hash_, id_) + extra_);
      } else if (ev.kind == plat::NetServerEventKind::Closed) {
        ++closed_;
        got.erase(ev.conn);
      }
    }
  }

  std::array<uint8_t, 20> info_hash_;
  std::string id_, extra_;
  plat::NetServer server_ = 0;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, closed_{0};
  std::thread thread_;
};

const char* const kAlias = "127.0.0.9";  // another loopback address of ours

struct NetSelf : ::testing::Test {
  vktest::RealNetSide side;
  vktest::NetThreadDriver& net = side.net;
  plat::NetServer server = 0;
  uint16_t port = 0;
  std::mutex mu;
  std::map<std::string, int> requests;  // "ip:port" -> connects asked for

  void SetUp() override {
    ASSERT_TRUE(plat::Net_Init());
    ASSERT_TRUE(plat::Net_LoadEventFunctions());
    side.Wire("self");
    // Every address: 127.0.0.9 reaches us too.
    server = plat::Server_Open(0);
    ASSERT_NE(server, 0u);
    port = plat::Server_Port(server);
    vk::CoreState.ListenServer = server;
    {
      std::lock_guard<vk::Mutex> lock(vk::Settings.SettingsMutex);
      vk::Settings.Port = port;
    }
    auto sync = vk::CoreHooks.Peer_SyncTorrents;
    // Before the sync's pump starts them: every connect asked for since the
    // last one. After it: peers named "backing off" have just failed one.
    vk::CoreHooks.Peer_SyncTorrents = [this, sync](vk::NetContextRec& ctx, int64_t busiest, uint8_t mode) {
      {
        std::lock_guard<std::mutex> lock(mu);
        for (const vk::ConnectRequestRec& r : vk::NetShared.ConnectRequestList)
          if (r.Taken == 0) ++requests[r.IpText + ":" + std::to_string(r.Port)];
      }
      sync(ctx, busiest, mode);
      for (vk::NetTorrentRec& n : ctx.Torrents.Items)
        for (vk::PeerRec& p : n.Peers.Items)
          if (backing_off.count(p.IpText + ":" + std::to_string(p.Port)) && p.FailedConnects == 0 && !p.Conn) {
            p.FailedConnects = 1;
            p.LastConnectTime = ctx.Now;
            backing_off.erase(p.IpText + ":" + std::to_string(p.Port));
          }
    };
    net.Install();
  }

  void TearDown() override {
    net.Stop();
    vk::CoreState.ListenServer = 0;
    if (server) plat::Server_Close(server);
    side.Unwire();
  }

  std::set<std::string> backing_off;  // peers to start with a failed connect

  int Requests(const std::string& ip, uint16_t p) {
    std::lock_guard<std::mutex> lock(mu);
    return requests[ip + ":" + std::to_string(p)];
  }

  // Runs fn on the network copies while the network thread waits.
  template <class Fn>
  void WithNet(Fn&& fn) {
    vk::NetThreadHold hold;
    ASSERT_TRUE(hold.Held()) << "the network thread does not run";
    fn(vk::NetContext);
  }

  // Ticks (with a few I/O passes in each second) until done holds, at most
  // `seconds` ticks.
  bool TickUntil(const std::function<bool(vk::NetContextRec&)>& done, int seconds = 10) {
    for (int s = 0; s <= seconds; ++s) {
      bool ok = false;
      // The connects of a second finish within it on loopback; some slack.
      for (int look = 0; look < 20 && !ok; ++look) {
        WithNet([&](vk::NetContextRec& ctx) { ok = done(ctx); });
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (ok) return true;
      if (s < seconds) net.Tick(3);
    }
    return false;
  }

  static vk::PeerRec* PeerAt(vk::NetContextRec& ctx, const std::string& ip, uint16_t p) {
    for (vk::NetTorrentRec& n : ctx.Torrents.Items)
      for (vk::PeerRec& q : n.Peers.Items)
        if (q.IpText == ip && q.Port == p) return &q;
    return nullptr;
  }
  static bool IsSelf(vk::NetContextRec& ctx, const std::string& ip, uint16_t p) {
    return vk::Peer_IsSelfAddress(ctx, vk::Net_IpToLong(ip), p);
  }
  static std::string OwnId() { return vk::NetShared.OwnPeerIdText; }
};

// Whichever side finds it: our own listen port (before any handshake), a
// peer that answers with our own id, another address of ours (our handshake
// comes in to us). Afterwards the address is never tried again.
TEST_F(NetSelf, ConnectionToOurselvesIsClosedAndNeverTriedAgain) {
  struct Case {
    const char* name;
    bool echo;              // a bare peer answers with our own peer id
    const char* ip;         // else ourselves at this address and our port
  };
  const Case cases[] = {
      {"our own listen address and port", false, "127.0.0.1"},
      {"a peer that answers with our own id", true, "127.0.0.1"},
      {"another address of ours: our handshake comes in", false, kAlias},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 20> info_hash{};
    std::string key;
    {
      std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
      vk::Torrents.Clear();
      vk::TorrentRec& t = vktest::ListDownload(std::string("self ") + c.name);
      info_hash = t.Meta.InfoHash;
      key = t.Meta.InfoHashHex;
    }
    std::unique_ptr<RawPeer> echo;
    uint16_t at = port;
    if (c.echo) {
      echo = std::make_unique<RawPeer>(c.ip, info_hash, OwnId());
      at = echo->port();
    }
    {
      std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
      vktest::AddCandidate(vk::Torrents.Items.back(), c.ip, at);
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      requests.clear();
    }
    ASSERT_NO_FATAL_FAILURE(net.Start());
    ASSERT_TRUE(TickUntil([&](vk::NetContextRec& ctx) { return IsSelf(ctx, c.ip, at); }))
        << "the connection to ourselves was not found";
    // Closed on both sides, and nothing counted.
    ASSERT_TRUE(TickUntil([&](vk::NetContextRec& ctx) {
      vk::PeerRec* p = PeerAt(ctx, c.ip, at);
      return p && !p->Conn && ctx.Connections == 0 && ctx.PendingIncoming.empty();
    }, 3));
    WithNet([&](vk::NetContextRec& ctx) {
      vk::PeerRec* p = PeerAt(ctx, c.ip, at);
      ASSERT_TRUE(p);
      EXPECT_NE(p->Flags & vk::kPeerSelf, 0u);
      EXPECT_EQ(p->FailedConnects, 0) << "no failed connect";
      EXPECT_EQ(p->Reachable, 0) << "never a best peer";
      EXPECT_TRUE(ctx.BannedIps.empty()) << "no ban";
      EXPECT_EQ(ctx.Torrents.Items.front().ConnectedPeers, 0);
      EXPECT_EQ(ctx.Torrents.Items.front().Peers.size(), 1u) << "no record for our own incoming side";
      vktest::ExpectCountsAgree(ctx);
    });
    if (echo) {
      EXPECT_EQ(echo->accepted(), 1);
      for (int i = 0; i < 100 && echo->closed() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(echo->closed(), 1) << "our side did not close";
    }
    EXPECT_EQ(Requests(c.ip, at), 1);

    // Past every back-off of a plain disconnect; then a tracker names it again.
    for (int s = 0; s < 30; ++s) ASSERT_NO_FATAL_FAILURE(net.Tick());
    {
      std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
      vktest::AddCandidate(vk::Torrents.Items.back(), c.ip, at);
    }
    for (int s = 0; s < 30; ++s) ASSERT_NO_FATAL_FAILURE(net.Tick());
    EXPECT_EQ(Requests(c.ip, at), 1) << "ourselves was tried again";
    if (echo) { EXPECT_EQ(echo->accepted(), 1); }
    WithNet([&](vk::NetContextRec& ctx) {
      EXPECT_EQ(ctx.Torrents.Items.front().Peers.size(), 1u) << "the tracker's reply added a candidate";
    });
    net.Stop();
    vk::Core_EmptyConnectLists();
    vk::SharedClock.fetch_add(100);
  }
}

// Someone else connects to us with our own peer id: closed at once, no
// record, and the address it came from at our port is kept as ourselves.
TEST_F(NetSelf, IncomingHandshakeWithOurOwnIdIsClosed) {
  std::array<uint8_t, 20> info_hash{};
  {
    std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
    info_hash = vktest::ListDownload("incoming own id").Meta.InfoHash;
  }
  ASSERT_NO_FATAL_FAILURE(net.Start());
  ASSERT_NO_FATAL_FAILURE(net.Tick(3));
  const plat::NetConn c = plat::Tcp_Connect(plat::Net_InetAddr("127.0.0.1"), port);
  ASSERT_NE(c, 0u);
  ASSERT_TRUE(SendAll(c, Handshake(info_hash, OwnId())));
  std::string got;
  bool closed = false;
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (!closed && Clock::now() < end) {
    if (!plat::Conn_Readable(c, 50)) continue;
    char buf[4096];
    const int64_t n = plat::Conn_Receive(c, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    else closed = true;
  }
  plat::Conn_Close(c);
  EXPECT_TRUE(closed) << "the connection stays open";
  EXPECT_TRUE(got.empty()) << "it was answered";
  WithNet([&](vk::NetContextRec& ctx) {
    EXPECT_TRUE(ctx.Torrents.Items.front().Peers.empty()) << "a record for it";
    EXPECT_TRUE(IsSelf(ctx, "127.0.0.1", port));
    EXPECT_EQ(ctx.Connections, 0);
  });
}

// Tracker replies with ourselves at every position among real peers: the
// real peers are all connected with their own records, ourselves is marked
// and never connected, nothing miscounted. A real peer on our own address
// that is still backing off when our own handshake comes in keeps its
// record and port, and connects once its wait is over.
TEST_F(NetSelf, CandidateListsWithOurselvesAtEveryPosition) {
  struct Case {
    const char* name;
    const char* list;  // S ourselves at 127.0.0.1, X ourselves at the other address, A B real peers,
                       // a a real peer on our own address whose first connect has just failed
  };
  const Case cases[] = {
      {"ourselves alone", "S"},
      {"first", "SAB"},
      {"in the middle", "ASB"},
      {"last", "ABS"},
      {"our other address first", "XAB"},
      {"our other address last", "ABX"},
      {"behind a real peer on our address", "aX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 20> info_hash{};
    {
      std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
      vk::Torrents.Clear();
      info_hash = vktest::ListDownload(std::string("list ") + c.name).Meta.InfoHash;
    }
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<std::pair<std::string, uint16_t>> real, self;
    backing_off.clear();
    {
      std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
      vk::TorrentRec& t = vk::Torrents.Items.back();
      int k = 0;
      for (const char* s = c.list; *s; ++s) {
        std::string ip;
        uint16_t p = port;
        if (*s == 'S' || *s == 'X') {
          ip = *s == 'S' ? "127.0.0.1" : kAlias;
          self.emplace_back(ip, p);
        } else {
          ip = *s == 'a' ? "127.0.0.1" : "127.0.0." + std::to_string(20 + k);
          peers.push_back(std::make_unique<RawPeer>(ip, info_hash, "-RW0001-peer" + std::to_string(1000 + k) + "xxxx"));
          p = peers.back()->port();
          real.emplace_back(ip, p);
          if (*s == 'a') backing_off.insert(ip + ":" + std::to_string(p));
          ++k;
        }
        vktest::AddCandidate(t, ip, p);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      requests.clear();
    }
    ASSERT_NO_FATAL_FAILURE(net.Start());
    // Up to 25 s: a peer that starts backing off waits 20.
    const bool all = TickUntil(
        [&](vk::NetContextRec& ctx) {
          for (const auto& [ip, p] : real) {
            vk::PeerRec* q = PeerAt(ctx, ip, p);
            if (!q || !q->Conn || !q->HandshakeDone) return false;
          }
          for (const auto& [ip, p] : self)
            if (!IsSelf(ctx, ip, p)) return false;
          return true;
        },
        25);
    WithNet([&](vk::NetContextRec& ctx) {
      vk::NetTorrentRec& n = ctx.Torrents.Items.front();
      std::string dump;
      for (const vk::PeerRec& q : n.Peers.Items)
        dump += "\n  " + q.IpText + ":" + std::to_string(q.Port) + " conn=" + std::to_string(q.Conn != 0) +
                " kind=" + std::to_string(q.ConnKind) + " flags=" + std::to_string(q.Flags) + " id=" + q.PeerIdText;
      EXPECT_TRUE(all) << "not every real peer connected, or ourselves not found:" << dump;
      EXPECT_EQ(n.ConnectedPeers, static_cast<int32_t>(real.size())) << dump;
      for (const auto& [ip, p] : self) {
        vk::PeerRec* q = PeerAt(ctx, ip, p);
        ASSERT_TRUE(q) << ip;
        EXPECT_EQ(q->Conn, 0u) << ip;
        EXPECT_NE(q->Flags & vk::kPeerSelf, 0u) << ip;
        EXPECT_EQ(q->FailedConnects, 0) << ip;
      }
      for (const vk::PeerRec& q : n.Peers.Items)
        EXPECT_NE(q.PeerIdText, OwnId()) << "a record speaks with our own id:" << dump;
      EXPECT_EQ(n.Peers.size(), real.size() + self.size()) << dump;
      vktest::ExpectCountsAgree(ctx);
    });
    for (const auto& [ip, p] : self) EXPECT_LE(Requests(ip, p), 1) << ip;
    for (const auto& rp : peers) EXPECT_EQ(rp->accepted(), 1);
    net.Stop();
    vk::Core_EmptyConnectLists();
    peers.clear();
    vk::SharedClock.fetch_add(100);
  }
}

// Peer exchange that names us adds no candidate once we know the address.
TEST_F(NetSelf, PeerExchangeNamingUsAddsNoCandidate) {
  std::array<uint8_t, 20> info_hash{};
  {
    std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
    vktest::AddCandidate(vktest::ListDownload("pex first"), "127.0.0.1", port);  // finds ourselves
    info_hash = vktest::ListDownload("pex second").Meta.InfoHash;
  }
  const std::string pex = "d5:added18:" + Compact("127.0.0.1", port) + Compact(kAlias, 7) + Compact("127.0.0.40", 6881) + "e";
  RawPeer a("127.0.0.30", info_hash, "-RW0001-exchange0000",
            Extended(0, "d1:md6:ut_pexi1ee1:pi0e1:v3:rawe") + Extended(1, pex));
  ASSERT_NO_FATAL_FAILURE(net.Start());
  ASSERT_TRUE(TickUntil([&](vk::NetContextRec& ctx) { return IsSelf(ctx, "127.0.0.1", port); }));
  {
    std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
    vktest::AddCandidate(vk::Torrents.Items.back(), "127.0.0.30", a.port());
  }
  ASSERT_TRUE(TickUntil([&](vk::NetContextRec& ctx) { return PeerAt(ctx, "127.0.0.40", 6881) != nullptr; }))
      << "the exchange did not arrive";
  WithNet([&](vk::NetContextRec& ctx) {
    vk::NetTorrentRec& second = ctx.Torrents.Items.back();
    for (const vk::PeerRec& q : second.Peers.Items)
      EXPECT_FALSE(q.IpText == "127.0.0.1" && q.Port == port) << "ourselves became a candidate";
    EXPECT_NE(PeerAt(ctx, kAlias, 7), nullptr) << "an address not known as ours is taken";
  });
}

}  // namespace
