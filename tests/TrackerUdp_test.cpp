// UDP announces against a scripted tracker socket on 127.0.0.1 in the test
// process; the slot's clock is injected, real waits are only for loopback
// datagrams, each bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include "core/Settings.h"
#include "platform/net.h"
#include "tests/test_util.h"
#include "tracker/Tracker_IO.h"
#include "tracker/UDP_Tracker.h"

namespace {

using plat::NetConn;
using vk::TrackerSlotRec;

// The clock value handed to the slot. Tests add seconds to it, so a wait such as kT0 + 17 passes
// at once and doesn't depend on the speed of the machine.
constexpr int32_t kT0 = 2000000;
constexpr int kWaitMs = 5000;

uint32_t Lo() { return plat::Net_InetAddr("127.0.0.1"); }

// Takes ints so that values above 0x7F can be listed without a narrowing error. Bytes are appended
// one by one, so zero bytes stay in the string and count towards its size.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += char(b);
  return s;
}

class FakeUdpTracker {
 public:
  FakeUdpTracker() {
    sock_ = plat::Udp_Open(Lo(), 9, Lo());
    // The port is read back from the socket and goes into Url(), so the slot under test is pointed
    // at this very object.
    port_ = plat::Conn_LocalPort(sock_);
  }
  ~FakeUdpTracker() { plat::Conn_Close(sock_); }
  std::string Url() const { return "udp://127.0.0.1:" + std::to_string(port_) + "/announce"; }
  // The next datagram, "" when none came within the wait.
  std::string Receive(int wait_ms = kWaitMs) {
    char buf[4096];
    if (!plat::Conn_Readable(sock_, wait_ms)) return "";
    // Stores the sender in from_ and from_port_. Reply sends to that address, so a test must
    // receive a datagram before it can answer one.
    int64_t n = plat::Udp_ReceiveFrom(sock_, buf, sizeof buf, from_, from_port_);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }
  void Reply(const std::string& d) { plat::Udp_SendTo(sock_, from_, from_port_, d.data(), int64_t(d.size())); }

 private:
  NetConn sock_ = 0;
  uint16_t port_ = 0;
  uint32_t from_ = 0;
  uint16_t from_port_ = 0;
};

// Steps the slot at one fixed time until cond turns false or five real seconds pass. It doesn't
// tell the two endings apart, so callers check the state afterwards. cond is tested before each
// step, so a slot that has reached the awaited state isn't stepped again.
void StepWhile(TrackerSlotRec& s, int32_t now, const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (cond() && std::chrono::steady_clock::now() < end) {
    vk::UdpTracker_Step(s, now);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The fifth byte is zero and several are above 0x7F, so code that handled the hash as text would
// cut or alter it and the 98-byte comparison would fail.
const std::array<uint8_t, 20> kHash = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                       0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0xFF};
// The same number that the DrawTxId hook returns in SetUp. Replies must carry these four bytes as
// the request did, or the slot refuses them.
const std::string kTx = Bytes({0x04, 0x03, 0x02, 0x01});  // 0x01020304, little-endian
const std::string kConnId = Bytes({0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8});

class TrackerUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so the network is set up once per process. A failed first attempt is remembered and
    // makes later tests of this fixture fail as well.
    static bool ok = plat::Net_Init() && plat::Net_LoadEventFunctions();
    ASSERT_TRUE(ok);
    saved_id_ = vk::NetShared.OwnPeerIdText;
    saved_bytes_ = vk::NetShared.OwnPeerId;
    saved_key_ = vk::NetShared.TrackerKey;
    vk::NetShared.OwnPeerIdText = "-vk1440-AbCdEfGhIjKl";
    // The id is held both as text and as 20 bytes, and the two must agree. The text has exactly 20
    // characters, so the loop stays inside it.
    for (int i = 0; i < 20; ++i) vk::NetShared.OwnPeerId[i] = uint8_t(vk::NetShared.OwnPeerIdText[i]);
    vk::NetShared.TrackerKey = 0x1A2B3C4D;
    // With a fixed transaction id the datagrams can be compared byte for byte and the replies can
    // be written in advance.
    vk::UdpTracker_DrawTxId = [] { return 0x01020304; };
  }
  void TearDown() override {
    // Closes each slot here and not in the tests, because a failed ASSERT leaves a test early.
    for (auto& s : slots_) vk::TrackerIO_CloseSlot(s);
    vk::NetShared.OwnPeerIdText = saved_id_;
    vk::NetShared.OwnPeerId = saved_bytes_;
    vk::NetShared.TrackerKey = saved_key_;
    vk::UdpTracker_DrawTxId = nullptr;
  }

  // Builds a slot through TrackerIO_AddSlot and puts it by hand at the start of the connect phase.
  // The first datagram goes out only on the next UdpTracker_Step. The returned reference points
  // into a std::list, so it stays valid when further slots are added.
  TrackerSlotRec& Open(const std::string& url, uint8_t event = vk::kEventStarted) {
    vk::AnnounceJobRec job;
    job.Event = event;
    job.Request.Url = url;
    job.Request.Port = 6881;
    // Uploaded here and Left below need more than 32 bits, so a value cut to 32 bits would show up
    // in the announce bytes.
    job.Request.Uploaded = 1234567890123;
    job.Request.Downloaded = 42;
    job.Request.Left = 5000000000;
    job.Request.Event = event;
    job.Request.InfoHash = kHash;
    job.Request.NumWant = 200;
    // EXPECT and not ASSERT, because the fatal form returns without a value and doesn't compile in
    // a function that returns a reference. The same holds in Connected.
    EXPECT_EQ(vk::TrackerIO_AddSlot(slots_, job), 1);
    TrackerSlotRec& s = slots_.back();
    EXPECT_EQ(s.Protocol, vk::kProtocolUdp);
    s.Conn = vk::TrackerIO_OpenConnection(s);
    EXPECT_NE(s.Conn, 0u);
    s.State = vk::kSlotConnect;
    s.StartTime = s.StateTime = kT0;
    return s;
  }

  // Sends the connect request and answers it; the slot is then at state 2.
  TrackerSlotRec& Connected(FakeUdpTracker& t, uint8_t event = vk::kEventStarted) {
    TrackerSlotRec& s = Open(t.Url(), event);
    vk::UdpTracker_Step(s, kT0);
    EXPECT_EQ(s.State, vk::kSlotUdpConnectReply) << s.Message;
    // Takes the request off the tracker's socket, so the next Receive sees the announce, and
    // records the slot's address for the reply below.
    EXPECT_EQ(t.Receive().size(), 16u);
    t.Reply(Bytes({0, 0, 0, 0}) + kTx + kConnId);
    StepWhile(s, kT0, [&] { return s.State == vk::kSlotUdpConnectReply; });
    EXPECT_EQ(s.State, vk::kSlotSend) << s.Message;
    return s;
  }

  std::list<TrackerSlotRec> slots_;
  std::string saved_id_;
  std::array<uint8_t, 20> saved_bytes_{};
  int32_t saved_key_ = 0;
};

// Leads one slot through a whole exchange: connect request, connect reply in two parts, announce,
// and a reply with three peers.
TEST_F(TrackerUdp, DatagramsAreByteExact) {
  FakeUdpTracker t;
  TrackerSlotRec& s = Open(t.Url());
  vk::UdpTracker_Step(s, kT0);
  ASSERT_EQ(s.State, vk::kSlotUdpConnectReply) << s.Message;
  EXPECT_EQ(s.UdpTxId, 0x01020304);
  // Eight fixed bytes, action 0 in four bytes and the transaction id, 16 bytes in all.
  EXPECT_EQ(t.Receive(), Bytes({0x00, 0x00, 0x04, 0x17, 0x27, 0x10, 0x19, 0x80, 0, 0, 0, 0}) + kTx);

  // The connect reply in two datagrams of 8 bytes.
  t.Reply(Bytes({0, 0, 0, 0}) + kTx);
  // Waits on RxUsed and not on the state, because half a reply must be kept without moving the
  // slot on. Only the second 8 bytes complete the 16 and change the state.
  StepWhile(s, kT0 + 1, [&] { return s.RxUsed < 8; });
  EXPECT_EQ(s.State, vk::kSlotUdpConnectReply);
  t.Reply(kConnId);
  StepWhile(s, kT0 + 1, [&] { return s.State == vk::kSlotUdpConnectReply; });
  ASSERT_EQ(s.State, vk::kSlotSend) << s.Message;
  // The buffer must be empty again, or the announce reply would be appended to the connect reply.
  EXPECT_EQ(s.RxUsed, 0);

  vk::UdpTracker_Step(s, kT0 + 2);
  ASSERT_EQ(s.State, vk::kSlotReceive) << s.Message;
  // Sending the announce restarts the wait: the time allowed for its reply counts from kT0 + 2 and
  // not from the connect.
  EXPECT_EQ(s.StateTime, kT0 + 2);
  // Numbers are written high byte first, while the transaction id keeps the byte order of kTx. By
  // offset: connection id 0, action 8, transaction id 12, hash 16, peer id 36, downloaded 56, left
  // 64, uploaded 72, event 80, IP 84, key 88, num_want 92, port 96.
  const std::string want =
      kConnId + Bytes({0, 0, 0, 1}) + kTx + std::string(kHash.begin(), kHash.end()) + "-vk1440-AbCdEfGhIjKl" +
      Bytes({0, 0, 0, 0, 0, 0, 0, 0x2A}) +                       // downloaded 42
      Bytes({0, 0, 0, 0x01, 0x2A, 0x05, 0xF2, 0x00}) +           // left 5,000,000,000
      Bytes({0, 0, 0x01, 0x1F, 0x71, 0xFB, 0x04, 0xCB}) +        // uploaded 1,234,567,890,123
      Bytes({0, 0, 0, 2}) +                                      // started
      Bytes({0, 0, 0, 0}) +                                      // IP: the sender's
      Bytes({0x1A, 0x2B, 0x3C, 0x4D}) +                          // key
      Bytes({0, 0, 0, 200}) + Bytes({0x1A, 0xE1});               // num_want, port 6881
  ASSERT_EQ(want.size(), 98u);
  EXPECT_EQ(t.Receive(), want);

  // 38 bytes: header and three peers.
  t.Reply(Bytes({0, 0, 0, 1}) + kTx + Bytes({0, 0, 0x07, 0x08}) + Bytes({0, 0, 0, 5}) + Bytes({0, 0, 0, 3}) +
          Bytes({127, 0, 0, 1, 0x1A, 0xE1}) + Bytes({10, 1, 2, 3, 0xC8, 0xD5}) + Bytes({192, 168, 0, 1, 0, 80}));
  // The size is 20 bytes of header plus 3 * 6 bytes of peers. In the header 0x0708 is the
  // interval, 1800, followed by the incomplete count 5 and then the complete count 3.
  StepWhile(s, kT0 + 3, [&] { return s.State == vk::kSlotReceive; });
  ASSERT_EQ(s.State, vk::kSlotDone) << s.Message;
  EXPECT_EQ(s.Message, "");
  EXPECT_EQ(s.Reply.Interval, 1800);
  EXPECT_EQ(s.Reply.Incomplete, 5);
  EXPECT_EQ(s.Reply.Complete, 3);
  // The datagram has no field for a minimum interval, so the value stays 0.
  EXPECT_EQ(s.Reply.MinInterval, 0);
  ASSERT_EQ(s.Reply.Peers.size(), 3u);
  auto it = s.Reply.Peers.begin();
  EXPECT_EQ(it->IpText, "127.0.0.1");
  EXPECT_EQ(it->Port, 6881);
  // The macro evaluates its argument once, so the iterator moves by one peer here and the port
  // check below reads the same peer.
  EXPECT_EQ((++it)->IpText, "10.1.2.3");
  // The port is read high byte first: 0xC8D5 is 200 * 256 + 213 = 51413.
  EXPECT_EQ(it->Port, 51413);
  EXPECT_EQ((++it)->IpText, "192.168.0.1");
  EXPECT_EQ(it->Port, 80);
  EXPECT_EQ(it->PeerId, "");
}

TEST_F(TrackerUdp, EventsOnTheWire) {
  struct {
    uint8_t event;
    int wire;
  } cases[] = {{vk::kEventNone, 0}, {vk::kEventCompleted, 1}, {vk::kEventStarted, 2}, {vk::kEventStopped, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.event));
    TrackerSlotRec s;
    s.Request.Event = c.event;
    uint8_t out[98];
    vk::UdpTracker_BuildAnnounce(s, out);
    // The event fills bytes 80 to 83, high byte first, so its small value sits in byte 83. The
    // builder is called directly, without a socket or a connection.
    EXPECT_EQ(out[83], c.wire);
  }
}

// A reply refused in the connect phase leaves the slot at kSlotUnreachable, while one refused
// after the announce gives kSlotError, as AnnounceReplies shows. An error reply passes the
// tracker's own text on as the message.
TEST_F(TrackerUdp, BadConnectReplies) {
  struct Case {
    const char* name;
    std::string reply;
    std::string message;
  } cases[] = {
      {"another transaction id", Bytes({0, 0, 0, 0, 5, 3, 2, 1}) + kConnId, "Ошибка UDP пакета."},
      {"error reply", Bytes({0, 0, 0, 3}) + kTx + "no such torrent!", "no such torrent!"},
      {"another action", Bytes({0, 0, 0, 2}) + kTx + kConnId, "Ошибка формата данных."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUdpTracker t;
    TrackerSlotRec& s = Open(t.Url());
    vk::UdpTracker_Step(s, kT0);
    ASSERT_EQ(t.Receive().size(), 16u);
    t.Reply(c.reply);
    StepWhile(s, kT0, [&] { return s.State == vk::kSlotUdpConnectReply; });
    EXPECT_EQ(s.State, vk::kSlotUnreachable);
    EXPECT_EQ(s.Message, c.message);
  }
}

TEST_F(TrackerUdp, AnnounceReplies) {
  // The 20-byte header of a good reply: action 1, transaction id, interval 60, incomplete 1,
  // complete 2. Peers follow in steps of 6 bytes, so 3 more bytes give no peer and 6 give one.
  const std::string head = Bytes({0, 0, 0, 1}) + kTx + Bytes({0, 0, 0, 60, 0, 0, 0, 1, 0, 0, 0, 2});
  // In the case with a zero byte the length 15 is given, because a string built from the literal
  // alone would end at that byte. The code page case expects UTF-8 text in the message.
  struct Case {
    const char* name;
    std::string reply;
    uint8_t state;
    std::string message;
    size_t peers;
  } cases[] = {
      {"23 bytes: no whole peer", head + "abc", vk::kSlotDone, "", 0},
      {"26 bytes: one peer", head + Bytes({1, 2, 3, 4, 0, 1}), vk::kSlotDone, "", 1},
      {"error without a terminator", Bytes({0, 0, 0, 3}) + kTx + "Requested download is not authorized",
       vk::kSlotError, "Requested download is not authorized", 0},
      {"error cut at a zero byte", Bytes({0, 0, 0, 3}) + kTx + std::string("abc\0defghijklmn", 15), vk::kSlotError,
       "abc", 0},
      {"error text in code page 1251", Bytes({0, 0, 0, 3}) + kTx + "\xCE\xF8\xE8\xE1\xEA\xE0 \xE4\xEE\xF1\xF2\xF3\xEF",
       vk::kSlotError, "Ошибка доступ", 0},
      {"another transaction id", Bytes({0, 0, 0, 1, 9, 9, 9, 9}) + std::string(12, '\0'), vk::kSlotError,
       "Ошибка UDP пакета.", 0},
      {"another action", Bytes({0, 0, 0, 0}) + kTx + std::string(12, '\0'), vk::kSlotError, "Ошибка формата данных.",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUdpTracker t;
    TrackerSlotRec& s = Connected(t);
    // The slot is ready to send, so this step puts the announce on the wire. The check below takes
    // it off the socket before the reply goes out.
    vk::UdpTracker_Step(s, kT0 + 1);
    ASSERT_EQ(t.Receive().size(), 98u);
    t.Reply(c.reply);
    StepWhile(s, kT0 + 1, [&] { return s.State == vk::kSlotReceive; });
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Message, c.message);
    EXPECT_EQ(s.Reply.Peers.size(), c.peers);
    if (c.state == vk::kSlotDone) {
      EXPECT_EQ(s.Reply.Interval, 60);
      EXPECT_EQ(s.Reply.Incomplete, 1);
      EXPECT_EQ(s.Reply.Complete, 2);
    }
  }
}

TEST_F(TrackerUdp, SilentTrackerAndLostDatagrams) {
  {
    SCOPED_TRACE("connect never answered");
    FakeUdpTracker t;
    TrackerSlotRec& s = Open(t.Url());
    vk::UdpTracker_Step(s, kT0);
    ASSERT_EQ(t.Receive().size(), 16u);
    // The request left at kT0. After 16 seconds the slot still waits, and at 17 it gives up.
    for (int32_t now : {kT0, kT0 + 8, kT0 + 16}) {
      vk::UdpTracker_Step(s, now);
      EXPECT_EQ(s.State, vk::kSlotUdpConnectReply) << now - kT0;
    }
    vk::UdpTracker_Step(s, kT0 + 17);
    EXPECT_EQ(s.State, vk::kSlotError);
    EXPECT_EQ(s.Message, "Трекер не ответил на запрос.");
    // Nothing is expected, so the full wait is spent here; 200 ms keeps it short.
    EXPECT_EQ(t.Receive(200), "") << "nothing is sent again";
  }
  {
    SCOPED_TRACE("announce reply longer than 2,048 bytes");
    FakeUdpTracker t;
    TrackerSlotRec& s = Connected(t);
    vk::UdpTracker_Step(s, kT0 + 1);
    ASSERT_EQ(t.Receive().size(), 98u);
    t.Reply(Bytes({0, 0, 0, 1}) + kTx + std::string(3000 - 8, '\x01'));
    // Gives the datagram time to arrive. Without the pause RxUsed could be 0 merely because
    // nothing had come yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The announce went out at kT0 + 1, so kT0 + 17 is 16 seconds later and still within the wait.
    // One second more, below, ends it.
    for (int i = 0; i < 20; ++i) vk::UdpTracker_Step(s, kT0 + 17);
    EXPECT_EQ(s.RxUsed, 0) << "the long datagram is lost";
    EXPECT_EQ(s.State, vk::kSlotReceive);
    vk::UdpTracker_Step(s, kT0 + 18);
    EXPECT_EQ(s.State, vk::kSlotError);
    EXPECT_EQ(s.Message, "Трекер не ответил на запрос.");
  }
}

// For a stopped event the slot is done as soon as the announce is sent. The tracker never answers
// here, so a slot that waited for a reply would fail the state check.
TEST_F(TrackerUdp, StoppedIsDoneOnceSent) {
  FakeUdpTracker t;
  TrackerSlotRec& s = Connected(t, vk::kEventStopped);
  vk::UdpTracker_Step(s, kT0 + 1);
  EXPECT_EQ(s.State, vk::kSlotDone);
  const std::string d = t.Receive();
  ASSERT_EQ(d.size(), 98u);
  EXPECT_EQ(d.substr(80, 4), Bytes({0, 0, 0, 3}));
}

TEST(TrackerUdpParts, ErrorTexts) {
  const int32_t tx = 0x01020304;
  // Seven bytes are too short to hold the action and the id, and eight give an empty text. The
  // bytes 1, 2, 3, 4 are the id in the opposite order and are refused, as is an action with its
  // low byte first.
  struct {
    std::string data;
    std::string text;
  } cases[] = {
      {"", "Ошибка UDP пакета."},
      {Bytes({0, 0, 0, 3}) + kTx.substr(0, 3), "Ошибка UDP пакета."},
      {Bytes({0, 0, 0, 3}) + kTx, ""},
      {Bytes({0, 0, 0, 3}) + kTx + "x", "x"},
      {Bytes({0, 0, 0, 3}) + Bytes({1, 2, 3, 4}) + "x", "Ошибка UDP пакета."},
      {Bytes({3, 0, 0, 0}) + kTx + "x", "Ошибка формата данных."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vk::UdpTracker_GetErrorText(reinterpret_cast<const uint8_t*>(c.data.data()), int64_t(c.data.size()), tx),
              c.text)
        << c.data.size();
}

// --- Debian's opentracker (tests/interop/tracker.cmake starts it) ---------------------

TEST(Interop, TrackerUdpStartedAnnounceReturnsTheOtherClient) {
  const char* state = std::getenv("VORLIK_INTEROP_TRACKER");
  std::string text;
  // The variable names a file that holds the tracker's port as text. The tests run left to right,
  // so a missing variable is never dereferenced.
  if (!state || !*state || !vktest::ReadFile(vktest::HostPath(state), text))
    GTEST_SKIP() << "needs the opentracker fixture (ctest -R interop_tracker)";
  const int port = std::atoi(text.c_str());
  ASSERT_TRUE(plat::Net_Init());
  const std::string saved = vk::NetShared.OwnPeerIdText;
  const auto saved_bytes = vk::NetShared.OwnPeerId;
  vk::NetShared.OwnPeerIdText = "-vk1440-InteropUdp01";
  for (int i = 0; i < 20; ++i) vk::NetShared.OwnPeerId[i] = uint8_t(vk::NetShared.OwnPeerIdText[i]);

  std::list<TrackerSlotRec> slots;
  vk::AnnounceJobRec job;
  job.Request.Url = "udp://127.0.0.1:" + std::to_string(port) + "/announce";
  job.Request.Port = 7200;
  job.Request.Left = 100;
  job.Request.Event = vk::kEventStarted;
  job.Request.InfoHash = kHash;
  ASSERT_EQ(vk::TrackerIO_AddSlot(slots, job), 1);
  TrackerSlotRec& s = slots.back();
  ASSERT_EQ(s.Protocol, vk::kProtocolUdp);
  s.Conn = vk::TrackerIO_OpenConnection(s);
  s.State = vk::kSlotConnect;
  s.StartTime = s.StateTime = kT0;
  // The connect-reply state is named separately, so the loop goes on in it wherever it stands in
  // the numbering relative to kSlotDone.
  StepWhile(s, kT0, [&] { return s.State < vk::kSlotDone || s.State == vk::kSlotUdpConnectReply; });
  ASSERT_EQ(s.State, vk::kSlotDone) << s.Message;
  EXPECT_GT(s.Reply.Interval, 0);
  vk::TorrentRec t;
  const int32_t saved_max = vk::Settings.PeerSettings.MaxPeer;
  // The limit on peers is a shared setting, so it is changed only around the merge and put back
  // before the checks.
  vk::Settings.PeerSettings.MaxPeer = 400;
  vk::Tracker_MergePeers(t, 4, s.Reply);
  vk::Settings.PeerSettings.MaxPeer = saved_max;
  bool found = false;
  // Looks for port 7001, while this slot announced 7200, so its own entry in the reply can't pass
  // for the other client. The 4 is the tier number handed to Tracker_MergePeers.
  for (const auto& c : t.Swarm.PeerCandidates) found |= c.IpText == "127.0.0.1" && c.Port == 7001 && c.TierId == 4;
  EXPECT_TRUE(found) << "the other client is a candidate";
  vk::TrackerIO_CloseSlot(s);
  vk::NetShared.OwnPeerIdText = saved;
  vk::NetShared.OwnPeerId = saved_bytes;
}

}  // namespace
