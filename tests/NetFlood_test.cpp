// Hostile incoming connections, run for real: the real network thread with
// its listen server on loopback, the shared clock moved by the test, bare
// clients of the test's own. Stalled half-handshakes never lock a whole
// handshake out, and a connection that has not sent its whole handshake in
// kPendingIncomingSeconds of the clock is closed, a silent one too.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "NetThreadDriver.h"
#include "platform/net.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Handshake(const std::array<uint8_t, 20>& info_hash, const std::string& peer_id) {
  std::string b = std::string("\x13") + "BitTorrent protocol" + std::string(8, '\0');
  b.append(reinterpret_cast<const char*>(info_hash.data()), 20);
  b.append(peer_id.substr(0, 20));
  b.resize(68, '-');
  return b;
}

// The first 40 bytes of a handshake for an info hash no torrent has.
std::string Stalled() { return Handshake(std::array<uint8_t, 20>{1, 2, 3}, "stalled").substr(0, 40); }

struct NetFlood : ::testing::Test {
  vktest::RealNetSide side;
  vktest::NetThreadDriver& net = side.net;
  plat::NetServer server = 0;
  uint16_t port = 0;
  std::array<uint8_t, 20> info_hash{};
  std::vector<plat::NetConn> clients;

  void SetUp() override {
    ASSERT_TRUE(plat::Net_Init());
    ASSERT_TRUE(plat::Net_LoadEventFunctions());
    side.Wire("flood");
    server = plat::Server_Open(0, plat::Net_InetAddr("127.0.0.1"));
    ASSERT_NE(server, 0u);
    port = plat::Server_Port(server);
    vk::CoreState.ListenServer = server;
    {
      std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
      info_hash = vktest::ListDownload("flood").Meta.InfoHash;
    }
    net.Install();
    ASSERT_NO_FATAL_FAILURE(net.Start());
    // The copy of the torrent is made by the next second.
    ASSERT_NO_FATAL_FAILURE(net.Tick(1));
  }

  void TearDown() override {
    net.Stop();
    for (plat::NetConn c : clients) plat::Conn_Close(c);
    vk::CoreState.ListenServer = 0;
    if (server) plat::Server_Close(server);
    side.Unwire();
  }

  plat::NetConn Dial(const std::string& first_bytes) {
    plat::NetConn c = plat::Tcp_Connect(plat::Net_InetAddr("127.0.0.1"), port);
    EXPECT_NE(c, 0u);
    if (!first_bytes.empty()) {
      EXPECT_EQ(plat::Conn_Send(c, first_bytes.data(), static_cast<int64_t>(first_bytes.size())),
                static_cast<int64_t>(first_bytes.size()));
    }
    clients.push_back(c);
    return c;
  }

  template <class Fn>
  void WithNet(Fn&& fn) {
    vk::NetThreadHold hold;
    ASSERT_TRUE(hold.Held()) << "the network thread does not run";
    fn(vk::NetContext);
  }

  // Waits (real time, the clock standing) until done holds.
  bool Until(const std::function<bool(vk::NetContextRec&)>& done, int seconds = 20) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      bool ok = false;
      WithNet([&](vk::NetContextRec& ctx) { ok = done(ctx); });
      if (ok) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  static size_t Partial(const vk::NetContextRec& ctx) {
    size_t n = 0;
    for (const vk::PendingIncomingRec& r : ctx.PendingIncoming) n += !r.Bytes.empty();
    return n;
  }

  // Whether the program closed c: the client reads the end of the stream
  // (what came before it is skipped). got collects what was read.
  static bool ClosedByServer(plat::NetConn c, int wait_ms, std::string* got = nullptr) {
    const auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
    char b[4096];
    for (;;) {
      const int ms = static_cast<int>(
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
      if (!plat::Conn_Readable(c, ms)) return false;
      const int64_t n = plat::Conn_Receive(c, b, sizeof b);
      if (n <= 0) return true;
      if (got) got->append(b, static_cast<size_t>(n));
    }
  }
};

TEST_F(NetFlood, AFullListOfStalledHandshakesStillTakesAWholeOne) {
  std::vector<plat::NetConn> stalled;
  for (size_t i = 0; i < vk::kPendingIncomingMax; ++i) stalled.push_back(Dial(Stalled()));
  ASSERT_TRUE(Until([](vk::NetContextRec& ctx) { return Partial(ctx) == vk::kPendingIncomingMax; }))
      << "the stalled handshakes were not all read";

  // A whole handshake for our torrent is taken and answered.
  const plat::NetConn whole = Dial(Handshake(info_hash, "-qB4500-wholeone0001"));
  ASSERT_TRUE(Until([](vk::NetContextRec& ctx) { return ctx.Connections == 1; })) << "the whole handshake was refused";
  std::string answer;
  const auto end = Clock::now() + std::chrono::seconds(10);
  char b[4096];
  while (answer.size() < 68 && Clock::now() < end && plat::Conn_Readable(whole, 100)) {
    const int64_t n = plat::Conn_Receive(whole, b, sizeof b);
    ASSERT_GT(n, 0) << "closed after " << answer.size() << " bytes";
    answer.append(b, static_cast<size_t>(n));
  }
  ASSERT_GE(answer.size(), 68u);
  EXPECT_EQ(answer.substr(28, 20), std::string(reinterpret_cast<const char*>(info_hash.data()), 20));

  // One more stalled one: the longest-waiting goes, the list stays full.
  Dial(Stalled());
  EXPECT_TRUE(ClosedByServer(stalled.front(), 10000)) << "the longest-waiting one stays";
  EXPECT_TRUE(Until([](vk::NetContextRec& ctx) { return Partial(ctx) == vk::kPendingIncomingMax; }));
  EXPECT_FALSE(ClosedByServer(stalled[1], 0));
  WithNet([&](vk::NetContextRec& ctx) {
    EXPECT_EQ(ctx.Connections, 1);
    vktest::ExpectCountsAgree(ctx);
  });
}

TEST_F(NetFlood, SilentAndStalledConnectionsAreClosedAtTheBound) {
  struct Case {
    const char* name;
    std::string first_bytes;
  };
  const Case cases[] = {
      {"silent", ""},
      {"stalled after 40 bytes", Stalled()},
      {"stalled after one byte", "\x13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const plat::NetConn conn = Dial(c.first_bytes);
    ASSERT_TRUE(Until([&](vk::NetContextRec& ctx) {
      return ctx.PendingIncoming.size() == 1 && ctx.PendingIncoming.front().Bytes.size() == c.first_bytes.size();
    })) << "the connection is not waited for";
    for (int s = 1; s < vk::kPendingIncomingSeconds; ++s) ASSERT_NO_FATAL_FAILURE(net.Tick(1));
    EXPECT_FALSE(ClosedByServer(conn, 50)) << "closed before its time";
    ASSERT_NO_FATAL_FAILURE(net.Tick(1));
    EXPECT_TRUE(ClosedByServer(conn, 10000)) << "still open after " << vk::kPendingIncomingSeconds << " s";
    EXPECT_TRUE(Until([](vk::NetContextRec& ctx) { return ctx.PendingIncoming.empty() && ctx.Connections == 0; }));
  }
}

}  // namespace
