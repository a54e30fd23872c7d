/*
 * Checks vk::PrefReader and vk::PrefWriter, the two ends of a text format made of groups and "key
 * = value" lines. Lookups and writes act on the group selected last, so the tests select a group
 * first. Reader tests parse strings, writer tests compare exact bytes or feed them back into a
 * reader, and the last test goes through the disk, where Save has to replace a file or leave the
 * old one intact.
 */
#include "core/PrefFile.h"

#include <gtest/gtest.h>

#include "platform/file.h"
#include "tests/test_util.h"

namespace {

// UTF-8 byte order mark; the reader decodes the rest as UTF-8 only if all three bytes are there.
const std::string kBom = "\xEF\xBB\xBF";

TEST(PrefReader, LinesGroupsKeysAndValues) {
  // One file exercising the line rules; each case looks up one key.
  const std::string file = kBom +
                           "\r\n"
                           "Top = 7\r\n"
                           "  \tIndented=  \t 12  \r\n"
                           "; Comment = 99\r\n"
                           "   ;Spaced = 98\n"
                           "NoEquals\r\n"
                           "Text = a = b \t \r\n"
                           "KeyTrail \t = x\r\r\n\n\n"
                           "Dup = first\r\n"
                           "Dup = second\r\n"
                           "[Misc]\n"
                           "Top = 8\r"
                           "mixedCASE = 3\n\r"
                           "[Broken\r\n"
                           "AfterBroken = 4\r\n"
                           "[misc]\r\n"
                           "Late = 5\r\n"
                           "[ Other ]\r\n"
                           "Only = 6\r\n"
                           "[Empty]\r\n";
  // The default comes back only for an absent key. Present text that is no number reads as 0, so
  // Text expects 0 and Comment expects -1.
  struct Case {
    const char* group;
    const char* key;
    bool has;
    int32_t number;     // ReadLong with default -1
    const char* text;   // ReadString with default "?"
  };
  // Names match without regard to case, but blanks inside the brackets count: "[ Other ]" is found
  // as " Other " and not as "Other". The first equals sign splits the line and the value is
  // trimmed, so Text gives "a = b". Of two equal keys the first wins.
  const Case cases[] = {
      {"", "Top", true, 7, "7"},
      {"", "indented", true, 12, "12"},
      {"", "Comment", false, -1, "?"},
      {"", "Spaced", false, -1, "?"},
      {"", "NoEquals", false, -1, "?"},
      {"", "Text", true, 0, "a = b"},
      {"", "KeyTrail", true, 0, "x"},
      {"", "Dup", true, 0, "first"},
      {"MISC", "top", true, 8, "8"},
      {"Misc", "MixedCase", true, 3, "3"},
      {"Misc", "AfterBroken", true, 4, "4"},  // a group line without "]" opens nothing
      {"Misc", "Late", false, -1, "?"},       // only the first group of a name is seen
      {" Other ", "Only", true, 6, "6"},
      {"Other", "Only", false, -1, "?"},
      {"Empty", "Top", false, -1, "?"},
      {"Missing", "Top", false, -1, "?"},
  };
  vk::PrefReader r;
  r.Parse(file);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.group) + "/" + c.key);
    r.SelectGroup(c.group);
    EXPECT_EQ(r.Has(c.key), c.has);
    EXPECT_EQ(r.ReadLong(c.key, -1), c.number);
    EXPECT_EQ(r.ReadString(c.key, "?"), c.text);
  }
  EXPECT_TRUE(r.SelectGroup("empty"));
  EXPECT_FALSE(r.SelectGroup("Missing"));
}

TEST(PrefReader, NumberPrefixes) {
  struct Case {
    const char* value;
    int32_t as32;
    int64_t as64;
  };
  // Digits are read after an optional sign up to the first other character, so 12abc gives 12 and
  // "- 5" gives 0. Values out of range stop at the nearest limit instead of wrapping: 2147483648
  // is INT32_MAX through ReadLong but unchanged through ReadQuad.
  const Case cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"-42", -42, -42},
      {"+42", 42, 42},
      {"12abc", 12, 12},
      {"abc", 0, 0},
      {"-", 0, 0},
      {"- 5", 0, 0},
      {"", 0, 0},
      {"3.9", 3, 3},
      {"2147483647", 2147483647, 2147483647LL},
      {"-2147483648", INT32_MIN, -2147483648LL},
      {"2147483648", INT32_MAX, 2147483648LL},
      {"-2147483649", INT32_MIN, -2147483649LL},
      {"9223372036854775807", INT32_MAX, INT64_MAX},
      {"-9223372036854775808", INT32_MIN, INT64_MIN},
      {"99999999999999999999999", INT32_MAX, INT64_MAX},
      {"-99999999999999999999999", INT32_MIN, INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    vk::PrefReader r;
    r.Parse(kBom + "\r\nV = " + c.value + "\r\n");
    r.SelectGroup("");
    EXPECT_EQ(r.ReadLong("V", 77), c.as32);
    EXPECT_EQ(r.ReadQuad("V", 77), c.as64);
    EXPECT_EQ(r.ReadLong("Missing", 77), 77);
    EXPECT_EQ(r.ReadQuad("Missing", -77), -77);
  }
}

TEST(PrefReader, EncodingByMark) {
  struct Case {
    std::string bytes;
    std::string name;  // UTF-8 expected
  };
  // Without the complete mark a byte becomes the code point of the same number: 80 turns into
  // U+0080, which is C2 80 in UTF-8, and C3 A9 becomes two characters. In the last case the stray
  // bytes belong to the key, so looking up Name yields the empty default.
  const Case cases[] = {
      {kBom + "\r\nName = Caf\xC3\xA9\r\n", "Caf\xC3\xA9"},                      // UTF-8 with the mark
      {"Name = Caf\xE9\r\n", "Caf\xC3\xA9"},                                     // Latin-1: E9 is U+00E9
      {"Name = \x80\xFF\xC3\xA9\r\n", "\xC2\x80\xC3\xBF\xC3\x83\xC2\xA9"},       // every byte one character
      {"\xEF\xBBName = x\r\n", ""},                                              // a partial mark is text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vk::PrefReader r;
    r.Parse(c.bytes);
    r.SelectGroup("");
    EXPECT_EQ(r.ReadString("Name", ""), c.name);
  }
}

TEST(PrefWriter, BytesInFirstSelectedOrder) {
  vk::PrefWriter w;
  w.SelectGroup("");
  w.WriteLong("Pos", 3);
  w.SelectGroup("B");
  w.WriteLong("Neg", -12);
  w.WriteString("Empty", "");
  w.SelectGroup("A");
  w.WriteString("Name", "Ф x");
  w.SelectGroup("b");  // joins the earlier group
  w.WriteLong("Big", INT64_MIN);
  w.SelectGroup("");
  w.WriteLong("Late", 1);
  // The unnamed group has no header line, and Late joins Pos there although it was written after
  // the other groups. Selecting "b" adds Big to [B], which keeps its first spelling and its place
  // before [A].
  EXPECT_EQ(w.Bytes(), kBom +
                           "\r\n"
                           "Pos = 3\r\n"
                           "Late = 1\r\n"
                           "[B]\r\n"
                           "Neg = -12\r\n"
                           "Empty = \r\n"
                           "Big = -9223372036854775808\r\n"
                           "[A]\r\n"
                           "Name = Ф x\r\n");
  vk::PrefWriter none;
  EXPECT_EQ(none.Bytes(), kBom + "\r\n");
}

TEST(PrefWriter, RoundTripThroughReader) {
  vk::PrefWriter w;
  w.SelectGroup("");
  w.WriteString("Path", "C:\\Папка\\");
  w.SelectGroup("G");
  w.WriteLong("Low", INT32_MIN);
  // Needs more than 32 bits: cut to its low half it would read back as 1.
  w.WriteLong("Quad", -4294967295LL);
  w.WriteString("Blank", "");
  vk::PrefReader r;
  r.Parse(w.Bytes());
  ASSERT_TRUE(r.SelectGroup(""));
  EXPECT_EQ(r.ReadString("path", ""), "C:\\Папка\\");
  ASSERT_TRUE(r.SelectGroup("g"));
  EXPECT_EQ(r.ReadLong("Low", 0), INT32_MIN);
  EXPECT_EQ(r.ReadQuad("Quad", 0), -4294967295LL);
  EXPECT_TRUE(r.Has("Blank"));
  EXPECT_EQ(r.ReadString("Blank", "?"), "");
  EXPECT_EQ(r.ReadLong("Blank", 5), 0);
}

TEST(PrefWriter, SaveReplacesOrLeavesOldFile) {
  const std::string dir = vktest::ScratchDir("preffile_save");
  vk::PrefWriter w;
  w.SelectGroup("G");
  w.WriteLong("K", 1);

  // Success replaces the old file and leaves no temporary file.
  const std::string ok = vktest::Join(dir, "ok.dat");
  ASSERT_TRUE(vktest::WriteFile(ok, "old"));
  ASSERT_TRUE(w.Save(ok));
  std::string got;
  ASSERT_TRUE(vktest::ReadFile(ok, got));
  EXPECT_EQ(got, w.Bytes());
  EXPECT_FALSE(plat::Path_IsFile(vk::PrefFile_TempPath(ok)));
  vk::PrefReader r;
  ASSERT_TRUE(r.Open(ok));
  r.SelectGroup("g");
  EXPECT_EQ(r.ReadLong("k", 0), 1);

  // prepare sets up the obstacle before Save is tried. It is a plain function pointer, so its
  // lambdas capture nothing and get the path as an argument. A failed ASSERT inside one leaves the
  // lambda, not the test.
  struct Case {
    const char* name;
    std::string path;
    void (*prepare)(const std::string& path);
  };
  const Case cases[] = {
      {"folder missing", vktest::Join(vktest::Join(dir, "missing"), "x.dat"), [](const std::string&) {}},
      {"temporary name taken by a folder", vktest::Join(dir, "blocked.dat"),
       [](const std::string& p) {
         ASSERT_TRUE(vktest::WriteFile(p, "old"));
         ASSERT_TRUE(plat::Dir_Create(vk::PrefFile_TempPath(p)));
         // With a file inside, the folder can't be removed as an empty one to make room for the
         // temporary file.
         ASSERT_TRUE(vktest::WriteFile(vktest::Join(vk::PrefFile_TempPath(p), "inside"), "x"));
       }},
      {"target is a folder", vktest::Join(dir, "target.dat"),
       [](const std::string& p) {
         ASSERT_TRUE(plat::Dir_Create(p));
         ASSERT_TRUE(vktest::WriteFile(vktest::Join(p, "inside"), "old"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(c.path);
    EXPECT_FALSE(w.Save(c.path));
    if (plat::Path_IsFile(c.path)) {
      ASSERT_TRUE(vktest::ReadFile(c.path, got));
      EXPECT_EQ(got, "old");
    }
    // A failed Save must not leave its temporary file behind, even when the obstacle is the target
    // itself.
    EXPECT_FALSE(plat::Path_IsFile(vk::PrefFile_TempPath(c.path)));
  }
  EXPECT_FALSE(plat::Path_IsFile(vktest::Join(vktest::Join(dir, "missing"), "x.dat")));
  EXPECT_TRUE(plat::Path_IsDir(vktest::Join(dir, "target.dat")));
  ASSERT_TRUE(vktest::ReadFile(vktest::Join(vktest::Join(dir, "target.dat"), "inside"), got));
  EXPECT_EQ(got, "old");

  vk::PrefReader missing;
  EXPECT_FALSE(missing.Open(vktest::Join(dir, "none.dat")));
  // After a failed Open not even the unnamed group can be selected, and lookups give the default.
  EXPECT_FALSE(missing.SelectGroup(""));
  EXPECT_EQ(missing.ReadLong("K", 9), 9);
}

}  // namespace
