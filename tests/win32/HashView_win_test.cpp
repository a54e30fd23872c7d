/*
 * Works the hash window as a user would, through clicks and posted messages, and reads the results
 * back from its numbered controls. Message boxes are collected by a hook, and the file requester
 * and the source of the bytes can be replaced through global records that teardown resets. A click
 * starts a run in the background, whose outcome reaches the controls only while the test handles
 * the window's events. So tests click, pump until the window is idle, and then compare.
 */
#include "tools/Tools_HashView.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>

#include "gui/Commands.h"
#include "platform/msgbox.h"
#include "tests/HashViewFiles.h"
#include "tests/test_util.h"
#include "tests/win32/gui_test_util.h"

namespace {
using namespace vk;
using namespace vktest;

// A file of blocks that comes in slowly, fails at a block, or stalls until cancelled.
class SlowSource final : public HashViewSource {
 public:
  // Blocks are counted from 0, so the default fail_at of -1 matches none and the source never
  // fails by itself.
  SlowSource(int64_t size, int per_block_ms, int fail_at = -1) : size_(size), ms_(per_block_ms), fail_at_(fail_at) {}
  int64_t Read(void* buf, uint32_t n, uint32_t& error) override {
    std::unique_lock<std::mutex> lock(m_);
    // The wait is both the delay per block and the way out of it: Cancel wakes it at once instead
    // of letting the time run down. With 0 ms it only looks at the flag.
    cv_.wait_for(lock, std::chrono::milliseconds(ms_), [this] { return cancelled_; });
    if (cancelled_) {
      error = 995;
      return -1;
    }
    if (block_++ == fail_at_) {
      error = 23;  // a bad sector
      return -1;
    }
    // The last block may be short, and after it the result is 0, the end of the file. With size 10
    // and n 4 the calls give 4, 4, 2 and 0.
    const uint32_t got = static_cast<uint32_t>(std::min<int64_t>(n, size_ - offset_));
    std::memset(buf, 'x', got);
    offset_ += got;
    return got;
  }
  void Cancel() override {
    std::lock_guard<std::mutex> g(m_);
    // Set under the mutex, so a Read about to wait cannot miss the wake-up. The flag is never
    // cleared: later reads fail as well.
    cancelled_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int64_t size_, offset_ = 0;
  int ms_, block_ = 0, fail_at_;
  bool cancelled_ = false;
};

class HashViewWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = Win_OpenWindow(9011, 100, 100, 700, 500, "", WinF_Invisible | WinF_Caption);
    plat::Ui_SetMessageBoxHook([this](const std::string& title, const std::string& text, unsigned flags) {
      // One string per box, "title|text|flags", so a test can compare texts, flags and order in
      // one go. The answer is 1, IDOK.
      boxes_.push_back(title + "|" + text + "|" + std::to_string(flags));
      return 1;
    });
    // One folder per test: ctest runs the tests side by side.
    dir_ = ScratchDir(std::string("hashview_window_") +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    HashView_Open(owner_);
    ASSERT_TRUE(Win_WindowHwnd(kWinHashView));
  }
  void TearDown() override {
    HashView_Close();
    // The hook holds this and must not outlive the fixture. The records below are global too, and
    // a replacement left in them would reach the next test in the same process.
    plat::Ui_SetMessageBoxHook(nullptr);
    HashViewEnv = HashViewEnvRec{};
    CommandsEnv.FileRequester = nullptr;
    Win_CloseWindow(9011);
    DrainEvents();
    Win_UseGadgetList(nullptr);
  }
  void Dispatch() {
    // Draining takes every event out of the queue; those of other windows are dropped here.
    for (const EventRec& ev : DrainEvents())
      if (ev.Window == kWinHashView) HashView_OnEvent(ev);
  }
  // Handles the window's events until done() holds, at most 60 s.
  template <class F>
  bool PumpUntil(F done) {
    for (int i = 0; i < 30000; ++i) {
      Dispatch();
      if (done()) return true;
      Sleep(2);
    }
    return false;
  }
  void Click(int control) {
    // Sent, not posted: the click is through when the call returns, and Dispatch then handles the
    // event it left. What the handler does directly can be checked right after Click, without
    // pumping.
    SendMessageW(Win_Control(control), BM_CLICK, 0, 0);
    Dispatch();
  }
  // Both must hold: the run has been let go and the button has its first text back.
  bool Idle() { return !HashViewState.Run && Text(181) == "Рассчитать"; }
  std::string Text(int control) { return WindowText(Win_Control(control)); }
  std::string File(int64_t size) {
    // The size in the name keeps files of one test apart, and the Cyrillic letters and the space
    // test the path handling on the way.
    const std::string path = Join(dir_, "файл " + std::to_string(size) + ".bin");
    EXPECT_TRUE(WriteFile(path, Content(size)));
    return path;
  }

  HWND owner_ = nullptr;
  std::string dir_;
  std::vector<std::string> boxes_;
};

TEST_F(HashViewWindow, ControlsAsOpened) {
  HWND w = Win_WindowHwnd(kWinHashView);
  EXPECT_EQ(WindowText(w), "Vorlik - Hash View");
  EXPECT_EQ(GetWindow(w, GW_OWNER), owner_);
  RECT rc;
  GetClientRect(w, &rc);
  EXPECT_EQ(rc.right, 400);
  EXPECT_EQ(rc.bottom, 200);
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_EQ(Text(180), "....");
  EXPECT_EQ(Text(181), "Рассчитать");
  // Check boxes 183 to 185 pair with result fields 186 to 188 in the same order: i = 1 is MD5, box
  // 184 and field 187.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Text(183 + i), (std::array<std::string, 3>{"CRC32", "MD5", "SHA1"}[static_cast<size_t>(i)]));
    EXPECT_EQ(SendMessageW(Win_Control(183 + i), BM_GETCHECK, 0, 0), BST_CHECKED);
    EXPECT_TRUE(GetWindowLongPtrW(Win_Control(186 + i), GWL_STYLE) & ES_READONLY);
  }
  EXPECT_FALSE(IsWindowVisible(Win_Control(189)));
  EXPECT_EQ(GetFocus(), Win_Control(180));
  // Opening again only brings it forward.
  HashView_Open(owner_);
  EXPECT_EQ(Win_WindowHwnd(kWinHashView), w);
}

TEST_F(HashViewWindow, DroppedAndChosenFilesGoIntoThePathField) {
  HWND w = Win_WindowHwnd(kWinHashView);
  std::wstring files;
  for (const wchar_t* p : {L"C:\\первый.iso", L"C:\\second.bin", L"C:\\third.bin"}) {
    files += p;
    files.push_back(L'\0');
  }
  // Each path ends in a zero, and one more zero ends the list; without it the reader would run
  // past the last path.
  files.push_back(L'\0');
  // GHND gives zeroed memory, so the fields not set below are 0. The block is not freed here: the
  // receiver of WM_DROPFILES releases it with DragFinish.
  HGLOBAL mem = GlobalAlloc(GHND, sizeof(DROPFILES) + files.size() * sizeof(wchar_t));
  auto* df = static_cast<DROPFILES*>(GlobalLock(mem));
  df->pFiles = sizeof(DROPFILES);
  df->fWide = TRUE;
  std::memcpy(reinterpret_cast<char*>(df) + sizeof(DROPFILES), files.data(), files.size() * sizeof(wchar_t));
  GlobalUnlock(mem);
  PostMessageW(w, WM_DROPFILES, reinterpret_cast<WPARAM>(mem), 0);
  // Three files were dropped, but the field takes only the first.
  ASSERT_TRUE(PumpUntil([&] { return Text(179) == "C:\\первый.iso"; })) << Text(179);

  FileRequestRec seen;
  CommandsEnv.FileRequester = [&](const FileRequestRec& req, std::vector<std::string>& paths) {
    seen = req;
    paths.push_back("D:\\выбранный.dat");
    return true;
  };
  Click(180);
  EXPECT_EQ(Text(179), "D:\\выбранный.dat");
  EXPECT_EQ(seen.Title, "");
  EXPECT_EQ(seen.Pattern, "Все файлы|*.*");
  EXPECT_FALSE(seen.Multiple);
}

TEST_F(HashViewWindow, DigestsOfAFileAndTheChosenOnesOnly) {
  for (const HashFileRec& f : {kHashFiles[0], kHashFiles[3]}) {
    Win_SetControlText(179, File(f.size));
    Click(181);
    ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
    EXPECT_EQ(Text(186), f.crc);
    EXPECT_EQ(Text(187), f.md5);
    EXPECT_EQ(Text(188), f.sha1);
    EXPECT_FALSE(IsWindowVisible(Win_Control(189))) << "no progress at 20 MiB or less";
  }
  // SHA-1 alone: the other fields stay empty and disabled.
  Click(183);
  Click(184);
  EXPECT_FALSE(IsWindowEnabled(Win_Control(186)));
  EXPECT_FALSE(IsWindowEnabled(Win_Control(187)));
  Win_SetControlText(179, File(kHashFiles[2].size));
  Click(181);
  ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
  // These two fields held digests of the file before, so the new run must have cleared them.
  EXPECT_EQ(Text(186), "");
  EXPECT_EQ(Text(187), "");
  EXPECT_EQ(Text(188), kHashFiles[2].sha1);
  EXPECT_TRUE(boxes_.empty());
}

// Above 20 MiB: the button's second text, progress, seconds and speed; the real file's digests at the end.
TEST_F(HashViewWindow, LargeFileShowsProgressTimeAndSpeed) {
  const HashFileRec& f = kHashFiles[4];
  const std::string path = File(f.size);
  HashViewEnv.OpenSource = [](const std::string& p, int64_t& size, uint32_t& error) -> std::unique_ptr<HashViewSource> {
    // The real file, read slowly enough for the timer to tick.
    class Throttled final : public HashViewSource {
     public:
      HashViewFileSource file;
      int64_t Read(void* buf, uint32_t n, uint32_t& error) override {
        Sleep(60);
        return file.Read(buf, n, error);
      }
      void Cancel() override { file.Cancel(); }
    };
    auto t = std::make_unique<Throttled>();
    // The size is asked only after the open succeeded; on failure the error is already filled in
    // and no source is returned.
    if (!t->file.Open(p, error)) return nullptr;
    size = t->file.Size();
    return t;
  };
  Win_SetControlText(179, path);
  Click(181);
  EXPECT_EQ(Text(181), "Остановить....");
  EXPECT_TRUE(IsWindowVisible(Win_Control(189)));
  EXPECT_FALSE(IsWindowEnabled(Win_Control(182)));
  const std::regex status("[0-9]+ сек\\.  [0-9]+ МБ/с\\.");
  // Idle() ends the wait early if the run finishes without ever showing a status, so the check
  // below fails at once instead of after the full minute.
  ASSERT_TRUE(PumpUntil([&] { return std::regex_match(Text(190), status) || Idle(); }));
  EXPECT_TRUE(std::regex_match(Text(190), status)) << Text(190);
  ASSERT_TRUE(PumpUntil([&] { return SendMessageW(Win_Control(189), PBM_GETPOS, 0, 0) > 0 || Idle(); }));
  ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
  EXPECT_EQ(Text(186), f.crc);
  EXPECT_EQ(Text(187), f.md5);
  EXPECT_EQ(Text(188), f.sha1);
  EXPECT_EQ(Text(190), "");
  EXPECT_FALSE(IsWindowVisible(Win_Control(189)));
  EXPECT_TRUE(IsWindowEnabled(Win_Control(182)));
}

TEST_F(HashViewWindow, StopLeavesTheFieldsEmptyAndCloseEndsTheRun) {
  const std::string path = File(1);
  HashViewEnv.OpenSource = [](const std::string&, int64_t& size, uint32_t&) -> std::unique_ptr<HashViewSource> {
    // The file has one byte, but the source claims 8 GiB, so the run is still going when it is
    // stopped.
    size = int64_t(1) << 33;
    return std::make_unique<SlowSource>(size, 5);
  };
  Win_SetControlText(179, path);
  Click(181);
  ASSERT_EQ(Text(181), "Остановить....");
  // Waits for some bytes to be processed, so that the stop hits a run in progress. Run is tested
  // first because it is null when no run exists.
  PumpUntil([] { return HashViewState.Run && HashViewState.Run->Processed() > 0; });
  Click(181);
  // No pumping before this check: the stop has to be complete once the click is handled.
  EXPECT_TRUE(Idle());
  for (int c : {186, 187, 188, 190}) EXPECT_EQ(Text(c), "") << c;
  EXPECT_TRUE(IsWindowEnabled(Win_Control(182)));
  EXPECT_FALSE(IsWindowVisible(Win_Control(189)));
  // A new run starts afresh; the close box ends it.
  Click(181);
  ASSERT_EQ(Text(181), "Остановить....");
  // A weak pointer, since a shared one held here would itself keep the run alive and the check for
  // expiry could not pass.
  std::weak_ptr<HashViewRun> run = HashViewState.Run;
  PostMessageW(Win_WindowHwnd(kWinHashView), WM_CLOSE, 0, 0);
  ASSERT_TRUE(PumpUntil([] { return Win_WindowHwnd(kWinHashView) == nullptr; }));
  EXPECT_TRUE(run.expired()) << "every thread of the run has ended";
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(HashViewWindow, MessagesOfTheTool) {
  const std::string missing = Join(dir_, "нет такого.bin");
  Win_SetControlText(179, missing);
  Click(181);
  Win_SetControlText(179, dir_);
  // A folder gets the same message as a missing file.
  Click(181);
  // Held open for writing by another program: no access.
  const std::string held = File(10);
  // This handle shares reading and writing, so the refusal comes from the tool's own open, which
  // does not put up with a writer.
  HANDLE h = CreateFileW(plat::Wide(held).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Win_SetControlText(179, held);
  Click(181);
  // Closed only after the click, which has made its attempt by then.
  CloseHandle(h);
  for (int c : {183, 184, 185}) Click(c);
  Click(181);
  // The whole list is compared, so each attempt must give exactly one box, in this order.
  EXPECT_EQ(boxes_, (std::vector<std::string>{
                        "Vorlik - Hash View|Не найден файл\n" + missing + "|48",
                        "Vorlik - Hash View|Не найден файл\n" + dir_ + "|48",
                        "Vorlik - Hash View|Ошибка при доступе к файлу\n" + held + "|48",
                        "Vorlik - Hash View|И что хотите получить в итоге, если ничего не выбрали?|32",
                    }));
  EXPECT_FALSE(plat::Path_IsFile(missing)) << "never created";
  EXPECT_TRUE(Idle());

  // A read error in the middle of the file: the error, and no digest.
  boxes_.clear();
  for (int c : {183, 184, 185}) Click(c);
  HashViewEnv.OpenSource = [](const std::string&, int64_t& size, uint32_t&) -> std::unique_ptr<HashViewSource> {
    size = 40 * 1048576;
    // No delay, and failure at block 20: twenty reads succeed and the twenty-first reports the
    // error.
    return std::make_unique<SlowSource>(size, 0, 20);
  };
  Click(181);
  ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
  // One box for the whole run, although three digests were being computed.
  EXPECT_EQ(boxes_, (std::vector<std::string>{"Vorlik - Hash View|Призошла ошибка при выполнении операций.|16"}));
  for (int c : {186, 187, 188}) EXPECT_EQ(Text(c), "") << c;
}

}  // namespace
