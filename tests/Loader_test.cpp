// Start-up: the torrent rows, the rebuild of every stored torrent from its
// .torrent copy, and the steps of the start-up loader around it.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Core.h"
#include "core/Res.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "core/TorrentFiles.h"
#include "core/TorrentTrackers.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "tests/TorrentFixture.h"
#include "tests/test_util.h"

namespace {

using vk::CoreHooks;
using vktest::FixtureFile;

struct Box {
  std::string title, text;
  unsigned flags;
};

class LoaderTest : public ::testing::Test {
 public:
  // Each test starts from empty hooks, no icon slots filled and a hidden main window, so a value
  // seen later comes from the test itself. Slots start at -1, which the flag checks read as "not
  // written".
  void SetUp() override {
    CoreHooks = vk::CoreHooksRec{};
    vk::AppState.ExitFlag = 0;
    vk::AppState.MainWin.MainWinVisible = 0;
    for (auto& slot : vk::AppState.IconSlots) slot = -1;
    // The hook keeps each message box in boxes and answers OK at once, so no test waits for a
    // user. It captures this, so TearDown has to put the old hook back before the fixture is
    // destroyed.
    old_box_ = plat::Ui_SetMessageBoxHook([this](const std::string& t, const std::string& x, unsigned f) {
      boxes.push_back({t, x, f});
      return plat::MBR_Ok;
    });
    saved_update_ = vk::Settings.Update;
    saved_usb_ = vk::Settings.usbPlug_On;
  }
  // The torrent list, progress list, hooks and settings are program-wide and outlive the fixture.
  // Whatever a test changed here would otherwise reach the next one.
  void TearDown() override {
    plat::Ui_SetMessageBoxHook(old_box_);
    CoreHooks = vk::CoreHooksRec{};
    vk::Torrents.Clear();
    vk::ProgressList.clear();
    vk::Settings.Update = saved_update_;
    vk::Settings.usbPlug_On = saved_usb_;
    vk::AppState.MainWin.MainWinVisible = 0;
    for (auto& slot : vk::AppState.IconSlots) slot = -1;
  }

  // A fresh scratch tree: SysFiles with the stored copies, and a save folder.
  void Folders(const std::string& name) {
    const std::string root = vktest::ScratchDir(name);
    // Both folders keep a closing backslash because file names are appended to them with a plain
    // +, as in sys_ + copy.
    sys_ = vktest::Join(root, "SysFiles") + "\\";
    save_ = vktest::Join(root, "Data") + "\\";
    plat::Dir_Create(vktest::Join(root, "SysFiles"));
    plat::Dir_Create(vktest::Join(root, "Data"));
    vk::AppState.SysFilesFolder = sys_;
    vktest::ResetTorrentList(fake, sys_);
    // Tests that loop over cases call Folders once per round, so the fake's records are emptied
    // here and each round counts from zero. boxes is not emptied; the loops clear it themselves.
    fake.icons.clear();
    fake.refreshed.clear();
    fake.rows.clear();
    fake.synced = 0;
  }

  // Stores a multi-file torrent's copy and lists it as "TorrentInfo.dat"
  // would leave it: key, name, state, counters, have bits; no metainfo.
  vk::TorrentRec& Stored(const std::string& name, const std::vector<FixtureFile>& files, bool write_data,
                         uint8_t state = vk::kStateDownloading) {
    meta_ = vktest::MakeMeta(name, true, files, 16384);
    const std::string copy = name + ".torrent";
    EXPECT_TRUE(vktest::WriteFile(sys_ + copy, vk::TorrentFiles_BuildTorrentFile(meta_)));
    // The copy is read back through the loader so that the record gets the info hash as parsed
    // from the file. Only that hash is carried over; the piece hashes stay out, and the rebuild
    // has to bring them back.
    vk::TorrentMetaRec loaded;
    EXPECT_EQ(vk::TorrentFiles_LoadTorrentFile(sys_ + copy, loaded), 1);
    plat::Dir_Create(vktest::Join(save_, name));
    if (write_data) {
      for (size_t k = 0; k < files.size(); ++k) {
        std::string rel;
        // Path parts are joined with backslashes and none in front: {"sub", "b.bin"} gives
        // "sub\b.bin".
        for (const auto& c : files[k].path) rel += (rel.empty() ? "" : "\\") + c;
        EXPECT_TRUE(vktest::WriteTree(vktest::Join(save_, name), rel, vktest::FileData(files, k)));
      }
    }
    const int64_t pieces = meta_.Geometry().PieceCount();
    // The lock covers filling the record only. The returned reference is used by the tests after
    // the lock has been released.
    std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
    vk::TorrentRec& t = vk::Torrents.Items.emplace_back();
    t.Meta.InfoHashHex = loaded.InfoHashHex;
    t.Name = name;
    t.State = state;
    t.FilesInfo.TorrentFileName = copy;
    t.FilesInfo.SavePath = vktest::Join(save_, name) + "\\";
    t.FilesInfo.PieceCount = static_cast<int32_t>(pieces);
    // Whole bytes rounded up plus one extra: 4 pieces give (4 + 7) / 8 + 1 = 2 bytes.
    t.FilesInfo.Map.HaveBits.assign(static_cast<size_t>((pieces + 7) / 8 + 1), 0);
    // With the data written, each piece is marked as held, so a rebuild that finds the files in
    // order ends up with a complete torrent.
    if (write_data)
      for (int64_t p = 0; p < pieces; ++p) vk::Torrent_SetPieceBit(t.FilesInfo.Map.HaveBits, p, 1);
    t.FilesInfo.WantedPieces = -1;  // not counted yet
    t.FilesInfo.WantedPiecesHave = -1;
    // A single 255 stands for "no saved priorities"; after a rebuild both files then have priority
    // 1, as the first row of the priorities table shows.
    t.SavedPriorities.assign(1, 255);
    return t;
  }

  vktest::FakeNeighbours fake;
  std::vector<Box> boxes;
  vk::TorrentMetaRec meta_;
  // These members are public because the spoil lambdas reach sys_ through a LoaderTest&. Protected
  // access through the base type would not compile inside a derived test class.
  std::string sys_, save_;

 private:
  plat::MessageBoxHook old_box_;
  uint8_t saved_update_ = 0, saved_usb_ = 0;
};

// 20000 + 30000 = 50000 bytes in pieces of 16384 make 4 pieces, the last one 848 bytes long. Piece
// 1 covers bytes 16384 to 32767 and so spans both files, because a.bin ends at 20000. The piece
// counts expected below rest on these sizes.
const std::vector<FixtureFile> kTwoFiles = {{{"a.bin"}, 20000, 1}, {{"sub", "b.bin"}, 30000, 1}};

// The full success path: the stored record holds only name, counters and have bits, and one call
// must restore metainfo, file table, piece file and swarm figures, then settle the state.
TEST_F(LoaderTest, RebuildsAStoredTorrentFromItsCopy) {
  Folders("loader_rebuild");
  Stored("Alpha", kTwoFiles, true);
  ASSERT_EQ(vk::Torrent_RebuildStored("Alpha.torrent", "Alpha"), 1);
  EXPECT_TRUE(boxes.empty());

  std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
  const vk::TorrentRec& t = vk::Torrents.Items.front();
  EXPECT_EQ(t.Meta.Pieces.size(), 4u) << "the piece hashes are back";
  // The hex form kept in the stored record must still name the same torrent as the 20 raw bytes
  // parsed from the copy.
  EXPECT_EQ(t.Meta.InfoHashHex, plat::HexLower(t.Meta.InfoHash.data(), 20));
  ASSERT_EQ(t.FilesInfo.Map.Files.size(), 3u);  // two files and the spare
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(t.FilesInfo.Map.Files[i].Priority, 1);
    EXPECT_EQ(t.FilesInfo.Map.Files[i].Allocated, 1);
  }
  EXPECT_EQ(t.FilesInfo.Map.Files[1].Path, "sub\\b.bin");
  // The piece file's path is the save folder plus the torrent's name and "_piece.vkpm". It is set
  // up even when no piece needs an entry in it, as the empty entry list below shows.
  EXPECT_EQ(t.PieceFile.Path, t.FilesInfo.SavePath + "Alpha_piece.vkpm");
  EXPECT_EQ(t.PieceFile.InfoHash, t.Meta.InfoHash);
  EXPECT_TRUE(t.FilesInfo.Map.PieceFileEntries.empty());
  EXPECT_EQ(t.FilesInfo.PiecesHave, 4);
  // With no peers, availability rests on our own pieces alone: all 4 held gives the same bits and
  // exactly 1.0.
  EXPECT_EQ(t.Swarm.AvailBits, t.FilesInfo.Map.HaveBits);
  EXPECT_FLOAT_EQ(t.Stats.Availability, 1.0f);
  EXPECT_EQ(t.FilesInfo.WantedPieces, 4) << "-1 is recomputed";
  EXPECT_EQ(t.FilesInfo.WantedPiecesHave, 4);
  EXPECT_EQ(t.State, vk::kStateSeeding) << "downloading with every wanted piece: seeding";
  EXPECT_EQ(fake.synced, 1);
  EXPECT_EQ(fake.refreshed, std::vector<std::string>{""}) << "the row refresh uses the current torrent";
  EXPECT_EQ(vk::Torrents.Current(), &t);
}

// Five ways to make a rebuild fail, with one outcome for all: return 0, error state, no piece
// hashes, the error icon and a single warning that names the torrent.
TEST_F(LoaderTest, TorrentThatCannotBeRebuiltGoesToTheErrorState) {
  struct Case {
    const char* name;
    // Runs after the torrent has been stored and before the rebuild, so it can damage either the
    // file on disk or the record in memory.
    std::function<void(LoaderTest&, vk::TorrentRec&)> spoil;
  };
  const Case cases[] = {
      {"copy missing", [](LoaderTest& f, vk::TorrentRec&) { plat::File_Delete(f.sys_ + "Beta.torrent"); }},
      {"copy damaged", [](LoaderTest& f, vk::TorrentRec&) { vktest::WriteFile(f.sys_ + "Beta.torrent", "d4:infoi1ee"); }},
      {"copy of another torrent",
       [](LoaderTest& f, vk::TorrentRec&) {
         // This copy is well formed and has the same file sizes, but the name is part of the
         // hashed info dictionary. "Gamma" therefore gives another info hash than the one in the
         // record, and only that comparison can reject it.
         vk::TorrentMetaRec other = vktest::MakeMeta("Gamma", true, kTwoFiles, 16384);
         vktest::WriteFile(f.sys_ + "Beta.torrent", vk::TorrentFiles_BuildTorrentFile(other));
       }},
      {"stored record does not fit the metainfo", [](LoaderTest&, vk::TorrentRec& t) { t.FilesInfo.PieceCount = 9; }},
      {"no stored copy name", [](LoaderTest&, vk::TorrentRec& t) { t.FilesInfo.TorrentFileName.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer difference is the case's index, 0 to 4, which gives each case a scratch folder
    // of its own.
    Folders(std::string("loader_fail_") + std::to_string(&c - cases));
    boxes.clear();
    // A healthy torrent in row 0 puts Beta in row 1. The icon check can then tell the failing
    // torrent's row from the first one.
    Stored("First", kTwoFiles, true);
    vk::TorrentRec& t = Stored("Beta", kTwoFiles, true, vk::kStateDownloading);
    c.spoil(*this, t);
    EXPECT_EQ(vk::Torrent_RebuildStored(t.FilesInfo.TorrentFileName, "Beta"), 0);
    EXPECT_EQ(t.State, vk::kStateError) << "never left running without piece hashes";
    EXPECT_TRUE(t.Meta.Pieces.empty());
    // Row 1 gets icon 25, the one that goes with the error state in the StartCore test as well. No
    // other row is touched.
    EXPECT_EQ(fake.icons, (std::vector<std::pair<int64_t, int>>{{1, 25}}));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "");
    EXPECT_EQ(boxes[0].text, "Ошибка при инициализации торрента\nBeta");
    EXPECT_EQ(boxes[0].flags, plat::MB_IconWarning);
  }
}

// Here the metainfo is fine and the data is not: the rebuild still returns 1 and shows no message
// box, but the torrent goes to the error state and the log tab is opened.
TEST_F(LoaderTest, DataFilesOfTheWrongSizePutTheTorrentInError) {
  Folders("loader_sizes");
  vk::TorrentRec& t = Stored("Delta", kTwoFiles, true);
  t.FilesInfo.WantedPieces = 4;
  t.FilesInfo.WantedPiecesHave = 4;
  // The metainfo gives a.bin 20000 bytes; cutting it to 100 makes the size check fail while the
  // have bits still claim all 4 pieces.
  ASSERT_TRUE(vktest::WriteFile(t.FilesInfo.SavePath + "a.bin", std::string(100, 'x')));
  std::vector<int> pages;
  CoreHooks.Controls_ShowTabPage = [&](int page) { pages.push_back(page); };
  EXPECT_EQ(vk::Torrent_RebuildStored("Delta.torrent", "Delta"), 1);
  EXPECT_EQ(t.State, vk::kStateError);
  EXPECT_EQ(pages, std::vector<int>{6}) << "the log tab is shown";
  EXPECT_EQ(fake.icons, (std::vector<std::pair<int64_t, int>>{{0, 25}}));
  // The stored 4 and 4 would pass as valid counters, so they are compared with a fresh count over
  // the file table and the have bits as the failed check left them.
  EXPECT_EQ(t.FilesInfo.WantedPieces, vk::Torrent_CountWantedPieces(t.FilesInfo.Map.Files));
  EXPECT_EQ(t.FilesInfo.WantedPiecesHave, vk::Torrent_CountWantedPiecesHave(t.FilesInfo.Map))
      << "counters recomputed after the failed check";
  EXPECT_TRUE(boxes.empty());
}

// Shows which stored values survive a rebuild. All 4 pieces are on disk in each case, so a result
// such as 3 and 1 can only be the stored pair kept, while 4 is a fresh count.
TEST_F(LoaderTest, SavedPrioritiesAndStoredCounters) {
  struct Case {
    const char* name;
    std::vector<uint8_t> saved;
    int32_t wanted, wanted_have;  // as stored
    std::vector<uint8_t> priorities;
    int32_t want_wanted, want_wanted_have;
    uint8_t state;
  };
  // A saved 7 comes out as 3 and a 0 stays 0. Wanted 5 is above the 4 pieces and is counted again
  // as 4, while its wanted-have of 1 is kept. With -2 and -1 both are counted again, giving 4 of
  // 4, and that turns the state to seeding. The 3 and 4 row keeps both numbers and stays
  // downloading.
  const Case cases[] = {
      {"no saved priorities, counters in range kept", {255}, 3, 1, {1, 1}, 3, 1, vk::kStateDownloading},
      {"saved priority 7 gives 3", {7, 0}, 3, 1, {3, 0}, 3, 1, vk::kStateDownloading},
      {"wanted above the piece count", {255}, 5, 1, {1, 1}, 4, 1, vk::kStateDownloading},
      {"wanted-have above wanted", {255}, 3, 4, {1, 1}, 3, 4, vk::kStateDownloading},
      {"negative", {255}, -2, -1, {1, 1}, 4, 4, vk::kStateSeeding},
      // The stored copy carries no choice: the table's own priority stays.
      {"empty array changes nothing", {}, 3, 1, {0, 0}, 3, 1, vk::kStateDownloading},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders(std::string("loader_prio_") + std::to_string(&c - cases));
    vk::TorrentRec& t = Stored("Eps", kTwoFiles, true);
    t.SavedPriorities = c.saved;
    t.FilesInfo.WantedPieces = c.wanted;
    t.FilesInfo.WantedPiecesHave = c.wanted_have;
    ASSERT_EQ(vk::Torrent_RebuildStored("Eps.torrent", "Eps"), 1);
    EXPECT_EQ(t.FilesInfo.Map.Files[0].Priority, c.priorities[0]);
    EXPECT_EQ(t.FilesInfo.Map.Files[1].Priority, c.priorities[1]);
    // At most one byte, not exactly one, because the case with an empty array keeps it empty.
    EXPECT_LE(t.SavedPriorities.size(), 1u) << "cut down to one byte";
    EXPECT_EQ(t.FilesInfo.WantedPieces, c.want_wanted);
    EXPECT_EQ(t.FilesInfo.WantedPiecesHave, c.want_wanted_have);
    EXPECT_EQ(t.State, c.state);
  }
}

// Runs the whole loader and records the order of its steps. One torrent loads and one fails, to
// show that a failure neither stops the loop nor the steps after it.
TEST_F(LoaderTest, LoadAllRebuildsThenBringsTheClientUp) {
  for (int visible : {1, 0}) {
    SCOPED_TRACE(visible);
    Folders(std::string("loader_all_") + std::to_string(visible));
    boxes.clear();
    Stored("One", kTwoFiles, true);
    Stored("Two", kTwoFiles, true);
    plat::File_Delete(sys_ + "Two.torrent");
    vk::AppState.MainWin.MainWinVisible = visible;
    // The update setting follows the visible flag, so the first round expects both optional steps,
    // "show" and "update 1", and the second expects neither.
    vk::Settings.Update = static_cast<uint8_t>(visible);
    std::vector<std::string> steps;
    CoreHooks.OutGui_UpdateStatusBar = [&] { steps.push_back("status"); };
    CoreHooks.Window_ShowMainWindow = [&] { steps.push_back("show"); };
    // The hook is called once per flag, so repeats in a row are folded into one "flags" step. The
    // fixed return value 200 is what each flag slot must hold afterwards.
    CoreHooks.Window_AddFlagImage = [&](const uint8_t*, size_t) {
      if (steps.empty() || steps.back() != "flags") steps.push_back("flags");
      return int32_t{200};
    };
    // No thread is started; the hook looks at the list at the moment the network thread would
    // begin. By then each torrent must have its piece hashes or be in the error state.
    CoreHooks.StartThread = [&](vk::CoreThread t) {
      EXPECT_EQ(t, vk::CoreThread::Network);
      std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
      // The network thread never sees a torrent that was not passed.
      for (const auto& tr : vk::Torrents.Items) EXPECT_TRUE(!tr.Meta.Pieces.empty() || tr.State == vk::kStateError);
      steps.push_back("network");
      return true;
    };
    CoreHooks.BlockPeer_LoadIpFilter = [&] { steps.push_back("ipfilter"); };
    CoreHooks.Update_Check = [&](uint8_t silent) { steps.push_back("update " + std::to_string(silent)); };
    // Called directly on the test's thread, so steps and boxes are complete when it returns.
    vk::Torrent_LoadAllThread();

    std::vector<std::string> want = {"status"};
    if (visible) want.push_back("show");
    want.insert(want.end(), {"flags", "network", "ipfilter"});
    if (visible) want.push_back("update 1");
    EXPECT_EQ(steps, want);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Ошибка при инициализации торрента\nTwo");
    EXPECT_EQ(vk::Torrents.Items.front().State, vk::kStateSeeding);
    EXPECT_EQ(vk::Torrents.Items.back().State, vk::kStateError);
    // The flags fill slots 10 to 115. Slots 9 and 116 are the neighbours on either side and must
    // stay at -1, which catches an index that is off by one.
    for (int i = 0; i < vk::ResFlagCount; ++i) EXPECT_EQ(vk::AppState.IconSlots[10 + i].load(), 200);
    EXPECT_EQ(vk::AppState.IconSlots[9].load(), -1);
    EXPECT_EQ(vk::AppState.IconSlots[116].load(), -1);
  }
}

// Three outcomes of loading the flag pack: success, a pack that cannot be unpacked, and no image
// list to put the flags in.
TEST_F(LoaderTest, FlagPackFailures) {
  int added = 0;
  // Returning a running number makes the order visible: flag i must land in slot 10 + i with value
  // i, so the last one, 105, is in slot 115.
  CoreHooks.Window_AddFlagImage = [&](const uint8_t*, size_t) { return static_cast<int32_t>(added++); };
  EXPECT_EQ(vk::Core_LoadFlagIcons(vk::FlagPackData, vk::FlagPackSize), 1);
  EXPECT_EQ(added, vk::ResFlagCount);
  EXPECT_EQ(vk::AppState.IconSlots[10 + 105].load(), 105);
  EXPECT_TRUE(boxes.empty());

  for (auto& slot : vk::AppState.IconSlots) slot = -1;
  added = 0;
  // Half the pack must be refused before the first image is added; otherwise some slots would hold
  // flags and others would not. This failure is reported to the user.
  EXPECT_EQ(vk::Core_LoadFlagIcons(vk::FlagPackData, vk::FlagPackSize / 2), 0);
  EXPECT_EQ(added, 0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Vorlik 1.4.4 x64 - инициализация программы");
  EXPECT_EQ(boxes[0].text, "Ошибка при распаковке ресурсов программы!");
  EXPECT_EQ(boxes[0].flags, plat::MB_IconError);
  EXPECT_EQ(vk::AppState.IconSlots[10].load(), -1);

  boxes.clear();
  CoreHooks.Window_AddFlagImage = nullptr;  // the peer list has no image list
  // A missing image list also gives 0, but without a message box, unlike the damaged pack above.
  EXPECT_EQ(vk::Core_LoadFlagIcons(vk::FlagPackData, vk::FlagPackSize), 0);
  EXPECT_TRUE(boxes.empty());
}

// A clock that only counts sleeps, so the 100 tries for a busy mutex take no real waiting time.
class FakeSleep final : public vk::CoreClock {
 public:
  int sleeps = 0;
  int32_t LocalNow() override { return 0; }
  void SleepMs(uint32_t) override { ++sleeps; }
};

TEST_F(LoaderTest, StartCoreFillsRowsAndStartsTheThreads) {
  Folders("loader_startcore");
  // One torrent per state to compare icons: rows 0, 1 and 3 get 19, 25 and 23, while the torrent
  // still being added, row 2, gets a row and a refresh but no icon.
  const uint8_t states[] = {vk::kStateDownloading, vk::kStateError, vk::kStateAdding, vk::kStatePaused};
  {
    std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
    for (int i = 0; i < 4; ++i) {
      vk::TorrentRec& t = vk::Torrents.Items.emplace_back();
      // Each torrent gets 40 equal letters as its hash, "a" to "d", so a refresh can be traced to
      // its row: index 2 is the one with "c".
      t.Meta.InfoHashHex = std::string(40, static_cast<char>('a' + i));
      t.State = states[i];
      // Left-over values on purpose: the start must set Eta to -1 and clear Deleting on each
      // torrent.
      t.Stats.Eta = 77;
      t.Deleting = 1;
    }
  }
  vk::Settings.usbPlug_On = 1;
  std::vector<std::string> steps;
  CoreHooks.OutGui_UpdatePieceBars = [&](int mode, uint8_t data) {
    steps.push_back("bars " + std::to_string(mode) + std::to_string(data));
  };
  CoreHooks.UsbPlug_Start = [&] { steps.push_back("usb"); };
  CoreHooks.StartThread = [&](vk::CoreThread t) {
    steps.push_back(t == vk::CoreThread::Loader ? "loader" : t == vk::CoreThread::GuiService ? "gui" : "?");
    return true;
  };
  FakeSleep clock;
  vk::Torrent_StartCore(clock);
  // "bars 10" is mode 1 followed by data 0, not the number ten. The loader must be started before
  // the GUI service.
  EXPECT_EQ(steps, (std::vector<std::string>{"bars 10", "usb", "loader", "gui"}));
  EXPECT_EQ(fake.rows.size(), 4u);
  EXPECT_EQ(fake.icons, (std::vector<std::pair<int64_t, int>>{{0, 19}, {1, 25}, {3, 23}}));
  ASSERT_EQ(fake.refreshed.size(), 4u);
  EXPECT_EQ(fake.refreshed[2], std::string(40, 'c'));
  for (const auto& t : vk::Torrents.Items) {
    EXPECT_EQ(t.Stats.Eta, -1);
    EXPECT_EQ(t.Deleting, 0);
  }

  // With the row mutex busy for 100 tries no rows are pre-filled.
  fake.rows.clear();
  std::mutex gate;
  gate.lock();
  // The holder takes the row mutex and then blocks on gate, which this thread already owns. That
  // keeps the row mutex busy for as long as the test needs.
  std::thread holder([&] {
    std::lock_guard<vk::Mutex> rows(vk::TorrentGadgetMutex);
    std::lock_guard<std::mutex> wait(gate);
  });
  // A successful try_lock means the holder has not got there yet, so the mutex is given back at
  // once and tried again. Without this wait StartCore could find the mutex free and fill the rows.
  while (vk::TorrentGadgetMutex.try_lock()) {  // wait until the holder has it
    vk::TorrentGadgetMutex.unlock();
    std::this_thread::yield();
  }
  clock.sleeps = 0;
  vk::Torrent_StartCore(clock);
  // gate has to be opened before the join, since the holder cannot finish while it waits for it.
  gate.unlock();
  holder.join();
  EXPECT_TRUE(fake.rows.empty());
  EXPECT_EQ(clock.sleeps, 100);
}

TEST_F(LoaderTest, StartCoreThreadFailureIsFatal) {
  Folders("loader_startfail");
  std::vector<std::string> fatal;
  std::vector<vk::CoreThread> tried;
  CoreHooks.App_FatalError = [&](const std::string& text) { fatal.push_back(text); };
  // The comma expression notes the thread first and then reports failure for the loader alone. The
  // list of tried threads thus also shows that the GUI service is not attempted after the fatal
  // error.
  CoreHooks.StartThread = [&](vk::CoreThread t) { return tried.push_back(t), t != vk::CoreThread::Loader; };
  FakeSleep clock;
  vk::Torrent_StartCore(clock);
  EXPECT_EQ(fatal, std::vector<std::string>{"Ошибка запуска потока, \nчтения данных из торрент файла!"});
  EXPECT_EQ(tried, std::vector<vk::CoreThread>{vk::CoreThread::Loader});
}

}  // namespace
