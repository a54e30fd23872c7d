// A started copy of the program, for the tests that run vorlik.exe itself.
#pragma once
#include <windows.h>

#include <string>

#include "platform/win32/wide.h"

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

}  // namespace vktest
