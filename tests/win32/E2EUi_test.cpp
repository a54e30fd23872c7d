// The Windows half of tests/interop/e2e_ui.py: works the running program's
// windows through a list of steps (keys a001, a002 ... in order, each
// "verb|argument|argument") and holds each message box up until the
// driver has taken its screenshot:
//   cmd|N             menu command N to the main window
//   window|N          the steps that follow work numbered window N
//   text|id|value     the text of control id
//   click|id          a click on control id
//   waittext|id       waits until control id shows some text
//   close / gone      the close box of the window / waits until it closed
//   cancelrequester   waits for a file requester and cancels it
//   hold|k|answer     waits for a message box, writes its screen rectangle
//                     and text to box-k.txt in the job's "hold" folder, waits
//                     for box-k.go there, then answers yes, no or ok
// Without the variable it skips itself.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>

#include "tests/win32/e2e_util.h"

namespace {
using namespace vke2e;

bool Wait(int ms, const std::function<bool()>& cond) {
  for (int waited = 0; waited <= ms; waited += 50) {
    if (cond()) return true;
    Sleep(50);
  }
  return cond();
}

// A message box of the process: a dialog with a text and no file-name field.
HWND MessageBoxOf(DWORD pid, int ms) {
  HWND found = nullptr;
  Wait(ms, [&] {
    HWND d = WaitForTopLevel(pid, "#32770", "", 0);
    if (d && !GetDlgItem(d, 0x47c) && !GetDlgItem(d, 0x480)) found = d;
    return found != nullptr;
  });
  return found;
}

std::string BoxText(HWND box) {
  std::string all;
  for (HWND w : Children(box))
    if (ClassOf(w) == "Static") all += WindowText(w);
  return all;
}

struct Session {
  Found main;
  HWND target = nullptr;
  std::string hold;
  int wait_ms = 30000;
  std::ostringstream out;
};

void Step(Session& s, const std::vector<std::string>& a) {
  const std::string& verb = a[0];
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
  auto num = [&](size_t i) { return std::atoi(arg(i).c_str()); };
  auto control = [&](int id) {
    HWND c = s.target ? DescendantWithId(s.target, id) : nullptr;
    EXPECT_NE(c, nullptr) << "no control " << id;
    return c;
  };
  if (verb == "cmd") {
    ASSERT_TRUE(PostMessageW(s.main.window, WM_COMMAND, static_cast<WPARAM>(num(1)), 0));
  } else if (verb == "window") {
    s.target = WaitForTopLevel(s.main.pid, "WindowClass_" + arg(1), "", s.wait_ms);
    ASSERT_NE(s.target, nullptr) << "no window " << arg(1);
  } else if (verb == "text") {
    if (HWND c = control(num(1))) {
      const std::wstring t = plat::Wide(arg(2));
      Send(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(t.c_str()));
    }
  } else if (verb == "click") {
    if (HWND c = control(num(1))) PostMessageW(c, BM_CLICK, 0, 0);
  } else if (verb == "waittext") {
    HWND c = control(num(1));
    EXPECT_TRUE(c && Wait(s.wait_ms, [&] { return !WindowText(c).empty(); })) << "control " << num(1);
  } else if (verb == "close") {
    PostMessageW(s.target, WM_CLOSE, 0, 0);
  } else if (verb == "gone") {
    HWND t = s.target;
    EXPECT_TRUE(Wait(s.wait_ms, [&] { return !IsWindow(t); })) << "the window stayed";
  } else if (verb == "cancelrequester") {
    HWND req = nullptr;
    EXPECT_TRUE(Wait(s.wait_ms, [&] {
      HWND d = WaitForTopLevel(s.main.pid, "#32770", "", 0);
      if (d && (GetDlgItem(d, 0x47c) || GetDlgItem(d, 0x480))) req = d;
      return req != nullptr;
    })) << "no file requester";
    if (req) {
      PostMessageW(req, WM_COMMAND, IDCANCEL, 0);
      EXPECT_TRUE(Wait(s.wait_ms, [&] { return !IsWindow(req); })) << "the requester stayed";
    }
  } else if (verb == "hold") {
    HWND box = MessageBoxOf(s.main.pid, s.wait_ms);
    ASSERT_NE(box, nullptr) << "no message box";
    const std::string text = BoxText(box);
    s.out << "box=" << text << "\n";
    RECT r{};
    GetWindowRect(box, &r);
    const std::string base = vktest::Join(s.hold, "box-" + arg(1));
    std::ostringstream rect;
    rect << r.left << " " << r.top << " " << r.right << " " << r.bottom << "\n" << text << "\n";
    ASSERT_TRUE(vktest::WriteFile(base + ".tmp", rect.str()));
    ASSERT_TRUE(MoveFileW(plat::Wide(base + ".tmp").c_str(), plat::Wide(base + ".txt").c_str()));
    EXPECT_TRUE(Wait(60000, [&] { return GetFileAttributesW(plat::Wide(base + ".go").c_str()) != INVALID_FILE_ATTRIBUTES; }))
        << "the driver took no screenshot";
    const int answer = arg(2) == "yes" ? IDYES : arg(2) == "no" ? IDNO : IDOK;
    PostMessageW(box, WM_COMMAND, static_cast<WPARAM>(answer), 0);
    EXPECT_TRUE(Wait(s.wait_ms, [&] { return !IsWindow(box); })) << "the box stayed";
  } else {
    ADD_FAILURE() << "unknown step " << verb;
  }
}

TEST(Interop, E2EUi) {
  const char* job_path = std::getenv("VORLIK_E2E_JOB");
  if (!job_path || !*job_path) {
    GTEST_SKIP() << "run by tests/interop/e2e_ui.py";
  }
  const Job job = ReadJob(vktest::HostPath(job_path));
  Session s;
  s.hold = Get(job, "hold");
  s.main = WaitForWindow(Get(job, "exe"), 60000);
  ASSERT_NE(s.main.window, nullptr) << "no main window of " << Get(job, "exe");
  s.target = s.main.window;
  for (const auto& [key, value] : job) {
    if (key.size() != 4 || key[0] != 'a') continue;
    const std::vector<std::string> parts = Split(value, '|');
    s.out << "step=" << value << "\n";
    Step(s, parts);
    if (::testing::Test::HasFatalFailure()) break;
  }
  const std::string result = Get(job, "out");
  if (!result.empty()) {
    EXPECT_TRUE(vktest::WriteFile(result, s.out.str())) << result;
  }
}

}  // namespace
