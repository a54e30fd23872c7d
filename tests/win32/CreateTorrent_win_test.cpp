// The create-torrent window driven through its numbered controls from this
// thread, while it runs on its own thread as in the program: a folder with
// nested files, two tiers typed with CR LF and a blank line, a piece size,
// private on; and an abort in the middle of hashing, which must leave no
// thread behind.
#include "gui/CreateTorrent.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>
#include <tlhelp32.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/Core.h"
#include "core/TorrentFiles.h"
#include "gui/model/CreateTorrent.h"
#include "gui/model/WindowTables.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "tests/TorrentFixture.h"
#include "tests/win32/gui_test_util.h"

namespace {
using namespace vk;
using vktest::WaitFor;


int ThreadCount() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  int n = 0;
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
    if (te.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  CloseHandle(snap);
  return n;
}

// Message boxes of the window's thread, answered by their text.
struct Boxes {
  std::mutex m;
  std::vector<std::string> texts;
  int answer = plat::MBR_Yes;
  Boxes() {
    plat::Ui_SetMessageBoxHook([this](const std::string& title, const std::string& text, unsigned) {
      std::lock_guard<std::mutex> lock(m);
      texts.push_back(title == "Vorlik 1.4.4 x64 - создание торрента." ? text : title + "|" + text);
      return answer;
    });
  }
  ~Boxes() { plat::Ui_SetMessageBoxHook(nullptr); }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m);
    return texts.size();
  }
  std::string At(size_t i) {
    std::lock_guard<std::mutex> lock(m);
    return i < texts.size() ? texts[i] : "";
  }
};

class CreateWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = vktest::ScratchDir(std::string("cwin_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    AppState.MainWin.TorrentDirPath = base_ + "\\";
    AppState.MainWin.TorrentFilePath = base_ + "\\";
  }
  void TearDown() override {
    if (HWND w = Win_WindowHwnd(kWinCreateTorrent)) PostMessageW(w, WM_CLOSE, 0, 0);
    WaitFor([] { return !Window_CreateTorrentOpen(); }, 10000);
    CreateTorrentWinEnv = CreateTorrentWinEnvRec{};
  }
  HWND Open(Boxes& boxes) {
    EXPECT_TRUE(Window_StartCreateTorrentThread());
    EXPECT_FALSE(Window_StartCreateTorrentThread());  // one window at a time
    EXPECT_TRUE(WaitFor([] {
      HWND w = Win_WindowHwnd(kWinCreateTorrent);
      return w && IsWindowVisible(w) && Win_Control(88);
    })) << "open " << Window_CreateTorrentOpen() << " box " << boxes.At(0);
    return Win_WindowHwnd(kWinCreateTorrent);
  }
  static void Click(int n) { SendMessageW(Win_Control(n), BM_CLICK, 0, 0); }
  static void Type(int n, const std::string& text) { SendMessageW(Win_Control(n), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(plat::Wide(text).c_str())); }
  static std::string Text(int n) { return vktest::WindowText(Win_Control(n)); }
  static int Progress() { return static_cast<int>(SendMessageW(Win_Control(86), PBM_GETPOS, 0, 0)); }
  std::string base_;
};

TEST_F(CreateWindowTest, FolderWithTiersPieceSizeAndPrivateFlag) {
  const std::string src = vktest::Join(base_, "набор");
  ASSERT_TRUE(plat::Dir_Create(src));
  ASSERT_TRUE(vktest::WriteTree(src, "a.bin", vktest::Pattern(100000, 1)));
  ASSERT_TRUE(vktest::WriteTree(src, "sub\\b.txt", vktest::Pattern(70000, 2)));
  ASSERT_TRUE(vktest::WriteTree(src, "sub\\глубже\\c.dat", vktest::Pattern(5, 3)));
  const std::string out = vktest::Join(base_, "made");
  std::vector<int> asked;
  CreateTorrentWinEnv.Requester = [&](int kind, const std::string& start, int& pattern) -> std::string {
    asked.push_back(kind);
    EXPECT_EQ(start, base_ + "\\");
    pattern = 1;
    return kind == 1 ? src : out;  // the save requester returns a name without extension
  };
  Boxes boxes;
  HWND w = Open(boxes);
  ASSERT_TRUE(w);
  EXPECT_EQ(vktest::WindowText(w), "Создание торрента.");
  RECT rc;
  GetClientRect(w, &rc);
  EXPECT_EQ(rc.right, 384);
  EXPECT_EQ(rc.bottom, 394);
  EXPECT_EQ(SendMessageW(Win_Control(69), BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_EQ(SendMessageW(Win_Control(85), CB_GETCOUNT, 0, 0), 15);
  EXPECT_EQ(Text(87), "Создать");

  Type(71, "C:\\что-то");
  Click(70);  // the other kind empties the source
  EXPECT_TRUE(WaitFor([] { return Text(71).empty(); }));
  // The requesters run on the window's thread.
  Click(72);
  Click(75);
  EXPECT_TRUE(WaitFor([&] { return Text(74) == out + ".torrent"; }));
  EXPECT_EQ(asked, (std::vector<int>{1, 2}));
  EXPECT_EQ(Text(71), src);
  Type(78, "http://127.0.0.1:6969/announce\r\nudp://127.0.0.1:6969\r\n\r\nhttp://127.0.0.2:80/announce");
  Type(80, "http://127.0.0.1:8000/seed/");
  Type(82, "Комментарий к раздаче");
  SendMessageW(Win_Control(85), CB_SETCURSEL, 3, 0);  // 64 КБ
  Click(84);
  Click(87);
  ASSERT_TRUE(WaitFor([&] { return boxes.Count() == 1; }));
  EXPECT_EQ(boxes.At(0), "Торрент-файл успешно создан.");
  EXPECT_TRUE(WaitFor([] { return Progress() == 100; }));

  TorrentMetaRec meta;
  ASSERT_EQ(TorrentFiles_LoadTorrentFile(out + ".torrent", meta), 1);
  EXPECT_EQ(meta.Name, "набор");
  EXPECT_EQ(meta.PieceLength, 65536);
  EXPECT_EQ(meta.Private, 1);
  EXPECT_EQ(meta.Comment, "Комментарий к раздаче");
  EXPECT_EQ(meta.CreatedBy, "Vorlik/1440");
  EXPECT_EQ(meta.TotalLength, 170005);
  std::vector<std::vector<std::string>> tiers;
  for (const TierUrlsRec& t : meta.AnnounceList) tiers.emplace_back(t.Urls.begin(), t.Urls.end());
  EXPECT_EQ(tiers, (std::vector<std::vector<std::string>>{
                       {"http://127.0.0.1:6969/announce", "udp://127.0.0.1:6969"}, {"http://127.0.0.2:80/announce"}}));
  ASSERT_EQ(meta.Files.size(), 3u);
  EXPECT_EQ(AppState.MainWin.TorrentDirPath, src);
  EXPECT_EQ(AppState.MainWin.TorrentFilePath, base_ + "\\");

  // The window stays with its inputs: another run at once, now stopped by
  // the worker's own error (the output's folder is gone).
  Type(74, vktest::Join(base_, "нет\\x.torrent"));
  Click(87);
  ASSERT_TRUE(WaitFor([&] { return boxes.Count() == 2; })) << boxes.At(0) << " / " << boxes.At(1);
  EXPECT_EQ(boxes.At(1), "Vorlik 1.4.4 x64 —  создание torrent-файла.|Не удалось создать torrent-файл.\n" +
                             vktest::Join(base_, "нет\\x.torrent"));
  EXPECT_TRUE(IsWindow(w));
}

// An abort in the middle of hashing: the question, the output deleted, the
// text, the window still there, and the worker thread gone.
TEST_F(CreateWindowTest, AbortInTheMiddleOfHashingLeavesNoThread) {
  const std::string data = vktest::Join(base_, "large.bin");
  ASSERT_TRUE(vktest::WriteFile(data, vktest::Pattern(32 * 1024 * 1024, 9)));
  static std::atomic<int> pieces{0};
  static std::atomic<bool> release{false};
  static CreateProgressCallback window_progress = nullptr;
  pieces = 0;
  release = false;
  // The real worker; its progress holds it at the 20th piece until the
  // abort's question has been answered.
  CreateTorrentWinEnv.Worker = [](CreateTorrentJobRec& job) {
    window_progress = job.ProgressCallback;
    job.ProgressCallback = [](const std::string& text, float percent, void* arg) -> int {
      window_progress(text, percent, arg);
      if (!text.empty() && ++pieces == 20) WaitFor([] { return release.load(); }, 30000);
      return 0;
    };
    TorrentFiles_CreateTorrentThread(job);
  };
  Boxes boxes;
  HWND w = Open(boxes);
  ASSERT_TRUE(w);
  Type(71, data);
  Type(74, vktest::Join(base_, "large.torrent"));
  SendMessageW(Win_Control(85), CB_SETCURSEL, 1, 0);  // 16 КБ
  const int threads_before = ThreadCount();
  Click(87);
  ASSERT_TRUE(WaitFor([] { return pieces.load() >= 20; }));
  EXPECT_GT(ThreadCount(), threads_before);  // the worker
  Click(87);  // "Создать" again while it runs: nothing
  EXPECT_TRUE(WaitFor([] { return Text(88).find("large.bin") != std::string::npos; }, 5000));

  // No: the run goes on.
  boxes.answer = plat::MBR_No;
  PostMessageW(w, WM_CLOSE, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return boxes.Count() == 1; }));
  EXPECT_EQ(boxes.At(0), "Торрент файл в процессе создания.\nПрервать?");
  EXPECT_TRUE(plat::Path_IsFile(vktest::Join(base_, "large.torrent")));
  // Yes: the worker is asked to stop and let go.
  boxes.answer = plat::MBR_Yes;
  PostMessageW(w, WM_CLOSE, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return boxes.Count() == 2; }));
  release = true;
  ASSERT_TRUE(WaitFor([&] { return boxes.Count() == 3; }));
  EXPECT_EQ(boxes.At(2), "Торрент файл не был создан - прервано по запросу пользователя.");
  EXPECT_LE(pieces.load(), 21) << "hashing went on after the abort";
  EXPECT_FALSE(plat::Path_IsFile(vktest::Join(base_, "large.torrent")));
  EXPECT_TRUE(IsWindow(w));
  EXPECT_EQ(Text(88), "");
  EXPECT_EQ(Progress(), 0);
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threads_before; }, 10000))
      << ThreadCount() << " threads, " << threads_before << " before";

  // Idle again: the close box closes the window and its loop.
  PostMessageW(w, WM_CLOSE, 0, 0);
  EXPECT_TRUE(WaitFor([] { return !Window_CreateTorrentOpen(); }, 10000));
  EXPECT_EQ(Win_WindowHwnd(kWinCreateTorrent), nullptr);
  EXPECT_EQ(boxes.Count(), 3u);
}

}  // namespace
