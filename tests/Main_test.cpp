// Start-up and shut-down without windows: folders, the instance marker, the
// hand-over text, the sweep of stored copies and the once-only shut-down.
#include "core/Main.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <mutex>

#include "core/Neighbours.h"
#include "core/Torrent.h"
#include "core/TorrentInfo.h"
#include "peer/BlockPeer.h"
#include "peer/Peer.h"
#include "platform/digest.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "test_util.h"

namespace {

using vk::MainEnv;
using vk::MainFolders;

struct Box {
  std::string title, text;
  unsigned flags;
};

// Keeps the program-wide records as they were before the test.
class MainTest : public ::testing::Test {
 protected:
  // The environments are copied whole, so a test may replace any hook in them. Of PeerEnv only
  // InputBox is saved, and so only that member is put back.
  void SetUp() override {
    saved_folders_ = MainFolders;
    saved_main_ = MainEnv;
    saved_settings_ = vk::SettingsEnv;
    saved_torrent_ = vk::TorrentEnv;
    saved_block_ = vk::BlockPeerEnv;
    saved_peer_input_ = vk::PeerEnv.InputBox;
    saved_clean_ = vk::TorrentListLoadedCleanly;
    old_hook_ = plat::Ui_SetMessageBoxHook([this](const std::string& title, const std::string& text, unsigned f) {
      boxes_.push_back({title, text, f});
      return plat::MBR_Ok;
    });
    vk::Torrents.Clear();
  }
  void TearDown() override {
    // The hook holds a pointer to this fixture and has to go before the fixture does.
    plat::Ui_SetMessageBoxHook(old_hook_);
    MainFolders = saved_folders_;
    MainEnv = saved_main_;
    vk::SettingsEnv = saved_settings_;
    vk::TorrentEnv = saved_torrent_;
    vk::BlockPeerEnv = saved_block_;
    vk::PeerEnv.InputBox = saved_peer_input_;
    vk::TorrentListLoadedCleanly = saved_clean_;
    // The shut-down test leaves ExitFlag at 1. It is cleared here, with the announce counter and
    // the semaphore, so that later tests do not start in a program that is already closing.
    vk::AppState.ExitFlag = 0;
    vk::NetShared.StopAnnouncesQueued = 0;
    vk::NetShared.PeerInfoSemaphore.Reset(0);
    vk::Torrents.Clear();
  }

  // A program folder of its own, with the environments pointed at it.
  void UseProgramFolder(const std::string& name) {
    // The closing backslash lets tests append names directly. Wiring comes after MainFolders is
    // set, and the hooks that a test checks are installed after this call.
    program_ = vktest::ScratchDir(name) + "\\";
    MainFolders = vk::Main_FoldersOf(program_ + "vorlik.exe");
    vk::Main_WireEnvironments();
  }

  // Sets nothing but the stored copy's name, which is enough for the sweep to see that copy as
  // used.
  void AddTorrent(const std::string& stored_copy) {
    vk::TorrentRec t;
    t.FilesInfo.TorrentFileName = stored_copy;
    vk::Torrents.Items.push_back(std::move(t));
  }

  std::string program_;
  std::vector<Box> boxes_;

 private:
  vk::MainFoldersRec saved_folders_;
  vk::MainEnvRec saved_main_;
  vk::SettingsEnvRec saved_settings_;
  vk::TorrentEnvRec saved_torrent_;
  vk::BlockPeerEnvRec saved_block_;
  std::function<bool(const std::string&, const std::string&, std::string&)> saved_peer_input_;
  uint8_t saved_clean_ = 0;
  plat::MessageBoxHook old_hook_;
};

// The program folder is the path up to and including its last backslash. Each folder ends in one,
// so file names can be appended without a separator.
TEST_F(MainTest, FoldersHangOffTheProgramFolder) {
  vk::MainFoldersRec f = vk::Main_FoldersOf("C:\\Program\\Торрент\\vorlik.exe");
  EXPECT_EQ(f.ProgramFile, "C:\\Program\\Торрент\\vorlik.exe");
  EXPECT_EQ(f.ProgramFolder, "C:\\Program\\Торрент\\");
  EXPECT_EQ(f.DataFolder, "C:\\Program\\Торрент\\Vorlik\\");
  EXPECT_EQ(f.SysFilesFolder, "C:\\Program\\Торрент\\Vorlik\\SysFiles\\");
  EXPECT_EQ(f.TorrentFilesFolder, "C:\\Program\\Торрент\\Vorlik\\TorrentFiles\\");
}

// The first two paths differ only in letter case and must give different names: the path is hashed
// as given, with no folding. The third has Cyrillic letters, for which hashing UTF-8 bytes instead
// of UTF-16 would give another result.
TEST_F(MainTest, MarkerNameIsSha1OfTheUtf16PathWithItsCase) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"C:\\Vorlik\\vorlik.exe", "6e443ef66a51ad9126310050f882ae0adacd0a12"},
      {"c:\\vorlik\\vorlik.exe", "c1cfce3caabde63398fbd86782727db1a82ea395"},
      {"Z:\\Торрент\\vorlik.exe", "a7c4457c7b2c4a9ef46567cce2d1301e5c9f80d0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vk::Main_InstanceMarkerName(c.path), c.name);
  }
}

// The text is "Vorlik", a tab, and then each path followed by a line feed. Empty parameters are
// left out when building, so the parsed list is compared with the non-empty ones and not with the
// input.
TEST_F(MainTest, HandOverTextRoundTrip) {
  const struct {
    std::vector<std::string> params;
    const char* text;
  } cases[] = {
      {{}, "Vorlik\t"},
      {{"", ""}, "Vorlik\t"},
      {{"C:\\a.torrent", "", "D:\\Фильм.torrent"}, "Vorlik\tC:\\a.torrent\nD:\\Фильм.torrent\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = vk::Main_BuildHandOverText(c.params);
    EXPECT_EQ(text, c.text);
    std::vector<std::string> paths, want;
    for (const auto& p : c.params)
      if (!p.empty()) want.push_back(p);
    ASSERT_TRUE(vk::Main_ParseHandOverText(text, paths));
    EXPECT_EQ(paths, want);
  }
}

// The prefix must stand at the very start, with its capital letter and its tab; each of the first
// three texts breaks one of these. The last path needs no closing line feed, so "b" is still read.
TEST_F(MainTest, HandOverParseNeedsThePrefixAndSkipsEmptyLines) {
  std::vector<std::string> paths;
  EXPECT_FALSE(vk::Main_ParseHandOverText("vorlik\ta\n", paths));
  EXPECT_FALSE(vk::Main_ParseHandOverText("Vorlik a\n", paths));
  EXPECT_FALSE(vk::Main_ParseHandOverText("xVorlik\ta\n", paths));
  EXPECT_FALSE(vk::Main_ParseHandOverText("", paths));
  ASSERT_TRUE(vk::Main_ParseHandOverText("Vorlik\ta\n\n\nb", paths));
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "b"}));
}

TEST_F(MainTest, OnlyFilesAboveZeroBytesAreAdded) {
  const std::string dir = vktest::ScratchDir("main_addfiles");
  const std::string good = vktest::Join(dir, "good.torrent"), empty = vktest::Join(dir, "empty.torrent");
  ASSERT_TRUE(vktest::WriteFile(good, "d4:infod4:name1:xee"));
  ASSERT_TRUE(vktest::WriteFile(empty, ""));
  std::vector<std::string> added;
  MainEnv.AddTorrentFile = [&](const std::string& p) { added.push_back(p); };
  // Five paths go in: an empty one, an empty file, a missing file, the good one and a folder. The
  // return value counts only what was passed on to AddTorrentFile.
  EXPECT_EQ(vk::Main_AddTorrentFiles({"", empty, vktest::Join(dir, "missing.torrent"), good, dir}), 1);
  EXPECT_EQ(added, std::vector<std::string>{good});
}

TEST_F(MainTest, SweepDeletesOnlyUnusedTorrentCopies) {
  UseProgramFolder("main_sweep");
  vk::Main_CreateDataFolders(0);
  const std::string sys = MainFolders.SysFilesFolder;
  // "unused.torrent" and "second.TORRENT" are the two that may go, so the extension is matched
  // without regard to case. "torrent" has no extension and "keep.txt" has another one; both stay.
  for (const char* name : {"Used.torrent", "unused.torrent", "keep.txt", "torrent", "second.TORRENT"})
    ASSERT_TRUE(vktest::WriteFile(sys + name, "x"));
  // A folder whose name ends like a stored copy must survive the sweep.
  ASSERT_TRUE(plat::Dir_Create(sys + "folder.torrent"));
  AddTorrent("used.TORRENT");  // differs only in case: still in use
  AddTorrent("");

  // The order matters: the round with 0 must delete nothing, which leaves the same files in place
  // for the round with 1.
  for (uint8_t clean : {0, 1}) {
    SCOPED_TRACE(clean);
    vk::TorrentListLoadedCleanly = clean;
    EXPECT_EQ(vk::Main_SweepStoredCopies(), clean ? 2 : 0);
    EXPECT_TRUE(plat::Path_IsFile(sys + "Used.torrent"));
    EXPECT_EQ(plat::Path_IsFile(sys + "unused.torrent"), clean == 0);
    EXPECT_EQ(plat::Path_IsFile(sys + "second.TORRENT"), clean == 0);
    EXPECT_TRUE(plat::Path_IsFile(sys + "keep.txt"));
    EXPECT_TRUE(plat::Path_IsFile(sys + "torrent"));
    EXPECT_TRUE(plat::Path_IsDir(sys + "folder.torrent"));
  }
}

// Having no list at all counts as clean, since nothing was lost in reading it. An unreadable list
// does not, because it can no longer tell which copies are in use.
TEST_F(MainTest, DamagedTorrentListKeepsTheStoredCopies) {
  const struct {
    const char* name;
    const char* list;  // nullptr: no list file at all
    uint8_t clean;
  } cases[] = {
      {"main_list_none", nullptr, 1},
      {"main_list_damaged", "garbage that is no torrent list", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseProgramFolder(c.name);
    vk::Main_CreateDataFolders(0);
    if (c.list) {
      ASSERT_TRUE(vktest::WriteFile(MainFolders.SysFilesFolder + vk::kTorrentInfoFile, c.list));
    }
    EXPECT_EQ(vk::Main_LoadTorrentList(), c.clean);
  }
}

// The list file as a save writes it, listing torrents with these stored
// copies; change edits its bytes before the trailer is written again.
std::string ListFile(const std::vector<std::string>& copies,
                     const std::function<void(std::string&)>& change = nullptr) {
  std::list<vk::TorrentRec> list;
  // Counts up per torrent, so the first hash is 40 times "a" and the second 40 times "b". The
  // torrents must not look like duplicates of each other.
  char hash = 'a';
  for (const std::string& copy : copies) {
    vk::TorrentRec& t = list.emplace_back();
    t.FilesInfo.TorrentFileName = copy;
    t.Meta.InfoHashHex = std::string(40, hash++);
    t.Name = copy;
    t.FilesInfo.SavePath = "D:\\Data\\";
    t.FilesInfo.PieceCount = 4;
    t.FilesInfo.Map.HaveBits = {0, 0};
    t.Meta.TotalLength = 1000;
  }
  std::string file = vk::TorrentInfo_BuildFile(list, [](const std::string&) -> uint16_t { return 0; });
  if (change) {
    change(file);
    // The checksum covers all but the last four bytes, where it is stored low byte first. Writing
    // it again after an edit makes the file pass the checksum, so the damage has to be noticed
    // while the records are read.
    const uint32_t crc = plat::Crc32(0, file.data(), file.size() - 4);
    for (int k = 0; k < 4; ++k) file[file.size() - 4 + k] = static_cast<char>(crc >> (8 * k));
  }
  return file;
}

// The copies that no torrent uses go at the sweep only after a list that
// was read whole (or when there was none); otherwise every copy stays.
TEST_F(MainTest, UnusedCopiesGoOnlyAfterAListReadWhole) {
  // Writes the number low byte first: 10000 is 0x2710 and becomes the bytes 10 27 00 00.
  auto put_u32 = [](std::string& f, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) f[at + k] = static_cast<char>(v >> (8 * k));
  };
  const std::string used = ListFile({"Used.torrent"});
  const std::string damaged = "garbage that is no torrent list";
  // A good backup makes up for a damaged list and still counts as clean. Gone.torrent is never
  // written to disk, so its torrent is dropped and one is listed, yet the list was read whole. One
  // flipped bit at offset 60 also leaves one torrent but clears the clean flag, and 10000 at
  // offset 48 leaves none.
  const struct {
    const char* name;
    std::string dat, backup;  // empty: no such file
    uint8_t clean;
    size_t listed;
  } cases[] = {
      {"main_sweep_read", used, "", 1, 1},
      {"main_sweep_backup", damaged, used, 1, 1},
      {"main_sweep_copy_gone", ListFile({"Used.torrent", "Gone.torrent"}), "", 1, 1},
      {"main_sweep_none", "", "", 1, 0},
      {"main_sweep_both_damaged", damaged, damaged, 0, 0},
      {"main_sweep_bad_record", ListFile({"Used.torrent", "Other.torrent"}, [](std::string& f) { f[60] ^= 1; }), "",
       0, 1},
      {"main_sweep_too_many", ListFile({"Used.torrent"}, [&](std::string& f) { put_u32(f, 48, 10000); }), "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseProgramFolder(c.name);
    vk::Main_CreateDataFolders(0);
    const std::string sys = MainFolders.SysFilesFolder;
    for (const char* copy : {"Used.torrent", "Other.torrent", "orphan.torrent"})
      ASSERT_TRUE(vktest::WriteFile(sys + copy, "d4:infod4:name1:xee"));
    if (!c.dat.empty()) {
      ASSERT_TRUE(vktest::WriteFile(sys + vk::kTorrentInfoFile, c.dat));
    }
    if (!c.backup.empty()) {
      ASSERT_TRUE(vktest::WriteFile(sys + vk::kTorrentInfoBackup, c.backup));
    }

    EXPECT_EQ(vk::Main_LoadTorrentList(), c.clean);
    EXPECT_EQ(vk::Torrents.Items.size(), c.listed);
    vk::Main_SweepStoredCopies();
    // No list in the table names the orphan, so it goes in each clean case and stays in each of
    // the others.
    EXPECT_EQ(plat::Path_IsFile(sys + "orphan.torrent"), c.clean == 0);
    // Used.torrent is deleted in one case only, the one without list files: the read is clean but
    // no torrent claims the copy.
    EXPECT_EQ(plat::Path_IsFile(sys + "Used.torrent"), c.clean == 0 || c.listed == 1);
    // The lists are program-wide, and the next case counts its torrents from an empty list.
    vk::Torrents.Clear();
    vk::ProgressList.clear();
  }
}

// The argument decides whether a failure is shown: 1 warns the user, 0 keeps quiet. Only SysFiles
// is hidden, not TorrentFiles.
TEST_F(MainTest, DataFoldersAreMadeWithSysFilesHidden) {
  UseProgramFolder("main_folders");
  std::vector<std::string> hidden;
  MainEnv.SetHidden = [&](const std::string& p) { hidden.push_back(p); };
  vk::Main_CreateDataFolders(1);
  EXPECT_TRUE(plat::Path_IsDir(MainFolders.SysFilesFolder));
  EXPECT_TRUE(plat::Path_IsDir(MainFolders.TorrentFilesFolder));
  EXPECT_EQ(hidden, std::vector<std::string>{MainFolders.SysFilesFolder});
  EXPECT_TRUE(boxes_.empty());

  // A file where the data folder should be: one warning naming it.
  UseProgramFolder("main_folders_blocked");
  // A plain file named "Vorlik" takes the data folder's place, so neither folder below it can be
  // made. Still only one box appears, naming the topmost folder that failed.
  ASSERT_TRUE(vktest::WriteFile(program_ + "Vorlik", "x"));
  vk::Main_CreateDataFolders(1);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].title, vk::kInitTitle);
  EXPECT_EQ(boxes_[0].text, std::string("Не удалось создать системную папку\n") + MainFolders.DataFolder);
  // At shut-down the same failure is silent.
  vk::Main_CreateDataFolders(0);
  // The count is still 1, the box from the call before, so the quiet call added none.
  EXPECT_EQ(boxes_.size(), 1u);
}

TEST_F(MainTest, ShutdownRunsOnceAndRecreatesTheDataFolder) {
  // This only sets the paths; the data folder does not exist yet, the same situation as one
  // deleted while running.
  UseProgramFolder("main_shutdown");
  // The data folder was deleted while the program ran: shut-down makes it
  // again before saving.
  std::vector<std::string> tips;
  int restored = 0;
  MainEnv.Tray_SetTip = [&](const std::string& t) { tips.push_back(t); };
  MainEnv.RestoreSubclassedControls = [&] { ++restored; };
  vk::TorrentListLoadedCleanly = 1;

  EXPECT_EQ(vk::App_Shutdown(), 1);
  EXPECT_EQ(vk::AppState.ExitFlag.load(), 1);
  EXPECT_TRUE(plat::Path_IsDir(MainFolders.TorrentFilesFolder));
  EXPECT_TRUE(plat::Path_IsFile(MainFolders.SysFilesFolder + "MainWin.dat"));
  EXPECT_TRUE(plat::Path_IsFile(MainFolders.SysFilesFolder + vk::kTorrentInfoFile));
  EXPECT_EQ(tips, std::vector<std::string>{vk::kTipStoppingThreads});
  EXPECT_EQ(restored, 1);
  EXPECT_TRUE(boxes_.empty());

  // The second call returns 0 and repeats nothing: the tray tip and the restored controls keep
  // their count of one.
  EXPECT_EQ(vk::App_Shutdown(), 0);
  EXPECT_EQ(tips.size(), 1u);
  EXPECT_EQ(restored, 1);
}

TEST_F(MainTest, CrashMessage) {
  EXPECT_EQ(vk::Main_CrashTitle(), "Vorlik 1.4.4 x64 Build 22  —  ошибка программы!");
  EXPECT_EQ(vk::Main_CrashText(0, "", "Access violation"),
            "Во время работы программы произошла ошибка\n\nТип ошибки: \"Access violation\".\n\n"
            "Просьба сообщить разработчику о ней для устранения данной ошибки.");
  EXPECT_EQ(vk::Main_CrashText(120, "Peer.cpp", "X"),
            "Во время работы программы произошла ошибка в строке 120, файла: \nPeer.cpp\n\nТип ошибки: \"X\".\n\n"
            "Просьба сообщить разработчику о ней для устранения данной ошибки.");
}

}  // namespace
