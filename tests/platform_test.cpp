/*
 * Checks the platform layer's digests, text conversion and file calls against results known
 * beforehand. The digest test runs each input both in one call and in pieces, so the two ways must
 * agree. The file test works in a scratch folder from the test helpers and depends on its order,
 * since later steps replace and delete what earlier ones wrote.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/digest.h"
#include "platform/file.h"
#include "platform/text.h"
#include "tests/test_util.h"

namespace {

TEST(Digest, KnownVectors) {
  struct Case { std::string in, sha1, md5; };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f", "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 8));
    EXPECT_EQ(plat::Sha1Hex(c.in.data(), c.in.size()), c.sha1);
    plat::Md5Digest m = plat::Md5(c.in.data(), c.in.size());
    EXPECT_EQ(plat::HexLower(m.data(), m.size()), c.md5);
    plat::Hasher h(plat::Hasher::kSha1);
    // The million-byte input makes 244 full pieces and one of 576 bytes. The empty input makes no
    // Update call at all, so finishing an unused hasher has to work too.
    for (size_t i = 0; i < c.in.size(); i += 4096) h.Update(c.in.data() + i, std::min<size_t>(4096, c.in.size() - i));
    EXPECT_EQ(h.FinishHex(), c.sha1);
  }
  // 0xCBF43926 is the standard CRC-32 check value for these nine digits.
  EXPECT_EQ(plat::Crc32(0, "123456789", 9), 0xCBF43926u);
}

TEST(Text, AnsiIsCodePage1251) {
  const std::string ansi = "\xcf\xf0\xe8\xe2\xe5\xf2";  // "Привет" in 1251
  EXPECT_EQ(plat::Text_AnsiToUtf8(ansi), "Привет");
  EXPECT_EQ(plat::Text_Utf8ToAnsi("Привет"), ansi);
}

TEST(Files, WriteListReplaceDelete) {
  std::string dir = vktest::ScratchDir("platform_files");
  std::string a = vktest::Join(dir, "файл.txt"), b = vktest::Join(dir, "b.txt");
  ASSERT_TRUE(vktest::WriteFile(a, "hello"));
  ASSERT_TRUE(vktest::WriteFile(b, "old"));
  ASSERT_TRUE(plat::Dir_Create(vktest::Join(dir, "sub")));
  EXPECT_TRUE(plat::Path_IsFile(a));
  EXPECT_TRUE(plat::Path_IsDir(vktest::Join(dir, "sub")));
  EXPECT_EQ(plat::File_GetSize(a), 5);
  // A folder has no file size and gives -1, which keeps it apart from an empty file.
  EXPECT_EQ(plat::File_GetSize(vktest::Join(dir, "sub")), -1);
  std::vector<plat::DirEntry> list;
  ASSERT_TRUE(plat::Dir_List(dir, list));
  ASSERT_EQ(list.size(), 3u);
  for (const auto& e : list) EXPECT_EQ(e.is_dir, e.name == "sub") << e.name;
  // The target already exists, so this covers overwriting. Afterwards b holds the contents of a,
  // and a is gone.
  ASSERT_TRUE(plat::File_Replace(a, b));
  std::string got;
  ASSERT_TRUE(vktest::ReadFile(b, got));
  EXPECT_EQ(got, "hello");
  EXPECT_FALSE(plat::Path_IsFile(a));
  EXPECT_TRUE(plat::File_Delete(b));
  // Deleting a missing file counts as a failure.
  EXPECT_FALSE(plat::File_Delete(b));
  plat::File f;
  EXPECT_FALSE(f.open(vktest::Join(dir, "missing"), plat::OpenMode::Read));
  EXPECT_FALSE(f.open(vktest::Join(dir, "sub"), plat::OpenMode::Read));
}

}  // namespace
