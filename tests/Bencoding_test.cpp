/*
 * Checks the bencode readers and writers against tables of inputs and exact results. The readers
 * take the buffer, a position that they advance, and a bound on how far they may look; the tests
 * pin down where the position ends up as closely as the value. The string reader converts text to
 * UTF-8 and collects errors in a byte, while the span reader parses the same syntax but gives only
 * offsets. The writers are checked by their exact bytes, their returned counts and what they leave
 * untouched.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/Bencoding.h"
#include "platform/file.h"
#include "tests/test_util.h"

namespace {
using namespace vk;

// The bytes plus a few zero bytes, so that an `end` past the last input byte
// still lies inside the vector (ASan catches anything further).
std::vector<uint8_t> Bytes(const std::string& s) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.resize(v.size() + 4, 0);
  return v;
}

// Both readers get the same input because they must accept the same strings and move equally far.
// A difference would put a caller that mixes them out of step with the data.
TEST(Bencode, StringReader) {
  struct Case {
    std::string in;
    int64_t pos, end;
    bool ok;
    std::string text;
    int64_t new_pos;  // only checked on success
    TextFormat format = TextFormat::Utf8;
  };
  const std::string cyr_1251 = "\xcf\xf0";      // "Пр" in code page 1251
  const std::string cyr_utf16 = "\x1f\x04\x40\x04";  // "Пр" in UTF-16LE
  // A string is accepted when p + L <= end, with p the first byte after the colon. In "xx4:spamx"
  // read from 2, p is 4 and L is 4, so 8 just fits end 8. L counts input bytes, not letters: two
  // UTF-16 letters need length 4. The position moves by all of L even when a zero byte cuts the
  // text short, as in the 5-byte "ab\0cd", which yields "ab" but ends at 2 + 5 = 7.
  const Case cases[] = {
      {"4:spam", 0, 5, false, "", 0},  // p + L = 6 lies past end
      {"4:spam", 0, 6, true, "spam", 6},
      {"0:x", 0, 2, true, "", 2},
      {"xx4:spamx", 2, 8, true, "spam", 8},
      {"007:abcdefgx", 0, 11, true, "abcdefg", 11},
      {"00000000000000004:spamx", 0, 22, true, "spam", 22},  // 17 digits
      {"000000000000000004:spamx", 0, 23, false, "", 0},     // 18 digits
      {"99999999999999999:ab", 0, 19, false, "", 0},         // header fine, length not
      {"3x:abc", 0, 5, false, "", 0},
      {":abc", 0, 3, false, "", 0},
      {"-3:abc", 0, 5, false, "", 0},
      {"3", 0, 0, false, "", 0},
      {"12345", 0, 4, false, "", 0},  // no colon before end
      {std::string("5:ab\0cdx", 8), 0, 7, true, "ab", 7},  // text ends at a zero byte
      {"2:" + cyr_1251 + "x", 0, 4, true, "Пр", 4, TextFormat::Ansi},
      {"4:" + cyr_utf16 + "x", 0, 6, true, "Пр", 6, TextFormat::Utf16},
      {std::string("4:a\0b\0x", 7), 0, 6, true, "ab", 6, TextFormat::Utf16},
      {std::string("4:a\0\0\0x", 7), 0, 6, true, "a", 6, TextFormat::Utf16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " end " + std::to_string(c.end));
    std::vector<uint8_t> buf = Bytes(c.in);
    int64_t pos = c.pos;
    uint8_t err = 0;
    std::string got = TorrentFiles_ReadBencodeString(buf.data(), pos, c.end, c.format, err);
    EXPECT_EQ(err, c.ok ? 0 : 1);
    EXPECT_EQ(got, c.text);
    // A failed read must leave the position where it was.
    EXPECT_EQ(pos, c.ok ? c.new_pos : c.pos);

    // The span reader agrees on success, failure and the new position.
    pos = c.pos;
    // Starts with nonzero values, so the zeros expected after a failure prove that the reader
    // wrote them.
    BencodeSpan span{7, 9};
    EXPECT_EQ(Bencode_ReadStringSpan(buf.data(), pos, c.end, span), c.ok ? 0 : 1);
    EXPECT_EQ(pos, c.ok ? c.new_pos : c.pos);
    if (!c.ok) {
      EXPECT_EQ(span.first, 0);
      EXPECT_EQ(span.end, 0);
    }
  }
}

// One error byte can serve a run of reads and be tested once at the end. It has to be zeroed
// before the first read, since a successful read does not do it.
TEST(Bencode, ErrorByteCollectsAndIsNeverCleared) {
  std::vector<uint8_t> buf = Bytes("x4:spam");
  uint8_t err = 0;
  int64_t pos = 0;
  TorrentFiles_ReadBencodeString(buf.data(), pos, 6, TextFormat::Utf8, err);
  EXPECT_EQ(err, 1);
  pos = 1;
  // From 1 the text starts at 3, and 3 + 4 = 7 just meets the bound.
  EXPECT_EQ(TorrentFiles_ReadBencodeString(buf.data(), pos, 7, TextFormat::Utf8, err), "spam");
  EXPECT_EQ(err, 1);  // a later success leaves it set
}

TEST(Bencode, SpanOfStrings) {
  std::vector<uint8_t> buf = Bytes("0:4:spamx");
  int64_t pos = 0;
  BencodeSpan span{5, 5};
  EXPECT_EQ(Bencode_ReadStringSpan(buf.data(), pos, 8, span), 0);
  EXPECT_EQ(pos, 2);
  // The same pair that a failure leaves, so only the return value and the moved position tell an
  // empty string from an error.
  EXPECT_EQ(span.first, 0);
  EXPECT_EQ(span.end, 0);  // an empty string leaves (0, 0)
  EXPECT_EQ(Bencode_ReadStringSpan(buf.data(), pos, 8, span), 0);
  EXPECT_EQ(span.first, 4);
  // The span's end is exclusive: the second string's text occupies offsets 4 to 7.
  EXPECT_EQ(span.end, 8);
  EXPECT_EQ(pos, 8);
}

TEST(Bencode, IntReader) {
  struct Case {
    std::string in;
    int64_t end;
    bool ok;
    int64_t value;
    int64_t new_pos;
  };
  // Here the closing letter may lie at end itself: "i0e" passes with end 2. Between the letters
  // stand 1 to 17 characters, a minus sign included, and each must be a digit or a minus.
  // Misplaced minus signs are no error: the value stops before them, so "i12-3e" gives 12 and
  // "i--5e" gives 0, yet the position still passes the closing letter.
  const Case cases[] = {
      {"i0e", 2, true, 0, 3},
      {"i00042e", 6, true, 42, 7},
      {"I5E", 2, true, 5, 3},
      {"i-42e", 4, true, -42, 5},
      {"i-0e", 3, true, 0, 4},
      {"i-e", 2, true, 0, 3},
      {"i12-3e", 5, true, 12, 6},
      {"i--5e", 4, true, 0, 5},
      {"i12345678901234567e", 18, true, 12345678901234567, 19},  // 17 characters
      {"i-1234567890123456e", 18, true, -1234567890123456, 19},
      {"i123456789012345678e", 19, false, 0, 0},  // 18 characters
      {"ie", 1, false, 0, 0},
      {"i5", 1, false, 0, 0},
      {"i5e", 1, false, 0, 0},  // the end letter lies past end
      {"i5xe", 3, false, 0, 0},
      {"i 5e", 3, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<uint8_t> buf = Bytes(c.in);
    int64_t pos = 0;
    uint8_t err = 0;
    EXPECT_EQ(TorrentFiles_ReadBencodeInt(buf.data(), pos, c.end, err), c.value);
    EXPECT_EQ(err, c.ok ? 0 : 1);
    EXPECT_EQ(pos, c.ok ? c.new_pos : 0);
  }
}

// A value of another type is no error: the result is 0 and the position stays. A caller can tell
// this from a real "i0e" only by the position, which the latter moves to 3.
TEST(Bencode, IntReaderOnOtherValuesLeavesEverything) {
  for (const char* in : {"4:spam", "le", "de", "e"}) {
    SCOPED_TRACE(in);
    std::vector<uint8_t> buf = Bytes(in);
    int64_t pos = 0;
    uint8_t err = 0;
    EXPECT_EQ(TorrentFiles_ReadBencodeInt(buf.data(), pos, static_cast<int64_t>(std::strlen(in)) - 1, err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(pos, 0);
  }
}

TEST(Bencode, BufferWriters) {
  uint8_t out[64];
  struct IntCase { int64_t v; std::string want; };
  for (const IntCase& c : {IntCase{0, "i0e"}, IntCase{-7, "i-7e"}, IntCase{1234567890123, "i1234567890123e"}}) {
    // The filler shows which bytes the writer left alone.
    std::memset(out, 'x', sizeof out);
    int64_t n = Bencode_WriteIntToBuffer(out, c.v);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), c.want);
    EXPECT_EQ(out[n], 'x');  // no terminator after an integer
  }
  EXPECT_EQ(Bencode_WriteIntToBuffer(nullptr, 5), 0);

  const std::string six = "Привет";  // six Cyrillic letters, 12 bytes of UTF-8
  std::memset(out, 'x', sizeof out);
  int64_t n = Bencode_WriteStringToBuffer(out, six, TextFormat::Utf8);
  // The prefix counts encoded bytes, not letters: 3 bytes of "12:" plus 12 of text make 15. The
  // buffer needs room for one byte more than the returned count.
  ASSERT_EQ(n, 15);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 15), "12:" + six);
  EXPECT_EQ(out[15], 0);  // the uncounted zero byte
  n = Bencode_WriteStringToBuffer(out, six, TextFormat::Ansi);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), "6:\xcf\xf0\xe8\xe2\xe5\xf2");

  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(Bencode_WriteStringToBuffer(out, "", TextFormat::Utf8), 0);
  EXPECT_EQ(out[0], 'x');  // nothing, not even "0:"
  EXPECT_EQ(Bencode_WriteStringToBuffer(nullptr, "abc", TextFormat::Utf8), 0);

  // Consecutive writes overwrite each other's zero byte.
  int64_t at = Bencode_WriteStringToBuffer(out, "ab", TextFormat::Utf8);
  // The string returned 4 and left its zero at out[4], where the integer's 'i' now goes.
  at += Bencode_WriteIntToBuffer(out + at, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(at)), "2:abi3e");
}

TEST(Bencode, FileWriters) {
  std::string dir = vktest::ScratchDir("bencode_file_writers");
  std::string path = vktest::Join(dir, "out.bin");
  {
    // The inner block ends the file object's lifetime before the file is read back.
    plat::File f;
    ASSERT_TRUE(f.open(path, plat::OpenMode::Write));
    // Succeeds without writing a byte, which is why the expected content begins with the integer.
    EXPECT_TRUE(TorrentFiles_WriteBencodeStringToFile(f, ""));
    EXPECT_TRUE(TorrentFiles_WriteBencodeIntToFile(f, -7));
    EXPECT_TRUE(TorrentFiles_WriteBencodeStringToFile(f, "Привет"));
    EXPECT_TRUE(TorrentFiles_WriteBencodeIntToFile(f, 0));
  }
  std::string got;
  ASSERT_TRUE(vktest::ReadFile(path, got));
  EXPECT_EQ(got, "i-7e12:Приветi0e");
}

}  // namespace
