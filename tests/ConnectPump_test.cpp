// Outgoing connects through the real socket layer on 127.0.0.1: a server
// that accepts, a port that refuses, a connect that never ends (timed out
// by the clock value the pump gets), and the caps of the lists.
#include "core/ConnectPump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/Core.h"
#include "platform/net.h"

namespace {

constexpr int kWaitMs = 3000;  // bound of every real wait; loopback answers far sooner
const std::string kKey(40, 'a');

uint32_t Lo() { return plat::Net_InetAddr("127.0.0.1"); }

// A loopback port nobody listens on.
uint16_t DeadPort() {
  plat::NetServer s = plat::Server_Open(0, Lo());
  uint16_t p = plat::Server_Port(s);
  plat::Server_Close(s);
  return p;
}

// True while the handle still names an open socket.
bool IsOpen(uint64_t conn) { return plat::Conn_LocalPort(conn) != 0; }

vk::ConnectRequestRec Request(const std::string& ip, uint16_t port, const std::string& key = kKey) {
  vk::ConnectRequestRec r;
  r.TorrentKey = key;
  r.IpText = ip;
  r.Port = port;
  return r;
}

class ConnectPump : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(plat::Net_Init() && plat::Net_LoadEventFunctions()); }
  void SetUp() override {
    vk::Core_EmptyConnectLists();
    vk::AppState.ExitFlag = 0;
    server_ = plat::Server_Open(0, Lo());
    ASSERT_NE(server_, 0u);
    port_ = plat::Server_Port(server_);
  }
  void TearDown() override {
    vk::Core_EmptyConnectLists();
    vk::AppState.ExitFlag = 0;
    plat::Server_Close(server_);
  }

  static auto& Requests() { return vk::NetShared.ConnectRequestList; }
  static auto& Connecting() { return vk::NetShared.ConnectingList; }
  static auto& Connected() { return vk::NetShared.ConnectedList; }

  // Pumps at the same clock value until nothing is connecting any more, at
  // most kWaitMs of real time.
  static void PumpUntilSettled(int32_t now) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    do {
      vk::Core_PumpOutgoingConnects(now);
      if (Connecting().empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
  }

  // A socket whose connect was never started: its event never fires.
  static vk::ConnectingRec Silent(int32_t start, const std::string& ip = "127.0.0.9") {
    vk::ConnectingRec c;
    c.TorrentKey = kKey;
    c.IpText = ip;
    c.Port = 6881;
    c.StartTime = start;
    c.Conn = plat::Tcp_Open();
    EXPECT_TRUE(plat::Conn_SetNonBlocking(c.Conn, true));
    c.SocketEvent = plat::NetEvent_Create();
    EXPECT_TRUE(plat::NetEvent_Select(c.Conn, c.SocketEvent, plat::kNetEvConnect));
    return c;
  }

  plat::NetServer server_ = 0;
  uint16_t port_ = 0;
};

TEST_F(ConnectPump, RequestsThatCannotBeOpenedFailInTheSameCall) {
  struct Case {
    const char* what;
    vk::ConnectRequestRec request;
  } cases[] = {
      {"port 0", Request("127.0.0.1", 0)},
      {"no address", Request("", 6881)},
      {"no torrent", Request("127.0.0.1", 6881, "")},
      {"name that does not resolve", Request("no-such-host.invalid", 6881)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vk::Core_EmptyConnectLists();
    Requests().push_back(c.request);
    vk::Core_PumpOutgoingConnects(100);
    EXPECT_TRUE(Requests().empty());
    EXPECT_TRUE(Connecting().empty());
    ASSERT_EQ(Connected().size(), 1u);
    const vk::ConnectedRec& done = Connected().front();
    EXPECT_EQ(done.Conn, 0u);
    EXPECT_EQ(done.SocketEvent, 0u);
    EXPECT_EQ(done.TorrentKey, c.request.TorrentKey);
    EXPECT_EQ(done.IpText, c.request.IpText);
    EXPECT_EQ(done.Port, c.request.Port);
  }
}

TEST_F(ConnectPump, ConnectToAListeningServerIsHandedOverReadyForWriteAndClose) {
  Requests().push_back(Request("127.0.0.1", port_));
  vk::Core_PumpOutgoingConnects(100);
  // Started: the request stays, taken, until its attempt is over.
  if (!Connecting().empty()) {
    EXPECT_EQ(Connecting().front().StartTime, 100);
    ASSERT_EQ(Requests().size(), 1u);
    EXPECT_EQ(Requests().front().Taken, 1);
  }
  PumpUntilSettled(100);
  EXPECT_TRUE(Requests().empty());
  ASSERT_EQ(Connected().size(), 1u);
  const vk::ConnectedRec done = Connected().front();
  ASSERT_NE(done.Conn, 0u);
  ASSERT_NE(done.SocketEvent, 0u);
  EXPECT_EQ(done.IpText, "127.0.0.1");
  EXPECT_EQ(done.Port, port_);

  // The event now reports writability, and the connection carries data.
  ASSERT_EQ(plat::NetEvent_Wait(done.SocketEvent, kWaitMs), 1);
  plat::NetEventState st;
  ASSERT_TRUE(plat::NetEvent_Enum(done.Conn, done.SocketEvent, st));
  EXPECT_TRUE(st.events & plat::kNetEvWrite);
  EXPECT_EQ(plat::Conn_Send(done.Conn, "ping", 4), 4);
  plat::NetServerEvent ev = plat::Server_Poll(server_, kWaitMs);
  ASSERT_EQ(ev.kind, plat::NetServerEventKind::Connect);
  ev = plat::Server_Poll(server_, kWaitMs);
  ASSERT_EQ(ev.kind, plat::NetServerEventKind::Data);
  char buf[8] = {};
  EXPECT_EQ(plat::Conn_Receive(ev.conn, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  // The peer side closes the other end: the event reports it.
  plat::Conn_Close(ev.conn);
  ASSERT_EQ(plat::NetEvent_Wait(done.SocketEvent, kWaitMs), 1);
  ASSERT_TRUE(plat::NetEvent_Enum(done.Conn, done.SocketEvent, st));
  EXPECT_TRUE(st.events & plat::kNetEvClose);
}

TEST_F(ConnectPump, RefusedConnectIsHandedOverAsAFailure) {
  const uint16_t dead = DeadPort();
  Requests().push_back(Request("127.0.0.1", dead));
  PumpUntilSettled(100);
  EXPECT_TRUE(Requests().empty());
  ASSERT_EQ(Connected().size(), 1u);
  EXPECT_EQ(Connected().front().Conn, 0u);
  EXPECT_EQ(Connected().front().SocketEvent, 0u);
  EXPECT_EQ(Connected().front().Port, dead);
}

TEST_F(ConnectPump, AConnectWithoutAnswerTimesOutTenClockSecondsAfterItsStart) {
  vk::ConnectingRec silent = Silent(500);
  Requests().push_back(Request(silent.IpText, silent.Port));
  Requests().back().Taken = 1;
  Connecting().push_back(silent);
  for (int32_t now : {500, 505, 509}) {
    vk::Core_PumpOutgoingConnects(now);
    ASSERT_EQ(Connecting().size(), 1u) << now;
    EXPECT_TRUE(Connected().empty());
  }
  // New requests in the same pump do not hold it back.
  Requests().push_back(Request("127.0.0.1", port_, std::string(40, 'b')));
  vk::Core_PumpOutgoingConnects(510);
  EXPECT_FALSE(IsOpen(silent.Conn));
  ASSERT_GE(Connected().size(), 1u);
  EXPECT_EQ(Connected().front().TorrentKey, kKey);
  EXPECT_EQ(Connected().front().Conn, 0u);
  EXPECT_EQ(Connected().front().SocketEvent, 0u);
  PumpUntilSettled(510);
  ASSERT_EQ(Connected().size(), 2u);
  EXPECT_NE(Connected().back().Conn, 0u);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ConnectPump, AResultWhoseRequestWasPurgedIsClosedAndDropped) {
  // A connect under way whose request a purge by address removed.
  vk::ConnectingRec started;
  started.TorrentKey = kKey;
  started.IpText = "127.0.0.1";
  started.Port = port_;
  started.StartTime = 100;
  started.Conn = vk::Core_OpenConnectionAsync("127.0.0.1", port_, &started.SocketEvent);
  ASSERT_NE(started.Conn, 0u);
  Connecting().push_back(started);
  Requests().push_back(Request("127.0.0.1", port_, std::string(40, 'c')));  // another torrent's
  Requests().back().Taken = 1;
  PumpUntilSettled(100);
  EXPECT_TRUE(Connecting().empty());
  EXPECT_TRUE(Connected().empty());
  EXPECT_FALSE(IsOpen(started.Conn));
  EXPECT_EQ(plat::NetEvent_Wait(started.SocketEvent, 0), -1) << "the event is closed";
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(ConnectPump, CompletionClosesWhatItCannotStore) {
  // No taken request: nothing stored, connection and event closed.
  uint64_t event = 0;
  uint64_t conn = vk::Core_OpenConnectionAsync("127.0.0.1", port_, &event);
  ASSERT_NE(conn, 0u);
  vk::ConnectRequestRec r = Request("127.0.0.1", port_);
  r.SocketEvent = event;
  Requests().push_back(Request("127.0.0.1", port_));  // not taken
  EXPECT_EQ(vk::Core_CompleteConnectRequest(conn, r), 0);
  EXPECT_FALSE(IsOpen(conn));
  EXPECT_EQ(plat::NetEvent_Wait(event, 0), -1) << "the event is closed";
  EXPECT_EQ(Requests().size(), 1u);

  // 200 results already waiting: the new one is closed, its request deleted.
  Connected().resize(vk::kMaxConnected);
  Requests().front().Taken = 1;
  conn = vk::Core_OpenConnectionAsync("127.0.0.1", port_, nullptr);
  ASSERT_NE(conn, 0u);
  EXPECT_EQ(vk::Core_CompleteConnectRequest(conn, Request("127.0.0.1", port_)), 0);
  EXPECT_FALSE(IsOpen(conn));
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(Connected().size(), vk::kMaxConnected);

  // The first taken request that matches key, address and port is the one.
  Connected().clear();
  Requests().push_back(Request("127.0.0.1", port_));  // not taken
  Requests().push_back(Request("127.0.0.1", port_ + 1));
  Requests().back().Taken = 1;
  Requests().push_back(Request("127.0.0.1", port_));
  Requests().back().Taken = 1;
  EXPECT_EQ(vk::Core_CompleteConnectRequest(0, Request("127.0.0.1", port_)), 1);
  ASSERT_EQ(Requests().size(), 2u);
  EXPECT_EQ(Requests().front().Taken, 0);
  EXPECT_EQ(Requests().back().Port, port_ + 1);
}

TEST_F(ConnectPump, AtMostAThousandSocketsConnectAtOnce) {
  // A thousand attempts in progress (stand-ins without sockets, which the
  // second phase finishes as failed in the same call).
  Connecting().resize(vk::kMaxConnecting);
  Requests().push_back(Request("127.0.0.1", port_));
  vk::Core_PumpOutgoingConnects(100);
  // No room when the first phase ran: the request waits, not taken.
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests().front().Taken, 0);
  EXPECT_TRUE(Connecting().empty());
  EXPECT_TRUE(Connected().empty());
  PumpUntilSettled(101);
  ASSERT_EQ(Connected().size(), 1u);
  EXPECT_NE(Connected().front().Conn, 0u);
}

TEST_F(ConnectPump, ExitStartsNothingButStillFinishesTheSocketsInProgress) {
  vk::ConnectingRec silent = Silent(0);
  Connecting().push_back(silent);
  Requests().push_back(Request("127.0.0.1", port_));
  vk::AppState.ExitFlag = 1;
  vk::Core_PumpOutgoingConnects(vk::kConnectTimeoutSeconds);
  EXPECT_TRUE(Connecting().empty());
  EXPECT_FALSE(IsOpen(silent.Conn));
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests().front().Taken, 0);
}

TEST_F(ConnectPump, OpenResolvesNamesAndLeavesNothingOpenOnFailure) {
  uint64_t event = 77;
  EXPECT_EQ(vk::Core_OpenConnectionAsync("no-such-host.invalid", port_, &event), 0u);
  EXPECT_EQ(event, 0u);
  event = 77;
  EXPECT_EQ(vk::Core_OpenConnectionAsync("", port_, &event), 0u);
  EXPECT_EQ(event, 0u);

  const uint64_t conn = vk::Core_OpenConnectionAsync("localhost", port_, &event);
  ASSERT_NE(conn, 0u);
  ASSERT_NE(event, 0u);
  ASSERT_EQ(plat::NetEvent_Wait(event, kWaitMs), 1);
  plat::NetEventState st;
  ASSERT_TRUE(plat::NetEvent_Enum(conn, event, st));
  EXPECT_TRUE(st.events & plat::kNetEvConnect);
  EXPECT_EQ(st.connect_error, 0);
  uint32_t addr = 0;
  uint16_t port = 0;
  ASSERT_TRUE(plat::Conn_RemoteAddr(conn, addr, port));
  EXPECT_EQ(addr, Lo());
  EXPECT_EQ(port, port_);
  plat::NetEvent_Close(event);
  plat::Conn_Close(conn);
}

}  // namespace
