/*
 * Runs Torrent_Add against real files in a scratch folder and checks what it leaves behind: the
 * listed record with its state and byte counts, the stored .torrent copy, the progress entry and
 * the calls to the user interface. AddEnv supplies the folders, fake neighbours and a message box
 * hook, and its Add wrapper passes a test's metainfo and raw bytes on. Most cases use tiny pieces,
 * so that one missing file damages pieces shared with its neighbours. Further tests cover locks
 * held by another thread, the limits on stored file names, the counting of active time and
 * agreement with mktorrent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/Torrent.h"
#include "core/TorrentFiles.h"
#include "platform/msgbox.h"
#include "tests/TorrentFixture.h"
#include "transfer/PieceFile.h"

namespace {
using namespace vk;
using vktest::FixtureFile;

// Far below what the loader accepts, so metainfo with this piece length is built by MakeMeta and
// not loaded from bytes.
constexpr int32_t kPL = 64;

// A real .torrent file of a multi-file torrent, for the loader.
std::string TorrentBytes(const std::string& name, const std::vector<FixtureFile>& files, int32_t pl) {
  return vktest::TorrentFileBytes(name, files, pl, "http://127.0.0.1:1/announce");
}

// One environment for each test or table row. The message box hook captures this object and the
// torrent list is global, so the object has to stay in place while the test runs, and two should
// not be alive at once.
struct AddEnv {
  vktest::FakeNeighbours fake;
  std::string root, sys, save;
  std::vector<std::pair<std::string, std::string>> boxes;
  plat::MessageBoxHook old_hook;

  explicit AddEnv(const std::string& name) {
    root = vktest::ScratchDir(name);
    sys = root + "\\SysFiles\\";
    save = root + "\\Data";
    plat::Dir_Create(root + "\\SysFiles");
    plat::Dir_Create(save);
    vktest::ResetTorrentList(fake, sys);
    // Replaces the real box, which would wait for a click, records title and text, and answers 1.
    // A box with flags other than the warning icon fails the test.
    old_hook = plat::Ui_SetMessageBoxHook([this](const std::string& title, const std::string& text, unsigned flags) {
      EXPECT_EQ(flags, plat::MB_IconWarning);
      boxes.emplace_back(title, text);
      return 1;
    });
  }
  // Gives back the previous hook, since the one set here points into this object, and empties the
  // global lists so that the next environment starts clean.
  ~AddEnv() {
    plat::Ui_SetMessageBoxHook(old_hook);
    Torrents.Clear();
    ProgressList.clear();
  }

  // Writes the files of the torrent below save\folder.
  void WriteData(const std::string& folder, const std::vector<FixtureFile>& files, int skip = -1) {
    // Creates the folder and writes the files in torrent order. The index in skip is left out to
    // imitate missing data; -1 matches no index and writes them all.
    plat::Dir_Create(save + "\\" + folder);
    for (size_t k = 0; k < files.size(); ++k) {
      if (static_cast<int>(k) == skip) continue;
      std::string rel;
      // Joins the path components with backslashes: {"sub", "b"} becomes sub\b.
      for (const auto& c : files[k].path) rel += (rel.empty() ? "" : "\\") + c;
      ASSERT_TRUE(vktest::WriteTree(save + "\\" + folder, rel, vktest::FileData(files, k)));
    }
  }

  // Fixes the label and the box title and leaves the rest to the caller. Watch the order: this
  // wrapper takes start before skip_check, Torrent_Add takes them the other way round, and as both
  // are uint8_t the compiler would not notice a swap. The raw bytes are only stored as the copy
  // here, so a text such as "raw" will do.
  int Add(const TorrentMetaRec& meta, const std::string& save_path, uint8_t start, uint8_t skip_check,
          int64_t wanted, const std::string& raw, uint8_t& lock_failed) {
    return Torrent_Add(save_path, "метка", skip_check, start, wanted, meta, "Заголовок",
                       reinterpret_cast<const uint8_t*>(raw.data()), static_cast<int32_t>(raw.size()), lock_failed);
  }
};

// In the joined stream a holds bytes 0 to 99, b 100 to 149 and c 150 to 239. With pieces of 64
// bytes, a and b share piece 1, b and c share piece 2, and the last piece has 48 bytes.
const std::vector<FixtureFile> kThree = {{{"a"}, 100}, {{"sub", "b"}, 50}, {{"c"}, 90}};  // 240 bytes, 4 pieces

TEST(TorrentAdd, LoadedMultiFileTorrentWithAllDataSeeds) {
  AddEnv env("add_loaded");
  // The loader wants pieces of 16 KiB at least: 80000 bytes in 5 pieces.
  const std::vector<FixtureFile> files = {{{"a"}, 40000}, {{"sub", "b"}, 10000}, {{"c"}, 30000}};
  std::string raw = TorrentBytes("T", files, 16384);
  TorrentMetaRec meta;
  ASSERT_EQ(TorrentFiles_LoadTorrentBytes(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), meta), 1);
  // Marks each file as wanted, in line with the 80000 wanted bytes passed to Add below.
  for (auto& f : meta.Files) f.Want = 1;
  env.WriteData("T", files);

  // While the check runs the record is listed in state 0.
  std::vector<uint8_t> states_seen;
  // Takes the list lock itself, because it looks at the shared list while the add is still under
  // way.
  TorrentEnv.Window_PostTorrentRowUpdate = [&](int64_t) {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    states_seen.push_back(Torrents.Items.back().State);
  };
  env.fake.selected_row = 0;
  // Starts at a value that is neither 0 nor 1, so the check for 0 proves that the call wrote to
  // it.
  uint8_t lock_failed = 9;
  ASSERT_EQ(env.Add(meta, env.save + "\\T", 1, 0, 80000, raw, lock_failed), 1);
  EXPECT_EQ(lock_failed, 0);

  ASSERT_EQ(Torrents.Items.size(), 1u);
  const TorrentRec& t = Torrents.Items.front();
  EXPECT_EQ(t.State, kStateSeeding);
  EXPECT_EQ(t.Flags, 0);
  EXPECT_EQ(t.Name, "T");
  EXPECT_EQ(t.Label, "метка");
  EXPECT_EQ(t.FilesInfo.SavePath, env.save + "\\T\\");
  EXPECT_EQ(t.FilesInfo.HaveBytes, 80000);
  EXPECT_EQ(t.FilesInfo.WantedBytes, 80000);
  // 80000 / 16384 is a little under 4.9, so there are four full pieces and a last one of 14464
  // bytes.
  EXPECT_EQ(t.FilesInfo.PieceCount, 5);
  EXPECT_EQ(t.FilesInfo.PiecesHave, 5);
  EXPECT_EQ(t.FilesInfo.WantedPieces, 5);
  EXPECT_EQ(t.FilesInfo.WantedPiecesHave, 5);
  EXPECT_EQ(t.FilesInfo.Map.HaveBits.size(), 2u);
  EXPECT_EQ(t.Swarm.AvailBits, std::vector<uint8_t>(2, 0));
  EXPECT_EQ(t.FilesInfo.Map.Files[1].Path, "sub\\b");
  EXPECT_EQ(t.FilesInfo.Map.Files[1].DoneBytes, 10000);
  EXPECT_EQ(t.Stats.DownLimit, -1);
  EXPECT_EQ(t.Stats.UpLimit, -1);
  EXPECT_EQ(t.Stats.Eta, -1);
  EXPECT_EQ(t.AddedDate, 1700000000);
  EXPECT_EQ(t.PieceFile.Path, env.save + "\\T\\T_piece.vkpm");
  EXPECT_EQ(t.PieceFile.InfoHash, meta.InfoHash);
  EXPECT_EQ(t.FilesInfo.TorrentFileName, "T.torrent");
  std::string stored;
  ASSERT_TRUE(vktest::ReadFile(env.sys + "T.torrent", stored));
  // The copy is the original file byte for byte, not one rebuilt from the metainfo.
  EXPECT_EQ(stored, raw);

  ASSERT_EQ(env.fake.rows.size(), 1u);
  EXPECT_EQ(env.fake.rows[0].Name, "T");
  EXPECT_EQ(env.fake.rows[0].StateText, "Добавление");
  EXPECT_EQ(env.fake.rows[0].SizeText, Format_Size(80000, 2));
  EXPECT_EQ(env.fake.rows[0].AddedText, Date_Format("%dd.%mm.%yyyy  %hh:%ii", 1700000000));
  // Each pair is a row and an icon: first the one shown while adding, then the one for the final
  // state.
  std::vector<std::pair<int64_t, int>> icons = {{0, kIconAdding}, {0, kIconSeeding}};
  EXPECT_EQ(env.fake.icons, icons);
  EXPECT_EQ(env.fake.refreshed, std::vector<std::string>{meta.InfoHashHex});
  EXPECT_EQ(env.fake.synced, 1);
  EXPECT_EQ(env.fake.saves, 1);
  std::vector<std::pair<int64_t, uint8_t>> toolbar = {{0, kStateSeeding}};
  EXPECT_EQ(env.fake.toolbar, toolbar);
  ASSERT_EQ(ProgressList.size(), 1u);
  EXPECT_EQ(ProgressList.front().TorrentKey, meta.InfoHashHex);
  EXPECT_EQ(ProgressList.front().ProgressPerMille, 1000);
  // Without this check the loop below would pass even if the callback had never run.
  ASSERT_FALSE(states_seen.empty());
  for (uint8_t s : states_seen) EXPECT_EQ(s, kStateAdding);
  EXPECT_TRUE(env.boxes.empty());

  // The same info hash again adds nothing.
  ASSERT_EQ(env.Add(meta, env.save + "\\T", 1, 0, 80000, raw, lock_failed), 0);
  EXPECT_EQ(Torrents.Items.size(), 1u);
  EXPECT_EQ(env.fake.rows.size(), 1u);
}

// Follows a torrent to its first state from the data on disk, the start flag, the check and the
// wanted bytes.
TEST(TorrentAdd, FirstStateFollowsTheDataAndTheFlags) {
  struct Case {
    const char* name;
    int missing;  // file index not written, -1 = none
    bool corrupt;
    uint8_t start, skip_check;
    int64_t wanted;
    uint8_t state;
    int64_t have;
    int icon;
  };
  // A piece counts only if it is whole. Without b, pieces 1 and 2 fail and 64 + 48 = 112 bytes
  // remain; without a, or with wrong bytes in it, pieces 0 and 1 fail and the sum is again 112.
  // The last two rows differ only in skip_check: the same wrong bytes count as 240 unchecked and
  // as 112 checked. With nothing wanted the torrent seeds although data is missing.
  const Case cases[] = {
      {"partial, started", 1, false, 1, 0, 240, kStateDownloading, 112, kIconDownloading},
      {"complete, not started", -1, false, 0, 0, 240, kStateStopped, 240, kIconStopped},
      {"nothing wanted seeds at once", 0, false, 1, 0, 0, kStateSeeding, 0 + 112, kIconSeeding},
      // Without the check the sizes alone decide, even over wrong bytes.
      {"skip check trusts the sizes", -1, true, 1, 1, 240, kStateSeeding, 240, kIconSeeding},
      {"checked wrong bytes", -1, true, 1, 0, 240, kStateDownloading, 112, kIconDownloading},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddEnv env("add_states");
    TorrentMetaRec meta = vktest::MakeMeta("T", true, kThree, kPL);
    env.WriteData("T", kThree, c.missing);
    // The replacement is exactly as long as the real file, so only hashing can tell them apart.
    if (c.corrupt) vktest::WriteFile(env.save + "\\T\\a", std::string(100, 'x'));
    uint8_t lock_failed = 0;
    ASSERT_EQ(env.Add(meta, env.save + "\\T", c.start, c.skip_check, c.wanted, "raw", lock_failed), 1);
    const TorrentRec& t = Torrents.Items.front();
    EXPECT_EQ(t.State, c.state);
    EXPECT_EQ(t.FilesInfo.HaveBytes, c.have);
    ASSERT_EQ(env.fake.icons.size(), 2u);
    EXPECT_EQ(env.fake.icons[1].second, c.icon);
  }
}

TEST(TorrentAdd, StoredCopyTakesTheFirstFreeNumberedName) {
  AddEnv env("add_copy_names");
  vktest::WriteFile(env.sys + "T.torrent", "old");
  vktest::WriteFile(env.sys + "T_0.torrent", "old");
  plat::Dir_Create(env.sys + "T_1.torrent");  // a folder counts as taken
  std::vector<std::string> names;
  for (int k = 0; k < 2; ++k) {
    TorrentMetaRec meta = vktest::MakeMeta("T", true, kThree, kPL);
    // A hash that is already listed would be refused, so each round gets its own key: 39 zeros and
    // one digit.
    meta.InfoHashHex = std::string(39, '0') + std::to_string(k);
    uint8_t lock_failed = 0;
    ASSERT_EQ(env.Add(meta, env.save + "\\T", 0, 1, 240, "raw" + std::to_string(k), lock_failed), 1);
    names.push_back(Torrents.Items.back().FilesInfo.TorrentFileName);
  }
  // T, T_0 and T_1 are taken, so the first add gets T_2; that copy then pushes the second add on
  // to T_3.
  EXPECT_EQ(names, (std::vector<std::string>{"T_2.torrent", "T_3.torrent"}));
  std::string s;
  ASSERT_TRUE(vktest::ReadFile(env.sys + "T_3.torrent", s));
  EXPECT_EQ(s, "raw1");
  ASSERT_TRUE(vktest::ReadFile(env.sys + "T.torrent", s));
  EXPECT_EQ(s, "old");
  // No temporary file stays behind.
  std::vector<plat::DirEntry> entries;
  plat::Dir_List(env.sys, entries);
  // Three entries made by the test and two stored copies.
  EXPECT_EQ(entries.size(), 5u);
}

TEST(TorrentAdd, NoFreeNameShowsTheMessageAndStillLists) {
#ifdef _WIN32
  // Ten thousand files take close to a minute under Wine; the walk is the
  // same code natively.
  GTEST_SKIP() << "too slow under Wine";
#endif
  AddEnv env("add_copy_full");
  vktest::WriteFile(env.sys + "T.torrent", "");
  // Takes the plain name and the numbers 0 to 10000, so the search for a free name runs out.
  for (int n = 0; n <= 10000; ++n) vktest::WriteFile(env.sys + "T_" + std::to_string(n) + ".torrent", "");
  TorrentMetaRec meta = vktest::MakeMeta("T", true, kThree, kPL);
  uint8_t lock_failed = 0;
  ASSERT_EQ(env.Add(meta, env.save + "\\T", 1, 1, 240, "raw", lock_failed), 1);
  ASSERT_EQ(env.boxes.size(), 1u);
  EXPECT_EQ(env.boxes[0].first, "Заголовок");
  EXPECT_EQ(env.boxes[0].second, "Ошибка копирования торрент-файла!");
  // An empty name means that no copy was stored. The add still succeeds, and the torrent is
  // downloading because none of its data is on disk.
  EXPECT_EQ(Torrents.Items.front().FilesInfo.TorrentFileName, "");
  EXPECT_EQ(Torrents.Items.front().State, kStateDownloading);
}

// Only file names are changed; the displayed name keeps the torrent's own text, apart from the
// default for an empty one. Backslashes become underscores, so a name cannot lead out of its
// folder, and CON, a reserved device name on Windows, gets an underscore in front. An empty name
// becomes a single underscore for the piece file, hence "__piece.vkpm".
TEST(TorrentAdd, NamesFromTheTorrentAreMadeSafe) {
  struct Case {
    const char* name;
    std::string meta_name;
    std::string copy;
    std::string piece_file;
    std::string display;
  };
  const Case cases[] = {
      {"empty name", "", "Новый торрент.torrent", "__piece.vkpm", "Новый торрент"},
      {"climbing name", "..\\..\\evil", ".._.._evil.torrent", ".._.._evil_piece.vkpm", "..\\..\\evil"},
      {"device name", "CON", "_CON.torrent", "_CON_piece.vkpm", "CON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddEnv env("add_safe_names");
    TorrentMetaRec meta = vktest::MakeMeta("x", true, kThree, kPL);
    meta.Name = c.meta_name;
    uint8_t lock_failed = 0;
    ASSERT_EQ(env.Add(meta, env.save + "\\dir", 0, 0, 240, "raw", lock_failed), 1);
    const TorrentRec& t = Torrents.Items.front();
    EXPECT_EQ(t.Name, c.display);
    EXPECT_EQ(t.FilesInfo.TorrentFileName, c.copy);
    EXPECT_TRUE(plat::Path_IsFile(env.sys + c.copy));
    EXPECT_EQ(t.PieceFile.Path, env.save + "\\dir\\" + c.piece_file);
  }
}

// The last part of the save path is the user's name for the file. If it is empty, or holds a
// character such as the question mark that Windows forbids in file names, the file name from the
// torrent is used. That choice sets the displayed name, the path looked up on disk and the name of
// the stored copy.
TEST(TorrentAdd, SingleFileNameFromTheSavePathOrTheTorrent) {
  std::vector<FixtureFile> one = {{{"f.bin"}, 150}};
  struct Case {
    const char* name;
    std::string file_part;  // of the save path
    std::string on_disk;
    std::string display;
  };
  const Case cases[] = {
      {"user's name", "mine.bin", "mine.bin", "mine.bin"},
      {"no name given", "", "f.bin", "f.bin"},
      {"invalid name given", "a?b", "f.bin", "f.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddEnv env("add_single");
    TorrentMetaRec meta = vktest::MakeMeta("S", false, one, kPL);
    ASSERT_TRUE(vktest::WriteFile(env.save + "\\" + c.on_disk, vktest::FileData(one, 0)));
    uint8_t lock_failed = 0;
    ASSERT_EQ(env.Add(meta, env.save + "\\" + c.file_part, 1, 0, 150, "raw", lock_failed), 1);
    const TorrentRec& t = Torrents.Items.front();
    EXPECT_EQ(t.Name, c.display);
    EXPECT_EQ(t.FilesInfo.SavePath, env.save + "\\");
    EXPECT_EQ(t.FilesInfo.Map.Files[0].Path, c.on_disk);
    EXPECT_EQ(t.State, kStateSeeding);
    // A single-file torrent gets no piece file path.
    EXPECT_EQ(t.PieceFile.Path, "");
    EXPECT_EQ(t.FilesInfo.TorrentFileName, c.display + ".torrent");
  }
}

// Here b, bytes 100 to 199, is neither on disk nor part of the 200 wanted bytes, but it shares
// pieces with its neighbours. The piece file supplies the shared bytes, so those pieces can still
// be verified.
TEST(TorrentAdd, PieceStateFileIsListedAtAdd) {
  AddEnv env("add_piece_file");
  std::vector<FixtureFile> files = {{{"a"}, 100}, {{"b"}, 100, 3}, {{"c"}, 100}};
  TorrentMetaRec meta = vktest::MakeMeta("T", true, files, kPL);
  env.WriteData("T", files, 1);
  std::string all = vktest::StreamOf(files);
  // Each part names a piece, a range inside it and the bytes. Piece 1 starts at 64, so its range
  // 36 to 64 is stream bytes 100 to 127, the start of b; piece 3 starts at 192, and its first 8
  // bytes are the end of b.
  std::vector<vktest::StoredPart> parts = {{1, 36, 64, all.substr(100, 28)}, {3, 0, 8, all.substr(192, 8)}};
  ASSERT_TRUE(vktest::WriteFile(env.save + "\\T\\T_piece.vkpm", vktest::PieceFileBytes(meta.InfoHash, parts)));
  uint8_t lock_failed = 0;
  ASSERT_EQ(env.Add(meta, env.save + "\\T", 1, 0, 200, "raw", lock_failed), 1);
  const TorrentRec& t = Torrents.Items.front();
  EXPECT_EQ(t.FilesInfo.Map.PieceFileEntries.size(), 2u);
  // Piece 2, bytes 128 to 191, lies wholly inside b and is not wanted, which leaves pieces 0, 1, 3
  // and 4.
  EXPECT_EQ(t.FilesInfo.WantedPieces, 4);
  EXPECT_EQ(t.FilesInfo.WantedPiecesHave, 4);
  // Whole pieces are counted, borrowed bytes of b included: 3 * 64 + 44 = 236, more than the 200
  // wanted.
  EXPECT_EQ(t.FilesInfo.HaveBytes, 236);
  EXPECT_FALSE(t.PieceFile.File.is_open());  // the list's copy opens its own
}

// Two tables are refused: one without files, and a single-file torrent whose path has two
// components. Neither may leave a torrent, a progress entry or a row behind.
TEST(TorrentAdd, RefusedTablesListNothing) {
  AddEnv env("add_refused");
  TorrentMetaRec none = vktest::MakeMeta("T", true, kThree, kPL);
  none.Files.clear();
  uint8_t lock_failed = 0;
  EXPECT_EQ(env.Add(none, env.save + "\\T", 1, 0, 0, "raw", lock_failed), 0);
  TorrentMetaRec deep = vktest::MakeMeta("S", false, {{{"x", "y"}, 10}}, kPL);
  EXPECT_EQ(env.Add(deep, env.save + "\\", 1, 0, 10, "raw", lock_failed), 0);
  EXPECT_TRUE(Torrents.Items.empty());
  EXPECT_TRUE(ProgressList.empty());
  EXPECT_TRUE(env.fake.rows.empty());
}

// Another thread holds the progress list for the whole call, so the add has to give up by itself.
// Neither the torrent nor its row may remain, and lock_failed tells this failure from a plain
// refusal.
TEST(TorrentAdd, BusyProgressListUndoesTheAdd) {
  AddEnv env("add_progress_busy");
  TorrentMetaRec meta = vktest::MakeMeta("T", true, kThree, kPL);
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    std::lock_guard<Mutex> lock(ProgressListMutex);
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!held) std::this_thread::yield();
  uint8_t lock_failed = 0;
  int r = env.Add(meta, env.save + "\\T", 1, 0, 240, "raw", lock_failed);
  // Has to come before join, because the holder loops until it sees the flag.
  release = true;
  holder.join();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(lock_failed, 1);
  EXPECT_TRUE(Torrents.Items.empty());
  EXPECT_TRUE(env.fake.rows.empty());
}

// The record vanishes from the list while its data is being checked. The call still reports 1 and
// saves the list, but the refresh that needs the record is left out.
TEST(TorrentAdd, RecordDeletedDuringTheCheck) {
  AddEnv env("add_deleted");
  TorrentMetaRec meta = vktest::MakeMeta("T", true, kThree, kPL);
  env.WriteData("T", kThree);
  TorrentEnv.Window_PostTorrentRowUpdate = [&](int64_t) {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    Torrents.Remove(meta.InfoHashHex);
  };
  uint8_t lock_failed = 0;
  EXPECT_EQ(env.Add(meta, env.save + "\\T", 1, 0, 240, "raw", lock_failed), 1);
  EXPECT_TRUE(Torrents.Items.empty());
  EXPECT_TRUE(env.fake.refreshed.empty());
  EXPECT_TRUE(plat::Path_IsFile(env.sys + "T.torrent"));  // cleaned up at exit
  EXPECT_EQ(env.fake.saves, 1);
}

// With room for one active torrent, the first takes the place and the second, though also started,
// is listed with the queued flag and does not count as active.
TEST(TorrentAdd, StartedTorrentsGoThroughTheQueue) {
  AddEnv env("add_queue");
  env.fake.settings.MaxLoad = 1;
  for (int k = 0; k < 2; ++k) {
    TorrentMetaRec meta = vktest::MakeMeta("T" + std::to_string(k), true, kThree, kPL);
    uint8_t lock_failed = 0;
    ASSERT_EQ(env.Add(meta, env.save + "\\T" + std::to_string(k), 1, 0, 240, "raw", lock_failed), 1);
  }
  EXPECT_EQ(Torrents.Items.front().Flags, 0);
  EXPECT_EQ(Torrents.Items.back().Flags, kFlagQueued);
  EXPECT_EQ(Torrent_IsActive(Torrents.Items.back().Flags), 0);
}

// Null data, a length of zero and a folder that does not exist each make the write return 0.
// Deletion takes plain names of existing files only: an empty name, a climbing one, a folder, a
// missing file and a name with a separator are all turned down.
TEST(StoredCopy, WriteAndDeleteKeepToSysFiles) {
  AddEnv env("stored_copy");
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(Torrent_WriteMemoryToFile(env.sys + "x", nullptr, 3), 0);
  EXPECT_EQ(Torrent_WriteMemoryToFile(env.sys + "x", data, 0), 0);
  EXPECT_EQ(Torrent_WriteMemoryToFile(env.sys + "x", data, 3), 1);
  EXPECT_EQ(Torrent_WriteMemoryToFile(env.sys + "nofolder\\x", data, 3), 0);
  vktest::WriteFile(env.root + "\\outside.torrent", "x");
  plat::Dir_Create(env.sys + "dir.torrent");
  for (std::string bad : {"", "..\\outside.torrent", "dir.torrent", "missing.torrent", "a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Torrent_DeleteStoredCopy(bad), 0);
  }
  EXPECT_TRUE(plat::Path_IsFile(env.root + "\\outside.torrent"));
  EXPECT_EQ(Torrent_DeleteStoredCopy("x"), 1);
  EXPECT_FALSE(plat::Path_IsFile(env.sys + "x"));
  TorrentEnv.SysFilesFolder.clear();
  // Without a SysFiles folder there is nowhere to store a copy, and the empty name says so.
  EXPECT_EQ(Torrent_StoreTorrentCopy("T", "k", data, 3), "");
}

// The four records are active, queued but forced, paused, and queued only. The first two gain
// time, so the forced flag outweighs the queued one.
TEST(ActiveTime, BusyListCarriesTheSecondsOver) {
  vktest::FakeNeighbours fake;
  vktest::ResetTorrentList(fake, "");
  const uint8_t states[] = {kStateDownloading, kStateSeeding, kStatePaused, kStateDownloading};
  const uint8_t flags[] = {0, kFlagQueued | kFlagForced, 0, kFlagQueued};
  for (int k = 0; k < 4; ++k) {
    TorrentRec& t = Torrents.Items.emplace_back();
    t.State = states[k];
    t.Flags = flags[k];
  }
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!held) std::this_thread::yield();
  // These three calls find the list locked and must return without waiting for it, since the
  // holder lets go only afterwards. Their seconds are kept, and the next call adds 3 + 1 = 4 at
  // once.
  for (int k = 0; k < 3; ++k) Torrent_AddActiveSeconds(1);
  release = true;
  holder.join();
  Torrent_AddActiveSeconds(1);
  std::vector<int32_t> got;
  for (const auto& t : Torrents.Items) got.push_back(t.ActiveSeconds);
  EXPECT_EQ(got, (std::vector<int32_t>{4, 4, 0, 0}));

  // While everything is paused nothing counts, and the carry is dropped.
  int8_t pause_all = 1;
  TorrentEnv.PauseAll = [&] { return pause_all; };
  Torrent_AddActiveSeconds(5);
  pause_all = 0;
  Torrent_AddActiveSeconds(1);
  // 4 + 1 = 5; had the paused call counted, it would be 10.
  EXPECT_EQ(Torrents.Items.front().ActiveSeconds, 5);
  // No AddEnv is used here, so the global list has to be emptied by hand.
  Torrents.Clear();
}

}  // namespace

#ifndef _WIN32
namespace {
// Turns the backslashes used throughout the tests into slashes for paths that go into a shell
// command.
std::string Posix(std::string p) {
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

// mktorrent hashes the data; our check must agree with it piece for piece.
TEST(TorrentAdd, AgreesWithMktorrentOnARealTorrent) {
  // The shell's command -v fails if the tool cannot be found, and the test is then skipped, not
  // failed.
  if (std::system("command -v mktorrent >/dev/null 2>&1") != 0) GTEST_SKIP() << "mktorrent not installed";
  AddEnv env("add_mktorrent");
  const std::vector<FixtureFile> files = {{{"a.bin"}, 70000}, {{"d", "b.bin"}, 33000}, {{"z.bin"}, 50001}};
  env.WriteData("Data", files);
  std::string out = env.root + "\\ref.torrent";
  // The option -l takes the piece length as a power of two: 2^15 is 32768, which is checked after
  // loading. Single quotes keep the shell from splitting the paths.
  std::string cmd = "mktorrent -l 15 -a http://127.0.0.1:1/announce -o '" + Posix(out) + "' '" +
                    Posix(env.save + "\\Data") + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  TorrentMetaRec meta;
  std::vector<uint8_t> raw;
  ASSERT_EQ(TorrentFiles_LoadTorrentFile(out, meta, &raw), 1);
  ASSERT_EQ(meta.PieceLength, 32768);
  for (auto& f : meta.Files) f.Want = 1;
  // mktorrent orders the files itself; the table follows the torrent.
  uint8_t lock_failed = 0;
  ASSERT_EQ(Torrent_Add(env.save + "\\Data", "", 0, 1, meta.TotalLength, meta, "t", raw.data(),
                        static_cast<int32_t>(raw.size()), lock_failed),
            1);
  const TorrentRec& t = Torrents.Items.front();
  EXPECT_EQ(t.State, kStateSeeding);
  EXPECT_EQ(t.FilesInfo.HaveBytes, meta.TotalLength);
  EXPECT_EQ(t.FilesInfo.PiecesHave, t.FilesInfo.PieceCount);

  // One flipped byte in the middle file costs exactly the piece that holds it.
  Torrents.Clear();
  // Both lists are emptied because the same torrent is added again, and a listed hash would be
  // refused.
  ProgressList.clear();
  std::string b = vktest::FileData(files, 1);
  // Changes one bit and keeps the size, so only the hash of the piece can show it.
  b[20000] ^= 1;
  ASSERT_TRUE(vktest::WriteFile(env.save + "\\Data\\d\\b.bin", b));
  ASSERT_EQ(Torrent_Add(env.save + "\\Data", "", 0, 1, meta.TotalLength, meta, "t", raw.data(),
                        static_cast<int32_t>(raw.size()), lock_failed),
            1);
  const TorrentRec& u = Torrents.Items.front();
  EXPECT_EQ(u.State, kStateDownloading);
  EXPECT_EQ(u.FilesInfo.PiecesHave, u.FilesInfo.PieceCount - 1);
  // The 153001 bytes make four full pieces and a last one of 21929. The loss is a full 32768, so
  // the changed byte must not fall into the last piece; with the files in the order a, b, z it is
  // stream byte 90000, in piece 2.
  EXPECT_EQ(u.FilesInfo.HaveBytes, meta.TotalLength - 32768);
}
}  // namespace
#endif
