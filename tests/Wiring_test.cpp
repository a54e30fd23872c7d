// The program's own wiring sets every hook whose empty case does nothing:
// run from empty records, the portable wiring leaves no such hook of the
// portable side to the tests; the ones only the window side can set are
// named (the win64 test checks them after the window side's wiring). And
// the IP filter's log lines reach the log list through that wiring.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/Main.h"
#include "core/Neighbours.h"
#include "core/Settings.h"
#include "peer/BlockPeer.h"
#include "tests/WiringTable.h"
#include "tests/test_util.h"

namespace {

using vktest::HookSetBy;

std::set<std::string> FunctionMembers(const std::string& header, const std::string& name) {
  std::string text;
  EXPECT_TRUE(vktest::ReadFile(vktest::SourcePath(header), text)) << header;
  const std::set<std::string> names = vktest::FunctionMembers(text, name);
  EXPECT_FALSE(names.empty()) << name << " in " << header;
  return names;
}

TEST(ProgramWiring, TheTableNamesEveryHookOfTheRecords) {
  std::map<std::string, std::set<std::string>> listed;
  for (const vktest::HookEntry& e : vktest::HookTable()) {
    EXPECT_TRUE(listed[e.Record].insert(e.Name).second) << e.Record << "." << e.Name << " listed twice";
  }
  for (const vktest::HookRecordSource& s : vktest::HookRecordSources()) {
    SCOPED_TRACE(s.Record);
    const std::set<std::string> declared = FunctionMembers(s.Header, s.Struct);
    for (const std::string& name : declared)
      EXPECT_TRUE(listed[s.Record].count(name)) << s.Record << "." << name << " is not in tests/WiringTable.h";
  }
}

TEST(ProgramWiring, EveryHookWithoutFallbackIsSetByTheProgram) {
  vktest::HookRecordsSaved saved;
  vktest::HookRecordsSaved::Clear();
  vk::MainFolders = vk::Main_FoldersOf("C:\\Vorlik\\vorlik.exe");
  vk::CoreHooks = vk::Core_RealHooks();
  vk::Main_WireEnvironments();
  std::string window_side;
  for (const vktest::HookEntry& e : vktest::HookTable()) {
    if (e.SetBy == HookSetBy::Portable) {
      EXPECT_TRUE(e.IsSet()) << e.Record << "." << e.Name << " is left unset";
    }
    if (e.SetBy == HookSetBy::Win32) window_side += std::string(" ") + e.Record + "." + e.Name;
  }
  RecordProperty("window_side_hooks", window_side);
}

struct LogLine {
  std::string text;
  int image;
};

// A load of "ipfilter.dat" through the program's wiring: its lines reach the
// target the window side puts into TorrentEnv, and a file with bad lines
// brings the log page forward.
TEST(ProgramWiring, IpFilterLoadsReachTheLogList) {
  vktest::HookRecordsSaved saved;
  vktest::HookRecordsSaved::Clear();
  const std::string dir = vktest::ScratchDir("wiring_ipfilter");
  vk::MainFolders = vk::Main_FoldersOf(dir + "\\vorlik.exe");
  vk::Main_WireEnvironments();
  vk::BlockPeerEnv.SysFilesFolder = dir + "\\";
  vk::SettingsBlock block;
  vk::BlockPeerEnv.Settings = &block;
  std::vector<LogLine> log;
  std::vector<int> pages;
  vk::TorrentEnv.LogList_Append = [&](const std::string& t, int image) { log.push_back({t, image}); };
  vk::CoreHooks.Controls_ShowTabPage = [&](int page) { pages.push_back(page); };

  const struct {
    const char* file;
    const char* line;
    int image;
    std::vector<int> pages;
  } cases[] = {
      {"10.0.0.1 - 10.0.0.9\r\nnot an address\r\n10.1.0.1", "IP-фильтр загружен (2 записи) с ошибкой в строке: 2",
       vk::kLogImageError, {vk::kLogPage}},
      {"10.0.0.1 - 10.0.0.9", "IP-фильтр загружен (1 запись)", -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    log.clear();
    pages.clear();
    ASSERT_TRUE(vktest::WriteFile(vktest::Join(dir, "ipfilter.dat"), c.file));
    EXPECT_EQ(vk::BlockPeer_LoadIpFilter(), 0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].text.find(c.line), std::string::npos) << log[0].text;
    EXPECT_EQ(log[0].text.size() - log[0].text.find(c.line), std::string(c.line).size()) << log[0].text;
    EXPECT_EQ(log[0].image, c.image);
    EXPECT_EQ(pages, c.pages);
  }
}

}  // namespace
