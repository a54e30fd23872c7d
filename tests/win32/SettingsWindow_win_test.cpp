// The settings window driven through its numbered controls: a value
// changed on each of the seven pages, the local-range editor, the advanced
// table's in-place edit, its reset and Apply, OK and Cancel, and the listen
// port reopened on the port typed in, with the busy-port question asked
// while no lock is held.
#include "gui/SettingsWindow.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <future>
#include <mutex>

#include "core/Core.h"
#include "core/Settings.h"
#include "gui/Events.h"
#include "gui/Window.h"
#include "gui/model/SettingsForm.h"
#include "gui/model/WindowTables.h"
#include "peer/BlockPeer.h"
#include "peer/Peer.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "platform/net.h"
#include "tests/TorrentFixture.h"
#include "tests/win32/gui_test_util.h"

namespace {
using namespace vk;
using namespace vktest;

bool Connects(uint16_t port) {
  plat::NetConn c = plat::Tcp_Connect(plat::Net_InetAddr("127.0.0.1"), port);
  if (!c) return false;
  plat::Conn_Close(c);
  return true;
}

class SettingsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_ = ScratchDir(std::string("swin_") + ::testing::UnitTest::GetInstance()->current_test_info()->name()) + "\\";
    SettingsEnv = SettingsEnvRec{};
    SettingsEnv.SysFilesFolder = sys_;
    SettingsEnv.Random = [](int32_t, int32_t) { return 45000; };
    static_cast<SettingsRec&>(Settings) = SettingsRec{};
    Settings.Pos = Settings.SettingsChanged = 0;
    Settings_Load();
    ResetTorrentList(fake_, "");
    Window_CreatePopupMenus();
    SettingsApplyEnv = SettingsApplyEnvRec{};
    SettingsApplyEnv.ReopenListenPort = [this](uint16_t port) {
      reopened_.push_back(port);
      return port;
    };
    SettingsApplyEnv.UsbPlug_ApplySetting = [this] { ++usb_applied_; };
    SettingsWinEnv.ShowPopupMenu = [this](HMENU menu, int, int, HWND owner) {
      menus_.push_back(menu);
      EXPECT_EQ(owner, Win_WindowHwnd(kWinSettings));
    };
    MainEventsEnv.CursorPos = [this] { return cursor_; };
    plat::Ui_SetMessageBoxHook([this](const std::string& title, const std::string& text, unsigned) {
      boxes_.push_back(title + "|" + text);
      return answer_;
    });
  }
  void TearDown() override {
    Win_CloseWindow(kWinSettings);
    Dispatch();
    plat::Ui_SetMessageBoxHook(nullptr);
    SettingsApplyEnv = SettingsApplyEnvRec{};
    SettingsWinEnv = SettingsWinEnvRec{};
    MainEventsEnv = MainEventsEnvRec{};
    SettingsEnv = SettingsEnvRec{};
    Win_UseGadgetList(nullptr);
  }
  void Dispatch() {
    for (int round = 0; round < 5; ++round)
      for (const EventRec& ev : DrainEvents())
        if (ev.Window == kWinSettings) Window_OnSettingsEvent(ev);
  }
  HWND Open() {
    Window_OpenSettings();
    Dispatch();
    return Win_WindowHwnd(kWinSettings);
  }
  void Click(int n) {
    SendMessageW(Win_Control(n), BM_CLICK, 0, 0);
    Dispatch();
  }
  void Type(int n, const std::string& text) {
    SendMessageW(Win_Control(n), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(plat::Wide(text).c_str()));
    Dispatch();
  }
  void Page(int page) {
    HWND tree = Win_Control(kCtlPageTree);
    HTREEITEM item = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
    std::vector<HTREEITEM> all;
    std::function<void(HTREEITEM)> walk = [&](HTREEITEM it) {
      for (; it; it = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(it)))) {
        all.push_back(it);
        walk(reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(it))));
      }
    };
    walk(item);
    ASSERT_EQ(all.size(), 7u);
    SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(all[static_cast<size_t>(page)]));
    Dispatch();
  }
  static bool Checked(int n) { return SendMessageW(Win_Control(n), BM_GETCHECK, 0, 0) == BST_CHECKED; }
  static bool Visible(int n) { return IsWindowVisible(Win_Control(n)) != FALSE; }
  static bool Enabled(int n) { return IsWindowEnabled(Win_Control(n)) != FALSE; }
  static void SetIp(int n, const char* text) {
    SendMessageW(Win_Control(n), IPM_SETADDRESS, 0,
                 static_cast<LPARAM>(static_cast<uint32_t>(Bits_Swap32(static_cast<uint32_t>(Net_IpToLong(text))))));
  }
  static std::string Cell(int list, int row, int col) { return Window_ListCellText(Win_Control(list), row, col); }
  static int Rows(int list) { return static_cast<int>(SendMessageW(Win_Control(list), LVM_GETITEMCOUNT, 0, 0)); }
  static void Select(int list, int row) {
    LVITEMW st{};
    st.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(Win_Control(list), LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&st));
    st.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(Win_Control(list), LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&st));
  }
  // A click at the middle of a cell of the advanced table; with done, the
  // messages are pumped until it holds (at most 5 s: the list view answers
  // a click late on a loaded machine).
  void ClickCell(int row, int col, const std::function<bool()>& done = nullptr) {
    HWND l = Win_Control(kCtlAdvancedList);
    RECT rc{};
    rc.top = col;
    rc.left = LVIR_BOUNDS;
    SendMessageW(l, LVM_GETSUBITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&rc));
    if (col == 0) {  // the whole row's rectangle: column 0 is the part left of column 1
      RECT c1{};
      c1.top = 1;
      c1.left = LVIR_BOUNDS;
      SendMessageW(l, LVM_GETSUBITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&c1));
      // Shown in the order column 1, column 0: column 0 starts where column 1 ends.
      rc.left = c1.right;
      rc.right = c1.right + 170;
    }
    POINT pt{(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
    POINT screen = pt;
    ClientToScreen(l, &screen);
    cursor_ = screen;
    PostMessageW(l, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(pt.x, pt.y));
    PostMessageW(l, WM_LBUTTONUP, 0, MAKELPARAM(pt.x, pt.y));
    for (int i = 0; i < 20 || (done && !done() && i < 500); ++i) {
      Dispatch();
      Sleep(10);
    }
  }
  // Edits the value cell of a row in place: a click, the text, Enter. The
  // edit box ends when its window loses the focus, which the windows of the
  // tests running beside this one can take on the shared desktop: then the
  // edit is done again, at most five times.
  bool EditCell(int row, const std::string& text) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      SetForegroundWindow(Win_WindowHwnd(kWinSettings));
      ClickCell(row, 0, [] { return CellEdit() != nullptr; });
      HWND edit = CellEdit();
      if (!edit) continue;
      SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(plat::Wide(text).c_str()));
      SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);
      Dispatch();
      if (Cell(kCtlAdvancedList, row, 0) == text) return true;
    }
    return false;
  }
  static HWND CellEdit() {
    return reinterpret_cast<HWND>(SendMessageW(Win_Control(kCtlAdvancedList), LVM_GETEDITCONTROL, 0, 0));
  }
  std::string FileNow() {
    std::string s;
    return ReadFile(sys_ + "Setting.dat", s) ? s : "<none>";
  }
  // What our writer gives for the values now in memory.
  std::string WriterNow() {
    const std::string other = sys_ + "writer\\";
    plat::Dir_Create(other);
    SettingsEnv.SysFilesFolder = other;
    EXPECT_EQ(Settings_Save(), 1);
    SettingsEnv.SysFilesFolder = sys_;
    std::string s;
    EXPECT_TRUE(ReadFile(other + "Setting.dat", s));
    return s;
  }

  std::string sys_;
  FakeNeighbours fake_;
  std::vector<uint16_t> reopened_;
  std::vector<HMENU> menus_;
  POINT cursor_{0, 0};
  std::vector<std::string> boxes_;
  int answer_ = plat::MBR_Yes;
  int usb_applied_ = 0;
};

TEST_F(SettingsWindowTest, WindowPagesAndControls) {
  HWND w = Open();
  ASSERT_TRUE(w);
  EXPECT_EQ(WindowText(w), "Vorlik - настройки программы.");
  RECT rc;
  GetClientRect(w, &rc);
  EXPECT_EQ(rc.right, 540);
  EXPECT_EQ(rc.bottom, 400);
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_TRUE(Visible(97));
  for (int p = 98; p <= 103; ++p) EXPECT_FALSE(Visible(p)) << p;
  EXPECT_EQ(WindowText(Win_Control(104)), "Сворачивать в трей");
  EXPECT_EQ(WindowText(Win_Control(109)), "45000");
  EXPECT_FALSE(Enabled(118));
  EXPECT_FALSE(Enabled(119));
  EXPECT_FALSE(Enabled(kCtlLanGroup));    // optimisation off
  EXPECT_FALSE(Enabled(kCtlLocalGroup));  // local peers off
  EXPECT_EQ(Rows(kCtlAdvancedList), 16);
  EXPECT_EQ(Cell(kCtlAdvancedList, 7, 1), "peer_MaxRequestBlock");
  EXPECT_EQ(Cell(kCtlAdvancedList, 2, 0), "Вкл");

  Page(5);
  EXPECT_TRUE(Visible(102));
  EXPECT_FALSE(Visible(97));
  Click(128);
  EXPECT_TRUE(Enabled(kCtlLocalGroup));
  EXPECT_FALSE(Enabled(kCtlRangeSave));  // the editor waits for Add or Edit
  Click(kCtlRangeAdd);
  EXPECT_TRUE(Enabled(kCtlRangeSave));
  // Leaving the page discards the half-made range.
  Page(6);
  EXPECT_FALSE(Enabled(kCtlRangeSave));
  EXPECT_EQ(Settings.RangeEditMode, 0);

  // Dependent controls; 118 and 119 never come on.
  Page(2);
  Click(114);
  EXPECT_TRUE(Enabled(kCtlLanGroup));
  EXPECT_TRUE(Enabled(117));
  EXPECT_FALSE(Enabled(118));
  EXPECT_FALSE(Enabled(119));
  Click(116);
  EXPECT_FALSE(Enabled(117));
  Page(1);
  Click(110);
  EXPECT_FALSE(Enabled(109));
  // Serial loading asks first; No clears it again.
  Page(3);
  answer_ = plat::MBR_No;
  Click(kCtlSerialLoad);
  EXPECT_FALSE(Checked(kCtlSerialLoad));
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].substr(0, boxes_[0].find('|')), "Vorlik - настройки программы.");

  // Cancel: nothing reaches the settings or the file.
  const std::string before = FileNow();
  Type(111, "777");
  Click(kCtlSettingsCancel);
  EXPECT_EQ(Win_WindowHwnd(kWinSettings), nullptr);
  EXPECT_EQ(SettingsShownPage, -1);
  EXPECT_EQ(Settings.MaxConnect, 200);
  EXPECT_EQ(Settings.RandomPort, 0);
  EXPECT_EQ(FileNow(), before);
}

TEST_F(SettingsWindowTest, OneValueOnEachPageReachesTheFile) {
  ASSERT_TRUE(Open());
  Click(105);                 // page 0: close to the tray off
  Page(1);
  Type(109, "6890");          // page 1: the port
  Type(112, "55");
  Page(2);
  Click(114);                 // page 2: optimisation on, a speed
  Type(117, "4321");
  Page(3);
  Type(124, "3");             // page 3: downloads at once
  Type(123, "30000");         // out of its range: the last valid value stays
  Page(4);
  Click(127);                 // page 4: peer exchange off
  Type(126, "777");
  Page(5);
  Click(128);                 // page 5: local peers with one range
  Click(kCtlRangeAdd);
  Type(kCtlRangeName, "дом");
  SetIp(kCtlRangeFrom, "192.168.1.1");
  SetIp(kCtlRangeTo, "192.168.1.254");
  Click(kCtlRangeSave);
  ASSERT_EQ(Rows(kCtlLocalRanges), 1);
  EXPECT_EQ(Cell(kCtlLocalRanges, 0, 0), "дом");
  EXPECT_EQ(Cell(kCtlLocalRanges, 0, 1), "192.168.1.1");
  EXPECT_EQ(Cell(kCtlLocalRanges, 0, 2), "192.168.1.254");
  // A reversed range is refused with its text and the fields stay.
  Click(kCtlRangeAdd);
  SetIp(kCtlRangeFrom, "10.0.0.9");
  SetIp(kCtlRangeTo, "10.0.0.1");
  Click(kCtlRangeSave);
  EXPECT_EQ(boxes_.back(), "Vorlik - локалные пиры.|IP адрес в поле 'От' не может быть больше адреса в поле 'До'.");
  EXPECT_EQ(Rows(kCtlLocalRanges), 1);
  EXPECT_TRUE(Enabled(kCtlRangeSave));
  Page(6);                    // page 6: in-place edits of the table
  Select(kCtlAdvancedList, 1);
  ClickCell(1, 1);            // the name column: nothing
  EXPECT_EQ(SendMessageW(Win_Control(kCtlAdvancedList), LVM_GETEDITCONTROL, 0, 0), 0);
  EXPECT_TRUE(EditCell(1, "70000"));  // beyond the field: the default
  EXPECT_EQ(Cell(kCtlAdvancedList, 1, 0), "70000");
  Select(kCtlAdvancedList, 0);
  EXPECT_TRUE(EditCell(0, "1200"));
  EXPECT_EQ(Cell(kCtlAdvancedList, 0, 0), "1200");
  // An on/off row takes the popup menu instead of an edit box.
  Select(kCtlAdvancedList, 8);
  ClickCell(8, 0, [this] { return !menus_.empty(); });
  EXPECT_EQ(menus_, std::vector<HMENU>{Win_Menu(kMenuOnOff)});
  EXPECT_EQ(SendMessageW(Win_Control(kCtlAdvancedList), LVM_GETEDITCONTROL, 0, 0), 0);
  PostMessageW(Win_WindowHwnd(kWinSettings), WM_COMMAND, 107, 0);
  Dispatch();
  EXPECT_EQ(Cell(kCtlAdvancedList, 8, 0), "Вкл");

  Click(kCtlSettingsApply);
  EXPECT_EQ(reopened_, std::vector<uint16_t>{6890});
  EXPECT_TRUE(Win_WindowHwnd(kWinSettings));
  EXPECT_EQ(Cell(kCtlAdvancedList, 1, 0), "600");  // the table shows what was stored
  EXPECT_EQ(SendMessageW(Win_Control(kCtlAdvancedList), LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 8);
  Click(kCtlSettingsOk);
  EXPECT_EQ(Win_WindowHwnd(kWinSettings), nullptr);

  EXPECT_EQ(Settings.CloseTray, 0);
  EXPECT_EQ(Settings.Port, 6890);
  EXPECT_EQ(Settings.MaxPeer, 55);
  EXPECT_EQ(Settings.LanOptimization, 1);
  EXPECT_EQ(Settings.Spin_InPeers, 4321);
  EXPECT_EQ(Settings.MaxLoad, 3);
  EXPECT_EQ(Settings.MaxActiveTorrent, 100);
  EXPECT_EQ(Settings.PeerSettings.Pex, 0);
  EXPECT_EQ(Settings.PeerSettings.MaxPeer, 777);
  EXPECT_EQ(Settings.PeerSettings.LocalPeer.On, 1);
  ASSERT_EQ(Settings.PeerSettings.LocalPeer.Ranges.size(), 1u);
  EXPECT_EQ(Settings.PeerSettings.LocalPeer.Ranges.front().IpStart, Net_IpToLong("192.168.1.1"));
  EXPECT_EQ(Settings.PeerSettings.LocalPeer.Ranges.front().IpEnd, Net_IpToLong("192.168.1.254"));
  EXPECT_EQ(Settings.tr_MinInterval, 1200);
  EXPECT_EQ(Settings.tr_Interval, 600);
  EXPECT_EQ(Settings.usbPlug_On, 1);
  EXPECT_EQ(usb_applied_, 2);  // Apply and OK
  EXPECT_EQ(Settings.Pos, 6);
  EXPECT_EQ(Settings.SettingsChanged, 1);
  EXPECT_EQ(FileNow(), WriterNow());
}

TEST_F(SettingsWindowTest, ResetWritesDefaultsAtOnceAndCancelKeepsThem) {
  {
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    Settings.tr_Interval = 3000;
    Settings.peer_MaxRequest = 50;
  }
  ASSERT_EQ(Settings_Save(), 1);
  const std::string before = FileNow();
  ASSERT_TRUE(Open());
  Page(6);
  EXPECT_EQ(Cell(kCtlAdvancedList, 1, 0), "3000");
  answer_ = plat::MBR_No;
  Click(kCtlAdvancedReset);
  EXPECT_EQ(boxes_.back(), "Vorlik - расширенные настройки.|Вы действительно хотите установить настройки по умолчанию ?");
  EXPECT_EQ(Settings.tr_Interval, 3000);
  answer_ = plat::MBR_Yes;
  Click(kCtlAdvancedReset);
  EXPECT_EQ(Settings.tr_Interval, 600);
  EXPECT_EQ(Settings.peer_MaxRequest, 20);
  EXPECT_EQ(Cell(kCtlAdvancedList, 1, 0), "600");
  Click(kCtlSettingsCancel);
  EXPECT_EQ(Settings.tr_Interval, 600);  // Cancel does not undo the reset
  EXPECT_EQ(FileNow(), before);          // the file waits for OK or Apply
  ASSERT_TRUE(Open());
  EXPECT_EQ(Cell(kCtlAdvancedList, 1, 0), "600");
}

TEST_F(SettingsWindowTest, FailedSaveSaysSoAndKeepsTheWindow) {
  ASSERT_TRUE(Open());
  Page(1);
  Type(111, "321");
  SettingsEnv.SysFilesFolder = sys_ + "gone\\";
  Click(kCtlSettingsOk);
  ASSERT_FALSE(boxes_.empty());
  EXPECT_EQ(boxes_.back(), std::string("Vorlik - настройки программы.|") + kMsgSettingsSaveFailed);
  EXPECT_TRUE(Win_WindowHwnd(kWinSettings));  // the values stay in the window
  EXPECT_EQ(WindowText(Win_Control(111)), "321");
  EXPECT_EQ(Settings.MaxConnect, 321);
  SettingsEnv.SysFilesFolder = sys_;
  Click(kCtlSettingsOk);
  EXPECT_EQ(Win_WindowHwnd(kWinSettings), nullptr);
  EXPECT_NE(FileNow().find("MaxConnect = 321"), std::string::npos);
}

// The real listen port: the new one accepts, the old one refuses; a busy
// port asks for another while the settings stay free for other threads.
TEST_F(SettingsWindowTest, ListenPortMovesToThePortTyped) {
  ASSERT_TRUE(plat::Net_Init());
  SettingsApplyEnv.ReopenListenPort = nullptr;
  auto free_port = [] {
    plat::NetServer s = plat::Server_Open(0);
    const uint16_t p = plat::Server_Port(s);
    plat::Server_Close(s);
    return p;
  };
  const uint16_t old_port = free_port();
  {
    std::lock_guard<Mutex> lock(Settings.SettingsMutex);
    Settings.Port = old_port;
  }
  Net_OpenListenPort();
  ASSERT_TRUE(Connects(old_port));
  const uint16_t busy = free_port(), chosen = free_port();
  plat::NetServer other = plat::Server_Open(busy);  // someone else has it
  ASSERT_NE(other, 0u);
  bool free_while_asked = false;
  std::string prompt;
  PeerEnv.InputBox = [&](const std::string&, const std::string& text, std::string& answer) {
    prompt = text;
    free_while_asked = std::async(std::launch::async, [] {
                         if (!Settings.SettingsMutex.try_lock()) return false;
                         Settings.SettingsMutex.unlock();
                         return true;
                       }).get();
    answer = std::to_string(chosen);
    return true;
  };
  ASSERT_TRUE(Open());
  Page(1);
  Type(109, std::to_string(busy));
  Click(kCtlSettingsOk);
  PeerEnv.InputBox = nullptr;
  plat::Server_Close(other);
  EXPECT_EQ(prompt, "К сожалению порт " + std::to_string(busy) + " занят. Выберите другой.");
  EXPECT_TRUE(free_while_asked);
  EXPECT_EQ(Settings.Port, chosen);
  EXPECT_TRUE(Connects(chosen));
  EXPECT_FALSE(Connects(old_port));
  if (plat::NetServer s = CoreState.ListenServer.exchange(0)) plat::Server_Close(s);
}

}  // namespace
