// The Windows half of the dialog runs of tests/interop/e2e_dialogs.py: a job
// file names the running program and a list of steps (keys a001, a002 ...
// in order, each "verb|argument|argument") that work its windows through
// their numbered controls, as a user would:
//   cmd|N[|rows]      select these rows of the torrent list (a comma list),
//                     then menu command N to the main window
//   window|N          the steps that follow work numbered window N
//   titled|T          ... or the window titled T
//   text|id|value     the text of control id ("\n" in it: a CR LF line end);
//                     waittext|id|value waits until it reads value
//   click|id          a click on control id; clicktext|caption: on a button
//   check|id|0/1      ticks or clears check box id with a click
//   cbsel|id|n        item n of drop-down list id
//   ip|id|a.b.c.d     the address of IP-address control id; ipn|k|a.b.c.d:
//                     the k-th IP-address control of the window
//   textn|k|value     the k-th edit box of the window (the window's own)
//   box|yes/no/ok     waits for a message box, notes its text, answers it
//   nobox|ms          no message box comes within ms
//   read|id           notes the text of control id
//   selectall|id      selects every row of list id
//   stamp             notes the time (Unix milliseconds)
//   close             the close box of the window; gone: waits until it closed
//   sleep|ms, lists   pause; note the torrent and log lists
// Without the variable it skips itself.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "tests/win32/e2e_util.h"

namespace {
using namespace vke2e;

struct Session {
  Found main;
  HWND target = nullptr;
  int wait_ms = 20000;
  std::ostringstream out;
};

HWND NthChild(HWND parent, const std::string& cls, int k) {
  int seen = 0;
  for (HWND w : Children(parent))
    if (ClassOf(w) == cls && seen++ == k) return w;
  return nullptr;
}

HWND NumberedWindow(DWORD pid, int number, int ms) {
  return WaitForTopLevel(pid, "WindowClass_" + std::to_string(number), "", ms);
}

HWND Titled(DWORD pid, const std::string& title, int ms) {
  for (int waited = 0; waited <= ms; waited += 50) {
    HWND w = WaitForTopLevel(pid, "", title, 0);
    if (w && WindowText(w) == title) return w;
    Sleep(50);
  }
  return nullptr;
}

bool Wait(int ms, const std::function<bool()>& cond) {
  for (int waited = 0; waited <= ms; waited += 50) {
    if (cond()) return true;
    Sleep(50);
  }
  return cond();
}

void SetText(HWND w, std::string text) {
  for (size_t at = 0; (at = text.find("\\n", at)) != std::string::npos; at += 2) text.replace(at, 2, "\r\n");
  const std::wstring t = plat::Wide(text);
  DWORD_PTR r = 0;
  SendMessageTimeoutW(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(t.c_str()), SMTO_ABORTIFHUNG, 5000, &r);
}

LPARAM Address(const std::string& dotted) {
  const std::vector<std::string> p = Split(dotted, '.');
  if (p.size() != 4) return 0;
  return MAKEIPADDRESS(std::atoi(p[0].c_str()), std::atoi(p[1].c_str()), std::atoi(p[2].c_str()),
                       std::atoi(p[3].c_str()));
}

// The texts of a message box, line ends as "\n".
std::string BoxText(HWND box) {
  std::string all;
  for (HWND w : Children(box)) {
    std::string text = WindowText(w);
    if (ClassOf(w) != "Static" || text.empty()) continue;
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.replace(at, 1, "\\n");
    all += text;
  }
  return all;
}

// A window is shown by some dialogs before their controls are made: each
// control is waited for.
HWND Control(Session& s, int id) {
  HWND c = nullptr;
  if (s.target) Wait(s.wait_ms, [&] { return (c = DescendantWithId(s.target, id)) != nullptr; });
  EXPECT_NE(c, nullptr) << "no control " << id;
  return c;
}

void Step(Session& s, const std::vector<std::string>& a) {
  const std::string& verb = a[0];
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
  auto num = [&](size_t i) { return std::atoi(arg(i).c_str()); };
  if (verb == "cmd") {
    if (!arg(2).empty()) {
      HWND list = ChildById(s.main.window, vk::kCtlTorrentList);
      Remote mem(s.main.pid);
      ASSERT_TRUE(list && mem.ok());
      SelectRow(list, mem, -1);
      LVITEMW item{};
      item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
      for (int row : IndexList(arg(2))) {
        item.state = LVIS_SELECTED | LVIS_FOCUSED;
        ASSERT_TRUE(mem.Put(item));
        Send(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), mem.at());
      }
      Sleep(300);  // the selection reaches the main loop first
    }
    ASSERT_TRUE(PostMessageW(s.main.window, WM_COMMAND, static_cast<WPARAM>(num(1)), 0));
  } else if (verb == "window") {
    s.target = NumberedWindow(s.main.pid, num(1), s.wait_ms);
    ASSERT_NE(s.target, nullptr) << "no window " << num(1);
  } else if (verb == "titled") {
    s.target = Titled(s.main.pid, arg(1), s.wait_ms);
    ASSERT_NE(s.target, nullptr) << "no window titled " << arg(1);
  } else if (verb == "text") {
    if (HWND c = Control(s, num(1))) SetText(c, arg(2));
  } else if (verb == "waittext") {
    HWND c = Control(s, num(1));
    EXPECT_TRUE(c && Wait(s.wait_ms, [&] { return WindowText(c) == arg(2); })) << "control " << num(1);
  } else if (verb == "selectall") {
    HWND list = Control(s, num(1));
    Remote mem(s.main.pid);
    ASSERT_TRUE(list && mem.ok());
    LVITEMW item{};
    item.stateMask = LVIS_SELECTED;
    item.state = LVIS_SELECTED;
    ASSERT_TRUE(mem.Put(item));
    Send(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), mem.at());
  } else if (verb == "stamp") {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    s.out << "stamp=" << (t / 10000 - 11644473600000ull) << "\n";
  } else if (verb == "textn") {
    HWND c = nullptr;
    Wait(s.wait_ms, [&] { return (c = NthChild(s.target, "Edit", num(1))) != nullptr; });
    ASSERT_NE(c, nullptr);
    SetText(c, arg(2));
  } else if (verb == "click") {
    if (HWND c = Control(s, num(1))) PostMessageW(c, BM_CLICK, 0, 0);
    Sleep(200);
  } else if (verb == "clicktext") {
    HWND c = nullptr;
    Wait(s.wait_ms, [&] { return (c = ChildByText(s.target, "Button", arg(1))) != nullptr; });
    ASSERT_NE(c, nullptr) << "no button " << arg(1);
    PostMessageW(c, BM_CLICK, 0, 0);
    Sleep(200);
  } else if (verb == "check") {
    HWND c = Control(s, num(1));
    if (!c) return;
    const LRESULT want = num(2) ? BST_CHECKED : BST_UNCHECKED;
    if (Send(c, BM_GETCHECK, 0, 0) != want) PostMessageW(c, BM_CLICK, 0, 0);
    EXPECT_TRUE(Wait(s.wait_ms, [&] { return Send(c, BM_GETCHECK, 0, 0) == want; })) << "check " << num(1);
  } else if (verb == "cbsel") {
    if (HWND c = Control(s, num(1))) Send(c, CB_SETCURSEL, static_cast<WPARAM>(num(2)), 0);
  } else if (verb == "ip") {
    if (HWND c = Control(s, num(1))) Send(c, IPM_SETADDRESS, 0, Address(arg(2)));
  } else if (verb == "ipn") {
    HWND c = nullptr;
    Wait(s.wait_ms, [&] { return (c = NthChild(s.target, "SysIPAddress32", num(1))) != nullptr; });
    ASSERT_NE(c, nullptr);
    Send(c, IPM_SETADDRESS, 0, Address(arg(2)));
  } else if (verb == "box") {
    HWND box = WaitForTopLevel(s.main.pid, "#32770", "", s.wait_ms);
    ASSERT_NE(box, nullptr) << "no message box";
    s.out << "box=" << BoxText(box) << "\n";
    const int answer = arg(1) == "yes" ? IDYES : arg(1) == "no" ? IDNO : IDOK;
    PostMessageW(box, WM_COMMAND, static_cast<WPARAM>(answer), 0);
    EXPECT_TRUE(Wait(s.wait_ms, [&] { return !IsWindow(box); }));
    Sleep(200);
  } else if (verb == "nobox") {
    HWND box = WaitForTopLevel(s.main.pid, "#32770", "", num(1));
    if (box) {
      ADD_FAILURE() << "a message box came: " << BoxText(box);
      s.out << "unexpected_box=" << BoxText(box) << "\n";
      PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
  } else if (verb == "read") {
    if (HWND c = Control(s, num(1))) s.out << "read_" << num(1) << "=" << WindowText(c) << "\n";
  } else if (verb == "close") {
    PostMessageW(s.target, WM_CLOSE, 0, 0);
  } else if (verb == "gone") {
    HWND t = s.target;
    EXPECT_TRUE(Wait(s.wait_ms, [&] { return !IsWindow(t); })) << "the window stayed";
  } else if (verb == "sleep") {
    Sleep(static_cast<DWORD>(num(1)));
  } else if (verb == "lists") {
    DumpLists(s.main, s.out);
  } else {
    ADD_FAILURE() << "unknown step " << verb;
  }
}

TEST(Interop, E2EWindows) {
  const char* job_path = std::getenv("VORLIK_E2E_JOB");
  if (!job_path || !*job_path) {
    GTEST_SKIP() << "run by tests/interop/e2e_dialogs.py";
  }
  const Job job = ReadJob(vktest::HostPath(job_path));
  Session s;
  s.wait_ms = std::atoi(Get(job, "wait_ms", "20000").c_str());
  // A program just started may take a while to show its first window under a busy Wine.
  s.main = WaitForWindow(Get(job, "exe"), 60000);
  ASSERT_NE(s.main.window, nullptr) << "no main window of " << Get(job, "exe");
  s.target = s.main.window;
  for (const auto& [key, value] : job) {
    if (key.size() != 4 || key[0] != 'a') continue;
    std::vector<std::string> parts;
    std::string cur;
    for (char c : value) {
      if (c == '|') {
        parts.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    parts.push_back(cur);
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
