// A started copy of the program, for the tests that run vorlik.exe itself.
#pragma once
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/win32/wide.h"
#include "tests/test_util.h"

namespace vktest {

// Ends the process when it still runs at the end of the test.
struct Proc {
  PROCESS_INFORMATION pi{};
  bool Start(const std::string& exe, const std::string& args) {
    std::wstring cmd = L"\"" + plat::Wide(exe) + L"\" " + plat::Wide(args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    return CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != 0;
  }
  // Exit code, or -1 while it still runs after ms.
  long Wait(DWORD ms) {
    if (WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return static_cast<long>(code);
  }
  Proc() = default;
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  ~Proc() {
    if (pi.hProcess) {
      if (Wait(0) == -1) TerminateProcess(pi.hProcess, 1);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
  }
};

// Waits up to tries x 100 ms for find(pid) to give a window of the started
// program; a program that ends before is a test failure. A start takes
// close to 30 s while the end-to-end runs start eight copies at once.
template <class Find>
HWND WaitForWindowOf(Proc& p, Find find, int tries = 600) {
  for (int i = 0; i < tries; ++i) {
    const long code = p.Wait(100);
    if (code != -1) {
      ADD_FAILURE() << "the program ended (exit " << code << ") before its window showed";
      return nullptr;
    }
    if (HWND w = find(p.pi.dwProcessId)) return w;
  }
  return nullptr;
}

// Waits up to 30 s for the window to be shown.
inline bool WaitVisible(HWND w) {
  for (int waited = 0; waited < 30000 && !IsWindowVisible(w); waited += 100) Sleep(100);
  return IsWindowVisible(w) != 0;
}

// A port free now on every address, as the program opens it, and below the
// host's ephemeral ports (32768 up): one of those can go to any outgoing
// connection of a test beside this one before the program opens it, and the
// program then asks for another port instead of showing its window. A named
// object holds the port for this process: no test process of the same Wine
// prefix picks it while this one lives. The end-to-end drivers pick theirs
// from 26000 up, so the two never meet.
inline uint16_t FreePort() {
  if (!plat::Net_Init()) return 0;
  static std::mt19937 rng(GetCurrentProcessId() * 2654435761u ^ GetTickCount());
  std::uniform_int_distribution<int> pick(20000, 25999);
  for (int tries = 0; tries < 200; ++tries) {
    const uint16_t port = static_cast<uint16_t>(pick(rng));
    const std::wstring name = L"vorlik-test-port-" + std::to_wstring(port);
    HANDLE held = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!held) continue;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      CloseHandle(held);
      continue;
    }
    if (plat::NetServer probe = plat::Server_Open(port)) {
      plat::Server_Close(probe);
      return port;  // the handle stays open until the process ends
    }
    CloseHandle(held);
  }
  return 0;
}

// A block of memory in another process, for the list and tree messages
// whose parameters point at records: a record at 0, text after it.
class Remote {
 public:
  static constexpr int kChars = 2048;
  static constexpr size_t kTextAt = 256;
  explicit Remote(DWORD pid) {
    h_ = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (h_)
      p_ = static_cast<uint8_t*>(
          VirtualAllocEx(h_, nullptr, kTextAt + kChars * sizeof(wchar_t), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  ~Remote() {
    if (p_) VirtualFreeEx(h_, p_, 0, MEM_RELEASE);
    if (h_) CloseHandle(h_);
  }
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;
  bool ok() const { return p_ != nullptr; }
  LPARAM at() const { return reinterpret_cast<LPARAM>(p_); }
  wchar_t* text() const { return reinterpret_cast<wchar_t*>(p_ + kTextAt); }
  template <class T>
  bool Put(const T& v) {
    static_assert(sizeof(T) <= kTextAt);
    const wchar_t zero = 0;
    return WriteProcessMemory(h_, text(), &zero, sizeof zero, nullptr) &&
           WriteProcessMemory(h_, p_, &v, sizeof v, nullptr);
  }
  template <class T>
  bool Get(T& v) const {
    return ReadProcessMemory(h_, p_, &v, sizeof v, nullptr);
  }
  std::string Text(size_t chars) const {
    std::wstring t(std::min<size_t>(chars, kChars - 1), L'\0');
    if (!t.empty()) ReadProcessMemory(h_, text(), t.data(), t.size() * sizeof(wchar_t), nullptr);
    const size_t end = t.find(L'\0');
    if (end != std::wstring::npos) t.resize(end);
    return plat::Narrow(t);
  }

 private:
  HANDLE h_ = nullptr;
  uint8_t* p_ = nullptr;
};

inline LRESULT Send(HWND w, UINT m, WPARAM wp, LPARAM lp, bool* ok = nullptr) {
  DWORD_PTR r = 0;
  const bool sent = SendMessageTimeoutW(w, m, wp, lp, SMTO_ABORTIFHUNG, 3000, &r) != 0;
  if (ok) *ok = sent;
  return static_cast<LRESULT>(r);
}

inline std::string CellText(HWND list, Remote& mem, int row, int col) {
  LVITEMW item{};
  item.mask = LVIF_TEXT;
  item.iSubItem = col;
  item.pszText = mem.text();
  item.cchTextMax = Remote::kChars;
  if (!mem.Put(item)) return "";
  bool ok = false;
  const LRESULT n = Send(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), mem.at(), &ok);
  return ok ? mem.Text(static_cast<size_t>(n)) : "";
}

inline int RowCount(HWND list) { return static_cast<int>(Send(list, LVM_GETITEMCOUNT, 0, 0)); }

// Every row of a list view in another process, its columns joined by sep.
inline std::vector<std::string> ListTexts(HWND list, DWORD pid, int columns, const char* sep = " | ") {
  std::vector<std::string> rows;
  Remote mem(pid);
  if (!mem.ok()) return rows;
  const int count = RowCount(list);
  for (int row = 0; row < count && row < 5000; ++row) {
    std::string line;
    for (int col = 0; col < columns; ++col) {
      if (col) line += sep;
      line += CellText(list, mem, row, col);
    }
    rows.push_back(line);
  }
  return rows;
}

struct FindCtx {
  DWORD pid;
  HWND found;
};

// The main window of the program with this process id, or null.
inline HWND MainWindowOf(DWORD pid) {
  FindCtx ctx{pid, nullptr};
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* c = reinterpret_cast<FindCtx*>(lp);
        DWORD p = 0;
        GetWindowThreadProcessId(w, &p);
        wchar_t cls[64] = {}, title[64] = {};
        GetClassNameW(w, cls, 64);
        GetWindowTextW(w, title, 64);
        if (p == c->pid && std::wstring(cls) == L"WindowClass_2" && std::wstring(title) == L"Vorlik 1.4.4 x64") {
          c->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.found;
}

// The first window below root with this control id.
inline HWND DescendantWithId(HWND root, int id) {
  struct Ctx {
    int id;
    HWND found;
  } ctx{id, nullptr};
  EnumChildWindows(
      root,
      [](HWND w, LPARAM lp) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(lp);
        if (GetDlgCtrlID(w) == c->id) {
          c->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.found;
}

#ifdef VORLIK_EXE
// A copy of the program in its own scratch folder; with_settings writes a
// "Setting.dat" with a free port, so that there is no first-run prompt.
// Returns the exe path, "" on failure; dir gets the folder.
inline std::string ProgramCopy(const char* name, bool with_settings, std::string* dir_out = nullptr) {
  const std::string dir = ScratchDir(name);
  if (dir_out) *dir_out = dir;
  const std::string exe = Join(dir, "vorlik.exe");
  if (!CopyFileW(plat::Wide(HostPath(VORLIK_EXE)).c_str(), plat::Wide(exe).c_str(), FALSE)) return "";
  if (!with_settings) return exe;
  const std::string sys = Join(dir, "Vorlik\\SysFiles\\");
  CreateDirectoryW(plat::Wide(Join(dir, "Vorlik")).c_str(), nullptr);
  CreateDirectoryW(plat::Wide(sys).c_str(), nullptr);
  const uint16_t port = FreePort();
  if (port == 0) return "";
  if (!WriteFile(sys + "Setting.dat", "\xEF\xBB\xBF\r\nPos = 0\r\n[Misc]\r\nUpdate = 0\r\n[Lan]\r\nPort = " +
                                           std::to_string(port) + "\r\n"))
    return "";
  return exe;
}
#endif

}  // namespace vktest
