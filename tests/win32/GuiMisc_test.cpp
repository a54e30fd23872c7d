/*
 * Runs the GUI helpers against real Win32 controls and asks Windows itself what came of each call.
 * Each test gets a fresh hidden window, made the gadget list so that controls created by number
 * land in it, and teardown clears that setting after closing the window. Callbacks here are plain
 * functions without a context, so they report through file globals, which a test resets before it
 * counts.
 */
#include "gui/GuiMisc.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <string>

#include "tests/win32/gui_test_util.h"

namespace {
using namespace vk;
using namespace vktest;

constexpr int kTestWindow = 9002;

class GuiMisc : public ::testing::Test {
 protected:
  void SetUp() override {
    win_ = Win_OpenWindow(kTestWindow, 50, 50, 300, 200, "", WinF_Invisible);
    ASSERT_TRUE(win_);
    Win_UseGadgetList(win_);
  }
  void TearDown() override {
    Win_CloseWindow(kTestWindow);
    DrainEvents();
    Win_UseGadgetList(nullptr);
  }
  HWND win_ = nullptr;
};

std::vector<int> gDestroyed;
void OnDestroy(int number) { gDestroyed.push_back(number); }

TEST_F(GuiMisc, CustomGadgets) {
  EXPECT_EQ(Gui_RegisterCustomGadget(nullptr, 5, &OnDestroy, nullptr), nullptr);
  HWND raw = CreateWindowExW(0, L"Static", L"", WS_CHILD, 0, 0, 10, 10, win_, nullptr, nullptr, nullptr);
  // The number -2 is refused, while -1 further down asks for a free one. After the refusal the
  // control must still be unnumbered, which Win_ControlNumber reports as -1.
  EXPECT_EQ(Gui_RegisterCustomGadget(raw, -2, &OnDestroy, nullptr), nullptr);
  EXPECT_EQ(Win_ControlNumber(raw), -1);
  DestroyWindow(raw);

  gDestroyed.clear();
  HWND g = Gui_CreateCustomGadget(9200, L"Static", "x", WS_CHILD | WS_VISIBLE, 0, 0, 20, 20, 0, &OnDestroy, nullptr);
  ASSERT_TRUE(g);
  EXPECT_EQ(GetDlgCtrlID(g), 9200);
  EXPECT_EQ(Win_Control(9200), g);
  EXPECT_EQ(GetParent(g), win_);
  EXPECT_TRUE(GetPropW(g, L"GadgetInfo"));
  HWND free_one = Gui_CreateCustomGadget(-1, L"Static", "", WS_CHILD, 0, 0, 5, 5, 0, &OnDestroy, nullptr);
  // The number is read while the control still exists; the destroy callback is compared with it
  // later.
  int free_number = Win_ControlNumber(free_one);
  EXPECT_GE(free_number, 10000);
  DestroyWindow(g);
  // DestroyWindow delivers its messages before it returns, so the callback has already run and no
  // events need pumping.
  EXPECT_EQ(gDestroyed, std::vector<int>{9200});
  DestroyWindow(free_one);
  EXPECT_EQ(gDestroyed, (std::vector<int>{9200, free_number}));
}

TEST_F(GuiMisc, ToolbarDropDownTouchesOnlyARealLastButton) {
  HWND tb = CreateWindowExW(0, TOOLBARCLASSNAMEW, nullptr, WS_CHILD | CCS_NORESIZE, 0, 0, 100, 30, win_, nullptr,
                            nullptr, nullptr);
  // A toolbar made with CreateWindowExW must learn the structure size before buttons are added.
  SendMessageW(tb, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
  EXPECT_EQ(Gui_SetToolbarDropDown(tb, 1), 0);  // no buttons
  TBBUTTON b[2] = {};
  b[0].idCommand = 19;
  b[0].fsState = TBSTATE_ENABLED;
  b[0].iBitmap = I_IMAGENONE;
  b[1].fsStyle = BTNS_SEP;
  SendMessageW(tb, TB_ADDBUTTONSW, 2, reinterpret_cast<LPARAM>(b));
  Gui_SetToolbarDropDown(tb, 1);
  TBBUTTON got{};
  SendMessageW(tb, TB_GETBUTTON, 0, reinterpret_cast<LPARAM>(&got));
  EXPECT_FALSE(got.fsStyle & BTNS_DROPDOWN);  // the last one is a separator
  // With the separator gone, button 0 becomes the last one, so the same call now has to change it
  // and keep its command number.
  SendMessageW(tb, TB_DELETEBUTTON, 1, 0);
  Gui_SetToolbarDropDown(tb, 1);
  SendMessageW(tb, TB_GETBUTTON, 0, reinterpret_cast<LPARAM>(&got));
  EXPECT_TRUE(got.fsStyle & BTNS_DROPDOWN);
  EXPECT_TRUE(got.fsStyle & BTNS_WHOLEDROPDOWN);
  EXPECT_EQ(got.idCommand, 19);
  EXPECT_EQ(SendMessageW(tb, TB_BUTTONCOUNT, 0, 0), 1);
}

TEST_F(GuiMisc, ToolTipsAndTextWidth) {
  HWND c = Win_CreateControl(9201, L"Static", "", WS_VISIBLE | SS_NOTIFY, 0, 0, 50, 20);
  HWND tt = Gui_CreateToolTip(win_, c, "Подсказка", "Заголовок", 1);
  ASSERT_TRUE(tt);
  // The tooltip finds a tool by the pair hwnd and uId, here the parent window and the control's
  // handle. Both must match those used at creation, or the buffer stays empty.
  auto text_of = [&] {
    wchar_t buf[128] = {};
    TTTOOLINFOW ti{};
    ti.cbSize = TTTOOLINFOW_V2_SIZE;
    ti.hwnd = win_;
    ti.uId = reinterpret_cast<UINT_PTR>(c);
    ti.lpszText = buf;
    SendMessageW(tt, TTM_GETTEXTW, 128, reinterpret_cast<LPARAM>(&ti));
    return plat::Narrow(buf);
  };
  EXPECT_EQ(text_of(), "Подсказка");
  Gui_UpdateToolTip(tt, win_, c, "Новая", "", 0);
  EXPECT_EQ(text_of(), "Новая");
  DestroyWindow(tt);

  EXPECT_EQ(Gui_GetTextWidth(nullptr, "abc"), 0);
  HWND nofont = CreateWindowExW(0, L"Static", L"", WS_CHILD, 0, 0, 10, 10, win_, nullptr, nullptr, nullptr);
  // This control was never sent a font, and the width is then 0 rather than a guess.
  EXPECT_EQ(Gui_GetTextWidth(nofont, "abc"), 0);
  int narrow = Gui_GetTextWidth(c, "i");
  int wide = Gui_GetTextWidth(c, "Широкий текст");
  EXPECT_GT(narrow, 0);
  EXPECT_GT(wide, narrow);
}

int gQueries = 0;
HICON gIcon = nullptr;
HICON FixedIcon(const std::wstring& ext) {
  ++gQueries;
  // The query receives the extension with its dot and in lower case: "None" arrives as ".none".
  return ext == L".none" ? nullptr : gIcon;
}

TEST_F(GuiMisc, FileTypeIconsAreCachedByLowerCaseExtension) {
  gIcon = LoadIconW(nullptr, IDI_APPLICATION);
  FileIconQuery old = Gui_SetFileIconQuery(&FixedIcon);
  gQueries = 0;
  HICON a = Gui_GetFileTypeIcon("vkcachetest");
  HICON b = Gui_GetFileTypeIcon("VKCACHETEST");
  EXPECT_EQ(a, gIcon);
  EXPECT_EQ(b, a);
  EXPECT_EQ(gQueries, 1);
  // No icon from the shell: the first one of shell32.dll, cached as well.
  HICON f = Gui_GetFileTypeIcon("none");
  HICON g = Gui_GetFileTypeIcon("None");
  // Two queries in all: one for the first extension in both spellings, one for "none". The failed
  // lookup is not repeated for "None".
  EXPECT_EQ(gQueries, 2);
  EXPECT_EQ(f, g);
  Gui_SetFileIconQuery(old);
  EXPECT_TRUE(Gui_GetFileTypeIcon("txt"));  // the real shell
}

TEST_F(GuiMisc, TrayIconPresenceAndBalloon) {
  EXPECT_EQ(Tray_ShowIcon(2, win_), 0);
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = win_;
  nid.uID = 2;
  nid.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
  nid.uCallbackMessage = kTrayCallbackMessage;
  nid.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  lstrcpyW(nid.szTip, L"Vorlik");
  if (!Shell_NotifyIconW(NIM_ADD, &nid)) GTEST_SKIP() << "no tray";
  EXPECT_NE(Tray_ShowIcon(2, win_), 0);
  // The text of 300 characters is longer than the 255 a balloon can hold, and the call must still
  // succeed.
  EXPECT_NE(Tray_ShowBalloon(2, win_, "Заголовок", std::string(300, 'x'), 20000, 3), 0);
  Shell_NotifyIconW(NIM_DELETE, &nid);
  EXPECT_EQ(Tray_ShowIcon(2, win_), 0);
}

}  // namespace
