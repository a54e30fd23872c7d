// The hash vote: who sent the blocks of a failed piece, the test block asked
// of each sender, the majority decision with its bans, expiry, and voters
// leaving with their connections.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "PeerFixture.h"
#include "core/Settings.h"
#include "platform/digest.h"
#include "transfer/Peer_Download.h"
#include "tests/test_util.h"
#include "transfer/Peer_Torrent.h"

namespace {
using namespace vk;
using vktest::Bytes;

// 131072 / 16384 = 8. FailedPiece checks that count, and the five-sender test needs a block with
// index 5.
constexpr int32_t kBigPiece = 131072;  // 8 blocks
// Peer 0 comes from the base fixture and SetUp appends peers 1 to 5. Peer 5 stays out of the
// five-sender vote, so that test also has a bystander to check.
constexpr int kPeerCount = 6;

struct LogLine {
  std::string text;
  int image;
};

// A request (or cancel) on a peer's queue.
struct Triple {
  // The defaulted comparison covers id as well, so a cancel and a request for the same block count
  // as different.
  uint8_t id;
  int32_t index, begin, length;
  bool operator==(const Triple&) const = default;
};

// Big-endian, as in the peer messages. The upper bytes are widened to unsigned before the shift,
// so a first byte of 0x80 or more does not shift into the sign of an int. Bytes 00 01 40 00 give
// 81920, the begin of block 5.
int32_t Get32(const uint8_t* b) { return int32_t(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]); }

// Six connected peers on one torrent of 8-block pieces, with logging, random numbers and settings
// replaced by members of the fixture. Tests build a failed piece, start the vote, answer through
// Answer() and then look at flags, send queues, ban list and log.
class HashVoteTest : public vktest::PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    // The global tables are saved before they are replaced: the new log hook captures this
    // fixture, so TearDown has to put the old tables back before the object goes.
    saved_transfer_ = TransferEnv;
    saved_block_peer_ = BlockPeerEnv;
    TransferEnv = {};
    TransferEnv.LogList_Append = [this](const std::string& text, int image) { log_.push_back({text, image}); };
    BlockPeerEnv = {};
    BlockPeerEnv.Settings = &block_;
    // As the program wires it: every disconnect leaves the votes.
    PeerEnv.HashVote_RemovePeer = [](NetContextRec& c) { PeerDownload_RemovePeerFromHashVotes(c); };
    // Scripted numbers are used up from the front and clamped into the requested range. With none
    // queued the lowest value comes back, which keeps tests that don't care about the test block
    // repeatable.
    PeerEnv.Random = [this](int32_t lo, int32_t hi) {
      if (randoms_.empty()) return lo;
      const int32_t v = randoms_.front();
      randoms_.pop_front();
      return std::clamp(v, lo, hi);
    };
    ctx.Settings.piece_ErrSha1DetectPeer = 1;
    t->PieceLength = kBigPiece;
    // A whole multiple of the piece length, so the last piece has its full 8 blocks too.
    t->TotalSize = int64_t(kBigPiece) * vktest::kPieces;
    for (int i = 1; i < kPeerCount; ++i) {
      PeerRec& q = t->Peers.Append();
      q.IpText = "10.0.0." + std::to_string(2 + i);
      q.Ip = Net_IpToLong(q.IpText);
      q.Port = 6881;
      q.Bitfield.assign(t->FilesInfo.Map.HaveBits.size(), 0);
      Connect(q, Conn(i), kConnOutgoing);
    }
    // Tests start at peer 0. The cursor picks the peer that Feed and Peer_Disconnect work on, and
    // several tests compare it before and after a call.
    t->Peers.Cursor = t->Peers.begin();
  }
  void TearDown() override {
    TransferEnv = saved_transfer_;
    BlockPeerEnv = saved_block_peer_;
    PeerFixture::TearDown();
  }

  // A fresh context for the next case of a table.
  void Fresh() {
    // TearDown has to come before SetUp: otherwise SetUp would save the tables it had itself
    // installed, and the real ones would be lost. Take references to peers, pieces or votes again
    // after this call.
    TearDown();
    ctx.Clear();
    block_.BanList.clear();
    log_.clear();
    randoms_.clear();
    SetUp();
  }

  // Conn(0) is the base fixture's connection. Zero is kept for "nobody": a restored block has
  // sender 0 and a disconnected peer has Conn 0.
  static uint64_t Conn(int i) { return vktest::kFakeConn + uint64_t(i); }
  // An index names the same peer for the whole test, since a disconnected peer keeps its entry and
  // only loses its Conn.
  PeerRec& PeerAt(int i) { return *std::next(t->Peers.begin(), i); }
  bool Suspect(int i) { return (PeerAt(i).Flags & kPeerSuspect) != 0; }

  // A failed piece as the verification hands it over: every block came in
  // (Received already cleared again), sender k of block k; 0 = restored.
  PieceInProgressRec& FailedPiece(int32_t index, const std::vector<uint64_t>& senders) {
    PieceInProgressRec& piece = StartPiece(index);
    EXPECT_EQ(piece.Blocks.size(), 8u);
    for (size_t k = 0; k < piece.Blocks.size(); ++k) {
      BlockRec& b = piece.Blocks[k];
      // Senders repeat in turn over the 8 blocks. Three senders give the first one blocks 0, 3 and
      // 6, the second 1, 4 and 7, the third 2 and 5.
      const uint64_t s = senders[k % senders.size()];
      // Requester and sender start out equal. The endgame cases change one of them afterwards to
      // show which of the two counts.
      b.Requester = s;
      b.Sender = s;
      b.QueuedTime = b.SentTime = s ? ctx.Now - 5 : 0;
    }
    return piece;
  }
  std::vector<uint64_t> Voters(const HashVoteRec& v) {
    std::vector<uint64_t> out;
    for (const HashVoterRec& r : v.Voters) out.push_back(r.Conn);
    return out;
  }
  std::vector<Triple> Triples(int i) {
    std::vector<Triple> out;
    // A request or cancel takes 17 bytes: 4 for the length prefix, 1 for the id and 3 times 4 for
    // the numbers. Messages of another length on the queue are passed over.
    for (const auto& m : PeerAt(i).SendQueue)
      if (m.Length == 17) out.push_back({m.Buffer[4], Get32(&m.Buffer[5]), Get32(&m.Buffer[9]), Get32(&m.Buffer[13])});
    return out;
  }
  // The answer of peer i to the test block: bytes filled with fill.
  uint8_t Answer(int i, uint8_t fill) {
    // 255 differs from both real results, 0 and 1, so a missing vote fails the caller's check
    // instead of reading the front of an empty list.
    if (t->HashVotes.empty()) return 255;  // no vote to answer
    // The answer goes to the oldest vote. With two votes open, the second one can be answered only
    // after the first has ended.
    const HashVoteRec& v = t->HashVotes.front();
    Bytes data(size_t(v.TestLength), fill);
    return PeerDownload_OnHashVoteBlock(ctx, v.PieceIndex, v.TestBegin, v.TestLength, Conn(i), data.data());
  }
  const BanRec* Ban(int i) {
    // The search goes by address, so it still finds the ban after the peer has lost its
    // connection.
    for (const BanRec& b : block_.BanList)
      if (b.Ip == PeerAt(i).Ip) return &b;
    return nullptr;
  }
  std::string BanLine(int i) { return "Заблокирован пир с IP: " + PeerAt(i).IpText; }

  SettingsBlock block_;
  std::vector<LogLine> log_;
  std::deque<int32_t> randoms_;
  TransferEnvRec saved_transfer_;
  BlockPeerEnvRec saved_block_peer_;
};

// No vote in these cases: the senders decide it alone.
TEST_F(HashVoteTest, FewSendersDecideAtOnce) {
  const uint64_t c1 = Conn(1), c2 = Conn(2);
  struct Case {
    const char* name;
    std::vector<uint64_t> requesters, senders;
    uint8_t detect;
    int banned;  // peer index, -1 none
  } cases[] = {
      {"one sender", {c1}, {c1}, 1, 1},
      {"restored blocks do not count", {0, 0, c1}, {0, 0, c1}, 1, 1},
      {"two senders", {c1, c2}, {c1, c2}, 1, -1},
      {"no sender at all", {0}, {0}, 1, -1},
      {"detection off", {c1}, {c1}, 0, -1},
      // Endgame: asked of peer 1 everywhere, but peer 2's copies were kept.
      {"duplicate requester's copy kept", {c1}, {c2}, 1, 2},
      {"requester alone, two actual senders", {c1}, {c1, c2}, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // This must follow Fresh(), because SetUp switches detection back on.
    ctx.Settings.piece_ErrSha1DetectPeer = c.detect;
    PieceInProgressRec& piece = FailedPiece(0, c.senders);
    // FailedPiece made each requester equal to its sender; here the requesters get their own
    // pattern. In the last case peer 1 was asked for all 8 blocks but peer 2 sent the odd ones, so
    // two senders remain and nobody is banned.
    for (size_t k = 0; k < piece.Blocks.size(); ++k) piece.Blocks[k].Requester = c.requesters[k % c.requesters.size()];
    const auto cursor = t->Peers.Cursor;

    PeerDownload_StartHashVote(ctx, piece);

    EXPECT_TRUE(t->HashVotes.empty());
    EXPECT_EQ(PeerDownload_IsPieceUnderHashVote(ctx, 0), 0);
    EXPECT_EQ(t->Peers.Cursor, cursor);
    for (int i = 0; i < kPeerCount; ++i) {
      // With banned at -1 the comparison holds for each index, so all six peers must still be
      // connected.
      EXPECT_EQ(PeerAt(i).Conn != 0, i != c.banned) << i;
      EXPECT_FALSE(Suspect(i)) << i;
      EXPECT_TRUE(Triples(i).empty()) << i;
    }
    if (c.banned < 0) {
      EXPECT_TRUE(block_.BanList.empty());
      EXPECT_TRUE(log_.empty());
    } else {
      ASSERT_EQ(block_.BanList.size(), 1u);
      const BanRec* ban = Ban(c.banned);
      ASSERT_NE(ban, nullptr);
      EXPECT_EQ(ban->Until, -1);
      EXPECT_EQ(ban->Added, ctx.Now);
      EXPECT_EQ(ctx.BannedIps, std::vector<int32_t>{PeerAt(c.banned).Ip});
      ASSERT_EQ(log_.size(), 1u);
      EXPECT_TRUE(log_[0].text.ends_with(BanLine(c.banned))) << log_[0].text;
      EXPECT_EQ(log_[0].image, 40);
    }
  }
}

// Blocks 0 to 7 come from peers 0, 1, 2, 3, 4, 0, 1, 2, which leaves five voters in the order of
// their first block. Four answer 0x11 and peer 2 answers 0x22, so only peer 2 is banned.
TEST_F(HashVoteTest, FiveSendersOneDiffersIsBanned) {
  // Peer 1 also has a block of another piece outstanding and peer 2 one
  // delivered there: the vote drops both.
  PieceInProgressRec& other = StartPiece(1);
  other.Blocks[0].Requester = Conn(1);
  other.Blocks[0].SentTime = other.Blocks[0].QueuedTime = ctx.Now;
  // The peer's and the torrent's counters are set by hand to match the one block above that is
  // sent but not received. The vote has to bring both back to 0.
  PeerAt(1).Outstanding = 1;
  other.Blocks[1].Requester = Conn(2);
  other.Blocks[1].Received = 1;
  other.Blocks[1].Sender = Conn(2);
  t->OutstandingRequests = 1;
  PieceInProgressRec& piece = FailedPiece(0, {Conn(0), Conn(1), Conn(2), Conn(3), Conn(4)});
  randoms_ = {5};  // the test block
  const auto cursor = t->Peers.Cursor;

  PeerDownload_StartHashVote(ctx, piece);

  ASSERT_EQ(t->HashVotes.size(), 1u);
  const HashVoteRec& v = t->HashVotes.front();
  EXPECT_EQ(v.PieceIndex, 0);
  EXPECT_EQ(v.TestBegin, 5 * 16384);
  EXPECT_EQ(v.TestLength, 16384);
  EXPECT_EQ(v.Started, ctx.Now);
  EXPECT_EQ(Voters(v), (std::vector<uint64_t>{Conn(0), Conn(1), Conn(2), Conn(3), Conn(4)}));
  for (const HashVoterRec& r : v.Voters) EXPECT_EQ(r.Asked, 1);
  EXPECT_EQ(PeerDownload_IsPieceUnderHashVote(ctx, 0), 1);
  EXPECT_EQ(PeerDownload_IsPieceUnderHashVote(ctx, 1), 0);
  EXPECT_EQ(t->Peers.Cursor, cursor);
  const Triple test{kMsgRequest, 0, 5 * 16384, 16384};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Suspect(i));
    std::vector<Triple> want{test};
    // Peer 1's cancel for block 0 of piece 1 must be queued ahead of the test request.
    if (i == 1) want.insert(want.begin(), Triple{kMsgCancel, 1, 0, 16384});
    EXPECT_EQ(Triples(i), want);
  }
  EXPECT_FALSE(Suspect(5));
  EXPECT_TRUE(Triples(5).empty());
  // Only the real outstanding request was given back; the failed piece's
  // blocks had all arrived.
  EXPECT_EQ(t->OutstandingRequests, 0);
  // The test request is not counted as outstanding either: 1 minus the dropped block gives 0.
  EXPECT_EQ(PeerAt(1).Outstanding, 0);
  EXPECT_EQ(other.Blocks[0].Requester, 0u);
  EXPECT_EQ(other.Blocks[1].Received, 0);
  // Only peer 2's delivered block is thrown away, 16384 bytes. Peer 1's block never arrived, so it
  // wastes nothing.
  EXPECT_EQ(t->WastedBytes, 16384);

  // Peer 0 answers through the wire; the vote takes the block.
  PeerEnv.PeerDownload_OnHashVoteBlock = [](NetContextRec& c, int32_t index, int32_t begin, const uint8_t* data,
                                            int32_t length) {
    // The hook receives data before length, while the vote wants the length, the connection and
    // then the data. The voter is taken from the current peer, here peer 0.
    return int(PeerDownload_OnHashVoteBlock(c, index, begin, length, c.Peer()->Conn, data));
  };
  EXPECT_EQ(Feed(vktest::Piece(0, 5 * 16384, 16384, 0x11)), 1);
  EXPECT_TRUE(Connected());
  // The vote keeps the hash of an answer. The reference v may be used only while the vote is open,
  // so not after the last answer below.
  EXPECT_EQ(v.Voters.front().BlockSha1, plat::Sha1Hex(Bytes(16384, 0x11).data(), 16384));
  // Not asked again, not the test block, not a voter: not the vote's.
  EXPECT_EQ(Answer(0, 0x11), 0);
  Bytes data(16384, 0x11);
  // Peer 1 is a voter that has not answered yet, but begin 0 is not the test block at 81920. The
  // refusal must not use up its answer, which is accepted below.
  EXPECT_EQ(PeerDownload_OnHashVoteBlock(ctx, 0, 0, 16384, Conn(1), data.data()), 0);
  EXPECT_EQ(Answer(5, 0x11), 0);

  EXPECT_EQ(Answer(1, 0x11), 1);
  EXPECT_EQ(Answer(2, 0x22), 1);
  EXPECT_EQ(Answer(3, 0x11), 1);
  // Peers 0, 1 and 3 already agree, three of five, yet the vote stays open until peer 4 has
  // answered too.
  ASSERT_EQ(t->HashVotes.size(), 1u);
  EXPECT_EQ(Answer(4, 0x11), 1);  // the last answer decides

  EXPECT_TRUE(t->HashVotes.empty());
  for (int i = 0; i < kPeerCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(Suspect(i));
    EXPECT_EQ(PeerAt(i).Conn != 0, i != 2);
  }
  ASSERT_EQ(block_.BanList.size(), 1u);
  EXPECT_EQ(Ban(2)->Until, -1);
  EXPECT_EQ(ctx.BannedIps, std::vector<int32_t>{PeerAt(2).Ip});
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_TRUE(log_[0].text.ends_with(BanLine(2)));
  EXPECT_EQ(t->Peers.Cursor, cursor);
}

// Answers of the voters (0 = none) and who is banned for them.
TEST_F(HashVoteTest, OnlyAStrictMajorityBans) {
  struct Case {
    const char* name;
    std::vector<uint8_t> answers;
    std::vector<int> banned;
  } cases[] = {
      {"all agree", {1, 1, 1}, {}},
      {"two against one", {1, 2, 1}, {1}},
      {"tie two against two", {1, 1, 2, 2}, {}},
      {"three different", {1, 2, 3}, {}},
      {"two against two singles", {3, 1, 1, 2}, {0, 3}},
      {"majority first answered later", {2, 1, 1}, {0}},
      {"one silent, two agree", {1, 1, 0}, {}},
      {"one silent, one each", {1, 0, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    std::vector<uint64_t> senders;
    for (size_t i = 0; i < c.answers.size(); ++i) senders.push_back(Conn(int(i)));
    PeerDownload_StartHashVote(ctx, FailedPiece(0, senders));
    ASSERT_EQ(t->HashVotes.size(), 1u);
    for (size_t i = 0; i < c.answers.size(); ++i) {
      if (c.answers[i]) {
        EXPECT_EQ(Answer(int(i), c.answers[i]), 1);
      }
    }
    // A silent voter keeps the vote open, so it is ended by time. The same checks then hold for
    // both ways of ending.
    if (!t->HashVotes.empty()) {
      ctx.Now += 61;
      PeerDownload_ExpireHashVotes(ctx);
    }
    EXPECT_TRUE(t->HashVotes.empty());
    // The totals are compared as well, so a ban on a peer outside the vote would show up.
    EXPECT_EQ(block_.BanList.size(), c.banned.size());
    EXPECT_EQ(log_.size(), c.banned.size());
    for (int i = 0; i < int(c.answers.size()); ++i) {
      const bool banned = std::find(c.banned.begin(), c.banned.end(), i) != c.banned.end();
      EXPECT_EQ(PeerAt(i).Conn == 0, banned) << i;
      EXPECT_EQ(Ban(i) != nullptr, banned) << i;
      EXPECT_FALSE(Suspect(i)) << i;
    }
  }
}

TEST_F(HashVoteTest, SilentVoterHoldsTheVoteForSixtySeconds) {
  PeerDownload_StartHashVote(ctx, FailedPiece(3, {Conn(0), Conn(1), Conn(2)}));
  ASSERT_EQ(t->HashVotes.size(), 1u);
  EXPECT_EQ(Answer(0, 7), 1);
  EXPECT_EQ(Answer(1, 7), 1);

  // The limit is inclusive: after 60 seconds the vote is still open, after 61 it ends.
  ctx.Now += 60;
  PeerDownload_ExpireHashVotes(ctx);
  ASSERT_EQ(t->HashVotes.size(), 1u);
  EXPECT_TRUE(Suspect(2));

  ctx.Now += 1;
  PeerDownload_ExpireHashVotes(ctx);
  EXPECT_TRUE(t->HashVotes.empty());
  // Two equal answers and one silence ban nobody; silence does not count as a differing answer.
  EXPECT_TRUE(block_.BanList.empty());
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(Suspect(i)) << i;
    EXPECT_NE(PeerAt(i).Conn, 0u) << i;
  }
}

TEST_F(HashVoteTest, EndgameDuplicateIsTheVoter) {
  // Block 1 was asked of peer 1 and of peer 3; peer 3's copy was kept.
  PieceInProgressRec& piece = FailedPiece(0, {Conn(0), Conn(1), Conn(2)});
  for (size_t k = 0; k < piece.Blocks.size(); ++k)
    if (piece.Blocks[k].Sender == Conn(1)) {
      // Blocks 1, 4 and 7 change hands, so nothing sent by peer 1 is left. It remains their
      // Requester but must be neither asked nor marked.
      piece.Blocks[k].Sender = Conn(3);
      piece.Blocks[k].DupRequesters[0] = Conn(3);
    }

  PeerDownload_StartHashVote(ctx, piece);

  ASSERT_EQ(t->HashVotes.size(), 1u);
  // Voters follow the order of the blocks: peer 3 stands second because block 1 is now its own.
  EXPECT_EQ(Voters(t->HashVotes.front()), (std::vector<uint64_t>{Conn(0), Conn(3), Conn(2)}));
  EXPECT_FALSE(Suspect(1));
  EXPECT_TRUE(Triples(1).empty());
  EXPECT_EQ(Answer(1, 9), 0);
  EXPECT_EQ(Answer(0, 1), 1);
  EXPECT_EQ(Answer(2, 1), 1);
  EXPECT_EQ(Answer(3, 9), 1);

  EXPECT_TRUE(t->HashVotes.empty());
  EXPECT_EQ(PeerAt(3).Conn, 0u);
  EXPECT_NE(Ban(3), nullptr);
  EXPECT_NE(PeerAt(1).Conn, 0u);
  EXPECT_EQ(Ban(1), nullptr);
}

TEST_F(HashVoteTest, ReBanRenewsWithoutSecondLogLine) {
  // A timed ban of the user on peer 1's address, and one on another address.
  block_.BanList.push_back(BanRec{Net_IpToLong("192.168.9.9"), 10, 2000});
  block_.BanList.push_back(BanRec{PeerAt(1).Ip, 10, 5000});
  ctx.BannedIps = {Net_IpToLong("192.168.9.9"), PeerAt(1).Ip};

  PeerDownload_BanPeer(ctx, Conn(1));

  ASSERT_EQ(block_.BanList.size(), 2u);
  // The entry is renewed in place: it is still the last of two, its end changed from 5000 to -1.
  // The ban on the other address keeps its 2000.
  EXPECT_EQ(block_.BanList.back().Until, -1);
  EXPECT_EQ(block_.BanList.back().Added, ctx.Now);
  EXPECT_EQ(block_.BanList.front().Until, 2000);
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(PeerAt(1).Conn, 0u);
  EXPECT_EQ(ctx.BannedIps.size(), 2u);

  // A second sender at a new address is appended and logged.
  PeerDownload_BanPeer(ctx, Conn(2));
  ASSERT_EQ(block_.BanList.size(), 3u);
  EXPECT_EQ(ctx.BannedIps, (std::vector<int32_t>{Net_IpToLong("192.168.9.9"), PeerAt(1).Ip, PeerAt(2).Ip}));
  ASSERT_EQ(log_.size(), 1u);

  // No peer owns the connection (any more): nothing at all.
  PeerDownload_BanPeer(ctx, Conn(2));
  // Peers 1 and 2 now have Conn 0 themselves, so a search for connection 0 must not take one of
  // them for the sender.
  PeerDownload_BanPeer(ctx, 0);
  EXPECT_EQ(block_.BanList.size(), 3u);
  EXPECT_EQ(log_.size(), 1u);
}

TEST_F(HashVoteTest, BanWithoutTheLockStillDisconnects) {
  {
    // The ban must return although the settings lock is held elsewhere. Ban list, address list and
    // log are then left alone, but the peer still loses its connection. The lock is released
    // before the lists are checked.
    vktest::MutexSquatter hold(block_.SettingsMutex);
    PeerDownload_BanPeer(ctx, Conn(4));
  }
  EXPECT_EQ(PeerAt(4).Conn, 0u);
  EXPECT_TRUE(block_.BanList.empty());
  EXPECT_TRUE(ctx.BannedIps.empty());
  EXPECT_TRUE(log_.empty());
}

TEST_F(HashVoteTest, SecondFailureDuringVoteStartsNone) {
  PieceInProgressRec& piece = FailedPiece(2, {Conn(0), Conn(1), Conn(2)});
  PeerDownload_StartHashVote(ctx, piece);
  ASSERT_EQ(t->HashVotes.size(), 1u);
  // The piece may go while its vote runs: the vote knows it by index, and that index also blocks a
  // second vote.
  PeerDownload_RemovePiece(*t, piece);

  // The same piece fails again, from other senders, one of them alone.
  PeerDownload_StartHashVote(ctx, FailedPiece(2, {Conn(3), Conn(4), Conn(5)}));
  // A lone sender would normally be banned at once; the vote already open on piece 2 prevents that
  // too.
  PeerDownload_StartHashVote(ctx, FailedPiece(2, {Conn(5)}));

  ASSERT_EQ(t->HashVotes.size(), 1u);
  EXPECT_EQ(Voters(t->HashVotes.front()), (std::vector<uint64_t>{Conn(0), Conn(1), Conn(2)}));
  for (int i = 3; i < kPeerCount; ++i) {
    EXPECT_FALSE(Suspect(i)) << i;
    EXPECT_TRUE(Triples(i).empty()) << i;
    EXPECT_NE(PeerAt(i).Conn, 0u) << i;
  }
  EXPECT_TRUE(block_.BanList.empty());
}

TEST_F(HashVoteTest, DisconnectRemovesTheVoter) {
  PeerDownload_StartHashVote(ctx, FailedPiece(0, {Conn(0), Conn(1), Conn(2), Conn(3)}));
  ASSERT_EQ(t->HashVotes.size(), 1u);
  const auto cursor = t->Peers.Cursor;

  // The silent voter goes: the others' answers now decide at once.
  t->Peers.Cursor = std::next(t->Peers.begin(), 3);
  // The disconnect acts on the peer at the cursor, here peer 3, and reaches the vote through the
  // hook set in SetUp.
  Peer_Disconnect(ctx);
  t->Peers.Cursor = cursor;
  EXPECT_EQ(Voters(t->HashVotes.front()), (std::vector<uint64_t>{Conn(0), Conn(1), Conn(2)}));
  EXPECT_EQ(Answer(0, 1), 1);
  EXPECT_EQ(Answer(1, 2), 1);
  ASSERT_EQ(t->HashVotes.size(), 1u);
  // Three answers from the three voters left, 1, 2 and 1, so peer 1 is outvoted.
  EXPECT_EQ(Answer(2, 1), 1);
  EXPECT_TRUE(t->HashVotes.empty());
  EXPECT_NE(Ban(1), nullptr);

  // Left with two voters, a vote bans nobody, however they answer.
  Fresh();
  PeerDownload_StartHashVote(ctx, FailedPiece(0, {Conn(0), Conn(1), Conn(2)}));
  t->Peers.Cursor = std::next(t->Peers.begin(), 2);
  Peer_Disconnect(ctx);
  t->Peers.Cursor = t->Peers.begin();
  EXPECT_EQ(Answer(0, 1), 1);
  EXPECT_EQ(Answer(1, 2), 1);
  EXPECT_TRUE(t->HashVotes.empty());
  EXPECT_TRUE(block_.BanList.empty());
  EXPECT_FALSE(Suspect(0));
  EXPECT_FALSE(Suspect(1));

  // When the last voter goes, so does the vote.
  Fresh();
  PeerDownload_StartHashVote(ctx, FailedPiece(0, {Conn(0), Conn(1), Conn(2)}));
  for (int i = 0; i < 3; ++i) {
    t->Peers.Cursor = std::next(t->Peers.begin(), i);
    Peer_Disconnect(ctx);
    // The vote survives the first two departures and goes with the third.
    EXPECT_EQ(t->HashVotes.empty(), i == 2) << i;
  }
}

TEST_F(HashVoteTest, PeerInTwoVotesStaysSuspectUntilBothEnd) {
  PeerDownload_StartHashVote(ctx, FailedPiece(0, {Conn(0), Conn(1), Conn(2)}));
  PeerDownload_StartHashVote(ctx, FailedPiece(1, {Conn(0), Conn(3), Conn(4)}));
  ASSERT_EQ(t->HashVotes.size(), 2u);
  // These three answers go to the vote on piece 0, the front one. When it ends, the vote on piece
  // 1 is left.
  EXPECT_EQ(Answer(0, 1), 1);
  EXPECT_EQ(Answer(1, 1), 1);
  EXPECT_EQ(Answer(2, 1), 1);
  ASSERT_EQ(t->HashVotes.size(), 1u);
  // Peer 0 votes on both pieces, so ending the first vote must not clear its mark; peer 1 was only
  // in the first.
  EXPECT_TRUE(Suspect(0));
  EXPECT_FALSE(Suspect(1));
  EXPECT_TRUE(Suspect(3));

  ctx.Now += 61;
  PeerDownload_ExpireHashVotes(ctx);
  EXPECT_TRUE(t->HashVotes.empty());
  EXPECT_FALSE(Suspect(0));
  EXPECT_FALSE(Suspect(3));
}

}  // namespace
