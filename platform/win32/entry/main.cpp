// Process entry of vorlik.exe.
#include <windows.h>

#include "core/Constant.h"
#include "platform/win32/wide.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  // The start-up sequence comes with the main window; until then the entry
  // point only shows which build this is.
  std::string text = std::string(vk::kProgramName) + " " + vk::kVersionFull;
  MessageBoxW(nullptr, plat::Wide(text).c_str(), plat::Wide(vk::kTitle).c_str(), MB_OK | MB_ICONINFORMATION);
  return 0;
}
