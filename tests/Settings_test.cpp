/*
 * Checks how the program's settings travel between memory and the two files "Setting.dat" and
 * "MainWin.dat". Expected files are rendered from tables of keys kept here, so the writer is
 * compared byte for byte with something it did not produce. A typical test writes a file, loads
 * it, looks at the globals, saves and reads the result back. Random draws, port probes, the input
 * box and message boxes go through hooks that the fixture or a test fills. Settings_Load returns 1
 * when it found a file and 0 on a first run, while Settings_LoadMainWin returns 0 in both cases;
 * the saves return 1 or 0 for success or failure.
 */
#include "core/Settings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <vector>

#include "core/PrefFile.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "tests/test_util.h"

namespace {

// The UTF-8 byte order mark. A file that lacks it is read as Latin-1, so test files with UTF-8
// text need it.
const std::string kBom = "\xEF\xBB\xBF";

struct Entry {
  std::string group;  // "" before any group
  std::string key;
  std::string value;
};

// A preference file as the program writes it, built independently of the writer.
std::string Render(const std::vector<Entry>& entries) {
  // The mark is followed by an empty line before the first key or group.
  std::string out = kBom + "\r\n";
  std::string group;
  for (const Entry& e : entries) {
    // A header is written when the group changes, so entries of one group must stand together and
    // those without a group must come first; a later return to "" would give an empty header.
    if (e.group != group) out += "[" + e.group + "]\r\n";
    group = e.group;
    out += e.key + " = " + e.value + "\r\n";
  }
  return out;
}

// Every key of "Setting.dat" with its default, in the order written.
std::vector<Entry> DefaultSettingEntries(const std::string& port) {
  // The order counts, as the result is compared byte for byte. The port is a parameter because a
  // first run draws it. MaxPeer and On occur in more than one group with separate meanings, so a
  // key is identified by group and name together.
  return {
      {"", "Pos", "0"},
      {"Misc", "MinimazeTray", "1"},
      {"Misc", "CloseTray", "1"},
      {"Misc", "BalloonTray", "1"},
      {"Misc", "HideShowTray", "1"},
      {"Misc", "Update", "1"},
      {"Lan", "Port", port},
      {"Lan", "RandomPort", "0"},
      {"Lan", "MaxConnect", "200"},
      {"Lan", "MaxPeer", "40"},
      {"Lan", "SlotTorrent", "4"},
      {"LanOptimization", "On", "0"},
      {"LanOptimization", "Check_InPeers", "1"},
      {"LanOptimization", "Spin_InPeers", "100"},
      {"LanOptimization", "Check_OutPeers", "0"},
      {"LanOptimization", "Spin_OutPeers", "100"},
      {"LanOptimization", "LimitPeer", "1"},
      {"LanOptimization", "LocPeer", "0"},
      {"LanOptimization", "NoHave", "0"},
      {"Torrent", "MaxActiveTorrent", "100"},
      {"Torrent", "MaxLoad", "4"},
      {"Torrent", "SerialLoadPiece", "0"},
      {"Peer", "Pex", "1"},
      {"Peer", "MaxPeer", "400"},
      {"LocalPeer", "On", "0"},
      {"LocalPeer", "NoLimit_In", "0"},
      {"LocalPeer", "NoLimit_Out", "0"},
      {"LocalPeer", "Percent", "50"},
      {"LocalPeer", "Count", "0"},
      {"Ex", "tr_MinInterval", "600"},
      {"Ex", "tr_Interval", "600"},
      {"Ex", "piece_ErrSha1DetectPeer", "1"},
      {"Ex", "peer_CurnConnect", "400"},
      {"Ex", "peer_TimeDisconnect", "120"},
      {"Ex", "peer_Piece_TimeOut", "90"},
      {"Ex", "peer_MaxRequest", "20"},
      {"Ex", "peer_AllMaxRequest", "400"},
      {"Ex", "usbPlug_On", "0"},
      {"Ex", "usbPlug_Torrent_MaskView", "63"},
      {"Ex", "usbPlug_SendDelay", "2"},
      {"Ex", "usbPlug_FindDeviceDelay", "800"},
      {"Ex", "usbPlug_PID", "8210"},
      {"Ex", "usbPlug_VID", "8194"},
      {"Ex", "usbPlug_VersionNumber", "2"},
      {"Ex", "usbPlug_Index", "0"},
      {"Ex", "WebSearchHost", "www.google.com"},
      {"Ex", "TorrentSearchHost", ""},
      {"Ex", "PortCheckHost", "vorlik.example.org"},
      {"Ex", "UpdateHost", "vorlik.example.org"},
  };
}

// "MainWin.dat" of a first run whose window kept every default.
std::vector<Entry> DefaultMainWinEntries() {
  // The paths are stored relative to the program folder, which is why TorrentDirPath, being that
  // folder itself, is empty.
  std::vector<Entry> e = {
      {"", "TorrentDirPath", ""},
      {"", "TorrentFilePath", "Vorlik\\TorrentFiles\\"},
      {"", "TorrentSavePath", "Vorlik\\TorrentFiles\\"},
      {"", "IP_Filter", "0"},
      {"", "FindTorrent", "1"},
      {"", "UsbPlug_NumTorrent", "0"},
      {"MainWin", "State", "0"},
      {"MainWin", "MainWinVisible", "1"},
      {"MainWin", "WinX", "100"},
      {"MainWin", "WinY", "100"},
      {"MainWin", "WinW", "700"},
      {"MainWin", "WinH", "400"},
      {"MainWin", "SplitterPos", "120"},
      {"MainWin", "TabPos", "0"},
      {"MainWin", "Speed_CoboBox", "0"},
      {"MainWin", "DomainsName", "1"},
  };
  // The number is the count of columns in each list, and a file holds one width and one order key
  // for each column.
  const std::pair<const char*, int> lists[] = {
      {"TorrentList", 14}, {"TrackerList", 5}, {"PeerList", 12}, {"FilesList", 8}, {"PieceList", 6}};
  for (const auto& [group, columns] : lists) {
    // All widths of a list come before its orders. Keys count from 1 but the order values from 0,
    // so Orderrary1 holds 0.
    for (int n = 1; n <= columns; ++n) e.push_back({group, "Column" + std::to_string(n), "0"});
    for (int n = 1; n <= columns; ++n) e.push_back({group, "Orderrary" + std::to_string(n), std::to_string(n - 1)});
  }
  return e;
}

// One message box as the hook received it, so tests can compare wording and flags without a window
// opening.
struct Box {
  std::string title, text;
  unsigned flags;
};

class SettingsFiles : public ::testing::Test {
 protected:
  // Gives each test its own program folder, then points the settings code at it and at members of
  // this fixture. The hooks must be in place before a load, since a load may draw and probe ports.
  void SetUp() override {
    dir_ = vktest::ScratchDir(std::string("settings_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    prog_ = dir_ + "\\";
    // Created level by level, parent first, because the file tests need SysFiles to exist.
    ASSERT_TRUE(plat::Dir_Create(prog_ + "Vorlik"));
    ASSERT_TRUE(plat::Dir_Create(prog_ + "Vorlik\\SysFiles"));
    sys_ = prog_ + "Vorlik\\SysFiles\\";

    vk::SettingsEnv = vk::SettingsEnvRec{};
    vk::SettingsEnv.ProgramFolder = prog_;
    vk::SettingsEnv.SysFilesFolder = sys_;
    vk::SettingsEnv.MainWin = &win_;
    vk::SettingsEnv.FindTorrent = &find_torrent_;
    vk::SettingsEnv.UsbPlug_NumTorrent = &usb_num_;
    // Hands out the prepared numbers in order and checks the range asked for. With none left it
    // gives the lower bound, 40000, so a test that cares about the port must supply its draws.
    vk::SettingsEnv.Random = [this](int32_t lo, int32_t hi) {
      EXPECT_EQ(lo, 40000);
      EXPECT_EQ(hi, 60000);
      int32_t v = randoms_.empty() ? lo : randoms_.front();
      if (!randoms_.empty()) randoms_.pop_front();
      return v;
    };
    // The port is noted before the comparison, so busy_ports_ probes fail and the next succeeds:
    // with 3 busy, the fourth call sees 4 > 3.
    vk::SettingsEnv.TryListenPort = [this](uint16_t port) {
      tried_.push_back(port);
      return tried_.size() > busy_ports_;
    };
    ResetBlock();
    // Answers Ok at once, which keeps a warning from blocking the test run.
    old_hook_ = plat::Ui_SetMessageBoxHook([this](const std::string& t, const std::string& x, unsigned f) {
      boxes_.push_back({t, x, f});
      return int(plat::MBR_Ok);
    });
  }
  // The hooks point into this fixture, so they are taken out before it is destroyed, and the block
  // is cleared for whatever test runs next.
  void TearDown() override {
    plat::Ui_SetMessageBoxHook(old_hook_);
    vk::SettingsEnv = vk::SettingsEnvRec{};
    ResetBlock();
  }
  // Called between loads as well, so that a value found after a load must have come from the file
  // and not from the step before.
  static void ResetBlock() {
    // The assignment covers the SettingsRec part alone; the three fields on the next line are
    // cleared separately.
    static_cast<vk::SettingsRec&>(vk::Settings) = vk::SettingsRec{};
    vk::Settings.Pos = vk::Settings.SettingsChanged = vk::Settings.IP_Filter = 0;
  }

  std::string SettingPath() const { return sys_ + "Setting.dat"; }
  std::string MainWinPath() const { return sys_ + "MainWin.dat"; }
  // A file that cannot be read is counted as a failure, but the test goes on with an empty text.
  std::string Read(const std::string& path) {
    std::string s;
    EXPECT_TRUE(vktest::ReadFile(path, s)) << path;
    return s;
  }
  // Loads a "Setting.dat" of these lines (the mark is added).
  int LoadSetting(const std::string& body) {
    // Settings_Load returns 1 for these, since the file exists even if its body is empty.
    EXPECT_TRUE(vktest::WriteFile(SettingPath(), kBom + "\r\n" + body));
    return vk::Settings_Load();
  }
  // The value of a key in the file Settings_Save writes now.
  std::string Saved(const std::string& group, const std::string& key) {
    // Replaces "Setting.dat" with the settings in memory, so the file a test wrote is gone
    // afterwards. The fallback text tells a missing key from one stored empty, which for hosts is
    // a valid value.
    EXPECT_EQ(vk::Settings_Save(), 1);
    vk::PrefReader r;
    EXPECT_TRUE(r.Open(SettingPath()));
    r.SelectGroup(group);
    return r.ReadString(key, "<missing>");
  }

  std::string dir_, prog_, sys_;
  vk::MainWinState win_;
  uint8_t find_torrent_ = 0;
  std::atomic<int32_t> usb_num_{0};
  std::deque<int32_t> randoms_;
  std::vector<uint16_t> tried_;
  // How many port probes fail before one succeeds, counted over the whole of tried_; a test that
  // loads repeatedly has to clear that list.
  size_t busy_ports_ = 0;
  std::vector<Box> boxes_;
  // The hook that was set before, put back in TearDown.
  plat::MessageBoxHook old_hook_;
};

// A first run writes its file at once, yet Settings_Load still returns 0, which is how a caller
// can tell it from a later start.
TEST_F(SettingsFiles, FirstRunWritesEveryDefaultByteExact) {
  randoms_ = {51234};
  EXPECT_EQ(vk::Settings_Load(), 0);
  EXPECT_EQ(vk::Settings.Port, 51234);
  EXPECT_EQ(tried_, std::vector<uint16_t>{51234});
  const std::string expected = Render(DefaultSettingEntries("51234"));
  EXPECT_EQ(Read(SettingPath()), expected);
  EXPECT_EQ(expected.substr(0, 5), kBom + "\r\n");
  // The save goes through a temporary file, which must not stay behind after success.
  EXPECT_FALSE(plat::Path_IsFile(vk::PrefFile_TempPath(SettingPath())));
  EXPECT_TRUE(boxes_.empty());

  // Read back: every default, and the same bytes when saved again.
  ResetBlock();
  // The block was cleared, so the values below can come from the file alone.
  EXPECT_EQ(vk::Settings_Load(), 1);
  const vk::SettingsBlock& s = vk::Settings;
  EXPECT_EQ(s.Port, 51234);
  EXPECT_EQ(s.MaxConnect, 200);
  EXPECT_EQ(s.MaxPeer, 40);
  EXPECT_EQ(s.PeerSettings.MaxPeer, 400);
  EXPECT_EQ(s.PeerSettings.LocalPeer.Percent, 50);
  EXPECT_EQ(s.usbPlug_PID, 8210);
  EXPECT_TRUE(s.PeerSettings.LocalPeer.Ranges.empty());
  // Still the one probe of the first run: a stored port is not tested again.
  EXPECT_EQ(tried_.size(), 1u);  // the stored port is kept
  ASSERT_EQ(vk::Settings_Save(), 1);
  EXPECT_EQ(Read(SettingPath()), expected);
}

TEST_F(SettingsFiles, MissingKeysAndGroupsGiveDefaults) {
  // Unknown keys and groups are ignored and dropped by the next save. Port = 5 under [Nothing]
  // must not be taken for the port of [Lan], so the drawn 45678 appears in all four cases.
  const std::string bodies[] = {"", "Pos = 0\r\n", "[Misc]\r\n[Ex]\r\nUnknown = 5\r\n", "[Nothing]\r\nPort = 5\r\n"};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    ResetBlock();
    randoms_ = {45678};
    EXPECT_EQ(LoadSetting(body), 1);
    EXPECT_EQ(vk::Settings_Save(), 1);
    EXPECT_EQ(Read(SettingPath()), Render(DefaultSettingEntries("45678")));
  }
}

TEST_F(SettingsFiles, EveryKeyRoundTrips) {
  // Distinct, in-range, non-default values, so a key read into the wrong
  // field or not read at all shows up in the bytes written back.
  std::vector<Entry> e = {
      {"", "Pos", "5"},
      {"Misc", "MinimazeTray", "0"},
      {"Misc", "CloseTray", "0"},
      {"Misc", "BalloonTray", "0"},
      {"Misc", "HideShowTray", "0"},
      {"Misc", "Update", "0"},
      {"Lan", "Port", "6881"},
      {"Lan", "RandomPort", "0"},
      {"Lan", "MaxConnect", "333"},
      {"Lan", "MaxPeer", "77"},
      {"Lan", "SlotTorrent", "9"},
      {"LanOptimization", "On", "1"},
      {"LanOptimization", "Check_InPeers", "0"},
      {"LanOptimization", "Spin_InPeers", "12345"},
      {"LanOptimization", "Check_OutPeers", "1"},
      {"LanOptimization", "Spin_OutPeers", "-7"},
      {"LanOptimization", "LimitPeer", "0"},
      {"LanOptimization", "LocPeer", "1"},
      {"LanOptimization", "NoHave", "1"},
      {"Torrent", "MaxActiveTorrent", "19999"},
      {"Torrent", "MaxLoad", "17"},
      {"Torrent", "SerialLoadPiece", "1"},
      {"Peer", "Pex", "0"},
      {"Peer", "MaxPeer", "9999"},
      {"LocalPeer", "On", "1"},
      {"LocalPeer", "NoLimit_In", "1"},
      {"LocalPeer", "NoLimit_Out", "1"},
      {"LocalPeer", "Percent", "0"},
      {"LocalPeer", "Count", "2"},
      {"LocalPeer", "IpName_1", "Домашняя сеть"},
      {"LocalPeer", "Ip_1", "-4294967296000"},
      {"LocalPeer", "IpName_2", "lan"},
      {"LocalPeer", "Ip_2", std::to_string((int64_t(0x01FFA8C0) << 32) | 0x0100A8C0)},
      {"Ex", "tr_MinInterval", "601"},
      {"Ex", "tr_Interval", "7200"},
      {"Ex", "piece_ErrSha1DetectPeer", "0"},
      {"Ex", "peer_CurnConnect", "2"},
      {"Ex", "peer_TimeDisconnect", "600"},
      {"Ex", "peer_Piece_TimeOut", "10"},
      {"Ex", "peer_MaxRequest", "200"},
      {"Ex", "peer_AllMaxRequest", "999"},
      {"Ex", "usbPlug_On", "1"},
      {"Ex", "usbPlug_Torrent_MaskView", "255"},
      {"Ex", "usbPlug_SendDelay", "60"},
      {"Ex", "usbPlug_FindDeviceDelay", "10000"},
      {"Ex", "usbPlug_PID", "65535"},
      {"Ex", "usbPlug_VID", "1"},
      {"Ex", "usbPlug_VersionNumber", "300"},
      {"Ex", "usbPlug_Index", "3"},
      {"Ex", "WebSearchHost", "search.example.net"},
      {"Ex", "TorrentSearchHost", "torrents.example.net:8080"},
      {"Ex", "PortCheckHost", ""},
      {"Ex", "UpdateHost", "127.0.0.1:8000"},
  };
  // Ip_1 has a zero low half: it is not a range and is renumbered away.
  const std::string file = Render(e);
  // Written without the program's own save, so an error that reading and writing have in common
  // cannot cancel itself out.
  ASSERT_TRUE(vktest::WriteFile(SettingPath(), file));
  EXPECT_EQ(vk::Settings_Load(), 1);
  // RandomPort is left at 0 in the table, because 1 would draw a new port and the stored 6881
  // would not come back.
  EXPECT_TRUE(tried_.empty());
  const auto& ranges = vk::Settings.PeerSettings.LocalPeer.Ranges;
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges.front().IpName, "lan");
  // The first octet lies in the lowest byte: C0 A8 00 01 from the low end up is 192.168.0.1.
  EXPECT_EQ(ranges.front().IpStart, 0x0100A8C0);  // 192.168.0.1
  EXPECT_EQ(ranges.front().IpEnd, 0x01FFA8C0);    // 192.168.255.1

  // Entries 29 and 30 are IpName_1 and Ip_1. The offsets count from the top of the table, so a key
  // added above them must move both numbers.
  e.erase(e.begin() + 29, e.begin() + 31);
  // The range that survives moves up to number 1 and Count follows the ranges kept, not the number
  // that was read.
  for (Entry& x : e) {
    if (x.key == "Count") x.value = "1";
    if (x.key == "IpName_2") x.key = "IpName_1";
    if (x.key == "Ip_2") x.key = "Ip_1";
  }
  ASSERT_EQ(vk::Settings_Save(), 1);
  EXPECT_EQ(Read(SettingPath()), Render(e));
}

TEST_F(SettingsFiles, ValuesNarrowedAndBroughtIntoRange) {
  struct Case {
    const char* group;
    const char* key;
    const char* written;
    const char* loaded;
  };
  // Narrowing comes before the range check. 65538 loses 65536 and becomes 2, which is in range and
  // stays, while 500 fits 16 bits, fails the range and becomes 20. MaskView 300 keeps 300 - 256 =
  // 44. [Lan] MaxPeer is different again: too large a value is lowered to 100 and does not fall
  // back to its default 40. A number beyond 32 bits stops at the largest, so 99999999999 gives
  // 2147483647.
  const Case cases[] = {
      // Group Ex: outside its range gets the default.
      {"Ex", "peer_MaxRequest", "500", "20"},
      {"Ex", "peer_MaxRequest", "65538", "2"},  // narrowed to 16 bits first
      {"Ex", "tr_Interval", "7200", "7200"},
      {"Ex", "tr_Interval", "7201", "600"},
      {"Ex", "tr_MinInterval", "599", "600"},
      {"Ex", "piece_ErrSha1DetectPeer", "2", "0"},  // a flag keeps bit 0
      {"Ex", "usbPlug_On", "3", "1"},
      {"Ex", "usbPlug_SendDelay", "0", "2"},
      {"Ex", "usbPlug_SendDelay", "61", "2"},
      {"Ex", "usbPlug_FindDeviceDelay", "99", "800"},
      {"Ex", "peer_TimeDisconnect", "59", "120"},
      {"Ex", "peer_Piece_TimeOut", "601", "90"},
      {"Ex", "peer_CurnConnect", "1", "400"},
      {"Ex", "peer_AllMaxRequest", "1001", "400"},
      {"Ex", "usbPlug_PID", "5", "5"},
      {"Ex", "usbPlug_Torrent_MaskView", "300", "44"},
      // Hosts: a plain host name with an optional port, or empty for off;
      // anything else gets the default.
      {"Ex", "WebSearchHost", "search.example.net", "search.example.net"},
      {"Ex", "WebSearchHost", "", ""},
      {"Ex", "WebSearchHost", "evil.example/x?q=", "www.google.com"},
      {"Ex", "TorrentSearchHost", "a b.example", ""},
      {"Ex", "TorrentSearchHost", "t.example:65535", "t.example:65535"},
      {"Ex", "PortCheckHost", "host.example:0", "vorlik.example.org"},
      {"Ex", "UpdateHost", "javascript:alert(1)", "vorlik.example.org"},
      {"Ex", "UpdateHost", "-bad.example", "vorlik.example.org"},
      // Group Peer: MaxPeer 1..10000, else 400.
      {"Peer", "MaxPeer", "0", "400"},
      {"Peer", "MaxPeer", "-5", "400"},
      {"Peer", "MaxPeer", "10001", "400"},
      {"Peer", "MaxPeer", "10000", "10000"},
      {"Peer", "MaxPeer", "1", "1"},
      // The limits of the other groups are read as stored, outside the
      // window's ranges too (only narrowed to their width); [Lan] MaxPeer
      // keeps the window's top at most.
      {"Lan", "MaxConnect", "0", "0"},
      {"Lan", "MaxConnect", "abc", "0"},
      {"Lan", "MaxConnect", "1000", "1000"},
      {"Lan", "MaxConnect", "1001", "1001"},
      {"Lan", "MaxConnect", "65537", "1"},
      {"Lan", "MaxPeer", "0", "0"},
      {"Lan", "MaxPeer", "100", "100"},
      {"Lan", "MaxPeer", "101", "100"},  // held: a large one stalls the connect pass
      {"Lan", "MaxPeer", "65535", "100"},
      {"Lan", "SlotTorrent", "0", "0"},
      {"Lan", "SlotTorrent", "20", "20"},
      {"Lan", "SlotTorrent", "40", "40"},
      {"Torrent", "MaxActiveTorrent", "0", "0"},
      {"Torrent", "MaxActiveTorrent", "20000", "20000"},
      {"Torrent", "MaxActiveTorrent", "20001", "20001"},
      {"Torrent", "MaxLoad", "0", "0"},
      {"Torrent", "MaxLoad", "100", "100"},
      {"Torrent", "MaxLoad", "101", "101"},
      {"LocalPeer", "Percent", "0", "0"},
      {"LocalPeer", "Percent", "100", "100"},
      {"LocalPeer", "Percent", "101", "101"},
      {"LocalPeer", "Percent", "356", "100"},  // narrowed to 8 bits
      {"LanOptimization", "Spin_InPeers", "0", "0"},
      {"LanOptimization", "Spin_InPeers", "99999", "99999"},
      {"LanOptimization", "Spin_InPeers", "100000", "100000"},
      {"LanOptimization", "Spin_InPeers", "-1", "-1"},
      // Taken as read: a flag keeps bit 0, letters read as 0, wider values keep their low bits.
      {"Misc", "Update", "2", "0"},
      {"Misc", "Update", "3", "1"},
      {"LanOptimization", "Check_InPeers", "abc", "0"},
      {"LanOptimization", "Spin_OutPeers", "x", "0"},
      {"LanOptimization", "Spin_OutPeers", "99999999999", "2147483647"},
      {"", "Pos", "258", "2"},
      {"", "Pos", "", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.group) + "/" + c.key + " = " + c.written);
    ResetBlock();
    const std::string group = c.group, line = std::string(c.key) + " = " + c.written + "\r\n";
    const std::string lan = "[Lan]\r\nPort = 6881\r\n";
    // A key without a group has to stand before the first header, so it goes in front. A [Lan] key
    // joins the group already open, and other groups follow it. The port is there in all cases, so
    // no load draws one.
    const std::string body = group.empty() ? line + lan : group == "Lan" ? lan + line : lan + "[" + group + "]\r\n" + line;
    EXPECT_EQ(LoadSetting(body), 1);
    // The value is checked as a save writes it, so the expected texts are what a user would find
    // in the file after one start.
    EXPECT_EQ(Saved(c.group, c.key), c.loaded);
  }
}

TEST_F(SettingsFiles, ListenPortRules) {
  struct Case {
    const char* lan;       // the [Lan] lines
    size_t busy;           // test listen servers that fail first
    std::deque<int32_t> draws;
    uint16_t port;
    size_t tries;
  };
  // A stored port is kept without a probe if it is not 0 and bit 0 of RandomPort is clear; 3 has
  // that bit set and counts as on. Otherwise ports are drawn until a probe succeeds: with 3 busy
  // the fourth draw, 40004, is taken. After 8 failed probes the last draw, 50008, is used all the
  // same and the ninth stays unused.
  const Case cases[] = {
      {"Port = 6881\r\nRandomPort = 0\r\n", 0, {}, 6881, 0},
      {"Port = 0\r\nRandomPort = 0\r\n", 0, {41000}, 41000, 1},
      {"Port = 6881\r\nRandomPort = 1\r\n", 0, {42000}, 42000, 1},
      {"Port = 6881\r\nRandomPort = 3\r\n", 0, {42001}, 42001, 1},
      {"RandomPort = 0\r\n", 0, {43000}, 43000, 1},
      {"Port = 65536\r\n", 0, {43001}, 43001, 1},  // narrows to 0
      {"Port = 6881\r\nRandomPort = 1\r\n", 3, {40001, 40002, 40003, 40004, 40005}, 40004, 4},
      {"Port = 0\r\n", 100, {50001, 50002, 50003, 50004, 50005, 50006, 50007, 50008, 50009}, 50008, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lan);
    ResetBlock();
    tried_.clear();
    // The count in tried_ starts anew here, so busy ports are counted per case.
    busy_ports_ = c.busy;
    randoms_ = c.draws;
    EXPECT_EQ(LoadSetting(std::string("[Lan]\r\n") + c.lan), 1);
    EXPECT_EQ(vk::Settings.Port, c.port);
    EXPECT_EQ(tried_.size(), c.tries);
  }
}

TEST_F(SettingsFiles, NamesIgnoreCaseAndTwoMaxPeerKeysDiffer) {
  // Group and key names match in any case. maxpeer under [peer] and MAXPEER under [LAN] are two
  // settings and must not end in each other's field.
  EXPECT_EQ(LoadSetting("[peer]\r\nmaxpeer = 777\r\n[LAN]\r\nport = 6881\r\nMAXPEER = 55\r\n[ex]\r\nPEER_maxrequest = 33\r\n"), 1);
  EXPECT_EQ(vk::Settings.PeerSettings.MaxPeer, 777);
  EXPECT_EQ(vk::Settings.MaxPeer, 55);
  EXPECT_EQ(vk::Settings.Port, 6881);
  EXPECT_EQ(vk::Settings.peer_MaxRequest, 33);

  ResetBlock();
  // On exists in both groups, with opposite values here, so a mix-up would show.
  EXPECT_EQ(LoadSetting("[Lan]\r\nPort = 6881\r\n[LanOptimization]\r\nOn = 1\r\n[LocalPeer]\r\nOn = 0\r\n"), 1);
  EXPECT_EQ(vk::Settings.LanOptimization, 1);
  EXPECT_EQ(vk::Settings.PeerSettings.LocalPeer.On, 0);
}

TEST_F(SettingsFiles, LocalRanges) {
  struct Case {
    std::string lines;  // [LocalPeer] lines after Count
    int32_t count;
    std::vector<vk::LocalRangeRec> want;
  };
  // The end is in the high half and the start in the low half, so this is the range from 1 to 1.
  const int64_t one_one = (int64_t(1) << 32) | 1;
  // A range with either half 0 is dropped: 4294967296 is 2^32, with end 1 but start 0. -4294967295
  // is -2^32 + 1, so its end is -1 and its start 1. Count limits how far the numbers are read, not
  // how many ranges are kept: with Count 3 a bad Ip_2 is skipped and Ip_3 still loads. A Count of
  // 0 or less reads none. Blanks at the end of a name are cut.
  const Case cases[] = {
      {"Ip_1 = " + std::to_string(one_one) + "\r\n", 1, {{"", 1, 1}}},
      {"IpName_1 = a\r\nIp_1 = 1\r\n", 1, {}},                   // high half 0
      {"IpName_1 = a\r\nIp_1 = 4294967296\r\n", 1, {}},          // low half 0
      {"IpName_1 = a\r\nIp_1 = 0\r\n", 1, {}},
      {"IpName_1 = a\r\n", 1, {}},                               // Ip_ missing
      {"IpName_1 = a\r\nIp_1 = x\r\n", 1, {}},                   // no number
      {"Ip_1 = -4294967295\r\nIpName_1 = top  \t\r\n", 1, {{"top", 1, -1}}},
      {"Ip_1 = -9223372036854775807\r\n", 1, {{"", 1, INT32_MIN}}},
      {"Ip_1 = " + std::to_string(one_one) + "\r\nIp_2 = 0\r\nIpName_3 = c\r\nIp_3 = " +
           std::to_string((int64_t(9) << 32) | 8) + "\r\n",
       3, {{"", 1, 1}, {"c", 8, 9}}},
      {"Ip_1 = " + std::to_string(one_one) + "\r\nIp_2 = " + std::to_string(one_one) + "\r\n", 1, {{"", 1, 1}}},
      {"Ip_1 = " + std::to_string(one_one) + "\r\n", 0, {}},
      {"Ip_1 = " + std::to_string(one_one) + "\r\n", -3, {}},
      {"Ip_1 = " + std::to_string(one_one) + "\r\nIp_1000 = " + std::to_string(one_one) + "\r\nIp_1001 = " +
           std::to_string(one_one) + "\r\n",
       2147483647, {{"", 1, 1}, {"", 1, 1}}},  // huge counts stop at 1000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines + " count " + std::to_string(c.count));
    ResetBlock();
    EXPECT_EQ(LoadSetting("[Lan]\r\nPort = 6881\r\n[LocalPeer]\r\nCount = " + std::to_string(c.count) + "\r\n" +
                          c.lines),
              1);
    const auto& got = vk::Settings.PeerSettings.LocalPeer.Ranges;
    // Stops the test on a wrong count, since the loop below would otherwise run past the end of
    // the loaded list.
    ASSERT_EQ(got.size(), c.want.size());
    auto it = got.begin();
    for (const auto& w : c.want) {
      EXPECT_EQ(it->IpName, w.IpName);
      EXPECT_EQ(it->IpStart, w.IpStart);
      EXPECT_EQ(it->IpEnd, w.IpEnd);
      ++it;
    }
  }
  // A range with the top bit of its end set is written negative and read back unchanged.
  ResetBlock();
  // A port other than 0 is saved so that the load further down keeps it and draws none.
  vk::Settings.Port = 6881;
  // 0xFE0000C0 is negative as a signed 32-bit number, so the 64-bit value that holds it in the
  // high half is negative too.
  vk::Settings.PeerSettings.LocalPeer.Ranges = {{"hi", 0x0A000001, int32_t(0xFE0000C0)}};
  ASSERT_EQ(vk::Settings_Save(), 1);
  vk::PrefReader r;
  ASSERT_TRUE(r.Open(SettingPath()));
  r.SelectGroup("LocalPeer");
  EXPECT_LT(r.ReadQuad("Ip_1", 0), 0);
  // Emptied so that the range found after the load must come from the file.
  vk::Settings.PeerSettings.LocalPeer.Ranges.clear();
  EXPECT_EQ(vk::Settings_Load(), 1);
  ASSERT_EQ(vk::Settings.PeerSettings.LocalPeer.Ranges.size(), 1u);
  EXPECT_EQ(vk::Settings.PeerSettings.LocalPeer.Ranges.front().IpStart, 0x0A000001);
  EXPECT_EQ(vk::Settings.PeerSettings.LocalPeer.Ranges.front().IpEnd, int32_t(0xFE0000C0));
}

TEST_F(SettingsFiles, Latin1WithoutMark) {
  // Without the mark each byte is one character: E9 becomes C3 A9 in UTF-8 and FF becomes C3 BF.
  // Taken for UTF-8, these bytes would not be valid text.
  ASSERT_TRUE(vktest::WriteFile(SettingPath(),
                                "[Lan]\r\nPort = 6881\r\n[LocalPeer]\r\nCount = 1\r\nIpName_1 = R\xE9seau \xFF\r\nIp_1 = " +
                                    std::to_string((int64_t(2) << 32) | 1) + "\r\n"));
  EXPECT_EQ(vk::Settings_Load(), 1);
  ASSERT_EQ(vk::Settings.PeerSettings.LocalPeer.Ranges.size(), 1u);
  EXPECT_EQ(vk::Settings.PeerSettings.LocalPeer.Ranges.front().IpName, "R\xC3\xA9seau \xC3\xBF");
  // Written back as UTF-8 with the mark.
  EXPECT_EQ(Saved("LocalPeer", "IpName_1"), "R\xC3\xA9seau \xC3\xBF");
  // Once saved, the file carries the mark, so the next load reads the name as UTF-8 and does not
  // convert it a second time.
  EXPECT_EQ(Read(SettingPath()).substr(0, 3), kBom);
}

TEST_F(SettingsFiles, ValidateResetTouchesOnlyGroupEx) {
  EXPECT_EQ(LoadSetting("[Lan]\r\nPort = 6881\r\nMaxConnect = 999\r\n[Ex]\r\nusbPlug_PID = 5\r\n"
                        "usbPlug_Torrent_MaskView = 7\r\ntr_Interval = 7000\r\nWebSearchHost = s.example\r\n"),
            1);
  vk::Settings.peer_MaxRequest = 500;  // as the settings window may leave it
  // With 0 only values outside their range are replaced: 500 becomes 20, while the unusual but
  // valid PID 5 stays.
  EXPECT_EQ(vk::Settings_Validate(0), 0);
  EXPECT_EQ(vk::Settings.usbPlug_PID, 5);
  EXPECT_EQ(vk::Settings.usbPlug_Torrent_MaskView, 7);
  EXPECT_EQ(vk::Settings.tr_Interval, 7000);
  EXPECT_EQ(vk::Settings.peer_MaxRequest, 20);
  // With 1 the advanced values go back to their defaults even where they were valid, so PID 5
  // becomes 8210. Both calls return 0, so the result does not tell whether something was changed.
  EXPECT_EQ(vk::Settings_Validate(1), 0);
  EXPECT_EQ(vk::Settings.usbPlug_PID, 8210);
  EXPECT_EQ(vk::Settings.usbPlug_Torrent_MaskView, 63);
  EXPECT_EQ(vk::Settings.tr_Interval, 600);
  EXPECT_EQ(vk::Settings.MaxConnect, 999);
  EXPECT_EQ(vk::Settings.Port, 6881);
  EXPECT_EQ(vk::Settings.WebSearchHost, "s.example");  // not one of the advanced values
}

TEST_F(SettingsFiles, FailedSaveKeepsOldFile) {
  EXPECT_EQ(LoadSetting("[Lan]\r\nPort = 6881\r\n"), 1);
  const std::string old = Read(SettingPath());
  // Makes memory differ from the file, so a file replaced in spite of the failure would be
  // noticed.
  vk::Settings.Port = 7000;
  // The temporary file cannot be created: a folder holds its name.
  const std::string temp = vk::PrefFile_TempPath(SettingPath());
  ASSERT_TRUE(plat::Dir_Create(temp));
  // With a file inside, the folder cannot be removed as an empty one to make room for the
  // temporary file.
  ASSERT_TRUE(vktest::WriteFile(vktest::Join(temp, "x"), "x"));
  EXPECT_EQ(vk::Settings_Save(), 0);
  EXPECT_EQ(Read(SettingPath()), old);
  EXPECT_TRUE(boxes_.empty());  // no message for "Setting.dat"

  // A missing folder fails the same way, and a first run then still returns 0.
  vk::SettingsEnv.SysFilesFolder = prog_ + "gone\\";
  // The save does not create the folder it needs, as the last check of this test confirms.
  EXPECT_EQ(vk::Settings_Save(), 0);
  ResetBlock();
  randoms_ = {44444};
  // The return value means that no file was found, not that one was written: the drawn port is in
  // effect in memory although the save failed.
  EXPECT_EQ(vk::Settings_Load(), 0);
  EXPECT_EQ(vk::Settings.Port, 44444);
  EXPECT_FALSE(plat::Path_IsDir(prog_ + "gone"));
}

TEST_F(SettingsFiles, FirstRunPortQuestionWritesTheTypedPort) {
  randoms_ = {52000};
  EXPECT_EQ(vk::Settings_Load(), 0);
  struct Answer {
    bool ok;
    std::string text;
  };
  // Seven refusals, then one port that is taken. Cancelling is refused even with the valid 8000 in
  // the field, and so are an empty text, a letter or blank among the digits, and 65536, one above
  // the top. The long number must not wrap round into the range.
  std::deque<Answer> answers = {{true, "999"},  {false, "8000"}, {true, ""},     {true, "12ab"},
                                {true, "65536"}, {true, "99999999999999"}, {true, " 8000"}, {true, "6881"}};
  std::vector<std::string> offered;
  vk::SettingsEnv.InputBox = [&](const std::string& title, const std::string& prompt, std::string& answer) {
    EXPECT_EQ(title, "Vorlik 1.4.4 x64");
    EXPECT_EQ(prompt, "Порт для входящих соединений (1000 - 65535).");
    // The text arrives filled with the current port, so the first entry noted must be the drawn
    // 52000.
    offered.push_back(answer);
    // If more is asked than planned, the valid 7000 ends the questions; otherwise the loop would
    // never finish.
    if (answers.empty()) {
      ADD_FAILURE() << "asked too often";
      answer = "7000";
      return true;
    }
    Answer a = answers.front();
    answers.pop_front();
    answer = a.text;
    return a.ok;
  };
  EXPECT_EQ(vk::Settings_AskFirstRunPort(), 1);
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(offered.size(), 8u);
  EXPECT_EQ(offered.front(), "52000");
  // One warning for each refused answer, the cancelled one included, and none for the accepted
  // port.
  ASSERT_EQ(boxes_.size(), 7u);
  for (const Box& b : boxes_) {
    EXPECT_EQ(b.title, "Vorlik 1.4.4 x64");
    EXPECT_EQ(b.text, "Допустимый диапазон от 1000 до 65535!");
    EXPECT_EQ(b.flags, unsigned(plat::MB_IconWarning));
  }
  EXPECT_EQ(vk::Settings.Port, 6881);
  // The typed port is in the file and the other keys still have their defaults, so answering the
  // question also saves.
  EXPECT_EQ(Read(SettingPath()), Render(DefaultSettingEntries("6881")));

  // The next start keeps it.
  ResetBlock();
  tried_.clear();
  EXPECT_EQ(vk::Settings_Load(), 1);
  EXPECT_EQ(vk::Settings.Port, 6881);
  EXPECT_TRUE(tried_.empty());
}

// ---- MainWin.dat ----------------------------------------------------------

TEST_F(SettingsFiles, MainWinFirstRunDefaultsAndBytes) {
  // Values that differ from the defaults, so the checks below show that the load sets these even
  // without a file.
  vk::Settings.IP_Filter = 1;
  find_torrent_ = 9;
  usb_num_ = 9;
  EXPECT_EQ(vk::Settings_LoadMainWin(), 0);
  EXPECT_FALSE(plat::Path_IsFile(MainWinPath()));  // nothing written until exit
  // In memory the folders are absolute and end in a backslash, so a file name can be added
  // directly.
  EXPECT_EQ(win_.TorrentDirPath, prog_);
  EXPECT_EQ(win_.TorrentFilePath, prog_ + "Vorlik\\TorrentFiles\\");
  EXPECT_EQ(win_.TorrentSavePath, prog_ + "Vorlik\\TorrentFiles\\");
  EXPECT_EQ(vk::Settings.IP_Filter, 0);
  EXPECT_EQ(find_torrent_, 1);
  EXPECT_EQ(usb_num_, 0);
  EXPECT_EQ(win_.State, 0);
  EXPECT_EQ(win_.MainWinVisible, 1);
  EXPECT_EQ(win_.WinX, 100);
  EXPECT_EQ(win_.WinY, 100);
  EXPECT_EQ(win_.WinW, 700);
  EXPECT_EQ(win_.WinH, 400);
  EXPECT_EQ(win_.SplitterPos, 120);
  EXPECT_EQ(win_.TabPos, 0);
  EXPECT_EQ(win_.DomainsName, 1);
  for (int i = 0; i < 14; ++i) {
    // Width 0 and the identity order are the defaults for a column without a stored layout.
    EXPECT_EQ(win_.TorrentListColumn[i], 0);
    EXPECT_EQ(win_.TorrentListOrder[i], i);
  }
  EXPECT_EQ(win_.PieceListOrder[5], 5);

  EXPECT_EQ(vk::Settings_SaveMainWin(), 1);
  EXPECT_EQ(Read(MainWinPath()), Render(DefaultMainWinEntries()));
  EXPECT_TRUE(boxes_.empty());
  // The folders inside the program folder are now relative in memory.
  EXPECT_EQ(win_.TorrentDirPath, "");
  EXPECT_EQ(win_.TorrentSavePath, "Vorlik\\TorrentFiles\\");

  // Read back: the relative folders become absolute where they exist.
  ASSERT_TRUE(plat::Dir_Create(prog_ + "Vorlik\\TorrentFiles"));
  // Cleared, so that the state checked below comes from the file.
  win_ = vk::MainWinState{};
  EXPECT_EQ(vk::Settings_LoadMainWin(), 0);
  EXPECT_EQ(win_.TorrentDirPath, prog_);
  EXPECT_EQ(win_.TorrentFilePath, prog_ + "Vorlik\\TorrentFiles\\");
  EXPECT_EQ(win_.WinW, 700);
  EXPECT_EQ(find_torrent_, 1);
}

TEST_F(SettingsFiles, MainWinSavesWhatTheWindowShows) {
  EXPECT_EQ(vk::Settings_LoadMainWin(), 0);
  win_.MainWinVisible = 0;
  win_.Speed_CoboBox = 3;
  win_.DomainsName = 0;
  vk::Settings.IP_Filter = 1;
  find_torrent_ = 0;
  usb_num_ = -4;
  // The save passes in a layout prepared from the stored state, with Right = WinX + WinW = 100 +
  // 700, and then writes what the hook leaves in it. Without the hook the stored state itself is
  // saved, as the first-run test shows.
  vk::SettingsEnv.ReadMainWindow = [](vk::MainWindowLayout& l) {
    EXPECT_EQ(l.Left, 100);
    EXPECT_EQ(l.Right, 800);
    l.Flags = 2;
    l.Left = -8;
    l.Top = 30;
    l.Right = 1032;
    l.Bottom = 700;
    l.SplitterPos = 250;
    l.TabIndex = 6;
    for (int list = 0; list < vk::kMainWinListCount; ++list)
      for (int i = 0; i < vk::kMainWinListColumns[list]; ++i) {
        // The width depends on list and column, and the order is reversed, so a swapped list or a
        // shifted column shows in the checks below.
        l.Lists[list].Width[i] = 10 * list + i + 40;
        l.Lists[list].Order[i] = vk::kMainWinListColumns[list] - 1 - i;
      }
  };
  EXPECT_EQ(vk::Settings_SaveMainWin(), 1);
  // For the first of 14 columns the hook gives 14 - 1 - 0 = 13.
  EXPECT_EQ(win_.TorrentListOrder[0], 13);  // the order arrays come back into memory
  EXPECT_EQ(win_.PieceListOrder[5], 0);

  // Everything is changed or cleared before the load, so a key that is not read back cannot pass
  // by chance.
  win_ = vk::MainWinState{};
  find_torrent_ = 7;
  vk::Settings.IP_Filter = 0;
  EXPECT_EQ(vk::Settings_LoadMainWin(), 0);
  EXPECT_EQ(win_.State, 2);
  EXPECT_EQ(win_.MainWinVisible, 0);
  EXPECT_EQ(win_.WinX, -8);
  EXPECT_EQ(win_.WinY, 30);
  // The file holds sizes, not edges: 1032 - (-8) = 1040 wide and 700 - 30 = 670 high.
  EXPECT_EQ(win_.WinW, 1040);
  EXPECT_EQ(win_.WinH, 670);
  EXPECT_EQ(win_.SplitterPos, 250);
  EXPECT_EQ(win_.TabPos, 6);
  EXPECT_EQ(win_.Speed_CoboBox, 0);  // never read back
  EXPECT_EQ(win_.DomainsName, 0);
  EXPECT_EQ(vk::Settings.IP_Filter, 1);
  EXPECT_EQ(find_torrent_, 0);
  EXPECT_EQ(usb_num_, -4);
  // Traced from the hook: list 0, column 13 gives 0 + 13 + 40 = 53, and list 4, column 5 gives 40
  // + 5 + 40 = 85.
  EXPECT_EQ(win_.TorrentListColumn[13], 53);
  EXPECT_EQ(win_.TrackerListColumn[4], 54);
  EXPECT_EQ(win_.PeerListColumn[0], 60);
  EXPECT_EQ(win_.FilesListColumn[7], 77);
  EXPECT_EQ(win_.PieceListColumn[5], 85);
  EXPECT_EQ(win_.FilesListOrder[0], 7);
  vk::PrefReader r;
  ASSERT_TRUE(r.Open(MainWinPath()));
  r.SelectGroup("MainWin");
  // The key is written with its value 3 all the same, though a load leaves the field at 0.
  EXPECT_EQ(r.ReadLong("Speed_CoboBox", -1), 3);
}

TEST_F(SettingsFiles, MainWinFolders) {
  // Makes the first two cases resolve; "gone\" has no such folder and stays relative.
  ASSERT_TRUE(plat::Dir_Create(prog_ + "Vorlik\\TorrentFiles"));
  struct Case {
    std::string stored;
    std::string loaded;
  };
  // A missing backslash is added and blanks at the end are cut before that is decided. An empty
  // text stands for the program folder itself, the counterpart of what a save writes for it.
  const Case cases[] = {
      {"Vorlik\\TorrentFiles", prog_ + "Vorlik\\TorrentFiles\\"},
      {"Vorlik\\TorrentFiles\\", prog_ + "Vorlik\\TorrentFiles\\"},
      {"gone\\", "gone\\"},
      {"D:\\Films", "D:\\Films\\"},
      {"", prog_},
      {"E:\\Данные\\  \t", "E:\\Данные\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // All three keys get the same text, as the rules have to hold for each of them alike.
    ASSERT_TRUE(vktest::WriteFile(MainWinPath(), Render({{"", "TorrentDirPath", c.stored},
                                                         {"", "TorrentFilePath", c.stored},
                                                         {"", "TorrentSavePath", c.stored}})));
    EXPECT_EQ(vk::Settings_LoadMainWin(), 0);
    EXPECT_EQ(win_.TorrentDirPath, c.loaded);
    EXPECT_EQ(win_.TorrentFilePath, c.loaded);
    EXPECT_EQ(win_.TorrentSavePath, c.loaded);
  }

  // Saving cuts the program folder only where it matches with its case.
  std::string upper = prog_;
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  win_.TorrentDirPath = prog_ + "Vorlik\\TorrentFiles\\";
  win_.TorrentFilePath = "D:\\Films\\";
  // Same letters as the program folder but in upper case, so it has to be saved in full.
  win_.TorrentSavePath = upper + "X\\";
  // If the folder had no small letters, the two would be equal and the case check would test
  // nothing.
  ASSERT_NE(upper, prog_);
  EXPECT_EQ(vk::Settings_SaveMainWin(), 1);
  vk::PrefReader r;
  ASSERT_TRUE(r.Open(MainWinPath()));
  r.SelectGroup("");
  EXPECT_EQ(r.ReadString("TorrentDirPath", "?"), "Vorlik\\TorrentFiles\\");
  EXPECT_EQ(r.ReadString("TorrentFilePath", "?"), "D:\\Films\\");
  EXPECT_EQ(r.ReadString("TorrentSavePath", "?"), upper + "X\\");
  // Loading after the save gives back the absolute folder, so cutting and resolving undo each
  // other.
  EXPECT_EQ(vk::Settings_LoadMainWin(), 0);
  EXPECT_EQ(win_.TorrentDirPath, prog_ + "Vorlik\\TorrentFiles\\");
  EXPECT_EQ(win_.TorrentFilePath, "D:\\Films\\");
}

TEST_F(SettingsFiles, MainWinNarrowingCaseAndLatin1) {
  // Names in mixed case, values too large for their fields and no mark at the start. Flags keep
  // bit 0, so 3 gives 1 and 2 gives 0; 258 cut to 8 bits is 2; TabPos 9 comes back as 1, the low
  // three bits; 70000 cut to 16 bits is 4464.
  ASSERT_TRUE(vktest::WriteFile(MainWinPath(),
                                "torrentsavepath = C:\\Fil\xE9s\\\r\n"
                                "ip_filter = 3\r\nFINDTORRENT = 258\r\n"
                                "[mainwin]\r\nTabPos = 9\r\nDomainsName = 2\r\nSpeed_CoboBox = 5\r\n"
                                "WinX = 70000\r\nWinW = abc\r\n"
                                "[torrentlist]\r\ncolumn3 = 88\r\nORDERRARY2 = 11\r\n"));
  // Set beforehand to show that the load resets this field to 0 instead of leaving it alone or
  // taking the 5 from the file.
  win_.Speed_CoboBox = 4;
  EXPECT_EQ(vk::Settings_LoadMainWin(), 0);
  EXPECT_EQ(win_.TorrentSavePath, "C:\\Fil\xC3\xA9s\\");
  EXPECT_EQ(vk::Settings.IP_Filter, 1);
  EXPECT_EQ(find_torrent_, 2);
  EXPECT_EQ(win_.TabPos, 1);
  EXPECT_EQ(win_.DomainsName, 0);
  EXPECT_EQ(win_.Speed_CoboBox, 0);
  EXPECT_EQ(win_.WinX, int16_t(70000 & 0xFFFF));
  // A key with letters reads as 0, while WinY, which is missing, gets its default 100.
  EXPECT_EQ(win_.WinW, 0);
  EXPECT_EQ(win_.WinY, 100);
  // Keys count from 1 and the arrays from 0, so column3 lands at index 2.
  EXPECT_EQ(win_.TorrentListColumn[2], 88);
  EXPECT_EQ(win_.TorrentListOrder[1], 11);
  EXPECT_EQ(win_.TorrentListOrder[2], 2);
}

TEST_F(SettingsFiles, MainWinFailedSaveWarnsAndKeepsOldFile) {
  // A text without a single key still loads, and everything gets its default. It also serves as
  // the content that must survive the failed save.
  ASSERT_TRUE(vktest::WriteFile(MainWinPath(), "old"));
  EXPECT_EQ(vk::Settings_LoadMainWin(), 0);
  const std::string temp = vk::PrefFile_TempPath(MainWinPath());
  ASSERT_TRUE(plat::Dir_Create(temp));
  ASSERT_TRUE(vktest::WriteFile(vktest::Join(temp, "x"), "x"));
  EXPECT_EQ(vk::Settings_SaveMainWin(), 0);
  EXPECT_EQ(Read(MainWinPath()), "old");
  // Unlike "Setting.dat", a failed save of this file warns the user, once per attempt.
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].title, "Vorlik 1.4.4 x64");
  EXPECT_EQ(boxes_[0].text, "Ошибка при сохранении настроек программы!");
  EXPECT_EQ(boxes_[0].flags, unsigned(plat::MB_IconWarning));
  EXPECT_EQ(win_.TorrentDirPath, prog_);  // still absolute: nothing was saved

  vk::SettingsEnv.SysFilesFolder = prog_ + "gone\\";
  // A missing folder takes the same path as a blocked temporary file and adds a second warning.
  EXPECT_EQ(vk::Settings_SaveMainWin(), 0);
  EXPECT_EQ(boxes_.size(), 2u);
}

}  // namespace
