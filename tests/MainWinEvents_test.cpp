/*
 * Checks the decisions behind two main window events, file drops and wheel turns, without opening
 * a window. Dropped text is first split at line feeds, and of the resulting paths only files
 * holding at least one byte are kept for adding. A wheel turn is routed from the control under the
 * cursor, whether that is the scroll area, and its parent control.
 */
#include "gui/model/MainWinEvents.h"

#include <gtest/gtest.h>

#include "gui/model/WindowTables.h"
#include "platform/file.h"
#include "tests/test_util.h"

namespace {
using namespace vk;

// Splitting drops nothing: n line feeds give n + 1 parts, so "a\n" ends with an empty part and
// empty text gives one empty part. Sorting out unusable parts is left to Drop_AddablePaths.
TEST(MainWinEventsDrop, PathsAreSplitAtLineFeeds) {
  const struct {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"C:\\a.torrent", {"C:\\a.torrent"}},
      {"C:\\a.torrent\nD:\\Загрузки\\b.torrent", {"C:\\a.torrent", "D:\\Загрузки\\b.torrent"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\n", {"a", ""}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Drop_SplitPaths(c.text), c.want);
  }
}

TEST(MainWinEventsDrop, OnlyFilesWithBytesAreAdded) {
  const std::string dir = vktest::ScratchDir("MainWinEventsDrop");
  const std::string a = vktest::Join(dir, "a.torrent"), b = vktest::Join(dir, "b.dat"),
                    empty = vktest::Join(dir, "empty.torrent"), folder = vktest::Join(dir, "sub.torrent");
  ASSERT_TRUE(vktest::WriteFile(a, "d4:infoe"));
  ASSERT_TRUE(vktest::WriteFile(b, "x"));
  ASSERT_TRUE(vktest::WriteFile(empty, ""));
  ASSERT_TRUE(plat::Dir_Create(folder));
  // The double line feed adds an empty path to the mix. b.dat is accepted, so the extension plays
  // no part, and the folder is refused despite its ".torrent" name. The order of the text is kept.
  const std::string text =
      folder + "\n" + a + "\n" + empty + "\n\n" + vktest::Join(dir, "missing.torrent") + "\n" + b;
  const std::vector<std::string> want = {a, b};
  EXPECT_EQ(Drop_AddablePaths(text), want);
  EXPECT_TRUE(Drop_AddablePaths("").empty());
}

TEST(MainWinEventsWheel, RouteByTheWindowUnderTheCursor) {
  // A value of -1 means no known control. Control 57 reaches the scroll area only through its
  // parent, the info panel.
  const struct {
    int under;
    bool area;
    int parent;
    WheelRoute want;
  } cases[] = {
      {kCtlTorrentList, false, kCtlSplitter, WheelRoute::Under},
      {-1, true, -1, WheelRoute::Under},               // the scroll pane itself
      {57, false, kCtlInfoPanel, WheelRoute::ScrollArea},  // a value on the general page's panel
      {kCtlTrackerList, false, kCtlTabs, WheelRoute::Under},
      {kCtlPeerList, false, kCtlTabs, WheelRoute::Under},
      {kCtlFileList, false, kCtlTabs, WheelRoute::Under},
      {kCtlPieceList, false, kCtlTabs, WheelRoute::Under},
      {kCtlLogList, false, kCtlTabs, WheelRoute::Under},
      {-1, false, kCtlTorrentList, WheelRoute::None},  // the torrent list's header
      {kCtlTabs, false, kCtlSplitter, WheelRoute::None},
      {kCtlSearchBox, false, -1, WheelRoute::None},
      {kCtlSpeedPeriod, false, -1, WheelRoute::None},
      {-1, false, -1, WheelRoute::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.under) + "/" + std::to_string(c.parent));
    EXPECT_EQ(Wheel_Route(c.under, c.area, c.parent), c.want);
  }
}

}  // namespace
