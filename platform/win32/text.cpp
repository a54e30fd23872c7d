/*
 * Converts between the system's ANSI code page and UTF-8 by way of UTF-16, asking for the needed
 * length before each conversion.
 */
#include "platform/text.h"

#include "platform/win32/wide.h"

namespace plat {

std::string Text_AnsiToUtf8(std::string_view ansi) {
  // The system call treats a length of zero as an error, so empty text returns early.
  if (ansi.empty()) return std::string();
  int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), w.data(), n);
  return Narrow(w);
}

std::string Text_Utf8ToAnsi(std::string_view utf8) {
  std::wstring w = Wide(utf8);
  if (w.empty()) return std::string();
  // Characters the code page lacks are replaced, so the way back may not restore them.
  int n = WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace plat
