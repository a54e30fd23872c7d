#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "peer/ExProtocol.h"
#include "peer/ut_pex.h"

namespace {
using namespace vk;

// The peer-record and torrent fields peer exchange touches.
struct FakePeer {
  // Doubles as a connected flag here: the tests use just 0 and 1.
  int Conn = 0;
  uint8_t HandshakeDone = 0;
  std::array<uint8_t, 8> Reserved{};
  uint8_t UtPexId = 0;
  int32_t Ip = 0;
  std::string IpText;
  uint16_t Port = 0;
  uint32_t Flags = 0;
  // Travels as this peer's byte in added.f when the peer is announced.
  uint8_t PexFlags = kPexFlagsDefault;
  std::string ClientText;
};

struct FakeTorrent {
  uint8_t State = 1;
  uint8_t Flags = 0;
  uint8_t Private = 0;
  std::list<FakePeer> Peers;
};

int32_t Addr(int a, int b, int c, int d) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 |
                              static_cast<uint32_t>(c) << 16 | static_cast<uint32_t>(d) << 24);
}

std::string Dotted(int32_t ip) {
  const uint32_t v = static_cast<uint32_t>(ip);
  return std::to_string(v & 255) + "." + std::to_string(v >> 8 & 255) + "." + std::to_string(v >> 16 & 255) + "." +
         std::to_string(v >> 24);
}

// One compact entry as on the wire.
std::string Entry(int a, int b, int c, int d, uint16_t port) {
  // Six bytes: the address in reading order, then the port with its high byte first. Port 6881 is
  // 0x1AE1 and goes out as 1A E1.
  std::string e;
  for (int x : {a, b, c, d}) e.push_back(static_cast<char>(x));
  e.push_back(static_cast<char>(port >> 8));
  e.push_back(static_cast<char>(port & 255));
  return e;
}

// A bencoded string, its length in front: abc becomes 3:abc.
std::string S(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A record that waits to be announced but cannot receive, as it has no connection.
FakePeer NewPeer(int32_t ip, uint16_t port) {
  FakePeer p;
  p.Ip = ip;
  p.IpText = Dotted(ip);
  p.Port = port;
  p.Flags = kPeerFlagPexNew;
  return p;
}

// A peer that meets each condition for receiving, unless ut_pex is 0. It is not marked as new, so
// it is not announced itself.
FakePeer Listener(int32_t ip, uint16_t port, uint8_t ut_pex) {
  FakePeer p;
  p.Ip = ip;
  p.Port = port;
  p.Conn = 1;
  p.HandshakeDone = 1;
  p.Reserved[5] = 0x10;
  p.UtPexId = ut_pex;
  return p;
}

struct Sent {
  const FakePeer* to;
  std::string bytes;
};

// Runs one send round and records who got which bytes. The block belongs to the callback and is
// freed when it returns, so its contents are copied.
std::vector<Sent> SendFor(std::list<FakePeer>& peers) {
  std::vector<Sent> out;
  Pex_SendForTorrent(peers, [&](FakePeer& peer, std::unique_ptr<uint8_t[]> block, int32_t len) {
    out.push_back({&peer, std::string(reinterpret_cast<char*>(block.get()), len)});
  });
  return out;
}

// Peer_AddByIp as the peer record module does it, with a record limit.
struct AddByIp {
  // Appending to a std::list leaves pointers and iterators to the other records valid, so records
  // can be added while the list is in use.
  std::list<FakePeer>& peers;
  size_t max;
  FakePeer* operator()(int32_t ip) {
    // Null stands for a full record table; the receiver has to cope with it.
    if (peers.size() >= max) return nullptr;
    peers.emplace_back();
    peers.back().Ip = ip;
    peers.back().IpText = Dotted(ip);
    peers.back().Flags = kPeerFlagPexNew;
    return &peers.back();
  }
};

void Receive(std::list<FakePeer>& peers, const std::string& payload, uint8_t pex_on = 1, uint8_t is_private = 0,
             size_t max = 400) {
  std::vector<uint8_t> b(payload.begin(), payload.end());  // exact size for the sanitizer
  Pex_OnMessage(pex_on, is_private, peers, b.data(), static_cast<int64_t>(b.size()), AddByIp{peers, max});
}

// The lists that stay empty in each message we build, with the closing e of the dictionary.
const std::string kTail = "6:added60:8:added6.f0:7:dropped0:8:dropped60:e";

TEST(PexBuild, MessageBytesAreExact) {
  std::vector<PexPeerRec> list = {{Addr(1, 2, 3, 4), 6881, 4}, {Addr(10, 0, 0, 1), 51413, 0x10}};
  int32_t len = 0;
  std::unique_ptr<uint8_t[]> b = Pex_BuildMessage(list, len);
  ASSERT_TRUE(b);
  const std::string body = "d5:added12:" + Entry(1, 2, 3, 4, 6881) + Entry(10, 0, 0, 1, 51413) + "7:added.f2:" +
                           std::string("\x04\x10", 2) + kTail;
  // The length prefix counts the two id bytes but not itself. The body here is 82 bytes, so the
  // prefix says 84 and the whole message is 88 long.
  const uint32_t rest = static_cast<uint32_t>(body.size() + 2);
  std::string expect = {static_cast<char>(rest >> 24), static_cast<char>(rest >> 16), static_cast<char>(rest >> 8),
                        static_cast<char>(rest), 20, 0};
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.get()), len), expect + body);
}

TEST(PexBuild, EverySizeFitsAndReadsBack) {
  // The sizes sit where a length gains a digit: 9 and 10 for the flags, 16 and 17 for the entries
  // (96 and 102 bytes), 166 and 167 again (996 and 1002). 1000 is the largest list allowed.
  for (int n : {0, 1, 9, 10, 16, 17, 166, 167, 999, 1000}) {
    SCOPED_TRACE(n);
    std::vector<PexPeerRec> list;
    for (int i = 0; i < n; ++i)
      list.push_back({Addr(10, i >> 8 & 255, i & 255, 7), static_cast<uint16_t>(1000 + i), static_cast<uint8_t>(i)});
    int32_t len = 0;
    std::unique_ptr<uint8_t[]> b = Pex_BuildMessage(list, len);
    ASSERT_TRUE(b);
    EXPECT_LE(len, 7 * n + 103);
    const int64_t rest = (int64_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    EXPECT_EQ(rest, len - 4);
    std::vector<PexPeerRec> back;
    // Skips the four length bytes and the two ids, since the parser starts at the dictionary.
    ASSERT_EQ(Pex_ParseMessage(b.get() + 6, len - 6, back), 1);
    ASSERT_EQ(back.size(), list.size());
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(back[i].Ip, list[i].Ip);
      EXPECT_EQ(back[i].Port, list[i].Port);
    }
  }
  std::vector<PexPeerRec> too_many(1001);
  // Starts non-zero to show that a refused list sets the length to 0.
  int32_t len = 5;
  EXPECT_FALSE(Pex_BuildMessage(too_many, len));
  EXPECT_EQ(len, 0);
}

TEST(PexSend, NewRecordsGoToPeersThatWantThem) {
  std::list<FakePeer> peers;
  peers.push_back(NewPeer(Addr(1, 2, 3, 4), 6881));
  // The listeners differ in their ut_pex id. The one with id 0 has not offered the extension and
  // gets nothing.
  peers.push_back(Listener(Addr(5, 5, 5, 5), 5000, 1));
  peers.push_back(NewPeer(Addr(9, 8, 7, 6), 51413));
  peers.push_back(Listener(Addr(6, 6, 6, 6), 6000, 2));
  peers.push_back(Listener(Addr(7, 7, 7, 7), 7000, 0));

  std::vector<Sent> sent = SendFor(peers);
  ASSERT_EQ(sent.size(), 2u);
  // The two new records appear in list order with the default flag byte 4; the listeners are not
  // new and stay out.
  const std::string body = "d5:added12:" + Entry(1, 2, 3, 4, 6881) + Entry(9, 8, 7, 6, 51413) + "7:added.f2:" +
                           std::string("\x04\x04", 2) + kTail;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The second id byte is the one the receiver chose for itself, so it differs between copies
    // whose bodies are the same.
    EXPECT_EQ(static_cast<uint8_t>(sent[i].bytes[5]), sent[i].to->UtPexId);
    EXPECT_EQ(sent[i].bytes[4], 20);
    EXPECT_EQ(sent[i].bytes.substr(6), body);
  }
  EXPECT_EQ(sent[0].to->Port, 5000);
  EXPECT_EQ(sent[1].to->Port, 6000);
  for (const FakePeer& p : peers) EXPECT_EQ(p.Flags & kPeerFlagPexNew, 0u);

  // Nothing new any more: no message at all, not even an empty one.
  EXPECT_TRUE(SendFor(peers).empty());
}

TEST(PexSend, OnlyAfterBothHandshakesAndTheExtensionBit) {
  // The failing rows each spoil one condition of the first row, so a failure names the condition
  // that is not checked.
  struct Case {
    const char* name;
    int conn;
    uint8_t handshake_done;
    uint8_t byte5;
    uint8_t ut_pex;
    bool gets;
  } cases[] = {
      {"all set", 1, 1, 0x10, 3, true},
      {"not connected", 0, 1, 0x10, 3, false},
      {"peer handshake not yet in", 1, 0, 0x10, 3, false},
      {"no extension bit", 1, 1, 0x00, 3, false},
      {"no ut_pex id", 1, 1, 0x10, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::list<FakePeer> peers;
    peers.push_back(NewPeer(Addr(1, 1, 1, 1), 1111));
    FakePeer l = Listener(Addr(2, 2, 2, 2), 2222, c.ut_pex);
    l.Conn = c.conn;
    l.HandshakeDone = c.handshake_done;
    l.Reserved[5] = c.byte5;
    peers.push_back(l);
    EXPECT_EQ(SendFor(peers).size(), c.gets ? 1u : 0u);
    EXPECT_EQ(peers.front().Flags & kPeerFlagPexNew, 0u);  // cleared whoever receives
  }
}

TEST(PexSend, ANewConnectedPeerHearsOfItself) {
  std::list<FakePeer> peers;
  FakePeer l = Listener(Addr(3, 3, 3, 3), 3333, 7);
  // Two flags are set to show that the send clears just the one for new records and keeps the
  // other.
  l.Flags = kPeerFlagPexNew | kPeerFlagPexLearned;
  l.PexFlags = 0x12;
  peers.push_back(l);
  std::vector<Sent> sent = SendFor(peers);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.substr(6), "d5:added6:" + Entry(3, 3, 3, 3, 3333) + "7:added.f1:\x12" + kTail);
  EXPECT_EQ(peers.front().Flags, kPeerFlagPexLearned);
}

TEST(PexSend, AtMostAThousandAnnounced) {
  std::list<FakePeer> peers;
  // The port is the position in the list plus one, so the ports received tell which records were
  // chosen.
  for (int i = 0; i < 1500; ++i) peers.push_back(NewPeer(Addr(10, 1, i >> 8, i & 255), static_cast<uint16_t>(i + 1)));
  peers.push_back(Listener(Addr(8, 8, 8, 8), 8888, 1));
  std::vector<Sent> sent = SendFor(peers);
  ASSERT_EQ(sent.size(), 1u);
  std::vector<PexPeerRec> got;
  ASSERT_EQ(Pex_ParseMessage(reinterpret_cast<const uint8_t*>(sent[0].bytes.data()) + 6,
                             static_cast<int64_t>(sent[0].bytes.size()) - 6, got),
            1);
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.front().Port, 1);
  EXPECT_EQ(got.back().Port, 1000);  // the first 1000 in list order
  // The 500 records beyond the limit lose the mark too, so they are not put off to a later
  // message.
  for (const FakePeer& p : peers) EXPECT_EQ(p.Flags & kPeerFlagPexNew, 0u);
}

TEST(PexReceive, AddedEntriesBecomePeerRecords) {
  std::list<FakePeer> peers;
  peers.push_back(Listener(Addr(9, 9, 9, 9), 9999, 1));  // the sender
  peers.push_back(NewPeer(Addr(1, 2, 3, 4), 6881));
  // Not new and not learned, so any flag seen later was set by the receive.
  peers.back().Flags = 0;
  // 13 bytes: two entries and a stray byte; the first is known, the second
  // has a known address on another port.
  const std::string added = Entry(1, 2, 3, 4, 6881) + Entry(1, 2, 3, 4, 6882) + "Z";
  Receive(peers, "d5:added" + S(added) + "7:added.f2:\x01\x02" + "e");
  // A record is matched by address and port together: the first entry finds the old record, the
  // second makes a new one, and the 13th byte is ignored.
  ASSERT_EQ(peers.size(), 3u);
  auto it = std::next(peers.begin());
  EXPECT_EQ(it->Flags, kPeerFlagPexLearned);  // only marked
  ++it;
  EXPECT_EQ(it->Ip, Addr(1, 2, 3, 4));
  EXPECT_EQ(it->IpText, "1.2.3.4");
  EXPECT_EQ(it->Port, 6882);
  EXPECT_EQ(it->Flags, kPeerFlagPexLearned | kPeerFlagPexNew);
  EXPECT_EQ(peers.front().Flags, 0u);  // the sender itself is untouched
}

TEST(PexReceive, MessagesOfOtherClients) {
  const std::string e1 = Entry(192, 0, 2, 1, 6881), e2 = Entry(198, 51, 100, 7, 51413), e3 = Entry(203, 0, 113, 9, 1);
  const std::string v6(18, '\x20');
  // Damage after a good list discards the list as well, as with the bad integer and the stray
  // byte. A message that merely ends before its closing e keeps its entries. Dropped peers are
  // neither added nor removed.
  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::pair<int32_t, uint16_t>> expect;
  } cases[] = {
      {"libtorrent-like", "d5:added" + S(e1 + e2) + "7:added.f" + S("\x10\x02") + "6:added60:8:added6.f0:7:dropped" +
                              S(e3) + "e",
       {{Addr(192, 0, 2, 1), 6881}, {Addr(198, 51, 100, 7), 51413}}},
      {"with IPv6 and dropped lists", "d5:added" + S(e3) + "7:added.f" + S("\x01") + "6:added6" + S(v6) +
                                          "8:added6.f" + S("\x00") + "7:dropped" + S(e1) + "8:dropped6" + S(v6) + "e",
       {{Addr(203, 0, 113, 9), 1}}},
      {"upper-case key", "d5:ADDED" + S(e2) + "e", {{Addr(198, 51, 100, 7), 51413}}},
      {"only dropped", "d7:dropped" + S(e1 + e2) + "e", {}},
      {"empty added", "d5:added0:7:added.f0:e", {}},
      {"empty key shifts nothing", "d0:6:abcdef5:added" + S(e1) + "e", {{Addr(192, 0, 2, 1), 6881}}},
      {"integer value for added", "d5:addedi5e" + S(e1) + "e", {}},
      {"added twice", "d5:added" + S(e1) + "5:added" + S(e2) + "e",
       {{Addr(192, 0, 2, 1), 6881}, {Addr(198, 51, 100, 7), 51413}}},
      {"duplicate entries give one record", "d5:added" + S(e1 + e1) + "e", {{Addr(192, 0, 2, 1), 6881}}},
      {"stops before the closing e", "d5:added" + S(e3), {{Addr(203, 0, 113, 9), 1}}},
      {"bad integer", "d5:added" + S(e1) + "1:xi1x2ee", {}},
      {"stray byte", "d5:added" + S(e1) + "?e", {}},
      {"added longer than the message", "d5:added600:" + e1 + "e", {}},
      {"huge declared length", "d5:added99999999999999999:" + e1 + "e", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::list<FakePeer> peers;
    Receive(peers, c.payload);
    ASSERT_EQ(peers.size(), c.expect.size());
    size_t i = 0;
    // Records have to come in the order of the entries, since they are compared by position.
    for (const FakePeer& p : peers) {
      EXPECT_EQ(p.Ip, c.expect[i].first);
      EXPECT_EQ(p.Port, c.expect[i].second);
      EXPECT_NE(p.Flags & kPeerFlagPexLearned, 0u);
      ++i;
    }
  }
}

TEST(PexReceive, SwitchedOffPrivateAndFullTorrentsTakeNothing) {
  const std::string payload = "d5:added" + S(Entry(1, 1, 1, 1, 1) + Entry(2, 2, 2, 2, 2) + Entry(3, 3, 3, 3, 3)) + "e";
  std::list<FakePeer> peers;
  Receive(peers, payload, /*pex_on=*/0);
  EXPECT_TRUE(peers.empty());
  Receive(peers, payload, 1, /*is_private=*/1);
  EXPECT_TRUE(peers.empty());
  // The first two entries fill the table, so the third gets null from the add callback.
  Receive(peers, payload, 1, 0, /*max=*/2);
  ASSERT_EQ(peers.size(), 2u);  // the third is dropped quietly
  EXPECT_EQ(peers.back().Port, 2);
}

TEST(PexReceive, HostileSizesStayBounded) {
  // A thousand entries at most per "added"; deep nesting and long runs of
  // openers end without reading past the payload.
  std::string many;
  for (int i = 0; i < 1500; ++i) many += Entry(10, 2, i >> 8, i & 255, static_cast<uint16_t>(i + 1));
  std::vector<PexPeerRec> list;
  std::string p = "d5:added" + S(many) + "e";
  // An oversized list is cut to its first thousand entries and not treated as an error.
  ASSERT_EQ(Pex_ParseMessage(reinterpret_cast<const uint8_t*>(p.data()), static_cast<int64_t>(p.size()), list), 1);
  EXPECT_EQ(list.size(), 1000u);

  // The last input hides a valid list 25 levels down. The check after the loop body allows it to
  // be found or not, as long as the parser returns normally.
  for (const std::string& q : {std::string(300000, 'd'), std::string(300000, 'l'),
                               std::string(25, 'd') + "5:added" + S(Entry(1, 2, 3, 4, 5)) + std::string(25, 'e')}) {
    std::vector<uint8_t> b(q.begin(), q.end());
    std::vector<PexPeerRec> out;
    EXPECT_EQ(Pex_ParseMessage(b.data(), static_cast<int64_t>(b.size()), out), 1);
    EXPECT_LE(out.size(), 1u);
  }

  // An entry cut at the payload's end with the next message behind it.
  const std::string cut = "d5:added6:" + Entry(1, 2, 3, 4, 5).substr(0, 5);
  // The list claims six bytes but just five belong to the message. The byte 07 behind it would
  // complete the entry if the parser looked past the length it was given.
  std::string rx = cut + "\x07" + "e";
  std::vector<PexPeerRec> out;
  EXPECT_EQ(Pex_ParseMessage(reinterpret_cast<const uint8_t*>(rx.data()), static_cast<int64_t>(cut.size()), out), 0);
  EXPECT_TRUE(out.empty());
}

TEST(PexTick, CyclesOnThe61stCallAndOnlyForTakingPartTorrents) {
  // Eight torrents, of which the first, second and last take part.
  std::list<FakeTorrent> torrents(8);
  auto t = torrents.begin();
  t->State = 1;  // downloading: yes
  (++t)->State = 2;  // seeding: yes
  (++t)->State = 3;  // paused
  (++t)->State = 4;  // stopped
  (++t)->State = 0;  // adding
  (++t)->Private = 1;
  (++t)->Flags = kFlagQueued;
  (++t)->Flags = kFlagQueued | kFlagForced;  // forced: yes
  for (auto& tor : torrents) {
    tor.Peers.push_back(NewPeer(Addr(1, 1, 1, 1), 1));
    tor.Peers.push_back(Listener(Addr(2, 2, 2, 2), 2, 1));
  }

  // The counter is global, so it is set here to make the call numbers below start from a known
  // point.
  PexTickCount = 0;
  std::vector<int> cycles;  // call numbers that ran a cycle
  std::vector<const FakeTorrent*> served;
  auto send = [&](FakeTorrent& tor) {
    served.push_back(&tor);
    SendFor(tor.Peers);
  };
  for (int call = 1; call <= 200; ++call) {
    // A cycle is recognised by the send callback having run during the call.
    const size_t before = served.size();
    Pex_Tick(1, torrents, send);
    if (served.size() != before) cycles.push_back(call);
  }
  // The counter starts again from 0 after each cycle, so the cycles are 61 calls apart.
  EXPECT_EQ(cycles, (std::vector<int>{61, 122, 183}));
  // Three cycles with three torrents each. The callback runs for a torrent even when it has no new
  // records left.
  ASSERT_EQ(served.size(), 9u);
  auto at = [&](int i) { return &*std::next(torrents.begin(), i); };
  EXPECT_EQ(served[0], at(0));
  EXPECT_EQ(served[1], at(1));
  EXPECT_EQ(served[2], at(7));
  EXPECT_EQ(at(0)->Peers.front().Flags & kPeerFlagPexNew, 0u);
  EXPECT_NE(at(5)->Peers.front().Flags & kPeerFlagPexNew, 0u);  // private: untouched

  // Switched off: the clock runs on, nothing is sent.
  PexTickCount = 0;
  served.clear();
  for (int call = 1; call <= 130; ++call) Pex_Tick(0, torrents, send);
  EXPECT_TRUE(served.empty());
  // 130 calls less the 122 used up by two cycles leave 8.
  EXPECT_EQ(PexTickCount, 8);  // cycles at 61 and 122 reset it

  // A counter that went negative runs a cycle at once.
  PexTickCount = -5;
  Pex_Tick(1, torrents, send);
  EXPECT_EQ(served.size(), 3u);
  EXPECT_EQ(PexTickCount, 0);
}

TEST(PexRoundTrip, WhatWeSendAnotherClientOfOursTakes) {
  std::list<FakePeer> ours;
  ours.push_back(NewPeer(Addr(100, 64, 0, 1), 40000));
  ours.push_back(NewPeer(Addr(100, 64, 0, 2), 40001));
  // Takes the message but is not announced in it, as it is not marked as new.
  ours.push_back(Listener(Addr(127, 0, 0, 1), 45000, 1));
  std::vector<Sent> sent = SendFor(ours);
  ASSERT_EQ(sent.size(), 1u);

  // The receiver routes it through its extension message reader.
  std::list<FakePeer> theirs;
  theirs.push_back(Listener(Addr(127, 0, 0, 2), 45001, 1));
  std::vector<uint8_t> rx(sent[0].bytes.begin(), sent[0].bytes.end());
  // The message length without its four-byte prefix, which the reader takes separately from the
  // number of bytes received.
  const int64_t d = static_cast<int64_t>(rx.size()) - 4;
  EXPECT_EQ(ExProto_OnMessage(theirs.front(), rx.data(), static_cast<int64_t>(rx.size()), d,
                              [&](const uint8_t* p, int64_t n) {
                                Pex_OnMessage(1, 0, theirs, p, n, AddByIp{theirs, 400});
                              }),
            1);
  // The sender's own record and the two announced peers.
  ASSERT_EQ(theirs.size(), 3u);
  EXPECT_EQ(std::next(theirs.begin())->IpText, "100.64.0.1");
  EXPECT_EQ(theirs.back().Port, 40001);
}

}  // namespace
