// The whole network side of the client, headless, against real peers on
// loopback: python3-libtorrent sessions, raw listeners and a scripted
// hostile peer run by tests/interop/peerloop_agent.py, which starts this
// binary (tests/interop/peerloop.cmake) and takes its orders over a control
// connection. Our side is the real network thread (Core_RunNetwork) over
// torrents listed by Torrent_Add, with the real hooks, a listen server on
// 127.0.0.1 and SharedClock moved by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/ConnectPump.h"
#include "core/Core.h"
#include "core/Main.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "core/TorrentFiles.h"
#include "core/TorrentInfo.h"
#include "core/TorrentTrackers.h"
#include "peer/BlockPeer.h"
#include "peer/Peer.h"
#include "peer/Peer_IO.h"
#include "peer/ut_pex.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/time.h"
#include "NetThreadDriver.h"
#include "test_util.h"
#include "tracker/Tracker_IO.h"
#include "transfer/Peer_Torrent.h"

namespace {

using Clock = std::chrono::steady_clock;
using Reply = std::map<std::string, std::string>;

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

int FromHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(FromHexDigit(hex[i]) * 16 + FromHexDigit(hex[i + 1])));
  return out;
}

std::string Unquote(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && FromHexDigit(s[i + 1]) >= 0 && FromHexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(FromHexDigit(s[i + 1]) * 16 + FromHexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

int64_t Num(const Reply& r, const std::string& key) {
  auto it = r.find(key);
  return it == r.end() ? -1 : std::atoll(it->second.c_str());
}

std::string Text(const Reply& r, const std::string& key) {
  auto it = r.find(key);
  return it == r.end() ? std::string() : it->second;
}

// The line-based control connection to the agent.
class AgentLink {
 public:
  ~AgentLink() { plat::Conn_Close(conn_); }
  bool Open(uint16_t port) {
    conn_ = plat::Tcp_Connect(plat::Net_InetAddr("127.0.0.1"), port);
    return conn_ != 0;
  }
  // The reply's key=value words; "error" holds the text of an "err" reply
  // or of a broken link.
  Reply Call(const std::string& line) {
    const std::string out = line + "\n";
    for (size_t sent = 0; sent < out.size();) {
      const int64_t n = plat::Conn_Send(conn_, out.data() + sent, static_cast<int64_t>(out.size() - sent));
      if (n <= 0) return {{"error", "link lost"}};
      sent += static_cast<size_t>(n);
    }
    std::string got;
    for (;;) {
      const size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        got = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        break;
      }
      char buf[4096];
      const int64_t n = plat::Conn_Receive(conn_, buf, sizeof buf);
      if (n <= 0) return {{"error", "link lost"}};
      pending_.append(buf, static_cast<size_t>(n));
    }
    Reply r;
    if (got.rfind("ok", 0) != 0) {
      r["error"] = got;
      return r;
    }
    size_t pos = 2;
    while (pos < got.size()) {
      while (pos < got.size() && got[pos] == ' ') ++pos;
      const size_t end = std::min(got.find(' ', pos), got.size());
      const std::string word = got.substr(pos, end - pos);
      const size_t eq = word.find('=');
      if (eq != std::string::npos) r[word.substr(0, eq)] = Unquote(word.substr(eq + 1));
      pos = end;
    }
    return r;
  }
  // Call that must succeed.
  Reply Do(const std::string& line) {
    Reply r = Call(line);
    EXPECT_EQ(r.count("error"), 0u) << line << ": " << Text(r, "error");
    return r;
  }

 private:
  plat::NetConn conn_ = 0;
  std::string pending_;
};

// One lt peer as the agent lists it.
struct LtPeer {
  std::string ip;
  int port = 0;
  std::string client;
  bool pex = false;
};

std::vector<LtPeer> PeersOf(const Reply& r) {
  std::vector<LtPeer> out;
  for (int64_t k = 0; k < Num(r, "n"); ++k) {
    const std::string e = Text(r, "peer" + std::to_string(k));
    LtPeer p;
    const size_t colon = e.find(':'), bar1 = e.find('|'), bar2 = e.find('|', bar1 + 1);
    if (colon == std::string::npos || bar1 == std::string::npos || bar2 == std::string::npos) continue;
    p.ip = e.substr(0, colon);
    p.port = std::atoi(e.substr(colon + 1, bar1 - colon - 1).c_str());
    p.client = e.substr(bar1 + 1, bar2 - bar1 - 1);
    p.pex = e.substr(bar2 + 1, 1) == "1";
    out.push_back(p);
  }
  return out;
}

// A torrent made by the agent, as we list it.
struct LoopTorrent {
  std::string name;
  std::string key;  // info-hash text
  int64_t pieces = 0;
};

// The messages after a 68-byte handshake: (id, payload) until the bytes end;
// id -1 for a keep-alive.
std::vector<std::pair<int, std::string>> Messages(const std::string& bytes, size_t from) {
  std::vector<std::pair<int, std::string>> out;
  size_t at = from;
  while (at + 4 <= bytes.size()) {
    const uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24 |
                       static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8 |
                       static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
    if (at + 4 + n > bytes.size()) break;
    if (n == 0)
      out.emplace_back(-1, std::string());
    else
      out.emplace_back(static_cast<uint8_t>(bytes[at + 4]), bytes.substr(at + 5, n - 1));
    at += 4 + n;
  }
  return out;
}

struct PeerLoop : ::testing::Test {
  AgentLink agent;
  std::string work;       // the agent's folder, host form
  std::string work_prog;  // the same in program form
  plat::NetServer server = 0;
  uint16_t port = 0;
  vktest::RealNetSide side;
  vktest::NetThreadDriver& net = side.net;

  void SetUp() override {
    const char* dir = Env("VORLIK_PEERLOOP_DIR");
    const char* ctl = Env("VORLIK_PEERLOOP_CTL");
    if (!dir || !ctl) GTEST_SKIP() << "run by tests/interop/peerloop.cmake";
    ASSERT_TRUE(plat::Net_Init());
    ASSERT_TRUE(plat::Net_LoadEventFunctions());
    ASSERT_TRUE(agent.Open(static_cast<uint16_t>(std::atoi(ctl)))) << "no agent";
    work = dir;
    work_prog = vktest::HostPath(work);

    side.Wire("peerloop");
    server = plat::Server_Open(0, plat::Net_InetAddr("127.0.0.1"));
    ASSERT_NE(server, 0u);
    port = plat::Server_Port(server);
    vk::CoreState.ListenServer = server;
    {
      std::lock_guard<vk::Mutex> lock(vk::Settings.SettingsMutex);
      vk::Settings.Port = port;
    }
    net.Install();
  }

  void TearDown() override {
    net.Stop();
    if (server) plat::Server_Close(server);
    vk::CoreState.ListenServer = 0;
    side.Unwire();
  }

  // --- our side ----------------------------------------------------------------

  // A torrent of the agent ("make"), listed through Torrent_Add: with seed,
  // over a copy of the agent's data (checked against the hashes), else over
  // an empty folder.
  LoopTorrent List(const std::string& name, int64_t size, int32_t piece, bool seed) {
    LoopTorrent t;
    t.name = name;
    Reply made = agent.Do("make " + name + " " + std::to_string(size) + " " + std::to_string(piece));
    t.key = Text(made, "hash");
    t.pieces = Num(made, "pieces");
    const std::string folder = work + "/ours-" + name;
    if (seed) agent.Do("copy " + name + " " + folder);
    else EXPECT_TRUE(plat::Dir_Create(vktest::HostPath(folder)));
    vk::TorrentMetaRec meta;
    std::vector<uint8_t> raw;
    EXPECT_EQ(vk::TorrentFiles_LoadTorrentFile(vktest::HostPath(Text(made, "torrent")), meta, &raw), 1);
    EXPECT_EQ(meta.InfoHashHex, t.key);
    uint8_t lock_failed = 0;
    EXPECT_EQ(vk::Torrent_Add(vktest::HostPath(folder) + "\\" + name + ".bin", "", 0, 1, meta.TotalLength, meta,
                              "test", raw.data(), static_cast<int32_t>(raw.size()), lock_failed),
              1);
    std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
    vk::TorrentRec* r = Record(t.key);
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(r->State, seed ? vk::kStateSeeding : vk::kStateDownloading) << name;
    }
    return t;
  }

  // TorrentListMutex held.
  vk::TorrentRec* Record(const std::string& key) {
    for (vk::TorrentRec& r : vk::Torrents.Items)
      if (r.Meta.InfoHashHex == key) return &r;
    return nullptr;
  }

  // A tracker candidate for the torrent; the next second makes it a peer.
  void AddCandidate(const LoopTorrent& t, const std::string& ip, int64_t peer_port) {
    std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
    vk::TorrentRec* r = Record(t.key);
    ASSERT_TRUE(r);
    vk::PeerCandidateRec c;
    c.IpText = ip;
    c.Ip = vk::Net_IpToLong(ip);
    c.Port = static_cast<uint16_t>(peer_port);
    c.TierId = 0;
    c.IsNew = 1;
    r->Swarm.PeerCandidates.push_back(c);
    r->Swarm.NewCandidates = 1;
  }

  void SetLimits(const LoopTorrent& t, int32_t down, int32_t up) {
    std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
    vk::TorrentRec* r = Record(t.key);
    ASSERT_TRUE(r);
    r->Stats.DownLimit = down;
    r->Stats.UpLimit = up;
  }

  void Start() { net.Start(); }
  void Stop() { net.Stop(); }
  // One second on the shared clock, back once the network thread has done
  // that second's work.
  void Tick() { net.Tick(); }

  // Runs fn on the network copies while the network thread waits at its
  // hold point.
  template <class Fn>
  void WithNet(Fn&& fn) {
    vk::NetThreadHold hold;
    ASSERT_TRUE(hold.Held()) << "the network thread does not run";
    fn(vk::NetContext);
  }

  // Polls done (under the hold) until it holds or the time is up; with
  // tick_ms, one more second passes every tick_ms of waiting.
  bool Until(const std::function<bool(vk::NetContextRec&)>& done, int seconds_max = 20, int tick_ms = 0) {
    const auto end = Clock::now() + std::chrono::seconds(seconds_max);
    auto next_tick = Clock::now() + std::chrono::milliseconds(tick_ms);
    while (Clock::now() < end) {
      bool ok = false;
      {
        vk::NetThreadHold hold;
        if (!hold.Held()) return false;
        ok = done(vk::NetContext);
      }
      if (ok) return true;
      if (tick_ms > 0 && Clock::now() >= next_tick) {
        Tick();
        next_tick = Clock::now() + std::chrono::milliseconds(tick_ms);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return false;
  }

  // Polls an agent reply until ok(reply) or the time is up.
  bool AgentUntil(const std::string& line, const std::function<bool(const Reply&)>& ok, int seconds_max = 20,
                  int tick_ms = 0) {
    const auto end = Clock::now() + std::chrono::seconds(seconds_max);
    auto next_tick = Clock::now() + std::chrono::milliseconds(tick_ms);
    while (Clock::now() < end) {
      const Reply r = agent.Do(line);
      if (r.count("error")) return false;
      if (ok(r)) return true;
      if (tick_ms > 0 && Clock::now() >= next_tick) {
        Tick();
        next_tick = Clock::now() + std::chrono::milliseconds(tick_ms);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return false;
  }

  static vk::NetTorrentRec* Copy(vk::NetContextRec& ctx, const LoopTorrent& t) {
    for (vk::NetTorrentRec& n : ctx.Torrents.Items)
      if (n.Key == t.key) return &n;
    return nullptr;
  }

  static vk::PeerRec* PeerAt(vk::NetTorrentRec* n, const std::string& ip, int64_t peer_port = -1) {
    if (!n) return nullptr;
    for (vk::PeerRec& p : n->Peers.Items)
      if (p.IpText == ip && (peer_port < 0 || p.Port == peer_port)) return &p;
    return nullptr;
  }

  static void ExpectCountsAgree(vk::NetContextRec& ctx) { vktest::ExpectCountsAgree(ctx); }

  // Our peers of a torrent, for failure messages.
  std::string Dump(const LoopTorrent& t) {
    std::string out;
    WithNet([&](vk::NetContextRec& ctx) {
      vk::NetTorrentRec* n = Copy(ctx, t);
      if (!n) {
        out = "no copy";
        return;
      }
      for (const vk::PeerRec& p : n->Peers.Items)
        out += "\n  " + p.IpText + ":" + std::to_string(p.Port) + " conn=" + std::to_string(p.Conn != 0) +
               " kind=" + std::to_string(p.ConnKind) + " flags=" + std::to_string(p.Flags) +
               " ut_pex=" + std::to_string(p.UtPexId) + " choking=" + std::to_string(p.AmChoking) +
               " interested=" + std::to_string(p.PeerInterested) + " up=" + std::to_string(p.TotalUp) +
               " down=" + std::to_string(p.TotalDown) + " id=" + p.PeerIdText + " client=" + p.ClientText;
    });
    return out;
  }
};

// --- peer exchange both ways ------------------------------------------------------

TEST_F(PeerLoop, PexBothWaysWithLibtorrent) {
  const LoopTorrent t = List("pex", 2 << 20, 65536, true);
  // A downloads slowly, so that it stays a leecher that wants more peers.
  const int64_t port_a = Num(agent.Do("session A 127.0.0.2"), "port");
  const int64_t port_c = Num(agent.Do("session C 127.0.0.3"), "port");
  const int64_t port_d = Num(agent.Do("session D 127.0.0.4"), "port");
  agent.Do("add A pex leech 20000");
  agent.Do("add C pex seed");
  agent.Do("add D pex leech 20000");
  ASSERT_NO_FATAL_FAILURE(Start());

  agent.Do("connect A pex 127.0.0.1 " + std::to_string(port));
  agent.Do("connect A pex 127.0.0.4 " + std::to_string(port_d));

  // libtorrent's ut_pex reaches us: A names D, whom we never heard of.
  ASSERT_TRUE(Until([&](vk::NetContextRec& ctx) {
    vk::PeerRec* d = PeerAt(Copy(ctx, t), "127.0.0.4", port_d);
    return d && (d->Flags & vk::kPeerFromPex) != 0;
  })) << "no peer record learned from libtorrent's peer exchange; ours:" << Dump(t)
       << "\nA: " << Text(agent.Do("alerts A"), "text") << "\nD: " << Text(agent.Do("alerts D"), "text");
  WithNet([&](vk::NetContextRec& ctx) {
    vk::NetTorrentRec* n = Copy(ctx, t);
    vk::PeerRec* a = PeerAt(n, "127.0.0.2");
    ASSERT_TRUE(a);
    EXPECT_NE(a->Conn, 0u);
    EXPECT_EQ(a->ConnKind, vk::kConnIncoming);
    EXPECT_EQ(a->Port, port_a) << "the listen port from A's extension handshake";
    EXPECT_NE(a->UtPexId, 0) << "A announced ut_pex";
    EXPECT_NE(a->Flags & vk::kPeerIncoming, 0u) << "A connected to us itself";
    // D learns us from A and may connect and name A before we get here: that
    // only marks A's record as named by peer exchange, it makes no second one.
    EXPECT_EQ(std::count_if(n->Peers.begin(), n->Peers.end(),
                            [&](const vk::PeerRec& p) { return p.IpText == "127.0.0.2" && p.Port == port_a; }),
              1)
        << "A has more than one record";
    EXPECT_EQ(PeerAt(n, "127.0.0.3"), nullptr) << "C is not known to us yet";
  });
  for (const LtPeer& p : PeersOf(agent.Do("peers A pex"))) EXPECT_NE(p.ip, "127.0.0.3") << "A knows C already";

  // Sixty seconds without an exchange; in the 61st, C comes from a tracker
  // and goes out with the exchange of that second.
  for (int i = 0; i < 60; ++i) ASSERT_NO_FATAL_FAILURE(Tick());
  WithNet([&](vk::NetContextRec& ctx) { EXPECT_EQ(PeerAt(Copy(ctx, t), "127.0.0.3"), nullptr); });
  for (const LtPeer& p : PeersOf(agent.Do("peers A pex"))) EXPECT_NE(p.ip, "127.0.0.3");
  AddCandidate(t, "127.0.0.3", port_c);
  ASSERT_NO_FATAL_FAILURE(Tick());
  WithNet([&](vk::NetContextRec& ctx) {
    vk::PeerRec* c = PeerAt(Copy(ctx, t), "127.0.0.3", port_c);
    ASSERT_TRUE(c) << "the candidate became no peer";
    EXPECT_EQ(c->Flags & vk::kPeerPexNew, 0u) << "C was not collected for the exchange";
  });

  // Ours reaches libtorrent: A learns C from us and connects to it.
  LtPeer seen;
  EXPECT_TRUE(AgentUntil("peers A pex", [&](const Reply& r) {
    for (const LtPeer& p : PeersOf(r))
      if (p.ip == "127.0.0.3" && p.port == port_c) {
        seen = p;
        return true;
      }
    return false;
  })) << "libtorrent never connected to the peer we announced";
  EXPECT_TRUE(seen.pex) << "libtorrent has C from somewhere else than peer exchange";
}

// --- names and handshake bytes --------------------------------------------------------

TEST_F(PeerLoop, LibtorrentNamesUsAndOurHandshakesAreExact) {
  const LoopTorrent t = List("names", 1 << 20, 65536, true);
  ASSERT_EQ(t.pieces, 16);
  agent.Do("session A 127.0.0.2");
  // Slowed down: a leecher that completes the 1 MiB at once drops us (two
  // seeds part) before its peer list is looked at.
  agent.Do("add A names leech 16384");
  const int64_t port_l = Num(agent.Do("listen L 127.0.0.5 names"), "port");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(vk::NetShared.OwnPeerIdText.substr(0, 8), "-vk1440-");
  const std::string own_id(reinterpret_cast<const char*>(vk::NetShared.OwnPeerId.data()), 20);
  ASSERT_EQ(own_id, vk::NetShared.OwnPeerIdText);

  std::string reserved("\0\0\0\0\0\x10\0\0", 8);
  const std::string expected_handshake = std::string("\x13" "BitTorrent protocol") + reserved + Unhex(t.key) + own_id;
  const std::string ext_payload =
      "d1:ei0e1:md6:ut_pexi1ee1:pi" + std::to_string(port) + "e4:reqqi500e1:v18:Vorlik 1.4.4 (x64)e";
  const std::string bitfield("\xff\xff", 2);

  // libtorrent names us after our extension handshake.
  agent.Do("connect A names 127.0.0.1 " + std::to_string(port));
  std::string client;
  EXPECT_TRUE(AgentUntil("peers A names", [&](const Reply& r) {
    for (const LtPeer& p : PeersOf(r))
      if (p.ip == "127.0.0.1" && p.port == port && !p.client.empty()) client = p.client;
    return client.rfind("Vorlik", 0) == 0;
  })) << "libtorrent shows our connection as \"" << client << "\"\npeers: " << Text(agent.Do("peers A names"), "n")
       << "\nA: " << Text(agent.Do("alerts A"), "text") << Dump(t);
  EXPECT_EQ(client.rfind("Vorlik 1.4.4", 0), 0u) << client;
  // And we name it from its extension handshake.
  EXPECT_TRUE(Until([&](vk::NetContextRec& ctx) {
    vk::PeerRec* a = PeerAt(Copy(ctx, t), "127.0.0.2");
    return a && a->ClientText.rfind("libtorrent", 0) == 0;
  })) << "libtorrent's \"v\" did not reach our peer record";

  // Incoming: handshake, bitfield, extension handshake.
  {
    const Reply r = agent.Do("dial 127.0.0.6 " + std::to_string(port) + " names ext");
    const std::string got = Unhex(Text(r, "got"));
    ASSERT_GE(got.size(), 68u);
    EXPECT_EQ(got.substr(0, 68), expected_handshake);
    const auto m = Messages(got, 68);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].first, vk::kMsgBitfield);
    EXPECT_EQ(m[0].second, bitfield);
    EXPECT_EQ(m[1].first, vk::kMsgExtended);
    EXPECT_EQ(m[1].second, std::string(1, '\0') + ext_payload);
  }

  // Outgoing: our handshake first; after the listener's, the extension
  // handshake, then the bitfield.
  AddCandidate(t, "127.0.0.5", port_l);
  std::string first;
  EXPECT_TRUE(AgentUntil(
      "listener L",
      [&](const Reply& r) {
        first = Unhex(Text(r, "first"));
        return Messages(first, 68).size() >= 2;
      },
      20, 300))
      << "we never connected to the listener";
  ASSERT_GE(first.size(), 68u);
  EXPECT_EQ(first.substr(0, 68), expected_handshake);
  const auto m = Messages(first, 68);
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[0].first, vk::kMsgExtended);
  EXPECT_EQ(m[0].second, std::string(1, '\0') + ext_payload);
  EXPECT_EQ(m[1].first, vk::kMsgBitfield);
  EXPECT_EQ(m[1].second, bitfield);
}

// --- rate limits --------------------------------------------------------------------------

// We seed one torrent to a libtorrent leecher and download another from a
// libtorrent seed; over ten seconds of the shared clock, in step with real
// time, both stay within 10% of their limits.
void MeasureRates(PeerLoop& f, bool global, int32_t up_limit, int32_t down_limit) {
  const LoopTorrent up = f.List("rate_up", 8 << 20, 262144, true);
  const LoopTorrent down = f.List("rate_down", 8 << 20, 262144, false);
  if (global) {
    vk::GlobalUpLimit = up_limit;
    vk::GlobalDownLimit = down_limit;
  } else {
    f.SetLimits(up, 0, up_limit);
    f.SetLimits(down, down_limit, 0);
  }
  f.agent.Do("session L 127.0.0.2");
  f.agent.Do("add L rate_up leech");
  f.agent.Do("session S 127.0.0.3");
  f.agent.Do("add S rate_down seed");
  ASSERT_NO_FATAL_FAILURE(f.Start());
  // A copy takes its torrent's limits at its first step, a second after it
  // was made; the peers come after that.
  ASSERT_NO_FATAL_FAILURE(f.Tick());
  f.agent.Do("connect L rate_up 127.0.0.1 " + std::to_string(f.port));
  f.agent.Do("connect S rate_down 127.0.0.1 " + std::to_string(f.port));

  // Seconds in step with real time.
  auto next = Clock::now();
  auto tick = [&] {
    next += std::chrono::seconds(1);
    std::this_thread::sleep_until(next);
    f.Tick();
  };
  // The connections' byte counters of both libtorrent ends: the same peers
  // all through (a reconnect would restart them and fail the window).
  auto sent_total = [&] { return Num(f.agent.Do("status L rate_up"), "pdown"); };
  auto got_total = [&] { return Num(f.agent.Do("status S rate_down"), "pup"); };
  int warm = 0;
  for (; warm < 15; ++warm) {
    ASSERT_NO_FATAL_FAILURE(tick());
    if (sent_total() > 0 && got_total() > 0) break;
  }
  ASSERT_LT(warm, 15) << "no data moved, or a transfer was over at once" << f.Dump(up) << f.Dump(down);
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(tick());
  // Each second's budget goes out right after its refill: the counters are
  // read at the end of a second, just before the next refill, when that
  // second's burst has had the whole second to arrive. Ten refills lie
  // between the two readings.
  auto end_of_second = [&] {
    next += std::chrono::seconds(1);
    std::this_thread::sleep_until(next);
  };
  end_of_second();
  const int64_t up0 = sent_total();
  const int64_t down0 = got_total();
  ASSERT_NO_FATAL_FAILURE(f.Tick());
  for (int i = 0; i < 9; ++i) ASSERT_NO_FATAL_FAILURE(tick());
  end_of_second();
  const double sent = static_cast<double>(sent_total() - up0);
  const double got = static_cast<double>(got_total() - down0);
  EXPECT_EQ(Num(f.agent.Do("status L rate_up"), "seeding"), 0) << "the leecher finished: the window saw an idle end";
  EXPECT_NEAR(sent, 10.0 * up_limit, 1.0 * up_limit)
      << "upload over 10 s, limit " << up_limit << " B/s" << f.Dump(up) << "\nL: " << Text(f.agent.Do("alerts L"), "text");
  EXPECT_NEAR(got, 10.0 * down_limit, 1.0 * down_limit)
      << "download over 10 s, limit " << down_limit << " B/s" << f.Dump(down) << "\nS: "
      << Text(f.agent.Do("alerts S"), "text");
  // Our side saw the same traffic in its torrent counters.
  f.WithNet([&](vk::NetContextRec& ctx) {
    int64_t ours_up = 0, ours_down = 0;
    if (vk::NetTorrentRec* n = PeerLoop::Copy(ctx, up))
      for (const vk::PeerRec& p : n->Peers.Items) ours_up += p.TotalUp;
    if (vk::NetTorrentRec* n = PeerLoop::Copy(ctx, down))
      for (const vk::PeerRec& p : n->Peers.Items) ours_down += p.TotalDown;
    EXPECT_GE(ours_up, static_cast<int64_t>(sent));
    EXPECT_GE(ours_down, static_cast<int64_t>(got));
  });
}

TEST_F(PeerLoop, GlobalRateLimitsHoldOverTenSeconds) { MeasureRates(*this, true, 204800, 204800); }

TEST_F(PeerLoop, TorrentRateLimitsHoldOverTenSeconds) { MeasureRates(*this, false, 163840, 245760); }

// --- banned and filtered addresses -------------------------------------------------------

TEST_F(PeerLoop, BannedAndFilteredAddressesGetNoConnection) {
  const LoopTorrent t = List("blk", 1 << 20, 65536, false);
  const int64_t port_ban = Num(agent.Do("listen B 127.0.0.2 blk"), "port");
  const int64_t port_flt = Num(agent.Do("listen F 127.0.0.3 blk"), "port");
  const int64_t port_ok = Num(agent.Do("listen K 127.0.0.6 blk"), "port");
  {
    std::lock_guard<vk::Mutex> lock(vk::Settings.SettingsMutex);
    vk::Settings.BanList.push_back(vk::BanRec{vk::Net_IpToLong("127.0.0.2"), vk::SharedClock.load(), 0});
    vk::Settings.BanListChanged = 1;
    const int32_t f = vk::Net_IpToLong("127.0.0.3");
    vk::Settings.IpFilterList.push_back(vk::IpFilterRangeRec{f, f, "test", 0});
    vk::Settings.IP_Filter = 1;
    vk::Settings.IpFilterChanged = 1;
  }
  AddCandidate(t, "127.0.0.2", port_ban);
  AddCandidate(t, "127.0.0.3", port_flt);
  AddCandidate(t, "127.0.0.6", port_ok);
  ASSERT_NO_FATAL_FAILURE(Start());

  auto accepts = [&](const char* lid) { return Num(agent.Do(std::string("listener ") + lid), "accepts"); };
  ASSERT_TRUE(AgentUntil("listener K", [](const Reply& r) { return Num(r, "accepts") >= 1; }, 20, 200))
      << "not even the allowed address got a connection";
  // A few more seconds of connect attempts.
  for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(Tick());
  EXPECT_EQ(accepts("B"), 0) << "we connected to a banned address";
  EXPECT_EQ(accepts("F"), 0) << "we connected to a filtered address";
  WithNet([&](vk::NetContextRec& ctx) {
    vk::NetTorrentRec* n = Copy(ctx, t);
    for (const char* ip : {"127.0.0.2", "127.0.0.3"}) {
      vk::PeerRec* p = PeerAt(n, ip);
      ASSERT_TRUE(p) << ip;
      EXPECT_EQ(p->Conn, 0u) << ip;
      EXPECT_EQ(p->FailedConnects, 0) << ip << ": a connect was tried";
    }
    for (const auto& r : vk::NetShared.ConnectRequestList) EXPECT_TRUE(r.IpText == "127.0.0.6") << r.IpText;
  });

  // Incoming: closed before a byte of ours.
  auto dial = [&](const std::string& ip) { return agent.Do("dial " + ip + " " + std::to_string(port) + " blk"); };
  for (const char* ip : {"127.0.0.2", "127.0.0.3"}) {
    const Reply r = dial(ip);
    EXPECT_EQ(Num(r, "closed"), 1) << ip;
    EXPECT_EQ(Text(r, "got"), "") << ip << " got an answer";
  }
  const std::string answer = Unhex(Text(dial("127.0.0.7"), "got"));
  ASSERT_GE(answer.size(), 68u) << "the allowed address got no handshake";
  EXPECT_EQ(answer.substr(28, 20), Unhex(t.key));
  WithNet([&](vk::NetContextRec& ctx) {
    for (const char* ip : {"127.0.0.2", "127.0.0.3"})
      for (const vk::PeerRec& p : Copy(ctx, t)->Peers.Items)
        EXPECT_FALSE(p.IpText == ip && p.Conn != 0) << ip;
    ExpectCountsAgree(ctx);
  });

  // The ban alone held the connect back: lifted, it happens; banned again,
  // the connection goes.
  {
    std::lock_guard<vk::Mutex> lock(vk::Settings.SettingsMutex);
    vk::Settings.BanList.clear();
    vk::Settings.BanListChanged = 2;
  }
  EXPECT_TRUE(AgentUntil("listener B", [](const Reply& r) { return Num(r, "accepts") >= 1; }, 20, 200))
      << "no connect once the ban was lifted";
  EXPECT_TRUE(Until([&](vk::NetContextRec& ctx) {
    vk::PeerRec* p = PeerAt(Copy(ctx, t), "127.0.0.2");
    return p && p->Conn != 0;
  }, 10, 200));
  {
    std::lock_guard<vk::Mutex> lock(vk::Settings.SettingsMutex);
    vk::Settings.BanList.push_back(vk::BanRec{vk::Net_IpToLong("127.0.0.2"), vk::SharedClock.load(), 0});
    vk::Settings.BanListChanged = 1;
  }
  EXPECT_TRUE(AgentUntil("listener B", [](const Reply& r) { return Num(r, "closed") >= 1; }, 10, 200))
      << "a new ban left the connection open";
  const int64_t ban_accepts = accepts("B");

  // The same for the filter: switched off, the connect happens; a newly
  // installed filter drops the connection.
  {
    std::lock_guard<vk::Mutex> lock(vk::Settings.SettingsMutex);
    vk::Settings.IP_Filter = 0;
  }
  EXPECT_TRUE(AgentUntil("listener F", [](const Reply& r) { return Num(r, "accepts") >= 1; }, 20, 200))
      << "no connect with the filter switched off";
  EXPECT_TRUE(Until([&](vk::NetContextRec& ctx) {
    vk::PeerRec* p = PeerAt(Copy(ctx, t), "127.0.0.3");
    return p && p->Conn != 0;
  }, 10, 200));
  {
    std::lock_guard<vk::Mutex> lock(vk::Settings.SettingsMutex);
    vk::Settings.IP_Filter = 1;
    vk::Settings.IpFilterChanged = 1;
  }
  EXPECT_TRUE(AgentUntil("listener F", [](const Reply& r) { return Num(r, "closed") >= 1; }, 10, 200))
      << "a new filter left the connection open";
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(Tick());
  EXPECT_EQ(accepts("B"), ban_accepts) << "we connected again to the banned address";
  for (const char* ip : {"127.0.0.2", "127.0.0.3"}) EXPECT_EQ(Text(dial(ip), "got"), "") << ip;
  WithNet([&](vk::NetContextRec& ctx) { ExpectCountsAgree(ctx); });
}

// --- every worker thread at once ----------------------------------------------------------

// The program's own threads, started and ended as the program does it: the
// GUI service thread owns the clock (real seconds) and starts the tracker
// and peer-information threads, the network thread downloads from a
// libtorrent seed, the tracker thread announces to a closed port, the
// peer-information thread names the seed's address, and this thread plays
// the window: it adds the peer and reads the records. Then the shut-down
// sequence ends them all.
TEST_F(PeerLoop, AllWorkerThreadsDownloadAndShutDown) {
  vk::SharedClock = plat::Time_LocalNow();
  const vk::MainFoldersRec saved_folders = vk::MainFolders;
  vk::MainFolders = vk::Main_FoldersOf(vktest::HostPath(work) + "\\vorlik.exe");
  const LoopTorrent t = List("threads", 4 << 20, 65536, false);
  // A port where nothing listens, for the tracker.
  plat::NetServer probe = plat::Server_Open(0, plat::Net_InetAddr("127.0.0.1"));
  ASSERT_NE(probe, 0u);
  const std::string url = "http://127.0.0.1:" + std::to_string(plat::Server_Port(probe)) + "/announce";
  plat::Server_Close(probe);
  {
    std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
    vk::TorrentRec* r = Record(t.key);
    ASSERT_TRUE(r);
    r->Meta.AnnounceList.push_back(vk::TierUrlsRec{{url}});
    ASSERT_EQ(vk::Torrent_SyncTrackerList(*r), 1);
  }
  const int64_t port_s = Num(agent.Do("session S 127.0.0.1"), "port");
  agent.Do("add S threads seed");

  ASSERT_TRUE(vk::Core_StartWorkerThread(vk::CoreThread::GuiService));
  ASSERT_TRUE(vk::Core_StartWorkerThread(vk::CoreThread::Network));
  AddCandidate(t, "127.0.0.1", port_s);

  // Reads the record as the window does; false after 60 s.
  auto record_until = [&](const std::function<bool(vk::TorrentRec&)>& done) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
      {
        std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
        if (vk::TorrentRec* r = Record(t.key); r && done(*r)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  // The peers tab asks for the seed's host name once it shows the seed.
  EXPECT_TRUE(record_until([](vk::TorrentRec& r) {
    for (const vk::PeerRowRec& row : r.Swarm.PeerRows)
      if (row.IpText == "127.0.0.1") return true;
    return false;
  })) << "no peer row for the seed";
  {
    std::lock_guard<vk::Mutex> lock(vk::NetShared.PeerInfoMutex);
    vk::PeerInfoRequestRec req;
    req.TorrentKey = t.key;
    req.IpText = "127.0.0.1";
    req.Ip = vk::Net_IpToLong(req.IpText);
    vk::NetShared.PeerInfoQueue.push_back(req);
  }
  vk::NetShared.PeerInfoSemaphore.Release();

  EXPECT_TRUE(record_until([](vk::TorrentRec& r) { return r.State == vk::kStateSeeding; }))
      << "the download did not complete" << Dump(t);
  std::string theirs, ours;
  ASSERT_TRUE(vktest::ReadFile(vktest::HostPath(work + "/lt-data/threads/threads.bin"), theirs));
  ASSERT_TRUE(vktest::ReadFile(vktest::HostPath(work + "/ours-threads/threads.bin"), ours));
  EXPECT_TRUE(ours == theirs) << "the downloaded file differs from the seed's";
  EXPECT_TRUE(record_until([](vk::TorrentRec& r) {
    return !r.Swarm.Tiers.empty() && r.Swarm.Tiers.front().ErrorCount > 0 && !r.Swarm.Tiers.front().Status.empty();
  })) << "the tracker thread never reported the closed port";
  EXPECT_TRUE(record_until([](vk::TorrentRec&) {
    for (const vk::HostCacheRec& h : vk::CoreState.HostCache)
      if (h.Ip == vk::Net_IpToLong("127.0.0.1")) return !h.HostName.empty();
    return false;
  })) << "the peer-information thread named no host";

  // The shut-down sequence: the network and GUI service threads end, the
  // list is saved, the tracker thread ends once its stopped announces are
  // queued, the peer-information thread on its semaphore.
  EXPECT_EQ(vk::App_Shutdown(), 1);
  EXPECT_TRUE(vk::Main_WaitThreads({vk::CoreThread::Tracker, vk::CoreThread::PeerInfo}, 30000));
  EXPECT_TRUE(vk::Main_JoinEndedThreads()) << "a worker thread still runs";
  EXPECT_TRUE(plat::Path_IsFile(vk::TorrentEnv.SysFilesFolder + "TorrentInfo.dat"));
  vk::MainFolders = saved_folders;
}

// --- a hostile peer -------------------------------------------------------------------------

struct HostileCase {
  const char* name;
  const char* outcome;  // closed: we drop it; alive: it is served after; refused: no word of ours
  bool held = false;    // its bytes wait for one read: the network thread is held while they go out
  int ticks = 0;        // seconds that pass after its bytes went out
};

const HostileCase kHostileCases[] = {
    {"length_negative", "closed"},
    {"length_over_limit", "closed"},
    {"bytes_held_over_limit", "closed"},
    {"choke_wrong_length", "closed"},
    {"have_wrong_length", "closed"},
    {"have_index_out_of_range", "alive"},
    {"bitfield_wrong_size", "closed"},
    {"bitfield_spare_bit", "closed"},
    {"bitfield_every_piece", "closed"},
    {"request_while_choked", "alive"},
    {"request_index_out_of_range", "closed"},
    {"request_offset_past_piece", "closed"},
    {"request_negative_offset", "closed"},
    {"request_too_long", "closed"},
    {"request_zero_length", "closed"},
    {"request_wrong_length_field", "closed"},
    {"piece_unrequested", "closed"},
    {"piece_block_too_long", "closed"},
    {"piece_too_short", "closed"},
    {"cancel_wrong_length", "closed"},
    {"unknown_message", "alive"},
    {"extended_without_ext_id", "closed"},
    {"extended_truncated_dictionary", "alive"},
    {"extended_split_message", "alive"},
    {"extended_deep_nesting", "alive"},
    {"extended_unknown_id", "alive"},
    {"pex_malformed", "alive"},
    {"keepalive_flood", "closed", true},
    {"interested_flood", "closed", true},
    {"have_flood", "alive"},
    {"request_flood_while_choked", "alive"},
    {"handshake_bad_protocol", "refused"},
    {"handshake_unknown_hash", "refused"},
    {"handshake_empty_peer_id", "refused"},
    {"handshake_not_bittorrent", "refused"},
    {"handshake_split", "alive"},
    {"handshake_stalled", "refused", false, vk::kPendingIncomingSeconds},
    {"pex_flood", "alive"},
};

TEST_F(PeerLoop, HostilePeerIsDroppedAndHonestPeersAreStillServed) {
  // Ten pieces, the last one short: the bitfield has spare bits.
  const LoopTorrent t = List("hostile", 9 * 16384 + 15384, 16384, true);
  ASSERT_EQ(t.pieces, 10);
  ASSERT_NO_FATAL_FAILURE(Start());

  for (const HostileCase& c : kHostileCases) {
    SCOPED_TRACE(c.name);
    agent.Do(std::string("hopen ") + c.name + " " + std::to_string(port) + " hostile");
    if (c.held) {
      vk::NetThreadHold hold;
      ASSERT_TRUE(hold.Held());
      agent.Do(std::string("hsend ") + c.name);
    } else {
      agent.Do(std::string("hsend ") + c.name);
    }
    if (c.ticks > 0) {
      // Its time runs from its accept.
      ASSERT_TRUE(Until([](vk::NetContextRec& ctx) { return ctx.PendingIncoming.size() == 1; }, 10));
      for (int i = 0; i < c.ticks; ++i) ASSERT_NO_FATAL_FAILURE(Tick());
    }
    EXPECT_EQ(Text(agent.Do(std::string("hwait ") + c.name), "outcome"), c.outcome);
    // The agent has closed its end: nothing of the peer stays connected.
    EXPECT_TRUE(Until([&](vk::NetContextRec& ctx) {
      vk::NetTorrentRec* n = Copy(ctx, t);
      return n && n->ConnectedPeers == 0 && ctx.Connections == 0 && ctx.PendingIncoming.empty();
    }, 10)) << "a connection stayed";
    WithNet([&](vk::NetContextRec& ctx) {
      ExpectCountsAgree(ctx);
      vk::NetTorrentRec* n = Copy(ctx, t);
      ASSERT_TRUE(n);
      EXPECT_EQ(n->State, vk::kStateSeeding);
      for (const vk::PeerRec& p : n->Peers.Items) {
        EXPECT_TRUE(p.SendQueue.empty()) << p.PeerIdText;
        EXPECT_EQ(p.RxUsed, 0) << p.PeerIdText;
      }
    });
    if (HasFatalFailure()) return;
  }

  // An honest libtorrent leecher still gets the whole torrent from us.
  agent.Do("session H 127.0.0.2");
  agent.Do("add H hostile leech");
  agent.Do("connect H hostile 127.0.0.1 " + std::to_string(port));
  EXPECT_TRUE(AgentUntil("status H hostile", [](const Reply& r) { return Num(r, "seeding") == 1; }, 30))
      << "the honest peer did not get the torrent";
}

}  // namespace
