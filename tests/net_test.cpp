// Sockets on 127.0.0.1 only: ephemeral ports, every wait bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace {

using plat::NetConn;
using plat::NetError;
using plat::NetEvent;
using plat::NetServer;
using plat::NetServerEventKind;

constexpr int kWaitMs = 3000;  // upper bound of every wait; loopback answers far sooner

// The static runs the network start-up once per process, however many tests call this. Its result
// is kept, so a failed start-up fails this check in each later test as well.
void Start() {
  static bool ok = plat::Net_Init() && plat::Net_LoadEventFunctions();
  ASSERT_TRUE(ok);
}

uint32_t Lo() { return plat::Net_InetAddr("127.0.0.1"); }

// True when a single Conn_Send took the whole string. There is no retry, so a short count is a
// failure just as -1 is.
bool SendAll(NetConn c, const std::string& s) { return plat::Conn_Send(c, s.data(), s.size()) == int64_t(s.size()); }

// Reads until n bytes came, the other side closed, or the wait ran out.
std::string ReadN(NetConn c, size_t n) {
  std::string got;
  char buf[65536];
  // The wait applies to each pass, not to the whole read, so data that trickles in can keep this
  // going longer than kWaitMs in total.
  while (got.size() < n && plat::Conn_Readable(c, kWaitMs)) {
    // Asking for no more than is missing leaves later bytes for the next read: with n = 5 and 8
    // bytes waiting, 3 stay behind.
    int64_t r = plat::Conn_Receive(c, buf, std::min(sizeof buf, n - got.size()));
    // Zero is the other side's close and a negative count an error. Either way the caller gets
    // what came so far, and its comparison then fails on the short string.
    if (r <= 0) break;
    got.append(buf, size_t(r));
  }
  return got;
}

// Gives up after kWaitMs with kind None, so a missing event shows as a wrong kind instead of a
// hang.
plat::NetServerEvent NextEvent(NetServer s) { return plat::Server_Poll(s, kWaitMs); }

// A loopback port nobody listens on.
uint16_t DeadPort() {
  // Port 0 lets the system choose a free port. Closing the server straight away leaves a number
  // that was valid but has no listener, so a connect to it is refused.
  NetServer s = plat::Server_Open(0, Lo());
  uint16_t p = plat::Server_Port(s);
  plat::Server_Close(s);
  return p;
}

// A non-blocking connect watched through a socket event, as the connect
// pump does it. Returns the connection once the event reported the end.
NetConn ConnectAsync(uint16_t port, NetEvent& ev, plat::NetEventState& st) {
  // The caller owns both the returned connection and ev and has to close them.
  NetConn c = plat::Tcp_Open();
  EXPECT_NE(c, 0u);
  // This has to come before the connect starts, or the start itself would block until the connect
  // ended.
  EXPECT_TRUE(plat::Conn_SetNonBlocking(c, true));
  ev = plat::NetEvent_Create();
  EXPECT_NE(ev, 0u);
  // The event is selected before the connect starts, so that even an immediate outcome is
  // signalled.
  EXPECT_TRUE(plat::NetEvent_Select(c, ev, plat::kNetEvConnect));
  plat::Tcp_StartConnect(c, Lo(), port);  // the outcome comes through the event
  EXPECT_EQ(plat::NetEvent_Wait(ev, kWaitMs), 1);
  // The enumeration hands over the outcome in st and resets the event, so the caller can select
  // something else on the same event and wait again.
  EXPECT_TRUE(plat::NetEvent_Enum(c, ev, st));
  return c;
}

TEST(Net, Addresses) {
  Start();
  struct Case { const char* text; uint32_t addr; };
  const Case cases[] = {
      {"127.0.0.1", 0x0100007Fu}, {"1.2.3.4", 0x04030201u}, {"192.168.0.255", 0xFF00A8C0u},
      {"255.255.255.255", plat::kNetAddrNone}, {"1.2.3.256", plat::kNetAddrNone},
      {"", plat::kNetAddrNone}, {"tracker.example", plat::kNetAddrNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plat::Net_InetAddr(c.text), c.addr);
    // Text that failed to parse has no address to turn back, so the round trip covers the valid
    // rows.
    if (c.addr != plat::kNetAddrNone) {
      EXPECT_EQ(plat::Net_AddrText(c.addr), c.text);
    }
  }
  // Dotted text needs no look-up; names do.
  EXPECT_EQ(plat::Net_ResolveHost("10.20.30.40"), 0x281E140Au);
  EXPECT_EQ(plat::Net_ResolveHost("localhost"), Lo());
  // A failed look-up gives 0, unlike Net_InetAddr, which gives kNetAddrNone.
  EXPECT_EQ(plat::Net_ResolveHost(""), 0u);
  EXPECT_EQ(plat::Net_ResolveHost("0.0.0.0"), 0u);
  // The length 11 takes in the nine characters of the address, the zero byte and the x. The
  // look-up must reject the whole string instead of resolving the part before the zero byte.
  EXPECT_EQ(plat::Net_ResolveHost(std::string("127.0.0.1\0x", 11)), 0u);
  // The name depends on the machine, so the test asks just for a non-empty one.
  EXPECT_FALSE(plat::Net_HostByAddr(Lo()).empty());
  EXPECT_EQ(plat::Net_HostByAddr(0), "");
  EXPECT_EQ(plat::Net_HostByAddr(plat::kNetAddrNone), "");
}

TEST(Net, ListenServerReportsConnectDataAndClose) {
  Start();
  NetServer s = plat::Server_Open(0, Lo());
  ASSERT_NE(s, 0u);
  uint16_t port = plat::Server_Port(s);
  ASSERT_NE(port, 0);
  EXPECT_EQ(plat::Server_Open(port, Lo()), 0u) << "the port is taken";

  // The system completes the handshake for a listening socket before the server is polled, so one
  // thread can connect first and collect the Connect event afterwards.
  NetConn cli = plat::Tcp_Connect(Lo(), port);
  ASSERT_NE(cli, 0u);
  auto ev = NextEvent(s);
  ASSERT_EQ(ev.kind, NetServerEventKind::Connect);
  NetConn sc = ev.conn;
  // A Connect is reported once, unlike Data, and with no wait given the poll returns straight
  // away.
  EXPECT_EQ(plat::Server_Poll(s).kind, NetServerEventKind::None);
  uint32_t addr = 0;
  uint16_t rport = 0;
  ASSERT_TRUE(plat::Conn_RemoteAddr(sc, addr, rport));
  EXPECT_EQ(addr, Lo());
  // The remote port seen by the server is the client's own local port.
  EXPECT_EQ(rport, plat::Conn_LocalPort(cli));
  // The two ends of the connection, seen from both sides.
  uint32_t local = 0, server_end = 0;
  uint16_t local_port = 0, server_port = 0;
  ASSERT_TRUE(plat::Conn_LocalAddr(cli, local, local_port));
  EXPECT_EQ(local, addr);
  EXPECT_EQ(local_port, rport);
  ASSERT_TRUE(plat::Conn_LocalAddr(sc, server_end, server_port));
  EXPECT_EQ(server_end, Lo());
  EXPECT_EQ(server_port, port);

  // Data is reported until it is read.
  ASSERT_TRUE(SendAll(cli, "hello"));
  ev = NextEvent(s);
  ASSERT_EQ(ev.kind, NetServerEventKind::Data);
  EXPECT_EQ(ev.conn, sc);
  EXPECT_EQ(plat::Server_Poll(s, kWaitMs).kind, NetServerEventKind::Data);
  EXPECT_EQ(plat::Conn_Available(sc), 5);
  EXPECT_EQ(ReadN(sc, 5), "hello");
  // Reading the last byte is what ends the Data reports.
  EXPECT_EQ(plat::Server_Poll(s).kind, NetServerEventKind::None);

  ASSERT_TRUE(SendAll(sc, "world"));
  EXPECT_EQ(ReadN(cli, 5), "world");

  // Data sent just before the close comes first, then the close.
  ASSERT_TRUE(SendAll(cli, "bye"));
  plat::Conn_Close(cli);
  ev = NextEvent(s);
  ASSERT_EQ(ev.kind, NetServerEventKind::Data);
  EXPECT_EQ(ReadN(sc, 3), "bye");
  ev = NextEvent(s);
  EXPECT_EQ(ev.kind, NetServerEventKind::Closed);
  EXPECT_EQ(ev.conn, sc);
  // The server has let the connection go: its handle is dead.
  EXPECT_EQ(plat::Conn_Send(sc, "x", 1), -1);
  EXPECT_EQ(plat::Net_LastError(), NetError::ConnectionLost);
  // Closing a handle the server has already let go must do no harm and must not produce a further
  // event.
  plat::Conn_Close(sc);
  EXPECT_EQ(plat::Server_Poll(s).kind, NetServerEventKind::None);
  plat::Server_Close(s);
}

TEST(Net, ServerServesSeveralAndClosesThemWithItself) {
  Start();
  NetServer s = plat::Server_Open(0, Lo());
  ASSERT_NE(s, 0u);
  uint16_t port = plat::Server_Port(s);
  std::vector<NetConn> clients;
  // The clients connect before the first poll, so the server finds several connections waiting at
  // once.
  for (int i = 0; i < 3; ++i) clients.push_back(plat::Tcp_Connect(Lo(), port));
  for (NetConn c : clients) {
    ASSERT_NE(c, 0u);
    ASSERT_TRUE(SendAll(c, "x"));
  }
  std::set<NetConn> accepted, with_data;
  // Events of different connections may come in any order, so the loop collects them in sets.
  // Within one connection Connect has to precede Data, which the check on accepted covers.
  while (with_data.size() < 3) {
    auto ev = NextEvent(s);
    // A timed-out poll has to end the test here, or a lost event would keep the loop running for
    // ever.
    ASSERT_NE(ev.kind, NetServerEventKind::None);
    ASSERT_NE(ev.kind, NetServerEventKind::Closed);
    if (ev.kind == NetServerEventKind::Connect) {
      accepted.insert(ev.conn);
    } else {
      EXPECT_TRUE(accepted.count(ev.conn));
      char b;
      // Data is repeated until it is read, so taking the single byte is what moves the loop on to
      // the other connections.
      EXPECT_EQ(plat::Conn_Receive(ev.conn, &b, 1), 1);
      with_data.insert(ev.conn);
    }
  }
  EXPECT_EQ(accepted.size(), 3u);

  plat::Server_Close(s);
  for (NetConn c : clients) {
    char b;
    // A close by the other side also makes a connection readable; the receive that follows returns
    // 0 instead of a byte.
    ASSERT_TRUE(plat::Conn_Readable(c, kWaitMs));
    EXPECT_EQ(plat::Conn_Receive(c, &b, 1), 0) << "closed by the server";
    plat::Conn_Close(c);
  }
  // Closing the server kills the handles it gave out, so its owner need not close the accepted
  // connections one by one.
  for (NetConn c : accepted) EXPECT_EQ(plat::Conn_Available(c), -1);
  EXPECT_EQ(plat::Server_Poll(s).kind, NetServerEventKind::None);
}

TEST(Net, NonBlockingConnectEndsThroughTheEvent) {
  Start();
  NetServer s = plat::Server_Open(0, Lo());
  ASSERT_NE(s, 0u);
  struct Case { const char* name; uint16_t port; bool connects; };
  // The first server is still open while DeadPort runs, so the two rows cannot get the same port.
  const Case cases[] = {{"listening", plat::Server_Port(s), true}, {"refused", DeadPort(), false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    NetEvent ev = 0;
    plat::NetEventState st;
    NetConn c = ConnectAsync(k.port, ev, st);
    // A refused connect raises the connect event too. What tells success from failure is
    // connect_error, which is zero only for the listening port.
    EXPECT_TRUE(st.events & plat::kNetEvConnect);
    EXPECT_EQ(st.connect_error == 0, k.connects);
    EXPECT_EQ(plat::NetEvent_Wait(ev, 0), 0) << "the enumeration reset it";
    plat::Conn_Close(c);
    plat::NetEvent_Close(ev);
  }
  // A fresh event with nothing selected only times out.
  NetEvent idle = plat::NetEvent_Create();
  // A wait has three results: 1 when signalled, 0 on time-out and -1 for a bad handle.
  EXPECT_EQ(plat::NetEvent_Wait(idle, 0), 0);
  EXPECT_EQ(plat::NetEvent_Wait(idle, 20), 0);
  plat::NetEvent_Close(idle);
  plat::Server_Close(s);
}

TEST(Net, ConnectedEventReportsWriteAndCloseAfterTheData) {
  Start();
  NetServer s = plat::Server_Open(0, Lo());
  NetEvent ev = 0;
  plat::NetEventState st;
  NetConn c = ConnectAsync(plat::Server_Port(s), ev, st);
  ASSERT_EQ(st.connect_error, 0);
  auto sev = NextEvent(s);
  ASSERT_EQ(sev.kind, NetServerEventKind::Connect);
  NetConn sc = sev.conn;

  // This replaces the connect selection. The send buffer is empty, so Write is signalled at once,
  // without any data being sent.
  ASSERT_TRUE(plat::NetEvent_Select(c, ev, plat::kNetEvWrite | plat::kNetEvClose));
  ASSERT_EQ(plat::NetEvent_Wait(ev, kWaitMs), 1);
  ASSERT_TRUE(plat::NetEvent_Enum(c, ev, st));
  // Exact equality also proves that no connect bit is left over from the earlier selection and no
  // close is reported early.
  EXPECT_EQ(st.events, uint32_t(plat::kNetEvWrite));
  // The connection is still writable, yet Write is not signalled again. It marks a change, so a
  // sender has to go on until a send would block before it waits for the next one.
  EXPECT_EQ(plat::NetEvent_Wait(ev, 0), 0);

  // The server sends and closes; the close shows only once the data is read.
  ASSERT_TRUE(SendAll(sc, "abc"));
  plat::Conn_Close(sc);
  // Makes sure the data has arrived before the test looks for silence on the event.
  ASSERT_TRUE(plat::Conn_Readable(c, kWaitMs));
  // The 50 ms give the close time to arrive as well, so silence here means it is held back behind
  // the unread bytes.
  EXPECT_EQ(plat::NetEvent_Wait(ev, 50), 0);
  EXPECT_EQ(plat::Conn_Available(c), 3);
  EXPECT_EQ(ReadN(c, 3), "abc");
  ASSERT_EQ(plat::NetEvent_Wait(ev, kWaitMs), 1);
  ASSERT_TRUE(plat::NetEvent_Enum(c, ev, st));
  EXPECT_TRUE(st.events & plat::kNetEvClose);
  EXPECT_EQ(st.close_error, 0);
  EXPECT_EQ(plat::NetEvent_Wait(ev, 20), 0) << "a close is reported once";
  char b;
  // After an orderly close a receive gives 0, not -1, and Conn_Available gives 0 because our own
  // handle is still open.
  EXPECT_EQ(plat::Conn_Receive(c, &b, 1), 0);
  EXPECT_EQ(plat::Conn_Available(c), 0);
  plat::Conn_Close(c);
  plat::NetEvent_Close(ev);
  plat::Server_Close(s);
}

TEST(Net, WriteEventAfterASendThatWouldBlock) {
  Start();
  NetServer s = plat::Server_Open(0, Lo());
  NetEvent ev = 0;
  plat::NetEventState st;
  NetConn c = ConnectAsync(plat::Server_Port(s), ev, st);
  NetConn sc = NextEvent(s).conn;
  // The first Write is taken here, so the one expected at the end can come only from the buffers
  // having been full.
  ASSERT_TRUE(plat::NetEvent_Select(c, ev, plat::kNetEvWrite | plat::kNetEvClose));
  ASSERT_EQ(plat::NetEvent_Wait(ev, kWaitMs), 1);
  ASSERT_TRUE(plat::NetEvent_Enum(c, ev, st));

  // Nobody reads: the send buffers fill up.
  std::string chunk(65536, 'z');
  int64_t sent = 0;
  for (;;) {
    int64_t r = plat::Conn_Send(c, chunk.data(), chunk.size());
    // A send may take part of the chunk, so the count sums what was really accepted; the first
    // negative result ends the loop.
    if (r < 0) break;
    sent += r;
    // Stops the test at 1 GiB if sends never report that they would block.
    ASSERT_LT(sent, int64_t(1) << 30);
  }
  // This has to follow the failed send directly, because a later successful call clears the error.
  ASSERT_EQ(plat::Net_LastError(), NetError::WouldBlock);
  EXPECT_EQ(plat::NetEvent_Wait(ev, 0), 0);

  int64_t got = 0;
  std::vector<char> buf(1 << 16);
  // Draining the server's end makes room again in the client's send buffer. The loop stops at the
  // number of bytes sent, so it does not sit out a last wait.
  while (got < sent && plat::Conn_Readable(sc, kWaitMs)) {
    int64_t r = plat::Conn_Receive(sc, buf.data(), buf.size());
    if (r <= 0) break;
    got += r;
  }
  EXPECT_EQ(got, sent);
  // The send that would have blocked armed the event again, and the room made by the reads now
  // signals it.
  ASSERT_EQ(plat::NetEvent_Wait(ev, kWaitMs), 1);
  ASSERT_TRUE(plat::NetEvent_Enum(c, ev, st));
  EXPECT_TRUE(st.events & plat::kNetEvWrite);
  EXPECT_FALSE(st.events & plat::kNetEvClose);
  plat::Conn_Close(c);
  plat::NetEvent_Close(ev);
  plat::Server_Close(s);
}

TEST(Net, BlockingUseAfterAnEventConnect) {
  Start();
  NetServer s = plat::Server_Open(0, Lo());
  NetEvent ev = 0;
  plat::NetEventState st;
  NetConn c = ConnectAsync(plat::Server_Port(s), ev, st);
  ASSERT_EQ(st.connect_error, 0);
  NetConn sc = NextEvent(s).conn;
  ASSERT_NE(sc, 0u);
  // As the HTTP announce does: drop the selection, go blocking, one send.
  ASSERT_TRUE(plat::NetEvent_Select(c, ev, 0));
  // The order matters: Winsock refuses to make a socket blocking while an event selection is
  // active on it.
  ASSERT_TRUE(plat::Conn_SetNonBlocking(c, false));
  plat::NetEvent_Close(ev);

  // 3 MiB is far more than the 64 KiB ReadN takes at a time, so the single send has to keep going
  // while the other side reads.
  std::string request(3 << 20, '\0');
  // i * 7 alone repeats every 256 bytes. The shifted term changes the pattern every 8192 bytes, so
  // a lost or swapped block shows up in the comparison.
  for (size_t i = 0; i < request.size(); ++i) request[i] = char(i * 7 + (i >> 13));
  std::string got;
  // The reader needs its own thread, since the blocking send returns only once the bytes have been
  // taken and would otherwise wait for a read that comes after it.
  std::thread reader([&] { got = ReadN(sc, request.size()); });
  EXPECT_EQ(plat::Conn_Send(c, request.data(), request.size()), int64_t(request.size()));
  // got belongs to the reader until the join, so it may be compared only afterwards.
  reader.join();
  // A plain truth check keeps a failure from printing megabytes of text.
  EXPECT_TRUE(got == request);

  // Nothing waiting: a bounded wait gives up; a zero-byte send probes.
  EXPECT_FALSE(plat::Conn_Readable(c, 20));
  EXPECT_EQ(plat::Conn_Available(c), 0);
  // With a length of zero the null pointer is allowed, and the call counts as a success that
  // leaves error code 0.
  EXPECT_EQ(plat::Conn_Send(c, nullptr, 0), 0);
  EXPECT_EQ(plat::Net_LastErrorCode(), 0);
  ASSERT_TRUE(SendAll(sc, "d8:intervali1800ee"));
  EXPECT_EQ(ReadN(c, 18), "d8:intervali1800ee");
  plat::Conn_Close(c);
  plat::Server_Close(s);
}

TEST(Net, UdpDatagrams) {
  Start();
  // "tracker" first, so that the client can be addressed to its port.
  NetConn trk = plat::Udp_Open(Lo(), 9, Lo());
  ASSERT_NE(trk, 0u);
  // trk was opened before the client's port was known, so its sends below name their target
  // themselves. The client is opened towards this port and can use the plain Conn_Send.
  uint16_t tport = plat::Conn_LocalPort(trk);
  NetConn cli = plat::Udp_Open(Lo(), tport, Lo());
  ASSERT_NE(cli, 0u);
  // Without this the receive on the empty socket below would block instead of returning
  // WouldBlock.
  ASSERT_TRUE(plat::Conn_SetNonBlocking(cli, true));
  uint32_t a = 0;
  uint16_t p = 0;
  ASSERT_TRUE(plat::Conn_RemoteAddr(cli, a, p));
  EXPECT_EQ(a, Lo());
  EXPECT_EQ(p, tport);

  char buf[4096];
  EXPECT_EQ(plat::Conn_Receive(cli, buf, 2048), -1);
  EXPECT_EQ(plat::Net_LastError(), NetError::WouldBlock);

  const std::string connect_req(16, '\x41');
  ASSERT_EQ(plat::Conn_Send(cli, connect_req.data(), 16), 16);
  ASSERT_TRUE(plat::Conn_Readable(trk, kWaitMs));
  uint32_t from = 0;
  uint16_t fport = 0;
  ASSERT_EQ(plat::Udp_ReceiveFrom(trk, buf, sizeof buf, from, fport), 16);
  EXPECT_EQ(std::string(buf, 16), connect_req);
  EXPECT_EQ(from, Lo());
  // This is the address the answers are sent back to, so it has to be the client's real port.
  EXPECT_EQ(fport, plat::Conn_LocalPort(cli));

  // Datagrams keep their bounds; one longer than the buffer is lost whole.
  const std::string big(3000, 'B');
  // Four datagrams are queued before the client reads any, so the reads below check their bounds
  // as well as their order.
  ASSERT_EQ(plat::Udp_SendTo(trk, from, fport, "12345678", 8), 8);
  ASSERT_EQ(plat::Udp_SendTo(trk, from, fport, "abcdefgh", 8), 8);
  ASSERT_EQ(plat::Udp_SendTo(trk, from, fport, big.data(), big.size()), 3000);
  // An empty datagram is a real one: it makes the socket readable and is received as 0, which for
  // UDP does not mean a close.
  ASSERT_EQ(plat::Udp_SendTo(trk, from, fport, "", 0), 0);
  struct Want { int64_t n; std::string data; NetError err; };
  // With a 2048-byte receive, the 3000-byte datagram gives -1 and Other. Its remaining 952 bytes
  // must not appear in the next receive, which gets the empty datagram instead.
  const Want wants[] = {{8, "12345678", NetError::None}, {8, "abcdefgh", NetError::None},
                        {-1, "", NetError::Other}, {0, "", NetError::None}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.data);
    ASSERT_TRUE(plat::Conn_Readable(cli, kWaitMs));
    int64_t r = plat::Conn_Receive(cli, buf, 2048);
    EXPECT_EQ(r, w.n);
    // The error is checked after successes too: the empty datagram that follows the failed receive
    // must have cleared it.
    EXPECT_EQ(plat::Net_LastError(), w.err);
    if (r > 0) {
      EXPECT_EQ(std::string(buf, size_t(r)), w.data);
    }
  }
  EXPECT_FALSE(plat::Conn_Readable(cli, 0));
  plat::Conn_Close(cli);
  plat::Conn_Close(trk);
}

TEST(Net, CloseFromAnotherThread) {
  Start();
  // A blocking receive returns when another thread closes the connection.
  NetServer s = plat::Server_Open(0, Lo());
  NetConn c = plat::Tcp_Connect(Lo(), plat::Server_Port(s));
  ASSERT_NE(c, 0u);
  // Starts at a value the final check rejects, so the test passes only if the receive really
  // returned 0 or an error.
  int64_t r = 1;
  std::thread reader([&] {
    char b;
    r = plat::Conn_Receive(c, &b, 1);
  });
  // The result does not hang on this delay: a reader that starts late finds a closed handle and
  // gets an error, which passes as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block
  plat::Conn_Close(c);
  // r is a plain variable written by the reader, so it may be read only after the join.
  reader.join();
  EXPECT_LE(r, 0);
  EXPECT_EQ(plat::Conn_Available(c), -1);

  // The listen server is replaced while the network thread polls it.
  NetConn cli = plat::Tcp_Connect(Lo(), plat::Server_Port(s));
  ASSERT_NE(cli, 0u);
  std::atomic<bool> stop{false};
  std::atomic<int> events{0};
  std::thread poller([&] {
    while (!stop)
      if (plat::Server_Poll(s, 5).kind != NetServerEventKind::None) ++events;
  });
  // Waits up to kWaitMs steps of 1 ms. The first connection was not polled either, so its events
  // may be counted too and the check asks just for more than zero.
  for (int i = 0; i < kWaitMs && events == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(events, 0) << "the Connect event";
  // The poller may be inside Server_Poll at this moment. Until it sees stop it goes on polling a
  // closed handle, which has to return None.
  plat::Server_Close(s);
  stop = true;
  poller.join();
  char b;
  // The client was never accepted by name here, but closing the server must still end it.
  ASSERT_TRUE(plat::Conn_Readable(cli, kWaitMs));
  EXPECT_EQ(plat::Conn_Receive(cli, &b, 1), 0);
  plat::Conn_Close(cli);
}

TEST(Net, ZeroClosedAndWrongHandlesFailCleanly) {
  Start();
  NetConn dead_conn = plat::Tcp_Open();
  plat::Conn_Close(dead_conn);
  NetServer dead_server = plat::Server_Open(0, Lo());
  plat::Server_Close(dead_server);
  NetEvent dead_event = plat::NetEvent_Create();
  plat::NetEvent_Close(dead_event);
  NetServer live_server = plat::Server_Open(0, Lo());
  NetEvent live_event = plat::NetEvent_Create();
  NetConn fresh = plat::Tcp_Open();
  // As numbers are not handed out again, a stale handle cannot reach a newer object by accident.
  EXPECT_NE(fresh, dead_conn) << "handles are not reused";

  // A 64-bit value holds handles of the three kinds, so one table can feed each call with handles
  // of the wrong kind as well as dead ones.
  struct Case { const char* name; uint64_t h; };
  const Case cases[] = {{"zero", 0}, {"closed conn", dead_conn}, {"closed server", dead_server},
                        {"closed event", dead_event}, {"server as conn", live_server},
                        {"event as conn", live_event}, {"never opened", 0x7FFFFFFF}};
  char buf[8];
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(plat::Conn_Send(k.h, "x", 1), -1);
    EXPECT_EQ(plat::Net_LastError(), NetError::ConnectionLost);
    EXPECT_EQ(plat::Conn_Receive(k.h, buf, sizeof buf), -1);
    EXPECT_EQ(plat::Net_LastError(), NetError::ConnectionLost);
    EXPECT_EQ(plat::Conn_Available(k.h), -1);
    EXPECT_FALSE(plat::Conn_Readable(k.h, 0));
    EXPECT_FALSE(plat::Conn_SetNonBlocking(k.h, true));
    EXPECT_FALSE(plat::Tcp_StartConnect(k.h, Lo(), 9));
    // Left unset on purpose to serve as outputs; the calls fail and the values are not looked at.
    uint32_t a;
    uint16_t p;
    EXPECT_FALSE(plat::Conn_RemoteAddr(k.h, a, p));
    EXPECT_EQ(plat::Conn_LocalPort(k.h), 0);
    EXPECT_EQ(plat::Udp_SendTo(k.h, Lo(), 9, "x", 1), -1);
    EXPECT_EQ(plat::Udp_ReceiveFrom(k.h, buf, sizeof buf, a, p), -1);
    // For the live server these calls are valid, so that row skips them. The live event is treated
    // the same way below.
    if (k.h != live_server) {
      EXPECT_EQ(plat::Server_Poll(k.h).kind, NetServerEventKind::None);
      EXPECT_EQ(plat::Server_Port(k.h), 0);
    }
    if (k.h != live_event) {
      EXPECT_EQ(plat::NetEvent_Wait(k.h, 0), -1);
      // fresh is a good connection, so the refusal must come from the event handle. The checks
      // after it turn this round, with a good event and a bad connection.
      EXPECT_FALSE(plat::NetEvent_Select(fresh, k.h, plat::kNetEvClose));
    }
    plat::NetEventState st;
    EXPECT_FALSE(plat::NetEvent_Enum(k.h, live_event, st));
    EXPECT_FALSE(plat::NetEvent_Select(k.h, live_event, plat::kNetEvClose));
    // The two live handles are kept out of the closing calls, because one of them would match its
    // kind and destroy what is checked after the loop.
    if (k.h != live_server && k.h != live_event) {
      plat::Conn_Close(k.h);
      plat::Server_Close(k.h);
      plat::NetEvent_Close(k.h);
    }
  }
  // The live ones were not harmed by the calls above.
  EXPECT_NE(plat::Server_Port(live_server), 0);
  // 0 means still open and not signalled; a closed event would give -1.
  EXPECT_EQ(plat::NetEvent_Wait(live_event, 0), 0);
  plat::Conn_Close(fresh);
  plat::Server_Close(live_server);
  plat::NetEvent_Close(live_event);
}

TEST(Net, ErrorTexts) {
  Start();
  EXPECT_EQ(plat::Net_ErrorText(0), "");
  // Handle 0 is a sure way to get a failure, and with it a code to look up.
  EXPECT_EQ(plat::Conn_Send(0, "x", 1), -1);
  int code = plat::Net_LastErrorCode();
  EXPECT_NE(code, 0);
  // The wording comes from the system and its language, so only its presence is checked.
  EXPECT_FALSE(plat::Net_ErrorText(code).empty());
  NetConn c = plat::Tcp_Open();
  EXPECT_TRUE(plat::Conn_SetNonBlocking(c, true));
  EXPECT_EQ(plat::Net_LastErrorCode(), 0) << "a success clears the code";
  plat::Conn_Close(c);
}

}  // namespace

// --- system calls per byte ------------------------------------------------------

// A connected pair on loopback: ours through an event connect (non-blocking,
// as the connect pump leaves it), theirs accepted by a listen server.
struct Pair {
  NetServer s = 0;
  NetConn ours = 0, theirs = 0;
  NetEvent ev = 0;
  // The server has to listen before the connect starts. ConnectAsync returns after the connect has
  // ended, so the Connect event is then there to be collected.
  Pair() {
    s = plat::Server_Open(0, Lo());
    plat::NetEventState st;
    ours = ConnectAsync(plat::Server_Port(s), ev, st);
    theirs = NextEvent(s).conn;
  }
  // theirs is not closed here because closing the server closes what it accepted. A test that
  // closed ours itself leaves 0 in it, which Conn_Close tolerates.
  ~Pair() {
    plat::Conn_Close(ours);
    plat::NetEvent_Close(ev);
    plat::Server_Close(s);
  }
  // Waits until n bytes wait for ours in the system.
  bool Arrived(int64_t n) {
    // 600 rounds of 5 ms make up the usual 3 seconds.
    for (int i = 0; i < kWaitMs / 5; ++i) {
      // Asking for the count takes no bytes. The tests that measure system calls take their
      // starting count after this wait, so that its polling does not count.
      if (plat::Conn_Available(ours) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// Test bytes that show misplaced blocks. i * 13 repeats every 256 bytes, so the shifted term adds
// one every 2048: bytes 0 and 2048 would both be 0 but come out as 0 and 1.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 13 + (i >> 11));
  return s;
}

TEST(Net, ReceivesTakeWhatWaitsInOneCallAndHandItOutInSteps) {
  Start();
  Pair p;
  ASSERT_NE(p.theirs, 0u);
  // What the system holds for a reader that does not read yet.
  const std::string data = Pattern(100 * 1024);
  ASSERT_TRUE(SendAll(p.theirs, data));
  // Everything has to be in the system before the first receive, or one call could not take it
  // all.
  ASSERT_TRUE(p.Arrived(int64_t(data.size())));
  // 100 KiB in 64 KiB steps: one system receive, not two.
  const uint64_t before = plat::Net_SystemCalls();
  std::string got;
  char buf[65536];
  while (got.size() < data.size()) {
    // The first step can hand out at most 65536 of the 102400 bytes. The other 36864 then have to
    // come from memory, without a second system call.
    const int64_t r = plat::Conn_Receive(p.ours, buf, sizeof buf);
    ASSERT_GT(r, 0);
    ASSERT_LE(r, int64_t(sizeof buf));
    got.append(buf, size_t(r));
  }
  EXPECT_EQ(plat::Net_SystemCalls() - before, 1u);
  EXPECT_TRUE(got == data);
  // With the bytes taken ahead used up, an empty receive is WouldBlock again and not a close.
  EXPECT_EQ(plat::Conn_Receive(p.ours, buf, sizeof buf), -1);
  EXPECT_EQ(plat::Net_LastError(), NetError::WouldBlock);
}

TEST(Net, ThePassQueryAnswersEmptyReceivesWithoutASystemCall) {
  Start();
  Pair p;
  const NetConn conns[] = {p.ours};
  plat::Net_PassBegin(conns, 1, 0);
  // Counted from after the pass began, so the query made there is left out.
  const uint64_t before = plat::Net_SystemCalls();
  char b[16];
  for (int lap = 0; lap < 6; ++lap) {
    EXPECT_EQ(plat::Conn_Receive(p.ours, b, sizeof b), -1);
    EXPECT_EQ(plat::Net_LastError(), NetError::WouldBlock);
  }
  EXPECT_EQ(plat::Net_SystemCalls(), before) << "the pass's query already said nothing waits";
  ASSERT_TRUE(SendAll(p.theirs, "ping"));
  // The earlier answer that nothing waits holds until the next pass begins, so the bytes have to
  // be here before that.
  ASSERT_TRUE(p.Arrived(4));
  plat::Net_PassBegin(conns, 1, 0);  // the next pass sees it
  EXPECT_EQ(plat::Conn_Receive(p.ours, b, sizeof b), 4);
  EXPECT_EQ(std::string(b, 4), "ping");
}

TEST(Net, QueuedSendsLeaveInOneCallInOrder) {
  Start();
  Pair p;
  const std::string data = Pattern(100 * 1000);
  const uint64_t before = plat::Net_SystemCalls();
  // A hundred runs; every other one from a block whose owner lets go of it
  // before the flush.
  for (int i = 0; i < 100; ++i) {
    const char* run = data.data() + i * 1000;
    if (i % 2 == 0) {
      // data outlives the flush, so these runs need nobody to keep them.
      ASSERT_EQ(plat::Conn_Queue(p.ours, run, 1000), 1000);
    } else {
      std::unique_ptr<uint8_t[]> block(new uint8_t[1000]);
      std::memcpy(block.get(), run, 1000);
      ASSERT_EQ(plat::Conn_Queue(p.ours, block.get(), 1000), 1000);
      // Ownership of the block moves to the connection, which holds it until the queued bytes are
      // sent. Without this the block would be freed at the end of the scope, before the flush.
      plat::Conn_KeepUntilSent(p.ours, std::move(block));
    }
  }
  EXPECT_EQ(plat::Net_SystemCalls(), before) << "nothing leaves before the flush";
  EXPECT_EQ(plat::Conn_Queued(p.ours), 100000);
  plat::Net_FlushQueued();
  // A hundred runs of 1000 bytes from separate places in memory leave together in one call.
  EXPECT_EQ(plat::Net_SystemCalls() - before, 1u);
  EXPECT_EQ(plat::Conn_Queued(p.ours), 0);
  EXPECT_TRUE(ReadN(p.theirs, data.size()) == data);

  // What waits when the connection is closed still leaves.
  ASSERT_EQ(plat::Conn_Queue(p.ours, "last", 4), 4);
  plat::Conn_Close(p.ours);
  // Keeps the destructor of Pair from closing the same handle again.
  p.ours = 0;
  EXPECT_EQ(ReadN(p.theirs, 4), "last");
}

TEST(Net, ACloseShowsOnlyOnceTheBytesTakenAheadAreRead) {
  Start();
  Pair p;
  ASSERT_TRUE(plat::NetEvent_Select(p.ours, p.ev, plat::kNetEvClose));
  const std::string data = Pattern(100 * 1024);
  ASSERT_TRUE(SendAll(p.theirs, data));
  // The close follows the data at once, so both are on their way to ours before it reads anything.
  plat::Conn_Close(p.theirs);
  ASSERT_TRUE(p.Arrived(int64_t(data.size())));
  // The first receive takes everything from the system; the close must wait
  // for the rest to be handed out.
  std::string got;
  char buf[65536];
  // At most 65536 of the 102400 bytes are handed out here, so at least 36864 are still unread when
  // the event is looked at.
  int64_t r = plat::Conn_Receive(p.ours, buf, sizeof buf);
  ASSERT_GT(r, 0);
  got.append(buf, size_t(r));
  plat::NetEvent_Wait(p.ev, 50);  // the system may signal it; the close must not be reported
  plat::NetEventState st;
  ASSERT_TRUE(plat::NetEvent_Enum(p.ours, p.ev, st));
  EXPECT_FALSE(st.events & plat::kNetEvClose) << "closed with unread bytes";
  while (got.size() < data.size() && (r = plat::Conn_Receive(p.ours, buf, sizeof buf)) > 0) got.append(buf, size_t(r));
  EXPECT_TRUE(got == data);
  // The enumeration above reset the event, so handing out the last bytes has to signal the
  // held-back close anew.
  ASSERT_EQ(plat::NetEvent_Wait(p.ev, kWaitMs), 1);
  ASSERT_TRUE(plat::NetEvent_Enum(p.ours, p.ev, st));
  EXPECT_TRUE(st.events & plat::kNetEvClose);
}
