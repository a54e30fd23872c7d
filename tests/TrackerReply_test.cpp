// Tracker reply bodies into TrackerReplyRec, and reply peers into a
// torrent's peer candidates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Settings.h"
#include "tracker/Tracker_IO.h"

namespace {

using vk::TrackerReplyRec;

// Packs peers as a compact list: six bytes apiece, four of address and two of port, high byte
// first. 0x1A 0xE1 is 26 * 256 + 225 = 6881.
std::string Compact(std::initializer_list<std::array<uint8_t, 6>> peers) {
  std::string s;
  // The explicit length of 6 keeps zero bytes, such as the high byte of port 80, which a C-string
  // append would stop at.
  for (const auto& p : peers) s.append(reinterpret_cast<const char*>(p.data()), 6);
  return s;
}

// Hands over pointer and length, so the parser works from the byte count and not from a
// terminator. The result is 0 for an accepted body and 1 for a rejected one.
uint8_t Parse(const std::string& body, TrackerReplyRec& reply) {
  return vk::Tracker_ParseResponse(reinterpret_cast<const uint8_t*>(body.data()), int64_t(body.size()), reply);
}

struct PeerWant {
  std::string ip;
  uint16_t port;
  std::string id;
};

std::vector<PeerWant> PeersOf(const TrackerReplyRec& r) {
  std::vector<PeerWant> out;
  for (const auto& p : r.Peers) out.push_back({p.IpText, p.Port, p.PeerId});
  return out;
}

TEST(TrackerReply, ReplyBodies) {
  const std::string two = Compact({{{127, 0, 0, 1, 0x1A, 0xE1}}, {{10, 0, 0, 2, 0x00, 0x50}}});
  // Exactly 20 characters, because the body below announces it with the prefix "20:".
  const std::string id20 = "-lt2080-abcdefghijkl";
  struct Case {
    const char* name;
    std::string body;
    uint8_t err;
    // Checked even when err is 1: fields read before the bad byte stay in the reply, as in the
    // stray byte case, which ends with error 1 and interval 5.
    int32_t interval;
    std::vector<PeerWant> peers;
  } cases[] = {
      {"compact, two peers", "d8:intervali1800e5:peers12:" + two + "e", 0, 1800,
       {{"127.0.0.1", 6881, ""}, {"10.0.0.2", 80, ""}}},
      {"empty compact list", "d8:intervali1800e5:peers0:e", 0, 1800, {}},
      {"empty compact list, key order swapped", "d5:peers0:8:intervali60ee", 0, 60, {}},
      {"dictionary peers", "d8:intervali900e5:peersld2:ip9:127.0.0.17:peer id20:" + id20 +
                               "4:porti6881eed2:ip8:10.0.0.2eee",
       0, 900, {{"127.0.0.1", 6881, id20}, {"10.0.0.2", 0, ""}}},
      {"host name ip is dropped", "d5:peersld2:ip11:example.com4:porti7eeee", 0, 0, {{"", 7, ""}}},
      {"ipv6 ip is dropped", "d5:peersld2:ip3:::14:porti7eeee", 0, 0, {{"", 7, ""}}},
      {"upper-case keys and type letters", "D8:IntervalI1200E5:PeersLD2:IpI0E4:PORTI5EEEE", 0, 1200, {{"", 5, ""}}},
      {"no closing e", "d8:intervali1800e", 0, 1800, {}},
      {"trailing line end", "d8:intervali30ee\r\n", 0, 30, {}},
      {"peers of 7 bytes read as a key", "d5:peers7:abcdefg8:intervali5ee", 0, 0, {}},
      {"low 32 bits", "d8:intervali4294967297ee", 0, 1, {}},
      {"compact string ending the data", "d5:peers6:" + Compact({{{1, 2, 3, 4, 0, 1}}}), 1, 0, {}},
      {"integer too long", "d8:intervali123456789012345678ee", 1, 0, {}},
      {"integer not closed", "d8:intervali1800", 1, 0, {}},
      {"integer with a letter", "d8:intervali18x0ee", 1, 0, {}},
      {"empty integer", "d8:intervaliee", 1, 0, {}},
      {"string longer than the data", "d8:interval99:abce", 1, 0, {}},
      {"stray byte inside", "d8:intervali5e?e", 1, 5, {}},
      {"a bare integer", "i5e", 1, 0, {}},
      {"an html page", "<html><body>Not Found</body></html>", 1, 0, {}},
      {"a list", "l8:intervali5ee", 1, 0, {}},
      {"empty body", "", 1, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackerReplyRec r;
    EXPECT_EQ(Parse(c.body, r), c.err);
    EXPECT_EQ(r.Interval, c.interval);
    auto got = PeersOf(r);
    // Stops the test on a size mismatch, since the loop below indexes both vectors by the same i.
    ASSERT_EQ(got.size(), c.peers.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ip, c.peers[i].ip) << i;
      EXPECT_EQ(got[i].port, c.peers[i].port) << i;
      EXPECT_EQ(got[i].id, c.peers[i].id) << i;
    }
  }
}

TEST(TrackerReply, EveryField) {
  TrackerReplyRec r;
  // Keys are matched by their length prefix, spaces included: "min interval" counts 12 and
  // "tracker id" 10.
  ASSERT_EQ(Parse("d8:completei12e10:incompletei7e10:downloadedi99e8:intervali1800e12:min intervali300e"
                  "10:tracker id6:abc123e",
                  r),
            0);
  EXPECT_EQ(r.Complete, 12);
  EXPECT_EQ(r.Incomplete, 7);
  EXPECT_EQ(r.Downloaded, 99);
  EXPECT_EQ(r.Interval, 1800);
  EXPECT_EQ(r.MinInterval, 300);
  EXPECT_EQ(r.TrackerId, "abc123");

  // Texts come in the ANSI code page (1251): "Ошибка" in CP1251.
  TrackerReplyRec f;
  // The literal is split after \xE0 because a hex escape takes in every hex digit that follows,
  // and "15" would become part of it. The six bytes are one CP1251 letter each, so the match below
  // shows that the text was converted.
  ASSERT_EQ(Parse("d14:failure reason6:\xCE\xF8\xE8\xE1\xEA\xE0" "15:warning message4:slowe", f), 0);
  EXPECT_EQ(f.FailureReason, "Ошибка");
  EXPECT_EQ(f.WarningMessage, "slow");

  // A value of the wrong type is skipped, not taken.
  TrackerReplyRec w;
  // "4:1800" is a string where an integer is expected. It is consumed whole, so the walker is
  // still aligned on the next key and reads complete as 3; the integer given for tracker id is
  // passed over likewise.
  ASSERT_EQ(Parse("d8:interval4:18008:completei3e10:tracker idi5ee", w), 0);
  EXPECT_EQ(w.Interval, 0);
  EXPECT_EQ(w.Complete, 3);
  EXPECT_EQ(w.TrackerId, "");
}

TEST(TrackerReply, DeepNestingIsReadFlat) {
  // 25 levels: those from the 20th on are read as part of the 19th.
  std::string deep = "d8:intervali60e1:x" + std::string(25, 'l') + std::string(25, 'e') + "e";
  TrackerReplyRec r;
  // The interval precedes the nested lists, and the depth after it neither fails the parse nor
  // disturbs the value.
  EXPECT_EQ(Parse(deep, r), 0);
  EXPECT_EQ(r.Interval, 60);
  // Far deeper input must not grow the walker's stack.
  std::string very = "d" + std::string(100000, 'l');
  TrackerReplyRec v;
  // The 100000 lists are never closed, and that is accepted just like a dictionary without its
  // closing e.
  EXPECT_EQ(Parse(very, v), 0);
}

// --- merging ----------------------------------------------------------------

class TrackerMerge : public ::testing::Test {
 protected:
  // Merging reads these two globals: the own peer id, to leave ourselves out, and MaxPeer, the
  // limit on candidates. Fixed values make the results independent of other tests, and TearDown
  // puts the old ones back.
  void SetUp() override {
    saved_id_ = vk::NetShared.OwnPeerIdText;
    saved_max_ = vk::Settings.PeerSettings.MaxPeer;
    vk::NetShared.OwnPeerIdText = "-vk1440-OwnOwnOwnOwn";
    vk::Settings.PeerSettings.MaxPeer = 400;
  }
  void TearDown() override {
    vk::NetShared.OwnPeerIdText = saved_id_;
    vk::Settings.PeerSettings.MaxPeer = saved_max_;
  }
  static vk::TrackerPeerRec Peer(const std::string& ip, uint16_t port, const std::string& id = "") {
    vk::TrackerPeerRec p;
    p.IpText = ip;
    p.Port = port;
    p.PeerId = id;
    return p;
  }
  std::string saved_id_;
  int32_t saved_max_ = 0;
};

TEST_F(TrackerMerge, AppendsNewPeersOnly) {
  vk::TorrentRec t;
  vk::PeerCandidateRec manual;
  manual.IpText = "10.1.1.1";
  manual.Port = 6881;
  t.Swarm.PeerCandidates.push_back(manual);  // no peer id

  TrackerReplyRec r;
  r.Peers = {Peer("192.168.7.9", 51413),                    // new
             Peer("10.1.1.1", 6881),                        // same address and port, no id: known
             Peer("10.1.1.1", 6881, "-lt2080-aaaaaaaaaaaa"),  // a peer id beside one without: new
             Peer("10.1.1.1", 6881, "-lt2080-aaaaaaaaaaaa"),  // now known
             Peer("127.0.0.1", 6881, "-vk1440-OwnOwnOwnOwn"),  // ourselves
             Peer("127.0.0.1", 6881),                        // our address from a compact list: added
             Peer("", 80)};                                  // no usable address
  vk::Tracker_MergePeers(t, 7, r);

  ASSERT_EQ(t.Swarm.PeerCandidates.size(), 4u);
  // Starts on the manual entry, so each ++it below steps to the next appended peer in reply order.
  auto it = t.Swarm.PeerCandidates.begin();
  EXPECT_EQ((++it)->IpText, "192.168.7.9");
  EXPECT_EQ(it->Port, 51413);
  EXPECT_EQ(it->Ip, int32_t(192 | 168 << 8 | 7 << 16 | 9 << 24));
  EXPECT_EQ(it->TierId, 7);
  EXPECT_EQ(it->IsNew, 1);
  EXPECT_EQ((++it)->PeerIdText, "-lt2080-aaaaaaaaaaaa");
  EXPECT_EQ((++it)->IpText, "127.0.0.1");
  EXPECT_EQ(it->PeerIdText, "");
  // A flag, not a count: it is 1 although three peers were added.
  EXPECT_EQ(t.Swarm.NewCandidates, 1);
}

TEST_F(TrackerMerge, StopsOnePastMaxPeer) {
  vk::TorrentRec t;
  for (int i = 0; i < 400; ++i) {
    vk::PeerCandidateRec c;
    // Splits i over two octets so that the 400 addresses differ; 399 gives 10.0.1.143.
    c.IpText = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    c.Port = 1;
    t.Swarm.PeerCandidates.push_back(c);
  }
  TrackerReplyRec r;
  r.Peers = {Peer("10.9.9.1", 1), Peer("10.9.9.2", 1), Peer("10.9.9.3", 1)};
  vk::Tracker_MergePeers(t, 0, r);
  // A list of exactly MaxPeer entries still takes one more. At 401 the limit is exceeded, and the
  // other two peers are left out.
  EXPECT_EQ(t.Swarm.PeerCandidates.size(), 401u);
  EXPECT_EQ(t.Swarm.PeerCandidates.back().IpText, "10.9.9.1");
}

TEST_F(TrackerMerge, NothingNewLeavesTheFlag) {
  vk::TorrentRec t;
  TrackerReplyRec r;
  // One peer has no address and the other carries our own id, so neither is added.
  r.Peers = {Peer("", 5), Peer("1.2.3.4", 5, "-vk1440-OwnOwnOwnOwn")};
  vk::Tracker_MergePeers(t, 0, r);
  EXPECT_TRUE(t.Swarm.PeerCandidates.empty());
  EXPECT_EQ(t.Swarm.NewCandidates, 0);
}

TEST(TrackerReply, DottedAddressCheck) {
  struct {
    const char* text;
    bool ok;
  } cases[] = {{"1.2.3.4", true},   {"255.255.255.255", true}, {"0.0.0.0", true}, {"256.1.1.1", false},
               {"1.2.3", false},    {"1.2.3.4.5", false},      {"1..3.4", false}, {"a.b.c.d", false},
               {"1.2.3.4 ", false}, {"0001.2.3.4", false},     {"", false},       {"example.com", false}};
  // The whole text has to match: a trailing space fails, and so does 0001, although its value is
  // within range.
  for (const auto& c : cases) EXPECT_EQ(vk::Tracker_IsDottedIPv4(c.text), c.ok) << c.text;
}

TEST(TrackerReply, IdentityIsDrawnOnce) {
  const std::string saved = vk::NetShared.OwnPeerIdText;
  const int32_t saved_key = vk::NetShared.TrackerKey;
  const std::string saved_hex = vk::NetShared.TrackerKeyHex;
  // Empties the id so that the first call draws a new one, whatever ran before this test.
  vk::NetShared.OwnPeerIdText.clear();
  int calls = 0;
  vk::Tracker_InitIdentity([&](int32_t lo, int32_t hi) {
    ++calls;
    // A range ending at 61 is a draw for one id character, anything else the key. Draws 1 to 12
    // return 1 to 12, which map to 1 to 9, A, B and C, giving the tail "123456789ABC". The modulo
    // keeps the index below 62.
    return hi == 61 ? (calls % 62) : 0x00ABCDEF;
  });
  EXPECT_EQ(vk::NetShared.OwnPeerIdText, "-vk1440-123456789ABC");
  EXPECT_EQ(std::string(vk::NetShared.OwnPeerId.begin(), vk::NetShared.OwnPeerId.end()), vk::NetShared.OwnPeerIdText);
  EXPECT_EQ(vk::NetShared.TrackerKey, 0x00ABCDEF);
  // Padded to eight digits in upper case, so the leading zeros stay.
  EXPECT_EQ(vk::NetShared.TrackerKeyHex, "00ABCDEF");
  // This generator would give a different key, so an unchanged one proves that the second call
  // drew nothing.
  vk::Tracker_InitIdentity([](int32_t, int32_t) { return 1; });
  EXPECT_EQ(vk::NetShared.TrackerKeyHex, "00ABCDEF") << "drawn once per run";
  vk::NetShared.OwnPeerIdText = saved;
  vk::NetShared.TrackerKey = saved_key;
  vk::NetShared.TrackerKeyHex = saved_hex;
}

}  // namespace
