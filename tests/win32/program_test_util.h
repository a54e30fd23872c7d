// A started copy of the program, for the tests that run vorlik.exe itself.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/net.h"
#include "platform/win32/wide.h"
#include "tests/test_util.h"

namespace vktest {

// Ends the process when it still runs at the end of the test.
struct Proc {
  PROCESS_INFORMATION pi{};
  bool Start(const std::string& exe, const std::string& args) {
    std::wstring cmd = L"\"" + plat::Wide(exe) + L"\" " + plat::Wide(args);
    STARTUPINFOW si{sizeof si};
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
// program; a program that ends before is a test failure.
template <class Find>
HWND WaitForWindowOf(Proc& p, Find find, int tries = 300) {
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

inline uint16_t FreePort() {
  if (!plat::Net_Init()) return 0;
  plat::NetServer probe = plat::Server_Open(0, plat::Net_InetAddr("127.0.0.1"));
  if (!probe) return 0;
  const uint16_t port = plat::Server_Port(probe);
  plat::Server_Close(probe);
  return port;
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
