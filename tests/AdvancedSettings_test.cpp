/*
 * Checks the advanced settings rows in three steps: their names and default texts, the parsing of
 * a number from text, and the writing of edited texts back into the global Settings. A row's index
 * ties these together, since names, value texts and stored keys are all looked up by the same
 * position. Tests that touch Settings hold its mutex and first call Settings_Validate(1), so
 * values left by another test don't affect the results.
 */
#include "gui/model/AdvancedSettings.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/Settings.h"

namespace {
using namespace vk;

TEST(AdvancedSettings, RowsShowTheirNamesAndValues) {
  const auto rows = Advanced_Rows();
  // Fatal on purpose: the loop below indexes names, which has 16 entries, by row number.
  ASSERT_EQ(rows.size(), 16u);
  const char* names[] = {"tr_MinInterval",      "tr_Interval",          "piece_ErrSha1DetectPeer",
                         "peer_CurnConnect",    "peer_TimeDisconnect",  "peer_Piece_TimeOut",
                         "peer_MaxRequest",     "peer_MaxRequestBlock", "usbPlug_On",
                         "usbPlug_Torrent_MaskView", "usbPlug_SendDelay", "usbPlug_FindDeviceMsDelay",
                         "usbPlug_PID",         "usbPlug_VID",          "usbPlug_VersionNumber",
                         "usbPlug_Index"};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(rows[i].Name, names[i]);
    // Rows 2 and 8 are the on/off rows, so their value texts are words instead of numbers.
    EXPECT_EQ(rows[i].OnOff, i == 2 || i == 8);
  }
  // Rows 7 and 11 keep their stored keys.
  EXPECT_STREQ(Settings_ExKey(7).Key, "peer_AllMaxRequest");
  EXPECT_STREQ(Settings_ExKey(11).Key, "usbPlug_FindDeviceDelay");

  std::lock_guard<Mutex> lock(Settings.SettingsMutex);
  Settings_Validate(1);
  EXPECT_EQ(Advanced_ValueTexts(Settings),
            (std::vector<std::string>{"600", "600", "Вкл", "400", "120", "90", "20", "400", "Выкл", "63", "2", "800",
                                      "8210", "8194", "2", "0"}));
}

TEST(AdvancedSettings, NumberAtTheStartOfTheValue) {
  // Parsing stops at the first non-digit, so "42abc" gives 42, while " 5" gives 0 because a
  // leading space isn't skipped. Twenty nines are capped at 2147483647, the largest signed 32-bit
  // value.
  const struct {
    const char* text;
    int64_t value;
  } cases[] = {
      {"", 0}, {"abc", 0}, {" 5", 0}, {"42", 42}, {"42abc", 42}, {"007", 7}, {"99999999", 99999999},
      {"99999999999999999999", 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(Advanced_ParseNumber(c.text), c.value) << c.text;
}

TEST(AdvancedSettings, ValuesGoBackThroughTheRangeCheck) {
  std::lock_guard<Mutex> lock(Settings.SettingsMutex);
  Settings_Validate(1);
  std::vector<std::string> v = Advanced_ValueTexts(Settings);
  v[0] = "7200";
  v[1] = "70000";  // too large for the field: outside the range, so the default
  v[2] = "Выкл";
  v[3] = "abc";    // no digit: 0, outside 2..1000
  v[8] = "Вкл";
  v[9] = "256";    // no range: the field's largest
  v[10] = "0";     // outside 1..60
  v[12] = "70000";
  v[15] = "65535";
  Window_ApplyAdvancedSettings(Settings, v);
  // Must follow the apply step: a parsed 0 in row 10 becomes the default 2 here, while 7200 in row
  // 0 is kept.
  Settings_Validate(0);
  EXPECT_EQ(Settings.tr_MinInterval, 7200);
  EXPECT_EQ(Settings.tr_Interval, 600);
  EXPECT_EQ(Settings.piece_ErrSha1DetectPeer, 0);
  EXPECT_EQ(Settings.peer_CurnConnect, 400);
  EXPECT_EQ(Settings.usbPlug_On, 1);
  EXPECT_EQ(Settings.usbPlug_Torrent_MaskView, 255);
  EXPECT_EQ(Settings.usbPlug_SendDelay, 2);
  EXPECT_EQ(Settings.usbPlug_PID, 65535);
  EXPECT_EQ(Settings.usbPlug_Index, 65535);
  // Any text but "Вкл" turns an on/off row off.
  v[8] = "вкл";
  // Row 8 was left at 1 above, so reading 0 shows that this call changed it.
  Window_ApplyAdvancedSettings(Settings, v);
  EXPECT_EQ(Settings.usbPlug_On, 0);
}

}  // namespace
