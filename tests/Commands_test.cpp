/*
 * Checks helpers behind the commands for adding torrents and saving the log: which chosen files
 * are taken, the folder part of a path, and the text of a log file. The file cases use real files
 * in a scratch folder, because existence and size decide the result.
 */
#include "gui/model/Commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/misc.h"
#include "tests/test_util.h"

namespace {
using namespace vk;

// The first unusable entry ends the selection instead of being skipped: with {a, empty, c} the
// good file c is not reached.
TEST(Commands, ChosenFilesUpToTheFirstMissingOrEmptyOne) {
  const std::string dir = vktest::ScratchDir("commands_files_to_add");
  const std::string a = vktest::Join(dir, "a.torrent"), empty = vktest::Join(dir, "empty.torrent"),
                    c = vktest::Join(dir, "c.torrent"), missing = vktest::Join(dir, "missing.torrent");
  ASSERT_TRUE(vktest::WriteFile(a, "d8:announce0:e"));
  ASSERT_TRUE(vktest::WriteFile(empty, ""));
  ASSERT_TRUE(vktest::WriteFile(c, "x"));
  struct Case {
    std::vector<std::string> chosen;
    std::vector<std::string> added;
  } cases[] = {
      {{a, empty, c}, {a}},
      {{a, c}, {a, c}},
      {{missing, a}, {}},
      {{a, "", c}, {a}},
      {{dir, a}, {}},  // a folder is no file
      {{}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.chosen.size());
    EXPECT_EQ(Commands_FilesToAdd(k.chosen), k.added);
  }
}

TEST(Commands, FolderPart) {
  // The trailing backslash is kept, so a file name can be appended directly.
  EXPECT_EQ(Path_FolderPart("C:\\Загрузки\\a.torrent"), "C:\\Загрузки\\");
  EXPECT_EQ(Path_FolderPart("C:\\a.torrent"), "C:\\");
  EXPECT_EQ(Path_FolderPart("a.torrent"), "");
}

TEST(Commands, SavedLogText) {
  const std::string bom = "\xEF\xBB\xBF";
  // Rows are trimmed and each ends in CR LF. A blank row remains as an empty line, and the byte
  // order mark is there even without rows.
  struct Case {
    std::vector<std::string> rows;
    std::string text;
  } cases[] = {
      {{}, bom},
      {{" [01/02/2024  10:00:00] —  Старт "}, bom + "[01/02/2024  10:00:00] —  Старт\r\n"},
      {{"a", "   ", "\tb\t"}, bom + "a\r\n\r\nb\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows.size());
    EXPECT_EQ(Commands_LogFileText(c.rows), c.text);
  }
  const struct {
    const char* in;
    const char* out;
  } trims[] = {{"  a b  ", "a b"}, {"a", "a"}, {"   ", ""}, {"", ""}, {"\tx \t", "x"}};
  for (const auto& t : trims) {
    SCOPED_TRACE(t.in);
    EXPECT_EQ(Commands_TrimBlanks(t.in), t.out);
  }
}

}  // namespace
