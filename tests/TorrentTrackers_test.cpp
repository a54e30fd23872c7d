// The trackers of a torrent: the .torrent writer, tracker records from the
// tiers, merging a second copy and editing one tracker.
#include "core/TorrentTrackers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/Neighbours.h"
#include "core/Torrent.h"
#include "core/TorrentFiles.h"
#include "core/TorrentInfo.h"
#include "platform/digest.h"
#include "platform/file.h"
#include "tests/test_util.h"

namespace {

// Checks how a torrent's tracker tiers are written to a .torrent file, turned into tracker
// records, merged with the tiers of another copy and edited one URL at a time. The writer tests
// build metainfo by hand and compare the bencoded bytes, or load, save and load again. The
// TrackersTest fixture points the global torrent list and environment at a scratch folder, lists
// one torrent and stores a placeholder as its .torrent copy. After an operation the tests look at
// the tiers in the metainfo, the records in the swarm and that stored file, whose placeholder text
// survives only if nothing was rewritten.
std::string B(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// Makes a digest of one repeated byte and derives the hex form from it, so the two agree.
// Hash('A') is written as twenty letters A, which keeps the expected pieces strings printable.
vk::PieceHashRec Hash(char fill) {
  vk::PieceHashRec h;
  h.Hash.fill(static_cast<uint8_t>(fill));
  h.HashHex = plat::HexLower(h.Hash.data(), h.Hash.size());
  return h;
}

// The path is a list of components, not a joined string: {"sub", "y"} is written as the bencoded
// list l3:sub1:ye.
vk::MetaFileRec MetaFile(int64_t length, std::list<std::string> path) {
  vk::MetaFileRec f;
  f.Length = length;
  f.Path = std::move(path);
  return f;
}

vk::TierUrlsRec Tier(std::list<std::string> urls) {
  vk::TierUrlsRec t;
  t.Urls = std::move(urls);
  return t;
}

// Copies the tiers into nested vectors, so a whole set of tiers can be compared with a braced
// literal in one assertion.
std::vector<std::vector<std::string>> TiersOf(const std::list<vk::TierUrlsRec>& tiers) {
  std::vector<std::vector<std::string>> out;
  for (const auto& t : tiers) out.emplace_back(t.Urls.begin(), t.Urls.end());
  return out;
}

// --- the writer ---------------------------------------------------------------

TEST(TorrentWriter, WritesTheFieldListInOrder) {
  const std::string h20a(20, 'A'), h20b(20, 'B');
  // Name is left unset here, so the a.txt expected as the name in the info dictionary has to come
  // from the path of the one file.
  vk::TorrentMetaRec single;
  single.Files = {MetaFile(5, {"a.txt"})};
  single.PieceLength = 16384;
  single.Pieces = {Hash('A')};

  vk::TorrentMetaRec full;
  full.Announce = "http://t/a";
  full.AnnounceList = {Tier({"http://t/a", "http://t/b"}), Tier({"udp://u:1"})};
  full.Comment = "Комментарий";
  full.CreatedBy = "me";
  full.CreationDate = -7;
  full.MultiFile = 1;
  // Bencoded lengths count bytes, not letters: these 5 Cyrillic letters take 10 bytes in UTF-8,
  // which is why the expected text runs them through B() instead of spelling out a length.
  full.Name = "Папка";
  full.Files = {MetaFile(1, {"x"}), MetaFile(2, {"sub", "y"})};
  full.PieceLength = 32768;
  full.Pieces = {Hash('A'), Hash('B')};
  full.Private = 1;
  full.Publisher = "p";
  full.PublisherUrl = "http://p";
  full.UrlList = {"http://w/", "http://v/"};

  // Announce stays empty in this copy, so the announce key in the expected bytes has to be taken
  // from the tiers. The full announce-list is still written after it, first URL included.
  vk::TorrentMetaRec tiers_only = single;
  tiers_only.AnnounceList = {Tier({"http://first/", "http://second/"}), Tier({"http://third/"})};
  tiers_only.Private = 2;  // only 1 is private

  vk::TorrentMetaRec empty_tier = single;
  empty_tier.AnnounceList = {Tier({}), Tier({"http://x/"})};

  // The trailing e closes the info dictionary only; each case adds one more e for the outer one.
  // Keys stand in sorted order, as bencoding demands, so a new field has to be placed by its name.
  const std::string info_single = "4:infod6:lengthi5e4:name5:a.txt12:piece lengthi16384e6:pieces20:" + h20a + "e";
  struct Case {
    const char* what;
    vk::TorrentMetaRec meta;
    std::string bytes;
  } cases[] = {
      {"single file, nothing optional", single, "d13:creation datei0e8:encoding5:UTF-8" + info_single + "e"},
      {"every field", full,
       "d8:announce10:http://t/a13:announce-listll10:http://t/a10:http://t/bel9:udp://u:1ee7:comment" +
           B("Комментарий") +
           "10:created by2:me13:creation datei-7e8:encoding5:UTF-84:infod5:filesld6:lengthi1e4:pathl1:xeed6:"
           "lengthi2e4:pathl3:sub1:yeee4:name" +
           B("Папка") + "12:piece lengthi32768e6:pieces40:" + h20a + h20b +
           "7:privatei1ee9:publisher1:p13:publisher-url8:http://p8:url-listl9:http://w/9:http://v/ee"},
      {"no announce: the first tier's first URL",
       tiers_only,
       "d8:announce13:http://first/13:announce-listll13:http://first/14:http://second/el13:http://third/ee"
       "13:creation datei0e8:encoding5:UTF-8" +
           info_single + "e"},
      {"first tier empty: no announce", empty_tier,
       "d13:announce-listllel9:http://x/ee13:creation datei0e8:encoding5:UTF-8" + info_single + "e"},
  };
  const std::string dir = vktest::ScratchDir("trk_writer");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vk::TorrentFiles_BuildTorrentFile(c.meta), c.bytes);
    // The path is the same for each case, so from the second case on the save also has to replace
    // a file that already exists.
    const std::string path = vktest::Join(dir, "out.torrent");
    ASSERT_EQ(vk::TorrentFiles_SaveTorrentFile(path, c.meta), 1);
    std::string on_disk;
    ASSERT_TRUE(vktest::ReadFile(path, on_disk));
    EXPECT_EQ(on_disk, c.bytes);
    EXPECT_FALSE(plat::Path_IsFile(path + ".tmp"));
  }
}

// Makes the save fail at two points, before the temporary file can be created and after it was
// written, and expects the old content to survive both.
TEST(TorrentWriter, FailedWriteLeavesTheOldFile) {
  const std::string dir = vktest::ScratchDir("trk_writer_fail");
  const std::string path = vktest::Join(dir, "keep.torrent");
  ASSERT_TRUE(vktest::WriteFile(path, "old"));
  vk::TorrentMetaRec m;
  m.Files = {MetaFile(5, {"a"})};
  m.PieceLength = 16384;
  m.Pieces = {Hash('A')};

  ASSERT_TRUE(plat::Dir_Create(path + ".tmp"));  // the temporary file cannot be made
  EXPECT_EQ(vk::TorrentFiles_SaveTorrentFile(path, m), 0);
  // The folder has to go, or the second save would fail at the same point as the first and not get
  // as far as the hook.
  plat::Dir_Remove(path + ".tmp");

  // The hook swaps the finished temporary file for a cut-off one: the string announces 8 bytes and
  // only 3 follow. The save has to notice this and return 0 instead of putting the file in place.
  vk::TorrentInfo_BeforeReplaceHook = [](const std::string& temp) { vktest::WriteFile(temp, "d8:ann"); };
  EXPECT_EQ(vk::TorrentFiles_SaveTorrentFile(path, m), 0);
  // The hook is a global; left set, it would spoil the saves of later tests.
  vk::TorrentInfo_BeforeReplaceHook = nullptr;

  std::string s;
  ASSERT_TRUE(vktest::ReadFile(path, s));
  EXPECT_EQ(s, "old");
  EXPECT_FALSE(plat::Path_IsFile(path + ".tmp"));
}

// A canonical info dictionary survives load and rewrite byte for byte; one
// with a key the writer does not know does not.
TEST(TorrentWriter, CanonicalTorrentKeepsItsInfoHash) {
  // Two digests, because both layouts below hold 40100 bytes and pieces of 32768 bytes cover that
  // in two.
  const std::string pieces2 = std::string(20, '\x11') + std::string(20, '\x22');
  struct Case {
    const char* what;
    std::string before_info, info, after_info;
    // False when the rewrite loses something from the info dictionary. In the last case the source
    // key is dropped, so the dictionary has other bytes and therefore another hash.
    bool keeps_hash;
  } cases[] = {
      {"multi-file, private, UTF-8 names", "8:announce" + B("http://t/ann"),
       "d5:filesld6:lengthi100e4:pathl" + B("Фото") + "5:a.jpgeed6:lengthi40000e4:pathl5:b.txteee4:name" +
           B("Отпуск") + "12:piece lengthi32768e6:pieces40:" + pieces2 + "7:privatei1ee",
       "", true},
      {"single file with every outer key", "8:announce10:http://t/a7:comment3:abc10:created by2:me",
       "d6:lengthi40100e4:name9:image.iso12:piece lengthi32768e6:pieces40:" + pieces2 + "e",
       "9:publisher1:p8:url-listl9:http://w/e", true},
      {"unknown key in info", "8:announce10:http://t/a",
       "d6:lengthi40100e4:name1:x12:piece lengthi32768e6:pieces40:" + pieces2 + "6:source3:abce", "", false},
  };
  const std::string dir = vktest::ScratchDir("trk_canonical");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Keys that sort before info go into before_info and the others into after_info, which keeps
    // the outer dictionary in bencoding order.
    const std::string file = "d" + c.before_info + "4:info" + c.info + c.after_info + "e";
    const std::string path = vktest::Join(dir, "in.torrent");
    ASSERT_TRUE(vktest::WriteFile(path, file));
    vk::TorrentMetaRec meta;
    ASSERT_EQ(vk::TorrentFiles_LoadTorrentFile(path, meta), 1) << int(meta.Error);
    // The loader's hash has to cover the info bytes exactly as they stand in the file, unknown key
    // included. Without this check the comparison after the rewrite would prove little.
    ASSERT_EQ(meta.InfoHashHex, plat::Sha1Hex(c.info.data(), c.info.size()));

    const std::string out = vktest::Join(dir, "out.torrent");
    ASSERT_EQ(vk::TorrentFiles_SaveTorrentFile(out, meta), 1);
    vk::TorrentMetaRec again;
    ASSERT_EQ(vk::TorrentFiles_LoadTorrentFile(out, again), 1) << int(again.Error);
    EXPECT_EQ(again.InfoHashHex == meta.InfoHashHex, c.keeps_hash);
    EXPECT_EQ(TiersOf(again.AnnounceList), TiersOf(meta.AnnounceList));
    EXPECT_EQ(again.Comment, meta.Comment);
    EXPECT_EQ(again.UrlList, meta.UrlList);
    std::string bytes;
    ASSERT_TRUE(vktest::ReadFile(out, bytes));
    // None of the inputs has these two keys, so the writer adds them itself. They sit outside the
    // info dictionary and leave the hash alone.
    EXPECT_NE(bytes.find("13:creation datei"), std::string::npos);
    EXPECT_NE(bytes.find("8:encoding5:UTF-8"), std::string::npos);
  }
}

// --- the torrent list ---------------------------------------------------------

class TrackersTest : public ::testing::Test {
 protected:
  // Names the scratch folder after the running test, so tests do not see each other's files, and
  // starts from a default environment and an empty list. The callbacks capture the fixture and
  // read balloon_tray_ at the time of the call, which lets a test switch the setting between two
  // calls.
  void SetUp() override {
    dir_ = vktest::ScratchDir(std::string("trk_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    vk::TorrentEnv = vk::TorrentEnvRec{};
    vk::TorrentEnv.SysFilesFolder = dir_ + "\\";
    vk::TorrentEnv.ReadSettings = [this] {
      vk::TorrentSettingsRec s;
      s.BalloonTray = balloon_tray_;
      return s;
    };
    vk::TorrentEnv.Tray_ShowBalloon = [this](const std::string& title, const std::string& text, int32_t ms,
                                             uint32_t flags) {
      // Joins the four arguments with bars, so a test can compare a whole balloon as one string.
      balloons_.push_back(title + "|" + text + "|" + std::to_string(ms) + "|" + std::to_string(flags));
    };
    vk::Torrents.Clear();
  }
  void TearDown() override {
    // The list and the environment are globals that outlive the fixture. Resetting the environment
    // also drops the callbacks that hold a pointer to this object.
    vk::Torrents.Clear();
    vk::TorrentEnv = vk::TorrentEnvRec{};
  }

  // Lists a torrent with the tiers, its records made, its copy stored.
  vk::TorrentRec& Listed(std::list<vk::TierUrlsRec> tiers) {
    // The hash of forty letters a is the key by which the merge tests address this torrent.
    vk::TorrentRec& t = vk::Torrents.Items.emplace_back();
    t.Meta.InfoHashHex = std::string(40, 'a');
    t.Meta.Files = {MetaFile(5, {"a.txt"})};
    t.Meta.PieceLength = 16384;
    t.Meta.Pieces = {Hash('A')};
    t.Meta.AnnounceList = std::move(tiers);
    // Both checks are needed, in this order: front() must not be called on an empty list of tiers,
    // nor on a tier without URLs.
    if (!t.Meta.AnnounceList.empty() && !t.Meta.AnnounceList.front().Urls.empty())
      t.Meta.Announce = t.Meta.AnnounceList.front().Urls.front();
    t.FilesInfo.TorrentFileName = "a.torrent";
    t.FilesInfo.WantedBytes = 5;
    t.FilesInfo.HaveBytes = 2;
    vk::Torrent_SyncTrackerList(t);
    // The placeholder is no valid torrent, so a rewrite shows up as different bytes and CopyMeta
    // fails on a copy that was left alone. EXPECT is used because ASSERT only works in functions
    // that return void.
    EXPECT_TRUE(vktest::WriteFile(Copy(), "untouched"));
    // Puts the list's cursor on the new torrent; the edit calls pass a URL and an action but no
    // torrent.
    vk::Torrents.Cursor = std::prev(vk::Torrents.Items.end());
    return t;
  }
  std::string Copy() const { return dir_ + "\\a.torrent"; }
  // A missing file gives a marker text instead of an empty string, so a failed comparison shows
  // that the copy is gone.
  std::string CopyBytes() const {
    std::string s;
    return vktest::ReadFile(Copy(), s) ? s : "<missing>";
  }
  vk::TorrentMetaRec CopyMeta() const {
    vk::TorrentMetaRec m;
    EXPECT_EQ(vk::TorrentFiles_LoadTorrentFile(Copy(), m), 1);
    return m;
  }
  static std::vector<std::vector<std::string>> RecordUrls(const vk::TorrentRec& t) {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : t.Swarm.Tiers) out.emplace_back(r.Urls.begin(), r.Urls.end());
    return out;
  }
  static std::vector<int32_t> RecordIds(const vk::TorrentRec& t) {
    std::vector<int32_t> out;
    for (const auto& r : t.Swarm.Tiers) out.push_back(r.TierId);
    return out;
  }

  std::string dir_;
  uint8_t balloon_tray_ = 1;
  std::vector<std::string> balloons_;
};

// Works on a record outside the list. Identifiers are handed out from NextTierId, so two tiers
// starting at 5 get 5 and 6 and leave 7. AnnounceLeft is wanted minus present bytes: 1000 - 400 =
// 600.
TEST_F(TrackersTest, SyncMakesOneRecordPerTierWithNewUrls) {
  vk::TorrentRec t;
  t.Meta.AnnounceList = {Tier({"http://a/", "http://b/"}), Tier({"http://c/"})};
  t.FilesInfo.WantedBytes = 1000;
  t.FilesInfo.HaveBytes = 400;
  t.Swarm.NextTierId = 5;
  t.Swarm.TrackersFailed = 1;
  t.Swarm.AnnounceUploaded = 10;
  t.Swarm.AnnounceDownloaded = 20;
  ASSERT_EQ(vk::Torrent_SyncTrackerList(t), 1);
  ASSERT_EQ(t.Swarm.Tiers.size(), 2u);
  const vk::TierRec& r = t.Swarm.Tiers.front();
  EXPECT_EQ(r.Urls, (std::list<std::string>{"http://a/", "http://b/"}));
  EXPECT_EQ(r.TierId, 5);
  EXPECT_EQ(r.PendingEvent, 1);
  EXPECT_EQ(r.LastEvent, 0);
  EXPECT_EQ(r.Countdown, 2);
  EXPECT_EQ(r.Interval, 1800);
  EXPECT_EQ(r.MinInterval, 60);
  EXPECT_EQ(r.ErrorCount, 0);
  EXPECT_EQ(r.UrlIndex, 0);
  EXPECT_EQ(r.Seeders, 0);
  EXPECT_EQ(r.Leechers, 0);
  EXPECT_EQ(r.Failed, 0);
  EXPECT_EQ(r.TrackerError, 0);
  EXPECT_TRUE(r.Status.empty());
  EXPECT_TRUE(r.TrackerId.empty());
  EXPECT_EQ(t.Swarm.Tiers.back().TierId, 6);
  EXPECT_EQ(t.Swarm.NextTierId, 7);
  EXPECT_EQ(t.Swarm.TrackersFailed, 0);
  EXPECT_EQ(t.Swarm.AnnounceUploaded, 0);
  EXPECT_EQ(t.Swarm.AnnounceDownloaded, 0);
  EXPECT_EQ(t.Swarm.AnnounceLeft, 600);

  // Again: nothing new, but the counters are reset; a record keeps its URL
  // after the URL left the tiers.
  t.Swarm.Tiers.front().Status = "busy";
  t.Swarm.AnnounceUploaded = 99;
  t.Swarm.TrackersFailed = 1;
  t.Meta.AnnounceList = {Tier({"http://c/", "http://b/", "http://d/"}), Tier({"http://a/"}), Tier({"http://d/"})};
  ASSERT_EQ(vk::Torrent_SyncTrackerList(t), 1);
  EXPECT_EQ(RecordUrls(t), (std::vector<std::vector<std::string>>{{"http://a/", "http://b/"}, {"http://c/"},
                                                                   {"http://d/"}}));
  EXPECT_EQ(t.Swarm.Tiers.front().Status, "busy");
  EXPECT_EQ(t.Swarm.AnnounceUploaded, 0);
  EXPECT_EQ(t.Swarm.TrackersFailed, 0);
  t.Swarm.TrackersFailed = 1;
  ASSERT_EQ(vk::Torrent_SyncTrackerList(t), 1);
  EXPECT_EQ(t.Swarm.Tiers.size(), 3u);
  EXPECT_EQ(t.Swarm.TrackersFailed, 1);  // only an added tier clears it
}

// A given tier is appended only if its first URL is new to the listed torrent. When {A, C} meets
// {A, B2}, the first URLs match and C is not taken over. In the last case the tier {"", D}
// vanishes whole because its first URL is empty, while {C, "", D} only loses the gap and becomes
// {C, D}.
TEST_F(TrackersTest, MergeAddsTiersWhoseFirstUrlIsNew) {
  struct Case {
    const char* what;
    std::list<vk::TierUrlsRec> listed, added;
    std::vector<std::vector<std::string>> merged;  // the listed tiers afterwards
    std::vector<std::vector<std::string>> given;   // the given record afterwards
    std::vector<std::vector<std::string>> records;
    // Whether the stored .torrent copy is written again; false for the cases that add no tier.
    bool rewritten;
  };
  const std::string A = "http://a/", B2 = "http://b/", C = "udp://c:80", D = "http://d/";
  std::vector<Case> cases = {
      {"B and C onto A and B",
       {Tier({A}), Tier({B2})},
       {Tier({B2}), Tier({C})},
       {{A}, {B2}, {C}},
       {{A}, {B2}, {C}},
       {{A}, {B2}, {C}},
       true},
      {"identical tiers", {Tier({A}), Tier({B2})}, {Tier({A}), Tier({B2})}, {{A}, {B2}}, {{A}, {B2}}, {{A}, {B2}}, false},
      {"matched by the first URL only",
       {Tier({A, B2})},
       {Tier({A, C})},
       {{A, B2}},
       {{A, C}},
       {{A, B2}},
       false},
      {"empty tiers and URLs dropped",
       {Tier({A})},
       {Tier({}), Tier({"", D}), Tier({C, "", D})},
       {{A}, {C, D}},
       {{A}, {C, D}},
       {{A}, {C, D}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vk::Torrents.Clear();
    Listed(c.listed);
    vk::TorrentRec& t = vk::Torrents.Items.front();
    // A non-zero start value shows that the announce counter is reset even when the merge adds
    // nothing.
    t.Swarm.AnnounceUploaded = 50;
    vk::TorrentMetaRec given;
    given.AnnounceList = c.added;
    // The result is 0 with and without an added tier, so the outcome has to be read from the
    // lists.
    EXPECT_EQ(vk::Torrent_MergeTrackers(std::string(40, 'a'), given), 0);
    EXPECT_EQ(TiersOf(t.Meta.AnnounceList), c.merged);
    EXPECT_EQ(TiersOf(given.AnnounceList), c.given);
    EXPECT_EQ(RecordUrls(t), c.records);
    EXPECT_EQ(t.Swarm.AnnounceUploaded, 0);
    if (c.rewritten) {
      // The given record started without pieces, so the one piece found here can only come from
      // the listed torrent.
      EXPECT_EQ(given.Pieces.size(), 1u);  // a whole copy of the listed metainfo
      EXPECT_EQ(TiersOf(CopyMeta().AnnounceList), c.merged);
    } else {
      EXPECT_EQ(CopyBytes(), "untouched");
    }
  }
}

TEST_F(TrackersTest, MergeWithoutTheLockShowsABalloonWhenEnabled) {
  Listed({Tier({"http://a/"})});
  for (uint8_t enabled : {1, 0}) {
    SCOPED_TRACE(int(enabled));
    balloon_tray_ = enabled;
    balloons_.clear();
    // The list is locked by a second thread, and the merge starts only once held confirms it. The
    // lock is released after the merge has returned, so a merge that waited without limit would
    // hang the test.
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
      std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
      held = true;
      while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    vk::TorrentMetaRec given;
    given.AnnounceList = {Tier({"http://new/"})};
    vk::Torrent_MergeTrackers(std::string(40, 'a'), given);
    release = true;
    holder.join();
    // The holder has been joined by now, so the list can be read here without taking the lock.
    EXPECT_EQ(vk::Torrents.Items.front().Meta.AnnounceList.size(), 1u);
    EXPECT_EQ(CopyBytes(), "untouched");
    if (enabled)
      EXPECT_EQ(balloons_, std::vector<std::string>{"Добавление трекера.|Произошла ошибка при захвате мьютекса.|20000|3"});
    else
      EXPECT_TRUE(balloons_.empty());
  }
}

// The hash does not match the listed torrent. The given record even keeps its empty tier, so the
// clean-up seen in a successful merge does not happen here.
TEST_F(TrackersTest, MergeForATorrentNotListedChangesNothing) {
  Listed({Tier({"http://a/"})});
  vk::TorrentMetaRec given;
  given.AnnounceList = {Tier({}), Tier({"http://new/"})};
  vk::Torrent_MergeTrackers(std::string(40, 'b'), given);
  EXPECT_EQ(given.AnnounceList.size(), 2u);
  EXPECT_EQ(vk::Torrents.Items.front().Meta.AnnounceList.size(), 1u);
  EXPECT_EQ(CopyBytes(), "untouched");
}

// The cases build on each other on one torrent: a refused URL leaves the tiers and the next
// identifier as they were, an accepted one becomes a tier of its own at the end. A URL counts as
// known wherever it stands in a tier, not just in first place.
TEST_F(TrackersTest, AddingATracker) {
  vk::TorrentRec& t = Listed({Tier({"http://a/", "http://b/"})});
  struct Case {
    const char* url;
    bool added;
  } cases[] = {
      {"http://b/", false},  // already the second URL of a tier
      {"http://a/", false},
      {"", false},
      {"http://c/", true},
      {"HTTP://C/", true},  // URLs compare exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // An accepted URL rewrites the copy, so the placeholder has to be put back before each round.
    ASSERT_TRUE(vktest::WriteFile(Copy(), "untouched"));
    const size_t tiers = t.Meta.AnnounceList.size();
    const int32_t next_id = t.Swarm.NextTierId;
    EXPECT_EQ(vk::Torrent_EditTracker(c.url, vk::kTrackerAdd), 0);
    if (!c.added) {
      EXPECT_EQ(t.Meta.AnnounceList.size(), tiers);
      EXPECT_EQ(CopyBytes(), "untouched");
      continue;
    }
    ASSERT_EQ(t.Meta.AnnounceList.size(), tiers + 1);
    EXPECT_EQ(t.Meta.AnnounceList.back().Urls, std::list<std::string>{c.url});
    ASSERT_EQ(t.Swarm.Tiers.back().Urls, std::list<std::string>{c.url});
    EXPECT_EQ(t.Swarm.Tiers.back().TierId, next_id);
    EXPECT_EQ(t.Swarm.Tiers.back().PendingEvent, 1);
    EXPECT_EQ(t.Swarm.Tiers.back().Countdown, 2);
    EXPECT_EQ(TiersOf(CopyMeta().AnnounceList), TiersOf(t.Meta.AnnounceList));
  }
  // Identifier 0 belongs to the tier listed at the start, 1 and 2 to the two accepted URLs; the
  // three refused ones used up none.
  EXPECT_EQ(RecordIds(t), (std::vector<int32_t>{0, 1, 2}));
}

TEST_F(TrackersTest, RemovingATracker) {
  vk::TorrentRec& t = Listed({Tier({"http://a/", "http://x/"}), Tier({"http://b/"}), Tier({"http://c/"})});
  ASSERT_EQ(t.Meta.Announce, "http://a/");

  // The tracker that is also "announce": the next tier's URL announces now.
  vk::Torrent_EditTracker("http://a/", vk::kTrackerRemove);
  EXPECT_EQ(t.Meta.Announce, "");
  EXPECT_EQ(TiersOf(t.Meta.AnnounceList), (std::vector<std::vector<std::string>>{{"http://b/"}, {"http://c/"}}));
  EXPECT_EQ(RecordUrls(t), (std::vector<std::vector<std::string>>{{"http://b/"}, {"http://c/"}}));
  std::string bytes = CopyBytes();
  // rfind with start position 0 can match only at the beginning, so this is a test for a prefix.
  EXPECT_EQ(bytes.rfind("d8:announce9:http://b/13:announce-list", 0), 0u) << bytes;

  // Not the first URL of any tier: nothing is removed or written.
  t.Meta.Announce = "http://c/";
  ASSERT_TRUE(vktest::WriteFile(Copy(), "untouched"));
  vk::Torrent_EditTracker("http://x/", vk::kTrackerRemove);
  vk::Torrent_EditTracker("http://nowhere/", vk::kTrackerRemove);
  EXPECT_EQ(t.Meta.AnnounceList.size(), 2u);
  EXPECT_EQ(t.Swarm.Tiers.size(), 2u);
  EXPECT_EQ(CopyBytes(), "untouched");

  // A removed URL whose tier went but whose "announce" stays empty in memory.
  vk::Torrent_EditTracker("http://c/", vk::kTrackerRemove);
  EXPECT_EQ(t.Meta.Announce, "");
  EXPECT_EQ(RecordUrls(t), (std::vector<std::vector<std::string>>{{"http://b/"}}));
}

TEST_F(TrackersTest, StoredCopyIsOnlyWrittenInsideSysFiles) {
  vk::TorrentRec& t = Listed({Tier({"http://a/"})});
  const std::string outside = dir_ + "\\..\\trk_outside.torrent";
  // This path lies above the scratch folder, so a file left there by an earlier run could fail the
  // test.
  plat::File_Delete(outside);
  for (const char* name : {"..\\trk_outside.torrent", "", "sub\\a.torrent"}) {
    SCOPED_TRACE(name);
    t.FilesInfo.TorrentFileName = name;
    // The name is appended to make each URL new; a known URL would be refused and the write never
    // tried.
    vk::Torrent_EditTracker(std::string("http://new/") + name, vk::kTrackerAdd);
    EXPECT_FALSE(plat::Path_IsFile(outside));
  }
  // The name "sub\a.torrent" must not be shortened to a.torrent either, which would have
  // overwritten this copy.
  EXPECT_EQ(CopyBytes(), "untouched");
}

}  // namespace
