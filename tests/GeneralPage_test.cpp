/*
 * Checks the texts and the two piece bars that the general page shows for a torrent. A TorrentRec
 * is first turned into a GeneralSnapshotRec, and texts and bars are made from that snapshot, so a
 * test that edits the torrent takes a new snapshot before it looks again. The bar updates also
 * share a PieceBarsState that remembers what was drawn last, which makes the order of those calls
 * matter.
 */
#include "gui/model/GeneralPage.h"

#include <gtest/gtest.h>

#include <map>

#include "core/misc.h"

namespace {
using namespace vk;

// The numbers fit together: 40 pieces of 256 KiB make the total of 10 MiB, half of it present. The
// piece bits deliberately disagree with the bytes, since 12 pieces would be 3 MiB, so a text that
// takes one for the other shows up.
TorrentRec Sample() {
  TorrentRec t;
  t.Meta.InfoHashHex = "0123456789abcdef0123456789abcdef01234567";
  t.Meta.TotalLength = 10 * 1048576;
  t.Meta.PieceLength = 262144;
  t.Meta.Comment = "комментарий";
  t.Meta.Publisher = "pub";
  t.Meta.PublisherUrl = "http://pub.example/";
  t.Meta.CreatedBy = "mktorrent 1.1";
  t.FilesInfo.SavePath = "C:\\Загрузки\\dir\\";
  t.FilesInfo.HaveBytes = 5 * 1048576;
  t.FilesInfo.PieceCount = 40;
  // Forty pieces fill five bytes; 0xFF gives eight of them and 0x0F four.
  t.FilesInfo.Map.HaveBits = {0xFF, 0x0F, 0, 0, 0, 0xFF};  // 12 present; the last byte is spare
  t.Swarm.AvailBits = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  t.Stats.Availability = 1.5f;
  t.Stats.Downloaded = 3 * 1048576 + 512 * 1024;
  t.Stats.Uploaded = 1000;  // above 999: in КБ
  t.Stats.DownLimit = 0;
  t.Stats.UpLimit = 51200;
  t.Stats.Wasted = 16384;
  t.Stats.Eta = 3700;
  t.Stats.Ratio = 0.25f;
  t.Stats.SeedsActive = 2;
  t.Stats.PeersActive = 1;
  t.Stats.DownSpeed = 1;  // replaced by the torrent's rates
  t.DownRate = 204800;
  t.UpRate = 0;
  t.State = kStateDownloading;
  t.AddedDate = 0;
  t.ActiveSeconds = 90061;
  return t;
}

// The map is keyed by control number, so comparing maps catches a missing or extra control as well
// as a wrong text. A control listed twice would keep its last text.
std::map<int, std::string> TextsOf(const GeneralSnapshotRec* s, uint8_t data, uint8_t pause_all = 0) {
  std::map<int, std::string> m;
  for (const PageText& p : GeneralPage_Texts(s, data, pause_all)) m[p.Control] = p.Text;
  return m;
}

TEST(GeneralPage, EveryValueText) {
  TorrentRec t = Sample();
  GeneralSnapshotRec s;
  OutGui_SnapshotGeneralInfo(&s, t);
  // The rate comes from DownRate; 204800 / 1024 gives the 200 КБ/c expected below.
  EXPECT_EQ(s.Stats.DownSpeed, 204800);
  EXPECT_FLOAT_EQ(s.PercentDone, 50.0f);
  // The expected date goes through the same formatter, so the test checks where the date appears
  // and not how it is formatted.
  const std::string date = Date_Format("%dd.%mm.%yyyy  %hh:%ii", 0);
  // Times keep their two largest units: 90061 seconds is 1 day, 1 hour, 1 minute and 1 second, and
  // 3700 seconds is 1 hour, 1 minute and 40 seconds. Sizes divide by 1024, so 1000 bytes become
  // 0.98 КБ.
  const std::map<int, std::string> want = {
      {17, "1.50"},
      {18, "50 %"},
      {43, "1 дн. 1 ч. "},
      {44, "3.5 МБ"},
      {45, "200 КБ/c"},
      {46, "∞"},
      {47, "Загружается"},
      {48, "1 ч. 1 мин. "},
      {49, "0.98 КБ"},
      {50, "0 Б/c"},
      {51, "50 КБ/c"},
      {52, "16 КБ"},
      {53, "2"},
      {54, "1"},
      {55, "0.250"},
      {56, "C:\\Загрузки\\dir\\"},
      {57, "10 МБ (5 МБ присутствует)"},
      {58, "40 x 256 КБ (12 присутствует)"},
      {59, date + "    программой 'mktorrent 1.1'"},
      {60, "0123456789ABCDEF0123456789ABCDEF01234567"},
      {61, "комментарий"},
      {62, "pub"},
      {63, "http://pub.example/"},
  };
  EXPECT_EQ(TextsOf(&s, 1), want);
  // The third argument replaces the state text, although the torrent's own state is still
  // downloading.
  EXPECT_EQ(TextsOf(&s, 1, 1)[47], "Пауза (All)");

  // Edge values: no limit below 1, no time left at 0, no creator.
  t.Stats.DownLimit = -1;
  t.Stats.Eta = 0;
  t.Meta.CreatedBy.clear();
  t.FilesInfo.HaveBytes = 0;
  t.Stats.Availability = 1;
  OutGui_SnapshotGeneralInfo(&s, t);
  std::map<int, std::string> m = TextsOf(&s, 1);
  EXPECT_EQ(m[46], "∞");
  EXPECT_EQ(m[48], "");
  EXPECT_EQ(m[59], date);
  EXPECT_EQ(m[18], "0 %");
  EXPECT_EQ(m[17], "1.00");
  t.FilesInfo.HaveBytes = 3 * 1048576;  // 30 %
  OutGui_SnapshotGeneralInfo(&s, t);
  EXPECT_EQ(TextsOf(&s, 1)[18], "30 %");
  t.FilesInfo.HaveBytes = 1;
  OutGui_SnapshotGeneralInfo(&s, t);
  EXPECT_EQ(TextsOf(&s, 1)[18], "0 %") << "0.0000095 to two decimals";

  // No torrent: every value empty.
  for (const auto& [control, text] : TextsOf(nullptr, 1)) EXPECT_EQ(text, "") << control;
  // A data argument of 0 empties the texts even when a filled snapshot is passed.
  for (const auto& [control, text] : TextsOf(&s, 0)) EXPECT_EQ(text, "") << control;
  // All 23 controls are still listed without a torrent, so a caller that applies the list clears
  // the old values.
  EXPECT_EQ(TextsOf(nullptr, 0).size(), 23u);
  OutGui_SnapshotGeneralInfo(nullptr, t);  // does nothing
  EXPECT_TRUE(GeneralPage_IsLink(56));
  EXPECT_TRUE(GeneralPage_IsLink(63));
  EXPECT_FALSE(GeneralPage_IsLink(57));
}

// The result stays between 0 and 1000: a negative count gives 0 and a count above the total gives
// 1000. One of three is 333.3 and gives 333. With a total of 0 there is nothing to divide by, and
// one byte present counts as complete.
TEST(GeneralPage, DownloadedPerMille) {
  EXPECT_EQ(GeneralPage_DonePerMille(0, 100), 0);
  EXPECT_EQ(GeneralPage_DonePerMille(-5, 100), 0);
  EXPECT_EQ(GeneralPage_DonePerMille(150, 100), 1000) << "more present than total";
  EXPECT_EQ(GeneralPage_DonePerMille(100, 100), 1000);
  EXPECT_EQ(GeneralPage_DonePerMille(50, 100), 500);
  EXPECT_EQ(GeneralPage_DonePerMille(1, 3), 333);
  EXPECT_EQ(GeneralPage_DonePerMille(1, 0), 1000);
}

// One PieceBarsState goes through a series of updates, each relying on what the one before left
// behind. A bar is 138 pixels narrower than its panel: 438 gives 300 and 638 gives 500.
TEST(GeneralPage, BarsRedrawOnlyWhatChanged) {
  TorrentRec t = Sample();
  GeneralSnapshotRec s;
  OutGui_SnapshotGeneralInfo(&s, t);
  PieceBarsState st;
  // The empty bars of the window's construction.
  PieceBarsUpdate u = OutGui_UpdatePieceBars(st, 438, nullptr, 1, 0);
  ASSERT_TRUE(u.Done);
  ASSERT_TRUE(u.Avail);
  EXPECT_EQ(u.DoneImage.Width, 300);
  EXPECT_EQ(u.DoneImage.Height, kBarHeight);
  EXPECT_EQ(st.BarWidthDrawn, 300);
  // A torrent: both drawn; the same bits again: nothing.
  u = OutGui_UpdatePieceBars(st, 438, &s, 0, 1);
  EXPECT_TRUE(u.Done);
  EXPECT_TRUE(u.Avail);
  EXPECT_EQ(u.AvailImage.At(1, 1), kPieceGreen);
  EXPECT_EQ(u.DoneImage.At(1, 20), kBarProgressStrip);
  u = OutGui_UpdatePieceBars(st, 438, &s, 0, 1);
  EXPECT_FALSE(u.Done);
  EXPECT_FALSE(u.Avail);
  // A change in the spare byte alone changes nothing; a piece does.
  s.HaveBits.back() = 0x11;
  EXPECT_FALSE(OutGui_UpdatePieceBars(st, 438, &s, 0, 1).Done);
  // The third byte holds pieces 16 to 23, which lie within the 40, so the bar of present pieces is
  // redrawn. The availability bits are as before, so the other bar is left alone.
  s.HaveBits[2] = 1;
  u = OutGui_UpdatePieceBars(st, 438, &s, 0, 1);
  EXPECT_TRUE(u.Done);
  EXPECT_FALSE(u.Avail);
  // A new width redraws both at that width.
  u = OutGui_UpdatePieceBars(st, 638, &s, 2, 1);
  EXPECT_TRUE(u.Done && u.Avail);
  EXPECT_EQ(u.AvailImage.Width, 500);
  // A panel narrower than 139 pixels: the work image stays, the width drawn too.
  u = OutGui_UpdatePieceBars(st, 100, &s, 0, 1);
  EXPECT_EQ(st.BarWidthDrawn, 500);
  EXPECT_EQ(u.AvailImage.Width, 500);
  // Deselected: drawn empty once, then left.
  u = OutGui_UpdatePieceBars(st, 638, nullptr, 0, 0);
  EXPECT_TRUE(u.Done && u.Avail);
  EXPECT_EQ(u.AvailImage.At(5, 5), kBarGrey);
  u = OutGui_UpdatePieceBars(st, 638, nullptr, 0, 0);
  EXPECT_FALSE(u.Done || u.Avail);
  EXPECT_TRUE(OutGui_UpdatePieceBars(st, 638, nullptr, 1, 0).Done) << "an immediate refresh draws them again";
  // No work image and no width: nothing at all.
  PieceBarsState fresh;
  // 120 less 138 leaves no width, and unlike the narrow panel above, this state has no earlier
  // image to keep.
  u = OutGui_UpdatePieceBars(fresh, 120, &s, 1, 1);
  EXPECT_FALSE(u.Done || u.Avail || u.Repaint);
}

// Pink needs one of the first three states together with no active seed and no active peer. A
// single seed or peer brings grey back, and a stopped torrent is grey even with neither.
TEST(GeneralPage, PinkAvailabilityWithoutActivePeers) {
  struct {
    uint8_t state;
    int32_t seeds, peers;
    uint32_t background;
  } cases[] = {
      {kStateDownloading, 0, 0, kBarPink}, {kStateSeeding, 0, 0, kBarPink}, {kStatePaused, 0, 0, kBarPink},
      {kStateStopped, 0, 0, kBarGrey},    {kStateDownloading, 1, 0, kBarGrey}, {kStateSeeding, 0, 3, kBarGrey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.state));
    TorrentRec t = Sample();
    t.State = c.state;
    t.Stats.SeedsActive = c.seeds;
    t.Stats.PeersActive = c.peers;
    // With no piece available nothing is painted over the background, so the pixel at (5, 5) shows
    // its colour.
    t.Swarm.AvailBits.assign(6, 0);
    GeneralSnapshotRec s;
    OutGui_SnapshotGeneralInfo(&s, t);
    PieceBarsState st;
    const PieceBarsUpdate u = OutGui_UpdatePieceBars(st, 438, &s, 1, 1);
    ASSERT_TRUE(u.Avail);
    EXPECT_EQ(u.AvailImage.At(5, 5), c.background);
  }
}

}  // namespace
