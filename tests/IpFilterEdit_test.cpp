/*
 * Checks the logic behind the IP filter window and the ban list: range checks, the rows shown, and
 * what confirming the window changes. The fixture empties the global Settings lists and marks and
 * gives each test its own folder. Edited rows go to the file first and then into Settings, so a
 * failed write leaves Settings as they were. Change marks are added to those already set, which
 * keeps a change that is still waiting to be taken over.
 */
#include "gui/model/IpFilterEdit.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/Settings.h"
#include "core/misc.h"
#include "gui/model/TorrentRows.h"
#include "peer/BlockPeer.h"
#include "platform/file.h"
#include "platform/text.h"
#include "tests/test_util.h"

namespace {
using namespace vk;

int32_t Ip(const char* text) { return Net_IpToLong(text); }

class IpFilterEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder carries the test's name, so a filter file left by one test is not seen by
    // another.
    sys_ = vktest::ScratchDir(std::string("ipedit_") + ::testing::UnitTest::GetInstance()->current_test_info()->name()) +
           "\\";
    BlockPeerEnv = BlockPeerEnvRec{};
    BlockPeerEnv.SysFilesFolder = sys_;
    // Settings is the program-wide block, so its lists and marks are reset under its own lock.
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    Settings.IpFilterList.clear();
    Settings.BanList.clear();
    Settings.IpFilterChanged = Settings.BanListChanged = Settings.IP_Filter = 0;
  }
  void TearDown() override { BlockPeerEnv = BlockPeerEnvRec{}; }
  std::string File() {
    std::string s;
    // The marker tells a missing file from an empty one, which would also read as "".
    return vktest::ReadFile(sys_ + "ipfilter.dat", s) ? s : "<none>";
  }
  std::string sys_;
};

TEST_F(IpFilterEditTest, RangeEditorChecks) {
  const struct {
    const char *first, *last, *message;
  } cases[] = {
      {"1.2.3.4", "0.0.0.0", "Некорректный IP адрес"},
      {"0.0.0.0", "0.0.0.0", "Некорректный IP адрес"},
      {"0.0.0.0", "1.2.3.4", ""},  // the first may be 0
      {"10.0.0.9", "10.0.0.1", "IP адрес в поле 'От' не может быть больше адреса в поле 'До'."},
      {"10.0.0.1", "9.255.255.255", "IP адрес в поле 'От' не может быть больше адреса в поле 'До'."},
      {"10.0.0.1", "10.0.0.1", ""},
      {"1.0.0.0", "255.255.255.255", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(IpRange_Check(Ip(c.first), Ip(c.last)), c.message) << c.first << " " << c.last;
}

TEST_F(IpFilterEditTest, OkWritesTheLinesAndInstallsTheList) {
  Settings.IpFilterList = {{Ip("1.2.3.4"), Ip("1.2.3.10"), "старый", 7}};
  const std::vector<IpFilterRowRec> shown = IpFilter_RowsOf(IpFilter_CopyList());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].From, "1.2.3.4");
  EXPECT_EQ(shown[0].To, "1.2.3.10");
  EXPECT_EQ(shown[0].Comment, "старый");
  EXPECT_EQ(shown[0].Level, 7);

  // The switch alone: no file, no change mark.
  ASSERT_TRUE(IpFilter_ApplyWindow(1, 0, shown));
  EXPECT_EQ(Settings.IP_Filter, 1);
  EXPECT_EQ(File(), "<none>");
  EXPECT_EQ(Settings.IpFilterChanged, 0);

  // An edited row keeps its level, an added one has level 0.
  std::vector<IpFilterRowRec> rows = shown;
  rows[0].To = "1.2.3.20";
  rows.push_back({"127.0.0.7", "127.0.0.7", "", 0});
  rows.push_back({"10.0.0.0", "10.255.255.255", "сеть", 0});
  ASSERT_TRUE(IpFilter_ApplyWindow(1, kMarkEdited, rows));
  // A row with neither level nor comment is written as the bare range. A comment needs the level
  // before it, so 0 is written out there. Comments are stored in the ANSI code page, and the last
  // line has no line break.
  EXPECT_EQ(File(), "1.2.3.4 - 1.2.3.20 , 7 , " + plat::Text_Utf8ToAnsi("старый") +
                        "\r\n127.0.0.7 - 127.0.0.7\r\n10.0.0.0 - 10.255.255.255 , 0 , " +
                        plat::Text_Utf8ToAnsi("сеть"));
  ASSERT_EQ(Settings.IpFilterList.size(), 3u);
  EXPECT_EQ(Settings.IpFilterList.front().IpEnd, Ip("1.2.3.20"));
  EXPECT_EQ(Settings.IpFilterList.front().Level, 7);
  EXPECT_EQ(Settings.IpFilterChanged, kMarkEdited);

  // Every row deleted: the file goes, the list empties.
  Settings.IpFilterChanged = 0;
  ASSERT_TRUE(IpFilter_ApplyWindow(1, kMarkDeleted, {}));
  EXPECT_EQ(File(), "<none>");
  EXPECT_TRUE(Settings.IpFilterList.empty());
  EXPECT_EQ(Settings.IpFilterChanged, kMarkDeleted);

  // A reload of the file the network thread has not taken yet stays marked.
  Settings.IpFilterChanged = 1;
  ASSERT_TRUE(IpFilter_ApplyWindow(0, kMarkDeleted, {}));
  // The waiting mark 1 and the deletion together give 3; overwriting it would lose the reload.
  EXPECT_EQ(Settings.IpFilterChanged, 3);
  EXPECT_EQ(Settings.IP_Filter, 0);
}

TEST_F(IpFilterEditTest, FailedWriteChangesNothing) {
  Settings.IpFilterList = {{Ip("1.2.3.4"), Ip("1.2.3.4"), "", 0}};
  // The folder does not exist, so the write fails. The switch must stay off as well, not only the
  // list stay unchanged.
  BlockPeerEnv.SysFilesFolder = sys_ + "missing\\folder\\";
  EXPECT_FALSE(IpFilter_ApplyWindow(1, kMarkEdited, {{"5.5.5.5", "5.5.5.6", "", 0}}));
  EXPECT_EQ(Settings.IpFilterList.size(), 1u);
  EXPECT_EQ(Settings.IpFilterList.front().IpStart, Ip("1.2.3.4"));
  EXPECT_EQ(Settings.IpFilterChanged, 0);
  EXPECT_EQ(Settings.IP_Filter, 0);
}

TEST_F(IpFilterEditTest, BanRowsWithTheirTimes) {
  const int32_t now = 1700000000;
  const std::list<BanRec> bans = {
      {Ip("1.2.3.4"), now - 60, now + 3600},
      {Ip("5.6.7.8"), now - 5, 0},
      {Ip("9.9.9.9"), now, -1},
  };
  const std::vector<BanRowRec> rows = BanList_Rows(bans, now);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Ip, "1.2.3.4");
  EXPECT_EQ(rows[0].Added, Date_Format("%hh:%ii:%ss %mm/%dd/%yyyy", now - 60));
  // The remaining time is counted from the now passed in: 3600 seconds here, whatever the clock
  // says.
  EXPECT_EQ(rows[0].Until, Date_Format("%hh:%ii:%ss %mm/%dd/%yyyy", now + 3600) + "  (" + OutGui_FormatDuration(3600) + ")");
  // An end of 0 and one of -1 are shown with the same text.
  EXPECT_EQ(rows[1].Until, "После завершения работы программы");
  EXPECT_EQ(rows[2].Until, "После завершения работы программы");
  EXPECT_EQ(BanList_Header(now), "Список актуален на момент: " + Date_Format("%hh:%ii:%ss %mm/%dd/%yyyy", now));
}

// OK lifts the bans deleted in the window and only those: a ban set while
// the window was open, and one renewed meanwhile, stay.
TEST_F(IpFilterEditTest, OnlyTheDeletedBansAreLifted) {
  const BanRec a{Ip("1.1.1.1"), 100, 0}, b{Ip("2.2.2.2"), 100, 5000}, c{Ip("3.3.3.3"), 100, -1};
  Settings.BanList = {a, b, c};
  // The rows carry copies of the bans as they were when listed; these are later compared with the
  // live list.
  const std::vector<BanRowRec> listed = BanList_Rows(Settings.BanList, 200);
  // Meanwhile: a new ban for bad data, and b renewed.
  Settings.BanList.push_back({Ip("4.4.4.4"), 300, -1});
  Settings.BanList.front().Added = 100;
  // The listed copy of b was added at 100, the live one now at 310. They no longer match, so b
  // stays although its row was deleted, while a still matches and goes.
  std::next(Settings.BanList.begin())->Added = 310;
  Settings.BanListChanged = 1;
  BanList_LiftDeleted({listed[0].Ban, listed[1].Ban}, kMarkDeleted);
  std::vector<int32_t> left;
  for (const BanRec& r : Settings.BanList) left.push_back(r.Ip);
  EXPECT_EQ(left, (std::vector<int32_t>{Ip("2.2.2.2"), Ip("3.3.3.3"), Ip("4.4.4.4")}));
  EXPECT_EQ(Settings.BanListChanged, 3);  // the new ban's mark stays

  // Without a mark nothing happens.
  BanList_LiftDeleted({listed[2].Ban}, 0);
  EXPECT_EQ(Settings.BanList.size(), 3u);
}

}  // namespace
