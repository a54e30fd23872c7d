// The USB module on the system's HID functions under Wine, whose two
// virtual HID devices are not the display.
#include "usb/UsbHid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/misc.h"
#include "gui/model/WindowTables.h"
#include "tests/test_util.h"
#include "tests/win32/program_test_util.h"

namespace {
using namespace vk;

class UsbRealBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = UsbHid_CreateBackend();
    UsbPlugEnv = UsbPlugEnvRec{};
    UsbPlugEnv.Backend = backend_.get();
    UsbPlugEnv.ReadSettings = [this] {
      std::lock_guard<std::mutex> g(m_);
      return settings_;
    };
    UsbPlugEnv.LogList_Append = [this](const std::string& text, int) {
      std::lock_guard<std::mutex> g(m_);
      log_.push_back(text.substr(text.find("—  ") + std::string("—  ").size()));
    };
    settings_.On = 1;
    settings_.FindDeviceDelay = 100;
  }
  void TearDown() override {
    UsbPlug_Shutdown();
    UsbPlugEnv = UsbPlugEnvRec{};
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(m_);
    return log_;
  }

  std::unique_ptr<UsbHidBackend> backend_;
  std::mutex m_;
  UsbPlugSettingsRec settings_;
  std::vector<std::string> log_;
};

struct SeenDevice {
  std::string Path;
  HidAttributesRec Attrs;
};

std::vector<SeenDevice> OpenableDevices(UsbHidBackend& b) {
  std::vector<SeenDevice> seen;
  b.EnumerateDevices([&](const std::string& path) {
    if (HidHandle h = b.Open(path)) {
      SeenDevice d{path, {}};
      if (b.GetAttributes(h, d.Attrs)) seen.push_back(d);
      b.Close(h);
    }
    return true;
  });
  return seen;
}

TEST_F(UsbRealBackend, FindsNoDisplayAndStopsCleanly) {
  ASSERT_TRUE(backend_->Load()) << "hid.dll and setupapi.dll with every entry point";
  int listed = 0;
  EXPECT_TRUE(backend_->EnumerateDevices([&](const std::string& path) {
    EXPECT_EQ(path.rfind("\\\\?\\", 0), 0u) << path;
    ++listed;
    return true;
  }));
  for (const SeenDevice& d : OpenableDevices(*backend_))
    EXPECT_FALSE(d.Attrs.VendorId == 8194 && d.Attrs.ProductId == 8210) << d.Path;
  backend_->Unload();

  UsbPlug_Start();
  ASSERT_TRUE(UsbPlug_IsRunning());
  // Several presence checks go by without a display.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(UsbPlug_IsAttached());
  const auto t0 = std::chrono::steady_clock::now();
  UsbPlug_Stop();
  // Without waiting for a report; the bound leaves room for a loaded machine.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(), 2000);
  EXPECT_EQ(Log(), (std::vector<std::string>{kMsgUsbStarted, kMsgUsbStopped}));
  RecordProperty("hid_interfaces", listed);
}

// One of Wine's own HID devices stands in for the display when its ids are
// set: it is opened, named and read; it sends no report, so the read stays
// under way until the stop cancels it.
TEST_F(UsbRealBackend, OpensAWineDeviceByItsIdsAndCancelsTheBlockedRead) {
  ASSERT_TRUE(backend_->Load());
  const std::vector<SeenDevice> seen = OpenableDevices(*backend_);
  backend_->Unload();
  if (seen.empty()) GTEST_SKIP() << "no HID device of this Wine opens";
  settings_.VID = seen[0].Attrs.VendorId;
  settings_.PID = seen[0].Attrs.ProductId;
  settings_.VersionNumber = kUsbAnyVersion;
  UsbPlug_Start();
  for (int i = 0; i < 3000 && !UsbPlug_IsAttached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(UsbPlug_IsAttached());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  UsbPlug_Stop();
  // Without waiting for a report; the bound leaves room for a loaded machine.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(), 2000);
  const std::vector<std::string> log = Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[1].rfind(kMsgUsbAttached, 0), 0u) << log[1];
  EXPECT_EQ(log.back(), kMsgUsbStopped);
}

#ifdef VORLIK_EXE
// The real program with the module on: it starts, finds no display, and the
// exit is not held up; the shown row is stored as 0.
TEST(UsbProgram, ModuleOnFindsNoDisplayAndTheExitIsNotHeldUp) {
  std::string dir;
  const std::string exe = vktest::ProgramCopy("usb_program", true, &dir);
  ASSERT_FALSE(exe.empty());
  const std::string sys = vktest::Join(dir, "Vorlik\\SysFiles\\");
  std::string settings;
  ASSERT_TRUE(vktest::ReadFile(sys + "Setting.dat", settings));
  ASSERT_TRUE(vktest::WriteFile(sys + "Setting.dat", settings + "[Ex]\r\nusbPlug_On = 1\r\nusbPlug_FindDeviceMsDelay = 100\r\n"));
  ASSERT_TRUE(vktest::WriteFile(sys + "MainWin.dat", "\xEF\xBB\xBF\r\nUsbPlug_NumTorrent = 3\r\n"));

  vktest::Proc proc;
  ASSERT_TRUE(proc.Start(exe, ""));
  HWND w = vktest::WaitForWindowOf(proc, vktest::MainWindowOf);
  ASSERT_NE(w, nullptr);
  HWND log = nullptr;
  for (int i = 0; i < 300 && !log; ++i, Sleep(100)) log = vktest::DescendantWithId(w, kCtlLogList);
  ASSERT_NE(log, nullptr);
  auto has = [&](const std::string& text) {
    for (const std::string& row : vktest::ListTexts(log, proc.pi.dwProcessId, 1))
      if (row.find(text) != std::string::npos) return true;
    return false;
  };
  bool started = false;
  for (int i = 0; i < 300 && !(started = has(kMsgUsbStarted)); ++i) Sleep(100);
  EXPECT_TRUE(started) << "the module logs its start";
  Sleep(1000);  // presence checks every other pass
  EXPECT_FALSE(has(kMsgUsbAttached)) << "Wine's HID devices are not the display";

  const auto t0 = std::chrono::steady_clock::now();
  PostMessageW(w, WM_COMMAND, kCmdExit, 0);
  EXPECT_EQ(proc.Wait(30000), 0);
  RecordProperty("exit_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - t0)
                                                 .count()));
  std::string mainwin;
  ASSERT_TRUE(vktest::ReadFile(sys + "MainWin.dat", mainwin));
  EXPECT_NE(mainwin.find("UsbPlug_NumTorrent = 0\r\n"), std::string::npos) << "a stop resets the shown row";
}
#endif

}  // namespace
