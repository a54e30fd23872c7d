// The receiving side of the single-instance hand-over, and the crash text.
#include "gui/App.h"

#include <gtest/gtest.h>

#include "core/Main.h"
#include "gui/WinLayer.h"
#include "platform/file.h"
#include "platform/win32/wide.h"

namespace {

COPYDATASTRUCT Cds(const std::wstring& w, ULONG_PTR data = vk::kInstanceHandOver) {
  COPYDATASTRUCT c{};
  c.dwData = data;
  c.cbData = static_cast<DWORD>(w.size() * sizeof(wchar_t));
  c.lpData = const_cast<wchar_t*>(w.data());
  return c;
}

TEST(AppHandOver, ReadChecksTagSizeAndPrefix) {
  const std::wstring good = L"Vorlik\tC:\\Фильм.torrent\n";
  std::string text;
  COPYDATASTRUCT c = Cds(good);
  ASSERT_TRUE(vk::App_ReadHandOver(&c, text));
  EXPECT_EQ(text, "Vorlik\tC:\\Фильм.torrent\n");

  // Reading stops at a zero character.
  std::wstring zero = L"Vorlik\ta\n";
  zero.push_back(L'\0');
  zero += L"b\n";
  c = Cds(zero);
  ASSERT_TRUE(vk::App_ReadHandOver(&c, text));
  EXPECT_EQ(text, "Vorlik\ta\n");

  const std::wstring bad_prefix = L"Vorlik a\n";
  const struct {
    const char* what;
    COPYDATASTRUCT cds;
  } refused[] = {
      {"other dwData", Cds(good, 7)},
      {"no prefix", Cds(bad_prefix)},
      {"empty", Cds(L"")},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_FALSE(vk::App_ReadHandOver(&r.cds, text));
  }
  EXPECT_FALSE(vk::App_ReadHandOver(nullptr, text));

  // Half a character, and more than the cap.
  c = Cds(good);
  c.cbData -= 1;
  EXPECT_FALSE(vk::App_ReadHandOver(&c, text));
  std::wstring big = L"Vorlik\t" + std::wstring(vk::kHandOverMaxBytes / 2, L'a');
  c = Cds(big);
  EXPECT_GT(c.cbData, vk::kHandOverMaxBytes);
  EXPECT_FALSE(vk::App_ReadHandOver(&c, text));
  big.resize(vk::kHandOverMaxBytes / 2);
  c = Cds(big);
  EXPECT_EQ(c.cbData, vk::kHandOverMaxBytes);
  EXPECT_TRUE(vk::App_ReadHandOver(&c, text));
}

TEST(AppHandOver, HandshakeAnswersOnlyItsOwnPing) {
  const struct {
    WPARAM wp;
    LPARAM lp;
    LRESULT want;
  } cases[] = {
      {vk::kInstancePing, 20, 20 + vk::kInstanceReplyOffset},
      {vk::kInstancePing, 0, vk::kInstanceReplyOffset},
      {vk::kInstancePing, 1000, 1000 + vk::kInstanceReplyOffset},
      {vk::kInstancePing, 1001, vk::kWin_Default},
      {vk::kInstancePing, -1, vk::kWin_Default},
      {vk::kInstanceHandOver, 20, vk::kWin_Default},
      {0, 20, vk::kWin_Default},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lp);
    EXPECT_EQ(vk::App_OnInstanceMessage(nullptr, vk::kMsgInstance, c.wp, c.lp), c.want);
  }
  EXPECT_EQ(vk::App_OnInstanceMessage(nullptr, WM_APP, vk::kInstancePing, 20), vk::kWin_Default);
}

TEST(AppHandOver, CopyDataAddsTheFilesAndAcknowledges) {
  vk::MainEnvRec saved = vk::MainEnv;
  std::vector<std::string> added;
  vk::MainEnv.AddTorrentFile = [&](const std::string& p) { added.push_back(p); };
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);  // a file above 0 bytes
  const std::wstring text = L"Vorlik\t" + plat::Wide(self) + L"\nZ:\\no\\such.torrent\n\n";
  COPYDATASTRUCT c = Cds(text);
  EXPECT_EQ(vk::App_OnInstanceMessage(nullptr, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&c)),
            vk::kInstanceHandOverAck);
  EXPECT_EQ(added, std::vector<std::string>{self});
  const std::wstring bad = L"vorlik\t" + plat::Wide(self) + L"\n";
  c = Cds(bad);
  EXPECT_EQ(vk::App_OnInstanceMessage(nullptr, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&c)), vk::kWin_Default);
  EXPECT_EQ(added.size(), 1u);
  vk::MainEnv = saved;
}

TEST(AppCrash, FaultDescriptionNamesTheAccess) {
  EXCEPTION_RECORD rec{};
  rec.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  rec.ExceptionAddress = reinterpret_cast<void*>(0x1234);
  rec.NumberParameters = 2;
  rec.ExceptionInformation[0] = 1;
  rec.ExceptionInformation[1] = 0x10;
  const std::string d = vk::App_FaultDescription(rec);
  EXPECT_NE(d.find("Access violation (0xC0000005)"), std::string::npos) << d;
  EXPECT_NE(d.find("writing"), std::string::npos) << d;
  rec.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO;
  rec.NumberParameters = 0;
  EXPECT_NE(vk::App_FaultDescription(rec).find("Integer division by zero"), std::string::npos);
}

}  // namespace

// --- the program itself, started twice from one folder ------------------------------

#ifdef VORLIK_EXE
#include "platform/net.h"
#include "tests/test_util.h"

namespace {

struct Proc {
  PROCESS_INFORMATION pi{};
  bool Start(const std::string& exe, const std::string& args) {
    std::wstring cmd = L"\"" + plat::Wide(exe) + L"\" " + plat::Wide(args);
    STARTUPINFOW si{sizeof si};
    return CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != 0;
  }
  // Exit code, or -1 while it still runs after ms.
  long Wait(DWORD ms) {
    if (WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return static_cast<long>(code);
  }
  ~Proc() {
    if (pi.hProcess) {
      if (Wait(0) == -1) TerminateProcess(pi.hProcess, 1);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
  }
};

struct FindCtx {
  DWORD pid;
  HWND found;
};

HWND MainWindowOf(DWORD pid) {
  FindCtx ctx{pid, nullptr};
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* c = reinterpret_cast<FindCtx*>(lp);
        DWORD p = 0;
        GetWindowThreadProcessId(w, &p);
        wchar_t cls[64] = {}, title[64] = {};
        GetClassNameW(w, cls, 64);
        GetWindowTextW(w, title, 64);
        if (p == c->pid && std::wstring(cls) == L"WindowClass_2" && std::wstring(title) == L"Vorlik 1.4.4 x64") {
          c->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.found;
}

TEST(AppProgram, SecondStartHandsOverAndEnds) {
  const std::string dir = vktest::ScratchDir("app_two_starts");
  const std::string exe = vktest::Join(dir, "vorlik.exe");
  ASSERT_TRUE(CopyFileW(plat::Wide(vktest::HostPath(VORLIK_EXE)).c_str(), plat::Wide(exe).c_str(), FALSE));
  const std::string sys = vktest::Join(dir, "Vorlik\\SysFiles\\");
  ASSERT_TRUE(CreateDirectoryW(plat::Wide(vktest::Join(dir, "Vorlik")).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(plat::Wide(sys).c_str(), nullptr));
  // A settings file, so that there is no first-run prompt, with a free port.
  ASSERT_TRUE(plat::Net_Init());
  plat::NetServer probe = plat::Server_Open(0, plat::Net_InetAddr("127.0.0.1"));
  ASSERT_NE(probe, 0u);
  const uint16_t port = plat::Server_Port(probe);
  plat::Server_Close(probe);
  ASSERT_TRUE(vktest::WriteFile(sys + "Setting.dat", "\xEF\xBB\xBF\r\nPos = 0\r\n[Misc]\r\nUpdate = 0\r\n[Lan]\r\nPort = " +
                                                         std::to_string(port) + "\r\n"));

  Proc first;
  ASSERT_TRUE(first.Start(exe, ""));
  HWND w = nullptr;
  for (int i = 0; i < 300 && !w; ++i) {
    if (first.Wait(100) != -1) GTEST_SKIP() << "the program cannot open its window here (no display)";
    w = MainWindowOf(first.pi.dwProcessId);
  }
  ASSERT_NE(w, nullptr);
  // Wait until the start-up loader has shown it, then hide it: the hand-over
  // must bring it back.
  for (int i = 0; i < 100 && !IsWindowVisible(w); ++i) Sleep(100);
  ShowWindow(w, SW_HIDE);
  ASSERT_FALSE(IsWindowVisible(w));

  Proc second;
  ASSERT_TRUE(second.Start(exe, "\"" + exe + "\""));
  EXPECT_EQ(second.Wait(15000), 0);
  EXPECT_EQ(MainWindowOf(second.pi.dwProcessId), nullptr);
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_EQ(first.Wait(0), -1);

  // Quitting saves the files and ends with 0.
  DeleteFileW(plat::Wide(sys + "TorrentInfo.dat").c_str());
  PostMessageW(w, WM_CLOSE, 0, 0);
  EXPECT_EQ(first.Wait(30000), 0);
  EXPECT_TRUE(plat::Path_IsFile(sys + "TorrentInfo.dat"));
  EXPECT_TRUE(plat::Path_IsFile(sys + "MainWin.dat"));
}

}  // namespace
#endif
