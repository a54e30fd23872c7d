// Arbitrary bytes as a .torrent file: the loader must neither crash nor read
// outside the buffer, and a torrent it accepts must be consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/TorrentFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vk::TorrentMetaRec meta;
  if (vk::TorrentFiles_LoadTorrentBytes(data, static_cast<int64_t>(size), meta) != 1) return 0;
  if (meta.InfoHashHex.size() != 40 || meta.Pieces.empty() || meta.Files.empty() || meta.TotalLength < 0 ||
      meta.PieceLength < 16384)
    std::abort();
  for (const auto& f : meta.Files) {
    std::string rel = vk::TorrentFiles_SafeRelativePath(meta, f);
    // No component of a disk path may climb out or be empty.
    size_t start = 0;
    for (;;) {
      size_t cut = rel.find('\\', start);
      std::string c = rel.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
      if (c.empty() || c == "." || c == ".." || c.find_first_of("/:") != std::string::npos) std::abort();
      if (cut == std::string::npos) break;
      start = cut + 1;
    }
  }
  return 0;
}
