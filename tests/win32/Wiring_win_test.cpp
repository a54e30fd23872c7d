// The window side's wiring: after the program's own App_WireEnvironments,
// every hook that needs a setter is set, those of the portable records and
// those of the window side's own records.
#include <gtest/gtest.h>

#include <map>

#include "gui/AddTorrent.h"
#include "gui/App.h"
#include "gui/Commands.h"
#include "gui/CreateTorrent.h"
#include "gui/Events.h"
#include "gui/IpFilterWindow.h"
#include "gui/OutGui.h"
#include "gui/SettingsWindow.h"
#include "gui/Window.h"
#include "tests/WiringTable.h"
#include "tests/test_util.h"
#include "tools/Tools_HashView.h"

namespace {

using vktest::HookEntry;
using vktest::HookSetBy;

// Ties each record's name to the header and struct that declare it. The first string must equal
// the record name used in WindowHookTable, because the test looks up the listed hooks by it.
const std::vector<vktest::HookRecordSource>& WindowRecordSources() {
  static const std::vector<vktest::HookRecordSource> sources = {
      {"CommandsEnv", "gui/Commands.h", "CommandsEnvRec"},
      {"MainEventsEnv", "gui/Events.h", "MainEventsEnvRec"},
      {"ViewsEnv", "gui/OutGui.h", "ViewsEnvRec"},
      {"WindowEnv", "gui/Window.h", "WindowEnvRec"},
      {"CreateTorrentWinEnv", "gui/CreateTorrent.h", "CreateTorrentWinEnvRec"},
      {"IpFilterWinEnv", "gui/IpFilterWindow.h", "IpFilterWinEnvRec"},
      {"AddTorrentWinEnv", "gui/AddTorrent.h", "AddTorrentWinEnvRec"},
      {"SettingsWinEnv", "gui/SettingsWindow.h", "SettingsWinEnvRec"},
      {"HashViewEnv", "tools/Tools_HashView.h", "HashViewEnvRec"},
  };
  return sources;
}

// One row per hook: the record, the member and who has to set it. Portable and Win32 rows must be
// set once the program is wired; Fallback and TestOnly rows may stay empty. A hook name found in
// two records, such as OpenLabelChoice, needs a row for each, as each record is wired separately.
// A hook added to a listed struct needs a row here, or the table test fails.
const std::vector<HookEntry>& WindowHookTable() {
  static const std::vector<HookEntry> table = {
      VK_HOOK(CommandsEnv, FileRequester, Fallback),
      VK_HOOK(CommandsEnv, InputBox, Fallback),
      VK_HOOK(CommandsEnv, ShellOpen, Fallback),
      VK_HOOK(CommandsEnv, StartAddTorrent, Fallback),
      VK_HOOK(CommandsEnv, StartCreateTorrentThread, Win32),
      VK_HOOK(CommandsEnv, OpenSettings, Win32),
      VK_HOOK(CommandsEnv, OpenIpFilter, Win32),
      VK_HOOK(CommandsEnv, HashView_Open, Win32),
      VK_HOOK(CommandsEnv, OpenLabelChoice, Win32),
      VK_HOOK(CommandsEnv, OpenSpeedLimit, Win32),
      VK_HOOK(CommandsEnv, OpenAddPeer, Win32),
      VK_HOOK(CommandsEnv, OpenBlockedPeers, Win32),
      VK_HOOK(CommandsEnv, UsbPlug_Attached, Win32),
      VK_HOOK(CommandsEnv, UsbPlug_ShowTorrent, Win32),

      VK_HOOK(MainEventsEnv, OpenListMenu, Win32),
      VK_HOOK(MainEventsEnv, SearchBoxEvent, Win32),
      VK_HOOK(MainEventsEnv, SearchTorrent, Win32),
      VK_HOOK(MainEventsEnv, BuildTorrentMenu, Win32),
      VK_HOOK(MainEventsEnv, OpenLabelChoice, Win32),
      VK_HOOK(MainEventsEnv, ShowPopupMenu, Fallback),
      VK_HOOK(MainEventsEnv, CursorPos, Fallback),
      VK_HOOK(MainEventsEnv, WindowAt, Fallback),

      VK_HOOK(ViewsEnv, SnapshotGeneralInfo, Win32),
      VK_HOOK(ViewsEnv, SnapshotTrackers, Win32),
      VK_HOOK(ViewsEnv, SnapshotPeers, Win32),
      VK_HOOK(ViewsEnv, SnapshotFiles, Win32),
      VK_HOOK(ViewsEnv, SnapshotPieces, Win32),
      VK_HOOK(ViewsEnv, ShowGeneralInfo, Win32),
      VK_HOOK(ViewsEnv, UpdatePieceBars, Win32),
      VK_HOOK(ViewsEnv, ShowTrackers, Win32),
      VK_HOOK(ViewsEnv, ShowPeers, Win32),
      VK_HOOK(ViewsEnv, ShowFiles, Win32),
      VK_HOOK(ViewsEnv, ShowPieces, Win32),
      VK_HOOK(ViewsEnv, DrawSpeedGraph, Win32),
      VK_HOOK(ViewsEnv, UsbPlug_SetTorrentList, Win32),

      VK_HOOK(WindowEnv, UpdatePieceBarsEmpty, Win32),
      VK_HOOK(CreateTorrentWinEnv, Requester, Fallback),
      VK_HOOK(CreateTorrentWinEnv, Worker, Fallback),
      VK_HOOK(IpFilterWinEnv, OtherEvent, Fallback),
      VK_HOOK(AddTorrentWinEnv, DialogShown, TestOnly),
      VK_HOOK(AddTorrentWinEnv, ThreadEnded, TestOnly),
      VK_HOOK(SettingsWinEnv, ShowPopupMenu, Fallback),
      VK_HOOK(HashViewEnv, OpenSource, Fallback),
      VK_HOOK(HashViewEnv, MakeDigest, Fallback),
  };
  return table;
}

// The window side's records emptied; the copies put them back.
class WindowRecordsSaved {
 public:
  // The initializer list copies the records before the body empties them. Starting from empty
  // records matters: a hook left over from an earlier test would hide a setter missing from the
  // program's wiring. A new record needs a member, a copy, a reset here and a line in the
  // destructor.
  WindowRecordsSaved()
      : commands_(vk::CommandsEnv), events_(vk::MainEventsEnv), views_(vk::ViewsEnv), window_(vk::WindowEnv),
        create_(vk::CreateTorrentWinEnv), ipfilter_(vk::IpFilterWinEnv), add_(vk::AddTorrentWinEnv),
        settings_(vk::SettingsWinEnv), hashview_(vk::HashViewEnv) {
    vk::CommandsEnv = {};
    vk::MainEventsEnv = {};
    vk::ViewsEnv = {};
    vk::WindowEnv = {};
    vk::CreateTorrentWinEnv = {};
    vk::IpFilterWinEnv = {};
    vk::AddTorrentWinEnv = {};
    vk::SettingsWinEnv = {};
    vk::HashViewEnv = {};
  }
  // Runs on early returns too, so a failed ASSERT does not leave the emptied or rewired records to
  // later tests.
  ~WindowRecordsSaved() {
    vk::CommandsEnv = commands_;
    vk::MainEventsEnv = events_;
    vk::ViewsEnv = views_;
    vk::WindowEnv = window_;
    vk::CreateTorrentWinEnv = create_;
    vk::IpFilterWinEnv = ipfilter_;
    vk::AddTorrentWinEnv = add_;
    vk::SettingsWinEnv = settings_;
    vk::HashViewEnv = hashview_;
  }
  // A copy would write the saved records back a second time, possibly over later changes.
  WindowRecordsSaved(const WindowRecordsSaved&) = delete;
  WindowRecordsSaved& operator=(const WindowRecordsSaved&) = delete;

 private:
  // Values held from construction to destruction; the globals themselves stay in use by the code
  // under test.
  vk::CommandsEnvRec commands_;
  vk::MainEventsEnvRec events_;
  vk::ViewsEnvRec views_;
  vk::WindowEnvRec window_;
  vk::CreateTorrentWinEnvRec create_;
  vk::IpFilterWinEnvRec ipfilter_;
  vk::AddTorrentWinEnvRec add_;
  vk::SettingsWinEnvRec settings_;
  vk::HashViewEnvRec hashview_;
};

TEST(ProgramWiringWin, TheTableNamesEveryHookOfTheWindowRecords) {
  // Maps a record name to its hook names. The insert reports false for a name already present,
  // which is how a row listed twice is caught.
  std::map<std::string, std::set<std::string>> listed;
  for (const HookEntry& e : WindowHookTable())
    EXPECT_TRUE(listed[e.Record].insert(e.Name).second) << e.Record << "." << e.Name << " listed twice";
  for (const vktest::HookRecordSource& s : WindowRecordSources()) {
    SCOPED_TRACE(s.Record);
    std::string text;
    // The header is read as text while the test runs, so the source tree must be reachable. An
    // unreadable header ends the test here instead of passing with nothing compared.
    ASSERT_TRUE(vktest::ReadFile(vktest::SourcePath(s.Header), text)) << s.Header;
    const std::set<std::string> declared = vktest::FunctionMembers(text, s.Struct);
    // Without this check, a renamed struct that yields no members would let the loop below pass
    // without checking anything.
    EXPECT_FALSE(declared.empty()) << s.Struct;
    // A record with no rows gets an empty set from the map lookup, so each of its declared hooks
    // is reported.
    for (const std::string& name : declared)
      EXPECT_TRUE(listed[s.Record].count(name)) << s.Record << "." << name << " is not in the table";
  }
}

TEST(ProgramWiringWin, EveryHookWithoutFallbackIsSetByTheProgram) {
  // The two guards cover different records: this one the portable side, the next the window side.
  // Both must exist before anything is changed.
  vktest::HookRecordsSaved saved;
  WindowRecordsSaved saved_window;
  // The portable records are emptied by this separate call, while the window guard has already
  // emptied its own in its constructor.
  vktest::HookRecordsSaved::Clear();
  vk::MainFolders = vk::Main_FoldersOf("C:\\Vorlik\\vorlik.exe");
  vk::CoreHooks = vk::Core_RealHooks();
  // Wiring comes after the emptying, so a hook found set below was set during this test. The
  // folders and core hooks are put in place first.
  vk::App_WireEnvironments();
  // Walks both tables by pointer, without copying them. EXPECT goes on after a failure, so one run
  // names all the hooks left unset.
  for (const std::vector<HookEntry>* table : {&vktest::HookTable(), &WindowHookTable()})
    for (const HookEntry& e : *table) {
      // Fallback and TestOnly rows are passed over, since an empty hook is allowed there.
      if (e.SetBy == HookSetBy::Portable || e.SetBy == HookSetBy::Win32) {
        EXPECT_TRUE(e.IsSet()) << e.Record << "." << e.Name << " is left unset";
      }
    }
}

}  // namespace
