// Text at system boundaries. Inside the program text is UTF-8 std::string.
#pragma once
#include <string>
#include <string_view>

namespace plat {

// The system's ANSI code page (1251 on Russian Windows; natively CP1251).
std::string Text_AnsiToUtf8(std::string_view ansi);
std::string Text_Utf8ToAnsi(std::string_view utf8);

}  // namespace plat
