// The string, span and integer readers at arbitrary positions and ends. The
// first four bytes choose the position and the end; the rest is the buffer,
// copied so that the sanitizer sees its exact bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/Bencoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  std::vector<uint8_t> buf(data + 4, data + size);
  const int64_t n = static_cast<int64_t>(buf.size());
  const int64_t start = (data[0] | (data[1] << 8)) % n;
  const int64_t end = n - 1 - (data[2] | (data[3] << 8)) % n;  // never past the last byte

  for (int kind = 0; kind < 5; ++kind) {
    int64_t pos = start;
    // Walk value after value with one reader until it stops moving.
    for (int step = 0; step < 64 && pos <= end; ++step) {
      const int64_t before = pos;
      bool ok = true;
      if (kind == 0) {
        vk::BencodeSpan span;
        ok = vk::Bencode_ReadStringSpan(buf.data(), pos, end, span) == 0;
        if (ok && span.end > span.first && (span.first <= before || span.end > end + 1 || span.end != pos))
          std::abort();
      } else if (kind <= 3) {
        uint8_t e = 0;
        vk::TorrentFiles_ReadBencodeString(buf.data(), pos, end, static_cast<vk::TextFormat>(kind - 1), e);
        ok = e == 0;
      } else {
        uint8_t e = 0;
        vk::TorrentFiles_ReadBencodeInt(buf.data(), pos, end, e);
        ok = e == 0 && pos != before;
      }
      if (!ok) {
        if (pos != before) std::abort();  // a failing reader never moves
        ++pos;
      } else if (pos <= before || pos > end + 1) {
        std::abort();
      }
    }
  }
  return 0;
}
