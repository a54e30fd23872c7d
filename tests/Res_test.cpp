/*
 * Tests the unpacking of the embedded image packs from the bottom up: BriefLZ_Depack decodes a raw
 * stream, Res_Unpack handles the stored size in front of it, Res_NextRecord walks the records of
 * the unpacked block and Res_ParseIcon checks the icon in one record. Each layer gets good and
 * damaged input, and the real packs go through the whole chain. Records and icon bits are views,
 * so the bytes they point into must stay alive while they are used.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/Res.h"

namespace vktest {
// packed holds a whole pack, stored size included, which is why the stream damage further down
// starts at byte 4.
struct ResVector {
  const char* name;
  const uint8_t* raw;  // nullptr: raw_size zero bytes
  size_t raw_size;
  const uint8_t* packed;
  size_t packed_size;
};
extern const ResVector ResVectors[];
extern const size_t ResVectorCount;
}  // namespace vktest

namespace {
using namespace vk;
using Bytes = std::vector<uint8_t>;

Bytes Le32(int32_t v) {
  const auto u = uint32_t(v);
  return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, Le32(int32_t(v)).data(), 4); }
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
// A pack: stored size, then the stream.
Bytes Pack(int32_t size, const Bytes& stream) { return Cat(Le32(size), stream); }
Bytes Unpack(const Bytes& pack) { return Res_Unpack(pack.data(), pack.size()); }

Bytes Raw(const vktest::ResVector& v) {
  return v.raw ? Bytes(v.raw, v.raw + v.raw_size) : Bytes(v.raw_size, 0);
}
Bytes Packed(const vktest::ResVector& v) { return Bytes(v.packed, v.packed + v.packed_size); }

// Streams worked out by hand from the bit layout.
const Bytes kABC = {'a', 0x00, 0x00, 'b', 'c'};          // three literals
// The first byte is copied as it is. Then come 16-bit tags, low byte first, read from the top bit:
// 0 is a literal, 1 a match. Tag 8000 gives 1, then 00 for a length of 2 + 2 and 00 for the high
// part of the offset; the last byte plus 1 is offset 1. Copying the byte just written four times
// makes aaaaa.
const Bytes kRun = {'a', 0x00, 0x80, 0x00};              // 'a', match len 4 off 1
// Tag 2800 reads 0 and 0 for b and c, 1 for a match, 0100 for gamma 4, so length 6, then 00 for
// the offset. Byte 02 plus 1 is 3, and the next 0 bit brings X.
const Bytes kPeriod = {'a', 0x00, 0x28, 'b', 'c', 0x02, 'X'};  // abc, match len 6 off 3, X

TEST(BriefLZ, HandMadeStreams) {
  Bytes seventeen = {'A', 0x00, 0x00};  // 'A' + 16 literals under one tag, then a new tag
  for (char c = 'B'; c <= 'Q'; ++c) seventeen.push_back(uint8_t(c));
  seventeen.insert(seventeen.end(), {0x00, 0x00, 'R'});
  struct Case {
    const char* name;
    Bytes stream;
    std::string out;
  } const cases[] = {
      {"one literal", {'Z'}, "Z"},
      {"literals", kABC, "abc"},
      {"overlapping run", kRun, "aaaaa"},
      {"period copy", kPeriod, "abcabcabcX"},
      {"second tag", seventeen, "ABCDEFGHIJKLMNOPQR"},
      // 'a', then a match of 5 (gamma 3: bits 1 0) at offset 1: bits 1 10 00.
      {"gamma 3", {'a', 0x00, 0xC0, 0x00}, "aaaaaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output size is what ends decoding: the stream has no end mark, and tag bits may be left
    // over.
    Bytes dst(c.out.size());
    EXPECT_EQ(BriefLZ_Depack(c.stream.data(), c.stream.size(), dst.data(), dst.size()), int64_t(c.out.size()));
    EXPECT_EQ(std::string(dst.begin(), dst.end()), c.out);
    EXPECT_EQ(Unpack(Pack(int32_t(c.out.size()), c.stream)), Str(c.out));
  }
}

TEST(BriefLZ, BadStreamsFail) {
  // size is the room for output. kRun makes five bytes, so 3 and 4 must both fail rather than cut
  // the match short. In the two gamma cases the bits keep saying that the length goes on; all ones
  // would pass 32 bits before the input ends, and must not wrap into a small length.
  struct Case {
    const char* name;
    Bytes stream;
    size_t size;
  } const cases[] = {
      {"empty input", {}, 1},
      {"offset before the start", {'a', 0x00, 0x80, 0x01}, 5},  // off 2 with one byte out
      {"match past the end", kRun, 3},
      {"match one past the end", kRun, 4},
      {"literals run out", kABC, 4},
      {"tag cut in half", {'a', 0x00}, 2},
      {"no offset byte", {'a', 0x00, 0x80}, 5},
      {"gamma never ends", {'a', 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}, 100},
      {"gamma too large", {'a', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes dst(c.size);
    EXPECT_EQ(BriefLZ_Depack(c.stream.data(), c.stream.size(), dst.data(), dst.size()), -1);
    EXPECT_TRUE(Unpack(Pack(int32_t(c.size), c.stream)).empty());
  }
}

TEST(BriefLZ, PackerVectorsRoundTrip) {
  // With an empty table the loops over ResVectors would pass without testing anything.
  ASSERT_GE(vktest::ResVectorCount, 10u);
  for (size_t i = 0; i < vktest::ResVectorCount; ++i) {
    const auto& v = vktest::ResVectors[i];
    SCOPED_TRACE(v.name);
    const Bytes out = Unpack(Packed(v));
    ASSERT_EQ(out.size(), v.raw_size);
    EXPECT_TRUE(out == Raw(v));
  }
}

TEST(ResUnpack, StoredSizeChecks) {
  const Bytes literal = {'Z'};
  // One literal byte yields one byte of output, so 1 is the only stored size that fits this
  // stream. The three-byte pack is too short for the size field itself.
  struct Case {
    Bytes pack;
    bool ok;
  } const cases[] = {
      {Pack(1, literal), true},
      {Pack(0, literal), false},
      {Pack(-1, literal), false},
      {Pack(1'000'000, literal), false},
      {Pack(INT32_MIN, literal), false},
      {Pack(2, literal), false},  // stream ends before the stored size
      {{0x01, 0x00, 0x00}, false},
      {{}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Unpack(cases[i].pack).size(), cases[i].ok ? 1u : 0u);
  }
  EXPECT_TRUE(Res_Unpack(nullptr, 10).empty());
}

// Every cut of a pack fails, and so does a stored size one above the real
// one; nothing is read outside the buffer (ASan).
TEST(ResUnpack, DamagedPacksFailCleanly) {
  for (size_t i = 0; i < vktest::ResVectorCount; ++i) {
    const auto& v = vktest::ResVectors[i];
    SCOPED_TRACE(v.name);
    const Bytes pack = Packed(v);
    // Packs up to 600 bytes are cut at each byte, larger ones in a few hundred places: 6000 bytes
    // give a step of 20 and 300 cuts.
    const size_t step = pack.size() > 600 ? pack.size() / 293 : 1;
    for (size_t cut = 0; cut < pack.size(); cut += step) {
      const Bytes cut_pack(pack.begin(), pack.begin() + cut);
      EXPECT_TRUE(Unpack(cut_pack).empty()) << "cut at " << cut;
    }
    Bytes bigger = pack;
    std::memcpy(bigger.data(), Le32(int32_t(v.raw_size + 1)).data(), 4);
    if (v.raw_size < size_t(ResMaxUnpacked)) {
      EXPECT_TRUE(Unpack(bigger).empty());
    }
  }
}

// Random damage inside the stream: the result is the stored size or nothing.
TEST(ResUnpack, CorruptedStreamsStayInBounds) {
  // A fixed seed repeats the same damage on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (size_t i = 0; i < vktest::ResVectorCount; ++i) {
    const auto& v = vktest::ResVectors[i];
    if (v.packed_size < 8) continue;
    SCOPED_TRACE(v.name);
    for (int round = 0; round < 80; ++round) {
      Bytes pack = Packed(v);
      const int flips = 1 + int(rng() % 4);
      // Starting at 4 spares the stored size, so the expected length stays known. The XOR value is
      // 1 to 255, so a flip always changes its byte. Contents are not compared, because a changed
      // literal still decodes.
      for (int f = 0; f < flips; ++f) pack[4 + rng() % (pack.size() - 4)] ^= uint8_t(1 + rng() % 255);
      const Bytes out = Unpack(pack);
      EXPECT_TRUE(out.empty() || out.size() == v.raw_size);
    }
  }
}

TEST(ResRecords, WalkerChecks) {
  const Bytes two = Cat(Cat(Le32(3), Str("abc")), Cat(Le32(1), Str("d")));
  // stop_pos is the start of the record that was refused: in the second case 4 + 3 = 7. The walker
  // returns false both at the end and at a bad record; comparing Pos with the block size tells
  // them apart.
  struct Case {
    const char* name;
    Bytes block;
    std::vector<std::string> records;  // read before the walker stops
    size_t stop_pos;
  } const cases[] = {
      {"two records to the end", two, {"abc", "d"}, 12},
      {"length zero", Cat(Cat(Le32(3), Str("abc")), Le32(0)), {"abc"}, 7},
      {"negative length", Cat(Le32(-4), Str("abcd")), {}, 0},
      {"data past the end", Cat(Le32(5), Str("abcd")), {}, 0},
      {"huge length", Cat(Le32(INT32_MAX), Str("abcd")), {}, 0},
      {"length field cut", Cat(two, Bytes{1, 0, 0}), {"abc", "d"}, 12},
      {"empty block", {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResCursor cur{c.block};
    std::vector<std::string> got;
    std::span<const uint8_t> image;
    while (Res_NextRecord(cur, image)) got.emplace_back(image.begin(), image.end());
    EXPECT_EQ(got, c.records);
    EXPECT_EQ(cur.Pos, c.stop_pos);
    EXPECT_FALSE(Res_NextRecord(cur, image));  // stays stopped
    EXPECT_EQ(cur.Pos, c.stop_pos);
  }
}

// Size of image n of the image pack.
int ExpectedImageSize(int n) {
  if (n <= 16 || n == 27) return 24;  // toolbar buttons and the search button
  if (n == 39) return 128;            // donation picture
  return 16;                          // tray, states, log lines, tabs, port, folder
}

std::vector<std::span<const uint8_t>> Records(const Bytes& block, ResCursor& cur) {
  std::vector<std::span<const uint8_t>> out;
  std::span<const uint8_t> image;
  while (Res_NextRecord(cur, image)) out.push_back(image);
  return out;
}

TEST(ResPacks, ImagePackHoldsImages10To40) {
  const Bytes block = Res_Unpack(ImagePackData, ImagePackSize);
  ASSERT_FALSE(block.empty());
  ResCursor cur{block};
  const auto recs = Records(block, cur);
  ASSERT_EQ(recs.size(), size_t(ResLastImage - ResFirstImage + 1));
  EXPECT_EQ(cur.Pos, block.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    // The position in the pack gives the image number: record 17 is image 27.
    const int n = ResFirstImage + int(i);
    SCOPED_TRACE(n);
    ResIconImage icon;
    ASSERT_TRUE(Res_ParseIcon(recs[i], icon));
    EXPECT_EQ(icon.Width, ExpectedImageSize(n));
    EXPECT_EQ(icon.Height, ExpectedImageSize(n));
    EXPECT_EQ(icon.BitCount, 32);
  }
}

TEST(ResPacks, FlagPackHolds106Flags) {
  const Bytes block = Res_Unpack(FlagPackData, FlagPackSize);
  ASSERT_FALSE(block.empty());
  ResCursor cur{block};
  const auto recs = Records(block, cur);
  ASSERT_EQ(recs.size(), size_t(ResFlagCount));
  EXPECT_EQ(cur.Pos, block.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(i);
    ResIconImage icon;
    ASSERT_TRUE(Res_ParseIcon(recs[i], icon));
    EXPECT_EQ(icon.Width, 16);
    EXPECT_EQ(icon.Height, 16);
    EXPECT_EQ(icon.BitCount, 32);
  }
}

TEST(ResIcon, DamagedHeadersRefused) {
  const Bytes block = Res_Unpack(FlagPackData, FlagPackSize);
  ResCursor cur{block};
  std::span<const uint8_t> first;
  ASSERT_TRUE(Res_NextRecord(cur, first));
  const Bytes good(first.begin(), first.end());
  ResIconImage icon;
  ASSERT_TRUE(Res_ParseIcon(good, icon));
  // 22 bytes go before the bitmap: 6 of icon header and 16 of the one directory entry. The bits
  // reach exactly to the end of the record, so losing a single byte must already be noticed.
  EXPECT_EQ(icon.Bits.data(), good.data() + 22);
  EXPECT_EQ(icon.Bits.size(), good.size() - 22);

  struct Case {
    const char* name;
    void (*damage)(Bytes&);
  };
  // Offsets 2 to 18 lie in the icon header and its entry, 22 and up in the bitmap. The bitmap
  // height counts colour and mask rows together, so 16 is stored as 32 and an odd 31 is refused.
  // At 32 by 32 both headers agree and just the data is too short. Offset FFFFFFF0 plus the byte
  // count would wrap to a small end in 32 bits.
  const Case cases[] = {
      {"cut by one byte", [](Bytes& b) { b.pop_back(); }},
      {"header only", [](Bytes& b) { b.resize(22); }},
      {"cursor type", [](Bytes& b) { b[2] = 2; }},
      {"no entries", [](Bytes& b) { b[4] = 0; }},
      {"offset past the end", [](Bytes& b) { Put32(b, 18, uint32_t(b.size())); }},
      {"bytes past the end", [](Bytes& b) { Put32(b, 14, uint32_t(b.size())); }},
      {"offset wraps", [](Bytes& b) { Put32(b, 18, 0xFFFFFFF0u); }},
      {"png entry", [](Bytes& b) { std::memcpy(b.data() + 22, "\x89PNG\r\n\x1a\n", 8); }},
      {"width differs from entry", [](Bytes& b) { Put32(b, 26, 17); }},
      {"odd height", [](Bytes& b) { Put32(b, 30, 31); }},
      {"rows past the data", [](Bytes& b) { b[6] = 32; b[7] = 32; Put32(b, 26, 32); Put32(b, 30, 64); }},
      {"compressed", [](Bytes& b) { Put32(b, 38, 1); }},
      {"bit count 16", [](Bytes& b) { b[36] = 16; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so a refusal comes from that one damage.
    Bytes bad = good;
    c.damage(bad);
    EXPECT_FALSE(Res_ParseIcon(bad, icon));
  }
}

}  // namespace
