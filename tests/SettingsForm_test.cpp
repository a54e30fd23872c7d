/*
 * Checks the model behind the settings window: how a form is filled from the live settings, which
 * typed numbers, pages and address ranges it takes, and what applying it sets off. The fixture
 * first loads the settings in a scratch folder, so a test starts from first-run defaults with port
 * 45000. A test of the apply loads a form, changes values under their control numbers and passes
 * it on with the advanced values as texts. The apply reaches the listen port, the balloons and the
 * usb part through hooks that note their calls here. Settings, torrents and hooks are globals, so
 * they are reset around each test.
 */
#include "gui/model/SettingsForm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "core/Core.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "gui/model/AdvancedSettings.h"
#include "peer/BlockPeer.h"
#include "platform/file.h"
#include "tests/TorrentFixture.h"
#include "tests/test_util.h"

namespace {
using namespace vk;

// Settings of a first run in a scratch folder, the torrent list's settings
// read from them as the program does, and recording hooks of the apply.
class SettingsFormTest : public ::testing::Test {
 protected:
  // The folder has to be set and the old values cleared before Settings_Load runs, or a test would
  // start from what the one before it left.
  void SetUp() override {
    sys_ = vktest::ScratchDir(std::string("sform_") + ::testing::UnitTest::GetInstance()->current_test_info()->name()) +
           "\\";
    SettingsEnv = SettingsEnvRec{};
    SettingsEnv.SysFilesFolder = sys_;
    // A fixed draw makes the first-run port 45000, the number expected later in control 109.
    SettingsEnv.Random = [](int32_t, int32_t) { return 45000; };
    // The cast assigns only the SettingsRec part of the block, so Pos and SettingsChanged are
    // cleared separately.
    static_cast<SettingsRec&>(Settings) = SettingsRec{};
    Settings.Pos = Settings.SettingsChanged = 0;
    Settings_Load();
    vktest::ResetTorrentList(fake_, "");
    // Reads the live settings at the moment of the call, so a queue run after an apply sees the
    // limits just stored.
    TorrentEnv.ReadSettings = [] {
      TorrentSettingsRec s;
      s.MaxActiveTorrent = Settings.MaxActiveTorrent;
      s.MaxLoad = Settings.MaxLoad;
      s.BalloonTray = Settings.BalloonTray;
      return s;
    };
    SettingsApplyEnv = SettingsApplyEnvRec{};
    SettingsApplyEnv.ReopenListenPort = [this](uint16_t port) {
      ports_.push_back(port);
      // The question about a busy port may stay open for long: no other
      // thread may be kept from the settings meanwhile.
      free_during_reopen_ = std::async(std::launch::async, [] {
                              // The probe has to come from another thread, because a thread cannot
                              // properly test a lock it may hold itself. The get() waits for it,
                              // so the answer dates from while the hook is still running.
                              if (!Settings.SettingsMutex.try_lock()) return false;
                              Settings.SettingsMutex.unlock();
                              return true;
                            }).get();
      // Zero stands for a port question that was given up, another number for the port really
      // opened.
      return answer_port_;
    };
    SettingsApplyEnv.DropWaitingBalloons = [this](uint16_t ms) {
      drops_.push_back(ms);
      return true;
    };
    SettingsApplyEnv.UsbPlug_ApplySetting = [this] { ++usb_; };
  }
  // Some hooks hold a pointer to this fixture, so they must be gone before it is destroyed.
  void TearDown() override {
    SettingsApplyEnv = SettingsApplyEnvRec{};
    SettingsEnv = SettingsEnvRec{};
    Torrents.Clear();
  }
  // Holds the lock just for the copy; it is free again before Settings_ApplyForm starts.
  std::vector<std::string> Advanced() {
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    return Advanced_ValueTexts(Settings);
  }
  // An empty list stands for the advanced values as they are now, so the apply gets them back
  // unchanged. edited_ goes in by reference and the apply clears it.
  SettingsApplyResult Apply(const SettingsFormRec& form, std::vector<std::string> adv = {}) {
    if (adv.empty()) adv = Advanced();
    return Settings_ApplyForm(form, adv, edited_);
  }

  std::string sys_;
  vktest::FakeNeighbours fake_;
  std::vector<uint16_t> ports_;
  uint16_t answer_port_ = 0;
  // Starts false, so the check also fails if the reopen hook is never called.
  bool free_during_reopen_ = false;
  std::vector<uint16_t> drops_;
  int usb_ = 0;
  uint8_t edited_ = 0;
};

// SettingsForm_Load changes the settings besides reading them: Pos 9 becomes 0 in both places, and
// a range edit left open goes back to mode 0 and index -2.
TEST_F(SettingsFormTest, LoadGivesEveryFieldAndAValidPage) {
  Settings.Pos = 9;
  Settings.PeerSettings.LocalPeer.Ranges = {{"дом", Net_IpToLong("192.168.0.1"), Net_IpToLong("192.168.0.255")}};
  Settings.RangeEditMode = 2;
  Settings.RangeEditIndex = 0;
  const SettingsFormRec f = SettingsForm_Load(Settings);
  EXPECT_EQ(f.Pos, 0);  // a page past the last opens "Разное"
  EXPECT_EQ(Settings.Pos, 0);
  EXPECT_EQ(Settings.RangeEditMode, 0);
  EXPECT_EQ(Settings.RangeEditIndex, -2);
  EXPECT_EQ(f.Values.size(), SettingsForm_Fields().size());
  // The keys are control numbers: 109 is the port, 111 MaxConnect, 126 PeerSettings.MaxPeer, 136
  // the local percent and 104 MinimazeTray.
  EXPECT_EQ(f.Values.at(109), 45000);
  EXPECT_EQ(f.Values.at(111), 200);
  EXPECT_EQ(f.Values.at(126), 400);
  EXPECT_EQ(f.Values.at(136), 50);
  EXPECT_EQ(f.Values.at(104), 1);
  ASSERT_EQ(f.Ranges.size(), 1u);
  EXPECT_EQ(f.Ranges[0].Name, "дом");
  EXPECT_EQ(f.Ranges[0].From, "192.168.0.1");
  EXPECT_EQ(f.Ranges[0].To, "192.168.0.255");
}

TEST_F(SettingsFormTest, NumberFieldsKeepTheirLastValidValue) {
  // Both bounds are valid, so 20 passes for 1..20. Bad text gives back the last value whole: 101
  // against 0..100 leaves 7, and 12a is not cut to 12.
  const struct {
    const char* text;
    int32_t lo, hi, last, value;
  } cases[] = {
      {"100", 0, 100, 7, 100},  // 136 takes 100 by typing
      {"101", 0, 100, 7, 7},    {"", 1, 20, 4, 4},         {"0", 1, 20, 4, 4},     {"20", 1, 20, 4, 20},
      {"999", 1000, 65535, 6881, 6881},                    {"65535", 1000, 65535, 6881, 65535},
      {"65536", 1000, 65535, 6881, 6881},                  {"12a", 1, 100, 3, 3},  {"99999999999", 1, 99999, 5, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(NumberField_Value(c.text, c.lo, c.hi, c.last), c.value) << c.text;
  for (const FormFieldDef& f : SettingsForm_Fields()) {
    SCOPED_TRACE(f.Control);
    if (f.Kind == SetKind::Check) { EXPECT_EQ(f.Hi, 1); }
  }
  EXPECT_EQ(SettingsForm_Field(126)->Lo, 10);
  EXPECT_EQ(SettingsForm_Field(126)->Hi, 10000);
  EXPECT_EQ(SettingsForm_Field(123)->Hi, 20000);
  EXPECT_EQ(SettingsForm_Field(117)->Hi, 99999);
  // A control without an entry in the field table gives null, so callers must check before using
  // the result.
  EXPECT_EQ(SettingsForm_Field(115), nullptr);
}

TEST_F(SettingsFormTest, DependentControlsAndPages) {
  // Control 110 works inversely: set, it disables the port field. 114, 116 and 128 each enable
  // their own part. The second map flips all four, so both states of each flag are seen.
  std::map<int, int32_t> v = {{110, 1}, {114, 0}, {116, 1}, {128, 0}};
  SettingsEnabledRec e = SettingsForm_Enabled(v);
  EXPECT_FALSE(e.Port);
  EXPECT_FALSE(e.LanGroup);
  EXPECT_TRUE(e.InSpeed);
  EXPECT_FALSE(e.LocalGroup);
  v = {{110, 0}, {114, 1}, {116, 0}, {128, 1}};
  e = SettingsForm_Enabled(v);
  EXPECT_TRUE(e.Port);
  EXPECT_TRUE(e.LanGroup);
  EXPECT_FALSE(e.InSpeed);
  EXPECT_TRUE(e.LocalGroup);

  // The selections made while opening, then a user's.
  int8_t shown = -1;
  bool reset = true;
  EXPECT_EQ(SettingsPage_Change(shown, 3, 3, reset), -1);  // -1 takes Pos
  EXPECT_EQ(shown, 3);
  EXPECT_FALSE(reset);
  // The result is the page just left, or -1 if none was: going from 3 to 5 gives 3, from 5 to 6
  // gives 5. Choosing 6 again changes nothing, and index 7 is refused with 6 still shown.
  EXPECT_EQ(SettingsPage_Change(shown, 3, 5, reset), 3);
  EXPECT_EQ(shown, 5);
  EXPECT_EQ(SettingsPage_Change(shown, 3, 6, reset), 5);
  EXPECT_TRUE(reset);  // leaving "Локальные" resets its editor
  EXPECT_EQ(SettingsPage_Change(shown, 3, 6, reset), -1);
  EXPECT_EQ(SettingsPage_Change(shown, 3, 7, reset), -1);
  EXPECT_EQ(shown, 6);
}

TEST_F(SettingsFormTest, RangeEditorChecks) {
  const int32_t a = Net_IpToLong("10.0.0.1"), b = Net_IpToLong("10.0.0.9"), c = Net_IpToLong("9.255.255.255");
  const struct {
    uint8_t mode;
    int32_t index;
    size_t rows;
    int32_t from, to;
    std::string message;
  } cases[] = {
      {0, -1, 0, a, b, "Не задан режим."},
      {3, 0, 1, a, b, "Не задан режим."},
      {1, -1, 0, a, b, ""},
      {2, -1, 2, a, b, "Выбрана несуществующая строка в таблице."},
      {2, 2, 2, a, b, "Выбрана несуществующая строка в таблице."},
      {2, 1, 2, a, b, ""},
      {1, 0, 1, a, b, ""},
      {1, -1, 0, 0, b, "IP адрес не может иметь нулевое значение."},
      {1, -1, 0, a, 0, "IP адрес не может иметь нулевое значение."},
      {1, -1, 0, b, a, "IP адрес в поле 'От' не может быть больше адреса в поле 'До'."},
      {1, -1, 0, a, c, "IP адрес в поле 'От' не может быть больше адреса в поле 'До'."},  // address order
      {1, -1, 0, a, a, ""},  // one address
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.mode) + "/" + std::to_string(k.index));
    EXPECT_EQ(LocalRange_SaveCheck(k.mode, k.index, k.rows, k.from, k.to), k.message);
  }
  EXPECT_EQ(LocalRange_DeleteQuestion(3), "Вы действительно хотите удалить 3 строк из таблицы?");
}

TEST_F(SettingsFormTest, ApplyStoresTellsAndSaves) {
  SettingsFormRec f = SettingsForm_Load(Settings);
  f.Values[104] = 0;
  f.Values[111] = 300;
  f.Values[117] = 250;
  f.Values[118] = 1;  // stored as shown (the box is disabled)
  f.Values[126] = 900;
  f.Values[136] = 100;
  f.Pos = 4;
  f.Ranges = {{"лан", "192.168.1.1", "192.168.1.200"}, {"", "10.0.0.5", "10.0.0.5"}};
  edited_ = 1;
  std::vector<std::string> adv = Advanced();
  // Too large a text is not cut to its low bits: 70000 cut to 16 bits would be 4464, a valid
  // interval, yet 600 is expected. Likewise 300 at index 9 ends as 255, not 44.
  adv[1] = "70000";  // beyond the field: the default after the check
  adv[10] = "0";     // outside 1..60
  adv[8] = kOn;
  adv[9] = "300";  // no valid range: the field's largest
  const SettingsApplyResult r = Apply(f, adv);
  EXPECT_EQ(r.Saved, 1);
  EXPECT_EQ(r.PortChanged, 0);
  EXPECT_TRUE(ports_.empty());
  EXPECT_TRUE(drops_.empty());  // an unchanged balloon switch keeps the waiting balloons
  EXPECT_EQ(r.QueueRerun, 0);
  EXPECT_EQ(usb_, 1);
  EXPECT_EQ(Settings.MinimazeTray, 0);
  EXPECT_EQ(Settings.MaxConnect, 300);
  EXPECT_EQ(Settings.Spin_InPeers, 250);
  EXPECT_EQ(Settings.Check_OutPeers, 1);
  EXPECT_EQ(Settings.PeerSettings.MaxPeer, 900);
  EXPECT_EQ(Settings.PeerSettings.LocalPeer.Percent, 100);
  EXPECT_EQ(Settings.Pos, 4);
  EXPECT_EQ(Settings.tr_Interval, 600);
  EXPECT_EQ(Settings.usbPlug_SendDelay, 2);
  EXPECT_EQ(Settings.usbPlug_On, 1);
  EXPECT_EQ(Settings.usbPlug_Torrent_MaskView, 255);
  ASSERT_EQ(Settings.PeerSettings.LocalPeer.Ranges.size(), 2u);
  EXPECT_EQ(Settings.PeerSettings.LocalPeer.Ranges.front().IpName, "лан");
  EXPECT_EQ(Settings.PeerSettings.LocalPeer.Ranges.front().IpStart, Net_IpToLong("192.168.1.1"));
  EXPECT_EQ(Settings.PeerSettings.LocalPeer.Ranges.front().IpEnd, Net_IpToLong("192.168.1.200"));
  // The edit mark passed in raises Changed and is then cleared, so the next apply does not report
  // the same edit again.
  EXPECT_EQ(Settings.PeerSettings.LocalPeer.Changed, 1);
  EXPECT_EQ(edited_, 0);
  EXPECT_EQ(Settings.SettingsChanged, 1);

  // The file is what our writer gives for these values.
  std::string saved, again;
  ASSERT_TRUE(vktest::ReadFile(sys_ + "Setting.dat", saved));
  // Saving once more must not alter the file, which shows that the apply wrote it after the values
  // were checked and stored.
  ASSERT_EQ(Settings_Save(), 1);
  ASSERT_TRUE(vktest::ReadFile(sys_ + "Setting.dat", again));
  EXPECT_EQ(saved, again);
  // The end address fills the high 32 bits and the start the low 32. Without the unsigned cast a
  // start with its top bit set would spread ones over the end.
  EXPECT_NE(saved.find("Ip_1 = " + std::to_string((static_cast<int64_t>(Net_IpToLong("192.168.1.200")) << 32) |
                                                   static_cast<uint32_t>(Net_IpToLong("192.168.1.1")))),
            std::string::npos);

  // The local switch alone raises the change mark too; the ranges are
  // rebuilt on every apply.
  Settings.PeerSettings.LocalPeer.Changed = 0;
  f.Values[128] = 1;
  Apply(f);
  EXPECT_EQ(Settings.PeerSettings.LocalPeer.Changed, 1);
  Settings.PeerSettings.LocalPeer.Changed = 0;
  Settings.PeerSettings.LocalPeer.Ranges.clear();
  // Nothing differs from the apply before, so the mark stays 0 although the emptied list is filled
  // again from the form.
  Apply(f);
  EXPECT_EQ(Settings.PeerSettings.LocalPeer.Changed, 0);
  EXPECT_EQ(Settings.PeerSettings.LocalPeer.Ranges.size(), 2u);
}

// The port is reopened with no lock held, and the port it opened stored.
TEST_F(SettingsFormTest, NewPortOpensWithoutTheSettingsLock) {
  SettingsFormRec f = SettingsForm_Load(Settings);
  // Differs from the 45000 of the first run, which is what makes the apply reopen the port.
  f.Values[109] = 6881;
  answer_port_ = 7000;  // the user chose another one at the question
  SettingsApplyResult r = Apply(f);
  EXPECT_EQ(ports_, std::vector<uint16_t>{6881});
  EXPECT_TRUE(free_during_reopen_);
  EXPECT_EQ(r.PortChanged, 1);
  EXPECT_EQ(r.Port, 7000);
  EXPECT_EQ(Settings.Port, 7000);

  // Given up: no listen server, the typed port is kept.
  f.Values[109] = 6900;
  answer_port_ = 0;
  r = Apply(f);
  EXPECT_EQ(Settings.Port, 6900);
  EXPECT_EQ(r.Port, 6900);
  // Unchanged: the listen server is left alone.
  ports_.clear();
  r = Apply(f);
  EXPECT_TRUE(ports_.empty());
  EXPECT_EQ(r.PortChanged, 0);
}

TEST_F(SettingsFormTest, BalloonSwitchDropsWaitingBalloonsEitherWay) {
  SettingsFormRec f = SettingsForm_Load(Settings);
  // The switch starts at 1, so 0 has to come first for both passes to be a real change.
  for (int v : {0, 1}) {
    AppState.BalloonShown = 1;
    AppState.BalloonPending = 1;
    f.Values[106] = v;
    Apply(f);
    EXPECT_EQ(Settings.BalloonTray, v);
    EXPECT_EQ(AppState.BalloonShown.load(), 0);
    EXPECT_EQ(AppState.BalloonPending.load(), 0);
  }
  EXPECT_EQ(drops_, (std::vector<uint16_t>{800, 800}));
}

// A lower "MaxLoad" runs the queue again: the held-back torrent is told to
// the tracker client with "stopped", the one let go with "started".
TEST_F(SettingsFormTest, QueueLimitsRunTheQueueAgain) {
  // The limits are taken in list order: with MaxLoad 2, k0 and k1 stay and k2 is held back.
  for (int i = 0; i < 3; ++i) {
    TorrentRec& t = Torrents.Items.emplace_back();
    t.Meta.InfoHashHex = "k" + std::to_string(i);
    t.State = kStateDownloading;
  }
  SettingsFormRec f = SettingsForm_Load(Settings);
  f.Values[124] = 2;
  SettingsApplyResult r = Apply(f);
  EXPECT_EQ(r.QueueRerun, 1);
  EXPECT_EQ(fake_.announces, (std::vector<std::pair<std::string, uint8_t>>{{"k2", kEventStopped}}));
  EXPECT_EQ(Torrents.Items.back().Flags & kFlagQueued, kFlagQueued);
  fake_.announces.clear();
  r = Apply(f);  // unchanged: no run
  EXPECT_EQ(r.QueueRerun, 0);
  f.Values[124] = 4;
  f.Values[123] = 1;  // and only one active
  r = Apply(f);
  EXPECT_EQ(fake_.announces, (std::vector<std::pair<std::string, uint8_t>>{{"k1", kEventStopped}}));

  // A busy torrent list: no run now, no message.
  fake_.announces.clear();
  // This limit would let k1 and k2 go again, so the silence below comes from the lock being taken.
  f.Values[123] = 100;
  vktest::MutexSquatter<Mutex> busy(TorrentListMutex);
  r = Apply(f);
  EXPECT_EQ(r.QueueRerun, 0);
  EXPECT_TRUE(fake_.announces.empty());
}

TEST_F(SettingsFormTest, FailedSaveIsReported) {
  // Takes the place of the real save, so just the reporting is tested: the new values stay in the
  // settings.
  SettingsApplyEnv.SaveSettings = [] { return 0; };
  SettingsFormRec f = SettingsForm_Load(Settings);
  f.Values[111] = 321;
  const SettingsApplyResult r = Apply(f);
  EXPECT_EQ(r.Saved, 0);
  EXPECT_EQ(Settings.MaxConnect, 321);  // in effect all the same
  EXPECT_EQ(Settings.SettingsChanged, 1);
}

}  // namespace
