/*
 * Runs the USB display module against FakeHid, from single characters and screens up to buttons,
 * discovery, errors and the module's own thread. The fixture points UsbPlugEnv at the fake device,
 * at settings_ and at log_. All but the last two fixture tests set NoThread and call the module's
 * functions themselves, so what happens depends on calls and not on time. UsbPlugState is shared
 * by all tests, so SetUp resets part of it and TearDown shuts the module down before it checks
 * that handles and libraries were released.
 */
#include "usb/model/UsbPlug.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/misc.h"
#include "platform/text.h"
#include "tests/UsbFakeHid.h"
#include "tests/test_util.h"

namespace {

using namespace vk;
using vktest::FakeHid;

// The 32 display codes of a screen as text: ASCII codes as they are, others as \xNN.
std::string Screen(const std::array<uint8_t, kUsbScreenSize>& s) { return std::string(s.begin(), s.end()); }

// Two lines of 16 codes each.
std::string Lines(const std::string& first, const std::string& second) {
  std::string a = first, b = second;
  // Pads with blanks to 16 and cuts anything longer, so an expected line always has the width of
  // the display. Each display code is one byte.
  a.resize(16, ' ');
  b.resize(16, ' ');
  return a + b;
}

// Joins four reports from index first, leaving out byte 0 of each: 4 * 8 = 32 codes. With fewer
// reports the text is shorter and the comparison fails without reading past the end.
std::string ScreenOfReports(const std::vector<std::array<uint8_t, 9>>& w, size_t first) {
  std::string s;
  for (size_t i = first; i < first + 4 && i < w.size(); ++i) s.append(w[i].begin() + 1, w[i].end());
  return s;
}

class UsbPlugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UsbPlugEnv = UsbPlugEnvRec{};
    UsbPlugEnv.Backend = &hid_;
    // Returns a copy made under the lock, because the module thread may ask for the settings while
    // a test changes them through Set.
    UsbPlugEnv.ReadSettings = [this] {
      std::lock_guard<std::mutex> g(m_);
      return settings_;
    };
    UsbPlugEnv.LogList_Append = [this](const std::string& text, int image) {
      // Keeps only what follows the dash and its two blanks, then adds the image number, so a line
      // compares as "text #28". A line without the dash is kept whole.
      const size_t at = text.find("—  ");
      std::lock_guard<std::mutex> g(m_);
      log_.push_back((at == std::string::npos ? text : text.substr(at + std::string("—  ").size())) + " #" +
                     std::to_string(image));
    };
    UsbPlugEnv.ToAnsi = [](std::string_view s) { return plat::Text_Utf8ToAnsi(s); };
    settings_.On = 1;
    settings_.FindDeviceDelay = 100;  // a presence check every second pass
    UsbPlugState.UsbPlug_NumTorrent = 0;
    UsbPlugState.UsbPlugLastButtons = 0;
  }
  void TearDown() override {
    // Must come before the checks and before UsbPlugEnv is reset, because the module closes its
    // handles and unloads through the Backend hook.
    UsbPlug_Shutdown();
    EXPECT_EQ(hid_.OpenHandles(), 0) << "every handle closed";
    EXPECT_EQ(hid_.Loaded(), 0) << "the libraries unloaded";
    UsbPlugEnv = UsbPlugEnvRec{};
  }
  void Set(const std::function<void(UsbPlugSettingsRec&)>& f) {
    std::lock_guard<std::mutex> g(m_);
    f(settings_);
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(m_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> g(m_);
    log_.clear();
  }
  // Started with the passes driven here, the display attached.
  void StartDriven(bool attach = true) {
    UsbPlugEnv.NoThread = true;
    hid_.SetNoWait(true);
    // The ids 8194 and 8210 are the 0x2002 and 0x2012 in the path.
    if (attach) hid_.AddDevice({"\\\\?\\hid#vid_2002&pid_2012#1", 8194, 8210, 2, u"USB LCD"});
    UsbPlug_Start();
    ASSERT_TRUE(UsbPlug_IsRunning());
  }
  void Passes(int n) {
    for (int i = 0; i < n; ++i) UsbPlug_RunPass(pass_);
  }
  // Runs passes until the device is attached and its first screen sent.
  void Attach() {
    // Ten passes bound the loop, so a module that never attaches fails the check below and doesn't
    // hang the test.
    for (int i = 0; i < 10 && !UsbPlug_IsAttached(); ++i) Passes(1);
    ASSERT_TRUE(UsbPlug_IsAttached());
  }
  // The next screen, sent at once as after a button press.
  std::string SendNow() {
    // A counter that has reached SendDelay makes the next UsbPlug_SendScreen send at once and not
    // skip its turn.
    UsbPlugState.UsbPlugSendCounter = settings_.SendDelay;
    // The fake keeps all writes, so the count taken before the call marks where the new screen
    // starts.
    const size_t before = hid_.Writes().size();
    UsbPlug_SendScreen();
    return ScreenOfReports(hid_.Writes(), before);
  }
  std::string LastScreen() {
    const auto w = hid_.Writes();
    // Takes the last four reports as one screen, which holds as long as whole screens were sent.
    return w.size() < 4 ? std::string() : ScreenOfReports(w, w.size() - 4);
  }

  FakeHid hid_;
  std::mutex m_;
  UsbPlugSettingsRec settings_;
  std::vector<std::string> log_;
  int pass_ = 5;
};

// The arguments stand in another order than the record's fields. pm is in thousandths: 456 is
// shown as 45.6%.
UsbPlugRowRec Row(const std::string& name, uint8_t state, int16_t pm, int64_t down, int64_t up) {
  return {name, down, up, pm, state};
}

// --- conversions ----------------------------------------------------------------------

TEST(UsbPlugText, DisplayCodesOfTheAnsiBytes) {
  // Letters of ASCII pass unchanged, while control codes and signs such as { and ~ become blanks.
  // The bytes above 127 are code page 1251: the Cyrillic capital at 192 maps to the Latin A, 0x41.
  const struct {
    uint8_t in, out;
  } cases[] = {{0, 32},     {31, 32},     {32, 32},     {'A', 'A'},   {'z', 'z'},   {'{', 32},   {'|', 32},
               {'~', 32},   {185, 0xCC},  {171, 0xC8},  {187, 0xC9},  {168, 0xA2},  {184, 0xB5}, {190, 32},
               {192, 0x41}, {196, 0xE0},  {207, 0xA8},  {208, 0x50},  {223, 0xB1},  {224, 0x61}, {239, 0xBE},
               {240, 0x70}, {247, 0xC0},  {255, 0xC7}};
  for (const auto& c : cases) EXPECT_EQ(UsbPlug_ToLcdChar(c.in), c.out) << int(c.in);
}

TEST(UsbPlugText, SizeTexts) {
  // The divisor is 1024, but the unit changes at 1000: 999 stays in bytes and 1000 becomes 0.98,
  // rounded to 1KB. Rounding can bring back four digits, as 1023999 gives 1000KB. Zero decimals
  // are dropped, negative sizes show ∞, and TB is the largest unit.
  const struct {
    int64_t bytes;
    int decimals;
    const char* text;
  } cases[] = {{-1, 0, "∞"},          {0, 0, "0B"},          {512, 0, "512B"},         {999, 0, "999B"},
               {1000, 0, "1KB"},      {12288, 0, "12KB"},    {1048576, 0, "1MB"},      {1468006, 0, "1MB"},
               {1468006, 1, "1.4MB"}, {3145728, 1, "3MB"},   {524288, 0, "512KB"},     {1073741824, 0, "1GB"},
               {1099511627776LL, 2, "1TB"},                  {1536LL << 30, 1, "1.5TB"},          {1536LL << 40, 1, "1536TB"},
               {INT64_MAX, 0, "8388608TB"},                  {1023999, 0, "1000KB"},   {5 << 6, 7, "320B"}};
  for (const auto& c : cases) EXPECT_EQ(UsbPlug_FormatSize(c.bytes, c.decimals), c.text) << c.bytes;
}

// --- screens -----------------------------------------------------------------------

TEST(UsbPlugScreen, ScreensOfTheRowsByteForByte) {
  const auto ansi = [](std::string_view s) { return plat::Text_Utf8ToAnsi(s); };
  // State marks for the last column: z for state 1, d for 0, p for 2 and o for 5.
  const std::string z = "\xA4", d = "\xE0", p = "\x50", o = "\x4F";
  const std::string name = "Ubuntu 22.04 desktop";
  // Row -1 gives the start-of-list screen and a row equal to the list size the end-of-list one.
  // The percentage loses its decimal when the two speed texts have more than 9 characters
  // together: 512KB and 128KB make 10, so 45.6% becomes 45%.
  const struct {
    std::vector<UsbPlugRowRec> rows;
    int32_t shown;
    bool number;
    std::string screen;
    bool number_after;
  } cases[] = {
      {{}, 0, true, Lines("\x43\xBE\xB8\x63\x6F\xBA \xBE\x79\x63\xBF", ""), true},
      {{Row(name, 1, 456, 0, 0)}, -1, true, Lines("\x48\x61\xC0\x61\xBB\x6F \x63\xBE\xB8\x63\xBA\x61", ""), true},
      {{Row(name, 1, 456, 0, 0)}, 1, false, Lines("\x4B\x6F\xBD\x65\xE5 \x63\xBE\xB8\x63\xBA\x61", ""), false},
      {{Row("a", 1, 0, 0, 0), Row("b", 1, 0, 0, 0), Row(name, 1, 456, 0, 0)}, 2, true,
       Lines("3 Ubuntu 22.04 d", "45.6% 0B 0B    " + z), false},
      {{Row(name, 1, 456, 0, 0)}, 0, false, Lines("Ubuntu 22.04 des", "45.6% 0B 0B    " + z), false},
      {{Row(name, 1, 456, 1048576, 12288)}, 0, false, Lines("Ubuntu 22.04 des", "45.6% 1MB 12KB " + z), false},
      {{Row(name, 1, 456, 524288, 131072)}, 0, false, Lines("Ubuntu 22.04 des", "45% 512KB 128KB "), false},
      // 4 + 5 characters of speed keep the decimal.
      {{Row("x", 2, 1000, 1048576 * 10, 131072)}, 0, false, Lines("x", "100.0% 10MB 128K"), false},
      {{Row("x", 2, 1000, 1048576 * 100, 131072)}, 0, false, Lines("x", "100% 100MB 128KB"), false},
      {{Row("x", 0, 5, 512, 999)}, 0, false, Lines("x", "0.5% 512B 999B " + d), false},
      {{Row("x", 3, 0, 0, 0)}, 0, false, Lines("x", "0.0% 0B 0B     \xA8"), false},
      {{Row("x", 4, 0, 0, 0)}, 0, false, Lines("x", "0.0% 0B 0B     \x43"), false},
      {{Row("x", 5, 0, 0, 0)}, 0, false, Lines("x", "0.0% 0B 0B     " + o), false},
      {{Row("x", 2, 999, 0, 0)}, 0, false, Lines("x", "99.9% 0B 0B    " + p), false},
      {{Row("x", 9, 0, 0, 0)}, 0, false, Lines("x", "0.0% 0B 0B"), false},
      // Sixteen characters fill the line; the row number 12 leaves 13 of them.
      {{Row("ABCDEFGHIJKLMNOP", 1, 0, 0, 0)}, 0, false, Lines("ABCDEFGHIJKLMNOP", "0.0% 0B 0B     " + z), false},
      {std::vector<UsbPlugRowRec>(11, Row("", 1, 0, 0, 0)), 10, false, Lines("", "0.0% 0B 0B     " + z), false},
      // Cyrillic letters through the code page and the table; unknown ones are blanks.
      {{Row("Фильм «Ёж» №1 {x}", 1, 0, 0, 0)}, 0, false,
       Lines("\xAA\xB8\xBB\xC4\xBC \xC8\xA2\xB6\xC9 \xCC\x31  x ", "0.0% 0B 0B     " + z), false},
      // A name and speed texts far past the screen are cut at its end.
      {{Row(std::string(500, 'N'), 1, 1000, INT64_MAX, INT64_MAX)}, 0, true,
       Lines("1 NNNNNNNNNNNNNN", "100% 8388608TB 8"), false},
  };
  for (const auto& c : cases) {
    // The flag is passed by reference. A row screen prints the number and clears it; the empty,
    // start and end screens leave it as it was.
    bool number = c.number;
    EXPECT_EQ(Screen(UsbPlug_BuildScreen(c.rows, c.shown, number, ansi)), c.screen) << c.shown;
    EXPECT_EQ(number, c.number_after) << c.shown;
  }
  std::vector<UsbPlugRowRec> twelve(12, Row("ABCDEFGHIJKLMNOP", 1, 0, 0, 0));
  bool number = true;
  EXPECT_EQ(Screen(UsbPlug_BuildScreen(twelve, 11, number, ansi)).substr(0, 16), "12 ABCDEFGHIJKLM");
}

// The screens go out as four reports of 9 bytes with byte 0 = 0, in order.
TEST_F(UsbPlugTest, ScreensGoOutAsFourReports) {
  StartDriven();
  Attach();
  Passes(6);  // the first send of the thread's rhythm
  auto w = hid_.Writes();
  // Exactly one screen has gone out by now.
  ASSERT_EQ(w.size(), 4u);
  for (const auto& r : w) EXPECT_EQ(r[0], 0);
  EXPECT_EQ(ScreenOfReports(w, 0), Lines("\x43\xBE\xB8\x63\x6F\xBA \xBE\x79\x63\xBF", ""));

  UsbPlug_SetTorrentList({Row("Ubuntu 22.04 desktop", 1, 456, 1048576, 12288)});
  // Choosing a row turns the row number on for one screen: the first send below starts with "1 "
  // and the second gives that room back to the name.
  UsbPlug_ShowTorrent(0);
  EXPECT_EQ(SendNow(), Lines("1 Ubuntu 22.04 d", "45.6% 1MB 12KB \xA4"));
  EXPECT_EQ(SendNow(), Lines("Ubuntu 22.04 des", "45.6% 1MB 12KB \xA4"));
  // With SendDelay 2 a screen goes out on every third call.
  hid_.ClearWrites();
  for (int i = 0; i < 9; ++i) UsbPlug_SendScreen();
  // Nine calls with every third one sending make 3 screens of 4 reports.
  EXPECT_EQ(hid_.Writes().size(), 12u);
}

TEST_F(UsbPlugTest, ListUpdatesAndScreensSkipWhileTheMutexIsBusy) {
  StartDriven();
  Attach();
  UsbPlug_SetTorrentList({Row("first", 1, 0, 0, 0)});
  {
    // Holds the module's mutex for this block. The list update is dropped and doesn't wait, so the
    // row count is still 1 afterwards.
    vktest::MutexSquatter<std::mutex> busy(UsbPlugState.UsbPlugMutex);
    UsbPlug_SetTorrentList({Row("second", 1, 0, 0, 0), Row("third", 1, 0, 0, 0)});
    const size_t before = hid_.Writes().size();
    UsbPlugState.UsbPlugSendCounter = settings_.SendDelay;
    UsbPlug_SendScreen();
    EXPECT_EQ(hid_.Writes().size(), before) << "nothing sent while busy";
    // A screen that couldn't be built stays due, and the counter isn't reset.
    EXPECT_EQ(UsbPlugState.UsbPlugSendCounter, settings_.SendDelay) << "the next call tries again";
    EXPECT_FALSE(UsbPlug_IsTorrentShown(0)) << "the mask test gives up";
  }
  EXPECT_EQ(UsbPlugState.UsbPlugRowCount.load(), 1);
  // Clears the bit for the row number, so the screen begins with the name itself.
  UsbPlugState.UsbPlugFlags = 0;
  EXPECT_EQ(SendNow().substr(0, 16), Lines("first", "").substr(0, 16));
}

// --- buttons ------------------------------------------------------------------------------

TEST_F(UsbPlugTest, ButtonsStepOncePerPressAndTheMaskSkipsRows) {
  StartDriven();
  Attach();
  // States: 0 seeding, 1 downloading, 2 seeding, 3 paused, 4 seeding.
  UsbPlug_SetTorrentList({Row("r0", 2, 0, 0, 0), Row("r1", 1, 0, 0, 0), Row("r2", 2, 0, 0, 0), Row("r3", 3, 0, 0, 0),
                          Row("r4", 2, 0, 0, 0)});
  UsbPlugState.UsbPlug_NumTorrent = 0;
  // Bit 0 of the second byte steps back and bit 1 steps forward. A step and a screen need a report
  // that differs from the last one, so a held button acts once, and going from 1 to 3 without a
  // release counts as a new press.
  const struct {
    std::vector<uint8_t> report;
    int32_t row;
    bool sent;
  } steps[] = {
      {{0, 2}, 1, true},   {{0, 2}, 1, false},  // held: no repeat
      {{0, 0}, 1, false},  {{0, 2}, 2, true},   {{0, 0}, 2, false}, {{0, 2}, 3, true}, {{0, 0}, 3, false},
      {{0, 2}, 4, true},   {{0, 0}, 4, false},  {{0, 2}, 5, true},  {{0, 0}, 5, false},
      {{0, 2}, 5, true},   // past the last stays "Конец списка"
      {{0, 0}, 5, false},  {{0, 1}, 4, true},   {{0, 3}, 3, true},  // bit 0 wins; 3 differs from 1
      {{0, 0}, 3, false},  {{0, 4}, 3, true},   // neither bit keeps the row
      {{0, 0}, 3, false},  {{0}, 3, false},     // not exactly 2 bytes: ignored
  };
  for (const auto& s : steps) {
    // Emptied per step, so the count below belongs to this report alone: 4 for a screen, 0 for
    // none.
    hid_.ClearWrites();
    hid_.PushInput(s.report);
    UsbPlug_ReadButtons();
    EXPECT_EQ(UsbPlugState.UsbPlug_NumTorrent.load(), s.row) << int(s.report[1]);
    EXPECT_EQ(hid_.Writes().size(), s.sent ? 4u : 0u) << int(s.report[1]) << " -> " << s.row;
  }
  // The first screen after a press shows the row number; past the end "Конец списка".
  hid_.ClearWrites();
  hid_.PushInput({0, 0});
  UsbPlug_ReadButtons();
  hid_.PushInput({0, 1});
  UsbPlug_ReadButtons();
  // The number shown is the row index plus one. The step back went from row 3 to row 2, which is
  // "3 r2".
  EXPECT_EQ(LastScreen().substr(0, 16), "3 r2            ");

  // Seeding only: the steps skip the others.
  Set([](UsbPlugSettingsRec& s) { s.MaskView = 2; });
  // Only r0, r2 and r4 pass the mask. From row 2 a step back skips r1 and lands on 0, then on -1,
  // where it stays. Forward it goes 0, 2, 4 and then 5, the end of the list.
  const struct {
    uint8_t button;
    int32_t row;
  } masked[] = {{1, 0}, {1, -1}, {1, -1}, {2, 0}, {2, 2}, {2, 4}, {2, 5}};
  for (const auto& m : masked) {
    // The release in between makes the next press differ from the last report, even when the same
    // button is pressed twice.
    hid_.PushInput({0, 0});
    UsbPlug_ReadButtons();
    hid_.PushInput({0, m.button});
    UsbPlug_ReadButtons();
    EXPECT_EQ(UsbPlugState.UsbPlug_NumTorrent.load(), m.row) << int(m.button);
  }
  hid_.PushInput({0, 0});
  UsbPlug_ReadButtons();
  hid_.PushInput({0, 1});
  UsbPlug_ReadButtons();
  EXPECT_EQ(LastScreen().substr(0, 16), "5 r4            ");
  // A row chosen through the menu shows even when its state is masked.
  UsbPlug_ShowTorrent(1);
  EXPECT_EQ(SendNow().substr(0, 16), "2 r1            ");
}

TEST_F(UsbPlugTest, EmptyListStaysEmptyWhateverIsPressed) {
  StartDriven();
  Attach();
  const std::string empty = Lines("\x43\xBE\xB8\x63\x6F\xBA \xBE\x79\x63\xBF", "");
  // With no rows the index moves only between -1 and 0, since 0 is already past the end. The
  // screen is the empty-list text at both.
  const struct {
    uint8_t button;
    int32_t row;
  } steps[] = {{1, -1}, {2, 0}, {2, 0}};
  for (const auto& s : steps) {
    hid_.PushInput({0, 0});
    UsbPlug_ReadButtons();
    hid_.PushInput({0, s.button});
    UsbPlug_ReadButtons();
    EXPECT_EQ(UsbPlugState.UsbPlug_NumTorrent.load(), s.row);
    EXPECT_EQ(LastScreen(), empty);
  }
}

// --- discovery ------------------------------------------------------------------------------

TEST_F(UsbPlugTest, DevicesMatchByIdsVersionAndIndex) {
  UsbPlugEnv.NoThread = true;
  hid_.AddDevice({"p0", 8194, 8210, 1, u"old"});
  hid_.AddDevice({"p1", 8194, 8210, 2, u"first"});
  hid_.AddDevice({"p2", 8194, 8211, 2, u"other pid"});
  hid_.AddDevice({"p3", 8195, 8210, 2, u"other vid"});
  // The trailing flags are Present, OpenFails and AttributesFail. This device can be opened but
  // not identified, and the next can't be opened at all.
  hid_.AddDevice({"p4", 8194, 8210, 2, u"no attributes", true, false, true});
  hid_.AddDevice({"p5", 8194, 8210, 2, u"cannot open", true, true});
  hid_.AddDevice({"p6", 8194, 8210, 2, u"second"});
  UsbPlug_Start();
  // The index counts matching devices only: for version 2, p1 is index 0 and p6 is index 1,
  // because p4 and p5 in between are skipped. Version 65535 matches any version, which adds p0 in
  // front.
  const struct {
    uint16_t pid, vid, version, index;
    const char* path;
  } cases[] = {
      {8210, 8194, 2, 0, "p1"},     {8210, 8194, 2, 1, "p6"},     {8210, 8194, 2, 2, ""},
      {8210, 8194, 1, 0, "p0"},     {8210, 8194, 65535, 0, "p0"}, {8210, 8194, 65535, 1, "p1"},
      {8210, 8194, 65535, 2, "p6"}, {8211, 8194, 2, 0, "p2"},     {8210, 8195, 2, 0, "p3"},
      {8210, 8194, 3, 0, ""},
  };
  for (const auto& c : cases) {
    const HidHandle h = UsbPlug_OpenDevice(c.pid, c.vid, c.version, c.index);
    EXPECT_EQ(hid_.PathOf(h), c.path) << c.pid << " " << c.vid << " " << c.version << " " << c.index;
    EXPECT_EQ(UsbPlug_IsDevicePresent(c.pid, c.vid, c.version, c.index), *c.path ? 1 : 0);
    // The returned handle belongs to the caller. Once it is closed, a count of 0 shows that the
    // search closed each device it had opened and rejected.
    if (h) hid_.Close(h);
    EXPECT_EQ(hid_.OpenHandles(), 0) << "every other device closed";
  }
}

TEST_F(UsbPlugTest, AttachAndDetachLogTheProductName) {
  StartDriven(false);
  // Added after the start, so only the periodic check can find it.
  hid_.AddDevice({"p", 8194, 8210, 2, u"Дисплей LCD-1602"});
  // Check every 5th pass with the default 800 ms.
  Set([](UsbPlugSettingsRec& s) { s.FindDeviceDelay = 800; });
  Passes(4);
  EXPECT_FALSE(UsbPlug_IsAttached());
  Passes(1);
  EXPECT_TRUE(UsbPlug_IsAttached());
  EXPECT_EQ(hid_.OpenHandles(), 2) << "a read and a write handle";
  EXPECT_EQ(UsbPlugState.UsbPlugFlags.load() & 1, 1) << "the first screen shows the row number";
  hid_.SetPresent("p", false);
  Passes(5);
  EXPECT_FALSE(UsbPlug_IsAttached());
  EXPECT_EQ(hid_.OpenHandles(), 0);
  // Both device lines carry the product name, so it must be kept until the detach has been logged.
  // It is emptied after that.
  EXPECT_EQ(Log(), (std::vector<std::string>{"Успешная инициализация USB-модуля. #28",
                                             "Подключено USB HID устройство: 'Дисплей LCD-1602'. #28",
                                             "Отключено USB HID устройство: 'Дисплей LCD-1602'. #28"}));
  EXPECT_TRUE(UsbPlugState.UsbPlugProductName.empty());
}

// The product text is read into 126 characters plus a terminator of our own.
TEST_F(UsbPlugTest, ProductStringIsCutAndTerminated) {
  StartDriven(false);
  // Longer than the module's buffer, so the fake fills it without a terminator, and reading on to
  // a zero would run past the end.
  hid_.AddDevice({"p", 8194, 8210, 2, std::u16string(300, u'Ж')});
  Attach();
  EXPECT_EQ(UsbPlugState.UsbPlugProductName, [] {
    std::string s;
    for (int i = 0; i < 126; ++i) s += "Ж";
    return s;
  }());
}

// --- errors ------------------------------------------------------------------------------

TEST_F(UsbPlugTest, ExchangeErrorsTakeTheirPaths) {
  // Codes 31, 0 and 1167 are tolerated in both directions and the module goes on. Code 5 stops it
  // in both, and 1784 does so for a read.
  const struct {
    bool write;
    uint32_t code;
    bool stops;
  } cases[] = {
      {true, 31, false},  {true, 0, false},  {true, 1167, false},  {true, 5, true},  {false, 31, false},
      {false, 0, false},  {false, 1167, false}, {false, 5, true}, {false, 1784, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.write ? "write " : "read ") + std::to_string(c.code));
    // A fresh device set per case starts with no handles and no loads. The module must be shut
    // down before this object goes out of scope, because Backend points to it.
    FakeHid hid;
    UsbPlugEnv.Backend = &hid;
    UsbPlugEnv.NoThread = true;
    hid.SetNoWait(true);
    hid.AddDevice({"p", 8194, 8210, 2, u"LCD"});
    UsbPlug_Start();
    for (int i = 0; i < 10 && !UsbPlug_IsAttached(); ++i) UsbPlug_RunPass(pass_);
    ASSERT_TRUE(UsbPlug_IsAttached());
    // Drops the lines about the start and the attach, so only what the error itself logs is left.
    ClearLog();
    hid.ClearWrites();
    if (c.write) {
      hid.FailWrites({c.code});
      UsbPlugState.UsbPlugSendCounter = settings_.SendDelay;
      UsbPlug_SendScreen();
      EXPECT_EQ(hid.Writes().size(), 0u) << "the rest of the screen is not sent";
    } else {
      hid.PushReadError(c.code);
      UsbPlug_ReadButtons();
    }
    EXPECT_EQ(UsbPlug_IsRunning(), !c.stops);
    if (c.stops) {
      // The failure is logged before the module reports that it has stopped. A tolerated error
      // logs nothing.
      EXPECT_EQ(Log(), (std::vector<std::string>{kMsgUsbExchangeFailed + std::string(" #25"),
                                                 kMsgUsbStopped + std::string(" #28")}));
      EXPECT_FALSE(UsbPlug_IsAttached());
    } else {
      EXPECT_TRUE(Log().empty());
      // A whole screen sets the count back; the module goes on.
      UsbPlugState.UsbPlugSendCounter = settings_.SendDelay;
      UsbPlug_SendScreen();
      EXPECT_EQ(hid.Writes().size(), 4u);
      // Tolerated errors are counted, and one complete screen clears the count, so scattered
      // errors don't add up.
      EXPECT_EQ(UsbPlugState.UsbPlugErrorCount, 0);
    }
    UsbPlug_Shutdown();
    EXPECT_EQ(hid.OpenHandles(), 0);
    EXPECT_EQ(hid.Loaded(), 0);
    UsbPlugEnv.Backend = &hid_;
  }
}

TEST_F(UsbPlugTest, StartFailsWithoutTheLibrariesAndStartsOnlyOnce) {
  UsbPlugEnv.NoThread = true;
  hid_.SetLoadFails(true);
  UsbPlug_Start();
  EXPECT_FALSE(UsbPlug_IsRunning());
  EXPECT_EQ(Log(), (std::vector<std::string>{"Сбой при инициализации USB-модуля. #25", "USB-модуль отключен. #28"}));
  ClearLog();
  hid_.SetLoadFails(false);
  UsbPlug_Start();
  // The second start must do nothing: one load and one log line remain.
  UsbPlug_Start();
  EXPECT_TRUE(UsbPlug_IsRunning());
  EXPECT_EQ(hid_.Loaded(), 1);
  EXPECT_EQ(Log(), (std::vector<std::string>{"Успешная инициализация USB-модуля. #28"}));
  // The settings turn it off and on again, with the shown row back at 0.
  UsbPlugState.UsbPlug_NumTorrent = 7;
  Set([](UsbPlugSettingsRec& s) { s.On = 0; });
  UsbPlug_ApplySetting();
  EXPECT_FALSE(UsbPlug_IsRunning());
  EXPECT_EQ(hid_.Loaded(), 0);
  EXPECT_EQ(UsbPlugState.UsbPlug_NumTorrent.load(), 0);
  Set([](UsbPlugSettingsRec& s) { s.On = 1; });
  UsbPlug_ApplySetting();
  EXPECT_TRUE(UsbPlug_IsRunning());
  // The setting is on and the module already runs, so this call changes nothing. The log keeps
  // three lines: started, switched off, started again.
  UsbPlug_ApplySetting();
  EXPECT_EQ(Log().back(), "Успешная инициализация USB-модуля. #28");
  EXPECT_EQ(Log().size(), 3u);
}

// --- the module thread ------------------------------------------------------------------

TEST_F(UsbPlugTest, ThreadFindsTheDeviceAndStopsAtOnceWhileAReadBlocks) {
  // NoThread keeps its default here, so the module starts its own thread, and from now on the test
  // can only poll for results.
  UsbPlug_Start();
  ASSERT_TRUE(UsbPlug_IsRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(UsbPlug_IsAttached());
  hid_.AddDevice({"p", 8194, 8210, 2, u"LCD"});
  // Attached within a check period; its first screen follows.
  for (int i = 0; i < 3000 && hid_.Writes().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(UsbPlug_IsAttached());
  ASSERT_GE(hid_.Writes().size(), 4u);
  EXPECT_EQ(ScreenOfReports(hid_.Writes(), 0), Lines("\x43\xBE\xB8\x63\x6F\xBA \xBE\x79\x63\xBF", ""));
  // A button press delayed as a real device does: the read waits for it.
  UsbPlug_SetTorrentList({Row("a", 1, 0, 0, 0), Row("b", 1, 0, 0, 0)});
  hid_.PushInput({0, 2}, 150);
  for (int i = 0; i < 3000 && UsbPlugState.UsbPlug_NumTorrent.load() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(UsbPlugState.UsbPlug_NumTorrent.load(), 1);
  // The row number changes before the screen is written, so the screen needs a wait of its own.
  for (int i = 0; i < 3000 && LastScreen().substr(0, 4) != "2 b "; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(LastScreen().substr(0, 4), "2 b ");

  // Nothing comes any more: the read blocks, and a stop ends it at once.
  for (int i = 0; i < 3000 && hid_.ReadsWaiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto t0 = std::chrono::steady_clock::now();
  UsbPlug_Stop();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // At once means without waiting for a report; the bound leaves room for a
  // loaded machine to schedule the thread.
  EXPECT_LT(ms, 2000);
  // Not joinable means that UsbPlug_Stop has joined the thread, so nothing of it runs on after the
  // call.
  EXPECT_FALSE(UsbPlugState.UsbPlugThreadHandle.joinable());
  EXPECT_EQ(hid_.OpenHandles(), 0);
  EXPECT_EQ(hid_.Loaded(), 0);
  EXPECT_EQ(Log().back(), "USB-модуль отключен. #28");
}

// After an exchange failure the thread ends by itself; the next start joins it.
TEST_F(UsbPlugTest, ThreadThatStopsItselfIsJoinedByTheNextStart) {
  hid_.AddDevice({"p", 8194, 8210, 2, u"LCD"});
  // Queued before the start. It stays in the fake until the thread has attached the device and
  // makes its first read.
  hid_.PushReadError(5);
  UsbPlug_Start();
  for (int i = 0; i < 3000 && UsbPlug_IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(UsbPlug_IsRunning());
  // Waits for the log line as well, because the module may count as stopped before its last
  // message is written.
  for (int i = 0; i < 3000 && (Log().empty() || Log().back() != "USB-модуль отключен. #28"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::vector<std::string> log = Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 2], kMsgUsbExchangeFailed + std::string(" #25"));
  EXPECT_EQ(log.back(), "USB-модуль отключен. #28");
  // The ended thread still has to be joined, because assigning a new std::thread over a joinable
  // one ends the process. One load afterwards shows that the first run had unloaded.
  UsbPlug_Start();
  EXPECT_TRUE(UsbPlug_IsRunning());
  EXPECT_EQ(hid_.Loaded(), 1);
}

}  // namespace
