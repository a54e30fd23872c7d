// Endgame: when it starts, who is asked for the missing blocks a second and
// third time, and who is sent cancel when a copy arrives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DownloadFixture.h"

namespace {

using namespace vktest;

struct Endgame : DownloadFixture {
  // Four ready peers: p (the main requester of what Pending asks for) and
  // b, c, d, slower than p and c fastest of the three.
  vk::PeerRec* b = nullptr;
  vk::PeerRec* c = nullptr;
  vk::PeerRec* d = nullptr;

  void SetUp() override {
    DownloadFixture::SetUp();
    b = &AddPeer(kFakeConn + 1);
    c = &AddPeer(kFakeConn + 2);
    d = &AddPeer(kFakeConn + 3);
    p->DownRate = 5000;
    b->DownRate = 100;
    c->DownRate = 300;
    d->DownRate = 200;
    // The start of endgame depends on verified against wanted bytes, so tests move HaveBytes
    // against this total.
    t->FilesInfo.WantedBytes = kTotal;
  }
  // Piece index in progress with block k asked of p two seconds ago.
  vk::PieceInProgressRec& Pending(int32_t index, size_t k) {
    // Sets up the state of a sent request by hand: the block's requester and times, and the
    // outstanding counters of both torrent and peer. No message is queued here, so what a test
    // later finds in a send queue comes from the code under test.
    vk::PieceInProgressRec& piece = StartPiece(index);
    vk::BlockRec& blk = piece.Blocks[k];
    blk.Requester = p->Conn;
    blk.QueuedTime = ctx.Now - 3;
    blk.SentTime = ctx.Now - 2;
    ++t->OutstandingRequests;
    ++p->Outstanding;
    return piece;
  }
  // Counts requests only, so a cancel or keep-alive in the queue does not disturb the sum.
  size_t RequestsTo(const vk::PeerRec& q) {
    size_t n = 0;
    for (const WireMsg& m : Messages(q)) n += m.id == vk::kMsgRequest;
    return n;
  }
};

TEST_F(Endgame, StartsAtNinetyPercentVerified) {
  struct Case {
    const char* name;
    int64_t wanted, have;
    uint8_t before;
    uint8_t after;
    bool requests;
  };
  // The threshold is inclusive: 900 of 1000 starts endgame, 899 does not. Having nothing or
  // everything verified does not start it either, and a torrent already in endgame sends no new
  // requests. The row of 2^50 bytes needs 64-bit arithmetic.
  const Case cases[] = {
      {"90 %", 1000, 900, 0, 1, true},
      {"89.9 %", 1000, 899, 0, 0, false},
      {"nearly done", 1000, 999, 0, 1, true},
      {"nothing verified", 1000, 0, 0, 0, false},
      {"nothing verified, huge torrent", int64_t(1) << 50, 0, 0, 0, false},
      {"everything verified", 1000, 1000, 0, 0, false},
      {"nothing wanted", 0, 0, 0, 0, false},
      {"already in endgame", 1000, 950, 1, 1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    t->PiecesInProgress.clear();
    for (vk::PeerRec& q : t->Peers.Items) q.SendQueue.clear();
    // A fresh piece for each row, since extra requesters left from the row before would hide
    // whether this one asked.
    Pending(9, 0);
    t->Endgame = k.before;
    t->FilesInfo.WantedBytes = k.wanted;
    t->FilesInfo.HaveBytes = k.have;
    vk::Endgame_CheckStart(ctx);
    EXPECT_EQ(t->Endgame, k.after);
    // Two copies are expected from c and d: p is left out as the main requester although it is
    // fastest, and b is the slowest of the rest.
    EXPECT_EQ(RequestsTo(*c) + RequestsTo(*d), k.requests ? 2u : 0u);
  }
}

TEST_F(Endgame, DuplicatesGoToTheTwoFastestUnchokingPeers) {
  vk::PeerRec& choking = AddPeer(kFakeConn + 4);
  choking.DownRate = 1000;
  choking.PeerChoking = 1;
  vk::PeerRec& full = AddPeer(kFakeConn + 5);
  full.DownRate = 900;
  // Ready gives a quota of 10, so this peer stands at 12 and is refused, while nearly, at 11, is
  // still accepted. A duplicate may thus go one beyond the quota plus one, but no further.
  full.Outstanding = full.RequestQuota + 2;
  vk::PeerRec& nearly = AddPeer(kFakeConn + 6);
  nearly.DownRate = 250;
  nearly.Outstanding = nearly.RequestQuota + 1;
  // Faster than every peer but p, yet it has neither a connection nor any piece. Choking is
  // cleared so that it cannot be the reason for passing this peer over.
  vk::PeerRec& gone = AddKnownPeer("10.0.7.7");
  gone.DownRate = 2000;
  gone.PeerChoking = 0;

  struct Case {
    const char* name;
    bool asked_of_p;  // p is the main requester, or nobody is
    std::vector<vk::PeerRec*> expected;
  };
  // With p as main requester the order by speed is c at 300, then nearly at 250. When nobody has
  // the block, p is eligible too and its 5000 puts it first, with c second.
  const Case cases[] = {
      {"asked block", true, {c, &nearly}},
      {"free block", false, {p, c}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    t->PiecesInProgress.clear();
    for (vk::PeerRec& q : t->Peers.Items) {
      q.SendQueue.clear();
      q.RequestsSent = 0;
      q.Status = 0;
    }
    // The first row's duplicate takes nearly from 11 to 12; without this reset the second row
    // would start from a different state.
    nearly.Outstanding = nearly.RequestQuota + 1;
    t->OutstandingRequests = 0;
    vk::PieceInProgressRec& piece = k.asked_of_p ? Pending(9, 0) : StartPiece(9);
    // A copy, not a reference, or the comparisons further down would compare the block with
    // itself.
    const vk::BlockRec before = piece.Blocks[0];
    // d is asked in neither row, so finding it selected at the end shows that sending to others
    // put the cursor back.
    SelectPeer(*d);
    vk::Endgame_RequestBlockFromOthers(ctx, piece.Blocks[0].Requester, piece, 0);
    const vk::BlockRec& blk = piece.Blocks[0];
    EXPECT_EQ(blk.DupRequesters[0], k.expected[0]->Conn);
    EXPECT_EQ(blk.DupRequesters[1], k.expected[1]->Conn);
    for (vk::PeerRec& q : t->Peers.Items) {
      const bool asked = &q == k.expected[0] || &q == k.expected[1];
      SCOPED_TRACE(q.IpText);
      EXPECT_EQ(Messages(q), asked ? std::vector<WireMsg>{Request(9, 0, 1000)} : std::vector<WireMsg>{});
      EXPECT_EQ(q.RequestsSent, asked ? 1 : 0);
      EXPECT_EQ(q.Status, asked ? 1 : 0);
    }
    const bool nearly_asked = &nearly == k.expected[0] || &nearly == k.expected[1];
    // A duplicate counts against the peer that is asked, whereas the torrent's own counter,
    // checked next, counts just the main request.
    EXPECT_EQ(nearly.Outstanding, nearly.RequestQuota + 1 + (nearly_asked ? 1 : 0));
    // The torrent's counter and the block's times follow the main request.
    EXPECT_EQ(t->OutstandingRequests, k.asked_of_p ? 1 : 0);
    EXPECT_EQ(blk.Requester, before.Requester);
    EXPECT_EQ(blk.QueuedTime, before.QueuedTime);
    EXPECT_EQ(blk.SentTime, before.SentTime);
    EXPECT_EQ(ctx.Peer(), d);
  }
}

// c would be the first choice, but its full queue makes the request fail and drops its connection.
// The choice moves on to d at 200 and b at 100, so both extra slots are still filled.
TEST_F(Endgame, PeerWhoseQueueRefusesIsPassedOver) {
  vk::PieceInProgressRec& piece = Pending(9, 0);
  FillQueue(*c);
  vk::Endgame_RequestBlockFromOthers(ctx, p->Conn, piece, 0);
  EXPECT_EQ(c->Conn, 0u);
  EXPECT_EQ(piece.Blocks[0].DupRequesters[0], d->Conn);
  EXPECT_EQ(piece.Blocks[0].DupRequesters[1], b->Conn);
}

TEST_F(Endgame, StartAsksForEveryBlockNotReceived) {
  vk::PieceInProgressRec& first = Pending(2, 0);
  first.Blocks[1].Received = 1;
  first.Blocks[1].Requester = b->Conn;
  vk::PieceInProgressRec& last = Pending(9, 0);
  // Leaves 20000 bytes open, which lies inside the last tenth only while kTotal is at least
  // 200000.
  t->FilesInfo.HaveBytes = kTotal - 20000;
  vk::Endgame_CheckStart(ctx);
  ASSERT_EQ(t->Endgame, 1);
  EXPECT_EQ(first.Blocks[0].DupRequesters[0], c->Conn);
  EXPECT_EQ(first.Blocks[0].DupRequesters[1], d->Conn);
  EXPECT_EQ(first.Blocks[1].DupRequesters[0], 0u) << "received already";
  EXPECT_EQ(last.Blocks[0].DupRequesters[0], c->Conn);
  // Requests go out in the order of the pieces in progress, so piece 2 comes before piece 9. Block
  // 1 of piece 2 is missing from the list because it has arrived.
  EXPECT_EQ(Messages(*c), (std::vector<WireMsg>{Request(2, 0, 16384), Request(9, 0, 1000)}));
  EXPECT_EQ(Messages(*d), (std::vector<WireMsg>{Request(2, 0, 16384), Request(9, 0, 1000)}));
  EXPECT_TRUE(b->SendQueue.empty());

  // Once on, later checks ask nobody again.
  vk::Endgame_CheckStart(ctx);
  EXPECT_EQ(Messages(*c).size(), 2u);
}

TEST_F(Endgame, StepStartsItWhenNothingCanBeStarted) {
  // Every piece except the last is verified and the last is already in progress, so no new piece
  // can be started. Bits, piece count and byte count are separate fields and have to be set to
  // agree.
  for (int32_t i = 0; i < kPieces - 1; ++i) vk::Torrent_SetPieceBit(t->FilesInfo.Map.HaveBits, i, 1);
  t->FilesInfo.WantedPiecesHave = kPieces - 1;
  t->FilesInfo.HaveBytes = int64_t(kPieces - 1) * kPieceLength;
  vk::PieceInProgressRec& piece = Pending(9, 0);
  EXPECT_EQ(vk::PeerDownload_Step(ctx), 0);
  EXPECT_EQ(t->Endgame, 1);
  EXPECT_EQ(piece.Blocks[0].DupRequesters[0], c->Conn);
  EXPECT_EQ(piece.Blocks[0].DupRequesters[1], d->Conn);
  EXPECT_EQ(RequestsTo(*b), 0u);
  // A second step must not ask again: the total stays at the two requests of the first.
  vk::PeerDownload_Step(ctx);
  EXPECT_EQ(RequestsTo(*c) + RequestsTo(*d), 2u);
}

TEST_F(Endgame, FirstCopyWinsAndTheOthersAreCancelled) {
  struct Case {
    const char* name;
    uint8_t endgame;
    int sender;  // 0 main (p), 1 first extra (b), 2 second extra (c), 3 stranger (d)
    uint8_t result;
  };
  const Case cases[] = {
      {"from the main requester", 1, 0, 1},
      {"from the first extra requester", 1, 1, 1},
      {"from the second extra requester", 1, 2, 1},
      {"from a peer nobody asked", 1, 3, 0},
      {"not in endgame", 0, 2, 0},
  };
  // The order matches the numbers in Case::sender, and the loops below use the index to tell who
  // is who.
  vk::PeerRec* peers[] = {p, b, c, d};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    t->PiecesInProgress.clear();
    for (vk::PeerRec* q : peers) {
      q->SendQueue.clear();
      // Something already waiting: the cancel goes before it.
      vk::SendQueueRec& m = q->SendQueue.emplace_back();
      // Four zero bytes are a length prefix of 0, a keep-alive, which Messages reads back as a
      // default WireMsg with id -1.
      m.Length = 4;
      m.Buffer.reset(new uint8_t[4]());
    }
    vk::PieceInProgressRec& piece = Pending(2, 1);
    piece.Blocks[1].DupRequesters = {b->Conn, c->Conn};
    t->Endgame = k.endgame;
    vk::PeerRec* sender = peers[k.sender];
    SelectPeer(*sender);
    EXPECT_EQ(vk::Endgame_OnBlockReceived(ctx, piece, 1, sender->Conn), k.result);
    EXPECT_EQ(ctx.Peer(), sender);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      // Whoever was asked and is not the sender gets a cancel; d was not asked and gets none. In
      // the row where d sends the copy the result is 0, yet p, b and c are still cancelled, since
      // the block is no longer needed from them.
      const bool cancelled = k.endgame == 1 && i != k.sender && i != 3;
      const std::vector<WireMsg> expected =
          cancelled ? std::vector<WireMsg>{Cancel(2, 16384, 16384), WireMsg{}} : std::vector<WireMsg>{WireMsg{}};
      EXPECT_EQ(Messages(*peers[i]), expected);
    }
  }
}

TEST_F(Endgame, CopyFromTheSecondExtraRequesterIsKeptOnTheWire) {
  vk::PieceInProgressRec& piece = Pending(9, 0);
  t->Endgame = 1;
  piece.Blocks[0].DupRequesters = {b->Conn, c->Conn};
  // Translates the hook's block reference into the index that the function takes. This works only
  // if blk is an element of pc.Blocks, as the index is the distance from the start of the array.
  vk::PeerEnv.Endgame_OnBlockReceived = [](vk::NetContextRec& ctx, vk::PieceInProgressRec& pc, vk::BlockRec& blk,
                                           plat::NetConn conn) {
    return int(vk::Endgame_OnBlockReceived(ctx, pc, size_t(&blk - pc.Blocks.data()), conn));
  };
  SelectPeer(*c);
  const Bytes msg = Piece(9, 0, 1000, 0x5A);
  ASSERT_EQ(vk::Peer_ProcessReceived(c->Conn, msg.data(), int32_t(msg.size()), ctx), 1);
  EXPECT_EQ(c->Conn, kFakeConn + 2) << "still connected";
  EXPECT_EQ(piece.Blocks[0].Received, 1);
  EXPECT_EQ(piece.Blocks[0].Sender, c->Conn);
  // The last of the 1000 bytes, which shows that the whole block was copied into the piece.
  EXPECT_EQ(piece.Buffer[999], 0x5A);
  EXPECT_EQ(Messages(*p), std::vector<WireMsg>{Cancel(9, 0, 1000)});
  EXPECT_EQ(Messages(*b), std::vector<WireMsg>{Cancel(9, 0, 1000)});
  EXPECT_TRUE(d->SendQueue.empty());
}

}  // namespace
