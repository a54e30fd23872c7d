// UTF-8 <-> UTF-16 at Win32 calls.
#pragma once
#include <windows.h>

#include <string>
#include <string_view>

namespace plat {

inline std::wstring Wide(std::string_view s) {
  // The Win32 call rejects a length of 0, so empty text is answered here.
  if (s.empty()) return std::wstring();
  // The first call only measures. With an explicit length, n counts no terminator.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

inline std::string Narrow(std::wstring_view w) {
  if (w.empty()) return std::string();
  // For CP_UTF8 the last two arguments must be null, or the call fails.
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace plat
