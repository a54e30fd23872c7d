// Deleting the selected torrents from the list or with their files, and
// opening a torrent's file or its folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/Core.h"
#include "core/Torrent.h"
#include "core/TorrentActions.h"
#include "tests/TorrentActionsFixture.h"
#include "tests/TorrentFixture.h"

namespace {

using vktest::FixtureFile;
using Balloons = std::vector<std::pair<std::string, std::string>>;

// Fixture that runs the delete and open actions on real scratch files and records their side
// effects. The torrent list, progress list, network context and announce queue are globals, so
// TearDown empties all four; a record left behind would shift the row numbers that the next test
// selects.
class DeleteTest : public ::testing::Test {
 protected:
  // The scratch folder has to exist before Install, which hands it to the list reset. The refresh
  // semaphore starts at 0 so that a test can read its count afterwards as the number of refreshes
  // still pending.
  void SetUp() override {
    // One folder per test: ctest runs the tests side by side.
    sys = vktest::ScratchDir(std::string("del_sys_") +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Install();
    vk::NetContext.Clear();
    vk::NetShared.AnnounceQueue.clear();
    vk::AppState.GuiRefreshSemaphore.Reset(0);
  }
  // The network thread is stopped before its context is cleared, because it may still be working
  // on those records. Stop also runs for the tests that did not call Start.
  void TearDown() override {
    net.Stop();
    vk::NetContext.Clear();
    vk::NetShared.AnnounceQueue.clear();
    vk::Torrents.Clear();
    vk::ProgressList.clear();
  }
  // Kept apart from SetUp because a test looping over several cases calls it again to begin each
  // one with fresh recorders. The two hooks are set after the reset, so they are what stays
  // installed whatever the reset put there.
  void Install() {
    vktest::ResetTorrentList(fake, sys);
    vk::TorrentEnv.Window_RemoveTorrentRow = [this](int64_t row) { removed.push_back(row); };
    vk::TorrentEnv.Shell_OpenPath = [this](const std::string& path) { opened.push_back(path); };
    removed.clear();
    opened.clear();
  }
  // A listed torrent with its files on disk and its stored .torrent copy.
  vk::TorrentRec& AddTorrent(const std::string& folder, const std::string& name, bool multi,
                             const std::vector<FixtureFile>& files) {
    // The last argument is the piece length. With 16-byte pieces a file of 20 or 32 bytes already
    // covers two of them, which keeps the files on disk tiny.
    vk::TorrentMetaRec meta = vktest::MakeMeta(name, multi, files, 16);
    EXPECT_TRUE(plat::Dir_Create(folder));
    for (size_t k = 0; k < files.size(); ++k) {
      std::string rel;
      // Joins the path components with backslashes and puts none in front of the first: {"sub",
      // "deep", "c.bin"} becomes sub\deep\c.bin.
      for (const auto& c : files[k].path) rel += (rel.empty() ? "" : "\\") + c;
      EXPECT_TRUE(vktest::WriteTree(folder, rel, vktest::FileData(files, k)));
    }
    vk::TorrentRec t = vktest::MakeRecord(folder, meta, vk::kStateDownloading);
    t.FilesInfo.TorrentFileName = name + ".torrent";
    // The content is a minimal stub. The tests here look only at whether this copy still exists,
    // not at what it holds.
    EXPECT_TRUE(vktest::WriteFile(sys + "\\" + name + ".torrent", "d4:infod4:name1:xee"));
    return vktest::List(std::move(t));
  }
  // Key under which a torrent of this name is listed. The file list passed here differs from the
  // ones the tests use, so this works only while MakeMeta's hash does not depend on the files. Two
  // test torrents of the same name would share a key.
  static std::string Key(const std::string& name) {
    return vktest::MakeMeta(name, true, {{{"x"}, 1, 1}}, 16).InfoHashHex;
  }
  static vk::AnnounceJobRec Job(const std::string& key, uint8_t event) {
    vk::AnnounceJobRec j;
    j.TorrentKey = key;
    j.Event = event;
    return j;
  }

  // Folder for the stored .torrent copies, separate from the folders that hold the downloaded
  // data, so the tests can check the two independently.
  std::string sys;
  vktest::FakeNeighbours fake;
  vktest::MessageBoxes boxes;
  // Idle unless a test calls Start; just the test with a network copy does so.
  vktest::NetThreadRunner net;
  // Row numbers in the order the window was told to drop them. The order matters when several rows
  // go at once.
  std::vector<int64_t> removed;
  std::vector<std::string> opened;
};

// 20 bytes over 16-byte pieces gives two pieces, the second one partly filled.
const std::vector<FixtureFile> kOneFile = {{{"data.bin"}, 20, 1}};

TEST_F(DeleteTest, AsksFirstAndNoLeavesEverything) {
  // The wording depends on both mode and count. Deleting from the list has a singular form for one
  // row and a counted form for three, while deleting with files shows the count even when it is 1.
  struct Case {
    std::vector<int64_t> rows;
    int mode;
    const char* question;
  } cases[] = {
      {{0}, vk::kDeleteFromList, "Вы действительно хотите удалить торрент?"},
      {{0, 1, 2}, vk::kDeleteFromList, "Вы действительно хотите удалить торренты (3)?"},
      {{0}, vk::kDeleteWithFiles, "Вы действительно хотите удалить торренты (1)\nи все их файлы?"},
      {{1, 2}, vk::kDeleteWithFiles, "Вы действительно хотите удалить торренты (2)\nи все их файлы?"},
  };
  const std::string root = vktest::ScratchDir("del_ask");
  for (const char* name : {"Q0", "Q1", "Q2"}) AddTorrent(vktest::Join(root, name), name, true, kOneFile);
  // With No as the answer the list stays as it was, so all four cases can share the three torrents
  // added above.
  boxes.answer = plat::MBR_No;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    fake.selected = c.rows;
    boxes.shown.clear();
    vk::Torrent_DeleteSelected(c.mode);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].title, "Vorlik 1.4.4 x64");
    EXPECT_EQ(boxes.shown[0].text, c.question);
    // The default button is the second one, which is No in a Yes/No box, so a stray Enter does not
    // delete anything.
    EXPECT_EQ(boxes.shown[0].flags, plat::MB_YesNo | plat::MB_IconQuestion | vk::kMsgBoxDefaultSecond);
    ASSERT_EQ(vk::Torrents.Items.size(), 3u);
    // The answer has to be known before anything is stopped or marked: a refused delete leaves
    // State and Deleting untouched, and below it no announce, no removed row and no save.
    for (const vk::TorrentRec& t : vk::Torrents.Items) {
      EXPECT_EQ(t.State, vk::kStateDownloading);
      EXPECT_EQ(t.Deleting, 0);
    }
    EXPECT_TRUE(plat::Path_IsFile(root + "\\Q0\\data.bin"));
    EXPECT_TRUE(plat::Path_IsFile(sys + "\\Q0.torrent"));
    EXPECT_TRUE(fake.announces.empty());
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(fake.saves, 0);
  }
  fake.selected.clear();
  boxes.shown.clear();
  vk::Torrent_DeleteSelected(vk::kDeleteFromList);
  EXPECT_TRUE(boxes.shown.empty()) << "nothing selected, nothing asked";
}

TEST_F(DeleteTest, FromTheListKeepsTheDataAndForgetsTheTorrent) {
  const std::string root = vktest::ScratchDir("del_list");
  AddTorrent(vktest::Join(root, "L0"), "L0", true, kOneFile);
  AddTorrent(vktest::Join(root, "L1"), "L1", true, kOneFile);
  const std::string k0 = Key("L0"), k1 = Key("L1");
  // Two jobs of the deleted torrent surround one of the torrent that stays, so dropping just the
  // first match, or clearing the whole queue, would both fail the check below.
  vk::NetShared.AnnounceQueue = {Job(k0, vk::kEventStarted), Job(k1, vk::kEventStarted), Job(k0, vk::kEventNone)};
  fake.settings.BalloonTray = 1;
  // The comma expression counts the call and then returns 0, which reports a failed save. The
  // torrent must be gone all the same, and the failure must arrive as a tray balloon, which
  // BalloonTray = 1 switches on, and not as a second message box.
  vk::TorrentEnv.TorrentInfo_Save = [this] { return ++fake.saves, 0; };
  fake.selected = {0};
  boxes.answer = plat::MBR_Yes;

  vk::Torrent_DeleteSelected(vk::kDeleteFromList);

  ASSERT_EQ(vk::Torrents.Items.size(), 1u);
  EXPECT_EQ(vk::Torrents.Items.front().Meta.InfoHashHex, k1);
  ASSERT_EQ(vk::ProgressList.size(), 1u);
  EXPECT_EQ(vk::ProgressList.front().TorrentKey, k1);
  EXPECT_EQ(removed, std::vector<int64_t>{0});
  EXPECT_TRUE(plat::Path_IsFile(root + "\\L0\\data.bin")) << "the data stays";
  EXPECT_FALSE(plat::Path_IsFile(sys + "\\L0.torrent")) << "the stored copy goes";
  EXPECT_TRUE(plat::Path_IsFile(sys + "\\L1.torrent"));
  // The tracker still hears one stop event for the deleted torrent, although its queued jobs are
  // discarded.
  EXPECT_EQ(fake.announces, (std::vector<std::pair<std::string, uint8_t>>{{k0, vk::kEventStopped}}));
  ASSERT_EQ(vk::NetShared.AnnounceQueue.size(), 1u) << "queued announces of the deleted torrent are dropped";
  EXPECT_EQ(vk::NetShared.AnnounceQueue.front().TorrentKey, k1);
  EXPECT_EQ(fake.saves, 1);
  EXPECT_EQ(fake.balloons, (Balloons{{"Удаление торрента.", "Произошла ошибка при сохранении конфигурации торрентов."}}));
  EXPECT_EQ(boxes.shown.size(), 1u) << "only the question";
  EXPECT_EQ(vk::AppState.GuiRefreshSemaphore.Count(), 1);
}

// The torrent deleted gave up its place: the one held back behind it works
// now, also when the records could not be removed afterwards.
TEST_F(DeleteTest, DeletingATorrentLetsTheQueuedOneBehindItIn) {
  struct Case {
    const char* name;
    uint8_t first_state;
    uint16_t max_active, max_load;
    bool list_busy_later;
  };
  // Each row lets one limit hold the second torrent back. In the first, MaxLoad 1 is used up by
  // the download; in the second, MaxLoad 4 leaves room but MaxActiveTorrent 1 is used up by the
  // seeding torrent. The third repeats the first with the progress list locked.
  const Case cases[] = {
      {"downloading first, MaxLoad 1", vk::kStateDownloading, 100, 1, false},
      {"seeding first, MaxActiveTorrent 1", vk::kStateSeeding, 1, 4, false},
      {"records not removed", vk::kStateDownloading, 100, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the names Q0 and Q1, hence the same keys, so records of the previous case
    // must go before Find can be relied on.
    vk::Torrents.Clear();
    vk::ProgressList.clear();
    // The pointer difference is the index of the case, giving folders del_queue_0 to del_queue_2.
    const std::string root = vktest::ScratchDir(std::string("del_queue_") + std::to_string(&c - cases));
    vk::TorrentRec& first = AddTorrent(vktest::Join(root, "Q0"), "Q0", true, kOneFile);
    first.State = c.first_state;
    vk::TorrentRec& second = AddTorrent(vktest::Join(root, "Q1"), "Q1", true, kOneFile);
    // Assigns the whole field, so the torrent starts out held back with no other flag set.
    second.Flags = vk::kFlagQueued;
    fake.settings.MaxActiveTorrent = c.max_active;
    fake.settings.MaxLoad = c.max_load;
    fake.selected = {0};
    boxes.answer = plat::MBR_Yes;
    vk::Mutex* busy = c.list_busy_later ? &vk::ProgressListMutex : nullptr;
    std::thread holder;
    std::atomic<bool> release{false};
    // Another thread takes the lock, and the test waits until it really holds it; otherwise the
    // delete could get in first. The lock is released only after the delete returns, so the delete
    // has to give up waiting by itself or the test would hang.
    if (busy) {
      std::atomic<bool> held{false};
      holder = std::thread([&] {
        std::lock_guard<vk::Mutex> lock(*busy);
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
      while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    vk::Torrent_DeleteSelected(vk::kDeleteFromList);
    release = true;
    // Joined before any ASSERT can leave the loop body, since destroying a thread that is still
    // joinable ends the program.
    if (holder.joinable()) holder.join();

    const vk::TorrentRec* left = vk::Torrents.Find(Key("Q1"));
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->Flags & vk::kFlagQueued, 0) << "the torrent behind the deleted one is let in";
    // With the progress list locked, the deleted torrent's record stays listed, which makes 2, yet
    // its place in the queue has already been given away.
    EXPECT_EQ(vk::Torrents.Items.size(), c.list_busy_later ? 2u : 1u);
  }
}

// A running download that is deleted frees its place in the queue: the
// first torrent held back behind it may start at once.
TEST_F(DeleteTest, DeletingARunningDownloadLetsTheNextQueuedOneIn) {
  const std::string root = vktest::ScratchDir("del_queue");
  for (const char* name : {"D0", "D1", "D2"}) AddTorrent(vktest::Join(root, name), name, true, kOneFile);
  fake.settings.MaxLoad = 1;
  {
    // The queue is worked out under the list lock, and the block releases it before the delete
    // below needs the same lock.
    std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
    vk::Torrent_ApplyQueue();
  }
  // A key that is not listed gives 2, so a missing torrent fails a comparison with 1 as well as
  // one with 0.
  auto active = [](const std::string& key) {
    const vk::TorrentRec* t = vk::Torrents.Find(key);
    return t ? vk::Torrent_IsActive(t->Flags) : 2;
  };
  // Checks the starting point: MaxLoad 1 lets D0 in and holds D1 back. Without it the later check
  // on D1 could pass without any change of state.
  ASSERT_EQ(active(Key("D0")), 1);
  ASSERT_EQ(active(Key("D1")), 0);
  fake.selected = {0};
  boxes.answer = plat::MBR_Yes;

  vk::Torrent_DeleteSelected(vk::kDeleteFromList);

  ASSERT_EQ(vk::Torrents.Items.size(), 2u);
  EXPECT_EQ(active(Key("D1")), 1);
  EXPECT_EQ(active(Key("D2")), 0) << "still one download at a time";
}

TEST_F(DeleteTest, WithFilesRemovesOnlyTheTorrentsOwnFilesAndEmptiedFolders) {
  const std::string root = vktest::ScratchDir("del_files");
  // A multi-file torrent whose folder also holds a file of the user's.
  const std::vector<FixtureFile> m_files = {{{"a.bin"}, 20, 1},
                                            {{"sub", "b.bin"}, 20, 1},
                                            {{"sub", "deep", "c.bin"}, 20, 1},
                                            {{"other", "d.bin"}, 20, 1},
                                            {{"evil.bin"}, 20, 1}};
  vk::TorrentRec& m = AddTorrent(root + "\\M", "M", true, m_files);
  // The user's file keeps both other and M alive, while sub, which holds only files of the
  // torrent, has to disappear.
  ASSERT_TRUE(vktest::WriteFile(root + "\\M\\other\\notes.txt", "mine"));
  ASSERT_TRUE(vktest::WriteFile(m.PieceFile.Path, "vkt:"));
  // A path that would leave the torrent's folder never reaches the disk.
  m.FilesInfo.Map.Files[4].Path = "..\\outside.bin";
  // This is where M\..\outside.bin would lead, so the file vanishes if the altered path is
  // followed.
  ASSERT_TRUE(vktest::WriteFile(root + "\\outside.bin", "not the torrent's"));
  // A multi-file torrent with nothing else in its folder.
  vk::TorrentRec& e = AddTorrent(root + "\\E", "E", true, {{{"x.bin"}, 20, 1}, {{"y", "z.bin"}, 20, 1}});
  ASSERT_TRUE(vktest::WriteFile(e.PieceFile.Path, "vkt:"));
  // A single-file torrent beside a file of the user's.
  AddTorrent(root + "\\single", "S", false, {{{"s.bin"}, 20, 1}});
  ASSERT_TRUE(vktest::WriteFile(root + "\\single\\keep.txt", "mine too"));
  fake.selected = {0, 1, 2};
  boxes.answer = plat::MBR_Yes;

  vk::Torrent_DeleteSelected(vk::kDeleteWithFiles);

  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "Вы действительно хотите удалить торренты (3)\nи все их файлы?");
  EXPECT_TRUE(vk::Torrents.Items.empty());
  EXPECT_TRUE(vk::ProgressList.empty());
  // Rows go from the highest to the lowest, so removing one does not shift the numbers of those
  // still to be removed.
  EXPECT_EQ(removed, (std::vector<int64_t>{2, 1, 0}));
  struct Expect {
    const char* path;
    // Both false means that nothing is left at that path, neither a file nor a folder.
    bool file, dir;
  } expect[] = {
      {"M\\a.bin", false, false},         {"M\\sub", false, false},
      {"M\\other\\d.bin", false, false},  {"M\\M_piece.vkpm", false, false},
      {"M\\other\\notes.txt", true, false}, {"M", false, true},
      {"outside.bin", true, false},       {"E", false, false},
      {"single\\s.bin", false, false},    {"single\\keep.txt", true, false},
      {"single", false, true},
  };
  for (const Expect& x : expect) {
    SCOPED_TRACE(x.path);
    EXPECT_EQ(plat::Path_IsFile(root + "\\" + x.path), x.file);
    EXPECT_EQ(plat::Path_IsDir(root + "\\" + x.path), x.dir);
  }
  EXPECT_TRUE(plat::Path_IsDir(root));
  for (const char* copy : {"M.torrent", "E.torrent", "S.torrent"}) EXPECT_FALSE(plat::Path_IsFile(sys + "\\" + copy));
}

TEST_F(DeleteTest, NetworkCopyIsClosedAndStoppedBeforeItsFilesGo) {
  const std::string root = vktest::ScratchDir("del_net");
  vk::TorrentRec& t = AddTorrent(root + "\\N", "N", true, {{{"a.bin"}, 20, 1}, {{"b.bin"}, 20, 1}});
  ASSERT_TRUE(vktest::WriteFile(t.PieceFile.Path, "vkt:"));
  // The network side works on its own copy of the record with its own file handles, so deleting
  // from the list has to reach this copy too.
  vk::NetTorrentRec& n = vktest::AddCopy(vk::NetContext, t);
  ASSERT_TRUE(n.FilesInfo.Map.Files[0].FileHandle.open(root + "\\N\\a.bin", plat::OpenMode::ReadWrite));
  n.FilesInfo.Map.Files[0].OpenForWrite = 1;
  ASSERT_TRUE(n.PieceFile.File.open(n.PieceFile.Path, plat::OpenMode::ReadWrite));
  // Started only after the handles are open, so the copy is not changed here while the thread is
  // running.
  net.Start();
  fake.selected = {0};
  boxes.answer = plat::MBR_Yes;

  vk::Torrent_DeleteSelected(vk::kDeleteWithFiles);

  {
    // The hold keeps the network thread out while its record is read, and the block ends it before
    // the checks on the disk.
    vk::NetThreadHold hold;
    ASSERT_TRUE(hold.Held());
    ASSERT_EQ(vk::NetContext.Torrents.size(), 1u) << "the synchronisation removes it later";
    vk::NetTorrentRec& c = vk::NetContext.Torrents.Items.front();
    EXPECT_EQ(c.State, vk::kStateStopped);
    EXPECT_FALSE(c.FilesInfo.Map.Files[0].FileHandle.is_open());
    EXPECT_EQ(c.FilesInfo.Map.Files[0].OpenForWrite, 0);
    EXPECT_FALSE(c.PieceFile.File.is_open());
  }
  EXPECT_FALSE(plat::Path_IsFile(root + "\\N\\a.bin")) << "closed first, so it could be deleted";
  EXPECT_FALSE(plat::Path_IsDir(root + "\\N"));
  EXPECT_EQ(fake.announces, (std::vector<std::pair<std::string, uint8_t>>{{Key("N"), vk::kEventStopped}}));
  EXPECT_TRUE(vk::Torrents.Items.empty());
}

TEST_F(DeleteTest, BusyListsLeaveTheTorrentsAndSaySo) {
  // The delete needs two locks in turn. If the first fails, nothing has been touched. If the
  // second fails, the torrent is already stopped, marked and announced as stopped, but its record,
  // row and files remain.
  struct Case {
    const char* name;
    vk::Mutex* busy;
    bool marked;  // the torrent was stopped and marked before the second lock failed
  } cases[] = {
      {"torrent list busy", &vk::TorrentListMutex, false},
      {"progress list busy", &vk::ProgressListMutex, true},
  };
  const std::string root = vktest::ScratchDir("del_busy");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install();
    boxes.shown.clear();
    AddTorrent(root + "\\B", "B", true, kOneFile);
    fake.selected = {0};
    boxes.answer = plat::MBR_Yes;
    {
      // Holds the mutex just for the call; the checks afterwards read the lists with it released.
      vktest::MutexSquatter squat(*c.busy);
      vk::Torrent_DeleteSelected(vk::kDeleteWithFiles);
    }
    // The first box is the question, the second the warning about the failure.
    ASSERT_EQ(boxes.shown.size(), 2u);
    EXPECT_EQ(boxes.shown[1].title, "Vorlik 1.4.4 x64");
    EXPECT_EQ(boxes.shown[1].text, "Произошла ошибка при удалении торрента!");
    EXPECT_EQ(boxes.shown[1].flags, static_cast<unsigned>(plat::MB_IconWarning));
    ASSERT_EQ(vk::Torrents.Items.size(), 1u);
    const vk::TorrentRec& t = vk::Torrents.Items.front();
    EXPECT_EQ(t.Deleting, c.marked ? 1 : 0);
    EXPECT_EQ(t.State, c.marked ? vk::kStateStopped : vk::kStateDownloading);
    EXPECT_EQ(fake.announces.size(), c.marked ? 1u : 0u);
    EXPECT_TRUE(plat::Path_IsFile(root + "\\B\\data.bin"));
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(fake.saves, 0);
    vk::Torrents.Clear();
    vk::ProgressList.clear();
  }
}

// --- opening -------------------------------------------------------------------------

TEST_F(DeleteTest, OpeningAFileOrItsFolder) {
  const std::string root = vktest::ScratchDir("del_open");
  const std::string folder = root + "\\O";
  const std::vector<FixtureFile> files = {{{"a.bin"}, 32, 1}, {{"sub", "b.bin"}, 32, 1}};
  vk::TorrentRec& t = AddTorrent(folder, "O", true, files);
  vktest::SetPieces(t, {0, 1, 2});  // b.bin's last piece is missing
  // Picks the torrent, while the row passed to the call picks the file inside it.
  fake.selected_row = 0;
  const std::string a = folder + "\\a.bin", b = folder + "\\sub\\b.bin";
  const unsigned ask = plat::MB_YesNo | plat::MB_IconWarning | vk::kMsgBoxDefaultSecond;
  // The answer matters just for the unloaded file. A missing file or folder gives a plain warning,
  // and a row past the files or without text does nothing at all. The folder case opens the file's
  // own folder, sub, with a trailing backslash, and asks nothing although the file is unloaded.
  struct Case {
    const char* name;
    uint8_t what;
    int64_t row;
    const char* text;
    std::string remove;  // removed from the disk first
    int answer;
    std::string box;  // expected message, "" = none
    unsigned flags;
    std::string open;  // expected path opened, "" = none
  } cases[] = {
      {"loaded file", vk::kOpenFile, 0, "a.bin", "", plat::MBR_No, "", 0, a},
      {"unloaded file, no", vk::kOpenFile, 1, "b.bin", "", plat::MBR_No,
       "Файл ещё не загружен!\nВы действительно хотите его открыть?", ask, ""},
      {"unloaded file, yes", vk::kOpenFile, 1, "b.bin", "", plat::MBR_Yes,
       "Файл ещё не загружен!\nВы действительно хотите его открыть?", ask, b},
      {"missing file", vk::kOpenFile, 0, "a.bin", a, plat::MBR_No, "Не найден файл\n'" + a + "'.",
       plat::MB_IconWarning, ""},
      {"folder", vk::kOpenFolder, 1, "b.bin", "", plat::MBR_No, "", 0, folder + "\\sub\\"},
      {"missing folder", vk::kOpenFolder, 1, "b.bin", b, plat::MBR_No,
       "Не найдена папка\n'" + folder + "\\sub\\'.", plat::MB_IconWarning, ""},
      {"row past the files", vk::kOpenFile, 2, "x", "", plat::MBR_Yes, "", 0, ""},
      {"no row text", vk::kOpenFile, 0, "", "", plat::MBR_Yes, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for every case, because some of them delete a file or the whole sub folder.
    for (size_t k = 0; k < files.size(); ++k)
      ASSERT_TRUE(vktest::WriteTree(folder, k == 0 ? "a.bin" : "sub\\b.bin", vktest::FileData(files, k)));
    if (!c.remove.empty()) {
      plat::File_Delete(c.remove);
      // b.bin is deleted first, so sub is empty when it is removed.
      if (c.remove == b) plat::Dir_Remove(folder + "\\sub");
    }
    boxes.shown.clear();
    opened.clear();
    boxes.answer = c.answer;
    vk::SelectedRowRec sel;
    sel.Row = c.row;
    sel.Text = c.text;

    vk::Torrent_OpenFileOrFolder(sel, c.what);

    if (c.box.empty()) {
      EXPECT_TRUE(boxes.shown.empty());
    } else {
      ASSERT_EQ(boxes.shown.size(), 1u);
      EXPECT_EQ(boxes.shown[0].title, "Vorlik 1.4.4 x64");
      EXPECT_EQ(boxes.shown[0].text, c.box);
      EXPECT_EQ(boxes.shown[0].flags, c.flags);
    }
    EXPECT_EQ(opened, c.open.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.open});
  }
}

}  // namespace
