/*
 * Tests the BitTorrent extension protocol: the bytes of our own extended handshake, the reading of
 * other clients' handshakes, and the dispatch of extended messages by their id. The small helpers
 * write bencoded text, Message puts the wire header in front, and Apply runs a bare payload
 * through the reader on a FakePeer. A handshake is applied whole or not at all, and numbers,
 * nesting and declared lengths are held to bounds. Payloads are copied into vectors of their exact
 * size so that a read past the end can be noticed.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "peer/ExProtocol.h"

namespace {
using namespace vk;

// The peer-record fields the extension protocol touches.
struct FakePeer {
  // The eight reserved bytes of the BitTorrent handshake; bit 0x10 of byte 5 announces the
  // extension protocol.
  std::array<uint8_t, 8> Reserved{};
  // The id under which the peer wants to receive peer exchange messages; 0 means that it takes
  // none.
  uint8_t UtPexId = 0;
  uint16_t Port = 0;
  std::string ClientText;
};

// The prefix counts bytes, not characters, so a Cyrillic letter in UTF-8 adds 2.
std::string S(const std::string& s) { return std::to_string(s.size()) + ":" + s; }
std::string I(int64_t v) { return "i" + std::to_string(v) + "e"; }
using KV = std::vector<std::pair<std::string, std::string>>;
// Keys are encoded here, values must come already encoded, and the order is kept as given:
// D({{"p", I(80)}}) gives d1:pi80ee. Unsorted dictionaries can be written this way too.
std::string D(const KV& kv) {
  std::string out = "d";
  for (const auto& [k, v] : kv) out += S(k) + v;
  return out + "e";
}

// A payload in a heap block of exactly its size, so that the sanitizer sees
// any read past its end.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The peer is taken by value and the changed copy returned, so one starting record can serve many
// rows.
FakePeer Apply(const std::string& payload, FakePeer peer = FakePeer{}) {
  std::vector<uint8_t> b = Bytes(payload);
  ExProto_OnHandshake(peer, b.data(), static_cast<int64_t>(b.size()));
  return peer;
}

// A whole extended message: length prefix, 20, extended id, payload.
std::string Message(uint8_t ext_id, const std::string& payload) {
  // The prefix counts what follows it: the payload and the two id bytes, but not its own four
  // bytes. An empty payload gives 2.
  const uint32_t n = static_cast<uint32_t>(payload.size() + 2);
  std::string m;
  m.push_back(static_cast<char>(n >> 24));
  m.push_back(static_cast<char>(n >> 16));
  m.push_back(static_cast<char>(n >> 8));
  m.push_back(static_cast<char>(n));
  m.push_back(20);
  m.push_back(static_cast<char>(ext_id));
  return m + payload;
}

TEST(ExProtoBuild, HandshakeBytesAreExact) {
  struct Case {
    uint16_t port;
    std::string port_text;
  } cases[] = {{45000, "i45000e"}, {6881, "i6881e"}, {0, "i0e"}, {65535, "i65535e"}, {1, "i1e"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    int32_t len = 0;
    std::unique_ptr<uint8_t[]> b = ExProto_BuildHandshake(c.port, len);
    ASSERT_TRUE(b);
    const std::string payload = "d1:ei0e1:md6:ut_pexi1ee1:p" + c.port_text + "4:reqqi500e1:v18:Vorlik 1.4.4 (x64)e";
    // Six bytes surround the payload: four of length prefix, the 20 and the extended id 0.
    ASSERT_EQ(len, static_cast<int32_t>(payload.size() + 6));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.get()), len), Message(0, payload));
  }
}

TEST(ExProtoBuild, SentOnlyToPeersWithTheExtensionBit) {
  struct Case {
    uint8_t byte5;
    // 0xEF has every bit except 0x10 and must not pass, which rules out a test for merely
    // non-zero.
    bool sent;
  } cases[] = {{0x10, true}, {0x00, false}, {0xEF, false}, {0xFF, true}, {0x01, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte5));
    FakePeer peer;
    peer.Reserved[5] = c.byte5;
    peer.Reserved[7] = 0x10;  // other bytes do not count
    std::vector<std::string> queued;
    // The callback receives ownership of the block, which is freed when it returns, so the bytes
    // are copied out first.
    ExProto_SendHandshake(peer, 45000, [&](std::unique_ptr<uint8_t[]> block, int32_t len) {
      queued.emplace_back(reinterpret_cast<char*>(block.get()), len);
    });
    ASSERT_EQ(queued.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(queued[0], Message(0, "d1:ei0e1:md6:ut_pexi1ee1:pi45000e4:reqqi500e1:v18:Vorlik 1.4.4 (x64)e"));
    }
  }
}

TEST(ExProtoBuild, OurHandshakeReadsBackThroughOurReader) {
  int32_t len = 0;
  std::unique_ptr<uint8_t[]> b = ExProto_BuildHandshake(45000, len);
  ASSERT_TRUE(b);
  FakePeer peer;
  // The fourth argument is the length from the message prefix, hence len - 4, while the third
  // counts the bytes held, prefix included. The callback fails the test because id 0 must not be
  // taken for peer exchange.
  EXPECT_EQ(ExProto_OnMessage(peer, b.get(), len, len - 4, [](const uint8_t*, int64_t) { FAIL(); }), 1);
  EXPECT_EQ(peer.UtPexId, 1);
  EXPECT_EQ(peer.Port, 45000);
  EXPECT_EQ(peer.ClientText, "Vorlik 1.4.4 (x64)");
}

// Handshakes as other clients write them (built by hand after their habits).
TEST(ExProtoRead, HandshakesOfOtherClients) {
  // The explicit length is needed because the address contains zero bytes. Its middle reads
  // ":12:", which looks like a string prefix and would mislead a reader that searched for text
  // instead of stepping over strings by their length.
  const std::string v6(std::string("\x20\x01\x0d\xb8:12:\0\0\0\0\0\0\0\x01", 16));
  // Rows fix how lenient the reader is. Keys match in either case, and ut_pex counts only below m,
  // even inside a list. Numbers keep their low bits: 257 becomes 1 in 8 bits, 65536 + 6881 becomes
  // 6881 in 16, and -2 becomes 65534. A value of the wrong type is ignored, a missing final e is
  // accepted, and a second dictionary overrides the first, unless a stray byte between them ends
  // the walk.
  struct Case {
    const char* name;
    std::string payload;
    uint8_t ut_pex;
    uint16_t port;
    std::string client;
  } cases[] = {
      {"libtorrent-based",
       D({{"complete_ago", I(-1)},
          {"m", D({{"lt_donthave", I(7)}, {"share_mode", I(8)}, {"upload_only", I(3)}, {"ut_holepunch", I(4)},
                   {"ut_metadata", I(2)}, {"ut_pex", I(1)}})},
          {"metadata_size", I(31235)}, {"p", I(6881)}, {"reqq", I(500)}, {"upload_only", I(0)},
          {"v", S("qBittorrent/4.5.2")}, {"yourip", S(std::string("\x7f\0\0\x01", 4))}}),
       1, 6881, "qBittorrent/4.5.2"},
      {"transmission-like",
       D({{"e", I(1)}, {"ipv4", S(std::string("\x0a\0\0\x05", 4))}, {"ipv6", S(v6)}, {"complete_ago", I(12)},
          {"m", D({{"ut_holepunch", I(4)}, {"ut_metadata", I(3)}, {"ut_pex", I(6)}})}, {"metadata_size", I(4321)},
          {"p", I(51413)}, {"reqq", I(512)}, {"upload_only", I(1)}, {"v", S("Transmission 4.0.5")},
          {"yourip", S("\x7f\x01\x02\x03")}}),
       6, 51413, "Transmission 4.0.5"},
      {"ut_pex 3, five-letter name", D({{"m", D({{"ut_pex", I(3)}})}, {"p", I(6881)}, {"v", S("Abcde")}}), 3, 6881,
       "Abcde"},
      {"no port, metadata only",
       D({{"m", D({{"ut_metadata", I(2)}})}, {"metadata_size", I(100)}, {"v", S("aria2/1.36.0")}}), 0, 0,
       "aria2/1.36.0"},
      {"upper-case keys", D({{"M", D({{"UT_PEX", I(9)}})}, {"P", I(7000)}, {"V", S("Upper")}}), 9, 7000, "Upper"},
      {"UTF-8 name", D({{"v", S("\xd0\x9a\xd0\xbb\xd0\xb8\xd0\xb5\xd0\xbd\xd1\x82 1.0")}}), 0, 0,
       "\xd0\x9a\xd0\xbb\xd0\xb8\xd0\xb5\xd0\xbd\xd1\x82 1.0"},
      {"ut_pex outside m", D({{"m", D({{"ut_metadata", I(2)}})}, {"ut_pex", I(5)}, {"p", I(80)}}), 0, 80, ""},
      {"ut_pex in a list under m", D({{"m", "l" + S("ut_pex") + I(4) + "e"}}), 4, 0, ""},
      {"low bits of large numbers", D({{"m", D({{"ut_pex", I(257)}})}, {"p", I(65536 + 6881)}}), 1, 6881, ""},
      {"negative numbers", D({{"m", D({{"ut_pex", I(-1)}})}, {"p", I(-2)}}), 255, 65534, ""},
      {"v as a number, p as a text", D({{"v", I(5)}, {"p", S("6881")}}), 0, 0, ""},
      {"stops before the closing e", "d1:md6:ut_pexi2ee1:pi1234e1:v4:Abcd", 2, 1234, "Abcd"},
      {"second dictionary after the first", "d1:pi5eed1:pi6ee", 0, 6, ""},
      {"stray byte after the dictionary ends the walk", "d1:pi5eexd1:pi6ee", 0, 5, ""},
      {"empty payload", "", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer = Apply(c.payload);
    EXPECT_EQ(peer.UtPexId, c.ut_pex);
    EXPECT_EQ(peer.Port, c.port);
    EXPECT_EQ(peer.ClientText, c.client);
  }
}

TEST(ExProtoRead, WhatALaterHandshakeKeepsAndChanges) {
  FakePeer before;
  before.UtPexId = 3;
  before.Port = 6881;
  before.ClientText = "Old 1.0";
  // The fields differ in what absence means: without ut_pex the exchange id falls to 0, while a
  // missing or zero port and a missing or empty name keep the old value. The row that only brings
  // a new name therefore also switches exchange off.
  struct Case {
    const char* name;
    std::string payload;
    uint8_t ut_pex;
    uint16_t port;
    std::string client;
  } cases[] = {
      {"no m switches exchange off", D({{"p", I(7000)}}), 0, 7000, "Old 1.0"},
      {"p 0 keeps the port", D({{"m", D({{"ut_pex", I(3)}})}, {"p", I(0)}}), 3, 6881, "Old 1.0"},
      {"no v keeps the name", D({{"m", D({{"ut_pex", I(1)}})}}), 1, 6881, "Old 1.0"},
      {"empty v written out", "d1:v0:1:md6:ut_pexi1eee", 1, 6881, "Old 1.0"},
      {"new name replaces", D({{"v", S("New 2.0")}}), 0, 6881, "New 2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer = Apply(c.payload, before);
    EXPECT_EQ(peer.UtPexId, c.ut_pex);
    EXPECT_EQ(peer.Port, c.port);
    EXPECT_EQ(peer.ClientText, c.client);
  }
}

TEST(ExProtoRead, MalformedHandshakesChangeNothing) {
  FakePeer before;
  before.UtPexId = 3;
  before.Port = 6881;
  before.ClientText = "Old 1.0";
  // The x stands inside five dictionaries that are still open, which makes the payload malformed.
  // After the outermost dictionary has closed, the same stray byte would only end the reading.
  const std::string deep_bad = std::string(5, 'd') + "1:pi1e" + "x";
  // Lengths and integers are limited by their number of digits as well as by value:
  // 000000000000000005 means 5 and five bytes do follow, yet its 18 digits are refused.
  struct Case {
    const char* name;
    std::string payload;
  } cases[] = {
      {"bad integer", "d1:md6:ut_pexi1ee1:pi12x4ee"},
      {"integer without end", "d1:md6:ut_pexi1ee1:pi1234"},
      {"integer too long", "d1:pi123456789012345678ee"},
      {"string past the end", "d1:md6:ut_pexi1ee1:v5:abc"},
      {"declared length far past the end", "d1:md6:ut_pexi1ee1:v99999999999999999:xe"},
      {"18-digit length", "d1:md6:ut_pexi1ee1:v000000000000000005:abcdee"},
      {"stray byte in the dictionary", "d1:md6:ut_pexi1ee1:pi7ex1:v1:ae"},
      {"stray byte deeper down", deep_bad},
      {"colon without digits", "d1:md6:ut_pexi1ee:e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer = Apply(c.payload, before);
    // Several rows hold a valid ut_pex of 1 before the broken part. Finding 3 here shows that
    // values read before the error do not reach the peer.
    EXPECT_EQ(peer.UtPexId, 3);
    EXPECT_EQ(peer.Port, 6881);
    EXPECT_EQ(peer.ClientText, "Old 1.0");
    ExtHandshakeRec rec;
    std::vector<uint8_t> b = Bytes(c.payload);
    // Asks the parser directly, since an unchanged peer alone would not tell a refusal from a
    // handshake with nothing to apply.
    EXPECT_EQ(ExProto_ParseHandshake(b.data(), static_cast<int64_t>(b.size()), rec), 0);
  }
}

TEST(ExProtoRead, DeepNestingIsBoundedAndReadAround) {
  // Containers 20 deep are not entered; their contents count at level 19.
  {
    // The port is 25 dictionaries deep, beyond the limit, and must still be found.
    const std::string p = std::string(25, 'd') + "1:pi7e" + std::string(25, 'e');
    FakePeer peer = Apply(p);
    EXPECT_EQ(peer.Port, 7);
  }
  // A huge run of openers neither overflows the stack nor reads past the end.
  for (char c : {'d', 'l'}) {
    const std::string p = std::string(200000, c);
    FakePeer peer = Apply(p);
    EXPECT_EQ(peer.Port, 0);
  }
  {
    std::string p;
    // Each round opens a list whose first item is the text m and does not close it, which makes
    // 20000 bytes of nesting before the dictionary with ut_pex.
    for (int i = 0; i < 5000; ++i) p += "l1:m";
    p += "d6:ut_pexi2ee";
    FakePeer peer = Apply(p);
    EXPECT_EQ(peer.UtPexId, 2);  // lenient: the key text "m" is handed down
  }
}

TEST(ExProtoMessage, WaitsDispatchesAndRejectsTooShort) {
  const std::string hs = D({{"m", D({{"ut_pex", I(4)}})}, {"p", I(6000)}, {"v", S("Peer 1")}});
  const std::string m = Message(0, hs);
  std::vector<uint8_t> b = Bytes(m);
  // The value of the length prefix; the complete message is four bytes longer, so d + 4 bytes have
  // to be held before it is handled.
  const int64_t d = static_cast<int64_t>(m.size()) - 4;
  // Counts calls that should not happen: the one real peer exchange message below uses its own
  // callback, so this has to stay 0.
  int pex_calls = 0;
  auto on_pex = [&](const uint8_t*, int64_t) { ++pex_calls; };

  FakePeer peer;
  // Each amount is short of the message, the last by a single byte. The answer 0 means wait for
  // more, and nothing may be applied yet.
  for (int64_t avail : {int64_t{0}, int64_t{4}, int64_t{6}, d + 3}) {
    SCOPED_TRACE(avail);
    EXPECT_EQ(ExProto_OnMessage(peer, b.data(), avail, d, on_pex), 0);
    EXPECT_EQ(peer.UtPexId, 0);
  }
  EXPECT_EQ(ExProto_OnMessage(peer, b.data(), d + 4, d, on_pex), 1);
  EXPECT_EQ(peer.UtPexId, 4);
  EXPECT_EQ(peer.Port, 6000);
  EXPECT_EQ(peer.ClientText, "Peer 1");

  // Extended id 1 goes to peer exchange with the payload after the id.
  const std::string pex_payload = "d5:added0:e";
  std::vector<uint8_t> px = Bytes(Message(1, pex_payload));
  std::string seen;
  EXPECT_EQ(ExProto_OnMessage(peer, px.data(), static_cast<int64_t>(px.size()),
                              static_cast<int64_t>(px.size()) - 4,
                              [&](const uint8_t* p, int64_t n) { seen.assign(reinterpret_cast<const char*>(p), n); }),
            1);
  EXPECT_EQ(seen, pex_payload);

  // Other ids are consumed without effect.
  for (uint8_t id : {2, 3, 20, 255}) {
    SCOPED_TRACE(static_cast<int>(id));
    FakePeer other;
    // Carries a valid handshake with ut_pex 4 and port 6000, so handling it under the wrong id
    // would show in the fields.
    std::vector<uint8_t> x = Bytes(Message(id, hs));
    EXPECT_EQ(ExProto_OnMessage(other, x.data(), static_cast<int64_t>(x.size()), static_cast<int64_t>(x.size()) - 4,
                                on_pex),
              1);
    EXPECT_EQ(other.UtPexId, 0);
    EXPECT_EQ(other.Port, 0);
  }
  EXPECT_EQ(pex_calls, 0);

  // Shorter than the two id bytes: a protocol error, whatever is held.
  const uint8_t one[] = {0, 0, 0, 1, 20};
  for (int64_t len : {int64_t{1}, int64_t{0}, int64_t{-1}}) {
    SCOPED_TRACE(len);
    // -1 tells the caller of a protocol error, as opposed to 0 for wait and 1 for handled. The
    // length is judged before the bytes held, so waiting for more cannot hide it.
    EXPECT_EQ(ExProto_OnMessage(peer, one, 5, len, on_pex), -1);
  }
  // Just the two id bytes: an empty handshake, handled.
  const uint8_t two[] = {0, 0, 0, 2, 20, 0};
  FakePeer empty;
  EXPECT_EQ(ExProto_OnMessage(empty, two, 6, 2, on_pex), 1);
  EXPECT_EQ(empty.UtPexId, 0);
}

TEST(ExProtoMessage, BytesAfterThePayloadAreNeverRead) {
  // The receive buffer holds the next message right behind this one; an
  // integer cut at the payload's end must not be completed by its bytes.
  const std::string first = Message(0, "d1:v3:abc1:pi5");
  // The first byte here is the e that the cut integer lacks: reading one byte too far would
  // complete i5e and set port 5.
  const std::string rest = "e" + Message(0, "d1:pi9ee");
  std::vector<uint8_t> rx = Bytes(first + rest);
  FakePeer peer;
  const int64_t d = static_cast<int64_t>(first.size()) - 4;
  EXPECT_EQ(ExProto_OnMessage(peer, rx.data(), static_cast<int64_t>(rx.size()), d, [](const uint8_t*, int64_t) {}),
            1);
  EXPECT_EQ(peer.Port, 0);
  // The name abc stood complete before the cut, but the payload as a whole is malformed, so it is
  // not applied either.
  EXPECT_EQ(peer.ClientText, "");
}

}  // namespace
