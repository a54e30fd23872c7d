// The peer wire protocol: the bytes we send, the send queue, and the receive
// side on split, merged and hostile input.
#include <gtest/gtest.h>

#include <thread>

#include "PeerFixture.h"
#include "core/Torrent.h"
#include "peer/ExProtocol.h"

namespace {

using namespace vktest;
using vk::Peer_SendSimpleMessage;

using PeerWire = PeerFixture;

// The caller supplies the length, so n must not exceed the number of bytes that were built.
Bytes Block(const vk::WireBlock& b, size_t n) { return Bytes(b.get(), b.get() + n); }

// --- the bytes of every message -------------------------------------------------

TEST_F(PeerWire, EveryMessageHasItsWireBytes) {
  // These two pieces give the bitfield case its bytes: piece 0 is the top bit of byte 0 (0x80),
  // piece 9 the second bit of byte 1 (0x40).
  Have(0);
  Have(9);
  const std::vector<uint8_t> piece_data(16384, 0x5A);
  struct Case {
    const char* name;
    std::function<void()> send;
    Bytes want;
  } cases[] = {
      {"keep-alive", [&] { Peer_SendSimpleMessage(ctx, 4); }, {0, 0, 0, 0}},
      {"choke", [&] { Peer_SendSimpleMessage(ctx, 0); }, {0, 0, 0, 1, 0}},
      {"unchoke", [&] { Peer_SendSimpleMessage(ctx, 1); }, {0, 0, 0, 1, 1}},
      {"interested", [&] { Peer_SendSimpleMessage(ctx, 2); }, {0, 0, 0, 1, 2}},
      {"not interested", [&] { Peer_SendSimpleMessage(ctx, 3); }, {0, 0, 0, 1, 3}},
      {"have", [&] { vk::Peer_QueueMessage(ctx, vk::Peer_BuildHave(0x01020304), 9); },
       {0, 0, 0, 5, 4, 1, 2, 3, 4}},
      {"request",
       [&] { vk::Peer_QueueMessage(ctx, vk::Peer_BuildRequest(7, 0x4000, 0x4000), 17); },
       {0, 0, 0, 13, 6, 0, 0, 0, 7, 0, 0, 0x40, 0, 0, 0, 0x40, 0}},
      {"cancel", [&] { vk::Peer_SendCancel(ctx, 7, 0x4000, 0x4000); },
       {0, 0, 0, 13, 8, 0, 0, 0, 7, 0, 0, 0x40, 0, 0, 0, 0x40, 0}},
      {"bitfield, pieces 0 and 9 of 10",
       [&] {
         // Peer_BuildBitfield reports the whole message size through n, here 4 + 1 + 2 = 7.
         // Building and queueing stay separate statements because n must be filled in before it is
         // passed on.
         int32_t n = 0;
         vk::WireBlock b = vk::Peer_BuildBitfield(ctx, n);
         vk::Peer_QueueMessage(ctx, std::move(b), n);
       },
       {0, 0, 0, 3, 5, 0x80, 0x40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty queue. The cancel case names the same block as the request case
    // before it, so a leftover request would be taken back and no cancel would be queued.
    vk::Peer_ClearSendQueue(ctx);
    c.send();
    ASSERT_EQ(Queue().size(), 1u);
    EXPECT_EQ(Queue()[0], c.want);
  }

  vk::Peer_ClearSendQueue(ctx);
  vk::Peer_SendPiece(ctx, 3, 16384, 16384, piece_data.data());
  ASSERT_EQ(Queue().size(), 1u);
  Bytes piece = Queue()[0];
  // 4 length bytes, 1 id, 4 index and 4 begin make a 13-byte header, and 13 + 16384 = 16397. The
  // length field leaves out its own 4 bytes, hence 16393 below.
  ASSERT_EQ(piece.size(), 16397u);
  EXPECT_EQ(Bytes(piece.begin(), piece.begin() + 13), (Msg(16393, 7, {3, 16384})));
  EXPECT_EQ(Bytes(piece.begin() + 13, piece.end()), piece_data);

  vk::WireBlock hs = vk::Peer_BuildHandshake(ctx);
  ASSERT_TRUE(hs);
  Bytes want = Handshake(t->InfoHash, "-vk1440-abcdefghijkl");
  // A handshake is 1 + 19 + 8 + 20 + 20 = 68 bytes. The reserved bytes start at offset 20, so
  // hs[25] is reserved byte 5, whose 0x10 bit announces the extension protocol.
  EXPECT_EQ(Block(hs, 68), want);
  EXPECT_EQ(hs[25], 0x10);
}

TEST_F(PeerWire, NoBitfieldWithoutPiecesAndNoUnknownSimpleCode) {
  // The odd start value shows that a refused build leaves the length argument untouched, so
  // callers must test the returned block and not n.
  int32_t n = -7;
  EXPECT_FALSE(vk::Peer_BuildBitfield(ctx, n));
  EXPECT_EQ(n, -7);
  EXPECT_EQ(Peer_SendSimpleMessage(ctx, 5), 0);
  EXPECT_EQ(Peer_SendSimpleMessage(ctx, -1), 0);
  EXPECT_TRUE(p->SendQueue.empty());
  // A piece message that would reach 200000 bytes is not built.
  std::vector<uint8_t> big(200000 - 13);
  // The 13-byte header brings this to exactly 200000, so the limit itself is already refused.
  vk::Peer_SendPiece(ctx, 0, 0, int32_t(big.size()), big.data());
  // With -5 the total would be 8, which passes an upper limit, so negative lengths have to be
  // refused in their own right.
  vk::Peer_SendPiece(ctx, 0, 0, -5, big.data());
  EXPECT_TRUE(p->SendQueue.empty());
}

TEST_F(PeerWire, BitfieldNeverSetsBitsPastTheLastPiece) {
  Have(9);
  t->FilesInfo.Map.HaveBits[1] = 0xFF;  // stray bits in memory
  int32_t n = 0;
  vk::WireBlock b = vk::Peer_BuildBitfield(ctx, n);
  // Ten pieces use only the top two bits of the second byte, so 0xFF in memory must leave as 0xC0.
  // Piece 8 is included because the whole byte was overwritten. b[6] is that byte: 4 length bytes,
  // the id, then bitfield byte 0 come first.
  ASSERT_EQ(n, 7);
  EXPECT_EQ(b[6], 0xC0);
}

// --- the send queue -------------------------------------------------------------

TEST_F(PeerWire, CancelGoesToTheFrontOrBehindTheMessageBeingSent) {
  Peer_SendSimpleMessage(ctx, 2);
  Peer_SendSimpleMessage(ctx, 1);
  vk::Peer_SendCancel(ctx, 1, 0, 16384);
  ASSERT_EQ(Queue().size(), 3u);
  // Index 4 is the id, the first byte after the length field.
  EXPECT_EQ(Queue()[0][4], vk::kMsgCancel);

  vk::Peer_ClearSendQueue(ctx);
  Peer_SendSimpleMessage(ctx, 2);
  Peer_SendSimpleMessage(ctx, 1);
  // Pretends that two bytes of the first message are already on the wire. Anything inserted ahead
  // of it now would land in the middle of that message and break the peer's framing.
  p->HeadBytesSent = 2;
  vk::Peer_SendCancel(ctx, 1, 0, 16384);
  ASSERT_EQ(Queue().size(), 3u);
  EXPECT_EQ(Queue()[0][4], 2);
  EXPECT_EQ(Queue()[1][4], vk::kMsgCancel);

  // A 17-byte message with another id goes to the end.
  vk::Peer_QueueMessage(ctx, vk::Peer_BuildRequest(2, 0, 16384), 17);
  EXPECT_EQ(Queue().back()[4], vk::kMsgRequest);
}

TEST_F(PeerWire, CancelTakesBackARequestThatHasNotLeft) {
  vk::Peer_QueueMessage(ctx, vk::Peer_BuildRequest(4, 0, 16384), 17);
  vk::Peer_QueueMessage(ctx, vk::Peer_BuildRequest(4, 16384, 16384), 17);
  // Only the second request matches in index, begin and length. It is removed and no cancel is
  // queued, since the peer never saw the request.
  vk::Peer_SendCancel(ctx, 4, 16384, 16384);
  ASSERT_EQ(Queue().size(), 1u);
  EXPECT_EQ(Queue()[0], (Msg(13, 6, {4, 0, 16384})));
  EXPECT_TRUE(p->CancelledRequests.empty());  // no block can come for it

  // A request that has begun to leave stays; the cancel follows it.
  p->HeadBytesSent = 3;
  vk::Peer_SendCancel(ctx, 4, 0, 16384);
  ASSERT_EQ(Queue().size(), 2u);
  EXPECT_EQ(Queue()[0][4], vk::kMsgRequest);
  EXPECT_EQ(Queue()[1][4], vk::kMsgCancel);
  // The peer may still answer this request, so the cancel is remembered.
  // ALateBlockForACancelledRequestIsDroppedQuietly shows what the entry is for.
  EXPECT_EQ(p->CancelledRequests.size(), 1u);
}

TEST_F(PeerWire, TheThousandAndFirstMessageDisconnects) {
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Peer_SendSimpleMessage(ctx, 4), 1) << i;
  EXPECT_EQ(p->SendQueue.size(), 1000u);
  // A full queue is treated as a lost peer: the call returns 0, and the disconnect empties the
  // queue and lowers the connection count. Callers must expect the peer to be gone after a send.
  EXPECT_EQ(Peer_SendSimpleMessage(ctx, 4), 0);
  EXPECT_FALSE(Connected());
  EXPECT_TRUE(p->SendQueue.empty());
  EXPECT_EQ(ctx.Connections, 0);
  // Nothing is kept for a peer that is not connected.
  EXPECT_EQ(Peer_SendSimpleMessage(ctx, 4), 0);
  EXPECT_TRUE(p->SendQueue.empty());
}

TEST_F(PeerWire, QueueingRestartsTheKeepAliveTimerOfOutgoingPeersOnly) {
  p->IdleSeconds = 50;
  Peer_SendSimpleMessage(ctx, 2);
  EXPECT_EQ(p->IdleSeconds, 0);
  p->ConnKind = vk::kConnIncoming;
  p->IdleSeconds = 50;
  Peer_SendSimpleMessage(ctx, 2);
  EXPECT_EQ(p->IdleSeconds, 50);
}

// --- the message loop on split and merged input ------------------------------------

TEST_F(PeerWire, MergedMessagesAreHandledInOneCall) {
  // In order: unchoke, keep-alive, interested, have for piece 3, choke. The choke comes last, so
  // it decides PeerChoking.
  Bytes all = Cat({Msg(1, 1), Msg(0), Msg(1, 2), Msg(5, 4, {3}), Msg(1, 0)});
  // The result is 0 because the input holds neither a request nor a piece; other tests here get 1
  // for those.
  EXPECT_EQ(Feed(all), 0);
  EXPECT_TRUE(Connected());
  EXPECT_EQ(p->PeerChoking, 1);
  EXPECT_EQ(p->PeerInterested, 1);
  EXPECT_EQ(p->Status, 1);
  EXPECT_EQ(p->PeerHaveCount, 1);
  EXPECT_EQ(p->RxUsed, 0);
}

TEST_F(PeerWire, AMessageSplitByteByByteIsHandledOnceWhole) {
  Have(2);
  p->AmChoking = 0;
  p->PeerInterested = 1;
  // Replaces the piece reader so that the reply can be built without any stored data.
  vk::PeerEnv.Peer_ReadPiece = [](vk::NetContextRec&, int32_t, int32_t, int32_t n) {
    std::unique_ptr<uint8_t[]> d(new uint8_t[n]);
    std::memset(d.get(), 0x33, n);
    return d;
  };
  // The request fills bytes 0 to 16 and the unchoke the 5 bytes after it, so the reply may appear
  // only once byte 16 has arrived.
  Bytes req = Cat({Msg(13, 6, {2, 100, 200}), Msg(1, 1)});
  for (size_t i = 0; i < req.size(); ++i) {
    // Set again before each byte, so the checks below show whether this very byte reset the timer.
    p->SilentSeconds = 9;
    const int r = Feed(Bytes{req[i]});
    if (i < 4) {
      EXPECT_EQ(p->SilentSeconds, 9) << i;  // no message started yet
    }
    if (i >= 4 && i < 16) {
      EXPECT_EQ(p->SilentSeconds, 0) << i;  // reset once 5 bytes are held
      EXPECT_TRUE(p->SendQueue.empty()) << i;
      EXPECT_EQ(r, 1) << i;  // a request was looked at
    }
  }
  EXPECT_TRUE(Connected());
  ASSERT_EQ(Queue().size(), 1u);
  // 13 header bytes plus the 200 requested.
  EXPECT_EQ(Queue()[0].size(), 213u);
  EXPECT_EQ(p->PeerChoking, 0);
  EXPECT_EQ(p->RequestsReceived, 1);
}

TEST_F(PeerWire, LimitsOnLengthsAndCounts) {
  // Msg writes the length field as given, so the rest of the body is appended by hand: Msg(2, 0)
  // needs one more byte after its id. Bytes(3) is three zero bytes, while Bytes{0} is a single
  // byte of value 0. The limit on the length field is exclusive: 262143 is waited for and 262144
  // ends the connection. Known messages must have their exact length, while an unknown id is
  // skipped.
  struct Case {
    const char* name;
    Bytes input;
    bool stays;
  } cases[] = {
      {"length field 262143 waits", Msg(262143, 99), true},
      {"length field 262144", Msg(262144, 99), false},
      {"negative length field", Msg(0x80000000u, 1), false},
      {"9999 keep-alives", [] {
         Bytes b;
         // Four zero bytes are one keep-alive, so this is 39996 bytes of valid messages, one short
         // of the count that disconnects.
         for (int i = 0; i < 9999; ++i) Be32(b, 0);
         return b;
       }(), true},
      {"10000 keep-alives", [] {
         Bytes b;
         for (int i = 0; i < 10000; ++i) Be32(b, 0);
         return b;
       }(), false},
      {"choke of length 2", Cat({Msg(2, 0), Bytes{0}}), false},
      {"unchoke of length 0x100", Cat({Msg(0x100, 1), Bytes(0xFF)}), false},
      {"interested of length 3", Cat({Msg(3, 2), Bytes(2)}), false},
      {"not interested of length 5", Cat({Msg(5, 3), Bytes(4)}), false},
      {"have of length 4", Cat({Msg(4, 4), Bytes(3)}), false},
      {"request of length 12", Cat({Msg(12, 6), Bytes(11)}), false},
      {"cancel of length 14", Cat({Msg(14, 8), Bytes(13)}), false},
      {"extended of length 1", Msg(1, 20), false},
      {"extended of length 2", Cat({Msg(2, 20), Bytes{0}}), true},
      {"unknown id 9 of length 40", Cat({Msg(40, 9), Bytes(39)}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a fresh connection whatever the last one did; disconnecting a peer that is
    // already gone does no harm.
    vk::Peer_Disconnect(ctx);
    Connect(*p, kFakeConn, vk::kConnOutgoing);
    Feed(c.input);
    EXPECT_EQ(Connected(), c.stays);
  }
}

TEST_F(PeerWire, AMessageThatCanNeverCompleteDisconnectsOnceTooMuchIsHeld) {
  // 262140 passes the check on the length field, but with its prefix the whole message would take
  // 262144 bytes.
  Bytes head = Msg(262140, 99);
  Feed(head);
  Bytes filler(65536, 0);
  for (int i = 0; i < 3; ++i) Feed(filler);
  EXPECT_TRUE(Connected());
  // 5 + 196608 = 196613 bytes are held and the connection stays. The next filler brings the total
  // past the message's full size, and the connection ends instead of the message being handled.
  EXPECT_EQ(p->RxUsed, 5 + 3 * 65536);
  Feed(filler);  // 262149 held
  EXPECT_FALSE(Connected());
}

TEST_F(PeerWire, AnOverlongLengthFieldCancelsAndDiscardsThePeersBlocks) {
  vk::PieceInProgressRec& piece = StartPiece(0);
  Ask(piece.Blocks[0], p->Conn);
  Ask(piece.Blocks[1], p->Conn);
  // Received is set by hand, so the outstanding count is not lowered as it would be by a real
  // arrival. The disconnect then takes only block 0 off the count, which leaves 1.
  piece.Blocks[1].Received = 1;
  Feed(Msg(300000, 7));
  EXPECT_FALSE(Connected());
  EXPECT_EQ(piece.Blocks[0].Requester, 0u);
  // A block received from this peer in an unfinished piece is thrown away as well, and its 16384
  // bytes are counted as wasted.
  EXPECT_EQ(piece.Blocks[1].Received, 0);
  EXPECT_EQ(t->WastedBytes, 16384);
  EXPECT_EQ(t->OutstandingRequests, 1);  // the received block was no longer outstanding
}

TEST_F(PeerWire, NoDataIsTakenForATorrentThatIsNotRunning) {
  // Paused still takes input, while stopped, error and adding do not. A queued torrent counts as
  // not running unless it is also forced, which the last two rows separate.
  struct Case {
    uint8_t state;
    uint8_t flags;
    bool stays;
  } cases[] = {{vk::kStateDownloading, 0, true}, {vk::kStateSeeding, 0, true},  {vk::kStatePaused, 0, true},
               {vk::kStateStopped, 0, false},    {vk::kStateError, 0, false},   {vk::kStateAdding, 0, false},
               {vk::kStateSeeding, vk::kFlagQueued, false},
               {vk::kStateSeeding, vk::kFlagQueued | vk::kFlagForced, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.state) * 10 + c.flags);
    vk::Peer_Disconnect(ctx);
    Connect(*p, kFakeConn, vk::kConnOutgoing);
    t->State = c.state;
    t->Flags = c.flags;
    // A keep-alive is valid in itself, so only the torrent's state and flags can decide the
    // outcome.
    Feed(Msg(0));
    EXPECT_EQ(Connected(), c.stays);
  }
}

TEST_F(PeerWire, ChokeInterestAndTheChokeAnswerToNotInterested) {
  p->Penalty = 5;
  Feed(Msg(1, 1));
  EXPECT_EQ(p->PeerChoking, 0);
  EXPECT_EQ(p->Penalty, 0);
  // We are now serving this peer, so its "not interested" below must make us choke it and tell it
  // so. The single queued message also shows that the unchoke and the "interested" got no answer.
  p->AmChoking = 0;
  Feed(Msg(1, 2));
  EXPECT_EQ(p->Status, 1);
  Feed(Msg(1, 3));
  EXPECT_EQ(p->PeerInterested, 0);
  EXPECT_EQ(p->AmChoking, 1);
  EXPECT_EQ(p->Status, 0);
  ASSERT_EQ(Queue().size(), 1u);
  EXPECT_EQ(Queue()[0], (Msg(1, 0)));
}

// --- have and bitfield -------------------------------------------------------------------

TEST_F(PeerWire, HaveWithHostileIndexesChangesNothing) {
  // kPieces is the first index out of range. The next two turn negative as signed 32-bit numbers,
  // so a check against the upper end alone would let them through; the last is the largest
  // positive value.
  for (uint32_t index : {uint32_t(kPieces), 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu}) {
    SCOPED_TRACE(index);
    Feed(Msg(5, 4, {index}));
    EXPECT_TRUE(Connected());
    EXPECT_EQ(p->PeerHaveCount, 0);
    EXPECT_EQ(p->HavesReceived, 0);
  }
  // Piece 9 is announced twice: HavesReceived counts messages (3), PeerHaveCount counts distinct
  // pieces (2).
  Feed(Cat({Msg(5, 4, {9}), Msg(5, 4, {9}), Msg(5, 4, {0})}));
  EXPECT_EQ(p->PeerHaveCount, 2);
  EXPECT_EQ(p->HavesReceived, 3);
  EXPECT_EQ(vk::Torrent_GetPieceBit(p->Bitfield, 9), 1);
}

TEST_F(PeerWire, BitfieldLengthAndSpareBits) {
  // Ten pieces need two bytes, so the only valid length field is 3. In 0x60 the bits stand for
  // pieces 9 and 10; piece 9 is counted before the spare bit ends the connection, hence have = 1.
  // The length 200000 is below the general limit, so it is the exact size check that refuses it
  // without waiting for the body.
  struct Case {
    const char* name;
    Bytes input;
    bool stays;
    int have;
  } cases[] = {
      {"piece 9 only", Cat({Msg(3, 5), Bytes{0x00, 0x40}}), true, 1},
      {"all ten", Cat({Msg(3, 5), Bytes{0xFF, 0xC0}}), true, 10},
      {"a bit for piece 10", Cat({Msg(3, 5), Bytes{0x00, 0x60}}), false, 1},
      {"one byte short", Cat({Msg(2, 5), Bytes{0xFF}}), false, 0},
      {"one byte long", Cat({Msg(4, 5), Bytes{0xFF, 0xC0, 0}}), false, 0},
      {"huge length", Msg(200000, 5), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vk::Peer_Disconnect(ctx);
    Connect(*p, kFakeConn, vk::kConnOutgoing);
    Feed(c.input);
    EXPECT_EQ(Connected(), c.stays);
    EXPECT_EQ(p->PeerHaveCount, c.have);
  }
}

TEST_F(PeerWire, BitfieldOfAnIncomingPeerAwakesInterestAndASeedMeetingASeedParts) {
  p->ConnKind = vk::kConnIncoming;
  // The peer offers piece 9, which we lack, so we answer with "interested".
  Feed(Cat({Msg(3, 5), Bytes{0x00, 0x40}}));
  ASSERT_EQ(Queue().size(), 1u);
  EXPECT_EQ(Queue()[0], (Msg(1, 2)));
  EXPECT_EQ(p->AmInterested, 1);

  vk::Peer_Disconnect(ctx);
  Connect(*p, kFakeConn, vk::kConnIncoming);
  // We seed and the peer has all ten pieces, so neither side needs anything from the other and the
  // connection is dropped.
  t->State = vk::kStateSeeding;
  Feed(Cat({Msg(3, 5), Bytes{0xFF, 0xC0}}));
  EXPECT_FALSE(Connected());
}

// --- requests ------------------------------------------------------------------------------

TEST_F(PeerWire, HostileRequestsAreProtocolErrors) {
  // Piece 5 is left out so that one case can ask for a piece we lack.
  for (int i = 0; i < kPieces; ++i)
    if (i != 5) Have(i);
  // Counting the reads proves that a refused request never reaches the piece reader.
  int reads = 0;
  vk::PeerEnv.Peer_ReadPiece = [&](vk::NetContextRec&, int32_t, int32_t, int32_t n) {
    ++reads;
    return std::unique_ptr<uint8_t[]>(new uint8_t[n]());
  };
  // The arithmetic is chosen to deceive 32-bit sums. Begin 0xFFFFFFF0 is -16, and adding 32 gives
  // 16, which looks inside the piece. 0x7FFFFFFF + 0x7FFFFFFF wraps to -2, below any upper limit.
  // 32767 + 2 = 32769 is one byte past the piece length of 32768.
  struct Case {
    const char* name;
    uint32_t index, begin, length;
    bool ok;
  } cases[] = {
      {"a whole ordinary block", 0, 16384, 16384, true},
      {"the end of the short last piece", 9, 0, 1000, true},
      {"past the end of the last piece", 9, 0, 1001, false},
      {"offset past the last piece", 9, 1000, 1, false},
      {"a piece we lack", 5, 0, 16384, false},
      {"index = piece count", uint32_t(kPieces), 0, 1, false},
      {"negative index", 0xFFFFFFFFu, 0, 1, false},
      {"negative begin", 0, 0xFFFFFFF0u, 32, false},
      {"zero length", 0, 0, 0, false},
      {"negative length", 0, 0, 0x80000000u, false},
      {"begin + length wraps", 0, 0x7FFFFFFFu, 0x7FFFFFFFu, false},
      {"beyond the piece length", 0, 32767, 2, false},
      {"128 KiB + 1", 0, 0, 131073, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vk::Peer_Disconnect(ctx);
    Connect(*p, kFakeConn, vk::kConnOutgoing);
    // Must follow Connect, because a disconnect leaves us choking. A choked peer's request is
    // passed over unanswered, and the valid cases would then see no read.
    p->AmChoking = 0;
    p->PeerInterested = 1;
    reads = 0;
    Feed(Msg(13, 6, {c.index, c.begin, c.length}));
    EXPECT_EQ(Connected(), c.ok);
    EXPECT_EQ(reads, c.ok ? 1 : 0);
    if (c.ok) {
      ASSERT_EQ(Queue().size(), 1u);
      EXPECT_EQ(Queue()[0].size(), c.length + 13);
    }
  }
}

TEST_F(PeerWire, RequestsWhileChokedOrPausedAreReadPastUnanswered) {
  Have(0);
  vk::PeerEnv.Peer_ReadPiece = [](vk::NetContextRec&, int32_t, int32_t, int32_t n) {
    return std::unique_ptr<uint8_t[]>(new uint8_t[n]());
  };
  p->PeerInterested = 1;  // but we choke it
  Feed(Msg(13, 6, {0, 0, 16384}));
  EXPECT_TRUE(Connected());
  // The request is counted even though it gets no reply.
  EXPECT_EQ(p->RequestsReceived, 1);
  EXPECT_TRUE(p->SendQueue.empty());

  // Paused: read past even with a wrong length field, but only once whole,
  // so the next message still starts where it should.
  t->State = vk::kStatePaused;
  p->AmChoking = 0;
  // The length 20 covers the id, 12 bytes of fields and 7 of filler, so the unchoke starts at byte
  // 24. Taking the usual 17 bytes instead would leave the filler to be read as the next length
  // field.
  Bytes odd = Cat({Msg(20, 6, {0, 0, 16384}), Bytes(7, 0xEE), Msg(1, 1)});
  Feed(Bytes(odd.begin(), odd.begin() + 10));
  // All ten bytes stay held: nothing may be skipped before the whole message is there.
  EXPECT_EQ(p->RxUsed, 10);
  Feed(Bytes(odd.begin() + 10, odd.end()));
  EXPECT_TRUE(Connected());
  EXPECT_EQ(p->PeerChoking, 0);
  EXPECT_EQ(p->RxUsed, 0);
  EXPECT_TRUE(p->SendQueue.empty());

  t->State = vk::kStateDownloading;
  // The global pause works apart from the torrent's state: the torrent is downloading again, yet
  // the request still gets no reply.
  vk::PeerEnv.PauseAll = [] { return int8_t(1); };
  Feed(Msg(13, 6, {0, 0, 16384}));
  EXPECT_TRUE(Connected());
  EXPECT_TRUE(p->SendQueue.empty());
}

// --- pieces and cancels ----------------------------------------------------------------------

TEST_F(PeerWire, BlocksThatWereAskedForAreStored) {
  vk::PieceInProgressRec& piece = StartPiece(9);  // 1000 bytes, one block
  ASSERT_EQ(piece.Blocks.size(), 1u);
  Ask(piece.Blocks[0], p->Conn);
  p->Penalty = 3;
  int verified = 0;
  // Counts the hand-overs to the piece check, which must happen once, when the last missing block
  // arrives. Here the first block is also the last.
  vk::PeerEnv.Peer_VerifyCompletedPiece = [&](vk::NetContextRec&, vk::PieceInProgressRec&) { ++verified; };
  EXPECT_EQ(Feed(Piece(9, 0, 1000, 0x42)), 1);
  EXPECT_TRUE(Connected());
  EXPECT_EQ(piece.Blocks[0].Received, 1);
  EXPECT_EQ(piece.Buffer[999], 0x42);
  EXPECT_EQ(verified, 1);
  EXPECT_EQ(t->OutstandingRequests, 0);
  EXPECT_EQ(p->Outstanding, 0);
  EXPECT_EQ(p->Penalty, 2);
  EXPECT_EQ(p->RequestState, 2);
  // The id, index and begin count as received along with the data, 9 + 1000, but the 4-byte length
  // field does not.
  EXPECT_EQ(p->DownBytesSec, 1009);

  // The same block again: wasted, not an error.
  EXPECT_EQ(Feed(Piece(9, 0, 1000)), 1);
  EXPECT_TRUE(Connected());
  EXPECT_EQ(t->WastedBytes, 1000);
  // The repeated block must not start a second check of the piece.
  EXPECT_EQ(verified, 1);
}

TEST_F(PeerWire, UnaskedAndOversizedBlocks) {
  vk::PieceInProgressRec& piece = StartPiece(0);
  // A block's Requester is a connection handle, so a different handle is enough to stand for
  // another peer.
  Ask(piece.Blocks[0], kFakeConn + 1);  // asked of another peer
  // Wasted bytes count the data alone, without the header, and are booked even when the block
  // costs the peer its connection. 16385 is one byte over the largest block accepted. The last row
  // has only 4 bytes after the id where index and begin need 8, so there is no data to count.
  struct Case {
    const char* name;
    Bytes input;
    bool stays;
    int64_t wasted;
  } cases[] = {
      {"16385 bytes", Piece(0, 0, 16385), false, 16385},
      {"asked of another peer", Piece(0, 0, 16384), false, 16384},
      {"no such block", Piece(0, 100, 16384), false, 16384},
      {"no such piece", Piece(3, 0, 16384), false, 16384},
      {"hostile index", Piece(0xFFFFFFFFu, 0, 10), false, 10},
      {"no room for index and begin", Cat({Msg(5, 7), Bytes(4)}), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vk::Peer_Disconnect(ctx);
    Connect(*p, kFakeConn, vk::kConnOutgoing);
    t->WastedBytes = 0;
    Feed(c.input);
    EXPECT_EQ(Connected(), c.stays);
    EXPECT_EQ(t->WastedBytes, c.wasted);
  }
  // In endgame a block nobody asked this peer for is only wasted.
  vk::Peer_Disconnect(ctx);
  Connect(*p, kFakeConn, vk::kConnOutgoing);
  // This is the same block that ended the connection in the table above; only the endgame flag
  // makes the difference.
  t->Endgame = 1;
  Feed(Piece(0, 0, 16384));
  EXPECT_TRUE(Connected());
}

TEST_F(PeerWire, ALateBlockForACancelledRequestIsDroppedQuietly) {
  vk::PieceInProgressRec& piece = StartPiece(1);
  Ask(piece.Blocks[1], p->Conn);
  // The request left; then we cancelled it (time-out, endgame, error path).
  vk::Peer_SendCancel(ctx, 1, 16384, 16384);
  // The queue held no request to take back, so the cancel was recorded. With the requester cleared
  // as well, that record is all that tells this late block from an unasked one, and it is used up
  // by the first arrival.
  piece.Blocks[1].Requester = 0;
  EXPECT_EQ(Feed(Piece(1, 16384, 16384)), 1);
  EXPECT_TRUE(Connected());
  EXPECT_EQ(piece.Blocks[1].Received, 0);
  EXPECT_EQ(t->WastedBytes, 16384);
  // Only once: a second copy is unasked.
  Feed(Piece(1, 16384, 16384));
  EXPECT_FALSE(Connected());
}

TEST_F(PeerWire, CancelRemovesQueuedRepliesButNotTheOneLeaving) {
  Bytes data(16384, 1);
  vk::Peer_SendPiece(ctx, 2, 0, 16384, data.data());
  vk::Peer_SendPiece(ctx, 2, 16384, 16384, data.data());
  vk::Peer_SendPiece(ctx, 2, 0, 16384, data.data());
  // The cancel below matches the first and third replies. The first has begun to leave, and
  // cutting it short would break the stream, so only the third may be removed.
  p->HeadBytesSent = 100;
  Feed(Msg(13, 8, {2, 0, 16384}));
  ASSERT_EQ(Queue().size(), 2u);
  EXPECT_EQ(Queue()[0][11], 0x00);  // the reply that is leaving, begin 0
  EXPECT_EQ(Queue()[1][12], 0x00);  // begin 16384 is the one left: bytes 9..12 = 00 00 40 00
  EXPECT_EQ(Queue()[1][11], 0x40);
  // A hostile length cannot wrap the comparison.
  Feed(Msg(13, 8, {2, 16384, 0x7FFFFFFFu}));
  EXPECT_EQ(Queue().size(), 2u);
  EXPECT_TRUE(Connected());
}

// A Transmission leecher keeps ten seconds' worth of requests outstanding
// unless the extension handshake names a "reqq": at 2 MB/s that is 1200, sent
// while the replies to the first ones are still leaving. They overflowed the
// 1000-message queue and the connection dropped in the middle of the upload.
// What we announce now fits, with room beside it for haves and chokes.
TEST_F(PeerWire, TheAnnouncedRequestQueueFitsTheSendQueue) {
  for (int i = 0; i < kPieces; ++i) Have(i);
  vk::PeerEnv.Peer_ReadPiece = [](vk::NetContextRec&, int32_t, int32_t, int32_t n) {
    return std::unique_ptr<uint8_t[]>(new uint8_t[n]());
  };
  // Uses the real extension handshake, so that the announced limit is read from the bytes the peer
  // would get.
  vk::PeerEnv.ExProto_SendHandshake = [](vk::NetContextRec& c) {
    int32_t len = 0;
    vk::WireBlock b = vk::ExProto_BuildHandshake(6881, len);
    vk::Peer_QueueMessage(c, std::move(b), len);
  };
  struct Case {
    const char* name;
    int outstanding;
    bool stays;
  } cases[] = {
      {"as many as we announce", vk::kExtRequestQueue, true},
      {"ten seconds at 2 MB/s, as without the announcement", 1200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vk::Peer_Disconnect(ctx);
    Connect(*p, kFakeConn, vk::kConnIncoming);
    vk::Peer_SendHandshakeAndBitfield(ctx);
    // The handshake, the bitfield and the extension handshake, in that order.
    ASSERT_EQ(Queue().size(), 3u);
    const Bytes ext = Queue()[2];
    EXPECT_NE(std::string(ext.begin(), ext.end()).find("4:reqqi500e"), std::string::npos);
    // Left in place, these three would take room in the queue, and 3 + 500 + 500 would pass the
    // limit of 1000.
    p->SendQueue.clear();  // they have left
    p->AmChoking = 0;
    p->PeerInterested = 1;
    Bytes flood;
    // k % 9 stays on pieces 0 to 8 and so avoids the short last piece; the begin changes between 0
    // and 16384 every nine requests. k = 8 asks for piece 8 at 0, k = 9 for piece 0 at 16384, and
    // k = 18 repeats the first request. Repeats are answered too, so each request costs one queue
    // entry.
    for (int k = 0; k < c.outstanding; ++k)
      flood = Cat({flood, Msg(13, 6, {uint32_t(k % (kPieces - 1)), uint32_t(k / (kPieces - 1) % 2 * 16384), 16384})});
    Feed(flood);
    EXPECT_EQ(Connected(), c.stays);
    // A dropped peer has an empty queue, so the remaining checks apply only to the case that
    // stays.
    if (!c.stays) continue;
    EXPECT_EQ(p->SendQueue.size(), size_t(c.outstanding));
    // 500 replies and 500 haves fill the queue to exactly 1000. Raising kExtRequestQueue uses up
    // this spare room twice over.
    for (int k = 0; k < vk::kExtRequestQueue; ++k) ASSERT_EQ(vk::Peer_QueueMessage(ctx, vk::Peer_BuildHave(1), 9), 1);
    EXPECT_TRUE(Connected());
  }
}

// --- the outgoing handshake over real sockets ------------------------------------------------

struct Loopback {
  plat::NetServer server = 0;
  plat::NetConn ours = 0;    // the "outgoing" side the client reads from
  plat::NetConn theirs = 0;  // the remote peer
  Loopback() {
    EXPECT_TRUE(plat::Net_Init());
    const uint32_t lo = plat::Net_InetAddr("127.0.0.1");
    // Port 0 lets the system pick a free port, which Server_Port then reports for the connect.
    server = plat::Server_Open(0, lo);
    ours = plat::Tcp_Connect(lo, plat::Server_Port(server));
    plat::NetServerEvent ev = plat::Server_Poll(server, 3000);
    EXPECT_EQ(ev.kind, plat::NetServerEventKind::Connect);
    theirs = ev.conn;
  }
  ~Loopback() {
    plat::Conn_Close(ours);
    plat::Server_Close(server);
  }
  // Conn_Available counts everything unread, so earlier bytes must have been received before the
  // next Send, or the wait ends too soon. The wait gives up silently after 300 rounds of 10 ms; a
  // later check in the test then fails.
  void Send(const Bytes& b) {
    ASSERT_EQ(plat::Conn_Send(theirs, b.data(), int64_t(b.size())), int64_t(b.size()));
    // Wait until all of it can be read in one go.
    for (int i = 0; i < 300 && plat::Conn_Available(ours) < int64_t(b.size()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
};

struct OutgoingHandshake : PeerFixture {
  Loopback link;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(71680);
  void SetUp() override {
    // The base must run first because it prepares p. Its fake connection is then replaced by the
    // real socket, and HandshakeDone is cleared so that the incoming bytes are read as a
    // handshake.
    PeerFixture::SetUp();
    p->Conn = link.ours;
    p->HandshakeDone = 0;
  }
  int Receive() { return vk::Peer_ReceiveOutgoing(ctx, buffer.data()); }
};

TEST_F(OutgoingHandshake, HandshakeAndBitfieldInOneRead) {
  Have(0);
  // 68 handshake bytes and a 7-byte bitfield arrive together. What follows the handshake has to go
  // on to the message loop in the same call, which PeerHaveCount confirms below.
  link.Send(Cat({Handshake(t->InfoHash, "-LT2080-xyzxyzxyzxyz"), Msg(3, 5), Bytes{0x00, 0x40}}));
  Receive();
  ASSERT_TRUE(Connected());
  EXPECT_EQ(p->HandshakeDone, 1);
  EXPECT_EQ(p->Reachable, 1);
  EXPECT_EQ(p->PeerIdText, "-LT2080-xyzxyzxyzxyz");
  EXPECT_EQ(p->Reserved[5], 0x10);
  EXPECT_EQ(p->PeerHaveCount, 1);
  ASSERT_EQ(Queue().size(), 1u);  // our bitfield; no extension handshake yet
  EXPECT_EQ(Queue()[0], (Cat({Msg(3, 5), Bytes{0x80, 0x00}})));
}

TEST_F(OutgoingHandshake, AHandshakeInTwoReadsIsKeptUntilWhole) {
  Bytes hs = Handshake(t->InfoHash, "peer-two-reads");
  // The first 20 bytes are the length byte and the protocol string. They are correct so far, so
  // the peer is kept while the other 48 bytes are awaited.
  link.Send(Bytes(hs.begin(), hs.begin() + 20));
  Receive();
  EXPECT_TRUE(Connected());
  EXPECT_EQ(p->HandshakeDone, 0);
  link.Send(Cat({Bytes(hs.begin() + 20, hs.end()), Msg(1, 1)}));
  Receive();
  ASSERT_TRUE(Connected());
  EXPECT_EQ(p->HandshakeDone, 1);
  // The id field on the wire is 20 bytes, but the text kept holds only these 14 characters.
  EXPECT_EQ(p->PeerIdText, "peer-two-reads");
  EXPECT_EQ(p->PeerChoking, 0);
}

TEST_F(OutgoingHandshake, BadHandshakesDisconnect) {
  Bytes other = Handshake(Hash(77), "x");
  Bytes bad_proto = Handshake(t->InfoHash, "x");
  // Byte 5 lies inside the protocol string, which fills bytes 1 to 19. The 8-byte case below
  // includes it, so that input is refused without waiting for all 68 bytes.
  bad_proto[5] = 'X';
  Bytes bad_len = Handshake(t->InfoHash, "x");
  bad_len[0] = 18;
  struct Case {
    const char* name;
    Bytes input;
  } cases[] = {{"another torrent's info hash", other},
               {"a wrong protocol string", bad_proto},
               {"a wrong length byte", bad_len},
               {"a wrong start, known early", Bytes(bad_proto.begin(), bad_proto.begin() + 8)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends in a disconnect, so the next one needs its own socket pair and has its
    // connection fields set again by hand.
    Loopback fresh;
    p->Conn = fresh.ours;
    p->ConnKind = vk::kConnOutgoing;
    p->HandshakeDone = 0;
    fresh.Send(c.input);
    Receive();
    EXPECT_FALSE(Connected());
    EXPECT_EQ(p->HandshakeDone, 0);
  }
}

// --- disconnect --------------------------------------------------------------------------------

TEST_F(PeerWire, DisconnectResetsTheConnectionButKeepsWhatBelongsToThePeer) {
  p->Reserved[5] = 0x10;
  p->UtPexId = 3;
  // Local and from-PEX describe the peer and survive; incoming, PEX-new and suspect belong to this
  // connection and are cleared.
  p->Flags = vk::kPeerLocal | vk::kPeerIncoming | vk::kPeerFromPex | vk::kPeerPexNew | vk::kPeerSuspect;
  p->PeerHaveCount = 4;
  p->AmInterested = 1;
  p->Status = 1;
  Peer_SendSimpleMessage(ctx, 2);
  vk::Peer_Disconnect(ctx);
  EXPECT_FALSE(Connected());
  EXPECT_EQ(ctx.Connections, 0);
  EXPECT_EQ(t->ConnectedPeers, 0);
  EXPECT_EQ(p->Flags, uint32_t(vk::kPeerLocal | vk::kPeerFromPex));
  EXPECT_EQ(p->Reserved[5], 0);
  EXPECT_EQ(p->UtPexId, 0);
  // The time is set 20 ahead of Now, so code that compares it with Now must allow for a value in
  // the future.
  EXPECT_EQ(p->LastConnectTime, ctx.Now + 20);
  EXPECT_EQ(p->AmInterested, 0);
  EXPECT_EQ(p->AmChoking, 1);
  EXPECT_EQ(p->PeerChoking, 1);
  EXPECT_EQ(p->Status, 0);
  EXPECT_TRUE(p->SendQueue.empty());
  EXPECT_FALSE(p->RxBuffer);
  // The have count and HandshakeDone outlive the connection. Code that reuses the record for a new
  // handshake has to clear HandshakeDone itself, as the handshake tests above do.
  EXPECT_EQ(p->PeerHaveCount, 4);
  EXPECT_EQ(p->HandshakeDone, 1);
  vk::Peer_Disconnect(ctx);  // safe when not connected
  EXPECT_EQ(ctx.Connections, 0);
}

}  // namespace
