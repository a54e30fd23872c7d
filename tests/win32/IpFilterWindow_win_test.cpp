// The IP-filter editor with its range editor, and the banned-peers window,
// driven through their controls. The range editor runs its own loop on this
// thread; a helper thread plays the user there, and meanwhile sends events
// to other windows, which must be handled, not dropped.
#include "gui/IpFilterWindow.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/Settings.h"
#include "gui/Events.h"
#include "gui/Window.h"
#include "gui/model/IpFilterEdit.h"
#include "gui/model/WindowTables.h"
#include "peer/BlockPeer.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "platform/text.h"
#include "platform/time.h"
#include "tests/TorrentFixture.h"
#include "tests/win32/gui_test_util.h"

namespace {
using namespace vk;
using namespace vktest;

int32_t Ip(const char* t) { return Net_IpToLong(t); }


// Finds a visible window by its exact title among the windows of the thread that owns the main
// window. The thread is looked up from that handle because the caller is a helper thread with no
// windows of its own. Null means not there yet, which lets WaitFor poll it.
HWND TopLevel(const std::string& title) {
  struct Ctx {
    std::wstring title;
    HWND found = nullptr;
  } ctx{plat::Wide(title)};
  EnumThreadWindows(
      GetWindowThreadProcessId(GuiState.MainWindowHandle, nullptr),
      [](HWND w, LPARAM lp) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(lp);
        wchar_t buf[128] = {};
        // Between threads of one process this read sends a message to the window, so it returns
        // once the window's own thread handles messages. While the range editor is open, its loop
        // does that.
        GetWindowTextW(w, buf, 128);
        if (c->title == buf && IsWindowVisible(w)) {
          c->found = w;
          // FALSE ends the enumeration at the first match. The result of EnumThreadWindows is then
          // FALSE too, so the answer is taken from the context instead.
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.found;
}

// Collects direct children in z-order and does not go down into them. Editor relies on that order:
// the first IP field takes the range's start, the second its end.
std::vector<HWND> ChildrenOf(HWND parent, const wchar_t* cls) {
  std::vector<HWND> out;
  for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    wchar_t name[64] = {};
    GetClassNameW(c, name, 64);
    // Window class names ignore case, so the comparison does too.
    if (!lstrcmpiW(name, cls)) out.push_back(c);
  }
  return out;
}

// Two threads meet in this fixture: the test thread runs the windows, and the helper from Editor
// polls what they did. others_ and boxes_ are therefore touched under m_ while a helper runs, and
// the two plain values shared with it are atomic.
class IpFilterWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder named after the running test keeps one test's ipfilter.dat from being read by
    // another. The closing backslash is needed because File() appends the name directly.
    sys_ = ScratchDir(std::string("ipwin_") + ::testing::UnitTest::GetInstance()->current_test_info()->name()) + "\\";
    BlockPeerEnv = BlockPeerEnvRec{};
    BlockPeerEnv.SysFilesFolder = sys_;
    // Window 9006 stands in for the main window: TopLevel finds the GUI thread through it, and it
    // is the other window whose events must get through while the editor is open.
    owner_ = Win_OpenWindow(9006, 100, 100, 600, 400, "", WinF_Caption);
    GuiState.MainWindowHandle = owner_;
    {
      std::lock_guard<Mutex> lock(Settings.SettingsMutex);
      Settings.IpFilterList.clear();
      Settings.BanList.clear();
      // The marks start at zero, so a later nonzero value was written by the test's own steps.
      Settings.IpFilterChanged = Settings.BanListChanged = Settings.IP_Filter = 0;
    }
    IpFilterWinEnv.OtherEvent = [this](const EventRec& ev) {
      std::lock_guard<std::mutex> lock(m_);
      others_.push_back(ev);
    };
    plat::Ui_SetMessageBoxHook([this](const std::string& title, const std::string& text, unsigned) {
      std::lock_guard<std::mutex> lock(m_);
      boxes_.push_back(title + "|" + text);
      // The hook answers at once with the chosen button, so no real box stops the thread. A test
      // sets answer_ before the question is asked.
      return answer_.load();
    });
  }
  void TearDown() override {
    // The hook and the callbacks capture this fixture, so they are removed before it goes away.
    // Events still queued are drained as well, or the next test would receive them.
    plat::Ui_SetMessageBoxHook(nullptr);
    for (int n : {kWinIpFilter, kWinBlockedPeers, 9006}) Win_CloseWindow(n);
    DrainEvents();
    IpFilterWinEnv = IpFilterWinEnvRec{};
    BlockPeerEnv = BlockPeerEnvRec{};
    GuiState.MainWindowHandle = nullptr;
    Win_UseGadgetList(nullptr);
  }
  // Handling an event can queue another, so the queue is drained in several rounds. Five is a
  // fixed bound, which ends the loop even if events keep coming. Events of windows other than
  // these two are dropped here.
  void Dispatch() {
    for (int round = 0; round < 5; ++round)
      for (const EventRec& ev : DrainEvents()) {
        if (ev.Window == kWinIpFilter) Window_OnIpFilterEvent(ev);
        if (ev.Window == kWinBlockedPeers) Window_OnBlockedPeersEvent(ev);
      }
  }
  // The click is sent, then the event it queued is handled by Dispatch. For the add and edit
  // buttons this call lasts as long as the range editor is open, so the helper thread must be
  // started before it.
  void Click(int n) {
    SendMessageW(Win_Control(n), BM_CLICK, 0, 0);
    Dispatch();
  }
  static int Rows(int list) { return static_cast<int>(SendMessageW(Win_Control(list), LVM_GETITEMCOUNT, 0, 0)); }
  static std::string Cell(int list, int row, int col) { return Window_ListCellText(Win_Control(list), row, col); }
  // Index -1 addresses every row at once: the first message clears the whole selection, then the
  // given rows are set. An empty vector leaves nothing selected.
  static void Select(int list, std::vector<int> rows) {
    LVITEMW st{};
    st.stateMask = LVIS_SELECTED;
    SendMessageW(Win_Control(list), LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&st));
    st.state = LVIS_SELECTED;
    for (int r : rows) SendMessageW(Win_Control(list), LVM_SETITEMSTATE, static_cast<WPARAM>(r), reinterpret_cast<LPARAM>(&st));
  }
  // Plays the user in the range editor titled title from another thread:
  // first a bad range (its warning), then first..last with the comment.
  std::thread Editor(const std::string& title, const char* first, const char* last, const std::string& comment,
                     std::function<void()> meanwhile = nullptr) {
    // Arguments are captured by value because the thread runs on after Editor returns. The
    // callback may still refer to the test's locals, so the test must join the thread before they
    // go out of scope.
    return std::thread([=, this] {
      HWND ed = nullptr;
      if (!WaitFor([&] { return (ed = TopLevel(title)) != nullptr; })) return;
      const std::vector<HWND> ips = ChildrenOf(ed, WC_IPADDRESSW);
      const std::vector<HWND> edits = ChildrenOf(ed, L"Edit");
      std::vector<HWND> buttons = ChildrenOf(ed, L"Button");
      if (ips.size() != 2 || buttons.size() != 1) return;
      // Read while the editor is open, to show that its parent is disabled then. The field starts
      // as true, so a helper that gave up earlier makes the test fail.
      editor_parent_enabled_ = IsWindowEnabled(Win_WindowHwnd(kWinIpFilter)) != FALSE;
      if (meanwhile) meanwhile();
      SendMessageW(ips[1], IPM_CLEARADDRESS, 0, 0);
      const size_t before = BoxCount();
      // Clicks are posted, not sent: a sent click would hold this thread until the editor had
      // dealt with it. The count taken just before tells when the warning has appeared, and the
      // good values are filled in after that.
      PostMessageW(buttons[0], BM_CLICK, 0, 0);  // no last address: refused
      WaitFor([&] { return BoxCount() > before; });
      auto set = [](HWND c, const char* text) {
        const uint32_t v = static_cast<uint32_t>(Bits_Swap32(static_cast<uint32_t>(Net_IpToLong(text))));
        SendMessageW(c, IPM_SETADDRESS, 0, static_cast<LPARAM>(v));
      };
      set(ips[0], first);
      set(ips[1], last);
      // The editor's own edit boxes are the IP fields' parts and the comment, last.
      SendMessageW(edits.back(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(plat::Wide(comment).c_str()));
      PostMessageW(buttons[0], BM_CLICK, 0, 0);
    });
  }
  size_t BoxCount() {
    std::lock_guard<std::mutex> lock(m_);
    return boxes_.size();
  }
  std::string Box(size_t i) {
    std::lock_guard<std::mutex> lock(m_);
    // A missing box gives a readable mismatch in the test's output instead of an access past the
    // end.
    return i < boxes_.size() ? boxes_[i] : "<none>";
  }
  std::string File() {
    std::string s;
    // A file that cannot be read is told apart from an empty one, which matters where deleting the
    // last row must remove the file.
    return ReadFile(sys_ + "ipfilter.dat", s) ? s : "<none>";
  }

  std::string sys_;
  HWND owner_ = nullptr;
  std::mutex m_;
  std::vector<EventRec> others_;
  std::vector<std::string> boxes_;
  std::atomic<int> answer_{plat::MBR_Yes};
  std::atomic<bool> editor_parent_enabled_{true};
};

// The limit is tested from both sides: 401 ranges ask and the answer No leaves the window closed,
// 400 open it directly.
TEST_F(IpFilterWinTest, ManyRangesAskFirst) {
  for (int i = 0; i < 401; ++i)
    Settings.IpFilterList.push_back({Ip("10.0.0.1") + (i << 24), Ip("10.0.0.1") + (i << 24), "", 0});
  answer_ = plat::MBR_No;
  Window_OpenIpFilter();
  EXPECT_EQ(Win_WindowHwnd(kWinIpFilter), nullptr);
  ASSERT_EQ(BoxCount(), 1u);
  EXPECT_EQ(Box(0), std::string("Vorlik - IP-фильтр.|") + kMsgIpFilterLong);
  Settings.IpFilterList.pop_back();  // 400: no question
  Window_OpenIpFilter();
  ASSERT_TRUE(Win_WindowHwnd(kWinIpFilter));
  EXPECT_EQ(BoxCount(), 1u);
  EXPECT_EQ(Rows(193), 400);
}

TEST_F(IpFilterWinTest, RangesAddedEditedAndDeleted) {
  Settings.IpFilterList = {{Ip("1.2.3.4"), Ip("1.2.3.10"), "старый", 7}};
  Window_OpenIpFilter();
  HWND w = Win_WindowHwnd(kWinIpFilter);
  ASSERT_TRUE(w);
  EXPECT_EQ(WindowText(w), "IP-Фильтр");
  EXPECT_EQ(Rows(193), 1);
  EXPECT_EQ(Cell(193, 0, 2), "старый");
  EXPECT_EQ(SendMessageW(Win_Control(192), BM_GETCHECK, 0, 0), BST_UNCHECKED);

  // Add: meanwhile a file dropped on another window and a click of this
  // window's own "Удалить" come; the first is handled at once, the second
  // after the editor.
  std::thread user = Editor("Дбавление IP адреса", "127.0.0.7", "127.0.0.7", "тест", [&] {
    PostMessageW(owner_, WM_CLOSE, 0, 0);
    PostMessageW(w, WM_COMMAND, MAKEWPARAM(196, BN_CLICKED), reinterpret_cast<LPARAM>(Win_Control(196)));
    // The helper waits here before it provokes the warning, so the other window's event is shown
    // to arrive while the editor is still open.
    WaitFor([&] {
      std::lock_guard<std::mutex> lock(m_);
      return !others_.empty();
    });
  });
  Click(194);
  user.join();
  Dispatch();
  EXPECT_FALSE(editor_parent_enabled_.load());
  EXPECT_TRUE(IsWindowEnabled(w));
  ASSERT_GE(BoxCount(), 2u);
  EXPECT_EQ(Box(0), "Дбавление IP адреса|Некорректный IP адрес");
  EXPECT_EQ(Box(1), "Vorlik - IP-фильтр.|Выберите желаемую строку в таблице.");  // the deferred click
  {
    std::lock_guard<std::mutex> lock(m_);
    ASSERT_EQ(others_.size(), 1u);
    EXPECT_EQ(others_[0].Window, 9006);
    EXPECT_EQ(others_[0].Kind, Ev_CloseWindow);
  }
  ASSERT_EQ(Rows(193), 2);
  EXPECT_EQ(Cell(193, 1, 0), "127.0.0.7");
  EXPECT_EQ(Cell(193, 1, 2), "тест");

  // Edit the first row: it keeps its level.
  Select(193, {0});
  // Editor plays the refused range here too, which adds another box, so later checks in this test
  // do not count boxes.
  std::thread editor = Editor("Редактирование IP адреса", "1.2.3.4", "1.2.3.20", "старый");
  Click(195);
  editor.join();
  Dispatch();
  EXPECT_EQ(Cell(193, 0, 1), "1.2.3.20");

  SendMessageW(Win_Control(192), BM_SETCHECK, BST_CHECKED, 0);
  Click(197);
  EXPECT_EQ(Win_WindowHwnd(kWinIpFilter), nullptr);
  // One line per range, first - last , level , comment, in the ANSI code page, with a line break
  // between lines and none after the last. The added range has level 0, the edited one still has
  // 7.
  EXPECT_EQ(File(), "1.2.3.4 - 1.2.3.20 , 7 , " + plat::Text_Utf8ToAnsi("старый") + "\r\n127.0.0.7 - 127.0.0.7 , 0 , " +
                        plat::Text_Utf8ToAnsi("тест"));
  EXPECT_EQ(Settings.IP_Filter, 1);
  EXPECT_EQ(Settings.IpFilterChanged, kMarkEdited);
  ASSERT_EQ(Settings.IpFilterList.size(), 2u);
  EXPECT_EQ(Settings.IpFilterList.back().IpStart, Ip("127.0.0.7"));
  EXPECT_EQ(Settings.IpFilterList.front().Level, 7);

  // Every row deleted: no file, an empty list, mark 2.
  Settings.IpFilterChanged = 0;
  Window_OpenIpFilter();
  Select(193, {0, 1});
  Click(196);
  EXPECT_EQ(Rows(193), 0);
  Click(197);
  EXPECT_EQ(File(), "<none>");
  EXPECT_TRUE(Settings.IpFilterList.empty());
  EXPECT_EQ(Settings.IpFilterChanged, kMarkDeleted);
}

TEST_F(IpFilterWinTest, FailedWriteSaysSoAndKeepsTheRows) {
  Window_OpenIpFilter();
  std::thread user = Editor("Дбавление IP адреса", "5.5.5.5", "5.5.5.9", "");
  Click(194);
  user.join();
  Dispatch();
  BlockPeerEnv.SysFilesFolder = sys_ + "gone\\";
  Click(197);
  EXPECT_EQ(Box(BoxCount() - 1), std::string("Vorlik - IP-фильтр.|") + kMsgIpFilterSaveFailed);
  ASSERT_TRUE(Win_WindowHwnd(kWinIpFilter));
  EXPECT_EQ(Rows(193), 1);
  EXPECT_TRUE(Settings.IpFilterList.empty());
  BlockPeerEnv.SysFilesFolder = sys_;
  Click(197);
  EXPECT_EQ(Win_WindowHwnd(kWinIpFilter), nullptr);
  // With level 0 and no comment the line ends after the range.
  EXPECT_EQ(File(), "5.5.5.5 - 5.5.5.9");
}

TEST_F(IpFilterWinTest, BannedPeersOkLiftsOnlyTheDeleted) {
  const int32_t now = plat::Time_LocalNow();
  // Three kinds of end: a moment an hour ahead, 0 and -1. The last two are both shown as lasting
  // until the program ends.
  Settings.BanList = {{Ip("1.1.1.1"), now - 100, now + 3600}, {Ip("2.2.2.2"), now - 50, 0}, {Ip("3.3.3.3"), now, -1}};
  Window_OpenBlockedPeers();
  HWND w = Win_WindowHwnd(kWinBlockedPeers);
  ASSERT_TRUE(w);
  EXPECT_EQ(WindowText(w), "Список заблокированых пиров");
  EXPECT_EQ(WindowText(Win_Control(199)).rfind("Список актуален на момент: ", 0), 0u);
  ASSERT_EQ(Rows(200), 3);
  EXPECT_EQ(Cell(200, 0, 0), "1.1.1.1");
  EXPECT_EQ(Cell(200, 0, 1), Date_Format("%hh:%ii:%ss %mm/%dd/%yyyy", now - 100));
  // Just the beginning is compared, because the part in brackets follows the end time and is not
  // fixed by the test.
  EXPECT_EQ(Cell(200, 0, 2).rfind(Date_Format("%hh:%ii:%ss %mm/%dd/%yyyy", now + 3600) + "  (", 0), 0u);
  EXPECT_EQ(Cell(200, 1, 2), "После завершения работы программы");
  EXPECT_EQ(Cell(200, 2, 2), "После завершения работы программы");

  Click(201);
  EXPECT_EQ(Box(0), "Vorlik|Выберите желаемую строку в таблице.");
  Select(200, {0, 2});
  Click(201);
  EXPECT_EQ(Box(1), "Vorlik|Вы действительно хотите удалить выделеные строки в таблице?");
  EXPECT_EQ(Rows(200), 1);
  // A peer banned while the window is open.
  BlockPeer_AddBan(94, Ip("4.4.4.4"));
  Click(202);
  EXPECT_EQ(Win_WindowHwnd(kWinBlockedPeers), nullptr);
  std::vector<int32_t> left;
  for (const BanRec& b : Settings.BanList) left.push_back(b.Ip);
  EXPECT_EQ(left, (std::vector<int32_t>{Ip("2.2.2.2"), Ip("4.4.4.4")}));
  EXPECT_EQ(Settings.BanListChanged, 3);

  // Cancel changes nothing.
  Window_OpenBlockedPeers();
  Select(200, {0});
  Click(201);
  // The row is gone from the table by now, but the list in Settings still has both entries.
  Click(203);
  EXPECT_EQ(Settings.BanList.size(), 2u);
}

}  // namespace
