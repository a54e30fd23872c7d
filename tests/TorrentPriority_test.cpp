// File priorities: both copies of the file table (the list record and the
// held network thread's copy), the moves between seeding and downloading,
// taking skipped files back and writing out their stored parts.
#include <gtest/gtest.h>

#include "core/Core.h"
#include "core/Torrent.h"
#include "core/TorrentActions.h"
#include "tests/TorrentActionsFixture.h"
#include "tests/TorrentFixture.h"

namespace {

using vktest::FixtureFile;

// Gives each test one selected torrent row, a fake environment and a network thread that runs only
// if the test starts it. A test fills NetContext and the list first, then calls net.Start, changes
// a priority, and compares the list record with the network copy.
class PriorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vktest::ResetTorrentList(fake, "");
    fake.selected_row = 0;
    vk::NetContext.Clear();
    // Starting from 0 lets a later count of 1 stand for exactly one refresh request from the call
    // under test, and 0 for none.
    vk::AppState.GuiRefreshSemaphore.Reset(0);
  }
  void TearDown() override {
    // The thread works on NetContext, so it has to be joined before the context and the lists are
    // cleared.
    net.Stop();
    vk::NetContext.Clear();
    vk::Torrents.Clear();
    vk::ProgressList.clear();
  }
  // Row is the focused file row and Rows are the selected ones. The text defaults to a non-empty
  // string because an empty one makes the priority call do nothing.
  static vk::SelectedRowRec Selection(int64_t row, std::vector<int32_t> rows, std::string text = "file") {
    vk::SelectedRowRec s;
    s.Row = row;
    s.Text = std::move(text);
    s.Rows = std::move(rows);
    return s;
  }
  // The network copy, read while its thread is held.
  template <class Fn>
  void WithCopy(Fn fn) {
    // The hold lasts to the end of this function, so fn runs while the thread stands still;
    // references to the copy must not be kept after it. A failed ASSERT leaves only this helper:
    // fn is skipped and the calling test goes on.
    vk::NetThreadHold hold;
    ASSERT_TRUE(hold.Held());
    ASSERT_EQ(vk::NetContext.Torrents.size(), 1u);
    fn(vk::NetContext.Torrents.Items.front());
  }

  vktest::FakeNeighbours fake;
  // Declared after fake and so destroyed before it: the destructor joins the thread while the fake
  // still exists.
  vktest::NetThreadRunner net;
};

// With the piece length of 16 used below, f0.bin holds pieces 0 and 1 and f1.bin pieces 2 and 3.
// The last number is the priority: 1 is wanted, 3 is skipped.
const std::vector<FixtureFile> kTwoFiles = {{{"f0.bin"}, 32, 1}, {{"f1.bin"}, 32, 1}};

TEST(PriorityTable, HelpersWorkOnTheFilesOnly) {
  const std::string dir = vktest::ScratchDir("prio_helpers");
  ASSERT_TRUE(vktest::WriteFile(dir + "\\here.bin", "12345"));
  std::vector<vk::FileRec> files(5);  // four files and the spare element
  const int64_t lengths[] = {10, -5, 7, 20};
  const uint8_t priorities[] = {0, 1, 3, 2};
  const char* paths[] = {"here.bin", "missing.bin", "..\\here.bin", "here.bin"};
  for (int i = 0; i < 4; ++i) {
    files[i].Length = lengths[i];
    files[i].Priority = priorities[i];
    files[i].Path = paths[i];
    // A marker no refresh would produce here, so an entry that still has 99 was not touched.
    files[i].DoneBytes = 99;
  }
  files[4].DoneBytes = 99;

  EXPECT_EQ(vk::Torrent_SumWantedBytes(files), 10 + 20) << "skipped and negative lengths add nothing";

  // Only 0, 1 and 2 are valid entries of this list: -1 and 100 are out of range and 4 is the spare
  // element. File 3 has the same path as file 0 but isn't listed, so it keeps 99 while file 0 gets
  // the 5 bytes found on disk. The missing file and the path leading out of the folder get 0.
  vk::Torrent_RefreshFileSizes(dir, {-1, 0, 1, 2, 4, 100}, files);
  struct Row {
    int index;
    int64_t done;
  } expect[] = {{0, 5}, {1, 0}, {2, 0}, {3, 99}, {4, 99}};
  for (const Row& r : expect) {
    SCOPED_TRACE(r.index);
    EXPECT_EQ(files[r.index].DoneBytes, r.done);
  }

  // Listed files take the new priority whatever they had before. File 0 isn't listed and the spare
  // element is refused although its index is inside the vector, so both stay at 0.
  vk::Torrent_SetPriorityInFileTable(3, {-1, 1, 3, 4, 100}, files);
  const uint8_t after[] = {0, 3, 3, 3, 0};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(files[i].Priority, after[i]);
  }
}

TEST_F(PriorityTest, SkippingTheMissingFileMakesTheNetworkCopySeed) {
  const std::string dir = vktest::ScratchDir("prio_to_seeding");
  vk::TorrentRec t = vktest::MakeRecord(dir, vktest::MakeMeta("PriA", true, kTwoFiles, 16), vk::kStateDownloading);
  vktest::SetPieces(t, {0});
  vk::NetTorrentRec& n = vktest::AddCopy(vk::NetContext, t);
  // The network side already has piece 1; the list has not caught up yet.
  vk::Torrent_SetPieceBit(n.FilesInfo.Map.HaveBits, 1, 1);
  const std::vector<uint8_t> copy_bits = n.FilesInfo.Map.HaveBits;
  vktest::List(std::move(t));
  net.Start();

  // Skipping f1.bin leaves pieces 0 and 1 as the wanted ones, and the copy has both: 2 of 2, 32
  // wanted bytes, 1000 per mille.
  vk::Torrent_SetFilePriority({1}, Selection(1, {1}), 3);

  WithCopy([&](vk::NetTorrentRec& c) {
    EXPECT_EQ(c.FilesInfo.Map.Files[1].Priority, 3);
    EXPECT_EQ(c.FilesInfo.WantedPieces, 2);
    EXPECT_EQ(c.FilesInfo.WantedPiecesHave, 2);
    EXPECT_EQ(c.FilesInfo.WantedBytes, 32);
    EXPECT_EQ(c.State, vk::kStateSeeding);
  });
  const vk::TorrentRec& r = vk::Torrents.Items.front();
  EXPECT_EQ(r.State, vk::kStateDownloading) << "the list follows at the next synchronisation";
  EXPECT_EQ(r.FilesInfo.Map.Files[1].Priority, 3);
  // The record had only piece 0, so equal bits prove that the network's piece map was brought over
  // to the list.
  EXPECT_EQ(r.FilesInfo.Map.HaveBits, copy_bits);
  EXPECT_EQ(r.FilesInfo.WantedPieces, 2);
  EXPECT_EQ(r.FilesInfo.WantedPiecesHave, 2);
  EXPECT_EQ(r.FilesInfo.WantedBytes, 32);
  EXPECT_EQ(vk::ProgressList.front().ProgressPerMille, 1000);
  EXPECT_EQ(fake.redraws, std::vector<int64_t>{0});
  EXPECT_EQ(fake.icons, (std::vector<std::pair<int64_t, int>>{{0, vk::kIconDownloading}}));
  EXPECT_EQ(fake.saves, 1);
  EXPECT_EQ(vk::AppState.GuiRefreshSemaphore.Count(), 1);
}

TEST_F(PriorityTest, WantingMissingPiecesAgainTurnsSeedingBackToDownloading) {
  struct Case {
    const char* name;
    bool network;
    uint8_t copy_state, copy_after;
    bool save_fails;
  } cases[] = {
      {"seeding copy", true, vk::kStateSeeding, vk::kStateDownloading, false},
      {"paused copy", true, vk::kStatePaused, vk::kStateStopped, false},
      {"no network thread, save fails", false, 0, 0, true},
  };
  const std::string dir = vktest::ScratchDir("prio_to_downloading");
  // f1.bin starts out skipped, so a record with pieces 0 and 1 is complete and may be seeding.
  // Wanting the file again raises the wanted pieces from 2 to 4.
  const std::vector<FixtureFile> files = {{{"f0.bin"}, 32, 1}, {{"f1.bin"}, 32, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vktest::ResetTorrentList(fake, "");
    fake.icons.clear();
    fake.balloons.clear();
    fake.selected_row = 0;
    fake.settings.BalloonTray = 1;
    if (c.save_fails) vk::TorrentEnv.TorrentInfo_Save = [] { return 0; };
    vk::AppState.GuiRefreshSemaphore.Reset(0);
    vk::TorrentRec t = vktest::MakeRecord(dir, vktest::MakeMeta("PriB", true, files, 16), vk::kStateSeeding);
    vktest::SetPieces(t, {0, 1});
    if (c.network) {
      vk::NetTorrentRec& n = vktest::AddCopy(vk::NetContext, t);
      // The copy's state is set apart from the record's, which is seeding in each case, so that
      // the two transitions can be told apart.
      n.State = c.copy_state;
      n.Endgame = 1;
    }
    vktest::List(std::move(t));
    if (c.network) net.Start();

    vk::Torrent_SetFilePriority({1}, Selection(1, {1}), 2);

    if (c.network) {
      WithCopy([&](vk::NetTorrentRec& n) {
        EXPECT_EQ(n.State, c.copy_after);
        // Endgame is cleared only on the way from seeding to downloading. The paused copy goes to
        // stopped and keeps its 1.
        EXPECT_EQ(n.Endgame, c.copy_state == vk::kStateSeeding ? 0 : 1);
        EXPECT_EQ(n.FilesInfo.Map.Files[1].Priority, 2);
        EXPECT_EQ(n.FilesInfo.WantedPieces, 4);
        EXPECT_EQ(n.FilesInfo.WantedBytes, 64);
      });
      // The runner must be stopped before the next case starts it again, since assigning to a
      // std::thread that is still joinable ends the program.
      net.Stop();
    }
    const vk::TorrentRec& r = vk::Torrents.Items.front();
    EXPECT_EQ(r.State, vk::kStateDownloading);
    EXPECT_EQ(fake.icons, (std::vector<std::pair<int64_t, int>>{{0, vk::kIconDownloading}}));
    EXPECT_EQ(r.FilesInfo.Map.Files[1].Priority, 2);
    EXPECT_EQ(r.FilesInfo.WantedPieces, 4);
    EXPECT_EQ(r.FilesInfo.WantedPiecesHave, 2);
    EXPECT_EQ(r.FilesInfo.WantedBytes, 64);
    // 2 of the 4 wanted pieces are present, hence 500 per mille. The failed save doesn't undo the
    // change: the record keeps its new priority and state in that case too.
    EXPECT_EQ(vk::ProgressList.front().ProgressPerMille, 500);
    if (c.save_fails)
      EXPECT_EQ(fake.balloons, (std::vector<std::pair<std::string, std::string>>{
                                   {"Управление торрентом.", "Произошла ошибка при сохранении конфигурации торрентов."}}));
    else
      EXPECT_TRUE(fake.balloons.empty());
    EXPECT_EQ(vk::AppState.GuiRefreshSemaphore.Count(), 1);
    vk::NetContext.Clear();
  }
}

// Each case spoils one condition of an otherwise valid call. The torrent has two files and the
// list one row, so file row 2 and torrent row 1 are the first values out of range. One thread
// serves all cases, as a refused call must leave both copies as they were.
TEST_F(PriorityTest, NothingChangesWithoutAValidSelection) {
  struct Case {
    const char* name;
    std::vector<int32_t> indexes;
    int64_t row;
    const char* text;
    uint8_t priority;
    int32_t torrent_row;
  } cases[] = {
      {"no files listed", {}, 0, "f0.bin", 3, 0},
      {"priority above 3", {0}, 0, "f0.bin", 4, 0},
      {"no focused row", {0}, -1, "f0.bin", 3, 0},
      {"empty row text", {0}, 0, "", 3, 0},
      {"focused row past the files", {0}, 2, "f0.bin", 3, 0},
      {"focused row far past the files", {0}, 1000, "f0.bin", 3, 0},
      {"no selected torrent", {0}, 0, "f0.bin", 3, -1},
      {"selected torrent past the list", {0}, 0, "f0.bin", 3, 1},
  };
  const std::string dir = vktest::ScratchDir("prio_nothing");
  vk::TorrentRec t = vktest::MakeRecord(dir, vktest::MakeMeta("PriD", true, kTwoFiles, 16), vk::kStateSeeding);
  // All four pieces are present, so the seeding state is consistent and a changed state could come
  // only from the call.
  vktest::SetPieces(t, {0, 1, 2, 3});
  vktest::AddCopy(vk::NetContext, t);
  vktest::List(std::move(t));
  net.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.selected_row = c.torrent_row;
    vk::Torrent_SetFilePriority(c.indexes, Selection(c.row, c.indexes, c.text), c.priority);
    const vk::TorrentRec& r = vk::Torrents.Items.front();
    EXPECT_EQ(r.State, vk::kStateSeeding);
    EXPECT_EQ(r.FilesInfo.Map.Files[0].Priority, 1);
    WithCopy([&](vk::NetTorrentRec& n) {
      EXPECT_EQ(n.FilesInfo.Map.Files[0].Priority, 1);
      EXPECT_EQ(n.State, vk::kStateSeeding);
    });
    EXPECT_EQ(fake.saves, 0);
    EXPECT_TRUE(fake.icons.empty());
    EXPECT_TRUE(fake.redraws.empty());
    EXPECT_EQ(vk::AppState.GuiRefreshSemaphore.Count(), 0);
  }
}

TEST_F(PriorityTest, BusyTorrentListShowsTheLockBalloon) {
  fake.settings.BalloonTray = 1;
  const std::string dir = vktest::ScratchDir("prio_busy");
  vktest::List(vktest::MakeRecord(dir, vktest::MakeMeta("PriE", true, kTwoFiles, 16), vk::kStateDownloading));
  {
    // The inner block limits the squatter's life to the one call. Without the lock the call
    // reports the error and leaves priority and saved state alone.
    vktest::MutexSquatter busy(vk::TorrentListMutex);
    vk::Torrent_SetFilePriority({0}, Selection(0, {0}), 3);
  }
  EXPECT_EQ(fake.balloons, (std::vector<std::pair<std::string, std::string>>{
                               {"Управление торрентом.", "Ошибка захвата мьютекса.\nПовторите операцию."}}));
  EXPECT_EQ(vk::Torrents.Items.front().FilesInfo.Map.Files[0].Priority, 1);
  EXPECT_EQ(fake.saves, 0);
}

// --- taking skipped files back -------------------------------------------------

// Piece length 64: a.bin 0..40, sub\b.bin 40..50 (skipped), c.bin 50..80.
const std::vector<FixtureFile> kSkippedInside = {
    {{"a.bin"}, 40, 1}, {{"sub", "b.bin"}, 10, 3}, {{"c.bin"}, 30, 1}};

TEST_F(PriorityTest, SkippedFileTakenBackIsWrittenFromThePieceStateFile) {
  const std::string dir = vktest::ScratchDir("prio_take_back");
  vk::TorrentMetaRec meta = vktest::MakeMeta("PriC", true, kSkippedInside, 64);
  vk::TorrentRec t = vktest::MakeRecord(dir, meta, vk::kStateDownloading);
  const std::string part = vktest::FileData(kSkippedInside, 1);
  // The stored part is bytes 40 to 50 of piece 0, exactly the range of b.bin. It goes to the path
  // the record carries and under the same info hash, and has to be on disk before the call.
  ASSERT_TRUE(vktest::WriteFile(t.PieceFile.Path, vktest::PieceFileBytes(meta.InfoHash, {{0, 40, 50, part}})));
  vktest::AddCopy(vk::NetContext, t);
  vktest::List(std::move(t));
  net.Start();

  // The file already has priority 3, and asking for 3 again takes it back: it ends at 1, not 3.
  // Compare the first skipping test, where the same request turns 1 into 3.
  vk::Torrent_SetFilePriority({1}, Selection(1, {1}, "b.bin"), 3);

  std::string on_disk;
  ASSERT_TRUE(vktest::ReadFile(dir + "\\sub\\b.bin", on_disk));
  EXPECT_EQ(on_disk, part);
  WithCopy([&](vk::NetTorrentRec& n) {
    EXPECT_EQ(n.FilesInfo.Map.Files[1].Priority, 1);
    EXPECT_EQ(n.FilesInfo.Map.Files[1].DoneBytes, 10);
    // 40 + 10 + 30: the file taken back counts as wanted again. No piece is marked present; the 10
    // done bytes come from the stored part alone.
    EXPECT_EQ(n.FilesInfo.WantedBytes, 80);
  });
  const vk::TorrentRec& r = vk::Torrents.Items.front();
  EXPECT_EQ(r.FilesInfo.Map.Files[1].Priority, 1);
  EXPECT_EQ(r.FilesInfo.Map.Files[1].DoneBytes, 10);
  EXPECT_EQ(r.FilesInfo.WantedBytes, 80);
  EXPECT_TRUE(fake.balloons.empty());
}

// Piece length 64 over 184 bytes.
const std::vector<FixtureFile> kMaterialize = {
    {{"a.bin"}, 40, 1},          // 0..40, wanted
    {{"dir", "b.bin"}, 10, 3},   // 40..50, part stored
    {{"empty.bin"}, 0, 3},       // at 50, inside piece 0
    {{"c.bin"}, 14, 3},          // 50..64, no part stored
    {{"d.bin"}, 100, 3},         // 64..164, two pieces
    {{"e.bin"}, 20, 3},          // 164..184, already on disk at full size
};

// A torrent in a context of its own, without a network thread, so no hold is needed. The reference
// from Copy points into ctx and is valid only as long as this object lives.
struct MaterializeSetup {
  std::string dir;
  vk::TorrentMetaRec meta;
  vk::NetContextRec ctx;
  explicit MaterializeSetup(const std::string& name) : dir(vktest::ScratchDir(name)) {
    meta = vktest::MakeMeta("PriM", true, kMaterialize, 64);
  }
  vk::NetTorrentRec& Copy() {
    vk::TorrentRec t = vktest::MakeRecord(dir, meta, vk::kStateDownloading);
    // Offsets are relative to the piece. Piece 2 starts at 128, so 36 to 56 is 164 to 184, all of
    // e.bin; piece 1 lies wholly in d.bin. Their fill letters differ from what the test expects on
    // disk, so a wrong write would show.
    std::vector<vktest::StoredPart> parts = {{0, 40, 50, vktest::FileData(kMaterialize, 1)},
                                             {2, 36, 56, std::string(20, 'p')},
                                             {1, 0, 64, std::string(64, 'q')}};
    EXPECT_TRUE(vktest::WriteFile(t.PieceFile.Path, vktest::PieceFileBytes(meta.InfoHash, parts)));
    return vktest::AddCopy(ctx, t);
  }
};

TEST(Materialize, WritesOnlySkippedSinglePieceFilesThatAreNotWhole) {
  vktest::FakeNeighbours fake;
  fake.Install("");
  MaterializeSetup s("prio_materialize");
  // Must come before Copy, which reads the file table from the disk and so finds e.bin at its full
  // 20 bytes.
  ASSERT_TRUE(vktest::WriteFile(s.dir + "\\e.bin", std::string(20, 'u')));
  vk::NetTorrentRec& n = s.Copy();
  // b.bin doesn't exist yet, so its handle is opened on e.bin instead. The call must leave the
  // handle closed, whatever it was open on.
  n.FilesInfo.Map.Files[1].FileHandle.open(s.dir + "\\e.bin", plat::OpenMode::Read);

  // -1, 6 and 99 name no file. Of the rest only b.bin and empty.bin are written: a.bin is wanted,
  // c.bin has no stored part, d.bin spans pieces 1 and 2, and e.bin is whole. empty.bin needs no
  // stored part, having no bytes.
  vk::Torrent_MaterializeSkippedFiles({-1, 0, 1, 2, 3, 4, 5, 6, 99}, s.ctx);

  struct Expect {
    const char* path;
    bool exists;
    std::string content;
    int64_t done;
  } expect[] = {
      {"a.bin", false, "", 0},
      {"dir\\b.bin", true, vktest::FileData(kMaterialize, 1), 10},
      {"empty.bin", true, "", 0},
      {"c.bin", false, "", 0},
      {"d.bin", false, "", 0},
      {"e.bin", true, std::string(20, 'u'), 20},
  };
  for (size_t i = 0; i < std::size(expect); ++i) {
    SCOPED_TRACE(expect[i].path);
    std::string bytes;
    const bool exists = vktest::ReadFile(s.dir + "\\" + expect[i].path, bytes);
    EXPECT_EQ(exists, expect[i].exists);
    if (exists) {
      EXPECT_EQ(bytes, expect[i].content);
    }
    EXPECT_EQ(n.FilesInfo.Map.Files[i].DoneBytes, expect[i].done);
    EXPECT_EQ(n.FilesInfo.Map.Files[i].Priority, kMaterialize[i].want) << "priorities are the caller's";
  }
  EXPECT_FALSE(n.FilesInfo.Map.Files[1].FileHandle.is_open());
  EXPECT_TRUE(fake.balloons.empty());
  EXPECT_TRUE(fake.logs.empty());
}

TEST(Materialize, FolderThatCannotBeMadeStopsTheWalk) {
  vktest::FakeNeighbours fake;
  fake.Install("");
  MaterializeSetup s("prio_materialize_nofolder");
  // A plain file named dir blocks the folder that b.bin needs. empty.bin comes next in the list
  // and could be created, as the test above shows, so its absence proves that the walk ended.
  ASSERT_TRUE(vktest::WriteFile(s.dir + "\\dir", "a file where the folder goes"));
  s.Copy();

  vk::Torrent_MaterializeSkippedFiles({1, 2}, s.ctx);

  EXPECT_FALSE(plat::Path_IsFile(s.dir + "\\empty.bin")) << "the walk stopped at the first failure";
  EXPECT_EQ(fake.balloons, (std::vector<std::pair<std::string, std::string>>{
                               {"Vorlik 1.4.4 x64", "Ошибка торрента 'PriM'.\nОшибка при создании папки торрента!"}}));
  ASSERT_EQ(fake.logs.size(), 1u);
  const std::string tail = "Ошибка торрента 'PriM'.    Ошибка при создании папки торрента '" + s.dir + "\\dir\\'.";
  EXPECT_EQ(fake.logs[0].first, vk::Log_FormatTimeStamp() + tail);
  EXPECT_EQ(fake.logs[0].second, 25);
}

TEST(Materialize, FileThatCannotBeCreatedStopsTheWalk) {
  vktest::FakeNeighbours fake;
  fake.Install("");
  MaterializeSetup s("prio_materialize_nofile");
  ASSERT_TRUE(plat::Dir_Create(s.dir + "\\dir"));
  // The parent folder exists, so the folder step passes and the failure comes from opening b.bin
  // itself. The messages then name the file by its path inside the torrent, where the folder error
  // logs the full path.
  ASSERT_TRUE(plat::Dir_Create(s.dir + "\\dir\\b.bin"));  // a folder where the file goes
  s.Copy();

  vk::Torrent_MaterializeSkippedFiles({1, 2}, s.ctx);

  EXPECT_FALSE(plat::Path_IsFile(s.dir + "\\empty.bin"));
  EXPECT_EQ(fake.balloons,
            (std::vector<std::pair<std::string, std::string>>{
                {"Vorlik 1.4.4 x64", "Ошибка торрента 'PriM'.\nНе удалось получить доступ к файлу 'dir\\b.bin'"}}));
  ASSERT_EQ(fake.logs.size(), 1u);
  EXPECT_EQ(fake.logs[0].first, vk::Log_FormatTimeStamp() +
                                    "Файл 'dir\\b.bin' торрента 'PriM' - не удалось открыть файл открыт для чтения и записи");
  EXPECT_EQ(fake.logs[0].second, 40);
}

}  // namespace
