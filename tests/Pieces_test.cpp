// What a torrent claims to have at the seams of the program: the "left" of
// the first announce after the hash check of an add, and a skipped file
// taken back, whose boundary parts lay in the piece-state file only.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/Core.h"
#include "core/Torrent.h"
#include "core/TorrentActions.h"
#include "core/TorrentFiles.h"
#include "core/TorrentTrackers.h"
#include "tests/TorrentActionsFixture.h"
#include "tests/TorrentFixture.h"
#include "transfer/Peer_Torrent.h"

namespace {
using namespace vk;
using vktest::FixtureFile;

// Data of the right sizes whose boundary piece is wrong: the fast resume
// trusts it, the check does not; the announce must say what the check found.
TEST(AddCheckLeft, TheFirstAnnounceSaysWhatTheCheckFound) {
  vktest::FakeNeighbours fake;
  const std::string root = vktest::ScratchDir("pieces_add_left");
  plat::Dir_Create(root + "\\SysFiles");
  plat::Dir_Create(root + "\\Data");
  vktest::ResetTorrentList(fake, root + "\\SysFiles\\");
  TorrentEnv.Torrent_SyncTrackerList = Torrent_SyncTrackerList;
  const int32_t pl = 16384;
  const std::vector<FixtureFile> files = {{{"a"}, 2 * pl + 11}, {{"b"}, 3 * pl}, {{"c"}, pl + 999}};
  const std::string raw = vktest::TorrentFileBytes("T", files, pl, "http://127.0.0.1:1/announce");
  TorrentMetaRec meta;
  ASSERT_EQ(TorrentFiles_LoadTorrentBytes(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), meta), 1);
  for (auto& f : meta.Files) f.Want = 1;

  struct Case {
    const char* what;
    int corrupt_file;  // -1: none
    int64_t left;
  } cases[] = {{"all data right", -1, 0}, {"piece 2 (a and b) wrong", 1, pl}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Torrents.Clear();
    ProgressList.clear();
    const std::string folder = root + "\\Data\\" + std::to_string(c.corrupt_file + 1);
    plat::Dir_Create(folder);
    for (size_t k = 0; k < files.size(); ++k) {
      std::string bytes = vktest::FileData(files, k);
      if (static_cast<int>(k) == c.corrupt_file) bytes[0] ^= 0x5a;
      ASSERT_TRUE(vktest::WriteTree(folder, files[k].path[0], bytes));
    }
    uint8_t lock_failed = 0;
    ASSERT_EQ(Torrent_Add(folder, "", 0, 1, meta.TotalLength, meta, "t", reinterpret_cast<const uint8_t*>(raw.data()),
                          static_cast<int32_t>(raw.size()), lock_failed),
              1);
    ASSERT_EQ(Torrents.Items.size(), 1u);
    const TorrentRec& t = Torrents.Items.front();
    EXPECT_EQ(t.FilesInfo.HaveBytes, meta.TotalLength - c.left);
    EXPECT_EQ(t.Swarm.AnnounceLeft, c.left) << "the started announce would carry this";
    EXPECT_EQ(t.Swarm.AnnounceLeft, t.Meta.TotalLength - t.FilesInfo.HaveBytes);
  }
  Torrents.Clear();
  ProgressList.clear();
}

class TakeBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vktest::ResetTorrentList(fake, "");
    fake.selected_row = 0;
    NetContext.Clear();
    AppState.GuiRefreshSemaphore.Reset(0);
  }
  void TearDown() override {
    net.Stop();
    NetContext.Clear();
    Torrents.Clear();
    ProgressList.clear();
    CoreHooks = CoreHooksRec{};
  }
  static SelectedRowRec Selection(int64_t row, std::vector<int32_t> rows) {
    SelectedRowRec s;
    s.Row = row;
    s.Text = "file";
    s.Rows = std::move(rows);
    return s;
  }
  vktest::FakeNeighbours fake;
  vktest::NetThreadRunner net;
};

// 16-byte pieces: f0 0..39, mid 40..87 (pieces 2..5, 2 and 5 shared), f2 88..111.
const std::vector<FixtureFile> kTakeBack = {{{"f0.bin"}, 40, 1}, {{"mid.bin"}, 48, 3}, {{"f2.bin"}, 24, 1}};

// The middle file was written before the skip (its inner pieces are
// there); its boundary piece 2 was completed while it was skipped, so its
// middle-file part is in the piece-state file and the file holds zeros
// there. Piece 5 was completed after the skip too (stored), or before it
// (its bytes are in the file), or after it with its stored part lost since.
// Taken back, a piece counts as present only with its bytes in the file.
TEST_F(TakeBackTest, BoundaryPartsKeptWhileSkippedReachTheFile) {
  enum Five { kStored, kInFile, kLost };
  struct Case {
    int item;  // 1 "Нормальный", 3 "Загрузить файл" on a skipped file
    Five five;
  } cases[] = {{1, kStored}, {3, kStored}, {3, kInFile}, {3, kLost}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.item) + " " + std::to_string(c.five));
    net.Stop();
    NetContext.Clear();
    Torrents.Clear();
    ProgressList.clear();
    const std::string dir = vktest::ScratchDir("pieces_takeback_" + std::to_string(c.item) + std::to_string(c.five));
    const TorrentMetaRec meta = vktest::MakeMeta("TB", true, kTakeBack, 16);
    const std::string stream = vktest::StreamOf(kTakeBack);
    std::string mid = vktest::FileData(kTakeBack, 1);
    std::fill(mid.begin(), mid.begin() + 8, '\0');                       // piece 2: bytes 40..47
    if (c.five != kInFile) std::fill(mid.end() - 8, mid.end(), '\0');  // piece 5: bytes 80..87
    ASSERT_TRUE(vktest::WriteFile(dir + "\\f0.bin", vktest::FileData(kTakeBack, 0)));
    ASSERT_TRUE(vktest::WriteFile(dir + "\\mid.bin", mid));
    ASSERT_TRUE(vktest::WriteFile(dir + "\\f2.bin", vktest::FileData(kTakeBack, 2)));
    TorrentRec t = vktest::MakeRecord(dir, meta, kStateSeeding);
    std::vector<vktest::StoredPart> stored = {{2, 8, 16, stream.substr(40, 8)}};
    if (c.five == kStored) stored.push_back({5, 0, 8, stream.substr(80, 8)});
    ASSERT_TRUE(vktest::WriteFile(t.PieceFile.Path, vktest::PieceFileBytes(meta.InfoHash, stored)));
    vktest::SetPieces(t, {0, 1, 2, 3, 4, 5, 6});
    ASSERT_EQ(t.FilesInfo.WantedPiecesHave, t.FilesInfo.WantedPieces);
    t.FilesInfo.HaveBytes = 40 + 24 + 32 + (c.five == kInFile ? 8 : 0);  // what the writes counted
    NetTorrentRec& n = vktest::AddCopy(NetContext, t);
    for (const PieceHashRec& h : meta.Pieces) n.PieceHashes.push_back(h.HashHex);
    vktest::List(std::move(t));
    net.Start();

    Torrent_SetFilePriority({1}, Selection(1, {1}), static_cast<uint8_t>(c.item));

    std::string want = vktest::FileData(kTakeBack, 1);
    if (c.five == kLost) std::fill(want.end() - 8, want.end(), '\0');
    std::string bytes;
    ASSERT_TRUE(vktest::ReadFile(dir + "\\mid.bin", bytes));
    EXPECT_EQ(bytes, want) << "a stored part did not reach the file";
    const TorrentRec& r = Torrents.Items.front();
    EXPECT_EQ(r.FilesInfo.Map.Files[1].Priority, 1);
    EXPECT_EQ(Torrent_GetPieceBit(r.FilesInfo.Map.HaveBits, 2), 1);
    EXPECT_EQ(Torrent_GetPieceBit(r.FilesInfo.Map.HaveBits, 5), c.five == kLost ? 0 : 1)
        << "piece 5 counted present without its bytes";
    EXPECT_EQ(r.FilesInfo.WantedPiecesHave, c.five == kLost ? 6 : 7);
    EXPECT_EQ(r.State, c.five == kLost ? kStateDownloading : kStateSeeding);
    {
      NetThreadHold hold;
      ASSERT_TRUE(hold.Held());
      const NetTorrentRec& copy = NetContext.Torrents.Items.front();
      EXPECT_EQ(copy.FilesInfo.Map.Files[1].DoneBytes, c.five == kLost ? 40 : 48);
      // Piece 5 lost: its f2 part (8 bytes) no longer counts either.
      EXPECT_EQ(copy.FilesInfo.HaveBytes, c.five == kLost ? meta.TotalLength - 16 : meta.TotalLength)
          << "the parts written back count";
    }
  }
}

// A part that cannot reach the file (the file is gone and pieces of it are
// still to come is fine: the writer fills it; here it cannot be made) is
// not claimed: its piece is fetched again.
TEST_F(TakeBackTest, APartThatCannotBeWrittenIsFetchedAgain) {
  const std::string dir = vktest::ScratchDir("pieces_takeback_blocked");
  const TorrentMetaRec meta = vktest::MakeMeta("TC", true, {{{"f0.bin"}, 40, 1}, {{"m", "mid.bin"}, 20, 3},
                                                             {{"f2.bin"}, 52, 1}},
                                               16);
  const std::string stream = vktest::StreamOf({{{"f0.bin"}, 40, 1}, {{"m", "mid.bin"}, 20, 3}, {{"f2.bin"}, 52, 1}});
  ASSERT_TRUE(vktest::WriteFile(dir + "\\f0.bin", stream.substr(0, 40)));
  ASSERT_TRUE(vktest::WriteFile(dir + "\\m", "a file where the folder should be"));
  ASSERT_TRUE(vktest::WriteFile(dir + "\\f2.bin", stream.substr(60, 52)));
  TorrentRec t = vktest::MakeRecord(dir, meta, kStateSeeding);
  // mid.bin is bytes 40..59: pieces 2 and 3, both shared, both held whole.
  ASSERT_TRUE(vktest::WriteFile(t.PieceFile.Path,
                                vktest::PieceFileBytes(meta.InfoHash, {{2, 8, 16, stream.substr(40, 8)},
                                                                       {3, 0, 12, stream.substr(48, 12)}})));
  vktest::SetPieces(t, {0, 1, 2, 3, 4, 5, 6});
  NetTorrentRec& n = vktest::AddCopy(NetContext, t);
  for (const PieceHashRec& h : meta.Pieces) n.PieceHashes.push_back(h.HashHex);
  vktest::List(std::move(t));
  net.Start();

  Torrent_SetFilePriority({1}, Selection(1, {1}), 1);

  const TorrentRec& r = Torrents.Items.front();
  EXPECT_EQ(Torrent_GetPieceBit(r.FilesInfo.Map.HaveBits, 2), 0);
  EXPECT_EQ(r.FilesInfo.WantedPiecesHave, 5);
  EXPECT_EQ(r.State, kStateDownloading);
}

// The network thread's first synchronisation after a take-back must find
// the list record changed too: it copies the record's priorities into its
// copy and the record's state into the copy's, and the old ones would turn
// the torrent back to seeding with pieces missing. Here the list is busy
// (another thread holds it) while the window side works on the copy, and
// the network thread waits for the list the moment it is let go.
TEST_F(TakeBackTest, TheNextSynchronisationFindsTheRecordChangedToo) {
  const std::string dir = vktest::ScratchDir("pieces_takeback_sync");
  // 16-byte pieces: f0 0..39, an empty skipped file at 40 in a folder that
  // cannot be made (its write-out reports, while the thread is held), f2
  // 40..63 skipped with piece 3 missing.
  const std::vector<FixtureFile> files = {{{"f0.bin"}, 40, 1}, {{"blk", "z.bin"}, 0, 3}, {{"f2.bin"}, 24, 3}};
  const TorrentMetaRec meta = vktest::MakeMeta("TS", true, files, 16);
  ASSERT_TRUE(vktest::WriteFile(dir + "\\f0.bin", vktest::FileData(files, 0)));
  ASSERT_TRUE(vktest::WriteFile(dir + "\\blk", "a file where the folder should be"));
  TorrentRec t = vktest::MakeRecord(dir, meta, kStateSeeding);
  vktest::SetPieces(t, {0, 1, 2});
  ASSERT_EQ(t.FilesInfo.WantedPiecesHave, t.FilesInfo.WantedPieces);
  NetTorrentRec& n = vktest::AddCopy(NetContext, t);
  for (const PieceHashRec& h : meta.Pieces) n.PieceHashes.push_back(h.HashHex);
  vktest::List(std::move(t));

  std::atomic<bool> armed{false}, synced{false}, locked{false};
  std::atomic<int64_t> passes{0};
  std::thread busy;
  TorrentEnv.OutGui_QueueTrayBalloon = [&](const std::string&, const std::string&, int) {
    busy = std::thread([&] {
      std::lock_guard<Mutex> lock(TorrentListMutex);
      locked = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    });
    while (!locked) std::this_thread::yield();
    armed = true;
  };
  CoreHooks = CoreHooksRec{};
  CoreHooks.Peer_RunIoRound = [&](NetContextRec& ctx, uint8_t*) -> uint8_t {
    ++passes;
    if (armed.exchange(false)) {
      std::lock_guard<Mutex> lock(TorrentListMutex);
      Peer_SyncTorrents(ctx, 0);
      synced = true;
    }
    return 0;
  };
  AppState.ExitFlag = 0;
  vktest::YieldClock clock;
  std::thread thread([&] { Core_RunNetwork(clock); });
  for (int i = 0; i < 5000 && passes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(passes.load(), 0) << "the network thread did not start";

  Torrent_SetFilePriority({1, 2}, Selection(1, {1, 2}), 3);
  for (int i = 0; i < 5000 && !synced; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (busy.joinable()) busy.join();
  EXPECT_TRUE(synced.load()) << "the network thread did not synchronise after the hold";
  {
    NetThreadHold hold;
    ASSERT_TRUE(hold.Held());
    std::lock_guard<Mutex> lock(TorrentListMutex);
    Peer_SyncTorrents(NetContext, 0);  // the second after
    const NetTorrentRec& n = NetContext.Torrents.Items.front();
    EXPECT_EQ(n.FilesInfo.Map.Files[2].Priority, 1);
    EXPECT_EQ(n.State, kStateDownloading);
    const TorrentRec& r = Torrents.Items.front();
    EXPECT_EQ(r.FilesInfo.Map.Files[2].Priority, 1);
    EXPECT_EQ(r.State, kStateDownloading) << "seeding with piece 3 missing";
  }
  AppState.ExitFlag = 1;
  thread.join();
  AppState.ExitFlag = 0;
}

}  // namespace
