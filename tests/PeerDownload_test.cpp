// Piece selection and block requests: piece sizes and blocks, the request
// caps, which peer is asked, which piece comes next, time-outs and the
// connect passes.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "DownloadFixture.h"

namespace {

using namespace vktest;

// AskOf fakes a request that is already out without queueing a message. It raises the torrent's
// and the peer's counter along with the block's marks, because the cancel and time-out code counts
// both down again.
struct PeerDownload : DownloadFixture {
  // Block k of piece asked of q, sent at once.
  void AskOf(vk::BlockRec& b, vk::PeerRec& q, int32_t sent_age = 0) {
    b.Requester = q.Conn;
    b.QueuedTime = ctx.Now - sent_age;
    b.SentTime = ctx.Now - sent_age;
    ++t->OutstandingRequests;
    ++q.Outstanding;
  }
};

// Starting a piece ends in one of three ways: a record with its blocks laid out, a silent refusal,
// or a refusal that puts the torrent into the error state with one balloon and one log line. In
// this table only the piece one byte over 256 MiB takes the last way.
TEST_F(PeerDownload, StartPieceSizesItsBlocks) {
  struct Case {
    const char* name;
    int32_t piece_length;
    int64_t total;
    int32_t pieces;
    int32_t index;
    uint8_t started;
    size_t blocks;
    int32_t last_length;
    bool error;
  };
  // The last piece gets what the pieces before it leave over: with 32768 + 16385 bytes and a piece
  // length of 32768, piece 1 holds 16385 bytes, so one block of 16384 and one of 1 byte. In the
  // empty row piece 1 begins where the torrent ends, and no bytes remain for it.
  const Case cases[] = {
      {"exactly one block", 16384, 3 * 16384, 3, 0, 1, 1, 16384, false},
      {"last piece of 16385 bytes", 32768, 32768 + 16385, 2, 1, 1, 2, 1, false},
      {"short last piece", 32768, 32768 + 1000, 2, 1, 1, 1, 1000, false},
      {"256 MiB", 268435456, 268435456, 1, 0, 1, 16384, 16384, false},
      {"256 MiB and one byte", 268435457, 268435457, 1, 0, 0, 0, 0, true},
      {"empty last piece", 16384, 16384, 2, 1, 0, 0, 0, false},
      {"a million blocks and more", 16384, 1000000LL * 16384 + 1, 1, 0, 0, 0, 0, false},
      {"index past the torrent", 16384, 3 * 16384, 3, 3, 0, 0, 0, false},
      {"negative index", 16384, 3 * 16384, 3, -1, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t->PiecesInProgress.clear();
    t->State = vk::kStateDownloading;
    balloons.clear();
    logs.clear();
    t->PieceLength = c.piece_length;
    t->TotalSize = c.total;
    t->FilesInfo.PieceCount = c.pieces;
    ASSERT_EQ(vk::PeerDownload_StartPiece(ctx, c.index), c.started);
    // This must end the test on failure, because the code below calls front(), which is undefined
    // on an empty list.
    ASSERT_EQ(t->PiecesInProgress.size(), c.started ? 1u : 0u);
    EXPECT_EQ(t->State, c.error ? vk::kStateError : vk::kStateDownloading);
    if (c.error) {
      ASSERT_EQ(balloons.size(), 1u);
      EXPECT_EQ(balloons[0].title, "Vorlik 1.4.4 x64");
      EXPECT_EQ(balloons[0].text, "Ошибка торрента 'Фильм'.\nНекорректный размер части0");
      EXPECT_EQ(balloons[0].icon, 3);
      ASSERT_EQ(logs.size(), 1u);
      const std::string tail = "Некорректный размер (268435457) части'0' торрента 'Фильм";
      EXPECT_EQ(logs[0].first.substr(0, 2), " [");
      ASSERT_GE(logs[0].first.size(), tail.size());
      EXPECT_EQ(logs[0].first.substr(logs[0].first.size() - tail.size()), tail);
      EXPECT_EQ(logs[0].second, 25);
    } else {
      EXPECT_TRUE(balloons.empty());
      EXPECT_TRUE(logs.empty());
    }
    if (!c.started) continue;
    const vk::PieceInProgressRec& piece = t->PiecesInProgress.front();
    EXPECT_EQ(piece.PieceIndex, c.index);
    EXPECT_EQ(piece.LastActivity, ctx.Now);
    EXPECT_EQ(piece.PieceSize, t->Geometry().PieceSize(c.index));
    ASSERT_NE(piece.Buffer, nullptr);
    ASSERT_EQ(piece.Blocks.size(), c.blocks);
    // Mismatches are added up and checked once, since the 256 MiB row has 16384 blocks. Each block
    // has to point into the piece's single buffer at its own offset.
    size_t wrong = 0;
    for (size_t k = 0; k < piece.Blocks.size(); ++k) {
      const vk::BlockRec& b = piece.Blocks[k];
      const int32_t length = k + 1 == c.blocks ? c.last_length : 16384;
      wrong += b.Begin != int32_t(k * 16384) || b.Length != length || b.Data != piece.Buffer.get() + b.Begin ||
               b.Requester != 0 || b.DupRequesters[0] != 0 || b.DupRequesters[1] != 0 || b.QueuedTime != 0 ||
               b.SentTime != 0 || b.Received != 0;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// The peer's own rate sets its quota and the torrent's rate sets MaxInFlight. The expected quotas
// fit two requests per full 16384 B/s, held between 2 and 150: 600000 / 16384 gives 36, so 72, and
// 1228799 gives 74, so 148.
TEST_F(PeerDownload, RequestLimitsFollowTheRates) {
  struct Case {
    const char* name;
    int32_t peer_rate, torrent_rate, global_limit, torrent_limit;
    uint16_t quota;
    int32_t cap;
  };
  // The caps follow the same count with a floor of 8. A speed limit under 10240 B/s cuts a cap of
  // 10 or less to 4: a torrent rate of 81920 gives 5 * 2 = 10 and ends at 4, while 98304 gives 12
  // and stays. At 524288 the cap is not doubled yet; at 600000 it is, 72 * 2 = 144.
  const Case cases[] = {
      {"nothing received yet", 0, 0, 0, 0, 2, 8},
      {"torrent limit of 10,000 B/s", 0, 0, 0, 10000, 2, 4},
      {"global limit of 10,000 B/s", 0, 0, 10000, 0, 2, 4},
      {"limit of 10,240 B/s is no slow limit", 0, 0, 0, 10240, 2, 8},
      {"slow limit, but the cap is above 10", 0, 98304, 0, 5000, 2, 12},
      {"slow limit, cap of exactly 10", 0, 81920, 0, 5000, 2, 4},
      {"600,000 B/s doubles the cap", 600000, 600000, 0, 0, 72, 144},
      {"524,288 B/s is not doubled", 524288, 524288, 0, 0, 64, 64},
      {"just below 1,228,800 B/s", 1228799, 0, 0, 0, 148, 8},
      {"1,228,800 B/s", 1228800, 0, 0, 0, 150, 8},
      {"very fast", 50000000, 50000000, 0, 0, 150, 800},
  };
  vk::PeerRec& idle = AddKnownPeer("10.0.9.9");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p->PeakDownRate = c.peer_rate;
    idle.PeakDownRate = 0;
    t->PeakDownRate = c.torrent_rate;
    ctx.DownLimit = c.global_limit;
    t->DownLimit = c.torrent_limit;
    vk::PeerDownload_UpdateRequestLimits(ctx);
    EXPECT_EQ(p->RequestQuota, c.quota);
    EXPECT_EQ(idle.RequestQuota, 2);
    EXPECT_EQ(t->MaxInFlight, c.cap);
  }
}

// The two caps are compared differently. peer_AllMaxRequest still lets a request out at equality,
// so 5 of 5 sends and 6 does not; MaxInFlight stops at equality, so 7 of 8 sends and 8 does not.
TEST_F(PeerDownload, StepStopsAtTheRequestCaps) {
  struct Case {
    const char* name;
    int32_t outstanding, max_in_flight;
    uint16_t all_max;
    bool requests;
  };
  const Case cases[] = {
      {"one more at peer_AllMaxRequest", 5, 8, 5, true},
      {"past peer_AllMaxRequest", 6, 8, 5, false},
      {"one below MaxInFlight", 7, 8, 100, true},
      {"at MaxInFlight", 8, 8, 100, false},
  };
  AddKnownPeer("10.5.0.1");  // someone to connect to
  ctx.TorrentConnShare = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vk::NetShared.ConnectRequestList.clear();
    t->PiecesInProgress.clear();
    ASSERT_EQ(vk::PeerDownload_StartPiece(ctx, 0), 1);
    p->SendQueue.clear();
    p->Outstanding = 0;
    // A request that goes out leaves RequestState at 1, and a peer in that state is not picked, so
    // without the reset the next row that expects a request would find nobody to ask.
    p->RequestState = 0;
    // The clock stands still across the rows, so a pass recorded by an earlier row would use up
    // this second.
    vk::ConnectPassSecond = 0;
    t->OutstandingRequests = c.outstanding;
    t->MaxInFlight = c.max_in_flight;
    ctx.Settings.peer_AllMaxRequest = c.all_max;
    EXPECT_EQ(vk::PeerDownload_Step(ctx), c.requests ? 1 : 0);
    EXPECT_EQ(t->OutstandingRequests, c.outstanding + (c.requests ? 1 : 0));
    if (c.requests)
      EXPECT_EQ(Messages(*p), std::vector<WireMsg>{Request(0, 0, 16384)});
    else
      EXPECT_TRUE(p->SendQueue.empty());
    // A capped step makes no connect pass either.
    EXPECT_EQ(vk::ConnectPassSecond, c.requests ? ctx.Now : 0);
  }
}

// Blocks are taken in order and one that has a requester is passed over, here block 0, which has
// already arrived from another connection.
TEST_F(PeerDownload, RequestTakesTheFirstFreeBlock) {
  vk::PieceInProgressRec& piece = StartPiece(0);
  piece.Blocks[0].Received = 1;
  piece.Blocks[0].Requester = kFakeConn + 5;
  ASSERT_EQ(vk::PeerDownload_RequestNextBlock(ctx), 1);
  EXPECT_EQ(Messages(*p), std::vector<WireMsg>{Request(0, 16384, 16384)});
  const vk::BlockRec& b = piece.Blocks[1];
  EXPECT_EQ(b.Requester, kFakeConn);
  EXPECT_EQ(b.QueuedTime, ctx.Now);
  // The request only sits in SendQueue now, so SentTime stays 0. The time-out check relies on
  // this: it measures an unsent request by QueuedTime and with a longer limit.
  EXPECT_EQ(b.SentTime, 0);
  EXPECT_EQ(t->OutstandingRequests, 1);
  EXPECT_EQ(p->Outstanding, 1);
  EXPECT_EQ(p->RequestsSent, 1);
  EXPECT_EQ(p->Status, 1);
  EXPECT_EQ(p->RequestState, 1);
  // Nothing free is left.
  EXPECT_EQ(vk::PeerDownload_RequestNextBlock(ctx), 255);
}

// One piece in progress is drawn at random, and the list is searched from its front only when the
// drawn piece has no free block. In the second row the draw lands on full piece 0, and piece 1 is
// the first with room.
TEST_F(PeerDownload, RequestDrawsAPieceInProgress) {
  struct Case {
    const char* name;
    bool first_full;
    bool draw_last;
    int32_t expected_piece;
  };
  const Case cases[] = {
      {"drawn piece has a free block", false, true, 1},
      {"drawn piece is full: first piece with a free block", true, false, 1},
      {"first drawn", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t->PiecesInProgress.clear();
    p->SendQueue.clear();
    p->RequestState = 0;
    // The reference is used again after two more pieces are started, so PiecesInProgress has to
    // keep its records in place when it grows.
    vk::PieceInProgressRec& a = StartPiece(0);
    StartPiece(1);
    StartPiece(2);
    if (c.first_full)
      for (vk::BlockRec& b : a.Blocks) b.Requester = kFakeConn + 7;
    pick = [&](int32_t lo, int32_t hi) { return c.draw_last ? hi - 1 : lo; };
    ASSERT_EQ(vk::PeerDownload_RequestNextBlock(ctx), 1);
    EXPECT_EQ(Messages(*p), std::vector<WireMsg>{Request(c.expected_piece, 0, 16384)});
  }
}

// The return value separates two failures: 255 means that no piece in progress has a free block, 0
// that a block is free but the request could not be placed with any peer.
TEST_F(PeerDownload, RequestWithoutPieceOrPeer) {
  EXPECT_EQ(vk::PeerDownload_RequestNextBlock(ctx), 255) << "no piece in progress";
  vk::PieceInProgressRec& piece = StartPiece(3);
  vk::Torrent_SetPieceBit(p->Bitfield, 3, 0);
  EXPECT_EQ(vk::PeerDownload_RequestNextBlock(ctx), 0) << "nobody has the piece";
  EXPECT_TRUE(p->SendQueue.empty());
  for (vk::BlockRec& b : piece.Blocks) b.Requester = kFakeConn + 9;
  EXPECT_EQ(vk::PeerDownload_RequestNextBlock(ctx), 255) << "every block asked for";
}

// When the send queue refuses the message the peer is dropped, and the block and the counters must
// look as if nothing had been asked. A Requester left behind would keep the block from being asked
// of others.
TEST_F(PeerDownload, RefusedRequestLeavesTheBlockFree) {
  vk::PieceInProgressRec& piece = StartPiece(0);
  t->OutstandingRequests = 3;
  FillQueue(*p);
  EXPECT_EQ(vk::PeerDownload_RequestNextBlock(ctx), 0);
  EXPECT_FALSE(Connected());
  EXPECT_EQ(piece.Blocks[0].Requester, 0u);
  EXPECT_EQ(piece.Blocks[0].QueuedTime, 0);
  EXPECT_EQ(t->OutstandingRequests, 3);
  EXPECT_EQ(p->RequestsSent, 0);
}

// The result is the peer's index, or -1 for nobody, and the current peer moves only on success.
// One call makes several passes: a penalty of 10 is accepted in the last one, 11 in none. A peer
// we are not yet interested in is sent Interested and qualifies from the next pass on, so the same
// call still chooses it.
TEST_F(PeerDownload, PeerSelectionSkipsPeersThatCannotServe) {
  struct Case {
    const char* name;
    std::function<void(vk::PeerRec&)> change;
    int32_t chosen;
    bool interested_sent;
  };
  const Case cases[] = {
      {"ready", [](vk::PeerRec&) {}, 0, false},
      {"handshake not done", [](vk::PeerRec& q) { q.HandshakeDone = 0; }, -1, false},
      {"hash-vote suspect", [](vk::PeerRec& q) { q.Flags |= vk::kPeerSuspect; }, -1, false},
      {"first request still out", [](vk::PeerRec& q) { q.RequestState = 1; }, -1, false},
      {"first request delivered", [](vk::PeerRec& q) { q.RequestState = 2; }, 0, false},
      {"lacks the piece", [](vk::PeerRec& q) { vk::Torrent_SetPieceBit(q.Bitfield, 4, 0); }, -1, false},
      {"quota used up", [](vk::PeerRec& q) { q.Outstanding = q.RequestQuota; }, -1, false},
      {"penalty 10: last pass", [](vk::PeerRec& q) { q.Penalty = 10; }, 0, false},
      {"penalty 11: never", [](vk::PeerRec& q) { q.Penalty = 11; }, -1, false},
      {"choking us", [](vk::PeerRec& q) { q.PeerChoking = 1; }, -1, false},
      {"not interested yet: a candidate from the next pass", [](vk::PeerRec& q) { q.AmInterested = 0; }, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t->Peers.Clear();
    vk::PeerRec& q = AddPeer(kFakeConn + 1);
    vk::PeerRec& other = AddKnownPeer("10.0.5.5");
    SelectPeer(other);
    c.change(q);
    EXPECT_EQ(vk::PeerDownload_SelectPeerForPiece(ctx, 4), c.chosen);
    EXPECT_EQ(ctx.Peer(), c.chosen == 0 ? &q : &other);
    EXPECT_EQ(Messages(q), c.interested_sent ? std::vector<WireMsg>{Interested()} : std::vector<WireMsg>{});
    EXPECT_EQ(q.AmInterested, 1);
  }
}

// Interested is repeated only after more than 30 s. Counted from the first call at 1000, 1030 is
// still too early and 1031 sends; the interval then runs from 1031, so 1061 stays silent and 1062
// sends. The result is -1 even in the calls that send, since the peer is still choking.
TEST_F(PeerDownload, ChokingPeerIsAskedAgainAfterThirtySeconds) {
  p->PeerChoking = 1;
  struct Step {
    int32_t now;
    bool sent;
  };
  const Step steps[] = {{1000, false}, {1030, false}, {1031, true}, {1031, false},
                        {1050, false}, {1061, false}, {1062, true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.now);
    ctx.Now = s.now;
    p->SendQueue.clear();
    EXPECT_EQ(vk::PeerDownload_SelectPeerForPiece(ctx, 2), -1);
    EXPECT_EQ(Messages(*p), s.sent ? std::vector<WireMsg>{Interested()} : std::vector<WireMsg>{});
  }
}

// The lowest AvgRequestAge wins, and between equals the earlier peer, so q at index 1 beats r.
// After twenty such picks one is drawn at random, here the upper end, index 2, and BestPeerPicks
// starts again at 0.
TEST_F(PeerDownload, TwentyBestPicksThenARandomOne) {
  p->AvgRequestAge = 12;
  vk::PeerRec& q = AddPeer(kFakeConn + 1);
  q.AvgRequestAge = 5;
  vk::PeerRec& r = AddPeer(kFakeConn + 2);
  r.AvgRequestAge = 5;  // as fast as q, later in the list
  pick = [](int32_t, int32_t hi) { return hi; };
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(vk::PeerDownload_SelectPeerForPiece(ctx, 1), 1);
    EXPECT_EQ(ctx.Peer(), &q);
  }
  EXPECT_TRUE(random_calls.empty());
  EXPECT_EQ(vk::PeerDownload_SelectPeerForPiece(ctx, 1), 2);
  EXPECT_EQ(ctx.Peer(), &r);
  EXPECT_EQ(RandomCalls(0, 2), 1);
  EXPECT_EQ(vk::BestPeerPicks, 0);
  EXPECT_EQ(vk::PeerDownload_SelectPeerForPiece(ctx, 1), 1);
  EXPECT_EQ(vk::BestPeerPicks, 1);

  // Nobody answers within 30 s: every pick is random.
  vk::BestPeerPicks = 0;
  // All three averages are now above 30, so there is no best peer. The draw gives index 0, and the
  // counter stays at 0 because random picks are not counted.
  p->AvgRequestAge = 31;
  q.AvgRequestAge = 40;
  r.AvgRequestAge = 50;
  pick = [](int32_t lo, int32_t) { return lo; };
  EXPECT_EQ(vk::PeerDownload_SelectPeerForPiece(ctx, 1), 0);
  EXPECT_EQ(vk::BestPeerPicks, 0);
}

// PickNextPiece tells two empty results apart: -2 when no wanted piece is missing, -1 when one is
// missing but cannot be started now. Only the -1 row ends with the endgame on, although the byte
// counts are the same in all three.
TEST_F(PeerDownload, NothingToPickDecidesTheEndgameCheck) {
  struct Case {
    const char* name;
    int32_t wanted, wanted_have;
    bool in_progress;
    int32_t pick;
    bool endgame;
  };
  const Case cases[] = {
      {"every wanted piece present", 10, 10, false, -2, false},
      {"nothing wanted", 0, 0, false, -2, false},
      {"the missing piece is in progress", 10, 9, true, -1, true},
  };
  vk::PeerRec& holder = AddPeer(kFakeConn + 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t->PiecesInProgress.clear();
    t->Endgame = 0;
    t->OutstandingRequests = 0;
    for (int32_t i = 0; i < kPieces - 1; ++i) vk::Torrent_SetPieceBit(t->FilesInfo.Map.HaveBits, i, 1);
    t->FilesInfo.WantedPieces = c.wanted;
    t->FilesInfo.WantedPiecesHave = c.wanted_have;
    t->FilesInfo.WantedBytes = 1000;
    t->FilesInfo.HaveBytes = 950;
    if (c.in_progress) AskOf(StartPiece(kPieces - 1).Blocks[0], holder);
    EXPECT_EQ(vk::PeerDownload_PickNextPiece(ctx), c.pick);
    EXPECT_EQ(vk::PeerDownload_Step(ctx), 0);
    EXPECT_EQ(t->Endgame, c.endgame ? 1 : 0);
  }
}

// The only missing piece has an open hash vote. Both pick modes must pass it over, and they return
// -1 and not -2 because the piece is still wanted.
TEST_F(PeerDownload, PieceUnderHashVoteIsNotStarted) {
  for (int32_t i = 0; i < kPieces - 1; ++i) vk::Torrent_SetPieceBit(t->FilesInfo.Map.HaveBits, i, 1);
  t->FilesInfo.WantedPiecesHave = kPieces - 1;
  vk::HashVoteRec& vote = t->HashVotes.emplace_back();
  vote.PieceIndex = kPieces - 1;
  vote.Started = ctx.Now;
  ctx.Settings.SerialLoadPiece = 0;
  EXPECT_EQ(vk::PeerDownload_PickNextPiece(ctx), -1);
  ctx.Settings.SerialLoadPiece = 1;
  EXPECT_EQ(vk::PeerDownload_PickNextPiece(ctx), -1);
}

// Each file entry is priority, first piece, last piece. The order runs from priority 2 down to 0
// and by index within each: 2 and 4 (3 is present), then 6, 8 and 9 (7 is in progress), then 0 and
// 1. Piece 5, in the file with priority 3, is not offered, and the list ends with -1 because the
// started pieces are still missing.
TEST_F(PeerDownload, SequentialModeGoesByPriorityThenIndex) {
  ctx.Settings.SerialLoadPiece = 1;
  SetFiles({{0, 0, 1}, {2, 2, 4}, {3, 5, 5}, {1, 6, 9}});
  vk::Torrent_SetPieceBit(t->FilesInfo.Map.HaveBits, 3, 1);
  t->FilesInfo.WantedPiecesHave = 1;
  StartPiece(7);
  std::vector<int32_t> order;
  for (int i = 0; i < 12; ++i) {
    const int32_t next = vk::PeerDownload_PickNextPiece(ctx);
    order.push_back(next);
    if (next < 0) break;
    // Each pick has to be started, because that is what makes the next call pass over it;
    // otherwise the same index would come back.
    ASSERT_EQ(vk::PeerDownload_StartPiece(ctx, next), 1);
  }
  EXPECT_EQ(order, (std::vector<int32_t>{2, 4, 6, 8, 9, 0, 1, -1}));
  EXPECT_TRUE(random_calls.empty());
}

// Both files of priority 2 are complete. The search makes 21 rounds there, each with 11 file draws
// and one piece draw, 252 calls in all, before it moves on to priority 1, where the first piece
// draw gives 5. The total of 253 leaves no room for a file draw at priority 1, which has a single
// file.
TEST_F(PeerDownload, RandomModeMovesOnAfterBoundedDraws) {
  ctx.Settings.SerialLoadPiece = 0;
  SetFiles({{2, 0, 2}, {2, 3, 4}, {1, 5, 9}});
  for (int32_t i = 0; i <= 4; ++i) vk::Torrent_SetPieceBit(t->FilesInfo.Map.HaveBits, i, 1);
  t->FilesInfo.WantedPiecesHave = 5;
  EXPECT_EQ(vk::PeerDownload_PickNextPiece(ctx), 5);
  EXPECT_EQ(RandomCalls(0, 1), 21 * 11) << "file draws among the two complete high-priority files";
  EXPECT_EQ(RandomCalls(0, 2), 21) << "piece draws in the last file drawn";
  EXPECT_EQ(RandomCalls(5, 9), 1);
  EXPECT_EQ(random_calls.size(), 21u * 12 + 1);
}

// The draws are bounded, so the search ends even when nearly every piece is taken. After 21 misses
// the pieces are tried in order; without that pass the one piece that can still be started would
// be missed.
TEST_F(PeerDownload, RandomModeFallsBackToASequentialPass) {
  ctx.Settings.SerialLoadPiece = 0;
  for (int32_t i = 0; i < kPieces - 1; ++i) StartPiece(i);
  // Every draw lands on piece 0, which is in progress.
  EXPECT_EQ(vk::PeerDownload_PickNextPiece(ctx), kPieces - 1);
  EXPECT_EQ(RandomCalls(0, kPieces - 1), 21);
}

// A sent request is given up once its age, counted from SentTime, exceeds twice the piece
// time-out; an unsent one, with SentTime 0, once it has been queued for more than 600 s. The
// cancel frees the block, takes one off both counters and adds one penalty, while the piece stays
// in progress.
TEST_F(PeerDownload, OverdueRequestsAreCancelled) {
  struct Case {
    const char* name;
    int32_t sent_age, queued_age;
    bool cancelled;
  };
  const Case cases[] = {
      {"sent twice the time-out ago", 120, 120, false},
      {"sent longer ago", 121, 121, true},
      {"never sent, queued 600 s ago", 0, 600, false},
      {"never sent, queued longer ago", 0, 601, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t->PiecesInProgress.clear();
    p->SendQueue.clear();
    p->Penalty = 0;
    p->Outstanding = 0;
    t->OutstandingRequests = 0;
    vk::PieceInProgressRec& piece = StartPiece(2);
    piece.LastActivity = ctx.Now;
    vk::BlockRec& b = piece.Blocks[1];
    AskOf(b, *p);
    b.QueuedTime = ctx.Now - c.queued_age;
    b.SentTime = c.sent_age ? ctx.Now - c.sent_age : 0;
    vk::PeerDownload_CheckRequestTimeouts(ctx);
    ASSERT_EQ(t->PiecesInProgress.size(), 1u);
    EXPECT_EQ(b.Requester, c.cancelled ? 0u : kFakeConn);
    EXPECT_EQ(t->OutstandingRequests, c.cancelled ? 0 : 1);
    EXPECT_EQ(p->Outstanding, c.cancelled ? 0 : 1);
    EXPECT_EQ(p->Penalty, c.cancelled ? 1 : 0);
    EXPECT_EQ(Messages(*p), c.cancelled ? std::vector<WireMsg>{Cancel(2, 16384, 16384)} : std::vector<WireMsg>{});
  }
}

// At 240 s without activity the piece stays, at 241 s the whole record goes. Block 0 had arrived
// and counts as 16384 wasted bytes; only block 1 was still out, so the counters fall by one.
// Cancel goes out for both blocks, the later one first.
TEST_F(PeerDownload, IdlePieceIsDroppedWithItsBlocks) {
  for (int32_t idle : {240, 241}) {
    SCOPED_TRACE(idle);
    t->PiecesInProgress.clear();
    p->SendQueue.clear();
    p->Penalty = 0;
    p->Outstanding = 0;
    t->OutstandingRequests = 0;
    t->WastedBytes = 0;
    vk::PieceInProgressRec& piece = StartPiece(1);
    piece.LastActivity = ctx.Now - idle;
    piece.Blocks[0].Requester = kFakeConn;
    piece.Blocks[0].Received = 1;
    AskOf(piece.Blocks[1], *p);
    // The call may remove the record, so piece must not be read after it; the checks go through
    // the torrent and the peer.
    vk::PeerDownload_CheckRequestTimeouts(ctx);
    const bool dropped = idle > 240;
    EXPECT_EQ(t->PiecesInProgress.size(), dropped ? 0u : 1u);
    EXPECT_EQ(t->WastedBytes, dropped ? 16384 : 0);
    EXPECT_EQ(t->OutstandingRequests, dropped ? 0 : 1);
    EXPECT_EQ(p->Outstanding, dropped ? 0 : 1);
    if (dropped)
      EXPECT_EQ(Messages(*p), (std::vector<WireMsg>{Cancel(1, 16384, 16384), Cancel(1, 0, 16384)}));
    else
      EXPECT_TRUE(p->SendQueue.empty());
  }
}

// The cancel cannot be queued, so the peer is dropped while its block is being given up. These two
// steps must not both take the request off the count.
TEST_F(PeerDownload, RefusedCancelCountsTheRequestOnce) {
  vk::PieceInProgressRec& piece = StartPiece(0);
  AskOf(piece.Blocks[0], *p);
  // Starting from 5, a request counted off twice would show as 3.
  t->OutstandingRequests = 5;
  FillQueue(*p);
  vk::PeerDownload_CancelBlockRequest(ctx, piece, 0);
  EXPECT_FALSE(Connected());
  EXPECT_EQ(piece.Blocks[0].Requester, 0u);
  EXPECT_EQ(t->OutstandingRequests, 4);
}

// The timers give up a request past the piece time-out; a refused cancel
// drops the peer, and the request is still counted off only once.
TEST_F(PeerDownload, TimedOutRequestWithARefusedCancelCountsOnce) {
  vk::PieceInProgressRec& piece = StartPiece(0);
  ctx.Settings.peer_Piece_TimeOut = 60;
  // 61 s is just over the single time-out that the timers use, whereas CheckRequestTimeouts waits
  // for twice the time-out.
  AskOf(piece.Blocks[0], *p, 61);
  t->OutstandingRequests = 5;
  FillQueue(*p);
  vk::Peer_AdvanceTimers(0, ctx);
  EXPECT_FALSE(Connected());
  EXPECT_EQ(piece.Blocks[0].Requester, 0u);
  EXPECT_EQ(t->OutstandingRequests, 4);
}

// A torrent without connections gets up to 21 ConnectMorePeers calls in one pass. The pass ends
// early at a call that queues nothing: with 5 known peers five calls succeed and the sixth finds
// them all queued, hence 6 draws and 5 requests. MaxPeer 1 leaves room for one request, and at
// MaxConnect no call is made.
TEST_F(PeerDownload, ConnectPassWithoutConnectedPeers) {
  struct Case {
    const char* name;
    int known;
    uint16_t max_peer;
    int32_t connections;
    int draws;
    size_t requests;
  };
  const Case cases[] = {
      {"100 known, MaxPeer 40", 100, 40, 0, 21, 21},
      {"5 known", 5, 40, 0, 6, 5},
      {"MaxPeer 1", 100, 1, 0, 1, 1},
      {"MaxConnect reached", 100, 40, 200, 0, 0},
  };
  vk::Peer_Disconnect(ctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t->Peers.Clear();
    vk::NetShared.ConnectRequestList.clear();
    random_calls.clear();
    vk::ConnectPassSecond = 0;
    ctx.Connections = c.connections;
    ctx.TorrentConnShare = 10;
    ctx.Settings.MaxPeer = c.max_peer;
    for (int i = 0; i < c.known; ++i) AddKnownPeer("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1));
    int next = 0;
    pick = [&](int32_t lo, int32_t hi) { return hi == c.known - 1 ? next++ % c.known : lo; };
    EXPECT_EQ(vk::PeerDownload_Step(ctx), 0);
    EXPECT_EQ(RandomCalls(0, c.known - 1), c.draws) << "one draw per ConnectMorePeers call";
    EXPECT_EQ(vk::NetShared.ConnectRequestList.size(), c.requests);
    // With no connection to be had, the pass is left to others.
    EXPECT_EQ(vk::ConnectPassSecond, c.requests ? ctx.Now : 0);

    // Another torrent in the same second gets no pass.
    random_calls.clear();
    // The second torrent has a peer to connect to but must wait, as this second is used up. In the
    // MaxConnect row no pass was recorded, and it is the connection limit that holds it back.
    const auto first = ctx.Torrents.Cursor;
    vk::NetTorrentRec& other = ctx.Torrents.Append();
    other.Key = "other";
    other.Peers.Append().IpText = "10.2.0.1";
    EXPECT_EQ(vk::PeerDownload_Step(ctx), 0);
    EXPECT_TRUE(random_calls.empty());
    EXPECT_EQ(vk::NetShared.ConnectRequestList.size(), c.requests);
    ctx.Torrents.Items.pop_back();
    ctx.Torrents.Cursor = first;
  }
}

// With a peer connected the pass makes 10 calls instead of 21, and it runs in the same Step that
// starts a piece.
TEST_F(PeerDownload, ConnectPassWhileDownloading) {
  for (int i = 0; i < 30; ++i) AddKnownPeer("10.3.0." + std::to_string(i + 1));
  int next = 0;
  pick = [&](int32_t lo, int32_t hi) { return hi == 29 ? next++ : lo; };
  EXPECT_EQ(vk::PeerDownload_Step(ctx), 1);  // started a piece
  EXPECT_EQ(RandomCalls(0, 29), 10);
  EXPECT_EQ(vk::NetShared.ConnectRequestList.size(), 10u);
  // State 1 would bar the peer from being picked; 2 lets the next Step ask it again.
  p->RequestState = 2;
  EXPECT_EQ(vk::PeerDownload_Step(ctx), 1);
  EXPECT_EQ(RandomCalls(0, 29), 10) << "one pass a second";

  // A torrent with MaxPeer connections asks for none and leaves the pass
  // to the others.
  ++ctx.Now;
  ctx.Settings.MaxPeer = 1;
  EXPECT_EQ(vk::PeerDownload_Step(ctx), 1);
  EXPECT_EQ(RandomCalls(0, 29), 10);
  EXPECT_EQ(vk::ConnectPassSecond, ctx.Now - 1);
}

// Twenty torrents without connections, some of which can connect to nobody
// now (no peer known, every peer backing off, banned, filtered, or already
// being connected), at every position in the table: each second one pass,
// and it goes round the torrents that can use it, the turn starting after
// the torrent that had the last one.
TEST_F(PeerDownload, ConnectPassGoesRoundTheTorrentsThatCanConnect) {
  enum Kind { kCan, kNone, kBackingOff, kBanned, kFiltered, kConnecting };
  struct Layout {
    const char* name;
    std::vector<int> nobody;  // positions of the torrents that can connect to nobody
  };
  std::vector<Layout> layouts = {{"first half", {}}, {"second half", {}}, {"even", {}}, {"odd", {}}};
  for (int i = 0; i < 10; ++i) {
    layouts[0].nobody.push_back(i);
    layouts[1].nobody.push_back(10 + i);
    layouts[2].nobody.push_back(2 * i);
    layouts[3].nobody.push_back(2 * i + 1);
  }
  const Kind nobody_kinds[] = {kNone, kBackingOff, kBanned, kFiltered, kConnecting};
  const auto saved_torrent = ctx.Torrents.Cursor;
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    ctx.Torrents.Clear();
    vk::NetShared.ConnectRequestList.clear();
    vk::ConnectPassSecond = 0;
    vk::ConnectPassTorrent.clear();
    ctx.Connections = 0;
    ctx.TorrentConnShare = 10;
    ctx.Now = 5000;
    ctx.BannedIps = {vk::Net_IpToLong("10.9.0.1")};
    ctx.IpFilterOn = 1;
    ctx.IpFilter = {{vk::Net_IpToLong("10.8.0.0"), vk::Net_IpToLong("10.8.0.255")}};
    std::vector<Kind> kinds(20, kCan);
    for (size_t k = 0; k < l.nobody.size(); ++k) kinds[l.nobody[k]] = nobody_kinds[k % 5];
    for (int i = 0; i < 20; ++i) {
      vk::NetTorrentRec& n = ctx.Torrents.Append();
      n.Key = "torrent " + std::to_string(i);
      n.State = vk::kStateDownloading;
      const std::string ip = kinds[i] == kBanned ? "10.9.0.1"
                             : kinds[i] == kFiltered ? "10.8.0." + std::to_string(i + 1)
                                                     : "10.7." + std::to_string(i) + ".1";
      if (kinds[i] == kNone) continue;
      vk::PeerRec& q = n.Peers.Append();
      q.IpText = ip;
      q.Ip = vk::Net_IpToLong(ip);
      q.Port = 6881;
      if (kinds[i] == kBackingOff) {
        q.FailedConnects = 1;
        q.LastConnectTime = ctx.Now;
      }
      if (kinds[i] == kConnecting) vk::NetShared.ConnectRequestList.push_back({n.Key, ip, 0, 6881, 1});
    }
    std::map<int, int> passes;  // torrent -> passes
    // Ten torrents can connect and each has one peer, so ten seconds serve them all. The request
    // list is not emptied in between, so those peers stay queued and the last two seconds have
    // nothing to do. That is why each of these torrents ends with exactly one pass.
    for (int second = 0; second < 12; ++second, ++ctx.Now) {
      int in_second = 0;
      for (int lap = 0; lap < 3; ++lap)  // the I/O pass walks the table several times a second
        for (auto it = ctx.Torrents.begin(); it != ctx.Torrents.end(); ++it) {
          ctx.Torrents.Cursor = it;
          const size_t queued = vk::NetShared.ConnectRequestList.size();
          vk::PeerDownload_Step(ctx);
          // A pass shows by the list growing. One given to a torrent that can reach nobody would
          // add nothing yet use up the second, and the check for exactly one pass below would
          // catch it.
          if (vk::NetShared.ConnectRequestList.size() > queued) {
            const int i = int(std::distance(ctx.Torrents.begin(), it));
            ++passes[i];
            ++in_second;
          }
        }
      EXPECT_LE(in_second, 1) << "second " << second;
      if (second < 10) {
        EXPECT_EQ(in_second, 1) << "second " << second << ": a torrent waits, yet no pass ran";
      }
    }
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(passes[i], kinds[i] == kCan ? 1 : 0) << "torrent " << i << " kind " << kinds[i];
  }
  ctx.Torrents.Cursor = saved_torrent;
}

// The table is walked once a second, so torrents ahead of the one whose turn it is have to let
// their visit go by. In the first second turn 0 and turn 1 are visited first and must leave the
// pass to turn 2; then it wraps to the front.
TEST_F(PeerDownload, ConnectPassTurnStartsAfterTheLastHolder) {
  // Three torrents that can always connect: a pass a second, in turn.
  ctx.Torrents.Clear();
  ctx.TorrentConnShare = 10;
  for (int i = 0; i < 3; ++i) {
    vk::NetTorrentRec& n = ctx.Torrents.Append();
    n.Key = "turn " + std::to_string(i);
    n.State = vk::kStateDownloading;
    for (int k = 0; k < 5; ++k) {
      vk::PeerRec& q = n.Peers.Append();
      q.IpText = "10.6." + std::to_string(i) + "." + std::to_string(k + 1);
      q.Ip = vk::Net_IpToLong(q.IpText);
      q.Port = 6881;
    }
  }
  vk::ConnectPassTorrent = "turn 1";  // had the last pass
  std::vector<std::string> order;
  for (int second = 0; second < 6; ++second, ++ctx.Now) {
    vk::NetShared.ConnectRequestList.clear();  // the pump took them
    for (auto it = ctx.Torrents.begin(); it != ctx.Torrents.end(); ++it) {
      ctx.Torrents.Cursor = it;
      const size_t queued = vk::NetShared.ConnectRequestList.size();
      vk::PeerDownload_Step(ctx);
      if (vk::NetShared.ConnectRequestList.size() > queued) order.push_back(it->Key);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"turn 2", "turn 0", "turn 1", "turn 2", "turn 0", "turn 1"}));
}

// A local peer is preferred while the local share of the active peers is below Percent: 1 of 4 is
// 25 % and lets one in, 1 of 2 is 50 % and already meets the 50 wanted.
TEST_F(PeerDownload, LocalPeersKeepTheirShare) {
  ctx.TorrentConnShare = 100;
  struct Case {
    const char* name;
    int active, active_local;
    bool on, ranges;
    uint8_t percent;
    bool due;
    bool chosen;
  };
  const Case cases[] = {
      {"no local peer active", 1, 0, true, true, 50, true, true},
      {"one of four is local: 25 %", 4, 1, true, true, 50, true, true},
      {"one of two is local: 50 %", 2, 1, true, true, 50, true, false},
      {"only local peers: 100 %", 1, 1, true, true, 50, true, false},
      {"switched off", 1, 0, false, true, 50, true, false},
      {"no share wanted", 1, 0, true, true, 0, true, false},
      {"no range", 1, 0, true, false, 50, true, false},
      {"local peer not due", 1, 0, true, true, 50, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t->Peers.Clear();
    ctx.Connections = 0;
    t->ConnectedPeers = 0;
    vk::NetShared.ConnectRequestList.clear();
    auto& local = ctx.Settings.PeerSettings.LocalPeer;
    local.On = c.on;
    local.Percent = c.percent;
    local.Ranges.clear();
    if (c.ranges) local.Ranges.push_back({"lan", int32_t(vk::Net_IpToLong("192.168.0.1")), int32_t(vk::Net_IpToLong("192.168.0.254"))});
    for (int i = 0; i < c.active; ++i) {
      vk::PeerRec& q = AddPeer(kFakeConn + 10 + i);
      q.Status = 1;
      if (i < c.active_local) q.Flags |= vk::kPeerLocal;
    }
    AddKnownPeer("10.4.0.1");  // due, not local
    vk::PeerRec& candidate = AddKnownPeer("192.168.0.7");
    // The flag is set by hand and not derived from the ranges, so the row without a range still
    // has a flagged peer and shows that an empty range list alone turns the preference off.
    candidate.Flags |= vk::kPeerLocal;
    if (!c.due) candidate.LastConnectTime = ctx.Now + 5;
    const int32_t at = int32_t(t->Peers.size()) - 1;
    EXPECT_EQ(vk::PeerDownload_PickLocalPeerToConnect(ctx), c.chosen ? at : -1);
    if (c.chosen) {
      EXPECT_EQ(ctx.Peer(), &candidate);
    }

    // When the local peer is not preferred, the call still queues one request, for the ordinary
    // peer, so a share already met does not stop connecting.
    vk::PeerDownload_ConnectMorePeers(ctx);
    ASSERT_EQ(vk::NetShared.ConnectRequestList.size(), 1u);
    EXPECT_EQ(vk::NetShared.ConnectRequestList.front().IpText, c.chosen ? "192.168.0.7" : "10.4.0.1");
  }
}

// One piece that we lack is enough: with {0, 9} piece 0 is present and 9 is not. AmInterested has
// to change together with the message, because peer selection goes by it when it decides whether
// to send Interested.
TEST_F(PeerDownload, InterestedAfterABitfield) {
  struct Case {
    const char* name;
    std::vector<int32_t> peer_has;
    bool sent;
  };
  const Case cases[] = {
      {"has a piece we lack", {0, 9}, true},
      {"has only pieces we have", {0, 1}, false},
      {"has nothing", {}, false},
  };
  Have(0);
  Have(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p->SendQueue.clear();
    p->AmInterested = 0;
    p->Bitfield.assign(t->FilesInfo.Map.HaveBits.size(), 0);
    for (int32_t i : c.peer_has) vk::Torrent_SetPieceBit(p->Bitfield, i, 1);
    vk::PeerDownload_SendInterestedIfNeeded(ctx);
    EXPECT_EQ(Messages(*p), c.sent ? std::vector<WireMsg>{Interested()} : std::vector<WireMsg>{});
    EXPECT_EQ(p->AmInterested, c.sent ? 1 : 0);
  }
}

// The record to remove is given by reference, and its neighbours stay in order. After the call b
// refers to a removed record and must not be used.
TEST_F(PeerDownload, RemovePieceFreesOnlyThatRecord) {
  StartPiece(1);
  vk::PieceInProgressRec& b = StartPiece(2);
  StartPiece(3);
  vk::PeerDownload_RemovePiece(*t, b);
  std::vector<int32_t> left;
  for (const auto& piece : t->PiecesInProgress) left.push_back(piece.PieceIndex);
  EXPECT_EQ(left, (std::vector<int32_t>{1, 3}));
}

}  // namespace
