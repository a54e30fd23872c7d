/*
 * Checks the main window's texts, toolbar states, saved geometry, column lists, menus and page
 * layout against expected values written out here. Each test calls the model functions directly
 * and keeps its data in locals, so the tests can run in any order. Where one rule has several
 * cases, a loop walks them and a trace or the item's id tells which one failed. The checks are all
 * EXPECT, so one mismatch does not hide those after it.
 */
#include "gui/model/WindowTables.h"

#include <gtest/gtest.h>

#include <set>

#include "core/misc.h"

namespace {
using namespace vk;

TEST(WindowTables, InformationTexts) {
  EXPECT_EQ(About_Title(), "О программе Vorlik 1.4.4.22 x64 ");
  std::string history = VersionHistory_Text();
  EXPECT_EQ(Text_CharCount(history), 944u);
  // With a start position of 0, rfind can match only at the very beginning, so this is a
  // starts-with test.
  EXPECT_EQ(history.rfind("Версия 1.4.4\t(8.12.2012).\r\n\tДобавлено:\r\n\tОбмен пирами.", 0), 0u);
  EXPECT_NE(history.find("\tПоиск торрентов.\r\n\r\n\r\nВерсия 1.4.3\t(20.10.2012).\r\n"), std::string::npos);
  EXPECT_NE(history.find("\tИнструмент \"Hash View\".\r\n"), std::string::npos);
  EXPECT_NE(history.find("пиров.\r\n\t\r\n\tДопустимый"), std::string::npos);  // an item line that is a tab alone
  EXPECT_EQ(history.substr(history.size() - std::string("версия.").size()), "версия.");  // no line end after the last line
  EXPECT_EQ(history.find("\n\n"), std::string::npos);                          // every line end is CR LF
  EXPECT_EQ(Text_CharCount(Donation_Text()), 377u);
  EXPECT_EQ(Donation_SystemText(), std::string("Система ") + kPaymentSystem + ":");
}

// A row of -1 gives all zeros even in state 1, while each case with a row keeps delete at 1. State
// 9 shows the third value, -1, which is distinct from both 0 and 1.
TEST(WindowTables, ToolbarButtonStates) {
  struct Case {
    int64_t row;
    uint8_t state;
    std::array<int8_t, 4> want;  // start, pause, stop, delete
  } cases[] = {
      {-1, 1, {0, 0, 0, 0}}, {0, 0, {0, 0, 0, 1}}, {0, 1, {0, 1, 1, 1}},  {3, 2, {0, 1, 1, 1}},
      {0, 3, {1, 0, 1, 1}},  {0, 4, {1, 0, 0, 1}}, {5, 5, {1, 0, 0, 1}},  {0, 9, {-1, -1, -1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.row) + "/" + std::to_string(c.state));
    EXPECT_EQ(Window_ToolbarButtonStates(c.row, c.state), c.want);
  }
}

TEST(WindowTables, SavedGeometryIsBroughtIntoRange) {
  // A value out of range falls back to a fixed one and is not moved to the nearest limit: a y of
  // -20 stays, but -21 becomes 100, and a height of 1081 on a 1080 desktop becomes 300, not 1080.
  struct Case {
    int16_t x, y, w, h;
    int16_t wx, wy, ww, wh;
  } cases[] = {
      {100, 100, 700, 400, 100, 100, 700, 400},     // a first start's defaults
      {-150, -20, 1920, 1080, -150, -20, 1920, 1080},
      {-250, -21, 3000, 1081, 100, 100, 520, 300},  // off screen, wider and taller than the desktop
      {0, 0, 519, 299, 0, 0, 520, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.w));
    MainWinState mw;
    mw.WinX = c.x;
    mw.WinY = c.y;
    mw.WinW = c.w;
    mw.WinH = c.h;
    MainWin_ClampGeometry(mw, 1920, 1080);
    EXPECT_EQ(mw.WinX, c.wx);
    EXPECT_EQ(mw.WinY, c.wy);
    EXPECT_EQ(mw.WinW, c.ww);
    EXPECT_EQ(mw.WinH, c.wh);
  }
  // 99 turns into 150, not into the accepted minimum of 100.
  EXPECT_EQ(MainWin_ClampSplitter(99), 150);
  EXPECT_EQ(MainWin_ClampSplitter(100), 100);
  EXPECT_EQ(MainWin_ClampSplitter(-5), 150);
  EXPECT_EQ(MainWin_ClampTabPos(7), 0);
  EXPECT_EQ(MainWin_ClampTabPos(-1), 0);
  EXPECT_EQ(MainWin_ClampTabPos(6), 6);
}

TEST(WindowTables, ColumnOrdersAndWidths) {
  const int32_t identity[] = {0, 1, 2, 3, 4};
  const int32_t moved[] = {4, 0, 1, 3, 2};
  // An order must be a permutation of 0 to 4: each index once, none repeated, none outside.
  const int32_t zeros[] = {0, 0, 0, 0, 0};
  const int32_t twice[] = {0, 1, 1, 3, 4};
  const int32_t outside[] = {0, 1, 2, 3, 5};
  const int32_t negative[] = {0, 1, 2, 3, -1};
  EXPECT_TRUE(Columns_IsValidOrder(identity));
  EXPECT_TRUE(Columns_IsValidOrder(moved));
  EXPECT_FALSE(Columns_IsValidOrder(zeros));
  EXPECT_FALSE(Columns_IsValidOrder(twice));
  EXPECT_FALSE(Columns_IsValidOrder(outside));
  EXPECT_FALSE(Columns_IsValidOrder(negative));
  EXPECT_FALSE(Columns_UseSavedWidth(0));
  EXPECT_FALSE(Columns_UseSavedWidth(3));
  EXPECT_TRUE(Columns_UseSavedWidth(4));

  EXPECT_EQ(TorrentListColumns().size(), 14u);
  EXPECT_EQ(TrackerListColumns().size(), 5u);
  EXPECT_EQ(PeerListColumns().size(), 12u);
  EXPECT_EQ(FileListColumns().size(), 8u);
  EXPECT_EQ(PieceListColumns().size(), 6u);
  EXPECT_STREQ(PeerListColumns()[11].Title, "Порт");  // added first, ends last
}

TEST(WindowTables, MenusNameEachCommandOnce) {
  // Only items with a nonzero Id are collected, and the comparison below fixes their order as well
  // as their values.
  std::vector<int> main_ids;
  int titles = 0;
  for (const MenuItemDef& d : MainMenuItems()) {
    if (d.Kind == MenuKind::Title) ++titles;
    if (d.Id) main_ids.push_back(d.Id);
  }
  EXPECT_EQ(titles, 4);
  EXPECT_EQ(main_ids, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));

  // Shared by menus 4 to 10, so an id used in two different popups fails just like one repeated
  // within a menu; only kCmdExit may recur.
  std::set<int> seen;
  for (int menu = 4; menu <= 10; ++menu) {
    int depth = 0;
    for (const MenuItemDef& d : PopupMenuItems(menu)) {
      if (d.Kind == MenuKind::SubMenu) ++depth;
      if (d.Kind == MenuKind::EndSubMenu) --depth;
      // Checked at each item because an end that comes before its start could still balance out to
      // 0 by the end of the menu.
      EXPECT_GE(depth, 0);
      if (d.Id && d.Id != kCmdExit) {
        EXPECT_TRUE(seen.insert(d.Id).second) << d.Id;
      }
    }
    EXPECT_EQ(depth, 0) << menu;
  }
  // 79 to 108 without 103 (the torrent-row menu's own item).
  for (int id = 79; id <= 108; ++id) {
    if (id == 103) continue;
    EXPECT_TRUE(seen.count(id)) << id;
  }
  EXPECT_TRUE(PopupMenuItems(3).empty());
}

TEST(WindowTables, StatusFieldsAndPageSizes) {
  // The third edge, 237, is 75 plus half of the remaining 325, rounded down. At width 10 it stays
  // at 75, so the edges never run backwards in these cases.
  EXPECT_EQ(StatusBar_FieldEdges(400), (std::array<int, 4>{50, 75, 237, -1}));
  EXPECT_EQ(StatusBar_FieldEdges(10), (std::array<int, 4>{50, 75, 75, -1}));

  // A tab control's margins of an empty rectangle: l 4, t 24, b -4.
  RectI margins{4, 24, -4, -4};
  RectI client{0, 0, 600, 300};
  int16_t w = 0, h = 0;
  MainWin_PanelSize(margins, client, w, h);
  EXPECT_EQ(w, 600 - 4 - 2 - 2 + 2);  // right 594 - left 2 + 2
  EXPECT_EQ(h, 300 - 4 - 24);
  // The page comes out as 594 by 272, the same size MainWin_PanelSize gives for these margins, so
  // the two must be changed together.
  RectI page = Tab_PageRect(margins, client);
  EXPECT_EQ(page.Left, 2);
  EXPECT_EQ(page.Top, 24);
  EXPECT_EQ(page.Right - page.Left, 600 - 4 - 2);
  EXPECT_EQ(page.Bottom - page.Top, 300 - 4 - 24);
}

TEST(WindowTables, GeneralPageLayout) {
  std::set<int> ids;
  for (const StaticDef& d : InfoPageFixedControls()) ids.insert(d.Id);
  for (const StaticDef& d : InfoPanelControls()) {
    EXPECT_TRUE(ids.insert(d.Id).second) << d.Id;
    bool header = d.Id == 20 || d.Id == 26;
    EXPECT_EQ(d.Font, header ? 2 : 3) << d.Id;
    bool link = d.Id == 56 || (d.Id >= 60 && d.Id <= 63);
    EXPECT_EQ(d.Kind == StaticKind::Link, link) << d.Id;
  }
  for (int id = 13; id <= 63; ++id) EXPECT_TRUE(ids.count(id)) << id;
  // 13 to 63 is 51 ids; as all of them were found above, this count rules out any id outside that
  // range.
  EXPECT_EQ(ids.size(), 51u);
}

}  // namespace
