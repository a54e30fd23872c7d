// Stopping, restarting and completing a network copy: peers, pending
// connects, cached data, open files and the figures of the list record.
#include <gtest/gtest.h>

#include <cstring>

#include "PeerFixture.h"
#include "core/ConnectPump.h"
#include "tests/test_util.h"
#include "transfer/Peer_Torrent.h"

namespace {

using namespace vktest;

// Entries under this key belong to another torrent and have to survive whatever is done to t.
constexpr const char* kOtherKey = "ffffffffffffffffffffffffffffffffffffffff";

// A wait of zero time asks about the handle without blocking; the tests take 0 as still open. The
// checks have to follow the stop directly, since a handle created in between could reuse a closed
// value.
bool EventOpen(plat::NetEvent e) { return plat::NetEvent_Wait(e, 0) == 0; }
// Setting the mode works only while the socket exists. The call also leaves the socket
// non-blocking, which does not matter to these tests.
bool ConnOpen(plat::NetConn c) { return plat::Conn_SetNonBlocking(c, true); }

// t and its peers are the network side, record the list entry that a stop writes its figures to.
// The connect lists are global, so they are cleared around the tests to keep entries from reaching
// the next one.
struct PeerStop : PeerFixture {
  vk::TorrentRec record;
  std::string folder;

  void SetUp() override {
    PeerFixture::SetUp();
    vk::NetShared.ConnectingList.clear();
    record.Meta.InfoHashHex = t->Key;
    record.State = vk::kStateDownloading;
    p->Status = 1;
  }
  void TearDown() override {
    vk::NetShared.ConnectRequestList.clear();
    vk::NetShared.ConnectingList.clear();
    vk::NetShared.ConnectedList.clear();
    PeerFixture::TearDown();
  }
  // A data file of the copy, open for writing, and an open piece-state file.
  void OpenFiles(const std::string& scratch) {
    folder = ScratchDir(scratch);
    // The spare element gets no file, so an open copy has three handles: two data files and the
    // piece-state file. That is the 3 expected in FilesToClose.
    t->FilesInfo.Map.Files.resize(3);  // two files and the spare element
    for (int k = 0; k < 2; ++k) {
      vk::FileRec& f = t->FilesInfo.Map.Files[k];
      f.Path = "f" + std::to_string(k);
      ASSERT_TRUE(f.FileHandle.open(Join(folder, f.Path), plat::OpenMode::Create));
      f.OpenForWrite = 1;
    }
    ASSERT_TRUE(t->PieceFile.File.open(Join(folder, "p.vkpm"), plat::OpenMode::Create));
  }
  // An unconnected peer keeps its default status and so is not active. A connected one goes
  // through Connect, which also raises the connection counts that a stop has to bring back to 0.
  vk::PeerRec& AddPeer(const std::string& ip, bool connected = true) {
    vk::PeerRec& q = *t->Peers.Items.emplace(t->Peers.Items.end());
    q.IpText = ip;
    q.Ip = vk::Net_IpToLong(ip);
    q.Port = 7000;
    q.Bitfield.assign(t->FilesInfo.Map.HaveBits.size(), 0);
    if (connected) {
      Connect(q, kFakeConn + t->Peers.size(), vk::kConnOutgoing);
      q.Status = 1;
    }
    return q;
  }
  // A fresh context for the next case of a table.
  void Fresh() {
    // The order matters: tear down, clear, build again. SetUp then provides t and p anew, and
    // references to peers taken before this call are dead.
    TearDown();
    ctx.Clear();
    record = vk::TorrentRec{};
    SetUp();
  }
  // Values other than the defaults, so that both a reset and a figure left alone can be seen.
  void ShowFigures() {
    record.Stats.Eta = 1234;
    record.DownRate = record.Stats.DownSpeed = 5000;
    record.UpRate = record.Stats.UpSpeed = 600;
    record.Stats.SeedsActive = 2;
    record.Stats.PeersActive = 3;
    record.Swarm.PeerRows.resize(2);
    record.PieceRows.resize(1);
  }
};

// The second argument decides about files and pieces; peers, votes, cached data and requests go in
// both runs. With 0, piece 1 stays and its block 1, asked from a peer that is gone, is freed for
// another request. With 1, the pieces go too and the open files move to ctx.FilesToClose.
TEST_F(PeerStop, AStopKeepsPiecesAndFilesForTheSaveRunWhileAnErrorClosesThem) {
  for (uint8_t close_files : {0, 1}) {
    SCOPED_TRACE(int(close_files));
    if (close_files) Fresh();
    OpenFiles("peerstop_files_" + std::to_string(close_files));
    AddPeer("10.0.0.3");
    AddPeer("10.0.0.4", false);
    ASSERT_EQ(ctx.Connections, 2);
    vk::PieceInProgressRec& piece = StartPiece(1);
    piece.Blocks[0].Received = 1;
    Ask(piece.Blocks[1], p->Conn);
    t->PieceCache.emplace_back().PieceIndex = 4;
    t->HashVotes.emplace_back().PieceIndex = 5;
    t->Endgame = 1;
    ShowFigures();

    vk::Peer_StopTorrent(ctx, close_files, 0, &record);

    EXPECT_TRUE(t->Peers.empty());
    EXPECT_EQ(t->ConnectedPeers, 0);
    EXPECT_EQ(ctx.Connections, 0);
    EXPECT_EQ(t->OutstandingRequests, 0);
    EXPECT_EQ(t->Endgame, 0);
    EXPECT_TRUE(t->PieceCache.empty());
    EXPECT_TRUE(t->HashVotes.empty());
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(t->FilesInfo.Map.Files[k].FileHandle.is_open(), close_files == 0);
      EXPECT_EQ(t->FilesInfo.Map.Files[k].OpenForWrite, close_files == 0 ? 1 : 0);
    }
    EXPECT_EQ(t->PieceFile.File.is_open(), close_files == 0);
    if (close_files == 0) {
      EXPECT_TRUE(ctx.FilesToClose.empty());
      ASSERT_EQ(t->PiecesInProgress.size(), 1u);
      // The received block stays for the save run; the asked one is free again.
      EXPECT_EQ(t->PiecesInProgress.front().Blocks[0].Received, 1);
      EXPECT_EQ(t->PiecesInProgress.front().Blocks[1].Requester, 0u);
    } else {
      // Handed over still open: the per-second driver closes them.
      ASSERT_EQ(ctx.FilesToClose.size(), 3u);
      for (const vk::FileSlot& f : ctx.FilesToClose) EXPECT_TRUE(f.is_open());
      EXPECT_TRUE(t->PiecesInProgress.empty());
    }
    // The row shows a torrent that does not run.
    EXPECT_EQ(record.Stats.Eta, -1);
    EXPECT_EQ(record.DownRate, 0);
    EXPECT_EQ(record.UpRate, 0);
    EXPECT_EQ(record.Stats.DownSpeed, 0);
    EXPECT_EQ(record.Stats.UpSpeed, 0);
    EXPECT_EQ(record.Stats.SeedsActive, 0);
    EXPECT_EQ(record.Stats.PeersActive, 0);
    EXPECT_TRUE(record.Swarm.PeerRows.empty());
    EXPECT_TRUE(record.PieceRows.empty());
  }
}

// The third argument is 1 here: the network side is stopped and the files are handed over, but
// speeds, peer counts, rows and time left stay in the record.
TEST_F(PeerStop, AStopAtProgramEndLeavesTheFiguresAsTheyWere) {
  OpenFiles("peerstop_exit");
  ShowFigures();
  vk::Peer_StopTorrent(ctx, 1, 1, &record);
  EXPECT_TRUE(t->Peers.empty());
  EXPECT_EQ(ctx.FilesToClose.size(), 3u);
  EXPECT_EQ(record.Stats.Eta, 1234);
  EXPECT_EQ(record.DownRate, 5000);
  EXPECT_EQ(record.Stats.UpSpeed, 600);
  EXPECT_EQ(record.Stats.SeedsActive, 2);
  EXPECT_EQ(record.Stats.PeersActive, 3);
  EXPECT_EQ(record.Swarm.PeerRows.size(), 2u);
  EXPECT_EQ(record.PieceRows.size(), 1u);
}

// Without a record there is nowhere to add the session bytes, so SessionDown keeps its 100, while
// peers and files are handled as in the other stops.
TEST_F(PeerStop, WithoutItsListRecordOnlyTheNetworkSideIsStopped) {
  OpenFiles("peerstop_norecord");
  t->SessionDown = 100;
  vk::Peer_StopTorrent(ctx, 1, 0, nullptr);
  EXPECT_TRUE(t->Peers.empty());
  EXPECT_EQ(ctx.FilesToClose.size(), 3u);
  EXPECT_EQ(t->SessionDown, 100);
}

// Session bytes are in the totals already and only the announce figures lack them; the active
// peers' bytes of the running second are missing from both. So Downloaded becomes 10000 + 300 =
// 10300 and AnnounceDownloaded 9000 + 500 + 300 = 9800. For uploads the sums are 2040 and 1590.
TEST_F(PeerStop, TheLastSecondsCountersReachTheListRecord) {
  // This flag governs the figures on show, not the bookkeeping, so both values must give the same
  // sums.
  for (uint8_t keep : {0, 1}) {
    SCOPED_TRACE(int(keep));
    if (keep) Fresh();
    record.Stats.Downloaded = 10000;
    record.Stats.Uploaded = 2000;
    record.Swarm.AnnounceDownloaded = 9000;
    record.Swarm.AnnounceUploaded = 1500;
    // Published last second: already in the totals, not yet announced.
    t->SessionDown = 500;
    t->SessionUp = 50;
    // Counted by the peers since then.
    p->DownBytesSec = 300;
    p->UpBytesSec = 40;
    vk::PeerRec& idle = AddPeer("10.0.0.3", false);
    idle.DownBytesSec = 9999;  // a peer that is not active counts nowhere

    vk::Peer_StopTorrent(ctx, 1, keep, &record);
    EXPECT_EQ(record.Stats.Downloaded, 10300);
    EXPECT_EQ(record.Stats.Uploaded, 2040);
    EXPECT_EQ(record.Swarm.AnnounceDownloaded, 9800);
    EXPECT_EQ(record.Swarm.AnnounceUploaded, 1590);
    // Zeroed session figures keep a later stop from adding the same bytes twice.
    EXPECT_EQ(t->SessionDown, 0);
    EXPECT_EQ(t->SessionUp, 0);
    // A second stop (a restart) has nothing left to add.
    vk::Peer_StopTorrent(ctx, 0, 0, &record);
    EXPECT_EQ(record.Stats.Downloaded, 10300);
    EXPECT_EQ(record.Swarm.AnnounceDownloaded, 9800);
  }
}

// The three lists hold connects that are asked for, under way, and done. Each gets entries of both
// torrents: those of t must go, with socket and event closed where they have them, and the other
// torrent's must stay with their handles open.
TEST_F(PeerStop, TheTorrentsPendingConnectsAreDroppedAndClosed) {
  ASSERT_TRUE(plat::Net_Init() && plat::Net_LoadEventFunctions());
  const plat::NetEvent ev_mine = plat::NetEvent_Create(), ev_done = plat::NetEvent_Create();
  const plat::NetEvent ev_other = plat::NetEvent_Create();
  const plat::NetConn conn_mine = plat::Tcp_Open(), conn_done = plat::Tcp_Open(), conn_other = plat::Tcp_Open();
  ASSERT_TRUE(ev_mine && ev_done && ev_other && conn_mine && conn_done && conn_other);
  auto& requests = vk::NetShared.ConnectRequestList;
  auto& connecting = vk::NetShared.ConnectingList;
  auto& connected = vk::NetShared.ConnectedList;
  requests = {{t->Key, "10.0.0.7", 0, 7, 1}, {kOtherKey, "10.0.0.8", 0, 8, 0}, {t->Key, "10.0.0.9", 0, 9, 0}};
  connecting = {{t->Key, "10.0.0.7", conn_mine, 7, 1000, ev_mine}, {kOtherKey, "10.0.0.8", conn_other, 8, 1000, ev_other}};
  connected = {{t->Key, "10.0.0.5", conn_done, ev_done, 5}, {kOtherKey, "10.0.0.6", 0, 0, 6}};

  vk::Peer_StopTorrent(ctx, 0, 0, &record);

  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.front().TorrentKey, kOtherKey);
  ASSERT_EQ(connecting.size(), 1u);
  EXPECT_EQ(connecting.front().TorrentKey, kOtherKey);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected.front().TorrentKey, kOtherKey);
  EXPECT_FALSE(EventOpen(ev_mine));
  EXPECT_FALSE(EventOpen(ev_done));
  EXPECT_FALSE(ConnOpen(conn_mine));
  EXPECT_FALSE(ConnOpen(conn_done));
  EXPECT_TRUE(EventOpen(ev_other));
  EXPECT_TRUE(ConnOpen(conn_other));
  // Called before TearDown, whose plain clear() knows nothing of the handles in the entries that
  // survived.
  vk::Core_EmptyConnectLists();
}

// A connection is dropped when we were interested in the peer and it is not interested in us. Of
// four connected peers only p fits, which leaves 3. The quiet peer shows that a lack of interest
// on its side is not enough by itself.
TEST_F(PeerStop, CompletionDropsThePeersWeOnlyDownloadedFromAndClosesTheFiles) {
  ASSERT_TRUE(plat::Net_Init() && plat::Net_LoadEventFunctions());
  OpenFiles("peerstop_complete");
  // p: we wanted its data and it wants nothing from us.
  p->AmInterested = 1;
  p->PeerInterested = 0;
  vk::PeerRec& both = AddPeer("10.0.0.3");
  both.AmInterested = 1;
  both.PeerInterested = 1;
  vk::PeerRec& leech = AddPeer("10.0.0.4");
  leech.PeerInterested = 1;
  vk::PeerRec& quiet = AddPeer("10.0.0.5");  // neither side interested
  vk::PeerRec& idle = AddPeer("10.0.0.6", false);
  idle.AmInterested = 1;
  // This peer keeps its connection, so its request has to be taken back by the completion itself
  // and not by a disconnect.
  Ask(StartPiece(3).Blocks[0], both.Conn);
  t->HashVotes.emplace_back().PieceIndex = 3;
  t->Endgame = 1;
  record.Stats.Eta = 50;
  const plat::NetEvent ev = plat::NetEvent_Create();
  const plat::NetConn conn = plat::Tcp_Open();
  ASSERT_TRUE(ev && conn);
  auto& requests = vk::NetShared.ConnectRequestList;
  auto& connecting = vk::NetShared.ConnectingList;
  auto& connected = vk::NetShared.ConnectedList;
  requests = {{t->Key, "10.0.0.7", 0, 7, 1}, {kOtherKey, "10.0.0.8", 0, 8, 0}};
  connecting = {{t->Key, "10.0.0.7", conn, 7, 1000, ev}};
  connected = {{t->Key, "10.0.0.9", 0, 0, 9}, {kOtherKey, "10.0.0.6", 0, 0, 6}};

  vk::Peer_OnTorrentCompleted(ctx, record);

  EXPECT_EQ(p->Conn, 0u);
  EXPECT_NE(both.Conn, 0u);
  EXPECT_NE(leech.Conn, 0u);
  EXPECT_NE(quiet.Conn, 0u);
  EXPECT_EQ(t->Peers.size(), 5u);  // records stay in the list
  EXPECT_EQ(t->ConnectedPeers, 3);
  // This includes the unconnected peer, whose interest was set as well.
  for (const vk::PeerRec& q : t->Peers.Items) {
    EXPECT_EQ(q.AmInterested, 0);
    EXPECT_EQ(q.Outstanding, 0);
  }
  EXPECT_TRUE(t->PiecesInProgress.empty());
  EXPECT_EQ(t->OutstandingRequests, 0);
  EXPECT_TRUE(t->HashVotes.empty());
  EXPECT_EQ(t->Endgame, 0);
  EXPECT_EQ(record.Stats.Eta, -1);
  for (int k = 0; k < 2; ++k) {
    EXPECT_FALSE(t->FilesInfo.Map.Files[k].FileHandle.is_open());
    EXPECT_EQ(t->FilesInfo.Map.Files[k].OpenForWrite, 0);
  }
  EXPECT_EQ(ctx.FilesToClose.size(), 2u);
  // The piece-state file stays: it serves the uploads.
  EXPECT_TRUE(t->PieceFile.File.is_open());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.front().TorrentKey, kOtherKey);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected.front().TorrentKey, kOtherKey);
  // A connect in progress is left to finish (and then finds no request).
  ASSERT_EQ(connecting.size(), 1u);
  EXPECT_TRUE(EventOpen(ev));
  vk::Core_EmptyConnectLists();
}

// The restart drops the current peers and rebuilds the state from the record. Saved pieces move:
// the record's list is empty afterwards, and piece 9 in t is replaced, not joined. Saved peers are
// copied: both stay in the record, and each gives a peer and a connect request.
TEST_F(PeerStop, ARestartBringsBackTheSavedPiecesAndPeers) {
  ctx.Settings.PeerSettings.Pex = 0;
  t->SaveFlags = 1;
  t->UpUsed = 100;
  t->DownUsed = 200;
  t->SavedPartialPieces.push_back({9, 1000, {1}});  // left from the last session
  // An entry is piece index, size and block mask: {1} marks block 0, {3} marks blocks 0 and 1.
  record.SavedPieces = {{2, kPieceLength, {1}}, {4, kPieceLength, {3}}};
  vk::SavedPeerRec a, b;
  a.Ip = vk::Net_IpToLong("10.1.0.1");
  a.Port = 5001;
  a.PeerIdLength = 20;
  // A peer id is 20 raw bytes without a terminator, so its length is stored beside it. The second
  // peer is saved without one.
  std::memcpy(a.PeerId.data(), "-qB4250-012345678901", 20);
  b.Ip = vk::Net_IpToLong("10.1.0.2");
  b.Port = 5002;
  record.SavedPeers = {a, b};

  vk::Peer_RestartTorrentSession(ctx, record);

  EXPECT_EQ(t->SaveFlags & 1, 0);
  EXPECT_EQ(t->UpUsed, 0);
  EXPECT_EQ(t->DownUsed, 0);
  EXPECT_EQ(t->RestorePending, 1);
  EXPECT_TRUE(record.SavedPieces.empty());
  ASSERT_EQ(t->SavedPartialPieces.size(), 2u);
  EXPECT_EQ(t->SavedPartialPieces.front().PieceIndex, 2);
  EXPECT_EQ(t->SavedPartialPieces.back().PieceIndex, 4);
  EXPECT_EQ(t->SavedPartialPieces.back().BlockMask, std::vector<uint8_t>{3});
  // The old peers are gone; the saved ones are back and asked for.
  ASSERT_EQ(t->Peers.size(), 2u);
  EXPECT_EQ(t->Peers.Items.front().IpText, "10.1.0.1");
  EXPECT_EQ(t->Peers.Items.front().Port, 5001);
  EXPECT_EQ(t->Peers.Items.front().PeerIdText, "-qB4250-012345678901");
  EXPECT_EQ(t->Peers.Items.back().IpText, "10.1.0.2");
  EXPECT_EQ(record.SavedPeers.size(), 2u);
  EXPECT_EQ(vk::NetShared.ConnectRequestList.size(), 2u);
}

// The fixture's peer was in the list before; it is dropped even with nothing to put in its place.
// RestorePending stays 0 because there are no partial pieces to bring back.
TEST_F(PeerStop, ARestartWithNothingSavedStartsWithAnEmptyPeerList) {
  vk::Peer_RestartTorrentSession(ctx, record);
  EXPECT_TRUE(t->Peers.empty());
  EXPECT_EQ(t->RestorePending, 0);
  EXPECT_TRUE(t->SavedPartialPieces.empty());
  EXPECT_TRUE(vk::NetShared.ConnectRequestList.empty());
}

// A slot can be open, hold a file object that is closed, or be empty. Only the open file is passed
// on, and its slot gives it up. The closed object is released, and the empty slot is accepted
// without effect.
TEST(HandOverFile, AnOpenFileIsHandedOverAndAClosedOneDropped) {
  vk::NetContextRec ctx;
  const std::string folder = ScratchDir("peerstop_handover");
  vk::FileSlot open, stale, none;
  ASSERT_TRUE(open.open(Join(folder, "a"), plat::OpenMode::Create));
  ASSERT_TRUE(stale.open(Join(folder, "b"), plat::OpenMode::Create));
  // This closes the file underneath the slot, which still holds the object although it is no
  // longer open.
  stale.get()->close();
  vk::Net_HandOverFile(ctx, open);
  vk::Net_HandOverFile(ctx, stale);
  vk::Net_HandOverFile(ctx, none);
  EXPECT_FALSE(open.is_open());
  EXPECT_EQ(stale.get(), nullptr);
  ASSERT_EQ(ctx.FilesToClose.size(), 1u);
  EXPECT_TRUE(ctx.FilesToClose.front().is_open());
}

}  // namespace
