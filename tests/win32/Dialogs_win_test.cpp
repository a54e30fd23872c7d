// The label, speed-limit and add-peer dialogs driven through their numbered
// controls on this thread, over a main window of the test that they keep
// disabled while they are open.
#include "gui/Dialogs.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include "core/Core.h"
#include "core/TorrentInfo.h"
#include "gui/Commands.h"
#include "gui/PopupMenu.h"
#include "gui/Window.h"
#include "gui/model/Dialogs.h"
#include "gui/model/TorrentMenu.h"
#include "gui/model/WindowTables.h"
#include "peer/BlockPeer.h"
#include "platform/msgbox.h"
#include "tests/TorrentFixture.h"
#include "tests/win32/gui_test_util.h"

namespace {
using namespace vk;
using namespace vktest;

// Fixture with four torrents keyed k0 to k3 and an owner window. The dialogs live on the test's
// own thread, so what a click or a posted message sets off takes effect only once Dispatch has
// handed the drained events to the dialog handlers.
class DialogsWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = Win_OpenWindow(9005, 100, 100, 600, 400, "", WinF_Caption);
    GuiState.MainWindowHandle = owner_;
    ResetTorrentList(fake_, "");
    // One empty label and one repeated, so that a list of distinct labels must shrink from four
    // entries to two.
    const char* labels[] = {"фильмы", "", "музыка", "фильмы"};
    for (int i = 0; i < 4; ++i) {
      TorrentRec& t = Torrents.Items.emplace_back();
      t.Meta.InfoHashHex = "k" + std::to_string(i);
      t.State = kStateDownloading;
      t.Label = labels[i];
    }
    // Each call appends one list, so the size of written_ counts the row updates and its entries
    // show what each one carried.
    TorrentSelectedEnv.ApplyRowSnapshots = [this](std::list<TorrentRowRec>& rows) {
      auto& labels = written_.emplace_back();
      for (const TorrentRowRec& r : rows) labels.push_back(r.Label);
    };
    plat::Ui_SetMessageBoxHook([this](const std::string& title, const std::string& text, unsigned) {
      boxes_.push_back(title + "|" + text);
      return 1;
    });
  }
  // Both hooks capture this fixture and must be gone before it is destroyed. The lists, limits and
  // handles are globals, which would otherwise leak into the next test.
  void TearDown() override {
    plat::Ui_SetMessageBoxHook(nullptr);
    // A failed ASSERT can leave a dialog open. The dialogs are closed before 9005, because
    // destroying an owner window also destroys the windows it owns.
    for (int n : {kWinLabel, kWinSpeedLimit, kWinAddPeer, 9005}) Win_CloseWindow(n);
    DrainEvents();
    Torrents.Clear();
    TorrentSelectedEnv = TorrentSelectedEnvRec{};
    GuiState.MainWindowHandle = nullptr;
    Win_UseGadgetList(nullptr);
    GlobalDownLimit = GlobalUpLimit = 0;
  }
  // Handling one event can queue others, so the queue is drained five times. Events of windows
  // other than the three dialogs are dropped.
  void Dispatch() {
    for (int round = 0; round < 5; ++round)
      for (const EventRec& ev : DrainEvents()) {
        if (ev.Window == kWinLabel) Window_OnLabelChoiceEvent(ev);
        if (ev.Window == kWinSpeedLimit) Window_OnSpeedLimitEvent(ev);
        if (ev.Window == kWinAddPeer) Window_OnAddPeerEvent(ev);
      }
  }
  // The handler may close the dialog within this call, so look controls up again afterwards rather
  // than keep their handles.
  void Click(int n) {
    SendMessageW(Win_Control(n), BM_CLICK, 0, 0);
    Dispatch();
  }
  void Type(int n, const std::string& text) {
    // The converted text is a temporary that lives until the end of the statement; SendMessageW
    // returns only after the control has handled it, which a posted message would not guarantee.
    SendMessageW(Win_Control(n), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(plat::Wide(text).c_str()));
    Dispatch();
  }
  // Walks from the front and checks no bounds: i must be 0 to 3 here.
  TorrentRec& At(int i) { return *std::next(Torrents.Items.begin(), i); }
  HWND owner_ = nullptr;
  FakeNeighbours fake_;
  std::vector<std::vector<std::string>> written_;
  std::vector<std::string> boxes_;
};

TEST_F(DialogsWinTest, LabelTypedForTwoTorrentsShowsInRowsAndMenu) {
  // Positions in the list: k1 has no label and k2 has "музыка", so the field must start with the
  // label of k2.
  fake_.selected = {1, 2};
  Window_OpenLabelChoice();
  Dispatch();
  HWND w = Win_WindowHwnd(kWinLabel);
  ASSERT_TRUE(w);
  EXPECT_EQ(WindowText(w), "  Выбор метки торрента.");
  EXPECT_TRUE(GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
  EXPECT_EQ(GetWindow(w, GW_OWNER), owner_);
  EXPECT_FALSE(IsWindowEnabled(owner_));
  EXPECT_EQ(WindowText(Win_Control(150)), "Выберите метку для торрента.");
  EXPECT_EQ(WindowText(Win_Control(152)), "ОК");
  HWND combo = Win_Control(151);
  ASSERT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 2);  // every label once, in the order met
  wchar_t item[64] = {};
  SendMessageW(combo, CB_GETLBTEXT, 1, reinterpret_cast<LPARAM>(item));
  EXPECT_EQ(plat::Narrow(item), "музыка");
  EXPECT_EQ(WindowText(combo), "музыка");  // the last selected torrent that has one

  // Enter in the field applies like "ОК".
  Type(151, "сериалы");
  // Keys go to the edit field inside the combo box. ChildWindowFromPoint returns the combo itself
  // when no child lies at that point, hence the second half of the check.
  HWND edit = ChildWindowFromPoint(combo, POINT{10, 10});
  ASSERT_TRUE(edit && edit != combo);
  // Messages sent directly bypass TranslateMessage, so the WM_CHAR that a real key press would
  // produce is sent by hand.
  SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);
  SendMessageW(edit, WM_CHAR, VK_RETURN, 0);
  SendMessageW(edit, WM_KEYUP, VK_RETURN, 0);
  Dispatch();
  EXPECT_EQ(Win_WindowHwnd(kWinLabel), nullptr);
  EXPECT_TRUE(IsWindowEnabled(owner_));
  EXPECT_EQ(At(0).Label, "фильмы");
  EXPECT_EQ(At(1).Label, "сериалы");
  EXPECT_EQ(At(2).Label, "сериалы");
  ASSERT_EQ(written_.size(), 1u);  // the rows show it at once
  EXPECT_EQ(written_[0], (std::vector<std::string>{"фильмы", "сериалы", "сериалы", "фильмы"}));
  // The torrent row menu lists the new label.
  Controls_BuildTorrentMenu(1, 1);
  std::vector<std::string> listed;
  std::string label;
  for (int c = kCmdFirstLabel; Controls_TorrentMenuLabel(c, label); ++c) listed.push_back(label);
  // "музыка" has left the menu because k2, its only holder, was relabelled.
  EXPECT_EQ(listed, (std::vector<std::string>{"фильмы", "сериалы"}));

  // An empty field removes the labels; Cancel changes nothing.
  fake_.selected = {0};
  Window_OpenLabelChoice();
  Dispatch();
  EXPECT_EQ(WindowText(Win_Control(151)), "фильмы");
  Type(151, "");
  Click(153);
  EXPECT_EQ(At(0).Label, "фильмы");
  Window_OpenLabelChoice();
  Dispatch();
  Type(151, "");
  Click(152);
  EXPECT_EQ(At(0).Label, "");
  EXPECT_TRUE(IsWindowEnabled(owner_));
}

TEST_F(DialogsWinTest, SpeedLimitsOfAllAndOfTheSelected) {
  Window_OpenSpeedLimit(0, 50, 0);  // no such mode
  EXPECT_EQ(Win_WindowHwnd(kWinSpeedLimit), nullptr);
  // Mode 1 sets the global limits. Starting values are clamped to 0 and 30720: -3 shows as 0,
  // 99999 as 30720.
  Window_OpenSpeedLimit(-3, 99999, 1);
  HWND w = Win_WindowHwnd(kWinSpeedLimit);
  ASSERT_TRUE(w);
  EXPECT_EQ(WindowText(w), "  Огр. скорости всех торрентов");
  EXPECT_TRUE(GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
  EXPECT_FALSE(IsWindowEnabled(owner_));
  EXPECT_EQ(WindowText(Win_Control(174)), "0");
  EXPECT_EQ(WindowText(Win_Control(175)), "30720");
  EXPECT_EQ(WindowText(Win_Control(171)), "Ограничение скорости торрентов. \n0 - отсутствие ограничения.");
  Type(174, "300");
  Type(175, "0");
  Click(178);
  EXPECT_EQ(Win_WindowHwnd(kWinSpeedLimit), nullptr);
  EXPECT_TRUE(IsWindowEnabled(owner_));
  // The fields hold kilobytes and the limits bytes: 300 becomes 307200.
  EXPECT_EQ(GlobalDownLimit.load(), 300 * 1024);
  EXPECT_EQ(GlobalUpLimit.load(), 0);

  // The selected torrents; the close box changes nothing and keeps the targets.
  CommandState.SpeedLimitTargets = {"k1", "k3"};
  // Mode 2 writes to the torrents whose keys are in SpeedLimitTargets and leaves the global limits
  // alone.
  Window_OpenSpeedLimit(5, 7, 2);
  EXPECT_EQ(WindowText(Win_WindowHwnd(kWinSpeedLimit)), "  Огр. скорости торрента");
  PostMessageW(Win_WindowHwnd(kWinSpeedLimit), WM_CLOSE, 0, 0);
  Dispatch();
  EXPECT_EQ(Win_WindowHwnd(kWinSpeedLimit), nullptr);
  EXPECT_EQ(CommandState.SpeedLimitTargets.size(), 2u);
  EXPECT_EQ(At(1).Stats.UpLimit, 0);
  // The targets outlived the close box, so the dialog can be reopened without setting them again;
  // confirming is what clears them.
  Window_OpenSpeedLimit(5, 7, 2);
  EXPECT_EQ(WindowText(Win_Control(174)), "5");
  Type(175, "120");
  Click(178);
  EXPECT_TRUE(CommandState.SpeedLimitTargets.empty());
  // The download field was not touched, yet its starting value of 5 is applied along with the
  // typed 120.
  EXPECT_EQ(At(1).Stats.DownLimit, 5 * 1024);
  EXPECT_EQ(At(1).Stats.UpLimit, 120 * 1024);
  EXPECT_EQ(At(3).Stats.UpLimit, 120 * 1024);
  EXPECT_EQ(At(0).Stats.UpLimit, 0);
  EXPECT_EQ(GlobalUpLimit.load(), 0);
}

TEST_F(DialogsWinTest, AddPeerRefusesBadInputAndAddsAGoodOne) {
  CommandState.AddPeerTorrentKey = "k2";
  Window_OpenAddPeer();
  HWND w = Win_WindowHwnd(kWinAddPeer);
  ASSERT_TRUE(w);
  EXPECT_EQ(WindowText(w), "Добавление пира");
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_FALSE(IsWindowEnabled(owner_));
  // A valid port first, so that the missing address is the only reason to refuse.
  Type(155, "6881");
  Click(156);  // no address yet
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Добавление пира|Укажите IP адрес пира.");
  SendMessageW(Win_Control(154), IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 0, 0, 6));
  // 0 and 65536 lie just outside the accepted range, whose upper end 65535 is used below. A
  // refusal leaves the dialog open for another try.
  for (const char* bad : {"0", "65536", ""}) {
    Type(155, bad);
    Click(156);
    EXPECT_EQ(boxes_.back(), "Добавление пира|Укажите корректный номер порта пира.") << bad;
    EXPECT_TRUE(Win_WindowHwnd(kWinAddPeer));
  }
  // Five digits still admit 99999, and the limit does not bind WM_SETTEXT, so the range check is
  // needed as well.
  EXPECT_EQ(SendMessageW(Win_Control(155), EM_GETLIMITTEXT, 0, 0), 5);
  Type(155, "65535");
  Click(156);
  EXPECT_EQ(Win_WindowHwnd(kWinAddPeer), nullptr);
  EXPECT_TRUE(IsWindowEnabled(owner_));
  EXPECT_TRUE(CommandState.AddPeerTorrentKey.empty());
  ASSERT_EQ(At(2).ManualPeers.size(), 1u);
  EXPECT_EQ(At(2).ManualPeers.front().IpText, "127.0.0.6");
  EXPECT_EQ(At(2).ManualPeers.front().Port, 65535);
  // The peer is stored twice: as text in ManualPeers and as a numeric address among the swarm's
  // candidates, where NewCandidates counts it.
  ASSERT_EQ(At(2).Swarm.PeerCandidates.size(), 1u);
  EXPECT_EQ(At(2).Swarm.PeerCandidates.front().Ip, Net_IpToLong("127.0.0.6"));
  EXPECT_EQ(At(2).Swarm.NewCandidates, 1);

  // Cancel adds nothing and forgets the torrent.
  CommandState.AddPeerTorrentKey = "k2";
  Window_OpenAddPeer();
  Click(157);
  EXPECT_EQ(Win_WindowHwnd(kWinAddPeer), nullptr);
  EXPECT_TRUE(CommandState.AddPeerTorrentKey.empty());
  // Still the one peer from the first round.
  EXPECT_EQ(At(2).ManualPeers.size(), 1u);
}

}  // namespace
