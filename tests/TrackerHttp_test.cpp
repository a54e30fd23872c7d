// HTTP announces against scripted trackers on 127.0.0.1 inside the test
// process. The slot's clock is injected: time-outs are steps with a later
// "now", never waits. Real waits are only for loopback bytes to arrive,
// each bounded.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "core/Settings.h"
#include "platform/net.h"
#include "tests/test_util.h"
#include "tracker/Tracker_IO.h"
#include "tracker/Tracker_TCP.h"

namespace {

using plat::NetConn;
using vk::TrackerSlotRec;

constexpr int32_t kT0 = 1000000;  // the slot's clock at the start
constexpr int kWaitMs = 5000;     // bound of every real wait

uint32_t Lo() { return plat::Net_InetAddr("127.0.0.1"); }

// The function-local static makes the network start run once per process; later calls just check
// the stored result. It returns void because ASSERT_TRUE needs that, so a failure leaves this
// function but not its caller.
void Start() {
  static bool ok = plat::Net_Init() && plat::Net_LoadEventFunctions();
  ASSERT_TRUE(ok);
}

// Port 0 lets the system choose a free port. Closing the server at once leaves that number with no
// listener, so a connect to it is refused. Nothing reserves the number afterwards, so use it right
// away.
uint16_t DeadPort() {
  plat::NetServer s = plat::Server_Open(0, Lo());
  uint16_t p = plat::Server_Port(s);
  plat::Server_Close(s);
  return p;
}

// A tracker that answers each complete request with the next scripted reply.
class FakeHttpTracker {
 public:
  // With close false the connection stays open after the reply, so the slot has to find the end
  // from the length, the last chunk or its clock rather than from a disconnect.
  struct Answer {
    std::string bytes;
    bool close = true;  // close once the bytes are out
  };
  FakeHttpTracker() {
    server_ = plat::Server_Open(0, Lo());
    port_ = plat::Server_Port(server_);
  }
  ~FakeHttpTracker() { plat::Server_Close(server_); }
  uint16_t port() const { return port_; }
  std::string Url(const std::string& path = "/announce") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Replies are used first in, first out, one for each complete request. A request that finds the
  // queue empty is still recorded but gets no answer, which leaves a test free to answer by hand
  // with Send.
  void Script(const std::string& bytes, bool close = true) { answers_.push_back({bytes, close}); }
  // Bytes sent on the latest connection, outside the script.
  void Send(const std::string& bytes) {
    // The bytes are only queued here; they go out in the next Poll. Before the first connection
    // there is nothing to queue them on and they are dropped.
    if (!peers_.empty()) peers_.back().out += bytes;
  }
  void CloseLatest() {
    if (!peers_.empty()) {
      plat::Conn_Close(peers_.back().c);
      peers_.back().c = 0;
    }
  }
  // The tracker has no thread of its own, so it accepts, reads and sends only while a test calls
  // Poll. It never waits: all pending events are handled first, then queued bytes are sent, so a
  // request read in this call can be answered in the same call.
  void Poll() {
    for (;;) {
      plat::NetServerEvent ev = plat::Server_Poll(server_, 0);
      if (ev.kind == plat::NetServerEventKind::None) break;
      if (ev.kind == plat::NetServerEventKind::Connect) {
        peers_.push_back(Peer{ev.conn, {}, {}});
      } else if (ev.kind == plat::NetServerEventKind::Data) {
        for (Peer& p : peers_) {
          if (p.c != ev.conn) continue;
          char buf[4096];
          int64_t n = plat::Conn_Receive(p.c, buf, sizeof buf);
          if (n > 0) p.in.append(buf, size_t(n));
          // The search runs over everything received so far, so a request split across several
          // reads is still recognised. The blank line is the end because these GET requests have
          // no body. The answered flag limits a connection to one reply.
          if (!p.answered && p.in.find("\r\n\r\n") != std::string::npos) {
            p.answered = true;
            requests.push_back(p.in);
            if (!answers_.empty()) {
              p.out += answers_.front().bytes;
              p.close_when_sent = answers_.front().close;
              answers_.erase(answers_.begin());
            }
          }
        }
      } else {
        // The remaining event kinds mean the connection is over. Zero marks the entry as dead, and
        // the send loop below skips it.
        for (Peer& p : peers_)
          if (p.c == ev.conn) p.c = 0;
      }
    }
    for (Peer& p : peers_) {
      if (!p.c) continue;
      if (p.sent < p.out.size()) {
        // The socket may take just part of the data. The offset advances by what was accepted, and
        // the rest follows in later Poll calls, which matters for the 100000-byte reply in
        // FailedReplies.
        int64_t n = plat::Conn_Send(p.c, p.out.data() + p.sent, int64_t(p.out.size() - p.sent));
        if (n > 0) p.sent += size_t(n);
      }
      // An empty reply also meets this test, as 0 sent equals size 0. Script("", true) therefore
      // closes the connection in the same Poll that reads the request, without a byte sent.
      if (p.sent == p.out.size() && p.close_when_sent) {
        plat::Conn_Close(p.c);
        p.c = 0;
      }
    }
  }
  std::vector<std::string> requests;  // complete requests in arrival order

 private:
  // One accepted connection. Entries stay in peers_ after closing, with c set to 0, so the last
  // entry is still the latest connection.
  struct Peer {
    NetConn c = 0;
    std::string in, out;
    size_t sent = 0;
    bool answered = false, close_when_sent = false;
  };
  plat::NetServer server_ = 0;
  uint16_t port_ = 0;
  std::vector<Answer> answers_;
  std::vector<Peer> peers_;
};

// Steps the slot (and polls the trackers) while cond holds, at most kWaitMs.
void StepWhile(TrackerSlotRec& s, std::vector<FakeHttpTracker*> trackers, int32_t now,
               const std::function<bool()>& cond) {
  // The deadline runs on real time while the slot sees the same fixed now on each step, so a slow
  // machine cannot trigger the slot's own time-outs. Reaching the deadline is not reported;
  // callers must check the state afterwards.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (cond() && std::chrono::steady_clock::now() < end) {
    for (auto* t : trackers) t->Poll();
    vk::TrackerTcp_Step(s, now);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One more pass lets the trackers take in what the last step sent, since the loop polls before
  // it steps.
  for (auto* t : trackers) t->Poll();
}

// Lets the trackers work for a moment without stepping the slot.
void PollFor(std::vector<FakeHttpTracker*> trackers, int ms) {
  // The slot stays untouched so that bytes or a disconnect can reach its socket first. The next
  // step, with a time the test picks, then sees them all at once.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    for (auto* t : trackers) t->Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

const std::array<uint8_t, 20> kHash = {0x00, 0x01, 0x12, 0x7F, 0x80, 0xAB, 0xCD, 0xEF, 0xFF, 0x20,
                                       0x25, 0x26, 0x3D, 0x3F, 0x41, 0x7A, 0x2B, 0x2F, 0x0A, 0x0D};
// Each byte of kHash is expected as a percent sign and two upper-case hex digits, even where a URL
// would allow the plain character: 0x41 must be sent as %41, not as A. Change both constants
// together.
const char* kHashEncoded = "%00%01%12%7F%80%AB%CD%EF%FF%20%25%26%3D%3F%41%7A%2B%2F%0A%0D";
// The same full escaping applied to the peer id that SetUp installs; the two texts must match byte
// for byte.
const char* kPeerIdEncoded = "%2D%76%6B%31%34%34%30%2D%41%62%43%64%45%66%47%68%49%6A%4B%6C";

// SetUp puts known values into the shared peer id and tracker key, and TearDown puts the old ones
// back so other tests are not affected. The slots live in a std::list because Open and Announce
// return references, and adding another slot must not invalidate them.
class TrackerHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    Start();
    saved_id_ = vk::NetShared.OwnPeerIdText;
    saved_hex_ = vk::NetShared.TrackerKeyHex;
    vk::NetShared.OwnPeerIdText = "-vk1440-AbCdEfGhIjKl";
    vk::NetShared.TrackerKeyHex = "1A2B3C4D";
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion, so connections of slots that stopped halfway
    // are closed here as well.
    for (auto& s : slots_) vk::TrackerIO_CloseSlot(s);
    vk::NetShared.OwnPeerIdText = saved_id_;
    vk::NetShared.TrackerKeyHex = saved_hex_;
  }

  static vk::AnnounceRequestRec Request(const std::string& url, uint8_t event) {
    vk::AnnounceRequestRec r;
    r.Url = url;
    r.Port = 6881;
    // Uploaded and Left are both above the 32-bit range, so a counter cut to 32 bits anywhere on
    // the way would change the request text the tests compare.
    r.Uploaded = 1234567890123;
    r.Downloaded = 42;
    r.Left = 5000000000;
    r.Event = event;
    r.InfoHash = kHash;
    r.NumWant = 200;
    r.Compact = 0;
    // The key is read from the shared state at the time of the call, so SetUp must have run first.
    r.Key = vk::NetShared.TrackerKeyHex;
    r.NoPeerId = 0;
    return r;
  }

  // A slot whose connection is being made, as the pool opens it.
  TrackerSlotRec& Open(const std::string& url, uint8_t event = vk::kEventStarted) {
    vk::AnnounceJobRec job;
    job.TorrentKey = "000112";
    job.Event = event;
    job.Request = Request(url, event);
    EXPECT_EQ(vk::TrackerIO_AddSlot(slots_, job), 1);
    TrackerSlotRec& s = slots_.back();
    EXPECT_EQ(s.Protocol, vk::kProtocolHttp);
    s.Conn = vk::TrackerIO_OpenConnection(s);
    EXPECT_NE(s.Conn, 0u);
    s.State = vk::kSlotConnect;
    // Both times start at kT0, so steps at kT0 see no time passed and a step at kT0 + 11 sees
    // eleven seconds.
    s.StartTime = s.StateTime = kT0;
    return s;
  }

  // Connects and sends; returns once the tracker has the whole request.
  TrackerSlotRec& Announce(FakeHttpTracker& t, const std::string& url, uint8_t event = vk::kEventStarted) {
    TrackerSlotRec& s = Open(url, event);
    // The count is taken before stepping so the check also works on a tracker that has already
    // heard requests.
    const size_t before = t.requests.size();
    StepWhile(s, {&t}, kT0, [&] { return s.State == vk::kSlotConnect; });
    EXPECT_EQ(s.State, vk::kSlotSend);
    // This single step sends the request. From here only the tracker is polled, so even if its
    // reply is already on the way the slot has not read it, and the test decides when and at what
    // time it does.
    vk::TrackerTcp_Step(s, kT0);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (t.requests.size() == before && std::chrono::steady_clock::now() < end) t.Poll();
    EXPECT_EQ(t.requests.size(), before + 1);
    return s;
  }

  // Steps the slot at kT0 until the scripted reply is taken.
  void Finish(TrackerSlotRec& s, FakeHttpTracker& t) {
    // Leaving the receive state ends the loop whatever the outcome, so done, error and redirect
    // all stop here. A slot that is not receiving is left as it is.
    StepWhile(s, {&t}, kT0, [&] { return s.State == vk::kSlotReceive; });
  }

  std::list<TrackerSlotRec> slots_;
  std::string saved_id_, saved_hex_;
};

// The length counts bytes, so compressed bodies work too. The extra text must consist of whole
// header lines, each with its own line end, as it is placed directly before Content-Length.
std::string Ok(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A compact peer is four address bytes and the port with its high byte first: 6881 is 0x1AE1 and
// becomes 0x1A, 0xE1. The braces build the string from a list of characters, so zero bytes are
// kept.
std::string Peer6(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return std::string{char(a), char(b), char(c), char(d), char(port >> 8), char(port & 0xFF)};
}

// The 12 after peers is two entries of six bytes; adding a peer means changing it. The tracker id
// is the three bytes T-1, and the 5 that follows already belongs to the key peers.
const std::string kCompactBody =
    "d8:completei3e10:incompletei5e8:intervali1800e12:min intervali900e10:tracker id3:T-15:peers12:" +
    Peer6(127, 0, 0, 1, 6881) + Peer6(10, 0, 0, 9, 51413) + "e";

void ExpectCompactReply(const vk::TrackerReplyRec& r) {
  EXPECT_EQ(r.Complete, 3);
  EXPECT_EQ(r.Incomplete, 5);
  EXPECT_EQ(r.Interval, 1800);
  EXPECT_EQ(r.MinInterval, 900);
  EXPECT_EQ(r.TrackerId, "T-1");
  // The size must be asserted first, because front and back on an empty list are undefined.
  ASSERT_EQ(r.Peers.size(), 2u);
  EXPECT_EQ(r.Peers.front().IpText, "127.0.0.1");
  EXPECT_EQ(r.Peers.front().Port, 6881);
  EXPECT_EQ(r.Peers.back().IpText, "10.0.0.9");
  EXPECT_EQ(r.Peers.back().Port, 51413);
}

// The window bits choose the wrapping: 15 gives a zlib stream, and adding 16 gives a gzip header
// and trailer instead.
std::string Deflate(const std::string& data, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The spare 1024 bytes cover the wrapping and input that does not shrink, so one deflate call
  // reaches the end of the stream. The buffer is then cut to total_out, or its zero padding would
  // follow the data.
  std::string out(data.size() + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
std::string Gzip(const std::string& data) { return Deflate(data, 15 + 16); }
std::string Zlib(const std::string& data) { return Deflate(data, 15); }

// --- the request ----------------------------------------------------------------

TEST_F(TrackerHttp, RequestIsByteExactAndKeyStaysTheSame) {
  FakeHttpTracker t;
  // This tracker id contains & and =, which would split the query if sent back bare. The second
  // request must therefore carry it as %61%26%62%3D.
  t.Script(Ok("d8:intervali1800e10:tracker id4:a&b=e"));
  t.Script(Ok("d8:intervali1800ee"));
  TrackerSlotRec& first = Announce(t, t.Url());
  Finish(first, t);
  ASSERT_EQ(first.State, vk::kSlotDone) << first.Message;
  EXPECT_EQ(first.Reply.TrackerId, "a&b=");

  const std::string host = "Host: 127.0.0.1:" + std::to_string(t.port()) + "\r\n";
  const std::string headers = host + "User-Agent: Vorlik 1.4.4\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(t.requests[0], std::string("GET /announce?info_hash=") + kHashEncoded + "&peer_id=" + kPeerIdEncoded +
                               "&port=6881&uploaded=1234567890123&downloaded=42&left=5000000000&compact=0"
                               "&key=1A2B3C4D&event=started&numwant=200&no_peer_id=0 HTTP/1.1\r\n" +
                               headers);

  // The next regular announce carries the tracker id back, encoded, and the same key.
  vk::AnnounceJobRec job;
  // Without an event the request has no event parameter at all, rather than an empty one. The
  // tracker id goes between numwant and no_peer_id, and the first request shows that an empty id
  // is left out too.
  job.Request = Request(t.Url(), vk::kEventNone);
  job.Request.TrackerId = first.Reply.TrackerId;
  ASSERT_EQ(vk::TrackerIO_AddSlot(slots_, job), 1);
  TrackerSlotRec& second = slots_.back();
  second.Conn = vk::TrackerIO_OpenConnection(second);
  second.State = vk::kSlotConnect;
  second.StateTime = kT0;
  StepWhile(second, {&t}, kT0, [&] { return second.State != vk::kSlotDone && second.State < 6; });
  ASSERT_EQ(second.State, vk::kSlotDone) << second.Message;
  ASSERT_EQ(t.requests.size(), 2u);
  EXPECT_EQ(t.requests[1], std::string("GET /announce?info_hash=") + kHashEncoded + "&peer_id=" + kPeerIdEncoded +
                               "&port=6881&uploaded=1234567890123&downloaded=42&left=5000000000&compact=0"
                               "&key=1A2B3C4D&numwant=200&trackerid=%61%26%62%3D&no_peer_id=0 HTTP/1.1\r\n" +
                               headers);
}

TEST_F(TrackerHttp, RequestLineForEveryUrlShape) {
  // A URL without a path gets /announce, and one that already has a query is continued with &
  // instead of ?. The Host line repeats a port only if the URL names one, even 443 for HTTPS.
  // Cyrillic letters in the path go out as single code page 1251 bytes, unescaped.
  struct Case {
    const char* url;
    uint8_t event;
    const char* line_start;  // up to and including "info_hash="
    const char* event_part;  // "" when no event is sent
    const char* host_line;
  } cases[] = {
      {"http://tracker.example:8080", 1, "GET /announce?info_hash=", "&event=started", "Host: tracker.example:8080\r\n"},
      {"http://tracker.example", 0, "GET /announce?info_hash=", "", "Host: tracker.example\r\n"},
      {"http://t.example/ann.php?passkey=Ab1", 2, "GET /ann.php?passkey=Ab1&info_hash=", "&event=stopped",
       "Host: t.example\r\n"},
      {"HTTPS://T.example:443/a/b", 3, "GET /a/b?info_hash=", "&event=completed", "Host: T.example:443\r\n"},
      {"http://t.example/Путь", 0, "GET /\xcf\xf3\xf2\xfc?info_hash=", "", "Host: t.example\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string req = vk::TrackerTcp_BuildRequest(Request(c.url, c.event));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(req.rfind(c.line_start, 0), 0u) << req;
    // The tail is searched as one piece, which also proves that nothing stands between these
    // parameters and that Host is the first header.
    const std::string tail = std::string("&left=5000000000&compact=0&key=1A2B3C4D") + c.event_part +
                             "&numwant=200&no_peer_id=0 HTTP/1.1\r\n" + c.host_line;
    EXPECT_NE(req.find(tail), std::string::npos) << req;
  }
}

TEST(TrackerHttpUrl, PortsAndHosts) {
  // Port 80 is the default for udp as well as http, and port 0 falls back to it. Larger numbers
  // keep their low 16 bits: 65537 gives 1, while 65536 gives 0 and so becomes 80. The scheme is
  // returned in lower case, and a ? ends the port just as a slash does.
  struct {
    const char* url;
    const char* host;
    uint16_t port;
    const char* scheme;
  } cases[] = {{"http://h.example/announce", "h.example", 80, "http"},
               {"udp://h.example:6969/announce", "h.example", 6969, "udp"},
               {"UDP://h.example", "h.example", 80, "udp"},
               {"udp://h.example:0", "h.example", 80, "udp"},
               {"http://h.example:65536/", "h.example", 80, "http"},
               {"http://h.example:65537/", "h.example", 1, "http"},
               {"http://h.example:99999999999999999999/", "h.example", 65535, "http"},
               {"http://10.0.0.1:7000?x=1", "10.0.0.1", 7000, "http"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    vk::TrackerUrlParts p = vk::TrackerIO_ParseUrl(c.url);
    EXPECT_EQ(p.Host, c.host);
    EXPECT_EQ(p.Scheme, c.scheme);
    EXPECT_EQ(p.Port, c.port);
  }
}

// --- replies ----------------------------------------------------------------------

TEST_F(TrackerHttp, BodiesInEveryCoding) {
  const std::string gz = Gzip(kCompactBody);
  const std::string z = Zlib(kCompactBody);
  // Splits the body so that its last 10 bytes form a second chunk, of size a in hex. The 107 bytes
  // of kCompactBody become chunks of 61 and a. The body must be longer than 10 bytes, since a
  // first chunk of size 0 would end the data.
  auto chunked = [](const std::string& body) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size() - 10);
    return std::string(size) + "\r\n" + body.substr(0, body.size() - 10) + "\r\na\r\n" + body.substr(body.size() - 10) +
           "\r\n0\r\n\r\n";
  };
  // Gzip data is accepted even if no header announces it. In the chunked gzip case the chunk
  // border cuts through the compressed stream, so the chunks have to be joined before inflating.
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"plain", Ok(kCompactBody)},
      {"gzip", Ok(gz, "Content-Encoding: gzip\r\n")},
      {"zlib", Ok(z, "Content-Encoding: deflate\r\n")},
      {"gzip without its header line", Ok(gz)},
      {"gzip with a line end after the reply", Ok(Gzip(kCompactBody + "\r\n\r\n"), "Content-Encoding: gzip\r\n")},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(kCompactBody)},
      {"chunked gzip",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n" + chunked(gz)},
      {"line ends LF", "HTTP/1.1 200 OK\nContent-Length: " + std::to_string(kCompactBody.size()) + "\n\n" +
                           kCompactBody},
      {"line ends LF CR", "HTTP/1.1 200 OK\n\rContent-Length: " + std::to_string(kCompactBody.size()) +
                              "\n\r\n\r" + kCompactBody},
      {"header names in other cases", "HTTP/1.0 200 OK\r\ncontent-LENGTH:   " +
                                          std::to_string(kCompactBody.size()) + "  \r\n\r\n" + kCompactBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpTracker t;
    // The connection stays open and the clock stays at kT0, so neither a disconnect nor a time-out
    // can finish the reply; the slot must see from the length or the last chunk that it is
    // complete.
    t.Script(c.reply, false);
    TrackerSlotRec& s = Announce(t, t.Url());
    Finish(s, t);
    ASSERT_EQ(s.State, vk::kSlotDone) << s.Message;
    EXPECT_EQ(s.Message, "");
    ExpectCompactReply(s.Reply);
  }
}

TEST_F(TrackerHttp, DictionaryPeers) {
  FakeHttpTracker t;
  // The second peer has no peer id and gives a host name. It still counts as an entry, but with an
  // empty address text.
  t.Script(Ok("d8:intervali60e5:peersld2:ip9:127.0.0.17:peer id20:-lt2080-abcdefghijkl4:porti6881eed2:ip"
              "11:example.org4:porti1eeee"));
  TrackerSlotRec& s = Announce(t, t.Url());
  Finish(s, t);
  ASSERT_EQ(s.State, vk::kSlotDone) << s.Message;
  EXPECT_EQ(s.Reply.Interval, 60);
  ASSERT_EQ(s.Reply.Peers.size(), 2u);
  EXPECT_EQ(s.Reply.Peers.front().PeerId, "-lt2080-abcdefghijkl");
  EXPECT_EQ(s.Reply.Peers.front().IpText, "127.0.0.1");
  EXPECT_EQ(s.Reply.Peers.back().IpText, "") << "host names are not kept";
}

TEST_F(TrackerHttp, BodyInTwoPartsIsTakenAtItsLastByte) {
  FakeHttpTracker t;
  // The dictionary ends after 27 bytes and 23 filler bytes follow, so the announced length of 50,
  // not the end of the dictionary, decides when the body is complete.
  const std::string full = "d8:intervali1800e5:peers0:e" + std::string(50 - 27, 'x');  // 50 bytes
  ASSERT_EQ(full.size(), 50u);
  TrackerSlotRec& s = Announce(t, t.Url());
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n";
  t.Send(head + full.substr(0, 20));
  // RxUsed counts header and body together, so the wait is for the header plus the first 20 body
  // bytes. The length is already parsed then, but the slot must keep receiving.
  StepWhile(s, {&t}, kT0, [&] { return s.RxUsed < int32_t(head.size() + 20); });
  EXPECT_EQ(s.State, vk::kSlotReceive);
  EXPECT_EQ(s.Http.ContentLength, 50);
  t.Send(full.substr(20));
  Finish(s, t);
  ASSERT_EQ(s.State, vk::kSlotDone) << s.Message;
  EXPECT_EQ(s.Reply.Interval, 1800);
  EXPECT_TRUE(s.Reply.Peers.empty());
}

TEST_F(TrackerHttp, WithoutLengthTheReplyIsTakenAfterTenSeconds) {
  // After the wait, whatever has arrived is judged. A dictionary cut off in the middle still
  // yields the interval read before the cut, and a Content-Length too large to hold does not spoil
  // the reply. Chunked bodies that cannot be decoded count as no reply.
  struct Case {
    const char* name;
    std::string reply;
    bool close;
    uint8_t state;
    const char* message;
    int32_t interval;
  } cases[] = {
      {"no length, connection kept", "HTTP/1.1 200 OK\r\n\r\nd8:intervali900ee", false, vk::kSlotDone, "", 900},
      {"closed in the middle", "HTTP/1.1 200 OK\r\n\r\nd8:intervali900e5:peers", true, vk::kSlotDone, "", 900},
      {"length beyond every buffer", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nd8:intervali7ee",
       false, vk::kSlotDone, "", 7},
      {"redirect without a target", "HTTP/1.1 302 Found\r\n\r\n", true, vk::kSlotError, vk::kMsgNoHttpReply, 0},
      {"chunked without its last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nd1:ae\r\n", false,
       vk::kSlotError, vk::kMsgNoHttpReply, 0},
      {"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nd1:ae\r\n0\r\n\r\n", false,
       vk::kSlotError, vk::kMsgNoHttpReply, 0},
      {"chunk with trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nd1:ae\r\n0\r\nX: 1\r\n\r\n",
       false, vk::kSlotError, vk::kMsgNoHttpReply, 0},
      {"chunk size past the data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nd1:ae\r\n",
       false, vk::kSlotError, vk::kMsgNoHttpReply, 0},
      {"silent after the header", "HTTP/1.1 200 OK\r\n", false, vk::kSlotError, vk::kMsgNoHttpReply, 0},
      {"closed before any byte", "", true, vk::kSlotError, vk::kMsgNoHttpReply, 0},
      {"never answers", "", false, vk::kSlotError, vk::kMsgNoHttpReply, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpTracker t;
    t.Script(c.reply, c.close);
    TrackerSlotRec& s = Announce(t, t.Url());
    // For the empty replies the condition is false from the start, as RxUsed 0 is not below 0, so
    // the loop just polls once. The short polling after it gives a disconnect time to arrive
    // before the clock moves.
    StepWhile(s, {&t}, kT0, [&] { return s.RxUsed < int32_t(c.reply.size()); });
    PollFor({&t}, 20);
    // Exactly ten seconds is still within the limit, and even a closed connection does not end the
    // wait early. The outcome is settled by the step at eleven.
    for (int32_t now : {kT0, kT0 + 5, kT0 + 10}) {
      vk::TrackerTcp_Step(s, now);
      EXPECT_EQ(s.State, vk::kSlotReceive) << "at +" << now - kT0 << ": " << s.Message;
    }
    vk::TrackerTcp_Step(s, kT0 + 11);
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Message, c.message);
    EXPECT_EQ(s.Reply.Interval, c.interval);
  }
}

TEST_F(TrackerHttp, FailedReplies) {
  // The reply is larger than the receive buffer, so the slot fails once the buffer is full and
  // never gets to the announced length.
  std::string big = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x');
  // An error status fails at once, even without a Content-Length as in the 500 case. Data that
  // does not inflate is an error with no message text. A failure reason is a valid answer: the
  // slot ends as done and the text goes into the reply.
  struct Case {
    const char* name;
    std::string reply;
    uint8_t state;
    std::string message;
  } cases[] = {
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", vk::kSlotError, "Ошибка \"404 Not Found\"."},
      {"500", "HTTP/1.0 500 Internal Server Error\r\n\r\n", vk::kSlotError, "Ошибка \"500 Internal Server Error\"."},
      {"buffer filled", big, vk::kSlotError, "Несогласование данных (>65536)."},
      {"html page", Ok("<html><body>announce</body></html>"), vk::kSlotError, "Ошибка при интерпретации ответа"},
      {"bare integer", Ok("i5e"), vk::kSlotError, "Ошибка при интерпретации ответа"},
      {"gzip that does not inflate", Ok("hello", "Content-Encoding: gzip\r\n"), vk::kSlotError, ""},
      {"failure reason is a reply", Ok("d14:failure reason12:unregisterede"), vk::kSlotDone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpTracker t;
    t.Script(c.reply, false);
    TrackerSlotRec& s = Announce(t, t.Url());
    Finish(s, t);
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Message, c.message);
    if (c.state == vk::kSlotDone) { EXPECT_EQ(s.Reply.FailureReason, "unregistered"); }
  }
}

TEST_F(TrackerHttp, Redirects) {
  // Any of these codes is followed when a target is given, 304 included. Without a target a 302 is
  // no usable reply, as WithoutLengthTheReplyIsTakenAfterTenSeconds shows.
  for (const char* code : {"301 Moved Permanently", "302 Found", "303 See Other", "304 Not Modified",
                           "307 Temporary Redirect"}) {
    SCOPED_TRACE(code);
    FakeHttpTracker a, b;
    const std::string target = b.Url("/Announce?Passkey=AbC");
    // The header name is in upper case and the target has spaces on both sides; the name must
    // match in any case and the spaces must not end up in the URL.
    a.Script(std::string("HTTP/1.1 ") + code + "\r\nLOCATION:   " + target + "  \r\nContent-Length: 0\r\n\r\n");
    b.Script(Ok(kCompactBody));
    TrackerSlotRec& s = Announce(a, a.Url());
    // This loop stops as soon as the redirect has been read, so the state and the target can be
    // checked before the next loop lets the slot connect to the second tracker.
    StepWhile(s, {&a, &b}, kT0 + 3, [&] { return s.State == vk::kSlotReceive; });
    ASSERT_EQ(s.State, vk::kSlotRedirect);
    EXPECT_EQ(s.Location, target) << "the target keeps its case";
    StepWhile(s, {&a, &b}, kT0 + 4, [&] { return s.State < vk::kSlotDone || s.State == vk::kSlotRedirect; });
    ASSERT_EQ(s.State, vk::kSlotDone) << s.Message;
    ASSERT_EQ(b.requests.size(), 1u);
    EXPECT_EQ(b.requests[0].rfind("GET /Announce?Passkey=AbC&info_hash=", 0), 0u) << b.requests[0];
    EXPECT_EQ(s.RedirectCount, 1);
    // Following a redirect replaces the request's URL, while TierUrl and JobUrl keep the original
    // one so that the outcome can still be matched to its tier and job.
    EXPECT_EQ(s.Request.Url, target);
    EXPECT_EQ(s.TierUrl, a.Url()) << "the outcome still belongs to the tier's URL";
    EXPECT_EQ(s.JobUrl, a.Url());
    ExpectCompactReply(s.Reply);
  }
}

TEST_F(TrackerHttp, RedirectFailures) {
  {
    SCOPED_TRACE("six redirects in a row");
    FakeHttpTracker a;
    // Five redirects are followed, which makes six requests with the first announce. The sixth
    // redirect answer is then refused, so the count stays at 5.
    for (int i = 0; i < 6; ++i) a.Script("HTTP/1.1 302 Found\r\nLocation: " + a.Url("/again") + "\r\n\r\n");
    TrackerSlotRec& s = Announce(a, a.Url());
    StepWhile(s, {&a}, kT0, [&] { return s.State < vk::kSlotDone; });
    EXPECT_EQ(s.State, vk::kSlotUnreachable);
    EXPECT_EQ(s.Message, "Ошибка переадресации");
    EXPECT_EQ(s.RedirectCount, 5);
    EXPECT_EQ(a.requests.size(), 6u);
  }
  // The two messages tell the stages apart: a target without a host fails when the connection is
  // opened, while a refusing port fails once the connect has been tried.
  struct Case {
    const char* name;
    std::string location;
    std::string message;
  } cases[] = {
      {"target that cannot be opened", "http://:80/x", "Нет доступа к сети"},
      {"target that refuses", "http://127.0.0.1:" + std::to_string(DeadPort()) + "/x", "Трекер недоступен!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpTracker a;
    a.Script("HTTP/1.1 301 Moved\r\nLocation: " + c.location + "\r\n\r\n");
    TrackerSlotRec& s = Announce(a, a.Url());
    StepWhile(s, {&a}, kT0, [&] { return s.State < vk::kSlotDone || s.State == vk::kSlotRedirect; });
    EXPECT_EQ(s.State, vk::kSlotUnreachable);
    EXPECT_EQ(s.Message, c.message);
  }
}

TEST_F(TrackerHttp, ConnectAndStopped) {
  {
    SCOPED_TRACE("refused connect");
    TrackerSlotRec& s = Open("http://127.0.0.1:" + std::to_string(DeadPort()) + "/announce");
    StepWhile(s, {}, kT0, [&] { return s.State == vk::kSlotConnect; });
    EXPECT_EQ(s.State, vk::kSlotUnreachable);
    EXPECT_EQ(s.Message, "Трекер недоступен!");
    // A failed connect gives up both the connection and its event, leaving zeros in the slot.
    EXPECT_EQ(s.Conn, 0u);
    EXPECT_EQ(s.ConnectEvent, 0u);
  }
  {
    SCOPED_TRACE("URL without a host");
    vk::AnnounceJobRec job;
    job.Request = Request("http:///announce", 1);
    // Adding the slot succeeds even without a host; the failure shows only when the connection is
    // opened, as handle 0.
    ASSERT_EQ(vk::TrackerIO_AddSlot(slots_, job), 1);
    EXPECT_EQ(vk::TrackerIO_OpenConnection(slots_.back()), 0u);
  }
  {
    SCOPED_TRACE("stopped is done once sent");
    // No answer is scripted. Announce makes just one step after connecting, and for a stopped
    // event that step ends the slot, whereas other events go on to wait for the reply.
    FakeHttpTracker t;
    TrackerSlotRec& s = Announce(t, t.Url(), vk::kEventStopped);
    EXPECT_EQ(s.State, vk::kSlotDone);
    EXPECT_NE(t.requests[0].find("&event=stopped&"), std::string::npos);
  }
}

TEST_F(TrackerHttp, ResetKeepsNothingOfTheLastTracker) {
  FakeHttpTracker t;
  t.Script(Ok(kCompactBody));
  TrackerSlotRec& s = Announce(t, t.Url());
  Finish(s, t);
  ASSERT_EQ(s.State, vk::kSlotDone);
  // The exchange fills the reply and the buffer counters; these three are set by hand so that the
  // reset has something to clear in them too.
  s.Request.TrackerId = "T-1";
  s.Location = "x";
  s.Message = "y";
  vk::TrackerIO_ResetSlot(s);
  // The receive buffer is not released: it is back at its full size with nothing used, ready for
  // another exchange.
  EXPECT_EQ(s.RxSize, vk::kSlotBufferSize);
  EXPECT_EQ(s.RxBuffer.size(), size_t(vk::kSlotBufferSize));
  EXPECT_EQ(s.RxUsed, 0);
  EXPECT_EQ(s.Conn, 0u);
  EXPECT_TRUE(s.Reply.Peers.empty());
  EXPECT_EQ(s.Http.BodyStart, 0);
  EXPECT_EQ(s.Request.TrackerId, "");
  EXPECT_EQ(s.Message, "");
  EXPECT_EQ(s.Location, "");
}

// --- the pieces without a socket ----------------------------------------------------

TEST(TrackerHttpParts, ChunkedDecoding) {
  // A last chunk is accepted without its closing empty line, but extensions and trailers are not.
  // The overflow size is 2 to the power of 64 plus 2; wrapped to 64 bits it would be 2 and fit the
  // data, so the digits must be checked for overflow.
  struct Case {
    const char* name;
    std::string body;
    std::string line_end;
    std::string want;  // "" = not complete
  } cases[] = {
      {"two chunks", "4\r\nd1:a\r\n3\r\n1:b\r\n1\r\ne\r\n0\r\n\r\n", "\r\n", "d1:a1:be"},
      {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", "\r\n", "0123456789"},
      {"last chunk without its empty line", "2\r\nde\r\n0\r\n", "\r\n", "de"},
      {"no last chunk", "2\r\nde\r\n", "\r\n", ""},
      {"data cut short", "9\r\nde\r\n0\r\n\r\n", "\r\n", ""},
      {"only the last chunk", "0\r\n\r\n", "\r\n", ""},
      {"extension", "2;a=b\r\nde\r\n0\r\n\r\n", "\r\n", ""},
      {"trailer", "2\r\nde\r\n0\r\nX: y\r\n\r\n", "\r\n", ""},
      {"empty size line", "\r\n2\r\nde\r\n0\r\n\r\n", "\r\n", ""},
      {"size that overflows", "10000000000000002\r\nde\r\n0\r\n\r\n", "\r\n", ""},
      {"LF line ends", "2\nde\n0\n\n", "\n", "de"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // HEAD stands in for the reply's header, and decoding starts behind it at offset 4. On success
    // the buffer holds the decoded body alone, without the header. On failure it must be
    // unchanged, because the reply may just be incomplete.
    std::string framed = "HEAD" + c.body;
    std::vector<uint8_t> buf(framed.begin(), framed.end());
    const std::vector<uint8_t> before = buf;
    int64_t n = vk::TrackerTcp_DecodeChunked(buf, 4, int64_t(buf.size()), c.line_end);
    if (c.want.empty()) {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(buf, before);
    } else {
      EXPECT_EQ(n, int64_t(c.want.size()));
      EXPECT_EQ(std::string(buf.begin(), buf.end()), c.want);
    }
  }
}

TEST(TrackerHttpParts, InflateAndEncode) {
  const std::string text(5000, 'a');
  const std::string gz = Gzip(text);
  std::vector<uint8_t> out(6000);
  auto src = reinterpret_cast<const uint8_t*>(gz.data());
  EXPECT_EQ(vk::Gzip_Inflate(src, int64_t(gz.size()), out.data(), 6000), 5000);
  // The output is all or nothing: one byte too little room gives 0, not 4999 bytes. The last four
  // bytes of a gzip stream are the length field of its trailer, so cutting them off fails although
  // all the compressed data is there.
  EXPECT_EQ(vk::Gzip_Inflate(src, int64_t(gz.size()), out.data(), 4999), 0) << "does not fit";
  EXPECT_EQ(vk::Gzip_Inflate(src, int64_t(gz.size()) - 4, out.data(), 6000), 0) << "cut short";
  EXPECT_EQ(vk::Gzip_Inflate(nullptr, 5, out.data(), 6000), 0);

  const uint8_t bytes[] = {0x00, 0x2D, 0xFF};
  EXPECT_EQ(vk::Http_UrlEncodeBytes(bytes, 3), "%00%2D%FF");
  EXPECT_EQ(vk::Http_UrlEncodeString("aZ"), "%61%5A");
  EXPECT_EQ(vk::Http_UrlEncodeString("Я"), "%DF") << "ANSI code page 1251";
  EXPECT_EQ(vk::Http_UrlEncodeString(""), "");
}

// --- Debian's opentracker (tests/interop/tracker.cmake starts it) ---------------------

// The port from the fixture's state file; 0 when the fixture did not run.
uint16_t OpentrackerPort() {
  const char* state = std::getenv("VORLIK_INTEROP_TRACKER");
  std::string text;
  // A missing variable, an empty one, an unreadable file and a text without a number all end in 0,
  // which makes the test skip instead of fail.
  if (!state || !*state || !vktest::ReadFile(vktest::HostPath(state), text)) return 0;
  return uint16_t(std::atoi(text.c_str()));
}

TEST(Interop, TrackerHttpStartedAnnounceReturnsTheOtherClient) {
  const uint16_t port = OpentrackerPort();
  if (!port) GTEST_SKIP() << "needs the opentracker fixture (ctest -R interop_tracker)";
  Start();
  const std::string saved = vk::NetShared.OwnPeerIdText;
  vk::NetShared.OwnPeerIdText = "-vk1440-InteropHttp1";
  // The fixture's tracker knows this hash and has a client on port 7001 for it, so the test needs
  // it instead of the kHash used by the scripted trackers.
  const std::array<uint8_t, 20> hash = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                        0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0xFF};
  for (uint8_t compact : {0, 1}) {
    SCOPED_TRACE(compact ? "compact=1" : "compact=0");
    std::list<TrackerSlotRec> slots;
    vk::AnnounceJobRec job;
    job.Request.Url = "http://127.0.0.1:" + std::to_string(port) + "/announce";
    job.Request.Port = 7100;
    job.Request.Left = 100;
    job.Request.Event = vk::kEventStarted;
    job.Request.InfoHash = hash;
    job.Request.Compact = compact;
    job.Request.Key = "0000BEEF";
    ASSERT_EQ(vk::TrackerIO_AddSlot(slots, job), 1);
    TrackerSlotRec& s = slots.back();
    s.Conn = vk::TrackerIO_OpenConnection(s);
    s.State = vk::kSlotConnect;
    s.StartTime = s.StateTime = kT0;
    StepWhile(s, {}, kT0, [&] { return s.State < vk::kSlotDone; });
    // If the slot is still receiving after the real wait, one step past the ten-second limit makes
    // it settle on what has arrived.
    if (s.State == vk::kSlotReceive) vk::TrackerTcp_Step(s, kT0 + 11);
    if (compact == 0) {
      // opentracker serves the compact model only and refuses the
      // dictionary model that compact=0 asks for.
      EXPECT_EQ(s.State, vk::kSlotError);
      EXPECT_EQ(s.Message, "Ошибка \"400 Invalid Request\".");
    } else {
      ASSERT_EQ(s.State, vk::kSlotDone) << s.Message;
      EXPECT_GT(s.Reply.Interval, 0);
      vk::TorrentRec t;
      const int32_t saved_max = vk::Settings.PeerSettings.MaxPeer;
      // The peer limit is set for the merge alone and put back before anything is checked. Tier id
      // 3 is arbitrary but has to turn up on the candidate.
      vk::Settings.PeerSettings.MaxPeer = 400;
      vk::Tracker_MergePeers(t, 3, s.Reply);
      vk::Settings.PeerSettings.MaxPeer = saved_max;
      bool found = false;
      for (const auto& c : t.Swarm.PeerCandidates)
        found |= c.IpText == "127.0.0.1" && c.Port == 7001 && c.TierId == 3 && c.IsNew == 1;
      EXPECT_TRUE(found) << "the other client is a candidate";
    }
    // The slots here are local to the loop and no fixture cleans up after them, so the connection
    // is closed in each round.
    vk::TrackerIO_CloseSlot(s);
  }
  vk::NetShared.OwnPeerIdText = saved;
}

}  // namespace
