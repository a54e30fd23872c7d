// Saved partial pieces and best peers: what a stop writes and remembers, and
// what a new start brings back.
#include <gtest/gtest.h>

#include <cstring>

#include "PeerFixture.h"
#include "core/Torrent.h"
#include "tests/TorrentFixture.h"
#include "tests/test_util.h"
#include "transfer/Peer_Download.h"
#include "transfer/Peer_Torrent.h"
#include "transfer/SavePiece.h"

namespace {

using namespace vktest;

constexpr int32_t kBlock = 16384;
// Thirteen blocks need 13 mask bits, so the mask of a full piece takes two bytes, while the five
// blocks of the last piece fit in one.
constexpr int32_t kBigPiece = 13 * kBlock;
// Pieces 0 and 1 have 13 blocks; the last piece 5, its last block short.
constexpr int64_t kDiskTotal = 2 * int64_t{kBigPiece} + 4 * kBlock + 1000;
// Differs from the 0xEE of unfilled buffers and from the Fill values used here, so a disk
// comparison shows where a wrong byte came from.
constexpr char kUntouched = 0x5A;
constexpr int32_t kLocalNow = 1700000123;

// A downloading copy of a single-file torrent whose data file lies in a
// scratch folder, with its list record in the torrent list.
struct DiskTorrent {
  std::string folder;
  std::string file_path;
  vk::TorrentMetaRec meta;

  // Fills t from a fresh folder; the data file exists at full length, every
  // byte kUntouched.
  void Build(vk::NetTorrentRec& t, const std::string& scratch, int32_t piece_length, int64_t total) {
    // Paths below are joined by plain concatenation, so the folder must end with a separator.
    folder = ScratchDir(scratch) + "\\";
    meta = MakeMeta(scratch, false, {{{"data.bin"}, total}}, piece_length);
    t.Key = meta.InfoHashHex;
    t.InfoHash = meta.InfoHash;
    t.Name = scratch;
    t.State = vk::kStateDownloading;
    t.PieceLength = piece_length;
    t.TotalSize = total;
    for (const auto& h : meta.Pieces) t.PieceHashes.push_back(h.HashHex);
    vk::FilesInfoRec& fi = t.FilesInfo;
    fi.SavePath = folder;
    fi.PieceCount = static_cast<int32_t>(meta.Pieces.size());
    fi.WantedPieces = fi.PieceCount;
    fi.WantedBytes = total;
    // One bit per piece rounded up to bytes, plus one spare byte: three pieces give (3 + 7) / 8 +
    // 1 = 2. All bits are zero, so no piece counts as being on disk.
    fi.Map.HaveBits.assign((fi.PieceCount + 7) / 8 + 1, 0);
    file_path = folder + "data.bin";
    // A failing ASSERT leaves only Build; the calling test would go on with a partly filled
    // record.
    ASSERT_TRUE(WriteFile(file_path, std::string(static_cast<size_t>(total), kUntouched)));
    ASSERT_EQ(vk::Torrent_BuildFileTable(folder, fi.Map, meta, ""), 1);
    t.PieceFile.Path = folder + scratch + ".vkpm";
    t.PieceFile.InfoHash = meta.InfoHash;
  }
  std::string Disk() const {
    std::string bytes;
    // EXPECT rather than ASSERT, because the fatal form can't be used in a function that returns a
    // value.
    EXPECT_TRUE(ReadFile(file_path, bytes));
    return bytes;
  }
};

// Bytes a peer sent for block k of piece p.
uint8_t Fill(int32_t piece, size_t k) { return static_cast<uint8_t>(0x10 + piece * 16 + k); }

// Appends a piece in progress, cuts it into blocks and marks the listed ones as received. The
// blocks point into the piece's Buffer and own no memory, so the buffer must be allocated first
// and outlive them.
vk::PieceInProgressRec& AddPiece(vk::NetTorrentRec& t, int32_t index, std::initializer_list<size_t> received) {
  vk::PieceInProgressRec& piece = t.PiecesInProgress.emplace_back();
  piece.PieceIndex = index;
  // The size comes from the torrent's geometry, so PieceLength and TotalSize must be set
  // beforehand. Index 2 gives 4 * 16384 + 1000 = 66536 bytes instead of the full 212992.
  piece.PieceSize = static_cast<int32_t>(t.Geometry().PieceSize(index));
  piece.Buffer.reset(new uint8_t[piece.PieceSize]);
  // What the buffer holds where no block arrived must never reach the disk.
  std::memset(piece.Buffer.get(), 0xEE, static_cast<size_t>(piece.PieceSize));
  for (int32_t b = 0; b < piece.PieceSize; b += kBlock) {
    vk::BlockRec& blk = piece.Blocks.emplace_back();
    blk.Begin = b;
    // The last block takes what is left: in the 66536-byte piece the fifth block begins at 65536
    // and gets 1000 bytes.
    blk.Length = std::min(kBlock, piece.PieceSize - b);
    blk.Data = piece.Buffer.get() + b;
  }
  for (size_t k : received) {
    vk::BlockRec& blk = piece.Blocks[k];
    blk.Received = 1;
    // A non-zero connection while the piece is in progress; after a restore both fields are
    // expected to be 0.
    blk.Sender = kFakeConn;
    blk.Requester = kFakeConn;
    std::memset(blk.Data, Fill(index, k), static_cast<size_t>(blk.Length));
  }
  return piece;
}

// Holds a context with one torrent copy and swaps the global TransferEnv for an empty one with a
// fixed clock. TearDown puts the old environment back, so later tests don't run with that clock.
// The record pointer stays null until BuildDisk is called.
struct SavePieceFx : ::testing::Test {
  vk::NetContextRec ctx;
  vk::NetTorrentRec* t = nullptr;
  vk::TorrentRec* record = nullptr;
  DiskTorrent disk;
  vk::TransferEnvRec saved_env;

  void SetUp() override {
    saved_env = vk::TransferEnv;
    vk::TransferEnv = {};
    vk::TransferEnv.LocalNow = [] { return kLocalNow; };
    vk::Torrents.Clear();
    // Far from kLocalNow, so a test can tell whether the code took the time from LocalNow or kept
    // the old value.
    ctx.Now = 1000;
    // Points into ctx.Torrents, so it must not be used after ctx.Clear().
    t = &ctx.Torrents.Append();
  }
  void TearDown() override {
    vk::Torrents.Clear();
    vk::TransferEnv = saved_env;
  }
  void BuildDisk(const std::string& scratch) {
    disk.Build(*t, scratch, kBigPiece, kDiskTotal);
    record = &vk::Torrents.Items.emplace_back();
    record->Meta = disk.meta;
    record->State = vk::kStateStopped;
    // Filled rows make the effect of a save visible: they are empty after a successful one and
    // still there after a failed one.
    record->Swarm.PeerRows.resize(3);
    record->PieceRows.resize(2);
  }
  // Builds the file a save should leave by overwriting the listed blocks in a copy of before. The
  // length is cut at the end of the file: block 4 of piece 2 starts at 2 * 212992 + 4 * 16384 =
  // 491520, and 492520 - 491520 leaves 1000 bytes.
  std::string Expected(const std::string& before, int32_t piece, std::initializer_list<size_t> blocks) const {
    std::string out = before;
    for (size_t k : blocks) {
      const int64_t at = int64_t{piece} * kBigPiece + int64_t(k) * kBlock;
      const int64_t n = std::min<int64_t>(kBlock, kDiskTotal - at);
      out.replace(static_cast<size_t>(at), static_cast<size_t>(n), static_cast<size_t>(n),
                  static_cast<char>(Fill(piece, k)));
    }
    return out;
  }
};

// --- saving partial pieces ----------------------------------------------------------

TEST_F(SavePieceFx, ASavedPieceKeepsTheMaskOfItsReceivedBlocksAndOnlyTheirBytes) {
  BuildDisk("savepiece_masks");
  t->State = vk::kStateStopped;
  t->SaveFlags = 1;
  AddPiece(*t, 2, {0});      // 5 blocks: mask 01
  AddPiece(*t, 0, {0, 12});  // 13 blocks: mask 01 10
  AddPiece(*t, 1, {});       // nothing arrived: recorded all zero
  const std::string before = disk.Disk();

  EXPECT_EQ(vk::SavePiece_SavePartialPieces(ctx, 0), 0);

  // The records keep the order in which the pieces were added, 2, 0, 1, and aren't sorted by
  // index.
  ASSERT_EQ(record->SavedPieces.size(), 3u);
  auto it = record->SavedPieces.begin();
  EXPECT_EQ(it->PieceIndex, 2);
  EXPECT_EQ(it->PieceSize, 4 * kBlock + 1000);
  EXPECT_EQ(it->BlockMask, (std::vector<uint8_t>{0x01}));
  ++it;
  EXPECT_EQ(it->PieceIndex, 0);
  EXPECT_EQ(it->PieceSize, kBigPiece);
  // Bit k % 8 of byte k / 8 stands for block k, lowest bit first. Block 12 is bit 4 of the second
  // byte, which is 0x10.
  EXPECT_EQ(it->BlockMask, (std::vector<uint8_t>{0x01, 0x10}));
  ++it;
  EXPECT_EQ(it->PieceIndex, 1);
  EXPECT_EQ(it->BlockMask, (std::vector<uint8_t>{0x00, 0x00}));

  // On disk: exactly the received blocks, nothing of the others.
  EXPECT_EQ(disk.Disk(), Expected(Expected(before, 0, {0, 12}), 2, {0}));

  // A save moves the work out of the torrent copy: the buffers are gone, and the records now lie
  // in the list record instead of SavedPartialPieces.
  EXPECT_TRUE(t->PiecesInProgress.empty());
  EXPECT_TRUE(t->SavedPartialPieces.empty());
  EXPECT_EQ(t->RestorePending, 1);
  // The mark is used up. Outside an exit it is what selects a copy, so leaving it set would select
  // this one again.
  EXPECT_EQ(t->SaveFlags & 1, 0);
  EXPECT_FALSE(t->FilesInfo.Map.Files[0].FileHandle.is_open());
  EXPECT_EQ(t->FilesInfo.Map.Files[0].OpenForWrite, 0);
  EXPECT_TRUE(record->Swarm.PeerRows.empty());
  EXPECT_TRUE(record->PieceRows.empty());
  // The counters of the torrent are not touched by a partial save.
  EXPECT_EQ(t->FilesInfo.PiecesHave, 0);
  EXPECT_EQ(vk::Torrent_GetPieceBit(t->FilesInfo.Map.HaveBits, 0), 0);
}

TEST_F(SavePieceFx, RestoredPiecesComeBackWithOnlyTheirReceivedBlocksMarked) {
  BuildDisk("savepiece_restore");
  t->SaveFlags = 1;
  AddPiece(*t, 0, {0, 12});
  AddPiece(*t, 2, {4});  // the short last block
  AddPiece(*t, 1, {});
  vk::SavePiece_SavePartialPieces(ctx, 0);
  ASSERT_EQ(record->SavedPieces.size(), 3u);

  // The hand-over of a new start, then the restore of the next tick.
  t->SavedPartialPieces.splice(t->SavedPartialPieces.end(), record->SavedPieces);
  t->RestorePending = 0;
  // The save emptied PiecesInProgress, so the block contents compared below can only come from the
  // data file.
  EXPECT_EQ(vk::SavePiece_RestorePartialPieces(ctx), 0);

  EXPECT_TRUE(t->SavedPartialPieces.empty());
  // The restore refreshes the context clock, which SetUp had left at 1000, and stamps the pieces
  // and blocks with the new time.
  EXPECT_EQ(ctx.Now, kLocalNow);
  ASSERT_EQ(t->PiecesInProgress.size(), 3u);
  struct Want {
    int32_t index;
    std::vector<size_t> received;
  } want[] = {{0, {0, 12}}, {2, {4}}, {1, {}}};
  auto piece = t->PiecesInProgress.begin();
  for (const Want& w : want) {
    SCOPED_TRACE(w.index);
    ASSERT_EQ(piece->PieceIndex, w.index);
    EXPECT_EQ(piece->LastActivity, kLocalNow);
    for (size_t k = 0; k < piece->Blocks.size(); ++k) {
      SCOPED_TRACE(k);
      const vk::BlockRec& b = piece->Blocks[k];
      const bool got = std::find(w.received.begin(), w.received.end(), k) != w.received.end();
      EXPECT_EQ(b.Received, got ? 1 : 0);
      EXPECT_EQ(b.Requester, 0u);
      EXPECT_EQ(b.Sender, 0u);
      // Blocks that were not received keep zero times as well as Received 0; only blocks read back
      // carry the restore time.
      EXPECT_EQ(b.QueuedTime, got ? kLocalNow : 0);
      EXPECT_EQ(b.SentTime, got ? kLocalNow : 0);
      // Bytes of unmarked blocks are not compared, since nothing promises what they contain.
      if (got) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.Data), b.Length),
                  std::string(b.Length, static_cast<char>(Fill(w.index, k))));
      }
    }
    ++piece;
  }
}

TEST_F(SavePieceFx, ASavedPieceThatDoesNotFitIsDropped) {
  BuildDisk("savepiece_misfit");
  vk::Torrent_SetPieceBit(t->FilesInfo.Map.HaveBits, 1, 1);
  t->SavedPartialPieces = {
      {0, kBigPiece - 1, {1}},  // wrong size
      {7, kBigPiece, {1}},      // no such piece
      {-1, kBigPiece, {1}},
      {1, kBigPiece, {1}},  // already on disk
  };
  vk::SavePiece_RestorePartialPieces(ctx);
  EXPECT_TRUE(t->PiecesInProgress.empty());
  // A refused record is removed as well, so it isn't tried again later.
  EXPECT_TRUE(t->SavedPartialPieces.empty());
}

TEST_F(SavePieceFx, APieceWhoseWriteFailsIsNotRecorded) {
  BuildDisk("savepiece_fails");
  // The data file cannot be used: a folder stands in its place.
  ASSERT_TRUE(plat::File_Delete(disk.file_path));
  // Deleting the file alone would not be enough if the writer creates missing files; a folder of
  // the same name can't be opened as one.
  ASSERT_TRUE(plat::Dir_Create(disk.file_path));
  t->SaveFlags = 1;
  AddPiece(*t, 0, {0});
  vk::SavePiece_SavePartialPieces(ctx, 0);
  // The piece is given up without a record. A record would claim blocks that the disk doesn't
  // hold, and a later start would read wrong bytes as received ones.
  EXPECT_TRUE(t->PiecesInProgress.empty());
  EXPECT_TRUE(t->SavedPartialPieces.empty());
  EXPECT_EQ(t->RestorePending, 0);
  EXPECT_TRUE(record->SavedPieces.empty());
  EXPECT_EQ(record->PieceRows.size(), 2u);  // nothing moved, the list was not touched
}

// Runs the same five copies through both modes. At exit a downloading copy is handled even without
// a mark; in a run after a stop the mark alone decides. The unmarked seeding and paused copies are
// left alone both times.
TEST_F(SavePieceFx, AtExitOnlyDownloadingOrMarkedCopiesAreSaved) {
  struct Copy {
    uint8_t state;
    uint8_t marked;
    bool at_exit, now;  // handled at exit / in a save run after a stop
  } copies[] = {{vk::kStateDownloading, 0, true, false},
                {vk::kStateSeeding, 1, true, true},
                {vk::kStateSeeding, 0, false, false},
                {vk::kStatePaused, 0, false, false},
                {vk::kStateStopped, 1, true, true}};
  const std::string folder = ScratchDir("savepiece_exit");
  for (uint8_t at_exit : {0, 1}) {
    SCOPED_TRACE(int(at_exit));
    ctx.Clear();
    int n = 0;
    for (const Copy& c : copies) {
      vk::NetTorrentRec& copy = ctx.Torrents.Append();
      copy.Key = "copy" + std::to_string(n);
      copy.State = c.state;
      copy.SaveFlags = c.marked;
      copy.PieceLength = kBigPiece;
      copy.TotalSize = kDiskTotal;
      // Each copy starts with an old record, an open file and a piece, so the checks below can see
      // whether all three were cleared together or kept together.
      copy.SavedPartialPieces.push_back({1, kBigPiece, {1}});
      copy.FilesInfo.Map.Files.resize(1);
      ASSERT_TRUE(copy.FilesInfo.Map.Files[0].FileHandle.open(Join(folder, copy.Key), plat::OpenMode::Create));
      // A piece that is not whole in memory is never handed to the writer.
      AddPiece(copy, 0, {0}).PieceSize = 100;
      ++n;
    }
    // The save walks the same list, so it has to leave the cursor where it was; a caller using the
    // cursor would otherwise go on from another torrent.
    ctx.Torrents.Cursor = std::next(ctx.Torrents.begin());
    vk::SavePiece_SavePartialPieces(ctx, at_exit);
    EXPECT_EQ(ctx.Torrents.Cursor, std::next(ctx.Torrents.begin()));
    size_t handled = 0;
    auto copy = ctx.Torrents.begin();
    for (const Copy& c : copies) {
      SCOPED_TRACE(copy->Key);
      const bool selected = at_exit ? c.at_exit : c.now;
      handled += selected;
      EXPECT_EQ(copy->PiecesInProgress.empty(), selected);
      EXPECT_EQ(copy->SavedPartialPieces.empty(), selected);
      EXPECT_EQ(copy->FilesInfo.Map.Files[0].FileHandle.is_open(), !selected);
      ++copy;
    }
    // Each copy has one open file, so the files handed over for closing equal the handled copies:
    // three at exit, two otherwise.
    EXPECT_EQ(ctx.FilesToClose.size(), handled);
  }
}

// --- best peers -----------------------------------------------------------------------

struct BestPeers : PeerFixture {
  vk::TorrentRec record;

  // The base set-up comes first because it provides t, whose key is copied here. The save and
  // restore calls get only the context and the record, so this key is what ties the record to its
  // torrent copy.
  void SetUp() override {
    PeerFixture::SetUp();
    vk::NetShared.ConnectingList.clear();
    record.Meta.InfoHashHex = t->Key;
  }
  void TearDown() override {
    // These lists are global; entries left behind would reach the next test as queued or finished
    // connects.
    vk::NetShared.ConnectRequestList.clear();
    vk::NetShared.ConnectedList.clear();
    PeerFixture::TearDown();
  }
  vk::PeerRec& AddPeer(const std::string& ip, uint16_t port) {
    // A test keeps the returned reference while the restore appends another peer, so Items must be
    // a container that doesn't move its elements when it grows.
    vk::PeerRec& q = *t->Peers.Items.emplace(t->Peers.Items.end());
    q.IpText = ip;
    q.Ip = vk::Net_IpToLong(ip);
    q.Port = port;
    return q;
  }
  static vk::SavedPeerRec Saved(const std::string& ip, uint16_t port, const std::string& id = "") {
    vk::SavedPeerRec s;
    s.Ip = vk::Net_IpToLong(ip);
    s.Port = port;
    // The length is stored as given, while the copy below stops at the size of the array, so a
    // longer id can't write past the field.
    s.PeerIdLength = static_cast<uint16_t>(id.size());
    std::memcpy(s.PeerId.data(), id.data(), std::min(id.size(), s.PeerId.size()));
    return s;
  }
  // Gives the queue as ip:port texts, with a star on requests of another torrent, so one
  // comparison covers order, address and owner.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const auto& r : vk::NetShared.ConnectRequestList)
      out.push_back(r.IpText + ":" + std::to_string(r.Port) + (r.TorrentKey == t->Key ? "" : "*"));
    return out;
  }
};

TEST_F(BestPeers, TheTwentyOneFastestReachablePeersAreSaved) {
  // Removes the fixture's own peer, so only the sixty added below compete.
  t->Peers.Clear();
  // 30 reachable peers: rates 100, 200, 300 repeating (equal rates keep
  // their list order), and fast peers that were never reached.
  for (int i = 0; i < 30; ++i) {
    vk::PeerRec& q = AddPeer("10.2.0." + std::to_string(i), static_cast<uint16_t>(6000 + i));
    q.Reachable = 1;
    q.PeakDownRate = 100 * (i % 3 + 1);
    q.PeerIdText = "id" + std::to_string(i);
    // There are thirty of these, enough to fill all 21 places if the rate were looked at before
    // Reachable.
    AddPeer("10.3.0." + std::to_string(i), 1).PeakDownRate = 100000;
  }
  t->Peers.Cursor = std::next(t->Peers.begin(), 5);
  // Old entries that a successful save has to replace; appending would give 24.
  record.SavedPeers.resize(3);

  EXPECT_EQ(vk::SavePiece_SaveBestPeers(ctx, record), 0);

  ASSERT_EQ(record.SavedPeers.size(), 21u);
  std::vector<int> order;
  // The port carries the peer's index, which makes the saved order readable.
  for (const vk::SavedPeerRec& s : record.SavedPeers) order.push_back(s.Port - 6000);
  // 10 peers at 300, 10 at 200, then the first at 100.
  EXPECT_EQ(order, (std::vector<int>{2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 0}));
  const vk::SavedPeerRec& first = record.SavedPeers.front();
  EXPECT_EQ(first.Ip, vk::Net_IpToLong("10.2.0.2"));
  EXPECT_EQ(first.PeerIdLength, 3);
  // Four bytes are read for an id of three, which also checks that the rest of the field begins
  // with a zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.PeerId.data()), 4), std::string("id2\0", 4));
  EXPECT_EQ(t->Peers.Cursor, std::next(t->Peers.begin(), 5));
}

TEST_F(BestPeers, ALongPeerIdIsCutAndNoReachablePeerKeepsTheOldList) {
  p->Reachable = 1;
  p->PeerIdText = std::string(60, 'x');
  vk::SavePiece_SaveBestPeers(ctx, record);
  ASSERT_EQ(record.SavedPeers.size(), 1u);
  // The stored length is the cut one, 52 of the 60 characters, so it never exceeds the bytes that
  // were kept.
  EXPECT_EQ(record.SavedPeers.front().PeerIdLength, 52);
  EXPECT_EQ(record.SavedPeers.front().Port, 6881);

  const vk::SavedPeerRec old = Saved("10.9.0.1", 9);
  record.SavedPeers = {old, old};
  // With nobody reachable there is nothing to save, and the record keeps what it had. Otherwise a
  // run without any contact would wipe the peers of an earlier one.
  p->Reachable = 0;
  vk::SavePiece_SaveBestPeers(ctx, record);
  EXPECT_EQ(record.SavedPeers.size(), 2u);
  EXPECT_EQ(record.SavedPeers.front().Ip, old.Ip);
}

TEST_F(BestPeers, RestoredPeersAreAddedAndQueuedBehindTheFirstRequest) {
  ctx.Settings.PeerSettings.LocalPeer.On = 1;
  ctx.Settings.PeerSettings.LocalPeer.Percent = 50;
  ctx.Settings.PeerSettings.LocalPeer.Ranges.push_back(
      {"lan", vk::Net_IpToLong("10.5.0.0"), vk::Net_IpToLong("10.5.0.255")});
  vk::PeerRec& known = AddPeer("10.4.0.1", 4001);  // in the list, not connected
  vk::NetShared.ConnectRequestList = {{"otherkey", "1.1.1.1", 0, 1, 1}, {"otherkey", "2.2.2.2", 0, 2, 0}};
  record.SavedPeers = {Saved("10.4.0.1", 4001), Saved("10.5.0.7", 5007, "-AZ5750-abcdefghijkl"),
                       Saved("10.0.0.2", 6881) /* the fixture's peer: connected */};
  const auto cursor = t->Peers.Cursor;

  vk::SavePiece_RestoreSavedPeers(ctx, record);

  EXPECT_EQ(Requests(), (std::vector<std::string>{"1.1.1.1:1*", "10.5.0.7:5007", "10.4.0.1:4001", "2.2.2.2:2*"}));
  // The fixture's peer, the known one and 10.5.0.7. A saved peer that is already in the list is
  // not added a second time.
  ASSERT_EQ(t->Peers.size(), 3u);
  EXPECT_EQ(known.Conn, 0u);
  const vk::PeerRec& added = t->Peers.Items.back();
  EXPECT_EQ(added.IpText, "10.5.0.7");
  EXPECT_EQ(added.Ip, vk::Net_IpToLong("10.5.0.7"));
  EXPECT_EQ(added.Port, 5007);
  EXPECT_EQ(added.PeerIdText, "-AZ5750-abcdefghijkl");
  EXPECT_NE(added.Flags & vk::kPeerLocal, 0u);
  EXPECT_EQ(t->Peers.Cursor, cursor);
  // The restore reads the saved peers without using them up.
  EXPECT_EQ(record.SavedPeers.size(), 3u);
  for (const auto& r : vk::NetShared.ConnectRequestList) EXPECT_EQ(r.Taken, r.IpText == "1.1.1.1" ? 1 : 0);
}

TEST_F(BestPeers, RestoredPeersPassTheFilterBansCapsAndDuplicateChecks) {
  ctx.IpFilterOn = 1;
  ctx.IpFilter = {{vk::Net_IpToLong("10.6.0.0"), vk::Net_IpToLong("10.6.0.255")}};
  ctx.BannedIps = {vk::Net_IpToLong("10.7.0.1")};
  AddPeer("10.8.0.3", 8003);
  AddPeer("10.8.0.4", 8004);
  vk::NetShared.ConnectRequestList = {{t->Key, "10.8.0.3", 0, 8003, 0}};
  vk::NetShared.ConnectedList = {{t->Key, "10.8.0.4", 0, 0, 8004}};
  record.SavedPeers = {Saved("10.6.0.1", 1),      // filtered
                       Saved("10.7.0.1", 2),      // banned
                       Saved("10.8.0.1", 8001),   // new
                       Saved("10.8.0.1", 8001),   // the same again
                       Saved("10.8.0.3", 8003),   // already queued
                       Saved("10.8.0.4", 8004)};  // its connect just finished
  vk::SavePiece_RestoreSavedPeers(ctx, record);
  EXPECT_EQ(Requests(), (std::vector<std::string>{"10.8.0.3:8003", "10.8.0.1:8001"}));
  EXPECT_EQ(t->Peers.size(), 4u);  // only 10.8.0.1 was added

  // A full peer list passes new peers over; a full connect queue queues nothing.
  vk::NetShared.ConnectRequestList.clear();
  vk::NetShared.ConnectedList.clear();
  ctx.Settings.PeerSettings.MaxPeer = static_cast<int32_t>(t->Peers.size());
  record.SavedPeers = {Saved("10.8.0.9", 8009), Saved("10.8.0.3", 8003)};
  vk::SavePiece_RestoreSavedPeers(ctx, record);
  EXPECT_EQ(t->Peers.size(), 4u);
  EXPECT_EQ(Requests(), (std::vector<std::string>{"10.8.0.3:8003"}));

  vk::NetShared.ConnectRequestList = {{"otherkey", "1.1.1.1", 0, 1, 0}, {"otherkey", "2.2.2.2", 0, 2, 0}};
  // Both waiting requests belong to another torrent, yet they fill the limit of 2, so it counts
  // the whole queue and not one torrent's share.
  ctx.Settings.peer_CurnConnect = 2;
  record.SavedPeers = {Saved("10.8.0.4", 8004)};
  vk::SavePiece_RestoreSavedPeers(ctx, record);
  EXPECT_EQ(vk::NetShared.ConnectRequestList.size(), 2u);
}

TEST_F(BestPeers, ASavedPeerIdLongerThanItsFieldIsCut) {
  vk::SavedPeerRec s = Saved("10.8.1.1", 1, std::string(52, 'y'));
  // The claimed length exceeds the 52 bytes of the field; the restore has to limit it to the
  // field's size or it would read beyond the array.
  s.PeerIdLength = 60;  // from a damaged list file
  record.SavedPeers = {s};
  vk::SavePiece_RestoreSavedPeers(ctx, record);
  EXPECT_EQ(t->Peers.Items.back().PeerIdText, std::string(52, 'y'));
}

}  // namespace
