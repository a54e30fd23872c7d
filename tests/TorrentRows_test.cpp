/*
 * Pins down what the torrent table shows, cell by cell. The first tests feed plain figures to the
 * text and icon functions and compare the results with tables; apart from the one hook set in
 * StateTexts, they use no shared state. The later ones fill the global torrent list, copy it into
 * rows under its mutex, and join progress figures to rows by info hash. A row thus goes from list
 * to snapshot to cell text, with pause for all passed in separately as a switch.
 */
#include "gui/model/TorrentRows.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>

#include "core/Neighbours.h"
#include "core/Torrent.h"

namespace {
using namespace vk;

// At most two neighbouring units are shown and the rest is cut off, not rounded: 3700 is 1 hour
// and 100 seconds, so it reads 1 hour 1 minute and the last 40 seconds vanish. Texts from hours
// upward end in a space, which the comparison includes. A year counts as 31556926 seconds; one
// second less still reads as 52 weeks and 1 day.
TEST(TorrentRows, DurationTexts) {
  struct {
    int32_t seconds;
    const char* text;
  } cases[] = {
      {-1, "∞"},
      {INT32_MIN, "∞"},
      {0, "0 сек."},
      {59, "59 сек."},
      {60, "1 мин. 0 сек."},
      {3599, "59 мин. 59 сек."},
      {3600, "1 ч. 0 мин. "},
      {3700, "1 ч. 1 мин. "},
      {86399, "23 ч. 59 мин. "},
      {86400, "1 дн. 0 ч. "},
      {90061, "1 дн. 1 ч. "},  // the minute and the second are not shown
      {604799, "6 дн. 23 ч. "},
      {604800, "1 нед. 0 дн. "},
      {31556925, "52 нед. 1 дн. "},
      {31556926, "1 Год 0 нед. "},
      {INT32_MAX, "68 Год 2 нед. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(OutGui_FormatDuration(c.seconds), c.text);
  }
}

TEST(TorrentRows, StateTexts) {
  constexpr uint8_t Q = kFlagQueued, F = kFlagForced;
  struct {
    uint8_t state, flags, pause_all;
    const char* text;
  } cases[] = {
      {0, 0, 0, "Добавление"},
      {1, 0, 0, "Загружается"},
      {1, Q, 0, "В очереди загрузок"},
      {1, F, 0, "Загружается (принудительно)"},
      {1, Q | F, 0, "Загружается (принудительно)"},  // forced is never queued
      {2, 0, 0, "Раздаётся"},
      {2, Q, 0, "В очереди раздач"},
      {2, Q | F, 0, "Раздаётся (принудительно)"},
      {3, F, 0, "Пауза"},
      {4, 0, 0, "Остановлен"},
      {5, 0, 0, "Ошибка."},
      {6, 0, 0, ""},
      // Pause for all touches only the running states.
      {1, Q | F, 1, "Пауза (All)"},
      {2, Q, 1, "Пауза (All)"},
      {0, 0, 1, "Добавление"},
      {3, 0, 1, "Пауза"},
      {4, 0, 1, "Остановлен"},
      {5, 0, 1, "Ошибка."},
  };
  for (const auto& c : cases) {
    // The casts matter: a uint8_t would be streamed as a character, not as a number.
    SCOPED_TRACE(testing::Message() << int(c.state) << "/" << int(c.flags) << "/" << int(c.pause_all));
    EXPECT_EQ(TorrentRow_StateText(c.state, c.flags, c.pause_all), c.text);
  }

  // The public form reads the switch through the torrent model's hook.
  int8_t pause = 1;
  // The lambda holds a reference to the local, so setting pause to 0 below changes the next answer
  // without setting the hook again.
  TorrentEnv.PauseAll = [&] { return pause; };
  EXPECT_EQ(OutGui_GetTorrentStateText(1, 0), "Пауза (All)");
  pause = 0;
  EXPECT_EQ(OutGui_GetTorrentStateText(1, 0), "Загружается");
  // The hook lives in a global and refers to a local of this test, so it must be cleared before
  // the test returns. The check after it shows that an empty hook counts as not paused.
  TorrentEnv.PauseAll = nullptr;
  EXPECT_EQ(OutGui_GetTorrentStateText(2, 0), "Раздаётся");
}

TorrentRowRec SampleRow() {
  TorrentRowRec r;
  r.Name = "Ubuntu & Co — образ";
  r.State = kStateDownloading;
  // The ll suffix makes the product 64-bit; 5 GiB would overflow a 32-bit int.
  r.TotalLength = 5ll * 1024 * 1024 * 1024 + 512ll * 1024 * 1024;  // 5.5 GiB
  r.SeedsActive = 3;
  r.SeedsTotal = 120;
  r.PeersActive = 0;
  r.PeersTotal = 7;
  r.DownRate = 1536;
  // 999 is the last value shown in plain bytes. The unit changes at 1000 although the divisor is
  // 1024, so the 1000 bytes uploaded below read as 0.98 (1000 / 1024).
  r.UpRate = 999;
  r.Eta = 3700;
  r.Uploaded = 1000;
  r.Label = "Фильмы";
  r.Availability = 1.0f;
  r.Ratio = 0.25f;
  r.AddedDate = 1700000000;
  return r;
}

TEST(TorrentRows, CellTextsOfOneRow) {
  const TorrentRowRec r = SampleRow();
  // Indexed by column number, so the order is that of the columns. If kTorrentColumnCount grows, a
  // text must be added here: a short list still compiles and leaves null pointers at its end.
  const std::array<const char*, kTorrentColumnCount> want = {
      "Ubuntu & Co — образ", "Загружается", "5.5 ГБ", "", "3 (120)", "0 (7)", "1.5 КБ/с", "999 Б/с",
      "1 ч. 1 мин. ",        "0.98 КБ",     "Фильмы", "1.000", "0.250", "14.11.2023  22:13",
  };
  for (int c = 0; c < kTorrentColumnCount; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(TorrentRow_CellText(r, c, 0), want[static_cast<size_t>(c)]);
  }
  // One past the last column gives an empty text.
  EXPECT_EQ(TorrentRow_CellText(r, kTorrentColumnCount, 0), "");
}

// The columns whose text depends on the figures, for a table of torrents.
TEST(TorrentRows, CellTextsByFigures) {
  struct Case {
    const char* what;
    uint8_t state;
    int64_t total;
    // A rate of zero or below leaves its cell empty (-5 in the stopped row), while a negative
    // uploaded count reads as ∞.
    int32_t down, up, eta;
    int64_t uploaded;
    float avail, ratio;
    // Seconds since 1970, shown without a time zone shift and with the seconds cut off: 951782400
    // + 86399 is 23:59:59 on a leap day and reads 23:59.
    int32_t added;
    const char* size;
    const char* down_text;
    const char* up_text;
    const char* eta_text;
    const char* uploaded_text;
    const char* avail_text;
    const char* ratio_text;
    const char* added_text;
  } cases[] = {
      {"idle download", 1, 0, 0, 0, -1, 0, 0.0f, 0.0f, 0, "0 Б", "", "", "∞", "0 Б", "0.000", "0.000",
       "01.01.1970  00:00"},
      {"seeding shows a dash whatever the estimate", 2, 1023, 1, 1, 12345, 999, 2.5f, 1.5f, 951782400 + 86399,
       "1 КБ", "1 Б/с", "1 Б/с", "—", "999 Б", "2.500", "1.500", "29.02.2000  23:59"},
      {"stopped without an estimate", 4, 1048576, -5, 0, -1, 1048576, 0.125f, 10.0f, 1700000000, "1 МБ", "", "",
       "∞", "1 МБ", "0.125", "10.000", "14.11.2023  22:13"},
      {"error with a broken estimate", 5, 1099511627776ll, 0, 0, -2, -1, 0.0f, 0.0f, 0, "1 ТБ", "", "", "", "∞",
       "0.000", "0.000", "01.01.1970  00:00"},
      {"fast download", 1, 1000, 999 * 1024, 5 * 1024 * 1024 / 2, 59, 10240000, 3.0f, 0.001f, 86400 * 365,
       "0.98 КБ", "999 КБ/с", "2.5 МБ/с", "59 сек.", "9.77 МБ", "3.000", "0.001", "01.01.1971  00:00"},
      {"paused keeps its estimate", 3, 2048, 0, 0, 86400, 0, 0.5f, 0.0f, 0, "2 КБ", "", "", "1 дн. 0 ч. ", "0 Б",
       "0.500", "0.000", "01.01.1970  00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh record for each case, so no figure carries over from the one before.
    TorrentRowRec r;
    r.State = c.state;
    r.TotalLength = c.total;
    r.DownRate = c.down;
    r.UpRate = c.up;
    r.Eta = c.eta;
    r.Uploaded = c.uploaded;
    r.Availability = c.avail;
    r.Ratio = c.ratio;
    r.AddedDate = c.added;
    // Columns are given by number here and below, so moving a column means changing these too.
    EXPECT_EQ(TorrentRow_CellText(r, 2, 0), c.size);
    EXPECT_EQ(TorrentRow_CellText(r, 6, 0), c.down_text);
    EXPECT_EQ(TorrentRow_CellText(r, 7, 0), c.up_text);
    EXPECT_EQ(TorrentRow_CellText(r, 8, 0), c.eta_text);
    EXPECT_EQ(TorrentRow_CellText(r, 9, 0), c.uploaded_text);
    EXPECT_EQ(TorrentRow_CellText(r, 11, 0), c.avail_text);
    EXPECT_EQ(TorrentRow_CellText(r, 12, 0), c.ratio_text);
    EXPECT_EQ(TorrentRow_CellText(r, 13, 0), c.added_text);
  }
  // The state column follows pause for all; the others do not.
  TorrentRowRec r = SampleRow();
  EXPECT_EQ(TorrentRow_CellText(r, 1, 1), "Пауза (All)");
  EXPECT_EQ(TorrentRow_CellText(r, 6, 1), "1.5 КБ/с");
}

// Downloading and seeding each have a second code, one higher, for any nonzero failed value: 19
// becomes 20 for both 1 and 2. Pause for all turns both states into 23 and overrides failed, but
// adding, stopped and error keep their own codes.
TEST(TorrentRows, IconCodes) {
  struct {
    uint8_t state, failed, pause_all;
    int code;
  } cases[] = {
      {0, 0, 0, 26}, {0, 1, 1, 26}, {1, 0, 0, 19}, {1, 1, 0, 20}, {1, 2, 0, 20}, {2, 0, 0, 21},
      {2, 1, 0, 22}, {3, 0, 0, 23}, {3, 1, 1, 23}, {4, 0, 1, 24}, {5, 1, 1, 25}, {1, 1, 1, 23},
      {2, 0, 1, 23}, {6, 0, 0, -1}, {6, 0, 1, 23},  // an unknown state reads as paused only under pause for all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.state) << "/" << int(c.failed) << "/" << int(c.pause_all));
    EXPECT_EQ(TorrentRow_IconCode(c.state, c.failed, c.pause_all), c.code);
  }
}

// The reverse lookup: the code is 19 plus the number of the slot that holds the image. Image 7
// sits in slot 3 and gives 22; image 0 sits in slot 4 and gives 23. Only the first eight slots
// count, so image 11 in slot 10 gives -1.
TEST(TorrentRows, IconOfImage) {
  // Slots 0..7 hold the state icons (here out of order), 8 and 9 none.
  int32_t slots[130];
  for (int32_t& s : slots) s = -1;
  const int32_t images[8] = {4, 5, 6, 7, 0, 1, 2, 3};
  for (int s = 0; s < 8; ++s) slots[s] = images[s];
  slots[10] = 11;  // a flag slot is not read
  struct {
    int32_t image;
    int code;
  } cases[] = {{4, 19}, {7, 22}, {0, 23}, {3, 26}, {-1, -1}, {-2, -1}, {8, -1}, {9, -1}, {10, -1}, {11, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(TorrentRow_IconOfImage(c.image, slots, 130), c.code);
  }
  // The first slot wins when two hold the same index.
  slots[5] = 4;
  // Slots 0 and 5 both hold 4 now; a search from the end would give 24.
  EXPECT_EQ(TorrentRow_IconOfImage(4, slots, 130), 19);
  // A missing slot (the image pack failed) is never matched.
  for (int32_t& s : slots) s = -1;
  EXPECT_EQ(TorrentRow_IconOfImage(0, slots, 130), -1);
}

class TorrentRowsList : public ::testing::Test {
 protected:
  // The list is global, so it is emptied after each test. The test body's own lock is already
  // released when this runs.
  void TearDown() override {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    Torrents.Clear();
  }
  // Call with TorrentListMutex held, as the list is changed without locking here. The caller may
  // keep the reference across later calls, so Items must not move its elements when it grows.
  TorrentRec& Add(const std::string& key, const std::string& name) {
    TorrentRec& t = Torrents.Items.emplace_back();
    t.Meta.InfoHashHex = key;
    t.Name = name;
    return t;
  }
};

TEST_F(TorrentRowsList, SnapshotCopiesEveryFieldInListOrder) {
  std::lock_guard<Mutex> lock(TorrentListMutex);
  TorrentRec& a = Add(std::string(40, 'a'), "A");
  a.State = kStateSeeding;
  a.Flags = kFlagQueued;
  a.Meta.TotalLength = 123456789012ll;
  a.Stats.SeedsActive = 1;
  a.Stats.SeedsTotal = 2;
  a.Stats.PeersActive = 3;
  a.Stats.PeersTotal = 4;
  a.DownRate = 5;
  a.UpRate = 6;
  // The speeds in Stats differ from DownRate and UpRate on purpose, so the checks can tell which
  // pair a snapshot took: 5 and 6 for the whole list, 50 and 60 for a single row.
  a.Stats.DownSpeed = 50;
  a.Stats.UpSpeed = 60;
  a.Stats.Eta = 7;
  a.Stats.Uploaded = 8;
  a.Label = "L";
  a.Stats.Availability = 1.5f;
  a.Stats.Ratio = 2.5f;
  a.AddedDate = 9;
  a.Swarm.TrackersFailed = 1;
  Add(std::string(40, 'b'), "B").State = kStateError;
  auto second = std::next(Torrents.Items.begin());
  // Parked on the second torrent to prove that the snapshot walks the list without moving the
  // shared cursor.
  Torrents.Cursor = second;

  std::list<TorrentRowRec> rows(3);  // emptied first
  OutGui_SnapshotTorrentRows(rows);
  // ASSERT, not EXPECT: front() and back() below need rows to exist.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Torrents.Cursor, second);
  const TorrentRowRec& r = rows.front();
  EXPECT_EQ(r.Name, "A");
  EXPECT_EQ(r.State, kStateSeeding);
  EXPECT_EQ(r.Flags, kFlagQueued);
  EXPECT_EQ(r.TotalLength, 123456789012ll);
  EXPECT_EQ(r.SeedsActive, 1);
  EXPECT_EQ(r.SeedsTotal, 2);
  EXPECT_EQ(r.PeersActive, 3);
  EXPECT_EQ(r.PeersTotal, 4);
  EXPECT_EQ(r.DownRate, 5);
  EXPECT_EQ(r.UpRate, 6);
  EXPECT_EQ(r.Eta, 7);
  EXPECT_EQ(r.Uploaded, 8);
  EXPECT_EQ(r.Label, "L");
  EXPECT_FLOAT_EQ(r.Availability, 1.5f);
  EXPECT_FLOAT_EQ(r.Ratio, 2.5f);
  EXPECT_EQ(r.AddedDate, 9);
  // A snapshot leaves the progress at 0; TorrentRow_FillProgress sets it in a separate step.
  EXPECT_EQ(r.ProgressPerMille, 0);
  EXPECT_EQ(r.InfoHashHex, std::string(40, 'a'));
  EXPECT_EQ(r.IconState, kStateSeeding);
  EXPECT_EQ(r.TrackersFailed, 1);
  EXPECT_EQ(rows.back().Name, "B");
  EXPECT_EQ(rows.back().IconState, kStateError);

  // The single-row form takes the counters' rates and carries no key.
  TorrentRowRec one = TorrentRow_SnapshotOne(a);
  EXPECT_EQ(one.DownRate, 50);
  EXPECT_EQ(one.UpRate, 60);
  EXPECT_EQ(one.InfoHashHex, "");
  EXPECT_EQ(one.Flags, kFlagQueued);
  EXPECT_EQ(TorrentRow_CellText(one, 1, 0), TorrentRow_CellText(r, 1, 0));  // "В очереди раздач" both ways
  EXPECT_EQ(TorrentRow_CellText(one, 1, 0), "В очереди раздач");
}

// Keys match whatever the case of their letters and whatever the order of the two lists: row a
// takes 417 from record A, row B takes 1000 from record b. Record d has no row and changes none of
// the three.
TEST_F(TorrentRowsList, ProgressMatchedByKey) {
  std::list<TorrentRowRec> rows(3);
  auto it = rows.begin();
  (it++)->InfoHashHex = std::string(40, 'a');
  (it++)->InfoHashHex = std::string(40, 'B');
  it->InfoHashHex = std::string(40, 'c');  // no progress record: stays 0
  std::list<ProgressRec> progress = {
      {std::string(40, 'b'), 1000, 0}, {std::string(40, 'd'), 5, 0}, {std::string(40, 'A'), 417, 0}};
  TorrentRow_FillProgress(rows, progress);
  it = rows.begin();
  EXPECT_EQ((it++)->ProgressPerMille, 417);
  EXPECT_EQ((it++)->ProgressPerMille, 1000);
  EXPECT_EQ(it->ProgressPerMille, 0);
}

}  // namespace
