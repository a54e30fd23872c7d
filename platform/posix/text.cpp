/*
 * Converts text between UTF-8 and CP1251 with iconv, collecting the output in chunks until the
 * input is used up. If iconv cannot open the conversion, the result is empty.
 */
#include "platform/text.h"

#include <iconv.h>

#include <cerrno>
#include <vector>

namespace plat {
namespace {
std::string Convert(const char* to, const char* from, std::string_view in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  std::string out;
  std::vector<char> buf(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  while (left > 0) {
    char* dst = buf.data();
    size_t room = buf.size();
    size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf.data(), dst - buf.data());
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An unmappable or broken byte becomes "?" and the rest goes on.
      out.push_back('?');
      // The step is one byte, so a two-byte UTF-8 letter with no CP1251 code gives two question
      // marks.
      ++src;
      --left;
    }
  }
  iconv_close(cd);
  return out;
}
}  // namespace

std::string Text_AnsiToUtf8(std::string_view ansi) { return Convert("UTF-8", "CP1251", ansi); }
std::string Text_Utf8ToAnsi(std::string_view utf8) { return Convert("CP1251", "UTF-8", utf8); }

}  // namespace plat
