// The network thread's torrent table: creating, stepping and removing copies
// as the torrent list changes, the state rules of the step, the published
// figures, the I/O pass, the timers and the per-torrent limits.
//
// The other transfer modules are seen only through the calls the driver makes
// (NetTorrentTrace), so these tests hold whatever those modules do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/Core.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "core/TorrentInfo.h"
#include "peer/BlockPeer.h"
#include "peer/Peer.h"
#include "peer/Peer_IO.h"
#include "platform/net.h"
#include "transfer/Peer_Torrent.h"

namespace {

using namespace vk;
using Bytes = std::vector<uint8_t>;

// Zero in a peer's Conn field means no connection, so both handles are non-zero. They differ so
// that sent can keep the bytes written to two peers apart.
constexpr uint64_t kConnA = 0x7F00000001ull;  // handles no socket has
constexpr uint64_t kConnB = 0x7F00000002ull;
// Four pieces of 65536 bytes make a torrent of 262144 bytes. Piece 0 is the top bit of the first
// have byte, so the tests below write one piece as 0x80, three as 0xE0 and all four as 0xF0.
constexpr int32_t kPieceLen = 65536;
constexpr int32_t kPieceCount = 4;

// Builds a 40-character key in the form of a hex SHA-1: 38 zeros and the id as two hex digits, so
// id 10 ends in 0a. Ids must stay within 0 to 255. The buffer cuts a third digit off, and 256
// would come out as 10, the key of id 16.
std::string KeyOf(int id) {
  char tail[3];
  std::snprintf(tail, sizeof tail, "%02x", id);
  return std::string(38, '0') + tail;
}

// Holds TorrentListMutex (or another mutex) from a second thread until
// released, so that the timed locks of the sync fail.
class ForeignHolder {
 public:
  // Returns only once the thread has the mutex. Without that wait the code under test could lock
  // first, and the test would pass or fail by timing. The lock sits in a thread of its own because
  // the one calling Sync has to be refused it.
  explicit ForeignHolder(Mutex& m) : m_(m) {
    th_ = std::thread([this] {
      std::lock_guard<Mutex> lock(m_);
      held_ = true;
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The flag has to be raised before the join, since the thread leaves its loop only on release_;
  // the other order would hang. After the join the mutex is free again, so a Sync following the
  // scope can take it.
  ~ForeignHolder() {
    release_ = true;
    th_.join();
  }

 private:
  // Held by reference, so the mutex must outlive the holder. The tests keep each holder in an
  // inner block for this and to choose the moment of release.
  Mutex& m_;
  // Each flag is written by one thread and polled by the other, hence atomics. Both are set up
  // before the constructor body starts the thread that uses them.
  std::atomic<bool> held_{false}, release_{false};
  std::thread th_;
};

// Runs the per-second work on the test's own thread. A test lists records in the global Torrents,
// calls Sync, and then looks at three places: the copies in ctx, the records, and the trace in
// calls. Between two Syncs it edits a copy to play the network side or a record to play the user.
// Connections are bare numbers and sends end up in sent, so no socket is needed.
struct NetTorrents : ::testing::Test {
  NetContextRec ctx;
  // The shared settings as the rest of the program would change them. The sync copies from here
  // into ctx.Settings when the change flags are raised, so a test edits a field and raises its
  // flag.
  SettingsBlock block;
  // Filled in call order. The text of a call can carry its arguments, so "Peer_StopTorrent 0 0"
  // and "Peer_StopTorrent 1 0" are different entries and are counted separately.
  std::vector<std::pair<std::string, std::string>> calls;  // call, key
  std::vector<std::pair<int64_t, uint8_t>> toolbar;
  // Read by the PauseAll hook at each call, so a test can switch it between two passes without
  // setting the hook again.
  int8_t pause_all = 0;
  // Bytes handed to the send hook, appended per connection. Reset does not empty it, so a test
  // looping over cases sees the sum of all its passes.
  std::map<uint64_t, Bytes> sent;

  // The hook tables are globals shared by the whole test program. They are kept here and put back
  // in TearDown so that other tests find them as they were.
  TransferEnvRec saved_transfer;
  PeerEnvRec saved_peer;
  SettingsBlock* saved_block = nullptr;

  void SetUp() override {
    saved_transfer = TransferEnv;
    saved_peer = PeerEnv;
    saved_block = BlockPeerEnv.Settings;
    // Comes after the saving above, or the originals would be lost. From here on the only hooks
    // present in these two tables are the ones set below.
    TransferEnv = {};
    PeerEnv = {};
    BlockPeerEnv.Settings = &block;
    ResetShared();

    // This hook and the ones below capture the fixture, so they must be gone before it is
    // destroyed; TearDown sees to that.
    NetTorrentTrace = [this](const std::string& call, const std::string& key) { calls.emplace_back(call, key); };
    TransferEnv.Window_UpdateToolbarButtons = [this](int64_t row, uint8_t state) { toolbar.emplace_back(row, state); };
    // A fixed row number the tests can recognise: the network error test expects exactly one
    // toolbar update, the pair of 7 and the error state.
    TransferEnv.SelectedTorrentRow = [] { return 7; };
    TransferEnv.PauseAll = [this] { return pause_all; };
    // Accepts everything at once and reports no error, so a single I/O pass can empty a send
    // queue. Partial sends do not occur in these tests.
    PeerEnv.Conn_Send = [this](plat::NetConn c, const uint8_t* data, int64_t n, plat::NetError& err) -> int64_t {
      sent[c].insert(sent[c].end(), data, data + n);
      err = plat::NetError::None;
      return n;
    };

    Reset();
    // Gives the shared block the values Reset has just put into the context. When a test then
    // raises SettingsChanged, the copy alters nothing but the fields the test edited itself.
    static_cast<SettingsRec&>(block) = ctx.Settings;
  }

  // An empty table and torrent list with the test's settings.
  void Reset() {
    // Tests that loop over cases call this before each one, since records, copies and traced calls
    // would otherwise pile up. It leaves block, pause_all and sent as they are, so a loop that
    // changes those must handle them itself.
    ResetShared();
    ctx.Clear();
    calls.clear();
    toolbar.clear();
    // Far above any age the tests subtract: a request queued 71 seconds ago gets 99929. Times
    // therefore never come near 0, the value a block has while no request is out.
    ctx.Now = 100000;
    // The connection share tests build on this figure: 100 over three active downloads gives 33.
    ctx.Settings.MaxConnect = 100;
    ctx.Settings.MaxPeer = 40;
    // Nothing may leave for the network: no connect is ever queued.
    ctx.Settings.peer_CurnConnect = 0;
    ctx.Settings.PeerSettings.MaxPeer = 400;
    // In seconds. In the timer test a request 70 seconds old is given up, while those of 20 and 40
    // seconds stay.
    ctx.Settings.peer_Piece_TimeOut = 60;
    ctx.Settings.peer_TimeDisconnect = 600;
  }

  // The trace hook goes first, so that clearing the context below can no longer write into calls.
  // One test calls TearDown and SetUp by hand between its two rounds, so this has to leave
  // everything ready for a new SetUp.
  void TearDown() override {
    NetTorrentTrace = nullptr;
    TransferEnv = saved_transfer;
    PeerEnv = saved_peer;
    BlockPeerEnv.Settings = saved_block;
    ctx.Clear();
    ResetShared();
  }

  // Covers the globals that outlive a fixture. It runs in SetUp, in Reset and in TearDown, so a
  // new global used by the per-second work belongs in this list, or one test's leftovers will show
  // in the next.
  static void ResetShared() {
    Torrents.Clear();
    ProgressList.clear();
    NetShared.ConnectRequestList.clear();
    NetShared.ConnectingList.clear();
    NetShared.ConnectedList.clear();
    // With 0 the choker runs in the very next sync that steps a torrent. Tests comparing a full
    // call list depend on knowing this phase.
    ChokeRound = 0;
    IoRoundPos = -1;
    GlobalDownLimit = 0;
    GlobalUpLimit = 0;
    CoreState.PendingDownBytes = 0;
    CoreState.PendingUpBytes = 0;
    CoreState.PendingRawInBytes = 0;
    CoreState.PendingRawOutBytes = 0;
    CoreState.PayloadDownSpeed = 0;
    CoreState.PayloadUpSpeed = 0;
    CoreState.PayloadDownSamples.clear();
    CoreState.PayloadUpSamples.clear();
    CoreState.NetLoopRate = 0;
    CoreState.PortStatus = 0;
  }

  // A listed torrent of four 64 KiB pieces in one file, nothing downloaded.
  TorrentRec& AddRecord(int id, uint8_t state, uint8_t flags = 0) {
    TorrentRec& t = Torrents.Items.emplace_back();
    t.Meta.InfoHashHex = KeyOf(id);
    // The id is in the first byte here but in the last two digits of the text key, so the two
    // fields are not conversions of each other. Look torrents up by the text key, as Copy and
    // Record do.
    t.Meta.InfoHash[0] = static_cast<uint8_t>(id);
    t.Meta.PieceLength = kPieceLen;
    t.Meta.TotalLength = int64_t(kPieceCount) * kPieceLen;
    for (int k = 0; k < kPieceCount; ++k) {
      PieceHashRec h;
      // Each piece gets a hash text of its own, so a test can tell that the order was kept: piece
      // 2 is forty times the letter c.
      h.HashHex = std::string(40, static_cast<char>('a' + k));
      t.Meta.Pieces.push_back(h);
    }
    t.Name = "torrent " + std::to_string(id);
    t.State = state;
    t.Flags = flags;
    FilesInfoRec& f = t.FilesInfo;
    f.PieceCount = kPieceCount;
    f.WantedPieces = kPieceCount;
    f.WantedBytes = t.Meta.TotalLength;
    // Two zero bytes have room for 16 pieces, more than the four in use. AddPeer gives the peers'
    // bitfields the same size.
    f.Map.HaveBits.assign(2, 0);
    FileRec file;
    file.Path = "file.bin";
    file.Length = t.Meta.TotalLength;
    file.Priority = 1;
    file.LastPiece = kPieceCount - 1;
    // The real file covers the whole torrent up to piece 3 and is Files[0] in the tests; an empty
    // entry follows it.
    f.Map.Files = {file, FileRec{}};
    ProgressRec p;
    p.TorrentKey = t.Meta.InfoHashHex;
    // A marker that shows whether the row was written. With four wanted pieces a computed figure
    // is a multiple of 250, so 77 can only mean that the sync left the row alone.
    p.ProgressPerMille = 77;
    ProgressList.push_back(p);
    return t;
  }

  // One call stands for one second of the network thread. The argument feeds the published loop
  // rate; most tests do not care and pass 0.
  void Sync(int64_t busiest = 0) { Peer_SyncTorrents(ctx, busiest); }

  // Returns null when there is no copy, which many tests check for. A sync may remove a copy, so
  // fetch the pointer again after one unless the torrent is sure to stay.
  NetTorrentRec* Copy(int id) {
    for (NetTorrentRec& n : ctx.Torrents.Items)
      if (n.Key == KeyOf(id)) return &n;
    return nullptr;
  }
  // Unlike Copy it has no answer for an absent id: the result of the search is dereferenced
  // unchecked. Use it only for records still in the list.
  TorrentRec& Record(int id) {
    return *std::find_if(Torrents.Items.begin(), Torrents.Items.end(),
                         [&](const TorrentRec& t) { return t.Meta.InfoHashHex == KeyOf(id); });
  }

  // The calls made for torrent id (or all with id < 0), in order.
  std::vector<std::string> Calls(int id = -1) const {
    std::vector<std::string> out;
    for (const auto& [call, key] : calls)
      if (id < 0 || key == KeyOf(id)) out.push_back(call);
    return out;
  }
  // Compares the whole text of a call, arguments included. A name given without its arguments
  // counts 0 for a call traced with them.
  int Count(const std::string& call, int id = -1) const {
    const auto c = Calls(id);
    return static_cast<int>(std::count(c.begin(), c.end(), call));
  }

  // Without a connection this is just a known address. With one, the peer is marked as past its
  // handshake and added to both counters, the torrent's and the context's, because disconnecting
  // takes it off again and the tests expect Connections to return to exactly 0.
  PeerRec& AddPeer(NetTorrentRec& n, const std::string& ip, uint16_t port, uint64_t conn = 0,
                   uint8_t kind = kConnNone) {
    // The cursor is what the peer calls work on. It is put back so that adding a peer does not
    // change which one is selected.
    const auto saved = n.Peers.Cursor;
    PeerRec& p = n.Peers.Append();
    n.Peers.Cursor = saved;
    p.IpText = ip;
    p.Ip = Net_IpToLong(ip);
    p.Port = port;
    p.Bitfield.assign(2, 0);
    if (conn) {
      p.Conn = conn;
      p.ConnKind = kind;
      p.HandshakeDone = 1;
      p.Status = 1;
      ++n.ConnectedPeers;
      ++ctx.Connections;
    }
    return p;
  }
};

// --- creation, stepping and removal ------------------------------------------------------

TEST_F(NetTorrents, StoppedTorrentAtStartIsCopiedIdlesAndRestartsWhenStarted) {
  AddRecord(1, kStateStopped);
  Sync();
  NetTorrentRec* n = Copy(1);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->State, kStateStopped);
  EXPECT_EQ(n->PieceHashes.size(), size_t(kPieceCount));
  EXPECT_EQ(n->PieceHashes[2], std::string(40, 'c'));
  EXPECT_EQ(n->TotalSize, int64_t(kPieceCount) * kPieceLen);

  calls.clear();
  // Repeated so that work which starts only in a later second would show up as well.
  for (int s = 0; s < 3; ++s) Sync();
  EXPECT_EQ(Calls(1), std::vector<std::string>{}) << "a stopped copy is stepped without effect";
  EXPECT_EQ(Record(1).State, kStateStopped);
  EXPECT_EQ(Copy(1)->Name, "torrent 1");  // the first step fills the name

  Record(1).State = kStateDownloading;  // the user starts it
  calls.clear();
  // The copy is still stopped while its record says downloading. That difference has to end in one
  // restart, with no stop before it, and must not turn the record back to stopped.
  Sync();
  EXPECT_EQ(Count("Peer_RestartTorrentSession", 1), 1);
  EXPECT_EQ(Count("Peer_StopTorrent 1 0", 1), 0);
  EXPECT_EQ(Copy(1)->State, kStateDownloading);
  EXPECT_EQ(Record(1).State, kStateDownloading);
}

TEST_F(NetTorrents, RecordsInStateZeroOrFiveOrBeingDeletedGetNoCopy) {
  AddRecord(1, kStateAdding);
  AddRecord(2, kStateError);
  // Its state alone would earn it a copy; only the Deleting mark keeps it out. Record 4 is the
  // control that proves the sync did its work.
  AddRecord(3, kStateDownloading).Deleting = 1;
  AddRecord(4, kStateSeeding);
  Sync();
  EXPECT_EQ(Copy(1), nullptr);
  EXPECT_EQ(Copy(2), nullptr);
  EXPECT_EQ(Copy(3), nullptr);
  ASSERT_NE(Copy(4), nullptr);
  EXPECT_EQ(ctx.Torrents.size(), 1u);
}

TEST_F(NetTorrents, DeletingRecordIsNotSteppedAndItsCopyGoesTheSameSecond) {
  AddRecord(1, kStateDownloading);
  AddRecord(2, kStateDownloading);
  Sync();
  ASSERT_NE(Copy(2), nullptr);

  // The copy exists by now, so this takes the removal road, not the refusal to make a copy. The
  // single stop in the trace also shows that no work was done for the torrent before it went.
  Record(2).Deleting = 1;
  calls.clear();
  Sync();
  EXPECT_EQ(Copy(2), nullptr);
  EXPECT_EQ(Calls(2), std::vector<std::string>{"Peer_StopTorrent 1 0"}) << "removed, never stepped";
  EXPECT_EQ(Count("Peer_PublishStats", 1), 1) << "the other torrent is stepped as usual";
  ASSERT_NE(Copy(1), nullptr);
}

TEST_F(NetTorrents, CopyWhoseRecordLeftTheListIsRemoved) {
  AddRecord(1, kStateSeeding);
  Sync();
  NetTorrentRec* n = Copy(1);
  ASSERT_NE(n, nullptr);
  AddPeer(*n, "127.0.0.9", 6881, kConnA, kConnOutgoing);
  // The cursor is placed on the copy about to disappear. Removal has to move it away, or it would
  // be left pointing at a freed entry; the end of the table is the expected place.
  ctx.Torrents.Cursor = ctx.Torrents.begin();
  Torrents.Clear();
  Sync();
  EXPECT_TRUE(ctx.Torrents.empty());
  EXPECT_EQ(ctx.Torrents.Cursor, ctx.Torrents.end());
  EXPECT_EQ(ctx.Connections, 0) << "its peers were disconnected";
}

TEST_F(NetTorrents, AddedCopyTakesTheRecordsPeersAndSavedPieces) {
  TorrentRec& t = AddRecord(1, kStateDownloading);
  for (const char* ip : {"127.0.0.2", "127.0.0.3"}) {
    PeerCandidateRec c;
    c.IpText = ip;
    c.Ip = Net_IpToLong(ip);
    c.Port = 6881;
    t.Swarm.PeerCandidates.push_back(c);
  }
  // Saved pieces move while candidates are copied: afterwards the record has none of the former
  // but still both of the latter. The restore call in the trace shows that they were used within
  // the same sync.
  t.SavedPieces.push_back(SavedPartialPieceRec{2, kPieceLen, {0x3}});
  t.PieceFile.Path = "x_piece.vkpm";
  t.PieceFile.State = 6;
  Sync();
  NetTorrentRec* n = Copy(1);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Peers.size(), 2u);
  EXPECT_EQ(Record(1).Swarm.PeerCandidates.size(), 2u) << "the candidates stay";
  EXPECT_TRUE(Record(1).SavedPieces.empty()) << "handed over to the copy";
  EXPECT_EQ(n->RestorePending, 0) << "restored by the same second";
  EXPECT_EQ(Count("SavePiece_RestorePartialPieces", 1), 1);
  EXPECT_EQ(n->PieceFile.Path, "x_piece.vkpm");
  EXPECT_EQ(n->PieceFile.State, 6);
  // Both limits follow from the piece length of 65536, the upper edge of the first row in the
  // table of CacheSizeAndPiecesInProgressByPieceLength.
  EXPECT_EQ(n->PieceCacheMax, 100);
  EXPECT_EQ(n->MaxPiecesInProgress, 180);

  // A queued torrent keeps its saved pieces on the list side.
  Reset();
  // The queued copy is made but not worked on, so taking the saved pieces over would strand them
  // there. They stay with the record until the torrent is let go.
  AddRecord(2, kStateDownloading, kFlagQueued).SavedPieces.push_back(SavedPartialPieceRec{1, kPieceLen, {0x1}});
  Sync();
  ASSERT_NE(Copy(2), nullptr);
  EXPECT_EQ(Record(2).SavedPieces.size(), 1u);
  EXPECT_TRUE(Copy(2)->SavedPartialPieces.empty());
}

// --- the state rules ---------------------------------------------------------------

TEST_F(NetTorrents, NetworkErrorReachesOnlyDownloadingAndSeedingRecords) {
  struct Case {
    uint8_t record_state;
    bool becomes_error;
  } cases[] = {
      {kStateDownloading, true}, {kStateSeeding, true}, {kStatePaused, false}, {kStateStopped, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.record_state));
    Reset();
    AddRecord(1, c.record_state);
    Sync();
    ASSERT_NE(Copy(1), nullptr);
    // Set between two syncs, as if the network side had failed in the meantime. The next step must
    // decide whether the record takes the error or the copy takes the record's state back.
    Copy(1)->State = kStateError;  // found by the network side
    Sync();
    if (c.becomes_error) {
      EXPECT_EQ(Record(1).State, kStateError);
      // A record in the error state is not entitled to a copy, so the removal pass of the sync
      // that passed the error on also drops the copy.
      EXPECT_EQ(Copy(1), nullptr) << "removed in the same second";
      // Stopped by the rule, and once more as the removal pass drops it.
      EXPECT_EQ(Count("Peer_StopTorrent 1 0", 1), 2);
      EXPECT_EQ(Count("Torrent_ApplyQueue", 1), 1);
      EXPECT_EQ(toolbar, (std::vector<std::pair<int64_t, uint8_t>>{{7, kStateError}}));
    } else {
      EXPECT_EQ(Record(1).State, c.record_state);
      ASSERT_NE(Copy(1), nullptr);
      EXPECT_EQ(Copy(1)->State, c.record_state) << "the error is dropped";
      EXPECT_TRUE(toolbar.empty());
      EXPECT_EQ(Count("Peer_StopTorrent 1 0", 1), 0);
    }
  }
}

// A torrent completes when the copy counts every wanted piece, its record did not yet, and the
// copy is not stopped. The copy's own state may say seeding or not. With 4 of 4 a downloading
// record turns to seeding, while a paused one stays paused but is still announced as completed.
// With 3 of 4 nothing happens.
TEST_F(NetTorrents, CompletionIsFoundFromTheCountersInAnyState) {
  struct Case {
    const char* name;
    uint8_t record_state;
    uint8_t copy_state;            // set by the network side before the step
    int32_t copy_have;             // WantedPiecesHave of the copy (of 4)
    bool record_saw_it;            // the list record already counted every piece
    bool completes;
    uint8_t record_after;
  } cases[] = {
      {"downloading, copy says seeding", kStateDownloading, kStateSeeding, 4, false, true, kStateSeeding},
      {"downloading, counters full", kStateDownloading, kStateDownloading, 4, false, true, kStateSeeding},
      {"paused when the last piece landed", kStatePaused, kStatePaused, 4, false, true, kStatePaused},
      {"paused, copy says seeding", kStatePaused, kStateSeeding, 4, false, true, kStatePaused},
      {"paused seed", kStatePaused, kStateSeeding, 4, true, false, kStatePaused},
      {"downloading, stopped on an error", kStateDownloading, kStateStopped, 4, false, false, kStateDownloading},
      {"downloading, one piece missing", kStateDownloading, kStateDownloading, 3, false, false, kStateDownloading},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    TorrentRec& t = AddRecord(1, c.record_state);
    // Set before the first sync, so the record knew of the full count from the start. This is what
    // separates a paused seed from a download whose last piece has just landed.
    if (c.record_saw_it) t.FilesInfo.WantedPiecesHave = kPieceCount;
    Sync();
    NetTorrentRec* n = Copy(1);
    ASSERT_NE(n, nullptr);
    n->State = c.copy_state;
    n->FilesInfo.WantedPiecesHave = c.copy_have;
    n->FilesInfo.PiecesHave = c.copy_have;
    n->FilesInfo.HaveBytes = int64_t(c.copy_have) * kPieceLen;
    // Keeps the bits in line with the counters: 0xF0 for four pieces, 0xE0 for the first three.
    n->FilesInfo.Map.HaveBits[0] = c.copy_have == 4 ? 0xF0 : 0xE0;
    Sync();
    EXPECT_EQ(Record(1).State, c.record_after);
    EXPECT_EQ(Count("Tracker_QueueCompletedAnnounce", 1), c.completes ? 1 : 0);
    EXPECT_EQ(Count("Peer_OnTorrentCompleted", 1), c.completes ? 1 : 0);
    if (c.completes) {
      // By now the record has the full counters, so the same torrent must not be found complete
      // again. The extra second also gives the record's figures time to arrive before they are
      // compared.
      Sync();
      EXPECT_EQ(Count("Peer_OnTorrentCompleted", 1), 1) << "once only";
      EXPECT_EQ(Record(1).State, c.record_after);
      EXPECT_EQ(Record(1).FilesInfo.HaveBytes, int64_t(kPieceCount) * kPieceLen);
      EXPECT_EQ(Record(1).Swarm.AnnounceLeft, 0);
      EXPECT_EQ(Record(1).FilesInfo.Map.HaveBits[0], 0xF0);
      // The completed announce follows the have-bytes, not the other way round.
      const auto all = Calls(1);
      EXPECT_LT(std::find(all.begin(), all.end(), "Tracker_QueueCompletedAnnounce"),
                std::find(all.begin(), all.end(), "Peer_OnTorrentCompleted"));
    }
  }
}

TEST_F(NetTorrents, PieceStateFileFailureStopsTheTorrentBeforeAnyRestart) {
  AddRecord(1, kStateDownloading);
  Sync();
  Sync();
  NetTorrentRec* n = Copy(1);
  ASSERT_NE(n, nullptr);
  n->State = kStateStopped;  // the piece-state file could not be opened
  // Code 3 on a stopped copy makes this stop final: the record follows the copy. With other codes
  // the sync restarts the torrent, as OtherNetworkStopsRestartAndUserStopsWithALeftoverCodeToo
  // shows.
  n->PieceFile.State = 3;
  calls.clear();
  Sync();
  EXPECT_EQ(Record(1).State, kStateStopped);
  EXPECT_EQ(Count("Peer_RestartTorrentSession", 1), 0);
  const auto c = Calls(1);
  // Cuts the trace at the first call of the stop rule, so whatever else was called earlier in the
  // second does not matter. From there on the order is fixed: best peers are saved before the
  // stop, and the queue is applied after it.
  const std::vector<std::string> rule(std::find(c.begin(), c.end(), "SavePiece_SaveBestPeers"), c.end());
  EXPECT_EQ(rule, (std::vector<std::string>{"SavePiece_SaveBestPeers", "Peer_StopTorrent 1 0", "Torrent_ApplyQueue"}));

  // Started again by the user, it gets a fresh try although the code stays.
  Record(1).State = kStateDownloading;
  // The code is not reset here on purpose. It shows that code 3 alone may not refuse a restart, or
  // a torrent that failed once could never be started again.
  calls.clear();
  Sync();
  EXPECT_EQ(Count("Peer_RestartTorrentSession", 1), 1);
  EXPECT_EQ(Record(1).State, kStateDownloading);
  EXPECT_EQ(Copy(1)->State, kStateDownloading);
}

// Every way the network side ends a running download frees its place in the
// queue in the same second: the first torrent held back behind it starts
// (its copy restarts) and the ones behind that stay held.
TEST_F(NetTorrents, QueuedTorrentGetsInWhenARunningDownloadEnds) {
  // The fixture does not save TorrentEnv, so this test restores it itself at the end. The hook
  // captures settings by reference, so a new MaxLoad applies from the next read on.
  const auto saved_env = TorrentEnv;
  TorrentSettingsRec settings;
  TorrentEnv.ReadSettings = [&settings] { return settings; };
  enum Road { kSeedingCopy, kCountersFull, kNetworkError, kPieceStateFile };
  const struct {
    const char* name;
    Road road;
    uint16_t max_load;
    int count;  // torrents, all downloading, in list order
    uint8_t first_after;
  } cases[] = {
      {"completed, copy says seeding, max 1 of 3", kSeedingCopy, 1, 3, kStateSeeding},
      {"completed, counters full, max 1 of 3", kCountersFull, 1, 3, kStateSeeding},
      {"completed, max 4 of 6", kSeedingCopy, 4, 6, kStateSeeding},
      {"network error, max 1 of 3", kNetworkError, 1, 3, kStateError},
      {"piece-state file failed, max 1 of 3", kPieceStateFile, 1, 3, kStateStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    settings.MaxLoad = c.max_load;
    for (int id = 1; id <= c.count; ++id) AddRecord(id, kStateDownloading);
    Torrent_ApplyQueue();  // as the add and the loader leave the list
    // Fixes the starting point: with a limit of 4 and six torrents, 1 to 4 run and 5 and 6 are
    // held back.
    for (int id = 1; id <= c.count; ++id) ASSERT_EQ(Torrent_IsActive(Record(id).Flags), id <= c.max_load ? 1 : 0);
    // Two seconds, so that the copies have been made and then stepped at least once before torrent
    // 1 is ended.
    Sync();
    Sync();
    // With a limit of 4 this is torrent 5. Once torrent 1 ends, 5 gets its place, 2 to 4 keep
    // running and 6 stays held. A finished torrent goes on seeding without using up a place.
    const int next = c.max_load + 1;  // the first held back
    ASSERT_NE(Copy(1), nullptr);
    ASSERT_NE(Copy(next), nullptr);
    EXPECT_EQ(Torrent_IsActive(Copy(next)->Flags), 0);

    NetTorrentRec& n = *Copy(1);
    switch (c.road) {
      case kSeedingCopy:
      case kCountersFull:
        // The two completion roads differ in this line only: either the copy already says seeding,
        // or it still says downloading and the full counters have to speak for themselves.
        n.State = c.road == kSeedingCopy ? kStateSeeding : kStateDownloading;
        n.FilesInfo.WantedPiecesHave = kPieceCount;
        n.FilesInfo.PiecesHave = kPieceCount;
        n.FilesInfo.HaveBytes = int64_t(kPieceCount) * kPieceLen;
        n.FilesInfo.Map.HaveBits[0] = 0xF0;
        break;
      case kNetworkError:
        n.State = kStateError;
        break;
      case kPieceStateFile:
        n.State = kStateStopped;
        n.PieceFile.State = 3;
        break;
    }
    calls.clear();
    Sync();
    EXPECT_EQ(Record(1).State, c.first_after);
    EXPECT_EQ(Torrent_IsActive(Record(next).Flags), 1) << "the list lets the next one in";
    // The old flag is still in the copy when the sync begins. The restart must therefore come from
    // the change to the queue made during this very sync, not from a later one.
    EXPECT_EQ(Count("Peer_RestartTorrentSession", next), 1) << "and it starts in the same second";
    ASSERT_NE(Copy(next), nullptr);
    EXPECT_EQ(Torrent_IsActive(Copy(next)->Flags), 1);
    EXPECT_EQ(Copy(next)->State, kStateDownloading);
    for (int id = next + 1; id <= c.count; ++id) {
      EXPECT_EQ(Torrent_IsActive(Record(id).Flags), 0) << id << " stays held";
      EXPECT_EQ(Count("Peer_RestartTorrentSession", id), 0) << id;
    }
    for (int id = 2; id < next; ++id) EXPECT_EQ(Torrent_IsActive(Record(id).Flags), 1) << id;
  }
  TorrentEnv = saved_env;
}

TEST_F(NetTorrents, OtherNetworkStopsRestartAndUserStopsWithALeftoverCodeToo) {
  struct Case {
    const char* name;
    bool user_stop_first;
    uint8_t code;
  } cases[] = {{"file error, code 0", false, 0}, {"user stop, code 6 left over", true, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddRecord(1, kStateDownloading);
    Sync();
    Sync();
    // The user's stop is carried through a full sync first, so the record and the copy agree on it
    // before the record is started again. In the other case the copy stops alone while the record
    // goes on downloading.
    if (c.user_stop_first) {
      Record(1).State = kStateStopped;
      Sync();
      Copy(1)->PieceFile.State = c.code;
      Record(1).State = kStateDownloading;
    } else {
      Copy(1)->State = kStateStopped;
      Copy(1)->PieceFile.State = c.code;
    }
    calls.clear();
    Sync();
    EXPECT_EQ(Count("Peer_RestartTorrentSession", 1), 1);
    EXPECT_EQ(Record(1).State, kStateDownloading);
    EXPECT_EQ(Count("Peer_StopTorrent 1 0", 1), 0);
  }
}

TEST_F(NetTorrents, StoppingKeepsFilesOpenForTheSaveRunOfTheSameSecond) {
  AddRecord(1, kStateDownloading);
  Sync();
  Sync();
  Record(1).State = kStateStopped;
  calls.clear();
  Sync();
  const auto all = Calls();
  // The stop is traced as 0 0 here, not as the 1 0 of a removal or an error, because the partial
  // pieces are saved after it and still need the files. The comparison covers the calls of all
  // torrents, so nothing else may run in that second.
  const std::vector<std::string> expected = {"SavePiece_SaveBestPeers", "Peer_StopTorrent 0 0",
                                             "SavePiece_SavePartialPieces"};
  EXPECT_EQ(all, expected);
  EXPECT_EQ(Copy(1)->SaveFlags & 1, 1);
  EXPECT_EQ(Copy(1)->State, kStateStopped);
  EXPECT_EQ(ctx.SavePartialPending, 0);

  // Shows that the save is done once and is not repeated while the torrent stays stopped.
  calls.clear();
  Sync();
  EXPECT_TRUE(Calls().empty()) << "stopped: nothing more";
}

TEST_F(NetTorrents, QueuedTorrentIsStoppedDroppedByItsPeersAndComesBackThroughRestart) {
  AddRecord(1, kStateDownloading);
  Sync();
  NetTorrentRec* n = Copy(1);
  AddPeer(*n, "127.0.0.2", 6881, kConnA, kConnIncoming);
  // One peer is connected and one is only known. Queuing has to drop both, take the connection off
  // the context's counter, and clear the candidates waiting in the record.
  AddPeer(*n, "127.0.0.3", 6881);
  PeerCandidateRec cand;
  cand.IpText = "127.0.0.4";
  Record(1).Swarm.PeerCandidates.push_back(cand);

  Record(1).Flags = kFlagQueued;
  calls.clear();
  Sync();
  EXPECT_EQ(Count("Peer_StopTorrent 0 0", 1), 1);
  EXPECT_EQ(Count("Tracker_ClearPeerCandidates", 1), 1);
  EXPECT_TRUE(Copy(1)->Peers.empty());
  EXPECT_EQ(ctx.Connections, 0);
  EXPECT_TRUE(Record(1).Swarm.PeerCandidates.empty());
  EXPECT_EQ(Copy(1)->Flags, kFlagQueued);

  calls.clear();
  Sync();
  EXPECT_TRUE(Calls(1).empty()) << "a queued copy is not worked on";

  // The session was stopped when the torrent was queued, so clearing the flag is not enough. The
  // copy has to go through a restart before it is worked on again.
  Record(1).Flags = 0;  // the queue lets it go
  Sync();
  EXPECT_EQ(Count("Peer_RestartTorrentSession", 1), 1);
}

TEST_F(NetTorrents, PausingKeepsPeersAndTheWorkGoesOn) {
  AddRecord(1, kStateDownloading);
  Sync();
  AddPeer(*Copy(1), "127.0.0.2", 6881, kConnA, kConnIncoming);
  Record(1).State = kStatePaused;
  calls.clear();
  Sync();
  EXPECT_EQ(Copy(1)->State, kStatePaused);
  EXPECT_EQ(Copy(1)->Peers.size(), 1u);
  EXPECT_EQ(Count("Peer_PublishStats", 1), 1);
  EXPECT_EQ(Count("Peer_StopTorrent 0 0", 1) + Count("Peer_RestartTorrentSession", 1), 0);
}

// --- the work block ------------------------------------------------------------------

TEST_F(NetTorrents, WorkBlockCarriesCountersBothWaysAndCallsInOrder) {
  // Counters and have bits travel from the copy to the record, names and priorities from the
  // record to the copy. With one piece done 262144 - 65536 = 196608 bytes are left, and the 500
  // bytes of this second raise the downloaded figure from 1000 to 1500.
  TorrentRec& t = AddRecord(1, kStateDownloading);
  t.Swarm.AnnounceDownloaded = 1000;
  Sync();
  NetTorrentRec* n = Copy(1);
  n->FilesInfo.PiecesHave = 1;
  n->FilesInfo.WantedPiecesHave = 1;
  n->FilesInfo.HaveBytes = kPieceLen;
  n->FilesInfo.Map.HaveBits[0] = 0x80;
  n->FilesInfo.Map.Files[0].DoneBytes = kPieceLen;
  n->FilesInfo.Map.Files[0].Allocated = 1;
  n->SessionDown = 500;
  n->SessionUp = 20;
  Record(1).FilesInfo.Map.Files[0].Priority = 2;
  Record(1).Name = "renamed";
  calls.clear();
  // Puts the choker's turn in this sync, which is why PeerUpload_RunChoker closes the expected
  // list. In another phase it would be absent.
  ChokeRound = 0;
  Sync();

  const TorrentRec& r = Record(1);
  EXPECT_EQ(r.FilesInfo.PiecesHave, 1);
  EXPECT_EQ(r.FilesInfo.WantedPiecesHave, 1);
  EXPECT_EQ(r.FilesInfo.HaveBytes, kPieceLen);
  EXPECT_EQ(r.FilesInfo.Map.HaveBits[0], 0x80);
  EXPECT_EQ(r.FilesInfo.Map.Files[0].DoneBytes, kPieceLen);
  EXPECT_EQ(r.FilesInfo.Map.Files[0].Allocated, 1);
  EXPECT_EQ(Copy(1)->FilesInfo.Map.Files[0].Priority, 2);
  EXPECT_EQ(Copy(1)->Name, "renamed");
  EXPECT_EQ(r.Swarm.AnnounceLeft, int64_t(3) * kPieceLen);
  EXPECT_EQ(r.Swarm.AnnounceDownloaded, 1500);
  EXPECT_EQ(r.Swarm.AnnounceUploaded, 20);
  EXPECT_EQ(Calls(1), (std::vector<std::string>{"Peer_PublishStats", "Peer_ComputeAvailability",
                                                "PeerDownload_UpdateRequestLimits", "Peer_PruneConnections",
                                                "PeerDownload_CheckRequestTimeouts", "PeerUpload_ConnectLeechers",
                                                "Peer_DisconnectClosedOutgoing", "PeerUpload_RunChoker"}));

  // A second is added to the announce counters only once.
  Copy(1)->FilesInfo.Map.Files[0].Priority = 0;
  // No new bytes have come in since, so the figure must stay at 1500 and not grow to 2000. The
  // priority zeroed in the copy must be overwritten from the record.
  Sync();
  EXPECT_EQ(Record(1).Swarm.AnnounceDownloaded, 1500);
  EXPECT_EQ(Copy(1)->FilesInfo.Map.Files[0].Priority, 2) << "priorities come from the list";
}

// A candidate counts as known if address and port match, or if it comes with port 0 and its peer
// id matches at the same address. A known peer has its failed connects cleared; any other
// candidate marked new becomes a peer, and one not marked new does neither. The waiting list is
// emptied in every case.
TEST_F(NetTorrents, NewCandidatesMatchKnownPeersByPortOrThroughThePeerId) {
  struct Case {
    const char* name;
    uint16_t port;
    const char* peer_id;
    uint8_t is_new;
    bool retried;  // the known peer gets a fresh chance
    bool adds_peer;
  } cases[] = {
      {"same port", 6881, "", 1, true, false},
      {"port 0, same peer id", 0, "-AB1234-xyz", 1, true, false},
      {"port 0, no peer id", 0, "", 1, false, true},
      {"port 0, other peer id", 0, "-ZZ0000-abc", 1, false, true},
      {"other port, same peer id", 7000, "-AB1234-xyz", 1, false, true},
      {"not new, unknown", 7001, "", 0, false, false},
      {"not new, same port", 6881, "", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddRecord(1, kStateDownloading);
    Sync();
    NetTorrentRec* n = Copy(1);
    PeerRec& known = AddPeer(*n, "127.0.0.5", 6881);
    known.PeerIdText = "-AB1234-xyz";
    known.FailedConnects = 3;
    // A decoy with the same id and port 0 but another address. If ids were matched without looking
    // at the address, this peer could be taken for the known one.
    AddPeer(*n, "127.0.0.6", 0).PeerIdText = "-AB1234-xyz";  // same id, other address

    TorrentRec& t = Record(1);
    PeerCandidateRec cand;
    cand.IpText = "127.0.0.5";
    cand.Ip = Net_IpToLong(cand.IpText);
    cand.Port = c.port;
    cand.PeerIdText = c.peer_id;
    cand.IsNew = c.is_new;
    t.Swarm.PeerCandidates.push_back(cand);
    t.Swarm.NewCandidates = 1;
    Sync();

    EXPECT_EQ(Copy(1)->Peers.size(), c.adds_peer ? 3u : 2u);
    // The front entry is the known peer, added first. A count back at 0 shows the fresh chance; 3
    // shows that the candidate was not matched to it.
    EXPECT_EQ(Copy(1)->Peers.Items.front().FailedConnects, c.retried ? 0 : 3);
    if (c.adds_peer) {
      EXPECT_EQ(Copy(1)->Peers.Items.back().Ip, cand.Ip);
      EXPECT_EQ(Copy(1)->Peers.Items.back().Port, c.port);
    }
    EXPECT_TRUE(Record(1).Swarm.PeerCandidates.empty());
    EXPECT_EQ(Record(1).Swarm.NewCandidates, 0);
  }
}

TEST_F(NetTorrents, PortStatusFollowsActiveTorrentsAndIncomingPeers) {
  Sync();
  EXPECT_EQ(CoreState.PortStatus.load(), 0);

  AddRecord(1, kStateSeeding);
  Sync();
  Sync();
  EXPECT_EQ(CoreState.PortStatus.load(), 1);

  AddPeer(*Copy(1), "127.0.0.2", 6881, kConnA, kConnOutgoing);
  Sync();
  EXPECT_EQ(CoreState.PortStatus.load(), 1) << "outgoing peers say nothing of the port";
  // AddPeer sets only the kind of the connection, so the incoming flag is added by hand.
  AddPeer(*Copy(1), "127.0.0.3", 6881, kConnB, kConnIncoming).Flags |= kPeerIncoming;
  Sync();
  EXPECT_EQ(CoreState.PortStatus.load(), 2);

  // The sync moves the status between 0, 1 and 2 but must leave 3 alone, even with an incoming
  // peer present that would otherwise give 2.
  CoreState.PortStatus = 3;  // no listening port
  Sync();
  EXPECT_EQ(CoreState.PortStatus.load(), 3);
}

TEST_F(NetTorrents, ChokerRunsInTheFirstSyncAndThenEveryEleventh) {
  AddRecord(1, kStateSeeding);
  // Peer_AddNetTorrent takes the record under the list's cursor. Making the copy beforehand lets
  // the first Sync already step it, so that second 1 is counted.
  Torrents.Cursor = Torrents.Items.begin();
  Peer_AddNetTorrent(ctx);  // the copy is there when the thread starts
  ASSERT_EQ(ctx.Torrents.size(), 1u);

  std::vector<int> runs;
  for (int s = 1; s <= 34; ++s) {
    calls.clear();
    Sync();
    if (Count("PeerUpload_RunChoker", 1) == 1) runs.push_back(s);
  }
  // One run and then ten seconds without: 1 + 11 = 12, then 23 and 34. The 34 seconds cover three
  // full rounds and so show that the interval does not drift.
  EXPECT_EQ(runs, (std::vector<int>{1, 12, 23, 34}));
}

// The share is MaxConnect divided by the number of active downloads, rounded down and never below
// 2. So 100 over three is 33, while 3 over two would be 1 and is raised to 2. Seeds, paused and
// queued torrents do not count, but a queued one that is forced does. Without any active download
// the share is 2.
TEST_F(NetTorrents, ConnectionShareSplitsMaxConnectOverActiveDownloads) {
  struct Case {
    uint16_t max_connect;
    std::vector<std::pair<uint8_t, uint8_t>> torrents;  // state, flags
    uint16_t share;
  } cases[] = {
      {100, {{kStateDownloading, 0}, {kStateDownloading, 0}, {kStateDownloading, 0}}, 33},
      {100, {{kStateDownloading, 0}, {kStateDownloading, kFlagQueued}, {kStateSeeding, 0}}, 100},
      {100, {{kStateDownloading, kFlagQueued | kFlagForced}, {kStatePaused, 0}}, 100},
      {100, {{kStateSeeding, 0}}, 2},
      {3, {{kStateDownloading, 0}, {kStateDownloading, 0}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_connect);
    Reset();
    ctx.Settings.MaxConnect = c.max_connect;
    int id = 0;
    for (auto [state, flags] : c.torrents) AddRecord(++id, state, flags);
    Sync();
    EXPECT_EQ(ctx.TorrentConnShare, c.share);
  }
}

// --- published figures ----------------------------------------------------------------

TEST_F(NetTorrents, ProgressPerMilleOfCopiesInStatesOneAndTwo) {
  // The figure is 1000 times the pieces had, divided by those wanted, with the fraction cut: 2 of
  // 3 is 666.67 and gives 666. A wanted count of 0 or below gives 0. Paused and stopped torrents
  // keep their old 77.
  struct Case {
    uint8_t state;
    int32_t wanted, have;
    uint16_t expected;
  } cases[] = {
      {kStateDownloading, 4, 0, 0},   {kStateDownloading, 0, 3, 0},  // 1000 / 0: not finite
      {kStateDownloading, 3, 2, 666}, {kStateDownloading, 3, 1, 333}, {kStateSeeding, 4, 4, 1000},
      {kStateDownloading, -1, 2, 0},  {kStatePaused, 4, 2, 77},       {kStateStopped, 4, 2, 77},
  };
  int id = 0;
  for (const Case& c : cases) {
    TorrentRec& t = AddRecord(++id, c.state);
    t.FilesInfo.WantedPieces = c.wanted;
    t.FilesInfo.WantedPiecesHave = c.have;
  }
  Sync();
  id = 0;
  // AddRecord appends one progress row per record, so rows and cases run in step; the key
  // comparison confirms it.
  auto p = ProgressList.begin();
  for (const Case& c : cases) {
    SCOPED_TRACE(++id);
    EXPECT_EQ(p->TorrentKey, KeyOf(id));
    EXPECT_EQ(p->ProgressPerMille, c.expected);
    ++p;
  }
}

TEST_F(NetTorrents, ProgressWaitsWhileItsListIsBusy) {
  // Two of four pieces would give 500. While the list is locked elsewhere the sync goes on without
  // it and the row keeps 77; the next sync makes up for it.
  AddRecord(1, kStateDownloading).FilesInfo.WantedPiecesHave = 2;
  {
    ForeignHolder busy(ProgressListMutex);
    Sync();
  }
  EXPECT_EQ(ProgressList.front().ProgressPerMille, 77);
  Sync();
  EXPECT_EQ(ProgressList.front().ProgressPerMille, 500);
}

TEST_F(NetTorrents, TrafficFiguresArePublishedOncePerSync) {
  GlobalDownLimit = 204800;
  GlobalUpLimit = 102400;
  ctx.RawBytesIn = 5000;
  ctx.RawBytesOut = 300;
  CoreState.PendingDownBytes = 1000;
  // Raw byte counts move to the shared side and are zeroed in the context, so the next second
  // cannot add them again. Speed and loop rate are averages of the seconds so far: 1000 and then 0
  // give 500, and 8 and then 4 give 6.
  Sync(8);
  EXPECT_EQ(ctx.DownLimit, 204800);
  EXPECT_EQ(ctx.UpLimit, 102400);
  EXPECT_EQ(CoreState.PendingRawInBytes.load(), 5000);
  EXPECT_EQ(CoreState.PendingRawOutBytes.load(), 300);
  EXPECT_EQ(ctx.RawBytesIn, 0);
  EXPECT_EQ(ctx.RawBytesOut, 0);
  EXPECT_EQ(CoreState.PayloadDownSpeed.load(), 1000);
  EXPECT_EQ(CoreState.NetLoopRate.load(), 8);

  CoreState.PendingDownBytes = 0;  // the GUI side took the second
  Sync(4);
  EXPECT_EQ(CoreState.PayloadDownSpeed.load(), 500);
  EXPECT_EQ(CoreState.NetLoopRate.load(), 6);
}

TEST_F(NetTorrents, WithoutTheListLockNothingIsDoneButTheCountersKeep) {
  AddRecord(1, kStateDownloading);
  ctx.RawBytesIn = 700;
  ctx.TorrentConnShare = 9;
  CoreState.PortStatus = 1;
  // Set to a value in the middle of the round, so that both a skipped second (still 4) and a
  // counted one (5) can be told apart.
  ChokeRound = 4;
  {
    ForeignHolder busy(TorrentListMutex);
    const auto start = std::chrono::steady_clock::now();
    Sync(8);
    // The sync waits for the lock for a while and then gives the second up; it does not return at
    // once. The lower bound checks that wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  }
  EXPECT_TRUE(ctx.Torrents.empty());
  EXPECT_EQ(ChokeRound, 4);
  EXPECT_EQ(ctx.RawBytesIn, 700);
  EXPECT_EQ(CoreState.PendingRawInBytes.load(), 0);
  EXPECT_EQ(CoreState.NetLoopRate.load(), 0);
  EXPECT_EQ(ctx.TorrentConnShare, 9);
  EXPECT_EQ(CoreState.PortStatus.load(), 1);

  Sync(8);
  EXPECT_EQ(ctx.Torrents.size(), 1u);
  EXPECT_EQ(ChokeRound, 5);
  // The 700 bytes stayed in the context through the failed second and are published now, so
  // traffic is delayed but not lost.
  EXPECT_EQ(CoreState.PendingRawInBytes.load(), 700);
  EXPECT_EQ(ctx.TorrentConnShare, 100);
}

// --- settings snapshot, filter and bans --------------------------------------------------

TEST_F(NetTorrents, SettingsFilterAndBansAreCopiedWhenChanged) {
  AddRecord(1, kStateSeeding);
  Sync();
  NetTorrentRec* n = Copy(1);
  PeerRec& filtered = AddPeer(*n, "127.0.0.2", 6881, kConnA, kConnOutgoing);
  PeerRec& banned = AddPeer(*n, "127.0.0.3", 6881, kConnB, kConnOutgoing);

  block.MaxConnect = 55;
  block.SettingsChanged = 1;
  // A range whose first and last address are the same, so it blocks one address only.
  block.IpFilterList.push_back(IpFilterRangeRec{Net_IpToLong("127.0.0.2"), Net_IpToLong("127.0.0.2"), "x", 0});
  block.IpFilterChanged = 1;
  block.IP_Filter = 1;
  block.BanList.push_back(BanRec{Net_IpToLong("127.0.0.3"), 1, 0});
  block.BanListChanged = 2;  // rows deleted only: nobody is dropped
  Sync();
  EXPECT_EQ(ctx.Settings.MaxConnect, 55);
  EXPECT_EQ(block.SettingsChanged, 0);
  EXPECT_EQ(block.IpFilterChanged, 0);
  EXPECT_EQ(block.BanListChanged, 0);
  ASSERT_EQ(ctx.IpFilter.size(), 1u);
  EXPECT_EQ(ctx.IpFilter[0].IpStart, Net_IpToLong("127.0.0.2"));
  EXPECT_EQ(ctx.IpFilterOn, 1);
  EXPECT_EQ(ctx.BannedIps, std::vector<int32_t>{Net_IpToLong("127.0.0.3")});
  // The filter takes effect on existing connections at once. The banned peer stays connected for
  // now, because a ban list change of 2 updates the copied list without dropping anyone.
  EXPECT_EQ(filtered.Conn, 0u);
  EXPECT_EQ(banned.Conn, kConnB);

  block.BanListChanged = 1;  // a ban was added
  Sync();
  EXPECT_EQ(banned.Conn, 0u);
  EXPECT_EQ(ctx.Connections, 0);
  EXPECT_EQ(n->Peers.size(), 2u) << "peer records stay";
}

TEST_F(NetTorrents, LocalRangesAreMarkedAgainOnlyWhenTheyChanged) {
  AddRecord(1, kStateSeeding);
  Sync();
  PeerRec& p = AddPeer(*Copy(1), "127.0.0.2", 6881);
  block.PeerSettings.LocalPeer.On = 1;
  block.PeerSettings.LocalPeer.Percent = 50;
  block.PeerSettings.LocalPeer.Ranges.push_back(
      LocalRangeRec{"lan", Net_IpToLong("127.0.0.1"), Net_IpToLong("127.0.0.9")});
  block.PeerSettings.LocalPeer.Changed = 1;  // waits for the settings themselves
  Sync();
  EXPECT_EQ(p.Flags & kPeerLocal, 0u);
  EXPECT_EQ(block.PeerSettings.LocalPeer.Changed, 1);

  block.SettingsChanged = 1;
  Sync();
  EXPECT_EQ(block.PeerSettings.LocalPeer.Changed, 0);
  EXPECT_EQ(p.Flags & kPeerLocal, kPeerLocal);
}

TEST_F(NetTorrents, BusySettingsKeepTheirChangeFlags) {
  block.MaxConnect = 55;
  block.SettingsChanged = 1;
  block.BanList.push_back(BanRec{Net_IpToLong("127.0.0.3"), 1, 0});
  block.BanListChanged = 1;
  {
    // The sync cannot read the block while this is held. It has to leave both flags raised, since
    // clearing them without copying would lose the change for good.
    ForeignHolder busy(block.SettingsMutex);
    Sync();
  }
  EXPECT_EQ(ctx.Settings.MaxConnect, 100);
  EXPECT_TRUE(ctx.BannedIps.empty());
  EXPECT_EQ(block.SettingsChanged, 1);
  EXPECT_EQ(block.BanListChanged, 1);
  Sync();
  EXPECT_EQ(ctx.Settings.MaxConnect, 55);
  EXPECT_EQ(ctx.BannedIps.size(), 1u);
}

TEST_F(NetTorrents, IdleCacheEntriesAndHandedOverFilesGo) {
  AddRecord(1, kStateSeeding);
  Sync();
  NetTorrentRec* n = Copy(1);
  // Values on both sides of the limit: an entry unused for 59 seconds stays, one unused for 60
  // goes. The age doubles as the piece index so the survivors can be named afterwards.
  for (int32_t age : {0, 59, 60, 61}) {
    PieceCacheRec& c = n->PieceCache.emplace_back();
    c.PieceIndex = age;
    c.LastUse = ctx.Now - age;
    c.Data.reset(new uint8_t[kPieceLen + 2]);
  }
  ctx.FilesToClose.emplace_back();
  Sync();
  std::vector<int32_t> kept;
  for (const PieceCacheRec& c : n->PieceCache) kept.push_back(c.PieceIndex);
  EXPECT_EQ(kept, (std::vector<int32_t>{0, 59}));
  EXPECT_TRUE(ctx.FilesToClose.empty());
}

// --- the I/O pass -----------------------------------------------------------------------

TEST_F(NetTorrents, PauseAllStopsDownloadStepsOnly) {
  AddRecord(1, kStateDownloading);
  AddRecord(2, kStateSeeding);
  AddRecord(3, kStateDownloading, kFlagQueued);
  AddRecord(4, kStateStopped);
  Sync();
  ASSERT_EQ(ctx.Torrents.size(), 4u);
  NetTorrentRec* seed = Copy(2);
  AddPeer(*seed, "127.0.0.2", 6881, kConnA, kConnIncoming);
  // Peer_SendSimpleMessage writes to the peer under the two cursors, so both are aimed at the
  // seed's peer first. The keep-alive is queued once and must arrive once: four zero bytes, a
  // length of 0 and nothing after it.
  seed->Peers.Cursor = seed->Peers.begin();
  ctx.Torrents.Cursor = std::next(ctx.Torrents.begin());
  Peer_SendSimpleMessage(ctx, kSimpleKeepAlive);

  struct Case {
    int8_t pause_all;
    int32_t peak;
    int steps;
  } cases[] = {{1, 0, 0}, {0, 0, 6}, {0, 2621440, 18}, {1, 2621440, 0}};
  // The number of download steps in a pass grows with the torrent's peak rate, from 6 at 0 to 18
  // at 2621440. PauseAll brings it to 0 at any rate. The seeding, queued and stopped copies get no
  // step in any case.
  std::vector<uint8_t> buffer(kNetReceiveBufferSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.pause_all) << " " << c.peak);
    pause_all = c.pause_all;
    Copy(1)->PeakDownRate = c.peak;
    calls.clear();
    Peer_RunIoRound(ctx, buffer.data());
    EXPECT_EQ(Count("PeerDownload_Step", 1), c.steps);
    EXPECT_EQ(Count("PeerDownload_Step"), c.steps) << "only the active downloading copy";
  }
  EXPECT_EQ(sent[kConnA], (Bytes{0, 0, 0, 0})) << "sending went on under PauseAll";
}

TEST_F(NetTorrents, IoPassReportsWorkOnlyWhileSomethingIsLeftToSend) {
  std::vector<uint8_t> buffer(kNetReceiveBufferSize);
  EXPECT_EQ(Peer_RunIoRound(ctx, buffer.data()), 0) << "empty table";

  AddRecord(1, kStateSeeding);
  Sync();
  NetTorrentRec* n = Copy(1);
  AddPeer(*n, "127.0.0.2", 6881, kConnA, kConnIncoming);
  ctx.Torrents.Cursor = ctx.Torrents.begin();
  n->Peers.Cursor = n->Peers.begin();
  Peer_SendSimpleMessage(ctx, kSimpleKeepAlive);
  // The one queued message is sent completely, so nothing is left and the pass reports 0. The
  // caller can then treat it as idle.
  EXPECT_EQ(Peer_RunIoRound(ctx, buffer.data()), 0) << "the queue was emptied";
  EXPECT_EQ(sent[kConnA].size(), 4u);
  EXPECT_EQ(IoRoundPos, 0);
}

// --- timers ------------------------------------------------------------------------------

TEST_F(NetTorrents, TimersSendKeepAlivesDropIdleIncomingAndGiveUpOldRequests) {
  AddRecord(1, kStateDownloading);
  Sync();
  NetTorrentRec* n = Copy(1);
  PeerRec& out = AddPeer(*n, "127.0.0.2", 6881, kConnA, kConnOutgoing);
  PeerRec& in = AddPeer(*n, "127.0.0.3", 6881, kConnB, kConnIncoming);
  // Both are two seconds short of their limits, and the timers are advanced by 2 below: 58 + 2 =
  // 60 queues a keep-alive to the outgoing peer, and 118 + 2 = 120 drops the incoming one.
  out.IdleSeconds = 58;
  in.IdleSeconds = 118;
  out.Outstanding = 2;
  out.Penalty = 99;

  PieceInProgressRec& piece = n->PiecesInProgress.emplace_back();
  piece.PieceIndex = 1;
  piece.PieceSize = kPieceLen;
  piece.Buffer.reset(new uint8_t[kPieceLen]());
  for (int32_t b = 0; b < 4; ++b) {
    BlockRec& blk = piece.Blocks.emplace_back();
    blk.Begin = b * 16384;
    blk.Length = 16384;
    blk.Data = piece.Buffer.get() + blk.Begin;
  }
  // Requests one to three have been sent, which matches the torrent's count of 3. Giving up the
  // first lowers the torrent to 2 and the peer from 2 to 1, and adds 1 to the penalty, 99 to 100.
  // The two still out are averaged: (20 + 40) / 2 = 30. The unsent one takes no part.
  piece.Blocks[0].Requester = kConnA;  // 70 s out: given up
  piece.Blocks[0].SentTime = ctx.Now - 70;
  piece.Blocks[0].QueuedTime = ctx.Now - 71;
  piece.Blocks[1].Requester = kConnA;  // 20 s and 40 s out: averaged
  piece.Blocks[1].SentTime = ctx.Now - 20;
  piece.Blocks[2].Requester = kConnA;
  piece.Blocks[2].SentTime = ctx.Now - 40;
  piece.Blocks[3].Requester = kConnA;  // queued, not sent yet
  n->OutstandingRequests = 3;

  Peer_AdvanceTimers(2, ctx);
  EXPECT_EQ(out.IdleSeconds, 0) << "60 s idle: a keep-alive was queued";
  EXPECT_EQ(out.SilentSeconds, 2);
  EXPECT_EQ(in.Conn, 0u) << "an incoming peer silent for 120 s goes";
  EXPECT_EQ(piece.Blocks[0].Requester, 0u);
  EXPECT_EQ(piece.Blocks[0].SentTime, 0);
  EXPECT_EQ(piece.Blocks[0].QueuedTime, 0);
  EXPECT_EQ(piece.Blocks[1].Requester, kConnA);
  EXPECT_EQ(n->OutstandingRequests, 2);
  EXPECT_EQ(out.Outstanding, 1);
  EXPECT_EQ(out.Penalty, 100);
  EXPECT_EQ(out.AvgRequestAge, 30);
  // The cancel first, then the keep-alive.
  ASSERT_EQ(out.SendQueue.size(), 2u);
  const Bytes cancel(out.SendQueue.front().Buffer.get(), out.SendQueue.front().Buffer.get() + 17);
  // A cancel message: length 13, the message id, then piece 1, offset 0 and length 16384 as three
  // big-endian numbers. It must name exactly the block given up.
  EXPECT_EQ(cancel, (Bytes{0, 0, 0, 13, kMsgCancel, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0}));
  EXPECT_EQ(out.SendQueue.back().Length, 4);
  EXPECT_EQ(Count("PeerDownload_ExpireHashVotes", 1), 1);

  piece.Blocks[1].SentTime = ctx.Now - 10;  // penalty stays at its cap
  piece.Blocks[1].Requester = kConnA;
  piece.Blocks[2].Requester = 0;
  // The timer call gets the elapsed seconds as an argument but measures request ages against Now,
  // so the test moves Now itself. The one request still out was 10 seconds old and is now 11,
  // which is the new average.
  ctx.Now += 1;
  Peer_AdvanceTimers(1, ctx);
  EXPECT_EQ(out.Penalty, 100);
  EXPECT_EQ(out.AvgRequestAge, 11);
}

// --- limits ---------------------------------------------------------------------------------

TEST_F(NetTorrents, SendChunkFollowsTheDecidingUploadLimit) {
  // A global limit below 131072 decides; at 131072 or with none, the torrent's own does. The
  // deciding limit gives 1024 bytes below 65536 and 8192 from there on, and no limit gives 16384.
  // While downloading, a second size from the download rate applies and the smaller one wins: a
  // limit of 100000 gives 8192, a rate of 2000000 gives 16384, so 8192 is used.
  struct Case {
    int32_t global_up, torrent_up;
    uint8_t state;
    int32_t down_rate;
    int32_t chunk;
  } cases[] = {
      {0, 0, kStateSeeding, 0, 16384},              // no limit at all
      {100000, 0, kStateSeeding, 0, 8192},
      {131072, 0, kStateSeeding, 0, 16384},         // global too high: the torrent's own (none)
      {131072, 50000, kStateSeeding, 0, 1024},
      {131071, 50000, kStateSeeding, 0, 8192},
      {65535, 0, kStateSeeding, 0, 1024},
      {65536, 0, kStateSeeding, 0, 8192},
      {0, 100000, kStateSeeding, 0, 8192},
      {0, 0, kStateDownloading, 0, 1024},           // the download ladder
      {0, 0, kStateDownloading, 131073, 4096},
      {0, 0, kStateDownloading, 262145, 8192},
      {0, 0, kStateDownloading, 1048577, 16384},
      {100000, 0, kStateDownloading, 2000000, 8192},  // only ever lowers
      {0, 0, kStatePaused, 0, 16384},
  };
  TorrentRec& t = AddRecord(1, kStateSeeding);
  t.Stats.DownLimit = 30720;
  Torrents.Cursor = Torrents.Items.begin();
  Peer_AddNetTorrent(ctx);
  NetTorrentRec* n = Copy(1);
  ASSERT_NE(n, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.global_up << " " << c.torrent_up << " " << int(c.state) << " "
                                    << c.down_rate);
    ctx.UpLimit = c.global_up;
    t.Stats.UpLimit = c.torrent_up;
    // State and rate are set on the copy by hand, so one record serves all cases. The limits are
    // read from the record instead, which is why the torrent's limit is written there.
    n->State = c.state;
    n->DownRate = c.down_rate;
    Peer_UpdateTorrentLimits(ctx);
    EXPECT_EQ(n->SendChunk, c.chunk);
    EXPECT_EQ(n->UpLimit, c.torrent_up);
    EXPECT_EQ(n->DownLimit, 30720);
  }
}

TEST_F(NetTorrents, CacheSizeAndPiecesInProgressByPieceLength) {
  // Each step includes its upper edge: 65536 still gets 100 cached pieces, 65537 gets 64. The
  // cache shrinks as pieces grow, but the pieces in progress do not fall evenly: they rise from 50
  // to 64 just past 524288.
  struct Case {
    int32_t piece_length, cache, in_progress;
  } cases[] = {
      {16384, 100, 180},   {65536, 100, 180},  {65537, 64, 100},     {131072, 64, 100},  {262144, 32, 70},
      {524288, 16, 50},    {524289, 8, 64},    {1048576, 8, 64},     {1048577, 2, 16},   {4194304, 2, 16},
      {8388608, 1, 8},     {16777216, 1, 4},   {33554432, 1, 2},     {33554433, 1, 1},   {268435456, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece_length);
    int32_t cache = 0, in_progress = 0;
    Peer_CacheLimitsFor(c.piece_length, cache, in_progress);
    EXPECT_EQ(cache, c.cache);
    EXPECT_EQ(in_progress, c.in_progress);
  }
  // A copy takes them from its piece length.
  AddRecord(1, kStateSeeding).Meta.PieceLength = 65537;
  Sync();
  EXPECT_EQ(Copy(1)->PieceCacheMax, 64);
  EXPECT_EQ(Copy(1)->MaxPiecesInProgress, 100);
}

// --- the end of the thread ----------------------------------------------------------------

TEST_F(NetTorrents, AtExitListedCopiesAreSavedAndStoppedKeepingTheListSide) {
  AddRecord(1, kStateDownloading);
  AddRecord(2, kStateSeeding);
  AddRecord(3, kStateStopped);
  Sync();
  ASSERT_EQ(ctx.Torrents.size(), 3u);
  // Leaves a copy without a record. At exit only copies whose record is still listed are saved and
  // stopped, so torrent 2 must have no calls at all.
  Torrents.Remove(KeyOf(2));
  calls.clear();
  {
    // Net_SaveAndStopTorrents works on the list and is called with the mutex already held, unlike
    // Sync, which is called without it and takes it by itself.
    std::lock_guard<Mutex> lock(TorrentListMutex);
    Net_SaveAndStopTorrents(ctx);
  }
  EXPECT_EQ(Calls(1), (std::vector<std::string>{"SavePiece_SaveBestPeers", "Peer_StopTorrent 1 1"}));
  EXPECT_TRUE(Calls(2).empty());
  EXPECT_EQ(Calls(3), (std::vector<std::string>{"SavePiece_SaveBestPeers", "Peer_StopTorrent 1 1"}));
}

// A piece verified after the last step must reach the saved record when the
// torrent stops and when the program ends, or it is fetched again.
TEST_F(NetTorrents, PiecesVerifiedSinceTheLastStepReachTheRecordAtStopAndAtExit) {
  for (int at_exit = 0; at_exit <= 1; ++at_exit) {
    SCOPED_TRACE(at_exit ? "at exit" : "user stop");
    // A full rebuild between the rounds, not just Reset, so that the exit round starts from fresh
    // hooks and nothing remains of the user stop.
    TearDown();
    SetUp();
    AddRecord(1, kStateDownloading);
    Sync();
    NetTorrentRec* n = Copy(1);
    ASSERT_NE(n, nullptr);
    // Plays a piece verified between two steps: bit, counters and file figures are changed in the
    // copy alone. The record learns of them only if the stop or the exit carries them over.
    Torrent_SetPieceBit(n->FilesInfo.Map.HaveBits, 2, 1);
    n->FilesInfo.PiecesHave = 1;
    n->FilesInfo.WantedPiecesHave = 1;
    n->FilesInfo.HaveBytes = kPieceLen;
    n->FilesInfo.Map.Files[0].DoneBytes = kPieceLen;
    n->FilesInfo.Map.Files[0].Allocated = 1;
    if (at_exit) {
      std::lock_guard<Mutex> lock(TorrentListMutex);
      Net_SaveAndStopTorrents(ctx);
    } else {
      Record(1).State = kStateStopped;
      Sync();
    }
    const TorrentRec& t = Record(1);
    EXPECT_EQ(Torrent_GetPieceBit(t.FilesInfo.Map.HaveBits, 2), 1);
    EXPECT_EQ(t.FilesInfo.PiecesHave, 1);
    EXPECT_EQ(t.FilesInfo.WantedPiecesHave, 1);
    EXPECT_EQ(t.FilesInfo.HaveBytes, kPieceLen);
    EXPECT_EQ(t.FilesInfo.Map.Files[0].DoneBytes, kPieceLen);
    EXPECT_EQ(t.FilesInfo.Map.Files[0].Allocated, 1);
  }
}

TEST_F(NetTorrents, FindSelectsTheCopy) {
  AddRecord(1, kStateSeeding);
  AddRecord(2, kStateSeeding);
  Sync();
  // Starts with nothing selected, so that finding torrent 2 must move the cursor to it. The later
  // miss has to return null without moving it, since callers go on working on the selected
  // torrent.
  ctx.Torrents.Cursor = ctx.Torrents.end();
  NetTorrentRec* n = Net_FindTorrent(ctx, KeyOf(2));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(ctx.Torrent(), n);
  EXPECT_EQ(Net_FindTorrent(ctx, KeyOf(9)), nullptr);
  EXPECT_EQ(ctx.Torrent(), n) << "a miss leaves the cursor";
  // Removing a key that has no copy must do nothing; both copies are still there.
  Peer_RemoveNetTorrent(KeyOf(9), ctx);
  EXPECT_EQ(ctx.Torrents.size(), 2u);
}

}  // namespace
