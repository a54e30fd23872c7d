/*
 * Checks the entries of the torrent row menu as plain data, without opening a window. Render
 * flattens an entry list into indented text, so that a whole menu can be compared with a list of
 * strings; other checks pick single entries by index. The fixture's List puts records into the
 * global Torrents list, which the label collector and TorrentMenu_ReadRow read. TorrentMenu_Items
 * gets the row's label, its state and the known labels as arguments, so its tests list no records.
 * TearDown empties the shared list so that no row reaches the next test.
 */
#include "gui/model/TorrentMenu.h"

#include <gtest/gtest.h>

#include "core/Torrent.h"
#include "tests/TorrentFixture.h"

namespace {
using namespace vk;

// The menu as one line per entry: "id text [flags]", submenus indented.
std::vector<std::string> Render(const std::vector<TorrentMenuItem>& items) {
  std::vector<std::string> out;
  std::string indent;
  for (const TorrentMenuItem& e : items) {
    switch (e.Kind) {
      case MenuKind::Bar: out.push_back(indent + "-"); break;
      case MenuKind::SubMenu:
        out.push_back(indent + "{" + e.Text);
        indent += "  ";
        break;
      case MenuKind::EndSubMenu:
        // The indent shrinks before the brace is pushed, so the brace lines up with its opening
        // line. An end entry needs an earlier submenu entry, whose two spaces it takes off.
        indent.resize(indent.size() - 2);
        out.push_back(indent + "}");
        break;
      default: {
        std::string line = indent + std::to_string(e.Id) + " " + e.Text;
        if (!e.Enabled) line += " [off]";
        if (e.Checked) line += " [v]";
        if (e.Default) line += " [bold]";
        out.push_back(line);
      }
    }
  }
  return out;
}

struct TorrentMenuTest : ::testing::Test {
  vktest::FakeNeighbours fake;
  void SetUp() override { vktest::ResetTorrentList(fake, ""); }
  void TearDown() override { Torrents.Clear(); }
  void List(const std::string& label, uint8_t state = kStateDownloading) {
    TorrentRec& t = Torrents.Items.emplace_back();
    t.Label = label;
    t.State = state;
  }
};

TEST_F(TorrentMenuTest, LabelsInFirstOrderComparedExactly) {
  for (const char* l : {"a", "", "A", "a", "фильмы", "A"}) List(l);
  // The old entry shows that the collector replaces the list instead of appending to it. Of the
  // six labels the empty one and the repeats drop out, while "a" and "A" stay apart.
  std::list<std::string> labels = {"stale"};
  Controls_CollectTorrentLabels(labels);
  EXPECT_EQ(labels, (std::list<std::string>{"a", "A", "фильмы"}));
  Torrents.Clear();
  Controls_CollectTorrentLabels(labels);
  EXPECT_TRUE(labels.empty());
}

TEST_F(TorrentMenuTest, FullMenuOfADownloadingTorrent) {
  // The row's own label "b" puts the check on id 28, as label ids count up from 27 in list order.
  // The ampersand of "b&c" comes out doubled because a Windows menu takes a single one as the
  // mnemonic mark.
  const auto got = Render(TorrentMenu_Items(kFullRowMenu, "b", kStateDownloading, {"a", "b", "b&c"}, false));
  const std::vector<std::string> want = {
      "21 Открыть папку торрента",
      "-",
      "14 Принудительно [off]",
      "15 Запустить [off]",
      "16 Пауза",
      "17 Стоп",
      "-",
      "{Метка",
      "  25 Новая метка [bold]",
      "  26 Удалить метку",
      "  -",
      "  27 a",
      "  28 b [v]",
      "  29 b&&c",
      "}",
      "-",
      "24 Ограничение скорости",
      "{Удалить",
      "  18 Торрент из списка",
      "  22 Торрент и файлы",
      "}",
      "-",
      "23 Обновить трекер",
  };
  EXPECT_EQ(got, want);
}

TEST_F(TorrentMenuTest, StateItemsAndTheUsbSubmenu) {
  struct Case {
    uint8_t state;
    std::array<bool, 4> on;
  } cases[] = {
      {kStateAdding, {true, false, false, false}},     {kStateDownloading, {false, false, true, true}},
      {kStateSeeding, {false, false, true, true}},     {kStatePaused, {true, true, false, true}},
      {kStateStopped, {true, true, false, false}},     {kStateError, {true, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.state));
    EXPECT_EQ(TorrentMenu_StateItems(c.state), c.on);
    const auto items = TorrentMenu_Items(kFullRowMenu, "", c.state, {}, false);
    // Entries 0 and 1 are the folder command and a bar, so 2 to 5 are the four state commands, in
    // the order of the flags.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(items[static_cast<size_t>(2 + i)].Enabled, c.on[static_cast<size_t>(i)]);
  }
  // A USB display adds "Дополнительно" just before "Обновить трекер".
  const auto got = Render(TorrentMenu_Items(kFullRowMenu, "", kStatePaused, {}, true));
  const std::vector<std::string> tail(got.end() - 5, got.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"-", "{Дополнительно", "  103 Активная строка в UsbDevice", "}",
                                            "23 Обновить трекер"}));
  // No labels: no bar after "Удалить метку".
  const auto plain = Render(TorrentMenu_Items(kFullRowMenu, "", kStatePaused, {}, false));
  EXPECT_EQ(plain[9], "  26 Удалить метку");
  EXPECT_EQ(plain[10], "}");
}

TEST_F(TorrentMenuTest, LabelMenuIsFlatWithAtMost49Labels) {
  std::list<std::string> labels;
  for (int i = 0; i < 60; ++i) labels.push_back("m" + std::to_string(i));
  const auto items = TorrentMenu_Items(kLabelMenu, "m48", kStatePaused, labels, true);
  const auto got = Render(items);
  // Two commands and a bar, then 49 of the 60 labels, which makes the last id 27 + 48 = 75. The
  // USB flag is on here, yet it adds nothing to this menu.
  ASSERT_EQ(got.size(), 3u + 49u);
  EXPECT_EQ(got[0], "25 Новая метка [bold]");
  EXPECT_EQ(got[1], "26 Удалить метку");
  EXPECT_EQ(got[2], "-");
  EXPECT_EQ(got[3], "27 m0");
  EXPECT_EQ(got.back(), "75 m48 [v]");
  // The own label past the 49th is not checked; no own label: nothing is.
  for (const char* own : {"m55", ""}) {
    for (const TorrentMenuItem& e : TorrentMenu_Items(kLabelMenu, own, 0, labels, false)) EXPECT_FALSE(e.Checked);
  }
  const auto dup = TorrentMenu_Items(kLabelMenu, "x", 0, {"x", "x"}, false);
  EXPECT_TRUE(dup[3].Checked);
  EXPECT_FALSE(dup[4].Checked);  // only the first equal item
}

TEST_F(TorrentMenuTest, RowLabelAndState) {
  List("a", kStatePaused);
  List("", kStateSeeding);
  std::string label;
  uint8_t state = 9;
  TorrentMenu_ReadRow(0, label, state);
  EXPECT_EQ(label, "a");
  EXPECT_EQ(state, kStatePaused);
  TorrentMenu_ReadRow(1, label, state);
  EXPECT_EQ(label, "");
  EXPECT_EQ(state, kStateSeeding);
  // Two rows are listed, so 2 is the first index past the end. The label is set to "x" beforehand
  // to show that a bad row clears the outputs instead of leaving them alone.
  for (int64_t row : {2, -1}) {
    label = "x";
    TorrentMenu_ReadRow(row, label, state);
    EXPECT_EQ(label, "");
    EXPECT_EQ(state, 0);
  }
}

}  // namespace
