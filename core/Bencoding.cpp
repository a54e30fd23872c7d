/*
 * Reads and writes single bencode integers and strings, the first on a raw buffer, the second into
 * memory, a std::string or a file. Both string readers find the length prefix through
 * Bencode_ReadStringHeader, then do their own bounds check before moving pos. The buffer and file
 * writers compose their bytes with the two appending forms, so the wire format is fixed in one
 * place.
 */
#include "core/Bencoding.h"

#include <cstring>

#include "core/misc.h"
#include "platform/file.h"
#include "platform/text.h"

namespace vk {

// For "4:spam" at pos 0 the colon is met at index 1, which gives payload 2 and length 4. Both
// outputs stay untouched on failure.
bool Bencode_ReadStringHeader(const uint8_t* buf, int64_t pos, int64_t end, int64_t& payload, int64_t& length) {
  if (!buf || pos < 0) return false;
  int64_t value = 0;
  for (int64_t i = pos; i <= end && i <= pos + 17; ++i) {
    uint8_t c = buf[i];
    if (c == ':') {
      if (i == pos) return false;  // no digit
      payload = i + 1;
      length = value;
      return true;
    }
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');  // 17 digits at most: no overflow
  }
  return false;
}

uint8_t Bencode_ReadStringSpan(const uint8_t* buf, int64_t& pos, int64_t end, BencodeSpan& span) {
  span = BencodeSpan{};
  int64_t p = 0, len = 0;
  if (!Bencode_ReadStringHeader(buf, pos, end, p, len)) return 1;
  // end is itself a readable index, so a payload must stop before it: "4:spam" needs end to be at
  // least 6.
  if (p + len > end) return 1;
  // An empty string keeps the zeroed span, yet pos still moves past its "0:".
  if (len > 0) span = BencodeSpan{p, p + len};
  pos = p + len;
  return 0;
}

std::string TorrentFiles_ReadBencodeString(const uint8_t* buf, int64_t& pos, int64_t end, TextFormat format,
                                           uint8_t& err) {
  int64_t p = 0, len = 0;
  if (!Bencode_ReadStringHeader(buf, pos, end, p, len) || p + len > end) {
    err = 1;
    return std::string();
  }
  pos = p + len;
  if (len == 0) return std::string();
  std::string_view raw(reinterpret_cast<const char*>(buf + p), static_cast<size_t>(len));
  switch (format) {
    case TextFormat::Ansi:
      return Text_CutAtZero(plat::Text_AnsiToUtf8(raw.substr(0, raw.find('\0'))));
    case TextFormat::Utf16:
      return Text_CutAtZero(Text_Utf16LeToUtf8(raw));
    case TextFormat::Utf8:
    default:
      return Text_CutAtZero(std::string(raw));
  }
}

// With "i-42e" at pos 0, close is 4, the digits give 42, pos becomes 5 and -42 is returned. A
// result of 0 can also mean failure, so callers need err or an unmoved pos to tell.
int64_t TorrentFiles_ReadBencodeInt(const uint8_t* buf, int64_t& pos, int64_t end, uint8_t& err) {
  if (!buf || pos < 0 || pos > end) return 0;
  if (buf[pos] != 'i' && buf[pos] != 'I') return 0;
  int64_t s = pos + 1;
  int64_t close = -1;
  for (int64_t i = s; i <= end && i <= s + 17; ++i) {
    uint8_t c = buf[i];
    if (c == 'e' || c == 'E') {
      close = i;
      break;
    }
    if ((c < '0' || c > '9') && c != '-') {
      err = 1;
      return 0;
    }
  }
  if (close < 0 || close == s) {  // no end letter in reach, or nothing between
    err = 1;
    return 0;
  }
  int64_t i = s;
  bool negative = false;
  if (buf[i] == '-') {
    negative = true;
    ++i;
  }
  int64_t value = 0;
  for (; i < close && buf[i] != '-'; ++i) value = value * 10 + (buf[i] - '0');
  pos = close + 1;
  return negative ? -value : value;
}

void Bencode_AppendInt(std::string& out, int64_t value) {
  out += 'i';
  out += std::to_string(value);
  out += 'e';
}

void Bencode_AppendString(std::string& out, const std::string& text) {
  // No "0:" is written for an empty text, so a caller composing a dictionary must leave out the
  // key too.
  if (text.empty()) return;
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

int64_t Bencode_WriteIntToBuffer(uint8_t* dst, int64_t value) {
  if (!dst) return 0;
  std::string s;
  Bencode_AppendInt(s, value);
  std::memcpy(dst, s.data(), s.size());
  return static_cast<int64_t>(s.size());
}

int64_t Bencode_WriteStringToBuffer(uint8_t* dst, const std::string& text, TextFormat format) {
  if (!dst || text.empty()) return 0;
  // Conversion comes first because the length prefix counts the bytes written, not those of the
  // UTF-8 text.
  std::string bytes = format == TextFormat::Ansi ? plat::Text_Utf8ToAnsi(text) : text;
  if (bytes.empty()) return 0;
  std::string s;
  Bencode_AppendString(s, bytes);
  std::memcpy(dst, s.data(), s.size());
  dst[s.size()] = 0;
  return static_cast<int64_t>(s.size());
}

bool TorrentFiles_WriteBencodeIntToFile(plat::File& file, int64_t value) {
  std::string s;
  Bencode_AppendInt(s, value);
  return file.write(s);
}

bool TorrentFiles_WriteBencodeStringToFile(plat::File& file, const std::string& text) {
  if (text.empty()) return true;
  std::string s;
  Bencode_AppendString(s, text);
  return file.write(s);
}

}  // namespace vk
