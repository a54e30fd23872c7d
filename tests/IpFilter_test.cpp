// The IP filter: dotted-address helpers, the "ipfilter.dat" line parser,
// the look-up on range edges, loading with its log lines, writing and
// re-reading, and dropping peers and pending connects for a new filter.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "core/Structures.h"
#include "core/misc.h"
#include "peer/BlockPeer.h"
#include "platform/file.h"
#include "platform/net.h"
#include "tests/test_util.h"

namespace {
using namespace vk;

// Gives the stored form, with the first octet in the lowest byte. These integers must not be
// compared for order.
int32_t Ip(const char* text) { return Net_IpToLong(text); }
std::string Text(int32_t ip) { return plat::Net_AddrText(static_cast<uint32_t>(ip)); }

// Valid means exactly four fields of one to three digits, each at most 255. Leading zeros are
// allowed and read as decimal, while blanks, signs and anything after the last digit are refused.
TEST(NetIp, IsValidIp) {
  struct Case {
    const char* text;
    int valid;
  } cases[] = {
      {"1.2.3.4", 1},          {"0.0.0.0", 1},        {"255.255.255.255", 1}, {"001.002.003.004", 1},
      {"010.0.0.1", 1},        {"1.2.3.", 0},         {".1.2.3", 0},          {"1..2.3", 0},
      {"1.2.3", 0},            {"1.2.3.4.5", 0},      {"1.2.3.256", 0},       {"1.2.3.0004", 0},
      {"1.2.3.4 ", 0},         {" 1.2.3.4", 0},       {"1.2.3.+4", 0},        {"1.2.3.-4", 0},
      {"", 0},                 {"...", 0},            {"a.b.c.d", 0},         {"1.2.3.4a", 0},
      {"1,2.3.4", 0},          {"99999999999999999999.1.1.1", 0},            {"1.2.3.\xd4", 0},
      {"1.2.3.4\n", 0},        {"1000.2.3.4", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Net_IsValidIp(c.text), c.valid);
  }
  // The length 8 takes in the zero byte after the 7 characters. Passed as a plain C string the
  // text would end before it and be valid.
  EXPECT_EQ(Net_IsValidIp(std::string_view("1.2.3.4\0", 8)), 0);
}

TEST(NetIp, IpToLongFirstOctetInTheLowestByte) {
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"1.2.3.4", 0x04030201u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"010.0.0.1", 0x0100000Au},
      {"", 0},
      {"1.2", 0x0201u},                  // missing fields count as 0
      {"1.2.3.4.5", 0x04030201u},        // further fields are ignored
      {"256.0.0.0", 0x100u},             // runs into the next byte
      {"1.2.3.300", 0x2C030201u},        // 300 = 0x12C: the carry falls off the top
      {" 7. 8.x.+9", 0x09000807u},       // blanks, a sign, then digits; none gives 0
      {"-1.0.0.0", 0xFFFFFFFFu},
      {"4294967297.0.0.0", 1u},          // wraps in 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<uint32_t>(Net_IpToLong(c.text)), c.value);
  }
  // A very long number only has to come out of the same 32-bit arithmetic
  // every time, without overflowing anything.
  EXPECT_EQ(Net_IpToLong("99999999999999999999999.0.0.0"), Net_IpToLong("99999999999999999999999"));
  EXPECT_EQ(BlockPeer_IpValue(Ip("1.2.3.4")), 0x01020304u);
  EXPECT_EQ(BlockPeer_IpValue(Ip("255.0.0.1")), 0xFF000001u);
  EXPECT_EQ(Text(Ip("192.168.10.200")), "192.168.10.200");
}

// The defaults serve the lines that are not ranges, where only the kind is compared.
struct LineCase {
  std::string line;
  IpFilterLine kind;
  const char* first = "";
  const char* last = "";
  uint16_t level = 0;
  std::string description = "";
};

TEST(IpFilterLineParse, FormsAndFields) {
  using K = IpFilterLine;
  // After the address part comes an optional level of at most four digits, then the description.
  // So 9999 is a level, but 12345 and "abc , note" are descriptions with level 0. Commas inside a
  // description are kept. A line whose first character after the blanks is "-" is skipped, not
  // counted as bad.
  const LineCase cases[] = {
      {"1.2.3.0 - 1.2.3.255 , 100 , Some net", K::Range, "1.2.3.0", "1.2.3.255", 100, "Some net"},
      {"1.2.3.4", K::Range, "1.2.3.4", "1.2.3.4"},
      {"1.2.3.4,Office", K::Range, "1.2.3.4", "1.2.3.4", 0, "Office"},
      {"1.2.3.4 , 17", K::Range, "1.2.3.4", "1.2.3.4", 17},
      {"1.2.3.4 - 1.2.3.9 , , note", K::Range, "1.2.3.4", "1.2.3.9", 0, "note"},
      {"1.2.3.4 - 1.2.3.9 , abc , note", K::Range, "1.2.3.4", "1.2.3.9", 0, "abc , note"},
      {"1.2.3.4 - 1.2.3.9 , 12345", K::Range, "1.2.3.4", "1.2.3.9", 0, "12345"},
      {"1.2.3.4 - 1.2.3.9 , 9999 , a, b ,c", K::Range, "1.2.3.4", "1.2.3.9", 9999, "a, b ,c"},
      {"1.2.3.4 - 1.2.3.9 , 0", K::Range, "1.2.3.4", "1.2.3.9", 0, ""},
      {"1.2.3.4 - 1.2.3.9 ,", K::Range, "1.2.3.4", "1.2.3.9", 0, ""},
      {"1.2.3.4-1.2.3.9,7,x", K::Range, "1.2.3.4", "1.2.3.9", 7, "x"},
      {"\t1.2.3.4\t-\t1.2.3.9\t,\t5\t,\tnet\t", K::Range, "1.2.3.4", "1.2.3.9", 5, "net"},  // tabs are spaces
      {"   1.2.3.4 - 1.2.3.4   ", K::Range, "1.2.3.4", "1.2.3.4"},
      {"001.002.003.004", K::Range, "1.2.3.4", "1.2.3.4"},
      {"0.0.0.0 - 255.255.255.255", K::Range, "0.0.0.0", "255.255.255.255"},
      {"9.255.255.255 - 10.0.0.0", K::Range, "9.255.255.255", "10.0.0.0"},
      {"1.2.3.4 - 1.2.3.9 , 1 , \xcf\xf0\xe8\xe2\xe5\xf2", K::Range, "1.2.3.4", "1.2.3.9", 1, "Привет"},
      {"1.2.3.9 - 1.2.3.4", K::Bad},
      {"10.0.0.1 - 9.255.255.255", K::Bad},  // numeric order, first octet most significant
      {"1.2.3.", K::Bad},
      {"1.2.3.256", K::Bad},
      {"1.2.3.4 -", K::Bad},
      {"1.2.3.4 - ", K::Bad},
      {"1.2.3.4 - , 5", K::Bad},
      {"1.2.3.4 - 1.2.3.5 - 1.2.3.6", K::Bad},
      {"1.2.3.4 5", K::Bad},
      {",1.2.3.4", K::Bad},
      {"99999999999999999999.1.1.1 - 1.1.1.1", K::Bad},
      {"1.1.1.1 - 4294967296.0.0.1", K::Bad},
      {"1.2.3.\xd4 - 1.2.3.5", K::Bad},
      {"\xcf\xf0\xe8\xe2\xe5\xf2", K::Bad},
      {"1.2.3.4,Some-net", K::Bad},  // a "-" anywhere makes it a range line
      {std::string("1.2.3.4\0", 8), K::Bad},
      {"- 1.2.3.4", K::Skipped},
      {"-", K::Skipped},
      {"  - garbage", K::Skipped},
      {"", K::Skipped},
      {"     ", K::Skipped},
      {"\t \t", K::Bad},  // tabs become spaces only after the trim
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    IpFilterRangeRec r;
    // A value no case expects, so a parser that left the level untouched would be noticed where 0
    // is due.
    r.Level = 4242;
    const IpFilterLine kind = IpFilter_ParseLine(c.line, r);
    EXPECT_EQ(kind, c.kind);
    // For bad and skipped lines the contents of the record are not checked, so callers should not
    // rely on them.
    if (kind != K::Range || c.kind != K::Range) continue;
    EXPECT_EQ(Text(r.IpStart), c.first);
    EXPECT_EQ(Text(r.IpEnd), c.last);
    EXPECT_EQ(r.Level, c.level);
    EXPECT_EQ(r.Description, c.description);
  }
}

TEST(IpFilterLookup, RangeEdges) {
  BlockPeerNetRec net;
  net.IpFilterOn = 1;
  net.IpFilter = {{Ip("10.0.0.0"), Ip("10.0.0.255")},
                  {Ip("1.2.3.250"), Ip("1.2.4.5")},  // crosses a byte boundary
                  {Ip("192.168.1.7"), Ip("192.168.1.7")},
                  {Ip("255.255.255.0"), Ip("255.255.255.255")}};
  struct Case {
    const char* ip;
    int passes;
  } cases[] = {
      {"9.255.255.255", 1}, {"10.0.0.0", 0},   {"10.0.0.128", 0},      {"10.0.0.255", 0},
      {"10.0.1.0", 1},      {"0.0.0.10", 1},   {"1.2.3.249", 1},       {"1.2.3.250", 0},
      {"1.2.4.0", 0},       {"1.2.4.5", 0},    {"1.2.4.6", 1},         {"1.2.3.255", 0},
      {"192.168.1.6", 1},   {"192.168.1.7", 0}, {"192.168.1.8", 1},     {"7.1.168.192", 1},
      {"255.255.254.255", 1}, {"255.255.255.0", 0}, {"255.255.255.255", 0}, {"0.0.0.0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(BlockPeer_PassesIpFilter(net, Ip(c.ip)), c.passes);
  }
  // Only the value 1 switches it on.
  for (uint8_t on : {0, 2, 255}) {
    SCOPED_TRACE(int(on));
    net.IpFilterOn = on;
    EXPECT_EQ(BlockPeer_PassesIpFilter(net, Ip("10.0.0.1")), 1);
  }
  // Switched on again, so that the next check shows the empty list letting the address through and
  // not the switch.
  net.IpFilterOn = 1;
  net.IpFilter.clear();
  EXPECT_EQ(BlockPeer_PassesIpFilter(net, Ip("10.0.0.1")), 1);
}

// --- loading and writing ---------------------------------------------------

struct LogLine {
  std::string text;
  int image;
};

// Each test gets its own folder and settings block, with log lines and opened tab pages collected
// in vectors. Load() is the way in: it runs the loader and hands back the list it installed.
class IpFilterFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vktest::ScratchDir(std::string("ipfilter_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    BlockPeerEnv = {};
    BlockPeerEnv.SysFilesFolder = dir_ + "\\";
    BlockPeerEnv.Settings = &block_;
    BlockPeerEnv.LogList_Append = [this](const std::string& t, int image) { log_.push_back({t, image}); };
    BlockPeerEnv.Controls_ShowTabPage = [this](int page) { pages_.push_back(page); };
    saved_clock_ = SharedClock.load();
    // The clock is fixed so that the time stamp of a log line can be computed exactly; TearDown
    // puts the old value back.
    SharedClock = 1700000000;
  }
  void TearDown() override {
    // The hooks capture this fixture, so they must be gone before it is.
    BlockPeerEnv = {};
    SharedClock = saved_clock_;
  }
  std::string Path() const { return vktest::Join(dir_, "ipfilter.dat"); }
  void Write(const std::string& bytes) { ASSERT_TRUE(vktest::WriteFile(Path(), bytes)); }
  // Loads and returns the installed list.
  const std::list<IpFilterRangeRec>& Load() {
    // An old entry and a cleared mark come first, so the checks prove that the load replaced the
    // list and set the mark, even for a missing file.
    block_.IpFilterList = {{Ip("8.8.8.8"), Ip("8.8.8.8"), "old", 1}};
    block_.IpFilterChanged = 0;
    EXPECT_EQ(BlockPeer_LoadIpFilter(), 0);
    EXPECT_EQ(block_.IpFilterChanged, 1);
    // This refers to the live list in block_, so the next Load() changes what an earlier caller
    // still holds.
    return block_.IpFilterList;
  }
  static std::string Lines(int n, const std::string& line) {
    std::string s;
    for (int i = 0; i < n; ++i) s += line + "\r\n";
    return s;
  }

  std::string dir_;
  SettingsBlock block_;
  std::vector<LogLine> log_;
  std::vector<int> pages_;
  int32_t saved_clock_ = 0;
};

TEST_F(IpFilterFileTest, LogLinesByOutcome) {
  const std::string good = "1.2.3.4 - 1.2.3.9";
  std::string forty_bad;
  for (int i = 0; i < 40; ++i) forty_bad += "x\r\n";
  // The noun follows the Russian count: 21 takes the form of 1, 3 and 2 share a form, and 12 does
  // not take that of 2. One bad line and several are worded differently, and a long list stops
  // after 28 numbers with a closing phrase.
  struct Case {
    const char* what;
    std::string file;
    size_t ranges;
    // No line is logged when a file has neither ranges nor bad lines.
    std::string logged;  // after the time stamp; empty: no line
    int image;
  } cases[] = {
      {"three good, bad line 7", Lines(3, good) + "\r\n\r\n\r\n1.2.3.9 - 1.2.3.4\r\n", 3,
       "IP-фильтр загружен (3 записи) с ошибкой в строке: 7", 40},
      {"21 good", Lines(21, good), 21, "IP-фильтр загружен (21 запись)", -1},
      {"12 good", Lines(12, good), 12, "IP-фильтр загружен (12 записей)", -1},
      {"1 good, no line end", good, 1, "IP-фильтр загружен (1 запись)", -1},
      {"nothing good, nothing bad", "\r\n   \r\n- 1.2.3.4\r\n", 0, "", -1},
      {"empty file", "", 0, "", -1},
      {"two bad", "bad\r\n" + good + "\r\n1.2.3.256", 1,
       "IP-фильтр загружен (1 запись) с ошибками в строках: 1, 3", 40},
      {"forty bad", forty_bad, 0,
       "IP-фильтр загружен (0 записей) с ошибками в строках: 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, "
       "16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28 и других.",
       40},
      {"LF, CR and CR LF line ends", good + "\nx\r" + good + "\r\n\nx", 2,
       "IP-фильтр загружен (2 записи) с ошибками в строках: 2, 5", 40},
  };
  // Empty lines count in the numbering: three ranges and three empty lines put the bad one at 7.
  // LF, CR and CR LF each end one line, so the mixed file has five lines, with 2 and 5 bad.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    pages_.clear();
    Write(c.file);
    EXPECT_EQ(Load().size(), c.ranges);
    if (c.logged.empty()) {
      EXPECT_TRUE(log_.empty());
    } else {
      ASSERT_EQ(log_.size(), 1u);
      EXPECT_EQ(log_[0].text, Log_FormatTimeStamp(1700000000) + c.logged);
      EXPECT_EQ(log_[0].image, c.image);
    }
    // Tab page 6 is opened only for a load with bad lines; a clean load does not pull the user
    // away from the current page.
    EXPECT_EQ(pages_, c.image == 40 ? std::vector<int>{6} : std::vector<int>{});
  }
}

// A missing file is no error: the old ranges are dropped without a log line or a page change.
TEST_F(IpFilterFileTest, MissingFileInstallsAnEmptyFilter) {
  EXPECT_TRUE(Load().empty());
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(pages_.empty());
}

TEST_F(IpFilterFileTest, RangesAreInstalledInFileOrder) {
  // The addresses are deliberately out of numeric order, so a loader that sorted them would fail
  // here.
  Write("5.5.5.5 , 3\r\n1.0.0.0 - 1.255.255.255 , 0 , first, net\r\n2.2.2.2,Office");
  const auto& list = Load();
  ASSERT_EQ(list.size(), 3u);
  auto it = list.begin();
  EXPECT_EQ(Text(it->IpStart) + " " + Text(it->IpEnd) + " " + std::to_string(it->Level), "5.5.5.5 5.5.5.5 3");
  ++it;
  EXPECT_EQ(Text(it->IpStart) + " " + Text(it->IpEnd) + " " + it->Description, "1.0.0.0 1.255.255.255 first, net");
  ++it;
  EXPECT_EQ(it->Description, "Office");
}

TEST_F(IpFilterFileTest, HostileLinesAreBadAndTheRestStillLoads) {
  const std::string huge_line(200000, '9');  // longer than any line is kept
  Write(huge_line + "\r\n1.2.3.4\r\n" + std::string(70000, ' ') + "1.2.3.5\r\n" +
        "1.1.1.1 - 1.1.1.2 , 1 , " + std::string(1000, 'd') + "\r\n" +
        "18446744073709551617.0.0.1 - 1.1.1.1\r\n\x80\x81\xff\r\n" + std::string("\0\0\0\r\n", 5) + "1.2.3.6");
  const auto& list = Load();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.back().IpStart, Ip("1.2.3.6"));
  EXPECT_EQ(std::next(list.begin())->Description, std::string(1000, 'd'));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].text,
            Log_FormatTimeStamp(1700000000) + "IP-фильтр загружен (3 записи) с ошибками в строках: 1, 3, 5, 6, 7");
}

TEST_F(IpFilterFileTest, ReadsAtMostAMillionLines) {
  std::string file(999999, '\n');
  Write(file + "1.2.3.4\nbad line\n");  // lines 1,000,000 and 1,000,001
  EXPECT_EQ(Load().size(), 1u);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].image, -1);
}

TEST_F(IpFilterFileTest, WritesTheProgramsFormAndReadsItBack) {
  // Each entry covers one written form: bare range, level alone, level 0 in front of a
  // description, commas, Cyrillic text and a line break. CR and LF each become a blank, since a
  // break in the file would start a new line there.
  const std::list<IpFilterRangeRec> list = {
      {Ip("1.2.3.0"), Ip("1.2.3.255"), "", 0},
      {Ip("10.0.0.1"), Ip("10.0.0.1"), "Office", 0},
      {Ip("192.168.0.0"), Ip("192.168.255.255"), "", 100},
      {Ip("5.6.7.8"), Ip("5.6.7.9"), "a, b , 12", 9999},
      {Ip("7.7.7.7"), Ip("7.7.7.8"), "Сеть", 3},
      {Ip("8.8.8.8"), Ip("8.8.8.8"), "two\r\nlines", 0},
  };
  ASSERT_EQ(IpFilter_WriteFile(list), 1);
  std::string bytes;
  ASSERT_TRUE(vktest::ReadFile(Path(), bytes));
  EXPECT_EQ(bytes,
            "1.2.3.0 - 1.2.3.255\r\n"
            "10.0.0.1 - 10.0.0.1 , 0 , Office\r\n"
            "192.168.0.0 - 192.168.255.255 , 100\r\n"
            "5.6.7.8 - 5.6.7.9 , 9999 , a, b , 12\r\n"
            "7.7.7.7 - 7.7.7.8 , 3 , \xd1\xe5\xf2\xfc\r\n"
            "8.8.8.8 - 8.8.8.8 , 0 , two  lines");
  // The text goes through a temporary file beside the real one, which must be gone after a
  // successful write.
  EXPECT_FALSE(plat::Path_IsFile(Path() + ".tmp"));

  const auto& back = Load();
  // Equal sizes have to be settled first, because the loop below moves both iterators and tests
  // only one for the end.
  ASSERT_EQ(back.size(), list.size());
  auto a = list.begin();
  for (auto b = back.begin(); b != back.end(); ++a, ++b) {
    SCOPED_TRACE(Text(a->IpStart));
    EXPECT_EQ(b->IpStart, a->IpStart);
    EXPECT_EQ(b->IpEnd, a->IpEnd);
    EXPECT_EQ(b->Level, a->Level);
    // The description with the line break is the one entry that does not come back as it was.
    EXPECT_EQ(b->Description, a->IpStart == Ip("8.8.8.8") ? "two  lines" : a->Description);
  }
  EXPECT_TRUE(pages_.empty());
}

TEST_F(IpFilterFileTest, EmptyListDeletesTheFile) {
  Write("1.2.3.4\r\n");
  // Success is returned for an empty list although no file is left. Load() reads the missing file
  // as an empty filter, so the two agree.
  EXPECT_EQ(IpFilter_WriteFile({}), 1);
  EXPECT_FALSE(plat::Path_IsFile(Path()));
  EXPECT_EQ(IpFilter_WriteFile({}), 1);  // nothing to delete
  EXPECT_TRUE(Load().empty());
  EXPECT_TRUE(log_.empty());
}

TEST_F(IpFilterFileTest, FailedWriteKeepsTheOldFile) {
  Write("1.2.3.4\r\n");
  // The temporary file cannot be created where a folder of its name stands.
  ASSERT_TRUE(plat::Dir_Create(Path() + ".tmp"));
  EXPECT_EQ(IpFilter_WriteFile({{Ip("9.9.9.9"), Ip("9.9.9.9"), "", 0}}), 0);
  std::string bytes;
  ASSERT_TRUE(vktest::ReadFile(Path(), bytes));
  // The old contents survive because the failure happens at the temporary file, before the real
  // one is touched.
  EXPECT_EQ(bytes, "1.2.3.4\r\n");
  plat::Dir_Remove(Path() + ".tmp");

  // A missing folder: nothing is written, failure is returned.
  BlockPeerEnv.SysFilesFolder = dir_ + "\\gone\\";
  EXPECT_EQ(IpFilter_WriteFile({{Ip("9.9.9.9"), Ip("9.9.9.9"), "", 0}}), 0);
  // The write does not create the folder it is missing.
  EXPECT_FALSE(plat::Path_IsDir(dir_ + "\\gone"));
}

// --- applying a new filter -------------------------------------------------

struct FakePeer {
  // These stand-alone types carry just the members that BlockPeer_ApplyIpFilter needs for peers,
  // requests and connects, so the test can do without a torrent.
  int32_t Ip = 0;
  uint64_t Conn = 0;
  int disconnects = 0;
};
struct FakeRequest {
  std::string IpText;
  plat::NetEvent SocketEvent = 0;
};
struct FakeConnect {
  std::string IpText;
  plat::NetConn Conn = 0;
  plat::NetEvent SocketEvent = 0;
};

// A wait of 0 returns at once. A result of 0 is taken as a usable event, and a closed handle must
// give something else.
bool EventOpen(plat::NetEvent e) { return plat::NetEvent_Wait(e, 0) == 0; }

TEST(IpFilterApply, DropsPeersAndPendingConnectsInsideRanges) {
  ASSERT_TRUE(plat::Net_Init() && plat::Net_LoadEventFunctions());
  BlockPeerNetRec net;
  net.IpFilterOn = 1;
  // Overlapping ranges: an address inside both is dropped once.
  net.IpFilter = {{Ip("10.0.0.0"), Ip("10.0.0.255")}, {Ip("10.0.0.128"), Ip("10.0.1.0")}};

  std::vector<FakePeer> peers = {
      {Ip("10.0.0.5"), 1}, {Ip("10.0.0.200"), 2}, {Ip("10.0.0.6"), 0}, {Ip("10.0.1.1"), 3}, {Ip("9.255.255.255"), 4}};

  const plat::NetEvent ev_in = plat::NetEvent_Create(), ev_out = plat::NetEvent_Create();
  const plat::NetEvent ev_connecting = plat::NetEvent_Create(), ev_connected = plat::NetEvent_Create();
  const plat::NetConn conn_in = plat::Tcp_Open(), conn_out = plat::Tcp_Open();
  ASSERT_TRUE(ev_in && ev_out && ev_connecting && ev_connected && conn_in && conn_out);

  std::list<FakeRequest> requests = {{"10.0.0.1", ev_in}, {"11.0.0.1", ev_out}, {"10.0.0.200", 0}, {"10.0.1.0", 0}};
  std::list<FakeConnect> connecting = {{"10.0.0.130", conn_in, ev_connecting}, {"10.0.1.2", conn_out, 0}};
  // These have no connection handle, only an event in the first one, so the clean-up has to cope
  // with either being 0.
  std::list<FakeConnect> connected = {{"10.0.0.0", 0, ev_connected}, {"1.1.1.1", 0, 0}};

  // The callback only counts and leaves Conn set, so the counts show how often a peer was dropped
  // within one pass.
  EXPECT_EQ(BlockPeer_ApplyIpFilter(net, peers, [](FakePeer& p) { ++p.disconnects; }, requests, connecting, connected), 0);

  std::vector<int> disconnects;
  for (const FakePeer& p : peers) disconnects.push_back(p.disconnects);
  EXPECT_EQ(disconnects, (std::vector<int>{1, 1, 0, 0, 0}));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.front().IpText, "11.0.0.1");
  ASSERT_EQ(connecting.size(), 1u);
  EXPECT_EQ(connecting.front().IpText, "10.0.1.2");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected.front().IpText, "1.1.1.1");

  // Removing an entry also closes its event and connection. The handles of the entries that stay
  // must still work.
  EXPECT_FALSE(EventOpen(ev_in));
  EXPECT_FALSE(EventOpen(ev_connecting));
  EXPECT_FALSE(EventOpen(ev_connected));
  EXPECT_TRUE(EventOpen(ev_out));
  EXPECT_FALSE(plat::Conn_SetNonBlocking(conn_in, true));  // closed
  EXPECT_TRUE(plat::Conn_SetNonBlocking(conn_out, true));

  // Once applied, a second torrent's walk finds nothing more.
  EXPECT_EQ(BlockPeer_ApplyIpFilter(net, peers, [](FakePeer& p) { ++p.disconnects; }, requests, connecting, connected), 0);
  // One entry is left in each list, 1 + 1 + 1 = 3.
  EXPECT_EQ(requests.size() + connecting.size() + connected.size(), 3u);

  // Only the handles of surviving entries are closed here; the others were closed when their
  // entries were removed and must not be closed twice.
  plat::NetEvent_Close(ev_out);
  plat::Conn_Close(conn_out);
}

}  // namespace
