// The program's packed images: the image pack (images 10 to 40) and the flag
// pack (106 country flags). A pack is a signed 32-bit little-endian unpacked
// size followed by BriefLZ data; unpacked, it is a run of records, each an
// int32 LE byte length and that many bytes of an .ico file holding one 32-bit
// image. res/pack_images.py makes both packs at build time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vk {

inline constexpr int ResFirstImage = 10;
inline constexpr int ResLastImage = 40;
inline constexpr int ResFlagCount = 106;
inline constexpr int32_t ResMaxUnpacked = 999'999;

// The generated packs (build/<dir>/generated/image_packs.cpp).
extern const uint8_t ImagePackData[];
extern const size_t ImagePackSize;
extern const uint8_t FlagPackData[];
extern const size_t FlagPackSize;

// BriefLZ-decompresses src into exactly dst_size bytes of dst. Returns
// dst_size, or -1 when the stream ends early, a match reaches before the start
// of the output or past dst_size, or a length does not fit. Never reads or
// writes outside the two buffers. Trailing input is ignored.
int64_t BriefLZ_Depack(const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_size);

// The unpacked block of a pack, or an empty vector when the stored size is not
// 1 to 999,999, the data does not decompress, or it gives another length.
std::vector<uint8_t> Res_Unpack(const uint8_t* packed, size_t packed_size);

// Walks the records of an unpacked block from its start.
struct ResCursor {
  std::span<const uint8_t> Block;
  size_t Pos = 0;
};

// The next record's bytes. False, with the cursor left where it was, when no
// length field fits, the length is not above 0, or the data runs past the block.
bool Res_NextRecord(ResCursor& cur, std::span<const uint8_t>& image);

// One image of an .ico file: its size and the bytes the system's icon maker
// takes (BITMAPINFOHEADER, colour rows, mask rows).
struct ResIconImage {
  int32_t Width = 0;
  int32_t Height = 0;
  uint16_t BitCount = 0;
  std::span<const uint8_t> Bits;
};

// Reads the first image of an .ico file: a 1 to 256 pixel wide and high
// uncompressed DIB of 1, 4, 8, 24 or 32 bits whose rows and mask lie inside
// the file. False for anything else (PNG-compressed entries included).
bool Res_ParseIcon(std::span<const uint8_t> file, ResIconImage& out);

}  // namespace vk
