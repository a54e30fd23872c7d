// The receiving side of the single-instance hand-over, and the crash text.
#include "gui/App.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <memory>
#include <vector>

#include "core/Core.h"
#include "core/Main.h"
#include "gui/model/WindowTables.h"
#include "gui/GuiMisc.h"
#include "gui/WinLayer.h"
#include "gui/Window.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "platform/win32/wide.h"
#include "tests/win32/program_test_util.h"
#include "tests/test_util.h"

namespace {

// The result only borrows the characters of w, so the string passed in must live as long as the
// struct is read. cbData counts bytes and leaves out the terminating zero: with the two-byte
// wchar_t of Windows, the 9 characters of L"Vorlik a\n" give 18.
COPYDATASTRUCT Cds(const std::wstring& w, ULONG_PTR data = vk::kInstanceHandOver) {
  COPYDATASTRUCT c{};
  c.dwData = data;
  c.cbData = static_cast<DWORD>(w.size() * sizeof(wchar_t));
  c.lpData = const_cast<wchar_t*>(w.data());
  return c;
}

TEST(AppHandOver, ReadChecksTagSizeAndPrefix) {
  // The Cyrillic file name makes the test cover the conversion from wide text to the narrow text
  // expected below, not just a copy of ASCII.
  const std::wstring good = L"Vorlik\tC:\\Фильм.torrent\n";
  std::string text;
  COPYDATASTRUCT c = Cds(good);
  ASSERT_TRUE(vk::App_ReadHandOver(&c, text));
  EXPECT_EQ(text, "Vorlik\tC:\\Фильм.torrent\n");

  // Reading stops at a zero character.
  std::wstring zero = L"Vorlik\ta\n";
  // The zero is appended as a character of its own, because a wide literal with a zero inside
  // would end there when turned into a std::wstring. The block is then 9 + 1 + 2 = 12 characters
  // or 24 bytes, of which only the first 9 characters may come back.
  zero.push_back(L'\0');
  zero += L"b\n";
  c = Cds(zero);
  ASSERT_TRUE(vk::App_ReadHandOver(&c, text));
  EXPECT_EQ(text, "Vorlik\ta\n");

  const std::wstring bad_prefix = L"Vorlik a\n";
  // Rows one and two each break a single rule: the right text under the tag 7, and the right tag
  // with a space where the prefix needs a tab.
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
  // The text has 24 characters, so cbData falls from 48 to 47, which is no whole number of
  // two-byte characters.
  c.cbData -= 1;
  EXPECT_FALSE(vk::App_ReadHandOver(&c, text));
  // The prefix adds 7 characters to half the cap's worth of letters, so the block is 14 bytes over
  // the cap.
  std::wstring big = L"Vorlik\t" + std::wstring(vk::kHandOverMaxBytes / 2, L'a');
  c = Cds(big);
  EXPECT_GT(c.cbData, vk::kHandOverMaxBytes);
  EXPECT_FALSE(vk::App_ReadHandOver(&c, text));
  // The cap itself is still accepted. Cds has to be called again after the resize, since the
  // struct keeps the old size and pointer. The equality check below also needs the cap to be an
  // even number.
  big.resize(vk::kHandOverMaxBytes / 2);
  c = Cds(big);
  EXPECT_EQ(c.cbData, vk::kHandOverMaxBytes);
  EXPECT_TRUE(vk::App_ReadHandOver(&c, text));
}

TEST(AppHandOver, HandshakeAnswersOnlyItsOwnPing) {
  // An accepted ping is answered with its own number plus the offset, so 20 gives 20 +
  // kInstanceReplyOffset. The rows stand on both sides of the accepted range: 0 and 1000 are
  // answered, -1 and 1001 are not. The last two rows keep a good number but change wParam, which
  // must lead to the default answer.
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
  // The same good wParam and lParam under another message number must not count as a ping.
  EXPECT_EQ(vk::App_OnInstanceMessage(nullptr, WM_APP, vk::kInstancePing, 20), vk::kWin_Default);
}

TEST(AppHandOver, CopyDataAddsTheFilesAndAcknowledges) {
  // MainEnv is global and the hook set below holds a reference to the local vector, so the old
  // value has to be put back before the test returns.
  vk::MainEnvRec saved = vk::MainEnv;
  std::vector<std::string> added;
  vk::MainEnv.AddTorrentFile = [&](const std::string& p) { added.push_back(p); };
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);  // a file above 0 bytes
  // Three lines follow the prefix: a file that exists, a path that is expected not to exist, and
  // an empty line. Only the first may reach AddTorrentFile, yet the message as a whole is still
  // acknowledged.
  const std::wstring text = L"Vorlik\t" + plat::Wide(self) + L"\nZ:\\no\\such.torrent\n\n";
  COPYDATASTRUCT c = Cds(text);
  EXPECT_EQ(vk::App_OnInstanceMessage(nullptr, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&c)),
            vk::kInstanceHandOverAck);
  EXPECT_EQ(added, std::vector<std::string>{self});
  // The small v shows that the prefix is compared with regard to case. The message is refused as a
  // whole, so the existing file in it is not added and the count stays 1.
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
  // For an access violation, Windows puts the kind of access in the first parameter, where 1 means
  // a write, and the address that was touched in the second. That is why "writing" is expected
  // below.
  rec.ExceptionInformation[0] = 1;
  rec.ExceptionInformation[1] = 0x10;
  const std::string d = vk::App_FaultDescription(rec);
  EXPECT_NE(d.find("Access violation (0xC0000005)"), std::string::npos) << d;
  EXPECT_NE(d.find("writing"), std::string::npos) << d;
  rec.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO;
  // The record is used again with the old access data still in its array. A parameter count of 0
  // says that those entries do not belong to this fault.
  rec.NumberParameters = 0;
  EXPECT_NE(vk::App_FaultDescription(rec).find("Integer division by zero"), std::string::npos);
}

// The tray icon of the main window, and its balloon events.
TEST(AppTray, IconIsAddedAndBalloonEventsAreNoted) {
  // A tray icon needs a window as its owner. The system class STATIC spares the test a class of
  // its own, and the window is never shown.
  HWND w = CreateWindowExW(0, L"STATIC", L"tray owner", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  HWND saved = vk::GuiState.MainWindowHandle;
  // App_AddTrayIcon takes no window as an argument, so the test's window is put into GuiState
  // first. The old handle is put back at the end.
  vk::GuiState.MainWindowHandle = w;
  ASSERT_TRUE(vk::App_AddTrayIcon());
  EXPECT_EQ(vk::Tray_ShowIcon(vk::kTrayIconId, w), 1);
  // The callback is called directly, with the icon's number in wParam and the balloon event in
  // lParam, so the test does not depend on the shell showing a balloon.
  vk::App_MainWindowCallback(w, vk::kTrayCallbackMessage, vk::kTrayIconId, NIN_BALLOONSHOW);
  EXPECT_EQ(vk::AppState.BalloonShown.load(), 1);
  // Set by hand so that there is something to clear: the timeout event must bring both the shown
  // and the pending mark back to 0.
  vk::AppState.BalloonPending = 1;
  vk::App_MainWindowCallback(w, vk::kTrayCallbackMessage, vk::kTrayIconId, NIN_BALLOONTIMEOUT);
  EXPECT_EQ(vk::AppState.BalloonShown.load(), 0);
  EXPECT_EQ(vk::AppState.BalloonPending.load(), 0);
  // The shell finds the icon by its window and number together, so it is removed while the window
  // still exists.
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = w;
  nid.uID = vk::kTrayIconId;
  Shell_NotifyIconW(NIM_DELETE, &nid);
  vk::GuiState.MainWindowHandle = saved;
  DestroyWindow(w);
}

// The constant is the number of the line right below, where the macro stands. The two lines must
// stay next to each other: a line put between them, even a comment, would make the expected number
// wrong.
constexpr int kFaultSiteLine = __LINE__ + 1;
void MarkFaultSite() { VK_FAULT_SITE(); }

// A fault that nobody catches reaches the handler: its box names the fault,
// and the process ends with 0 after the shut-down. The fault happens in a
// child run of this same test (the handler ends the process).
TEST(AppCrash, UnhandledFaultShowsTheBoxAndEnds) {
  wchar_t child_out[MAX_PATH] = {};
  // The variable both selects the role and carries the path of the result file. It is unset in a
  // normal run, so the call returns 0 and the code goes on as the parent.
  if (GetEnvironmentVariableW(L"VORLIK_CRASH_CHILD", child_out, MAX_PATH) > 0) {
    const std::string out = plat::Narrow(child_out);
    // The hook takes the place of the box, which would otherwise wait for a click in a child
    // nobody watches. It writes title and text to a file, because the parent cannot see what
    // happens inside the child. The path is captured by value, so the hook owns its copy.
    plat::Ui_SetMessageBoxHook([out](const std::string& title, const std::string& text, unsigned) {
      plat::File f;
      if (f.open(out, plat::OpenMode::Write)) f.write(title + "\n" + text);
      return 0;
    });
    SetUnhandledExceptionFilter(vk::Main_HandleRuntimeError);
    // This has to run before the fault: the box is expected to name the marked line, not the line
    // that raises the exception.
    MarkFaultSite();
    ULONG_PTR info[2] = {1, 0x10};
    RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 2, info);
    // RaiseException is called with flags 0, so a handler could let execution go on after it.
    // Getting here therefore counts as a failure.
    ADD_FAILURE() << "the fault came back";
    return;
  }
  const std::string dir = vktest::ScratchDir("app_crash_child");
  const std::string out = vktest::Join(dir, "box.txt");
  wchar_t self[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  // A child process inherits the environment as it is at its start, so the variable is set before
  // Start. It is removed straight after, before the next assertion can leave the test, so that
  // processes started later do not take the child's role.
  ASSERT_TRUE(SetEnvironmentVariableW(L"VORLIK_CRASH_CHILD", plat::Wide(out).c_str()));
  vktest::Proc child;
  // GoogleTest would otherwise catch the structured exception itself, and it would never reach the
  // unhandled-exception filter. The test filter limits the child to this one test.
  const bool started = child.Start(plat::Narrow(self),
                                   "--gtest_catch_exceptions=0 --gtest_filter=AppCrash.UnhandledFaultShowsTheBoxAndEnds");
  SetEnvironmentVariableW(L"VORLIK_CRASH_CHILD", nullptr);
  ASSERT_TRUE(started);
  const long code = child.Wait(60000);
  ASSERT_NE(code, -1) << "the crashed child did not end";
  // A test run that passes also ends with 0, so the code alone does not show that the handler ran.
  // The box file read next does.
  EXPECT_EQ(code, 0);
  std::string box;
  ASSERT_TRUE(vktest::ReadFile(out, box));
  EXPECT_NE(box.find("Во время работы программы произошла ошибка в строке " + std::to_string(kFaultSiteLine)),
            std::string::npos)
      << box;
  // Only the file name may follow, without the folders that the compiler may put in front of it.
  EXPECT_NE(box.find(", файла: \nApp_test.cpp\n\nТип ошибки"), std::string::npos) << box;
  EXPECT_NE(box.find("Тип ошибки: \"Access violation (0xC0000005)"), std::string::npos) << box;
  EXPECT_NE(box.find("writing 0x"), std::string::npos) << box;
}

}  // namespace

// --- the program itself, started twice from one folder ------------------------------

#ifdef VORLIK_EXE
#include "platform/net.h"
#include "tests/test_util.h"

namespace {

using vktest::DescendantWithId;
using vktest::FreePort;
using vktest::MainWindowOf;
using vktest::Proc;
using vktest::ProgramCopy;

// Goes through the top-level windows and returns the first one that belongs to the process and has
// exactly this class name, or null. Child windows such as edit fields are not found this way.
HWND WindowOfClass(DWORD pid, const wchar_t* cls_name) {
  struct Ctx {
    DWORD pid;
    const wchar_t* cls;
    HWND found;
  } ctx{pid, cls_name, nullptr};
  // EnumWindows takes a plain function pointer, so the lambda cannot capture anything. The wanted
  // values and the result travel in ctx, through the LPARAM.
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(lp);
        DWORD p = 0;
        GetWindowThreadProcessId(w, &p);
        wchar_t cls[64] = {};
        GetClassNameW(w, cls, 64);
        if (p == c->pid && std::wstring(cls) == c->cls) {
          c->found = w;
          // Returning FALSE ends the search at the first match. EnumWindows itself then also
          // returns FALSE, which is why the result is read from ctx and not from its return value.
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.found;
}

// A first start in an empty folder asks for the port, creates the data
// folders and, at exit, the three files; the second start asks nothing and
// puts the window where the first one left it.
TEST(AppProgram, FirstRunAsksThePortAndTheSecondRunRestoresTheWindow) {
  std::string dir;
  // The tests further down pass true here and wait for the main window without answering a port
  // question.
  const std::string exe = ProgramCopy("app_first_run", false, &dir);
  ASSERT_FALSE(exe.empty());
  const std::string sys = vktest::Join(dir, "Vorlik\\SysFiles\\");
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);

  // Declared outside the block, because the rectangle is needed after the first process object is
  // gone.
  RECT placed{};
  {
    Proc first;
    ASSERT_TRUE(first.Start(exe, ""));
    // The box exists before its fields are made: it is taken once it has its edit field.
    HWND edit = nullptr;
    HWND box = vktest::WaitForWindowOf(first, [&edit](DWORD pid) -> HWND {
      HWND b = WindowOfClass(pid, L"VorlikInputBox");
      edit = b ? FindWindowExW(b, nullptr, L"Edit", nullptr) : nullptr;
      return edit ? b : nullptr;
    });
    ASSERT_NE(box, nullptr) << "no port question with its edit field on the first run";
    // The text is sent, which returns only after the field has taken it. The OK command is posted
    // afterwards, so it cannot overtake the text.
    SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(std::to_wstring(port).c_str()));
    PostMessageW(box, WM_COMMAND, IDOK, 0);

    HWND w = nullptr;
    // Up to 600 rounds of 100 ms give the window about a minute. Wait doubles as the pause: -1
    // means that the process still runs, and any other value fails the test at once instead of
    // after the full minute.
    for (int i = 0; i < 600 && !w; ++i) {
      ASSERT_EQ(first.Wait(100), -1);
      w = MainWindowOf(first.pi.dwProcessId);
    }
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(vktest::WaitVisible(w)) << "the start-up loader never showed the window";
    EXPECT_TRUE(plat::Path_IsDir(vktest::Join(dir, "Vorlik\\TorrentFiles")));
    // The window is brought to its normal state before it is placed. The rectangle is then read
    // back, not assumed to be 40, 50, 720, 540, because the window may adjust what it is given.
    ShowWindow(w, SW_RESTORE);
    SetWindowPos(w, nullptr, 40, 50, 720, 540, SWP_NOZORDER | SWP_NOACTIVATE);
    GetWindowRect(w, &placed);
    PostMessageW(w, WM_COMMAND, vk::kCmdExit, 0);
    // The files checked below are written at exit, so the process must have ended before they are
    // looked for.
    ASSERT_EQ(first.Wait(30000), 0);
  }
  for (const char* f : {"Setting.dat", "MainWin.dat", "TorrentInfo.dat"})
    EXPECT_TRUE(plat::Path_IsFile(sys + f)) << f;
  std::string settings;
  ASSERT_TRUE(vktest::ReadFile(sys + "Setting.dat", settings));
  EXPECT_NE(settings.find("Port = " + std::to_string(port)), std::string::npos) << "the port typed is kept";

  Proc second;
  ASSERT_TRUE(second.Start(exe, ""));
  HWND w = nullptr;
  for (int i = 0; i < 600 && !w; ++i) {
    ASSERT_EQ(second.Wait(100), -1);
    // Asked in each round, so a port question that came up while waiting for the main window is
    // noticed as such and not just as a timeout.
    ASSERT_EQ(WindowOfClass(second.pi.dwProcessId, L"VorlikInputBox"), nullptr) << "asked again";
    w = MainWindowOf(second.pi.dwProcessId);
  }
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(vktest::WaitVisible(w)) << "the start-up loader never showed the window";
  RECT again{};
  GetWindowRect(w, &again);
  EXPECT_EQ(again.left, placed.left);
  EXPECT_EQ(again.top, placed.top);
  EXPECT_EQ(again.right - again.left, placed.right - placed.left);
  EXPECT_EQ(again.bottom - again.top, placed.bottom - placed.top);
  PostMessageW(w, WM_COMMAND, vk::kCmdExit, 0);
  EXPECT_EQ(second.Wait(30000), 0);
}

TEST(AppProgram, SecondStartHandsOverAndEnds) {
  std::string dir;
  const std::string exe = ProgramCopy("app_two_starts", true, &dir);
  ASSERT_FALSE(exe.empty());
  const std::string sys = vktest::Join(dir, "Vorlik\\SysFiles\\");

  Proc first;
  ASSERT_TRUE(first.Start(exe, ""));
  HWND w = vktest::WaitForWindowOf(first, MainWindowOf);
  ASSERT_NE(w, nullptr);
  // Wait until the start-up loader has shown it, then hide it: the hand-over
  // must bring it back.
  ASSERT_TRUE(vktest::WaitVisible(w)) << "the start-up loader never showed the window";
  ShowWindow(w, SW_HIDE);
  ASSERT_FALSE(IsWindowVisible(w));

  Proc second;
  ASSERT_TRUE(second.Start(exe, "\"" + exe + "\""));
  // The second process has to end by itself with 0; nobody sends it an exit command. The hidden
  // window of the first one must be visible by then, while the first process still runs.
  EXPECT_EQ(second.Wait(60000), 0);
  EXPECT_EQ(MainWindowOf(second.pi.dwProcessId), nullptr);
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_EQ(first.Wait(0), -1);

  // "Выход" saves the files and ends with 0 (the close box may hide to the tray).
  DeleteFileW(plat::Wide(sys + "TorrentInfo.dat").c_str());
  // The data file was deleted just before, so finding it after the exit proves that this exit
  // wrote it. The result of the deletion does not matter, as the file may not exist yet.
  PostMessageW(w, WM_COMMAND, vk::kCmdExit, 0);
  EXPECT_EQ(first.Wait(30000), 0);
  EXPECT_TRUE(plat::Path_IsFile(sys + "TorrentInfo.dat"));
  EXPECT_TRUE(plat::Path_IsFile(sys + "MainWin.dat"));
}


// Only a start from the same program file hands over: a copy in another
// folder is an instance of its own.
TEST(AppProgram, CopyInAnotherFolderRunsOnItsOwn) {
  // The process objects are held by pointer, so they stay where they are when the vector grows.
  std::vector<std::unique_ptr<Proc>> procs;
  std::vector<HWND> windows;
  for (const char* name : {"app_own_a", "app_own_b"}) {
    const std::string exe = ProgramCopy(name, true);
    ASSERT_FALSE(exe.empty()) << name;
    procs.push_back(std::make_unique<Proc>());
    ASSERT_TRUE(procs.back()->Start(exe, ""));
    HWND w = vktest::WaitForWindowOf(*procs.back(), MainWindowOf);
    ASSERT_NE(w, nullptr) << name;
    windows.push_back(w);
  }
  EXPECT_NE(windows[0], windows[1]);
  for (size_t i = 0; i < procs.size(); ++i) {
    // Wait(0) only looks and does not wait. Had the second copy handed over to the first, it would
    // have ended and would give something other than -1.
    EXPECT_EQ(procs[i]->Wait(0), -1) << "both still run";
    PostMessageW(windows[i], WM_COMMAND, vk::kCmdExit, 0);
  }
  for (auto& p : procs) EXPECT_EQ(p->Wait(30000), 0);
}

// GetWindowText does not read the text of a control in another process, so WM_GETTEXT is sent
// instead. The limit of 2 seconds keeps a hung program from blocking the test. On failure the
// buffer stays zero and the result is empty. At most 511 characters fit.
std::string TextOf(HWND w) {
  wchar_t buf[512] = {};
  SendMessageTimeoutW(w, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 2000, nullptr);
  return plat::Narrow(buf);
}

// The started program, read from outside its process: title, menu, the
// numbered controls and their texts, and a picture of the window.
TEST(AppProgram, StartedProgramShowsItsWindowMenusAndControls) {
  std::string dir;
  const std::string exe = ProgramCopy("app_screenshot", true, &dir);
  ASSERT_FALSE(exe.empty());
  Proc proc;
  ASSERT_TRUE(proc.Start(exe, ""));
  HWND w = vktest::WaitForWindowOf(proc, MainWindowOf);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(vktest::WaitVisible(w)) << "the start-up loader never showed the window";
  ASSERT_TRUE(IsWindowVisible(w));
  EXPECT_EQ(TextOf(w), "Vorlik 1.4.4 x64");

  // Menus are objects of the program's own process under Wine; their texts
  // are read in-process by the main-window tests.
  EXPECT_NE(GetMenu(w), nullptr);

  // The controls are numbered 2 to 67 with gaps at 6 and 11, which makes 64 to wait for. They may
  // still be in the making when the window shows up.
  auto all_made = [w] {
    for (int n = 2; n <= 67; ++n)
      if (n != 6 && n != 11 && !DescendantWithId(w, n)) return false;
    return true;
  };
  // Running out of the 30 seconds is no failure here: the loop below then reports each missing
  // control by its number.
  for (int waited = 0; waited < 30000 && !all_made(); waited += 100) Sleep(100);
  for (int n = 2; n <= 67; ++n) {
    if (n == 6 || n == 11) continue;
    EXPECT_NE(DescendantWithId(w, n), nullptr) << "control " << n;
  }
  for (auto defs : {vk::InfoPageFixedControls(), vk::InfoPanelControls()})
    for (const vk::StaticDef& d : defs) {
      // Only these kinds have a text that can be compared with the table; the others are passed
      // over.
      if (d.Kind != vk::StaticKind::Text && d.Kind != vk::StaticKind::CentredHeader &&
          d.Kind != vk::StaticKind::TextNoPrefix)
        continue;
      HWND c = DescendantWithId(w, d.Id);
      ASSERT_NE(c, nullptr) << d.Id;
      EXPECT_EQ(TextOf(c), d.Text) << "control " << d.Id;
    }

  // The picture, as the screen shows it.
  RECT r{};
  GetWindowRect(w, &r);
  const int cw = r.right - r.left, ch = r.bottom - r.top;
  ASSERT_GT(cw, 100);
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = cw;
  // A negative height stores the rows from top to bottom, as they are on the screen. With 32 bits
  // a pixel there is no padding, so the picture takes exactly cw * ch * 4 bytes.
  bi.bmiHeader.biHeight = -ch;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(bmp, nullptr);
  HGDIOBJ old = SelectObject(mem, bmp);
  // Its own thread paints: the screen is read again until the window is drawn.
  const auto* px = static_cast<const uint32_t*>(bits);
  size_t differing = 0;
  for (int waited = 0; waited <= 30000; waited += 200) {
    BitBlt(mem, 0, 0, cw, ch, screen, r.left, r.top, SRCCOPY);
    // GDI may hold calls back in a batch. The pixels are read straight from memory below, so the
    // copy has to be finished first.
    GdiFlush();
    differing = 0;
    // Counts the pixels that differ from the first one. The mask drops the fourth byte, which
    // carries no colour.
    for (int i = 1; i < cw * ch; ++i) differing += (px[i] & 0xFFFFFF) != (px[0] & 0xFFFFFF);
    // One pixel in fifty has to differ, which tells a drawn window from an evenly filled one. For
    // a window of 720 by 540 that is more than 7776 of 388800.
    if (differing > static_cast<size_t>(cw * ch / 50)) break;
    Sleep(200);
  }
  EXPECT_GT(differing, static_cast<size_t>(cw * ch / 50)) << "the window was drawn";
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;
  // The file is made of the two headers, 14 and 40 bytes, with the pixels right behind them at
  // offset 54. A picture of 720 by 540 gives 54 + 1555200 = 1555254 bytes.
  fh.bfOffBits = sizeof fh + sizeof bi.bmiHeader;
  fh.bfSize = fh.bfOffBits + static_cast<DWORD>(cw * ch * 4);
  std::string file(reinterpret_cast<const char*>(&fh), sizeof fh);
  file.append(reinterpret_cast<const char*>(&bi.bmiHeader), sizeof bi.bmiHeader);
  file.append(static_cast<const char*>(bits), static_cast<size_t>(cw * ch * 4));
  EXPECT_TRUE(vktest::WriteFile(vktest::Join(dir, "main-window.bmp"), file));
  // A bitmap cannot be deleted properly while it is selected into a device context, so the old one
  // goes back first. After DeleteObject the pixel pointer must not be used any more.
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);

  PostMessageW(w, WM_COMMAND, vk::kCmdExit, 0);
  EXPECT_EQ(proc.Wait(30000), 0);
}

}  // namespace
#endif
