/*
 * Unpacks BriefLZ data, walks the length-prefixed records inside it and checks .ico bytes before
 * describing them. Res_Unpack takes the size from the first four bytes and lets BriefLZ_Depack
 * fill a block of that size; Res_NextRecord then moves a ResCursor over the block, and a record's
 * bytes can go on to Res_ParseIcon. Records and icon bits are views, not copies, so the unpacked
 * vector must outlive them.
 */
#include "core/Res.h"

namespace vk {

namespace {

uint32_t ReadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t ReadU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Bit and byte reads of a BriefLZ stream; each fails instead of reading past the end.
class BlzReader {
 public:
  BlzReader(const uint8_t* src, size_t size) : src_(src), size_(size) {}

  bool Byte(uint8_t& b) {
    if (pos_ >= size_) return false;
    b = src_[pos_++];
    return true;
  }

  // Tags of 16 bits lie among the literal and offset bytes and are used from the top bit down. A
  // tag is loaded only when a bit is wanted and none is left; loading it sooner would take bytes
  // that belong to Byte.
  bool Bit(unsigned& bit) {
    if (bits_ == 0) {
      if (size_ - pos_ < 2) return false;
      tag_ = ReadU16(src_ + pos_);
      pos_ += 2;
      bits_ = 16;
    }
    --bits_;
    bit = (tag_ >> bits_) & 1;
    return true;
  }

  // Values of 2 and up; anything from 2^30 on is refused, far beyond any block.
  bool Gamma(size_t& v) {
    // Starts from an implied leading 1; each pair is a value bit, then a bit telling whether
    // another pair follows. The pairs 1,1 and 0,0 give 1, 3, 6.
    v = 1;
    unsigned bit = 0, more = 0;
    do {
      if (v >= (size_t(1) << 29) || !Bit(bit) || !Bit(more)) return false;
      v = (v << 1) | bit;
    } while (more);
    return true;
  }

 private:
  const uint8_t* src_;
  size_t size_;
  size_t pos_ = 0;
  uint16_t tag_ = 0;
  unsigned bits_ = 0;
};

}  // namespace

int64_t BriefLZ_Depack(const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_size) {
  // Must precede the first literal, which is stored without a check for room.
  if (dst_size == 0) return 0;
  BlzReader in(src, src_size);
  size_t out = 0;
  if (!in.Byte(dst[out++])) return -1;  // the first byte is always a literal
  while (out < dst_size) {
    unsigned bit = 0;
    if (!in.Bit(bit)) return -1;
    if (bit == 0) {
      if (!in.Byte(dst[out++])) return -1;
      continue;
    }
    size_t len = 0, high = 0;
    uint8_t low = 0;
    if (!in.Gamma(len) || !in.Gamma(high) || !in.Byte(low)) return -1;
    // Gamma gives at least 2, so the shortest match is 4 bytes and high - 2 cannot wrap. With high
    // 3 and low 5 the offset is 256 + 5 + 1 = 262.
    len += 2;
    const uint64_t off = (uint64_t(high - 2) << 8) + low + 1;
    if (off > out || len > dst_size - out) return -1;
    // Byte by byte: a match may overlap the bytes it is writing.
    for (const uint8_t* from = dst + out - off; len > 0; --len) dst[out++] = *from++;
  }
  return int64_t(out);
}

std::vector<uint8_t> Res_Unpack(const uint8_t* packed, size_t packed_size) {
  if (packed == nullptr || packed_size < 4) return {};
  // Read as signed, so a size with its top bit set is negative and refused before the allocation.
  const int32_t size = int32_t(ReadU32(packed));
  if (size < 1 || size > ResMaxUnpacked) return {};
  std::vector<uint8_t> block(static_cast<size_t>(size));
  if (BriefLZ_Depack(packed + 4, packed_size - 4, block.data(), block.size()) != size) return {};
  return block;
}

bool Res_NextRecord(ResCursor& cur, std::span<const uint8_t>& image) {
  const size_t size = cur.Block.size();
  // Comparing by subtraction avoids a sum that could wrap for a large Pos; the first test keeps
  // the subtraction itself from wrapping.
  if (cur.Pos > size || size - cur.Pos < 4) return false;
  const int32_t len = int32_t(ReadU32(cur.Block.data() + cur.Pos));
  if (len <= 0 || size_t(len) > size - cur.Pos - 4) return false;
  image = cur.Block.subspan(cur.Pos + 4, size_t(len));
  cur.Pos += 4 + size_t(len);
  return true;
}

bool Res_ParseIcon(std::span<const uint8_t> file, ResIconImage& out) {
  const uint8_t* p = file.data();
  const size_t size = file.size();
  // ICONDIR, then 16-byte entries.
  if (size < 6 + 16 || ReadU16(p) != 0 || ReadU16(p + 2) != 1 || ReadU16(p + 4) < 1) return false;
  const uint8_t* e = p + 6;
  const uint32_t bytes = ReadU32(e + 8), offset = ReadU32(e + 12);
  // The minimum of 40 bytes makes the fixed header fields below readable.
  if (offset > size || bytes > size - offset || bytes < 40) return false;
  const uint8_t* dib = p + offset;
  // BITMAPINFOHEADER: the height counts the colour rows and the mask rows.
  const uint32_t header = ReadU32(dib);
  const int32_t width = int32_t(ReadU32(dib + 4)), height2 = int32_t(ReadU32(dib + 8));
  const uint16_t planes = ReadU16(dib + 12), bpp = ReadU16(dib + 14);
  const uint32_t compression = ReadU32(dib + 16), colours_used = ReadU32(dib + 32);
  if (header < 40 || header > bytes || planes != 1 || compression != 0) return false;
  if (width < 1 || width > 256 || height2 < 2 || height2 > 512 || height2 % 2 != 0) return false;
  const int32_t height = height2 / 2;
  // A directory byte of 0 stands for 256, which one byte cannot hold.
  const int32_t entry_w = e[0] ? e[0] : 256, entry_h = e[1] ? e[1] : 256;
  if (entry_w != width || entry_h != height) return false;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return false;
  uint64_t palette = 0;
  if (bpp <= 8) {
    if (colours_used > (1u << bpp)) return false;
    // A colour count of 0 means the full palette: 16 entries, 64 bytes, at 4 bits.
    palette = uint64_t(colours_used ? colours_used : 1u << bpp) * 4;
  }
  // Rows are padded to 32 bits: width 17 at 24 bits is 408 bits, so 52 bytes, and its mask row
  // takes 4.
  const uint64_t colour_stride = (uint64_t(width) * bpp + 31) / 32 * 4;
  const uint64_t mask_stride = (uint64_t(width) + 31) / 32 * 4;
  if (header + palette + uint64_t(height) * (colour_stride + mask_stride) > bytes) return false;
  out.Width = width;
  out.Height = height;
  out.BitCount = bpp;
  out.Bits = file.subspan(offset, bytes);
  return true;
}

}  // namespace vk
