// Hostile packs: the input is taken as a whole pack (stored size, then the
// stream), and whatever unpacks is walked as records and read as icons. The
// raw decoder and the icon reader also run on the input itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/Res.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> pack(data, data + size);  // exact bounds for the sanitizer
  const std::vector<uint8_t> block = vk::Res_Unpack(pack.data(), pack.size());
  if (!block.empty()) {
    const int32_t stored = int32_t(uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                                   uint32_t(data[3]) << 24);
    if (int64_t(block.size()) != stored) std::abort();
    vk::ResCursor cur{block};
    std::span<const uint8_t> image;
    size_t last = 0;
    while (vk::Res_NextRecord(cur, image)) {
      if (cur.Pos <= last || cur.Pos > block.size() || image.empty()) std::abort();
      last = cur.Pos;
      vk::ResIconImage icon;
      if (vk::Res_ParseIcon(image, icon) &&
          (icon.Bits.data() < image.data() || icon.Bits.data() + icon.Bits.size() > image.data() + image.size()))
        std::abort();
    }
  }
  vk::ResIconImage whole;
  if (vk::Res_ParseIcon(pack, whole) && whole.Bits.data() + whole.Bits.size() > pack.data() + pack.size())
    std::abort();
  if (size >= 2) {
    std::vector<uint8_t> dst(size_t(data[0] | data[1] << 8));
    const int64_t n = vk::BriefLZ_Depack(pack.data() + 2, pack.size() - 2, dst.data(), dst.size());
    if (n != -1 && n != int64_t(dst.size())) std::abort();
  }
  return 0;
}
