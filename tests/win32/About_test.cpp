/*
 * Checks three small windows, numbered 7, 8 and 9, by opening each one, reading its controls back
 * and then closing it through its button, and for window 7 also through a posted WM_CLOSE. A click
 * does not close a window by itself: it leaves an event that has to be drained and passed to that
 * window's handler, so every close is followed by Dispatch before the result is checked. An
 * invisible owner window and a message box hook are shared by the tests and undone after each one.
 */
#include "gui/About.h"

#include <gtest/gtest.h>

#include "gui/model/WindowTables.h"
#include "gui/Window.h"
#include "platform/msgbox.h"
#include "tests/win32/gui_test_util.h"

namespace {
using namespace vk;
using namespace vktest;

class AboutWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = Win_OpenWindow(9003, 100, 100, 600, 400, "", WinF_Invisible | WinF_Caption);
    // Must be set before a test opens its window, since the About test expects this handle as the
    // owner and centres against it.
    GuiState.MainWindowHandle = owner_;
    plat::Ui_SetMessageBoxHook([this](const std::string& title, const std::string& text, unsigned flags) {
      boxes_.push_back(title + "|" + text + "|" + std::to_string(flags));
      return 1;
    });
  }
  void TearDown() override {
    // The hook captures this fixture, so it has to go before the fixture does.
    plat::Ui_SetMessageBoxHook(nullptr);
    // A test opens just one of 7, 8 and 9, so this also closes numbers with no open window. The
    // drain that follows keeps leftover events from the next test.
    for (int n : {7, 8, 9, 9003}) Win_CloseWindow(n);
    DrainEvents();
    GuiState.MainWindowHandle = nullptr;
    Win_UseGadgetList(nullptr);
  }
  // Hands every waiting event of window n to its handler.
  void Dispatch() {
    for (const EventRec& ev : DrainEvents()) {
      if (ev.Window == 7) Window_OnAboutEvent(ev);
      if (ev.Window == 8) Window_OnVersionHistoryEvent(ev);
      if (ev.Window == 9) Window_OnDonationEvent(ev);
    }
  }
  HWND owner_ = nullptr;
  std::vector<std::string> boxes_;
};

TEST_F(AboutWindows, About) {
  Window_OpenAbout();
  HWND w = Win_WindowHwnd(7);
  ASSERT_TRUE(w);
  EXPECT_EQ(WindowText(w), "О программе Vorlik 1.4.4.22 x64 ");
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_EQ(GetWindow(w, GW_OWNER), owner_);
  EXPECT_FALSE(GetWindowLongPtrW(w, GWL_STYLE) & WS_THICKFRAME);
  RECT rc;
  GetClientRect(w, &rc);
  EXPECT_EQ(rc.right, 300);
  EXPECT_EQ(rc.bottom, 170);
  EXPECT_EQ(WindowText(Win_Control(89)),
            "Торрент-клиент предназначен для работы\nсо съемных носителей, например, флешки.");
  EXPECT_EQ(WindowText(Win_Control(90)), std::string("Разработчик - ") + kDeveloperName);
  EXPECT_EQ(WindowText(Win_Control(91)), "E-Mail  ");
  EXPECT_EQ(WindowText(Win_Control(92)), kContactEmail);
  EXPECT_EQ(WindowText(Win_Control(93)), "Закрыть");
  // Centred over the owner.
  RECT o, r;
  GetWindowRect(owner_, &o);
  GetWindowRect(w, &r);
  // Left plus right is twice the centre, so a difference of 2 allows the centres to be one pixel
  // apart, which covers rounding of odd widths.
  EXPECT_LE(std::abs((o.left + o.right) - (r.left + r.right)), 2);

  SendMessageW(Win_Control(93), BM_CLICK, 0, 0);
  Dispatch();
  EXPECT_EQ(Win_WindowHwnd(7), nullptr);
  Window_OpenAbout();
  // Posted, not sent, so it waits in the queue until Dispatch pumps messages.
  PostMessageW(Win_WindowHwnd(7), WM_CLOSE, 0, 0);
  Dispatch();
  EXPECT_EQ(Win_WindowHwnd(7), nullptr);
}

TEST_F(AboutWindows, VersionHistory) {
  Window_OpenVersionHistory();
  HWND w = Win_WindowHwnd(8);
  ASSERT_TRUE(w);
  EXPECT_EQ(WindowText(w), "История версий.");
  HWND field = Win_Control(94);
  EXPECT_EQ(WindowText(field), VersionHistory_Text());
  LONG_PTR style = GetWindowLongPtrW(field, GWL_STYLE);
  EXPECT_TRUE(style & ES_READONLY);
  EXPECT_TRUE(style & ES_MULTILINE);
  EXPECT_TRUE(style & WS_VSCROLL);
  EXPECT_EQ(WindowText(Win_Control(95)), "Закрыть");
  SendMessageW(Win_Control(95), BM_CLICK, 0, 0);
  Dispatch();
  EXPECT_EQ(Win_WindowHwnd(8), nullptr);
}

TEST_F(AboutWindows, DonationLinksCopyTheirOwnNumber) {
  Window_OpenDonation();
  HWND w = Win_WindowHwnd(9);
  ASSERT_TRUE(w);
  EXPECT_EQ(WindowText(w), "Помощь проекту");
  EXPECT_EQ(Win_Control(158), nullptr);  // no picture in the image pack
  EXPECT_EQ(WindowText(Win_Control(159)), Donation_Text());
  EXPECT_EQ(WindowText(Win_Control(160)), Donation_SystemText());
  for (int i = 0; i < 4; ++i) {
    // Number and currency share an index: for i = 2, control 163 shows the number and control 167
    // its currency.
    EXPECT_EQ(WindowText(Win_Control(161 + i)), kAccountNumbers[static_cast<size_t>(i)]);
    EXPECT_EQ(WindowText(Win_Control(165 + i)), kDonationCurrencies[static_cast<size_t>(i)]);
  }
  EXPECT_NE(SendMessageW(Win_Control(160), WM_GETFONT, 0, 0), SendMessageW(Win_Control(159), WM_GETFONT, 0, 0));
  EXPECT_TRUE(SendMessageW(Win_Control(169), STM_GETIMAGE, IMAGE_BITMAP, 0));
  EXPECT_EQ(WindowText(Win_Control(170)), "Закрыть");

  // Replaces what the clipboard held, so the match below has to come from the click.
  Win_SetClipboardText("");
  // Control 163 is 161 + 2, so entry 2 must be copied and not its neighbours.
  PostMessageW(Win_Control(163), WM_LBUTTONDOWN, MK_LBUTTON, 0);
  Dispatch();
  EXPECT_EQ(Win_GetClipboardText(), kAccountNumbers[2]);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Помощь проекту|Номер кошелька скопирован в буфер обмена.|64");
  EXPECT_TRUE(Win_WindowHwnd(9));  // the window stays open

  SendMessageW(Win_Control(170), BM_CLICK, 0, 0);
  Dispatch();
  EXPECT_EQ(Win_WindowHwnd(9), nullptr);
}

}  // namespace
