// The real program, started in a folder of its own: what its user sees of
// the IP filter's log lines, and of Hash View after its file requester.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "gui/model/WindowTables.h"
#include "peer/BlockPeer.h"
#include "platform/win32/wide.h"
#include "tests/test_util.h"
#include "tests/win32/e2e_util.h"
#include "tests/win32/program_test_util.h"

#ifdef VORLIK_EXE
namespace {

using vke2e::ClassOf;
using vke2e::WaitForTopLevel;
using vke2e::WindowText;

constexpr int kCmdReloadIpFilter = 7;
constexpr int kCmdHashView = 8;
constexpr int kHashViewPath = 179;
constexpr int kHashViewChoose = 180;
constexpr int kWaitMs = 30000;

bool WaitFor(int ms, const std::function<bool()>& cond) {
  for (int waited = 0; waited <= ms; waited += 50) {
    if (cond()) return true;
    Sleep(50);
  }
  return cond();
}

// The program in a scratch folder with a port of its own, its main window up.
struct Program {
  std::string dir, sys, exe;
  vktest::Proc proc;
  HWND main = nullptr;

  bool Prepare(const char* name) {
    exe = vktest::ProgramCopy(name, true, &dir);
    sys = vktest::Join(dir, "Vorlik\\SysFiles\\");
    return !exe.empty();
  }
  bool Start() {
    if (!proc.Start(exe, "")) return false;
    main = vktest::WaitForWindowOf(proc, [](DWORD pid) { return vktest::MainWindowOf(pid); });
    return main && vktest::WaitVisible(main);
  }
  DWORD Pid() const { return proc.pi.dwProcessId; }
  void Command(int id) { PostMessageW(main, WM_COMMAND, static_cast<WPARAM>(id), 0); }
  std::vector<std::string> LogLines() {
    HWND list = vktest::DescendantWithId(main, vk::kCtlLogList);
    return list ? vktest::ListTexts(list, Pid(), 1) : std::vector<std::string>{};
  }
  ~Program() {
    if (main && proc.Wait(0) == -1) {
      PostMessageW(main, WM_COMMAND, vk::kCmdExit, 0);
      proc.Wait(30000);
    }
  }
};

size_t CountWith(const std::vector<std::string>& lines, const std::string& part) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// "ipfilter.dat" with two good ranges and a bad line between them: every
// load writes one line naming the bad line and brings the log tab forward,
// at start-up and again for "Перезагрузить IP-фильтр".
TEST(UiProgram, IpFilterLoadsAreLoggedAtStartAndOnReload) {
  Program p;
  ASSERT_TRUE(p.Prepare("ui_ipfilter_log"));
  ASSERT_TRUE(vktest::WriteFile(p.sys + "ipfilter.dat",
                                "10.0.0.1 - 10.0.0.9 , 100 , first\r\nnot an address\r\n10.1.0.0 - 10.1.0.255"));
  ASSERT_TRUE(p.Start());
  const std::string line = "IP-фильтр загружен (2 записи) с ошибкой в строке: 2";
  EXPECT_TRUE(WaitFor(kWaitMs, [&] { return CountWith(p.LogLines(), line) == 1; })) << Joined(p.LogLines());
  HWND tabs = vktest::DescendantWithId(p.main, vk::kCtlTabs);
  ASSERT_NE(tabs, nullptr);
  EXPECT_TRUE(WaitFor(kWaitMs, [&] { return vktest::Send(tabs, TCM_GETCURSEL, 0, 0) == vk::kLogPage; }))
      << "the log tab is not in front";

  // A good file is reported with its count alone.
  ASSERT_TRUE(vktest::WriteFile(p.sys + "ipfilter.dat", "10.0.0.1 - 10.0.0.9\r\n10.2.0.1"));
  p.Command(kCmdReloadIpFilter);
  EXPECT_TRUE(WaitFor(kWaitMs, [&] { return CountWith(p.LogLines(), "IP-фильтр загружен (2 записи)") == 2; }))
      << Joined(p.LogLines());
  const std::vector<std::string> lines = p.LogLines();
  EXPECT_EQ(CountWith(lines, line), 1u) << Joined(lines);
}

HWND HashViewOf(DWORD pid, int ms) {
  return WaitForTopLevel(pid, "WindowClass_" + std::to_string(vk::kWinHashView), "", ms);
}

// The open-file requester of the process: a dialog with a file-name field.
HWND FileRequesterOf(DWORD pid, int ms) {
  HWND found = nullptr;
  WaitFor(ms, [&] {
    HWND d = WaitForTopLevel(pid, "#32770", "", 0);
    if (d && (GetDlgItem(d, 0x47c) || GetDlgItem(d, 0x480))) found = d;
    return found != nullptr;
  });
  return found;
}

// After a file is chosen with "....", Hash View is the window in front, above
// the main window that owns it, and holds the path.
TEST(UiProgram, HashViewStaysInFrontAfterItsRequester) {
  Program p;
  ASSERT_TRUE(p.Prepare("ui_hashview_front"));
  const std::string file = vktest::Join(p.dir, "to hash.bin");
  ASSERT_TRUE(vktest::WriteFile(file, std::string(5000, 'h')));
  ASSERT_TRUE(p.Start());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The round is tried again, at most three times in all, when another
    // window came to the front: the windows of the tests beside this one
    // and the program's own start-up under a full parallel load can take
    // it. Before the requester had its owner, every try failed.
    std::string why;
    for (int attempt = 0; attempt < 3; ++attempt) {
      p.Command(kCmdHashView);
      HWND hv = HashViewOf(p.Pid(), kWaitMs);
      ASSERT_NE(hv, nullptr) << "no Hash View";
      HWND choose = vktest::DescendantWithId(hv, kHashViewChoose);
      ASSERT_NE(choose, nullptr);
      PostMessageW(choose, BM_CLICK, 0, 0);
      HWND req = FileRequesterOf(p.Pid(), kWaitMs);
      ASSERT_NE(req, nullptr) << "no file requester";
      HWND name = GetDlgItem(req, 0x47c) ? GetDlgItem(req, 0x47c) : GetDlgItem(req, 0x480);
      const std::wstring wide = plat::Wide(file);
      vktest::Send(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()));
      PostMessageW(req, WM_COMMAND, IDOK, 0);
      ASSERT_TRUE(WaitFor(kWaitMs, [&] { return !IsWindow(req); })) << "the requester stayed";
      HWND path = vktest::DescendantWithId(hv, kHashViewPath);
      EXPECT_TRUE(WaitFor(kWaitMs, [&] { return WindowText(path) == file; })) << WindowText(path);
      why.clear();
      if (!WaitFor(10000, [&] { return GetForegroundWindow() == hv; }))
        why = "in front: " + ClassOf(GetForegroundWindow()) + " \"" + WindowText(GetForegroundWindow()) + "\"";
      // Nothing of the program's own lies above it.
      bool above_main = false;
      for (HWND w = GetTopWindow(nullptr); w; w = GetWindow(w, GW_HWNDNEXT)) {
        if (w == hv) {
          above_main = true;
          break;
        }
        if (w == p.main) break;
      }
      if (!above_main) why += "; the main window covers Hash View";
      // The next round or try opens it again after a close.
      PostMessageW(hv, WM_CLOSE, 0, 0);
      ASSERT_TRUE(WaitFor(kWaitMs, [&] { return !IsWindow(hv); }));
      if (why.empty()) break;
      std::fprintf(stderr, "try %d: %s\n", attempt + 1, why.c_str());
    }
    EXPECT_TRUE(why.empty()) << why;
  }
}

}  // namespace
#endif
