/*
 * Converts text between UTF-8 and UTF-16 and does the character-level work on UTF-8. Everything
 * that reads UTF-8 by character steps through one decoder that advances the caller's index, and
 * everything that produces UTF-8 goes through one encoder. The raw little-endian forms are
 * wrappers that only split or join bytes around the UTF-16 conversions. Broken input never stops a
 * conversion; it turns into U+FFFD.
 */
#include "core/misc.h"

namespace vk {
namespace {

// Decodes one code point; a broken sequence yields U+FFFD and skips one byte.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  // The index must be below the size on entry. It moves by at least one byte on every path, which
  // is what ends the callers' loops.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) { ++i; return c; }
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) { ++i; return 0xFFFD; }
  // The mask keeps the payload of the lead byte: 5, 4 or 3 bits for lengths 2, 3 and 4. The bytes
  // D0 90 give 0x10, then 0x400 + 0x10 = U+0410.
  char32_t cp = c & (0x3F >> (len - 1));
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is skipped, so a valid character that begins right after a cut-off
    // sequence is still read.
    if ((cc & 0xC0) != 0x80) { ++i; return 0xFFFD; }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::u16string Text_Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // One unit per input byte is enough room, since no sequence yields more UTF-16 units than it has
  // bytes.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = NextCodePoint(utf8, i);
    if (cp >= 0x10000) {
      // Characters above U+FFFF need a surrogate pair: U+1F600 less 0x10000 is 0xF600, which
      // splits into D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Text_Utf16ToUtf8(std::u16string_view w) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    char32_t cp = w[i];
    // The pair is joined only when a low surrogate really follows. A surrogate on its own has no
    // valid UTF-8 form and is replaced below.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::string Text_Utf16LeToUtf8(std::string_view bytes) {
  std::u16string w;
  w.reserve(bytes.size() / 2);
  // An odd last byte is ignored. The bytes go through unsigned char, as a negative char would
  // spill ones into the other half of the unit.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    w.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                      (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return Text_Utf16ToUtf8(w);
}

std::string Text_Utf8ToUtf16Le(std::string_view utf8) {
  std::u16string w = Text_Utf8ToUtf16(utf8);
  std::string out;
  out.reserve(w.size() * 2);
  for (char16_t c : w) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// Each broken byte counts as one character, matching what the conversions put out for it.
size_t Text_CharCount(std::string_view utf8) {
  size_t n = 0;
  for (size_t i = 0; i < utf8.size();) {
    NextCodePoint(utf8, i);
    ++n;
  }
  return n;
}

std::string Text_Lower(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = NextCodePoint(utf8, i);
    // Capitals outside these ranges stay as they are. Ё shows why the last range has its own step:
    // 0x401 + 80 = 0x451, while А is 0x410 + 32 = 0x430.
    if (cp >= 'A' && cp <= 'Z') cp += 32;
    else if (cp >= 0x410 && cp <= 0x42F) cp += 32;  // А-Я
    else if (cp >= 0x400 && cp <= 0x40F) cp += 80;  // Ѐ-Џ, Ё among them
    AppendUtf8(out, cp);
  }
  return out;
}

std::string Text_CutAtZero(std::string s) {
  size_t z = s.find('\0');
  if (z != std::string::npos) s.resize(z);
  return s;
}

}  // namespace vk
