// Helpers of the Windows half of the end-to-end runs: the job file, and
// finding and working the windows of the running program from another
// process (its lists through memory of that process, program_test_util.h).
#pragma once
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gui/model/WindowTables.h"
#include "platform/win32/wide.h"
#include "tests/test_util.h"
#include "tests/win32/program_test_util.h"

namespace vke2e {

using vktest::CellText;
using vktest::DescendantWithId;
using vktest::ListTexts;
using vktest::Remote;
using vktest::RowCount;
using vktest::Send;

using Job = std::map<std::string, std::string>;

// key=value lines; "\r" is dropped.
inline Job ReadJob(const std::string& path) {
  Job job;
  std::string text;
  if (!vktest::ReadFile(path, text)) return job;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq != std::string::npos) job[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return job;
}

inline std::string Get(const Job& job, const std::string& key, const std::string& def = "") {
  auto it = job.find(key);
  return it == job.end() ? def : it->second;
}

inline std::vector<int> IndexList(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(std::atoi(item.c_str()));
  return out;
}

struct Found {
  HWND window = nullptr;
  DWORD pid = 0;
};

inline std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(towlower(c));
  return s;
}

// Whether window w belongs to a process started from exe (lower case); pid
// gets its process.
inline bool StartedFrom(HWND w, const std::wstring& exe, DWORD& pid) {
  pid = 0;
  GetWindowThreadProcessId(w, &pid);
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return false;
  wchar_t image[MAX_PATH * 2] = {};
  DWORD n = MAX_PATH * 2;
  const bool same = QueryFullProcessImageNameW(h, 0, image, &n) && Lower(image) == exe;
  CloseHandle(h);
  return same;
}

// The main window of the program started from exe (other copies may run).
inline Found FindMainWindow(const std::string& exe) {
  struct Ctx {
    std::wstring exe;
    Found found;
  } ctx{Lower(plat::Wide(exe)), {}};
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(lp);
        wchar_t cls[64] = {}, title[64] = {};
        GetClassNameW(w, cls, 64);
        GetWindowTextW(w, title, 64);
        if (std::wstring(cls) != L"WindowClass_2" || std::wstring(title) != L"Vorlik 1.4.4 x64") return TRUE;
        DWORD pid = 0;
        if (!StartedFrom(w, c->exe, pid)) return TRUE;
        c->found = {w, pid};
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.found;
}

// The top-level windows of the processes started from exe, as
// "class 'title' (shown|hidden)" lines: what such a program shows instead of
// its main window when that one cannot be found.
inline std::string ProcessWindows(const std::string& exe) {
  struct Ctx {
    std::wstring exe;
    std::string out;
  } ctx{Lower(plat::Wide(exe)), {}};
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(lp);
        DWORD pid = 0;
        if (!StartedFrom(w, c->exe, pid)) return TRUE;
        wchar_t cls[64] = {}, title[128] = {};
        GetClassNameW(w, cls, 64);
        GetWindowTextW(w, title, 128);
        c->out += plat::Narrow(cls) + " '" + plat::Narrow(title) + "' " + (IsWindowVisible(w) ? "shown" : "hidden") +
                  "\n";
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.out.empty() ? "no window of that program at all\n" : ctx.out;
}

// The failure text of a job that found no main window of exe.
inline std::string NoMainWindow(const std::string& exe) {
  return "no main window of " + exe + "; its windows:\n" + ProcessWindows(exe);
}

inline HWND ChildById(HWND parent, int id) {
  struct Ctx {
    int id;
    HWND found;
  } ctx{id, nullptr};
  EnumChildWindows(
      parent,
      [](HWND w, LPARAM lp) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(lp);
        wchar_t cls[64] = {};
        GetClassNameW(w, cls, 64);
        if (GetDlgCtrlID(w) == c->id && std::wstring(cls) == WC_LISTVIEWW) {
          c->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.found;
}

inline void DumpLists(const Found& f, std::ostringstream& out) {
  const struct {
    int id;
    int columns;
    const char* key;
  } lists[] = {{vk::kCtlTorrentList, 14, "torrent"}, {vk::kCtlLogList, 1, "log"}};
  for (const auto& l : lists) {
    HWND list = ChildById(f.window, l.id);
    const std::vector<std::string> rows = list ? ListTexts(list, f.pid, l.columns) : std::vector<std::string>{};
    out << l.key << "_rows=" << (list ? static_cast<long long>(rows.size()) : -1) << "\n";
    for (const std::string& row : rows) out << l.key << "=" << row << "\n";
  }
}

// The main window once its lists are there: the window is found by its
// class and title before its controls are made.
inline Found WaitForWindow(const std::string& exe, int ms) {
  Found f;
  for (int waited = 0; waited <= ms; waited += 100) {
    f = FindMainWindow(exe);
    if (f.window && ChildById(f.window, vk::kCtlTorrentList) && ChildById(f.window, vk::kCtlLogList)) return f;
    Sleep(100);
  }
  return f;
}

inline std::string WindowText(HWND w) {
  wchar_t buf[1024] = {};
  DWORD_PTR n = 0;
  SendMessageTimeoutW(w, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 3000, &n);
  return plat::Narrow(buf);
}

inline std::string ClassOf(HWND w) {
  wchar_t cls[64] = {};
  GetClassNameW(w, cls, 64);
  return plat::Narrow(cls);
}

// The direct children of a window, in their order.
inline std::vector<HWND> Children(HWND parent) {
  struct Ctx {
    HWND parent;
    std::vector<HWND> found;
  } ctx{parent, {}};
  EnumChildWindows(
      parent,
      [](HWND w, LPARAM lp) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(lp);
        if (GetParent(w) == c->parent) c->found.push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.found;
}

inline HWND ChildByText(HWND parent, const std::string& cls, const std::string& text) {
  for (HWND w : Children(parent))
    if (ClassOf(w) == cls && WindowText(w) == text) return w;
  return nullptr;
}

// A visible top-level window of the process whose title holds the text
// (or, with cls, of that class).
inline HWND WaitForTopLevel(DWORD pid, const std::string& cls, const std::string& title_part, int ms) {
  struct Ctx {
    DWORD pid;
    std::string cls, part;
    HWND found;
  } ctx{pid, cls, title_part, nullptr};
  for (int waited = 0; waited <= ms; waited += 50) {
    EnumWindows(
        [](HWND w, LPARAM lp) -> BOOL {
          auto* c = reinterpret_cast<Ctx*>(lp);
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          if (pid != c->pid || !IsWindowVisible(w)) return TRUE;
          if (!c->cls.empty() && ClassOf(w) != c->cls) return TRUE;
          if (WindowText(w).find(c->part) == std::string::npos) return TRUE;
          c->found = w;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&ctx));
    if (ctx.found) return ctx.found;
    Sleep(50);
  }
  return nullptr;
}

inline std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, sep))
    if (!item.empty()) out.push_back(item);
  return out;
}

// Makes row the list's only selected and focused row (-1: none).
inline void SelectRow(HWND list, Remote& mem, int row) {
  LVITEMW item{};
  item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  item.state = 0;
  ASSERT_TRUE(mem.Put(item));
  Send(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), mem.at());
  if (row >= 0) {
    item.state = LVIS_SELECTED | LVIS_FOCUSED;
    ASSERT_TRUE(mem.Put(item));
    Send(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), mem.at());
  }
}


}  // namespace vke2e
