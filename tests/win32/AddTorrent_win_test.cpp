// The add-torrent dialog driven through its numbered controls: the file tree
// with its check boxes, the buttons, and what reaches the torrent list. The
// dialog runs on its own thread, as in the program; this thread plays the
// user with posted mouse and key messages. Last, the program itself opens
// the dialog for a file named on its command line and for a second start.
#include "gui/AddTorrent.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/Core.h"
#include "core/Main.h"
#include "core/Torrent.h"
#include "core/TorrentFiles.h"
#include "gui/model/WindowTables.h"
#include "gui/Window.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "tests/TorrentFixture.h"
#include "tests/win32/gui_test_util.h"
#include "tests/win32/program_test_util.h"

namespace {
using namespace vk;

// Polls the predicate every 10 ms and returns as soon as it holds, so a long limit costs nothing
// when a test passes. The limit counts sleeps, not real time: 15000 ms means 1500 polls, and slow
// predicates stretch it. One last call after the loop catches a change made during the final
// sleep.
template <class Pred>
bool WaitFor(Pred pred, int ms = 15000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (pred()) return true;
    Sleep(10);
  }
  return pred();
}

// Makes a .torrent of the folder with the creator of the program.
std::string CreateTorrent(const std::string& folder, const std::string& out) {
  CreateTorrentJobRec job;
  job.SourcePath = folder;
  job.IsFolder = 1;
  job.TorrentPath = out;
  // The fixture's three files come to 6000 bytes, so they fit in a single piece of this length.
  job.PieceLength = 16384;
  job.Comment = "Описание набора";
  job.AnnounceList.push_back(TierUrlsRec{{"http://127.0.0.1:1/announce"}});
  // EXPECT and not ASSERT, because ASSERT needs a function returning void. The path is therefore
  // returned even when creation failed, and the caller has to notice that by loading or opening
  // the file.
  EXPECT_EQ(TorrentFiles_CreateTorrentThread(job), 1) << int(job.Error.load());
  return out;
}

// --- the tree, read and clicked from another thread -------------------------------

std::string ItemText(HWND tree, HTREEITEM item) {
  wchar_t buf[260] = {};
  TVITEMW it{};
  it.mask = TVIF_TEXT;
  it.hItem = item;
  it.pszText = buf;
  it.cchTextMax = 260;
  // The tree belongs to another thread but to the same process, so it can write straight into buf.
  // SendMessageW returns after that thread has answered, which keeps the local buffer alive long
  // enough. Text beyond 259 characters would be cut off.
  SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
  return plat::Narrow(buf);
}

// 1 unchecked, 2 checked, 3 in-between.
int StateImage(HWND tree, HTREEITEM item) {
  // The state image index sits in bits 12 to 15 of the item state, so a checked item gives 0x2000,
  // and 0x2000 >> 12 is 2.
  return static_cast<int>(SendMessageW(tree, TVM_GETITEMSTATE, reinterpret_cast<WPARAM>(item), TVIS_STATEIMAGEMASK) >>
                          12);
}

// With TVGN_CHILD, from is the parent; with TVGN_ROOT and TVGN_CARET it is not used and may be
// null. A null result means there is no such item, which is what ends the loop and the recursion
// in Walk.
HTREEITEM Next(HWND tree, UINT how, HTREEITEM from) {
  return reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, how, reinterpret_cast<LPARAM>(from)));
}

// Goes depth first and records folders as well as files, under paths such as "sub" and
// "sub/b.txt". Siblings with the same text would share a key, and the later one would win.
void Walk(HWND tree, HTREEITEM first, const std::string& prefix, std::map<std::string, HTREEITEM>& out) {
  for (HTREEITEM it = first; it; it = Next(tree, TVGN_NEXT, it)) {
    const std::string path = prefix + ItemText(tree, it);
    out[path] = it;
    Walk(tree, Next(tree, TVGN_CHILD, it), path + "/", out);
  }
}

// The handles stay usable while the dialog lives, so a test can collect them once and look them up
// by path. The map sorts by path, so comparing its keys says nothing about the order shown in the
// tree.
std::map<std::string, HTREEITEM> Items(HWND tree) {
  std::map<std::string, HTREEITEM> out;
  Walk(tree, Next(tree, TVGN_ROOT, nullptr), "", out);
  return out;
}

// The middle of the item's check box, found with the control's own hit test.
bool StateIconPoint(HWND tree, HTREEITEM item, POINT& pt) {
  RECT rc{};
  std::memcpy(&rc, &item, sizeof item);  // the item goes in, its rectangle comes out
  // TRUE asks for the rectangle of the text alone, which leaves the check box to the left of
  // rc.left. The message fails for an item inside a collapsed folder, so such a folder has to be
  // expanded first.
  if (!SendMessageW(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&rc))) return false;
  const int y = (rc.top + rc.bottom) / 2;
  int lo = -1, hi = -1;
  // Tries every x from the tree's left edge to the text along the item's middle row, and keeps the
  // first and last hit on the box. If the hits ran from 20 to 32, the click would go to x = 26.
  // Measuring this way avoids fixed offsets for indent and icon size.
  for (int x = 0; x < rc.left; ++x) {
    TVHITTESTINFO hit{};
    hit.pt = {x, y};
    HTREEITEM at = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
    if (at == item && (hit.flags & TVHT_ONITEMSTATEICON)) {
      if (lo < 0) lo = x;
      hi = x;
    }
  }
  if (lo < 0) return false;
  pt = {(lo + hi) / 2, y};
  return true;
}

void ClickStateIcon(HWND tree, HTREEITEM item) {
  POINT pt{};
  // A failed ASSERT leaves this helper but not the calling test. The caller's following wait for
  // the new box state is what then stops the test.
  ASSERT_TRUE(StateIconPoint(tree, item, pt)) << ItemText(tree, item);
  // Both messages are posted because a tree view may wait for the button-up while it handles the
  // button-down. A sent button-down could hold this thread before the button-up was queued.
  PostMessageW(tree, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(pt.x, pt.y));
  PostMessageW(tree, WM_LBUTTONUP, 0, MAKELPARAM(pt.x, pt.y));
}

void PressSpaceOn(HWND tree, HTREEITEM item) {
  // The space bar acts on the selected item, so the selection is sent and finished before the keys
  // are queued.
  SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
  // The last argument imitates a real key: repeat count 1 and scan code 0x39 for the space bar.
  // The key-up adds the two top bits, which mark a key that was down and is now released.
  PostMessageW(tree, WM_KEYDOWN, VK_SPACE, 0x00390001);
  PostMessageW(tree, WM_KEYUP, VK_SPACE, static_cast<LPARAM>(0xC0390001u));
}

// Posting returns at once, so the test goes on even if the handler shows a message or ends the
// dialog. The effect has to be waited for afterwards.
void Click(int number) { PostMessageW(Win_Control(number), BM_CLICK, 0, 0); }

// --- the fixture ----------------------------------------------------------------------

class AddTorrentDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vktest::ScratchDir(std::string("addt_win_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    const std::string data = vktest::Join(root_, "Набор");
    plat::Dir_Create(data);
    // The sizes 1000, 2000 and 3000 give a different total for each choice of single file, so the
    // size shown in the dialog tells which files are checked. Everything together is 6000 bytes,
    // and 6000 / 1024 gives the 5.859 the tests expect.
    ASSERT_TRUE(vktest::WriteTree(data, "a.bin", vktest::Pattern(1000, 1)));
    ASSERT_TRUE(vktest::WriteTree(data, "sub\\b.txt", vktest::Pattern(2000, 2)));
    ASSERT_TRUE(vktest::WriteTree(data, "sub\\c.dat", vktest::Pattern(3000, 3)));
    torrent_ = CreateTorrent(data, vktest::Join(root_, "набор.torrent"));
    // Kept so that tests can compare the info hash with what the dialog claims and adds.
    ASSERT_EQ(TorrentFiles_LoadTorrentFile(torrent_, meta_), 1);

    sys_ = vktest::Join(root_, "SysFiles") + "\\";
    plat::Dir_Create(vktest::Join(root_, "SysFiles"));
    vktest::ResetTorrentList(fake_, sys_);
    AddingHashes.clear();
    // The folders are global state. They are copied before being pointed into the scratch
    // directory, and TearDown puts them back.
    saved_folders_ = MainFolders;
    MainFolders.ProgramFolder = vktest::Join(root_, "prog") + "\\";
    plat::Dir_Create(vktest::Join(root_, "prog"));
    plat::Dir_Create(MainFolders.ProgramFolder + "Vorlik");
    plat::Dir_Create(MainFolders.ProgramFolder + kDefaultDownloadFolder);
    // Starts empty so that the first test can see the dialog fill in the default folder itself.
    AppState.MainWin.TorrentSavePath.clear();
    GuiState.MainWindowHandle = nullptr;

    plat::Ui_SetMessageBoxHook([this](const std::string& title, const std::string& text, unsigned flags) {
      // The hook may run on a dialog's thread while the test reads boxes_, hence the lock.
      std::lock_guard<std::mutex> lock(m_);
      boxes_.push_back(title + "|" + text + "|" + std::to_string(flags));
      // Answers No by default; the test with many files installs its own hook that answers Yes.
      return static_cast<int>(plat::MBR_No);
    });
    // Gives the test the numbers of the window and its controls, which are not known beforehand.
    // The record is copied, so it can be read after the callback has returned.
    AddTorrentWinEnv.DialogShown = [this](const AddTorrentDialogRec& d) {
      std::lock_guard<std::mutex> lock(m_);
      shown_ = d;
    };
    AddTorrentWinEnv.ThreadEnded = [this](const std::string&) {
      {
        std::lock_guard<std::mutex> lock(m_);
        ended_threads_.push_back(GetCurrentThreadId());
      }
      // Raised after the thread id has been stored. Once Ended(n) holds, at least n ids are in
      // ended_threads_, which is why tests read that list without the lock when no further thread
      // is about to end.
      ++ended_;
    };
  }

  void TearDown() override {
    // Reached with a dialog still open when an ASSERT ended the test early. Its thread has to
    // finish before the hooks and lists below are reset, because the callbacks use this fixture.
    if (started_ > ended_) {
      if (auto d = Shown()) PostMessageW(Win_WindowHwnd(d->Window), WM_CLOSE, 0, 0);
      EXPECT_TRUE(Ended(started_));
    }
    // Replaces the callbacks that capture this fixture with empty ones, so a later test cannot
    // call into a destroyed object.
    AddTorrentWinEnv = AddTorrentWinEnvRec{};
    plat::Ui_SetMessageBoxHook(nullptr);
    MainFolders = saved_folders_;
    Torrents.Clear();
    ProgressList.clear();
    AddingHashes.clear();
  }

  std::optional<AddTorrentDialogRec> Shown() {
    std::lock_guard<std::mutex> lock(m_);
    return shown_;
  }
  std::vector<std::string> Boxes() {
    std::lock_guard<std::mutex> lock(m_);
    return boxes_;
  }

  // Starts the thread and waits for its dialog.
  AddTorrentDialogRec Open() {
    // Remembered so that the wait also stops when the thread ends without showing a dialog, for
    // example after a refusal. The failure then appears at once, with the first message box as its
    // explanation, not after the full time limit.
    const int ended_before = ended_;
    // Uses the member torrent_, so a test can open another file by replacing that first. A test
    // that calls Open twice must reset shown_ in between, or the old record would satisfy the
    // wait.
    EXPECT_TRUE(Window_StartAddTorrentThread(torrent_));
    ++started_;
    EXPECT_TRUE(WaitFor([&] { return Shown().has_value() || ended_ > ended_before; }) && Shown().has_value())
        << "no dialog; " << (Boxes().empty() ? "no message" : Boxes().front());
    // A failure does not stop the test here; it returns a default record, so callers check the
    // window before relying on it.
    return Shown().value_or(AddTorrentDialogRec{});
  }
  std::string Text(int number) { return vktest::WindowText(Win_Control(number)); }
  // Waits until n add threads have come to their end.
  bool Ended(int n) { return WaitFor([&] { return ended_ >= n; }); }

  std::string root_, sys_, torrent_;
  TorrentMetaRec meta_;
  vktest::FakeNeighbours fake_;
  MainFoldersRec saved_folders_;
  int started_ = 0;
  std::mutex m_;
  std::optional<AddTorrentDialogRec> shown_;
  std::vector<std::string> boxes_;
  std::vector<DWORD> ended_threads_;
  // Atomic because dialog threads raise it while the test thread polls it without taking m_.
  std::atomic<int> ended_{0};
};

TEST_F(AddTorrentDialog, OpensWithEveryFileCheckedAndItsValues) {
  const AddTorrentDialogRec d = Open();
  HWND w = Win_WindowHwnd(d.Window);
  ASSERT_TRUE(w);
  EXPECT_EQ(vktest::WindowText(w), "Набор - добавление торрента.");
  EXPECT_TRUE(IsWindowVisible(w));
  // The fixture set the main window handle to null, so the dialog has to stand without an owner.
  EXPECT_EQ(GetWindow(w, GW_OWNER), nullptr);
  RECT rc;
  GetClientRect(w, &rc);
  EXPECT_EQ(rc.right, 373);
  EXPECT_EQ(rc.bottom, 388);
  // Every control is a numbered control of this window.
  for (int n : {d.SavePath, d.DefaultFolder, d.ChooseFolder, d.Start, d.SkipHash, d.Label, d.Tree, d.SelectAll,
                d.ClearAll, d.DateValue, d.SizeValue, d.NameValue, d.CommentValue, d.Ok, d.Cancel}) {
    HWND c = Win_Control(n);
    ASSERT_TRUE(c) << n;
    EXPECT_EQ(GetAncestor(c, GA_ROOT), w);
    // The number is also the Win32 control id, so both ways of finding a control must agree.
    EXPECT_EQ(GetDlgCtrlID(c), n);
  }
  EXPECT_EQ(Text(d.SavePath), MainFolders.ProgramFolder + "Vorlik\\TorrentFiles\\Набор\\");
  // The remembered folder lacks the torrent's own name, while the field above has it appended.
  EXPECT_EQ(AppState.MainWin.TorrentSavePath, MainFolders.ProgramFolder + "Vorlik\\TorrentFiles\\");
  EXPECT_EQ(Text(d.DefaultFolder), "..");
  EXPECT_EQ(Text(d.ChooseFolder), "...");
  EXPECT_EQ(Text(d.Start), "Запустить торрент");
  EXPECT_EQ(SendMessageW(Win_Control(d.Start), BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_EQ(Text(d.SkipHash), "Без проверки хеша");
  EXPECT_EQ(SendMessageW(Win_Control(d.SkipHash), BM_GETCHECK, 0, 0), BST_UNCHECKED);
  EXPECT_EQ(Text(d.SizeValue), "5.859 КБ");
  EXPECT_EQ(Text(d.NameValue), "Набор");
  EXPECT_EQ(Text(d.CommentValue), "Описание набора");
  // The date depends on when the torrent was made, so just its length is compared with the
  // expected form.
  EXPECT_EQ(Text(d.DateValue).size(), std::string("01.01.2024  00:00").size());
  EXPECT_EQ(Text(d.Ok), "OK");
  EXPECT_EQ(Text(d.Cancel), "Отмена");

  HWND tree = Win_Control(d.Tree);
  EXPECT_TRUE(GetWindowLongPtrW(tree, GWL_STYLE) & TVS_CHECKBOXES);
  HIMAGELIST states = reinterpret_cast<HIMAGELIST>(SendMessageW(tree, TVM_GETIMAGELIST, TVSIL_STATE, 0));
  ASSERT_TRUE(states);
  EXPECT_EQ(ImageList_GetImageCount(states), 4);  // none, unchecked, checked, in-between
  auto items = Items(tree);
  std::vector<std::string> names;
  for (const auto& [path, item] : items) {
    names.push_back(path);
    EXPECT_EQ(StateImage(tree, item), 2) << path;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "sub", "sub/b.txt", "sub/c.dat"}));
  // The open dialog holds the claim on this info hash, so a second claim must fail. AddingHashes
  // being empty after Cancel shows that the claim was given back.
  EXPECT_TRUE(AddTorrent_ClaimHash(meta_.InfoHashHex) == false);  // held while the dialog is open

  Click(d.Cancel);
  ASSERT_TRUE(Ended(1));
  // Ended(1) accepts more than one end; this makes sure there was exactly one.
  EXPECT_EQ(ended_, 1);
  EXPECT_TRUE(Torrents.Items.empty());
  EXPECT_TRUE(AddingHashes.empty());
  EXPECT_TRUE(Boxes().empty());
  EXPECT_EQ(Win_WindowHwnd(d.Window), nullptr);
}

TEST_F(AddTorrentDialog, UncheckedFileReachesTheTorrentListAsSkipped) {
  const AddTorrentDialogRec d = Open();
  HWND tree = Win_Control(d.Tree);
  auto items = Items(tree);
  // Without this the two files have no rectangle, and ClickStateIcon could not find their boxes.
  SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(items["sub"]));

  // A click on b.txt's box: the file off, its folder in-between.
  ClickStateIcon(tree, items["sub/b.txt"]);
  ASSERT_TRUE(WaitFor([&] { return StateImage(tree, items["sub/b.txt"]) == 1; }));
  // Read without another wait: once the file is seen unchecked, its folder must already show the
  // in-between box.
  EXPECT_EQ(StateImage(tree, items["sub"]), 3);
  EXPECT_EQ(StateImage(tree, items["sub/c.dat"]), 2);
  EXPECT_EQ(StateImage(tree, items["a.bin"]), 2);
  // The click on the box has to select the item too.
  EXPECT_EQ(Next(tree, TVGN_CARET, nullptr), items["sub/b.txt"]);
  // The size field is waited for separately from the boxes. With b.txt off, 1000 + 3000 = 4000
  // bytes remain, and 4000 / 1024 is 3.906.
  ASSERT_TRUE(WaitFor([&] { return Text(d.SizeValue) == "3.906 КБ"; })) << Text(d.SizeValue);

  // The space bar on c.dat: the folder's last checked child goes, the folder too.
  PressSpaceOn(tree, items["sub/c.dat"]);
  ASSERT_TRUE(WaitFor([&] { return StateImage(tree, items["sub/c.dat"]) == 1; }));
  EXPECT_EQ(StateImage(tree, items["sub"]), 1);
  // Only a.bin is left: 1000 / 1024 rounds to 0.977.
  ASSERT_TRUE(WaitFor([&] { return Text(d.SizeValue) == "0.977 КБ"; })) << Text(d.SizeValue);
  // And back: in-between again, never by a click of its own.
  PressSpaceOn(tree, items["sub/c.dat"]);
  ASSERT_TRUE(WaitFor([&] { return StateImage(tree, items["sub/c.dat"]) == 2; }));
  EXPECT_EQ(StateImage(tree, items["sub"]), 3);
  ASSERT_TRUE(WaitFor([&] { return Text(d.SizeValue) == "3.906 КБ"; })) << Text(d.SizeValue);

  SetWindowTextW(Win_Control(d.Label), L"Фильмы");
  // BM_SETCHECK changes a box without sending a click notification, so these choices count only if
  // the dialog reads the boxes when OK is pressed.
  SendMessageW(Win_Control(d.Start), BM_SETCHECK, BST_UNCHECKED, 0);
  SendMessageW(Win_Control(d.SkipHash), BM_SETCHECK, BST_CHECKED, 0);
  // Has to be read before OK, because the control goes away with the dialog.
  const std::string save_path = Text(d.SavePath);
  Click(d.Ok);
  ASSERT_TRUE(Ended(1));
  EXPECT_TRUE(Boxes().empty()) << Boxes().front();
  EXPECT_TRUE(AddingHashes.empty());

  // The add thread has reported its end by now, so the list can be read here without racing it.
  ASSERT_EQ(Torrents.Items.size(), 1u);
  const TorrentRec& t = Torrents.Items.front();
  EXPECT_EQ(t.Meta.InfoHashHex, meta_.InfoHashHex);
  EXPECT_EQ(t.FilesInfo.SavePath, save_path);
  EXPECT_EQ(t.FilesInfo.WantedBytes, 4000);
  EXPECT_EQ(t.Label, "Фильмы");
  EXPECT_EQ(t.State, kStateStopped);
  std::map<std::string, int> priorities;
  // Leaves out the last entry of the map, which is not one of the three files expected below.
  // Writing i + 1 < size() also keeps an empty list from wrapping around, as size() - 1 would.
  for (size_t i = 0; i + 1 < t.FilesInfo.Map.Files.size(); ++i)
    priorities[t.FilesInfo.Map.Files[i].Path] = t.FilesInfo.Map.Files[i].Priority;
  // The unchecked file stays in the list with priority 3, while the checked ones have 1. Skipping
  // a file therefore changes its priority and does not remove it.
  EXPECT_EQ(priorities, (std::map<std::string, int>{{"a.bin", 1}, {"sub\\b.txt", 3}, {"sub\\c.dat", 1}}));
}

TEST_F(AddTorrentDialog, NothingCheckedIsRefusedAndSelectAllRestores) {
  const AddTorrentDialogRec d = Open();
  HWND tree = Win_Control(d.Tree);
  auto items = Items(tree);
  Click(d.ClearAll);
  ASSERT_TRUE(WaitFor([&] { return Text(d.SizeValue) == "0 Б"; })) << Text(d.SizeValue);
  for (const auto& [path, item] : items) EXPECT_EQ(StateImage(tree, item), 1) << path;

  Click(d.Ok);
  // The handler runs on the dialog's thread, so the message is waited for before its text is
  // compared.
  ASSERT_TRUE(WaitFor([&] { return Boxes().size() == 1; }));
  EXPECT_EQ(Boxes()[0], "Vorlik 1.4.4 x64  Набор - добавление торрента.|  Размер скачиваемых файлов должен быть "
                        "больше нуля!|" + std::to_string(plat::MB_IconWarning));
  EXPECT_TRUE(IsWindowVisible(Win_WindowHwnd(d.Window)));  // the dialog stays

  // A click on the unchecked folder checks it with its files.
  ClickStateIcon(tree, items["sub"]);
  // Both files of the folder count again while a.bin stays off: 2000 + 3000 = 5000 bytes, or 4.883
  // when divided by 1024.
  ASSERT_TRUE(WaitFor([&] { return Text(d.SizeValue) == "4.883 КБ"; })) << Text(d.SizeValue);
  EXPECT_EQ(StateImage(tree, items["sub"]), 2);
  EXPECT_EQ(StateImage(tree, items["sub/b.txt"]), 2);
  EXPECT_EQ(StateImage(tree, items["a.bin"]), 1);

  Click(d.SelectAll);
  ASSERT_TRUE(WaitFor([&] { return Text(d.SizeValue) == "5.859 КБ"; })) << Text(d.SizeValue);
  for (const auto& [path, item] : items) EXPECT_EQ(StateImage(tree, item), 2) << path;

  PostMessageW(Win_WindowHwnd(d.Window), WM_CLOSE, 0, 0);  // the close box
  ASSERT_TRUE(Ended(1));
  EXPECT_TRUE(Torrents.Items.empty());
  EXPECT_TRUE(AddingHashes.empty());
  // Still the one refusal from before, so closing the window brought up no further message.
  EXPECT_EQ(Boxes().size(), 1u);
}

TEST_F(AddTorrentDialog, SecondThreadForTheSameFileEndsWithItsMessage) {
  const AddTorrentDialogRec d = Open();
  ASSERT_TRUE(Window_StartAddTorrentThread(torrent_));
  // The thread that ends is the second one: the first dialog still holds the claim on the hash.
  // Its id therefore comes first in ended_threads_.
  ASSERT_TRUE(WaitFor([&] { return ended_ == 1; }));
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0], "Набор - добавление торрента.|Выбранный торрент-файл уже обрабатывается программой!|" +
                            std::to_string(plat::MB_IconWarning));
  EXPECT_TRUE(IsWindowVisible(Win_WindowHwnd(d.Window)));  // the first goes on
  // A missing file and an empty path are refused by the return value. No thread end is expected
  // for them, so the count below goes to 2 and not further.
  EXPECT_FALSE(Window_StartAddTorrentThread(vktest::Join(root_, "missing.torrent")));
  EXPECT_FALSE(Window_StartAddTorrentThread(""));
  Click(d.Cancel);
  ASSERT_TRUE(Ended(2));
  // Two dialogs at once ran on two threads; a later file reuses a waiting one.
  ASSERT_EQ(ended_threads_.size(), 2u);
  EXPECT_NE(ended_threads_[0], ended_threads_[1]);
  {
    std::lock_guard<std::mutex> lock(m_);
    // Forgets the first dialog, so that Open waits for the new one and does not return the old
    // record.
    shown_.reset();
  }
  const AddTorrentDialogRec again = Open();
  ASSERT_GE(again.Window, 0);
  // The new dialog must get a window number of its own even though the first one is closed.
  EXPECT_NE(again.Window, d.Window);
  Click(again.Cancel);
  ASSERT_TRUE(Ended(3));
  // Either of the two earlier threads may pick up the work, so both ids are accepted; a third id
  // would mean that a new thread was started.
  EXPECT_TRUE(ended_threads_[2] == ended_threads_[0] || ended_threads_[2] == ended_threads_[1]);
}

TEST_F(AddTorrentDialog, ManyFilesAskThenBuildTheTreeBehindAProgressWindow) {
  const std::string data = vktest::Join(root_, "Много");
  plat::Dir_Create(data);
  // Spreads the files over d0, d1 and d2 by k % 3, which gives 134, 134 and 133 files. With 10
  // bytes in each, the total is 4010 bytes, shown as 3.916 after division by 1024.
  for (int k = 0; k < 401; ++k)
    ASSERT_TRUE(vktest::WriteTree(data, "d" + std::to_string(k % 3) + "\\f" + std::to_string(k), "0123456789"));
  torrent_ = CreateTorrent(data, vktest::Join(root_, "много.torrent"));
  // Replaces the fixture's hook, whose No would turn the question down. It must be in place before
  // Open, because the question comes before the dialog is shown.
  plat::Ui_SetMessageBoxHook([this](const std::string& title, const std::string& text, unsigned flags) {
    std::lock_guard<std::mutex> lock(m_);
    boxes_.push_back(title + "|" + text + "|" + std::to_string(flags));
    return static_cast<int>(plat::MBR_Yes);
  });
  const AddTorrentDialogRec d = Open();
  ASSERT_GE(d.Window, 0);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0], "Много - добавление торрента.|" + AddTorrent_ManyFilesQuestion(401) + "|" +
                            std::to_string(plat::MB_IconQuestion | plat::MB_YesNo | 0x100));
  HWND tree = Win_Control(d.Tree);
  // 401 files and 3 folders make 404 items; the count includes those inside collapsed folders.
  EXPECT_EQ(SendMessageW(tree, TVM_GETCOUNT, 0, 0), 404);  // three folders and their files
  for (const auto& [path, item] : Items(tree)) ASSERT_EQ(StateImage(tree, item), 2) << path;
  EXPECT_EQ(Text(d.SizeValue), "3.916 КБ");
  // The progress window is gone once the tree stands.
  EXPECT_EQ(FindWindowW(nullptr, L"добавление торрента."), nullptr);
  Click(d.Cancel);
  ASSERT_TRUE(Ended(1));
}

}  // namespace

// --- the program: a file on the command line, and one from a second start ----------

#ifdef VORLIK_EXE
namespace {

using vktest::Proc;

// Carries the search into the EnumWindows callback and the result out again, since the callback
// receives a single LPARAM.
struct FindCtx {
  DWORD pid;
  std::wstring title;
  HWND found;
};

// A visible top-level window of the process with this title.
HWND WindowOf(DWORD pid, const std::string& title) {
  FindCtx ctx{pid, plat::Wide(title), nullptr};
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* c = reinterpret_cast<FindCtx*>(lp);
        DWORD p = 0;
        GetWindowThreadProcessId(w, &p);
        wchar_t text[256] = {};
        GetWindowTextW(w, text, 256);
        // Titles alone are not enough, because another process may have a window with the same
        // one. The process id also lets the test prove which of two running copies owns a dialog.
        if (p == c->pid && c->title == text && IsWindowVisible(w)) {
          c->found = w;
          // Ends the enumeration at the first match; without a match found stays null and the
          // caller polls again.
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.found;
}

TEST(AddTorrentProgram, CommandLineAndSecondStartOpenTheDialog) {
  std::string dir;
  const std::string exe = vktest::ProgramCopy("addt_program", true, &dir);
  ASSERT_FALSE(exe.empty());
  // The two folders hold the same files, but a torrent's info hash covers its name as well. The
  // hashes differ, so the second file is not taken for one already being added.
  for (const char* name : {"Первый", "Второй"}) {
    const std::string data = vktest::Join(dir, name);
    plat::Dir_Create(data);
    ASSERT_TRUE(vktest::WriteTree(data, "x.bin", vktest::Pattern(500, 1)));
    ASSERT_TRUE(vktest::WriteTree(data, "y\\z.bin", vktest::Pattern(700, 2)));
    CreateTorrent(data, vktest::Join(dir, std::string(name) + ".torrent"));
  }

  Proc first;
  // The path is quoted so that a space in it cannot split it into two arguments.
  ASSERT_TRUE(first.Start(exe, "\"" + vktest::Join(dir, "Первый.torrent") + "\""));
  HWND one =
      vktest::WaitForWindowOf(first, [](DWORD pid) { return WindowOf(pid, "Первый - добавление торрента."); });
  ASSERT_NE(one, nullptr);

  Proc second;
  ASSERT_TRUE(second.Start(exe, "\"" + vktest::Join(dir, "Второй.torrent") + "\""));
  // The second copy must end by itself with code 0. Its file is then looked for in a dialog owned
  // by the first process, which shows that it was handed over.
  EXPECT_EQ(second.Wait(60000), 0);
  HWND two = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (two = WindowOf(first.pi.dwProcessId, "Второй - добавление торрента.")) != nullptr; }));
  EXPECT_NE(one, two);

  // Both dialogs close with their close boxes; then the program quits by
  // its exit command.
  PostMessageW(one, WM_CLOSE, 0, 0);
  PostMessageW(two, WM_CLOSE, 0, 0);
  // Waits for both handles to become invalid, so no dialog is open when the exit command is
  // posted.
  EXPECT_TRUE(WaitFor([&] { return !IsWindow(one) && !IsWindow(two); }));
  HWND main = nullptr;  // shown for the handed-over files
  ASSERT_TRUE(WaitFor([&] { return (main = WindowOf(first.pi.dwProcessId, "Vorlik 1.4.4 x64")) != nullptr; }));
  wchar_t cls[64] = {};
  GetClassNameW(main, cls, 64);
  EXPECT_EQ(plat::Narrow(cls), "WindowClass_2");
  // The command is posted because the window belongs to another process and may be gone before a
  // sent message could return. The exit code below then shows that the program ended normally.
  PostMessageW(main, WM_COMMAND, MAKEWPARAM(kCmdExit, 0), 0);
  EXPECT_EQ(first.Wait(30000), 0);
}

}  // namespace
#endif
