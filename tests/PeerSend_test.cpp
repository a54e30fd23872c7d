// Send cycles, flushing a peer's queue, partial sends and the rate budgets.
// A fake socket send records what leaves; one test uses a real loopback pair
// to see a blocked socket wait for its write event.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "PeerFixture.h"
#include "platform/net.h"

namespace {

using namespace vktest;

// One record per connection handle: what the send hook was given for it and how it is to answer.
// Errors come before any bytes, one per call, so a test can fail one send and let the next succeed
// without touching the record again.
struct FakeSocket {
  Bytes sent;
  int64_t cap = -1;  // most bytes per call; -1 = all
  int calls = 0;
  // Errors for the next calls, in order.
  std::vector<plat::NetError> errors;
};

// Queues messages on peers and runs the flush against the sockets map. An entry appears on the
// first use of a handle, so a peer that was sent nothing reads as an empty byte list.
struct PeerSend : PeerFixture {
  std::map<uint64_t, FakeSocket> sockets;

  void SetUp() override {
    PeerFixture::SetUp();
    // The yield counter is a global and not part of ctx, so a value left by the test before would
    // shorten the waits counted here.
    vk::PieceYieldCount = 0;
    // With slices of 1 KiB a 3013-byte piece needs three sends. Tests about full blocks or upload
    // budgets raise this to 16384.
    t->SendChunk = 1024;
    // The hook captures this fixture, so it may be called only while the fixture lives. It answers
    // like a socket send: the number of bytes taken, or -1 with err set.
    vk::PeerEnv.Conn_Send = [this](plat::NetConn c, const uint8_t* data, int64_t n, plat::NetError& err) -> int64_t {
      FakeSocket& s = sockets[c];
      ++s.calls;
      if (!s.errors.empty()) {
        err = s.errors.front();
        s.errors.erase(s.errors.begin());
        return -1;
      }
      // With cap 120 a 300-byte message is taken as 120 bytes now, and the caller has to come back
      // with the other 180.
      const int64_t r = s.cap < 0 ? n : std::min(n, s.cap);
      s.sent.insert(s.sent.end(), data, data + r);
      err = plat::NetError::None;
      return r;
    };
  }
  // Peer_QueueMessage gets no peer argument and appends to the one under t->Peers.Cursor. The
  // cursor is therefore moved to the wanted peer, found by address, and put back, since the flush
  // tests rely on it pointing at p. The peer must be in the list, or the message lands on the
  // current one.
  void Queue(vk::PeerRec& peer, const Bytes& b) {
    auto saved = t->Peers.Cursor;
    for (auto it = t->Peers.begin(); it != t->Peers.end(); ++it)
      if (&*it == &peer) t->Peers.Cursor = it;
    vk::WireBlock w = vk::Wire_Alloc(int64_t(b.size()));
    std::memcpy(w.get(), b.data(), b.size());
    ASSERT_EQ(vk::Peer_QueueMessage(ctx, std::move(w), int32_t(b.size())), 1);
    t->Peers.Cursor = saved;
  }
  void Queue(const Bytes& b) { Queue(*p, b); }
  Bytes& Sent(uint64_t conn = kFakeConn) { return sockets[conn].sent; }
  // The cursor is saved around Append so that p stays the current peer. The returned reference is
  // used after further peers are added, which requires a list whose elements stay where they are.
  vk::PeerRec& AddPeer(uint64_t conn, uint8_t kind = vk::kConnOutgoing) {
    auto saved = t->Peers.Cursor;
    vk::PeerRec& q = t->Peers.Append();
    t->Peers.Cursor = saved;
    Connect(q, conn, kind);
    return q;
  }
  // The length prefix does not count its own four bytes: Control(300, 7) writes 296 into the
  // prefix and pads with sevens to 300 bytes on the wire. total must cover at least the prefix and
  // the message id, as the subtraction is unsigned and resize would cut the header.
  static Bytes Control(uint32_t total, uint8_t fill) {
    Bytes b = Msg(total - 4, vk::kMsgExtended);
    b.resize(total, fill);
    return b;
  }
  // 13 is the id byte plus three 32-bit numbers; with the prefix a request takes 17 bytes, the
  // count the tests below expect.
  static Bytes Request(uint32_t index, uint32_t begin, uint32_t length) {
    return Msg(13, vk::kMsgRequest, {index, begin, length});
  }
};

// --- the send cycle ------------------------------------------------------------------

TEST_F(PeerSend, ACycleWithoutPeersLeavesTheStartAlone) {
  t->Peers.Clear();
  t->SendRoundStart = 5;
  EXPECT_EQ(vk::PeerIO_SendRound(ctx), 0);
  EXPECT_EQ(t->SendRoundStart, 5);
}

// The peers stand at positions 0, 1 and 2. The limit is checked after a peer was flushed, so the
// whole 300-byte message goes out, and only then does the cycle end because 300 is past the 200
// mark.
TEST_F(PeerSend, ACycleStopsAt200BytesAndResumesAfterTheLastPeerVisited) {
  vk::PeerRec& p1 = AddPeer(kFakeConn + 1);
  vk::PeerRec& p2 = AddPeer(kFakeConn + 2);
  Queue(*p, Control(300, 0));
  Queue(p1, Control(300, 1));
  Queue(p2, Control(300, 2));
  t->SendRoundStart = 1;
  EXPECT_EQ(vk::PeerIO_SendRound(ctx), 300);
  // Position 1 was served, so the next cycle starts at 2. Starting at 1 again would let a busy
  // peer keep the later ones waiting.
  EXPECT_EQ(t->SendRoundStart, 2);
  EXPECT_TRUE(Sent(kFakeConn).empty());
  EXPECT_EQ(Sent(kFakeConn + 1), Control(300, 1));
  EXPECT_TRUE(Sent(kFakeConn + 2).empty());
  EXPECT_EQ(t->Peers.Current(), p);  // the caller's cursor is kept

  EXPECT_EQ(vk::PeerIO_SendRound(ctx), 300);
  // The list ended with this peer, so the start goes back to 0, but the front peer has to wait for
  // the next call.
  EXPECT_EQ(t->SendRoundStart, 0);
  EXPECT_EQ(Sent(kFakeConn + 2), Control(300, 2));
  EXPECT_TRUE(Sent(kFakeConn).empty());  // no wrap to the front

  // A start beyond the list begins at the first peer.
  t->SendRoundStart = 7;
  EXPECT_EQ(vk::PeerIO_SendRound(ctx), 300);
  EXPECT_EQ(Sent(kFakeConn), Control(300, 0));
  EXPECT_EQ(t->SendRoundStart, 1);
}

TEST_F(PeerSend, ACycleSkipsUnconnectedAndIdlePeersAndGoesOnPastADisconnect) {
  vk::PeerRec& idle = AddPeer(kFakeConn + 1);
  vk::PeerRec& gone = AddPeer(kFakeConn + 2);
  vk::PeerRec& last = AddPeer(kFakeConn + 3);
  (void)idle;
  Queue(gone, Control(50, 2));
  Queue(last, Control(60, 3));
  sockets[kFakeConn + 2].errors = {plat::NetError::ConnectionLost};
  const int32_t before = ctx.Connections;
  // The 60 bytes of the last peer are the result; the disconnect before it neither ends the cycle
  // nor shows in the return value. As 60 is below 200, the cycle runs to the end of the list and
  // the start returns to 0.
  EXPECT_EQ(vk::PeerIO_SendRound(ctx), 60);
  EXPECT_EQ(gone.Conn, 0u);
  EXPECT_TRUE(gone.SendQueue.empty());
  EXPECT_EQ(ctx.Connections, before - 1);
  EXPECT_EQ(Sent(kFakeConn + 3), Control(60, 3));
  EXPECT_EQ(t->SendRoundStart, 0);

  // The last peer flushed decides a negative result.
  Queue(last, Control(60, 3));
  sockets[kFakeConn + 3].errors = {plat::NetError::Other};
  EXPECT_EQ(vk::PeerIO_SendRound(ctx), vk::kSendError);
  EXPECT_EQ(last.SendQueue.size(), 1u);  // tried again later
  EXPECT_EQ(vk::PeerIO_SendRound(ctx), 60);
}

// --- flushing one peer -------------------------------------------------------------

TEST_F(PeerSend, ControlMessagesGoFirstAndBlockDataInOneSlicePerFlush) {
  const Bytes piece = Piece(1, 0, 3000);
  const Bytes have = Msg(5, vk::kMsgHave, {4});
  Queue(piece);
  Queue(have);
  EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), 1024);  // the last send, not the sum
  EXPECT_EQ(Sent(), Cat({have, Bytes(piece.begin(), piece.begin() + 1024)}));
  ASSERT_EQ(p->SendQueue.size(), 1u);
  EXPECT_EQ(p->HeadBytesSent, 1024);

  // A control message queued now waits for the partly sent piece, which in
  // turn yields to it up to ten times.
  Queue(have);
  // Each further slice costs ten empty flushes while the have is waiting and goes out on the
  // eleventh. The count starts anew for the second slice.
  for (int64_t slice : {int64_t(1024), int64_t(piece.size()) - 2048}) {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), 0);
    EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), slice);
  }
  // All bytes are out, yet the element stays at the head until the next flush removes it and
  // resets HeadBytesSent.
  EXPECT_EQ(p->HeadBytesSent, int32_t(piece.size()));
  EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), 9);  // frees the piece, sends the have
  EXPECT_EQ(Sent(), Cat({have, piece, have}));
  EXPECT_TRUE(p->SendQueue.empty());
  EXPECT_EQ(p->HeadBytesSent, 0);
  EXPECT_EQ(p->UpBytesSec, 3000);
}

// The message has 16384 + 13 = 16397 bytes, so one chunk leaves 13 over. The header is taken off
// the first send only: 16384 - 13 = 16371 data bytes, then 13 more make 16384. RawBytesOut counts
// header and data alike.
TEST_F(PeerSend, AFullBlockTakesTwoSendsAndCountsItsDataOnce) {
  t->SendChunk = 16384;
  const Bytes piece = Piece(2, 16384, 16384, 0x5A);
  Queue(piece);
  EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), 16384);
  EXPECT_EQ(p->UpBytesSec, 16384 - 13);
  EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), 13);
  EXPECT_EQ(p->UpBytesSec, 16384);
  EXPECT_EQ(ctx.RawBytesOut, 16397);
  EXPECT_EQ(Sent(), piece);
  EXPECT_EQ(p->SendQueue.size(), 1u);  // freed by the next flush
  EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), 0);
  EXPECT_TRUE(p->SendQueue.empty());
}

// The socket takes 120 of 300 bytes. The rest has to follow before anything else on this
// connection, so the message moves to the head with HeadBytesSent at 120, and the flush ends
// without trying the have or the piece.
TEST_F(PeerSend, APartlyAcceptedControlMessageBecomesTheHeadAndFinishesFirst) {
  const Bytes big = Control(300, 7);
  const Bytes have = Msg(5, vk::kMsgHave, {1});
  Queue(Piece(0, 0, 100));
  Queue(big);
  Queue(have);
  sockets[kFakeConn].cap = 120;
  EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), 120);
  EXPECT_EQ(p->HeadBytesSent, 120);
  ASSERT_EQ(p->SendQueue.size(), 3u);
  EXPECT_EQ(p->SendQueue.front().Length, 300);  // moved in front of the piece
  sockets[kFakeConn].cap = -1;
  EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), 180);  // only the rest
  EXPECT_EQ(Sent(), big);
  EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), 113);  // the head is freed, then have and the piece
  EXPECT_EQ(Sent(), Cat({big, have, Piece(0, 0, 100)}));
}

// Messages that break the protocol are found when they are about to leave and cost the connection,
// as a lost connection does. The other error and a full socket keep both connection and message.
// The blocked case has to stand last, because the checks after the loop go on from its state.
TEST_F(PeerSend, BrokenMessagesAndSocketErrors) {
  struct Case {
    const char* name;
    Bytes message;
    std::vector<plat::NetError> errors;
    int64_t result;
    bool connected;
    size_t queued;
  };
  const Case cases[] = {
      {"three bytes", Bytes{0, 0, 0}, {}, vk::kSendDisconnected, false, 0},
      {"request of 0 bytes", Request(0, 0, 0), {}, vk::kSendDisconnected, false, 0},
      {"request beyond 16 KiB", Request(0, 0, 16385), {}, vk::kSendDisconnected, false, 0},
      {"connection lost", Msg(5, vk::kMsgHave, {1}), {plat::NetError::ConnectionLost}, vk::kSendDisconnected, false, 0},
      {"other error", Msg(5, vk::kMsgHave, {1}), {plat::NetError::Other}, vk::kSendError, true, 1},
      {"would block", Msg(5, vk::kMsgHave, {1}), {plat::NetError::WouldBlock}, 0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the cases that disconnect need a new connection. The case after the lost connection
    // therefore runs on an incoming one, and so does the blocked case, whose retry then needs no
    // write event.
    if (!p->Conn) Connect(*p, kFakeConn, vk::kConnIncoming);
    // A message kept by the case before would otherwise stand ahead of the new one.
    vk::Peer_ClearSendQueue(ctx);
    Queue(c.message);
    sockets[kFakeConn].errors = c.errors;
    EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), c.result);
    EXPECT_EQ(p->Conn != 0, c.connected);
    EXPECT_EQ(p->SendQueue.size(), c.queued);
    EXPECT_EQ(p->HeadBytesSent, 0);
  }
  // An incoming peer after a blocked send is simply tried again.
  EXPECT_EQ(p->SendBlocked, 1);
  // The one queued error was used up by the blocked send, so this attempt takes all 9 bytes and
  // clears the flag.
  EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), 9);
  EXPECT_EQ(p->SendBlocked, 0);

  // An element without buffer is dropped silently.
  vk::SendQueueRec empty;
  empty.Length = 20;
  p->SendQueue.push_back(std::move(empty));
  Queue(Msg(1, vk::kMsgUnchoke));
  EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), 5);
  EXPECT_TRUE(p->SendQueue.empty());
}

// The 17 bytes leave as 10 and 7. Only the second send completes the request; then its block is
// found from begin (16384 / 16384 = block 1), stamped with ctx.Now and charged with the 16384
// bytes it asks for, not the 17 it cost to send.
TEST_F(PeerSend, ARequestIsStampedAndChargedWhenItsLastByteLeaves) {
  // A limit of 0 would leave the counters uncharged; this one is high enough not to hold the
  // request back.
  ctx.DownLimit = 102400;
  t->DownLimit = 102400;
  vk::PieceInProgressRec& piece = StartPiece(3);
  piece.Blocks[1].Requester = kFakeConn;
  piece.Blocks[1].SentTime = 0;
  StartPiece(3).Blocks[1].Requester = kFakeConn;  // a second record: not searched
  Queue(Request(3, 16384, 16384));
  sockets[kFakeConn].cap = 10;
  ctx.Now = 2000;
  p->IdleSeconds = 50;
  EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), 10);
  // Ten accepted bytes already count as activity, though the message is unfinished.
  EXPECT_EQ(p->IdleSeconds, 0);
  EXPECT_EQ(piece.Blocks[1].SentTime, 0);
  EXPECT_EQ(ctx.DownUsed, 0);
  sockets[kFakeConn].cap = -1;
  EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), 7);
  EXPECT_EQ(piece.Blocks[1].SentTime, 2000);
  EXPECT_EQ(t->PiecesInProgress.back().Blocks[1].SentTime, 0);
  EXPECT_EQ(ctx.DownUsed, 16384);
  EXPECT_EQ(t->DownUsed, 16384);
}

// --- rate limits ---------------------------------------------------------------------

TEST_F(PeerSend, DownloadBudgetsStopRequests) {
  struct Case {
    const char* name;
    int32_t global_limit, global_used, torrent_limit, torrent_used;
    uint8_t local_exempt;
    bool goes;
    int32_t global_after;
  };
  const Case cases[] = {
      {"global at its limit: one more goes", 10240, 10240, 0, 0, 0, true, 10240 + 16384},
      {"global above its limit", 10240, 10241, 0, 0, 0, false, 10241},
      {"torrent at its limit", 0, 0, 10240, 10240, 0, false, 0},
      {"torrent below", 0, 0, 10240, 10239, 0, true, 0},
      {"limits below 1 KiB are none", 1023, 50000, 1023, 50000, 0, true, 50000 + 16384},
      {"local peer exempt, not charged", 10240, 20000, 10240, 20000, 1, true, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sent().clear();
    vk::Peer_ClearSendQueue(ctx);
    ctx.DownLimit = c.global_limit;
    ctx.DownUsed = c.global_used;
    t->DownLimit = c.torrent_limit;
    t->DownUsed = c.torrent_used;
    // The settings and the peer's local flag are switched together, so the table shows the
    // exemption as a whole and not which part is decisive.
    ctx.Settings.PeerSettings.LocalPeer.On = c.local_exempt;
    ctx.Settings.PeerSettings.LocalPeer.NoLimit_In = c.local_exempt;
    p->Flags = c.local_exempt ? uint32_t(vk::kPeerLocal) : 0u;
    Queue(Request(0, 0, 16384));
    EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), c.goes ? 17 : vk::kSendBudgetUsed);
    EXPECT_EQ(Sent().size(), c.goes ? 17u : 0u);
    EXPECT_EQ(ctx.DownUsed, c.global_after);
  }
}

// A slice is the smallest of SendChunk, the rest of the message and what each limit still allows.
// For the smaller of both, 10240 - 9240 = 1000 and 4096 - 3596 = 500, so 500 bytes go and both
// counters rise by 500. A used counter below zero adds to the allowance: 10240 + 5000 = 15240.
// Unlike the global download check, used equal to limit already stops.
TEST_F(PeerSend, UploadBudgetsCutAndStopSlices) {
  struct Case {
    const char* name;
    int32_t global_limit, global_used, torrent_limit, torrent_used;
    uint8_t local_exempt;
    int64_t result;
    int32_t global_after, torrent_after;
  };
  const Case cases[] = {
      {"global cut", 10240, 10000, 0, 0, 0, 240, 10240, 0},
      {"global used up exactly", 10240, 10240, 0, 0, 0, vk::kSendBudgetUsed, 10240, 0},
      {"global above", 10240, 10241, 0, 0, 0, vk::kSendBudgetUsed, 10241, 0},
      {"torrent cut", 0, 0, 4096, 4000, 0, 96, 0, 4096},
      {"torrent reached", 0, 0, 4096, 4096, 0, vk::kSendBudgetUsed, 0, 4096},
      {"the smaller of both", 10240, 9240, 4096, 3596, 0, 500, 9740, 4096},
      {"leftover of the last second", 10240, -5000, 0, 0, 0, 15240, 10240, 0},
      {"no limits", 0, 0, 0, 0, 0, 16384, 0, 0},
      {"below 1 KiB is none, still charged", 1023, 90000, 512, 90000, 0, 16384, 90000 + 16384, 90000 + 16384},
      {"local peer exempt", 10240, 20000, 4096, 20000, 1, 16384, 20000, 20000},
  };
  // The message has 16397 bytes, so with this chunk an unlimited send gives 16384, and smaller
  // results come from the budgets.
  t->SendChunk = 16384;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sent().clear();
    // This also drops the half-sent piece of the case before, so the next send begins with a
    // header again.
    vk::Peer_ClearSendQueue(ctx);
    p->UpBytesSec = 0;
    ctx.UpLimit = c.global_limit;
    ctx.UpUsed = c.global_used;
    t->UpLimit = c.torrent_limit;
    t->UpUsed = c.torrent_used;
    ctx.Settings.PeerSettings.LocalPeer.On = c.local_exempt;
    ctx.Settings.PeerSettings.LocalPeer.NoLimit_Out = c.local_exempt;
    p->Flags = c.local_exempt ? uint32_t(vk::kPeerLocal) : 0u;
    Queue(Piece(0, 0, 16384));
    EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), c.result);
    EXPECT_EQ(int64_t(Sent().size()), std::max<int64_t>(c.result, 0));
    EXPECT_EQ(ctx.UpUsed, c.global_after);
    EXPECT_EQ(t->UpUsed, c.torrent_after);
    // The budgets pay for header and data, the peer's counter only for data: a cut to 240 bytes
    // gives 227. A stopped send has a negative result, which the maximum turns into 0.
    EXPECT_EQ(p->UpBytesSec, std::max<int64_t>(c.result - 13, 0));
  }
}

// The request is queued first and cannot go, but it must not hold up messages that cost no
// download budget. The have and the 513-byte piece pass it, and the flush reports the piece, not
// the used-up budget.
TEST_F(PeerSend, ABudgetBlockedRequestIsSkippedWhileBlockDataGoesOut) {
  t->DownLimit = 10240;
  t->DownUsed = 10240;
  // The refill skips torrents that are not running, so the last part needs this state.
  t->State = vk::kStateDownloading;
  const Bytes request = Request(5, 0, 16384);
  const Bytes have = Msg(5, vk::kMsgHave, {2});
  const Bytes piece = Piece(1, 0, 500);
  Queue(request);
  Queue(have);
  Queue(piece);
  EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), int64_t(piece.size()));
  EXPECT_EQ(Sent(), Cat({have, piece}));
  ASSERT_EQ(p->SendQueue.size(), 2u);  // the finished piece and the request
  // The cycle still sees the used-up budget when nothing else went.
  EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), vk::kSendBudgetUsed);
  EXPECT_EQ(p->SendQueue.size(), 1u);

  // The next second lets it go.
  vk::PeerIO_RefillRateBudgets(ctx);
  // 10240 used minus the limit of 10240 leaves 0, which is below the limit again; the request then
  // overshoots to 16384.
  EXPECT_EQ(t->DownUsed, 0);
  EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), 17);
  EXPECT_EQ(Sent(), Cat({have, piece, request}));
  EXPECT_EQ(t->DownUsed, 16384);
}

// A counter above zero is lowered by the limit: 500 - 1000 = -500 keeps the unused half, 1500 -
// 1000 = 500 carries the excess. At zero or below it stays, so a quiet torrent does not pile up
// allowance second after second. With limit 0 nothing is taken off.
TEST_F(PeerSend, TheRefillCarriesOneSecondOver) {
  struct Case {
    int32_t used, limit, after;
  };
  const Case cases[] = {{500, 1000, -500}, {1500, 1000, 500}, {0, 1000, 0}, {-300, 1000, -300}, {700, 0, 700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.used);
    ctx.DownUsed = ctx.UpUsed = t->DownUsed = t->UpUsed = c.used;
    ctx.DownLimit = ctx.UpLimit = t->DownLimit = t->UpLimit = c.limit;
    EXPECT_EQ(vk::PeerIO_RefillRateBudgets(ctx), 0);
    EXPECT_EQ(ctx.DownUsed, c.after);
    EXPECT_EQ(ctx.UpUsed, c.after);
    EXPECT_EQ(t->DownUsed, c.after);
    EXPECT_EQ(t->UpUsed, c.after);
  }
  // Torrents that are not running, or held in the queue, keep their counters.
  for (auto [state, flags] : {std::pair<uint8_t, uint8_t>{vk::kStatePaused, 0}, {vk::kStateSeeding, vk::kFlagQueued}}) {
    t->State = state;
    t->Flags = flags;
    t->UpUsed = 1500;
    t->UpLimit = 1000;
    vk::PeerIO_RefillRateBudgets(ctx);
    // A running torrent would come out at 1500 - 1000 = 500.
    EXPECT_EQ(t->UpUsed, 1500);
  }
}

// With SendChunk at 1024 the first second takes eight slices, and then the used-up budget is
// reported. The refill turns 8192 into 0, so nothing is carried over and the total comes out
// exactly.
TEST_F(PeerSend, AnUploadLimitHoldsOverManySeconds) {
  // 8 KiB/s on the torrent; the peer always has blocks waiting.
  t->UpLimit = 8192;
  t->State = vk::kStateSeeding;
  int64_t total = 0;
  for (int second = 0; second < 20; ++second) {
    int64_t this_second = 0;
    // The bound ends the loop even if the budget did not; the check on this_second would then
    // report it.
    for (int pass = 0; pass < 200; ++pass) {
      // A fully sent piece still counts in the queue until the next flush, so two elements are
      // needed to be sure that unsent data is there.
      if (p->SendQueue.size() < 2) Queue(Piece(0, 0, 16384));
      const int64_t r = vk::PeerIO_SendRound(ctx);
      if (r == vk::kSendBudgetUsed) break;
      ASSERT_GE(r, 0);
      this_second += r;
    }
    // A slice is cut to what is left, so no second goes over.
    EXPECT_LE(this_second, 8192);
    total += this_second;
    vk::PeerIO_RefillRateBudgets(ctx);
  }
  EXPECT_EQ(total, 20 * 8192);
}

// The yield counter is shared between torrents: a control message waiting on another running
// torrent makes block data return 0 and raises the counter, up to ten. The eleventh attempt sends
// and sets it back to 0. The other peer was given no connection, and its message counts all the
// same.
TEST_F(PeerSend, BlockDataWaitsForControlMessagesOfOtherTorrentsAtMostTenTimes) {
  auto& other = ctx.Torrents.Items.emplace_back();
  other.State = vk::kStateSeeding;
  vk::PeerRec& op = other.Peers.Append();
  // Built by hand, since Queue works on t. Byte 3 is the low end of the big-endian length: 5 for
  // the id and the piece index, 9 bytes in all.
  op.SendQueue.push_back({9, vk::Wire_Alloc(9)});
  op.SendQueue.back().Buffer[3] = 5;
  op.SendQueue.back().Buffer[4] = vk::kMsgHave;
  Queue(Piece(0, 0, 100));
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), 0);
    EXPECT_EQ(vk::PieceYieldCount, i);
  }
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), 113);
  EXPECT_EQ(vk::PieceYieldCount, 0);

  // A paused torrent's messages do not hold anything back, nor do a local
  // exempt peer's slices wait.
  Queue(Piece(0, 0, 100));
  other.State = vk::kStatePaused;
  EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), 113);  // frees the sent piece first
  other.State = vk::kStateSeeding;
  ctx.Settings.PeerSettings.LocalPeer.On = 1;
  ctx.Settings.PeerSettings.LocalPeer.NoLimit_Out = 1;
  p->Flags |= vk::kPeerLocal;
  Queue(Piece(0, 0, 100));
  // The other torrent runs again with its have still waiting; only the exemption lets this slice
  // go at once.
  EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), 113);
  EXPECT_EQ(vk::PieceYieldCount, 0);
}

// --- a real socket that would block ------------------------------------------------

TEST_F(PeerSend, ABlockedOutgoingSocketWaitsForItsWriteEvent) {
  // Without the hook the flush uses the real socket, so this has to come before the first send.
  vk::PeerEnv.Conn_Send = nullptr;
  ASSERT_TRUE(plat::Net_Init());
  ASSERT_TRUE(plat::Net_LoadEventFunctions());
  const uint32_t lo = plat::Net_InetAddr("127.0.0.1");
  // Port 0 lets the system choose a free port, which the connect then has to ask for.
  plat::NetServer server = plat::Server_Open(0, lo);
  ASSERT_NE(server, 0u);
  plat::NetConn c = plat::Tcp_Connect(lo, plat::Server_Port(server));
  ASSERT_NE(c, 0u);
  plat::NetConn accepted = 0;
  for (int i = 0; i < 500 && !accepted; ++i) {
    plat::NetServerEvent e = plat::Server_Poll(server, 10);
    if (e.kind == plat::NetServerEventKind::Connect) accepted = e.conn;
  }
  ASSERT_NE(accepted, 0u);
  plat::NetEvent ev = plat::NetEvent_Create();
  ASSERT_NE(ev, 0u);
  // Readiness to write is reported through this event, so it is tied to the socket before a send
  // can block. Non-blocking mode makes a full socket return instead of stopping the test.
  ASSERT_TRUE(plat::NetEvent_Select(c, ev, plat::kNetEvWrite | plat::kNetEvClose));
  ASSERT_TRUE(plat::Conn_SetNonBlocking(c, true));
  p->Conn = c;
  p->SocketEvent = ev;
  p->ConnKind = vk::kConnOutgoing;
  t->SendChunk = 16384;

  // Fill the socket until a send would block; nobody reads.
  int64_t sent = 0;
  // The bound of 20000 rounds, at most some 312 MiB, ends the loop if the socket does not fill;
  // the assertion after it then fails.
  for (int i = 0; i < 20000 && !p->SendBlocked; ++i) {
    if (p->SendQueue.size() < 2) Queue(Piece(0, 0, 16384));
    const int64_t r = vk::PeerIO_FlushPeerQueue(ctx);
    ASSERT_GE(r, 0);
    sent += r;
  }
  ASSERT_EQ(p->SendBlocked, 1);
  const int64_t raw = ctx.RawBytesOut;
  // Only pieces are queued, so a flush makes at most one send and the results can simply be added
  // up.
  EXPECT_EQ(raw, sent);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(vk::PeerIO_FlushPeerQueue(ctx), 0);
  EXPECT_EQ(ctx.RawBytesOut, raw);

  // The reader drains; the write event lets the next flush send.
  std::vector<uint8_t> buf(1 << 16);
  int64_t got = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ctx.RawBytesOut == raw && std::chrono::steady_clock::now() < end) {
    const int64_t n = plat::Conn_Receive(accepted, buf.data(), int64_t(buf.size()));
    if (n > 0) got += n;
    // Flushing waits until the reader has found nothing or has everything that was sent. In the
    // second case it must come before the next receive, as no more bytes are under way.
    if (n <= 0 || got >= sent) {
      vk::PeerIO_FlushPeerQueue(ctx);
      if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_GT(ctx.RawBytesOut, raw);
  EXPECT_EQ(p->SendBlocked, 0);
  vk::Peer_Disconnect(ctx);
  plat::Server_Close(server);
}

}  // namespace
