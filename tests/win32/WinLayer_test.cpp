/*
 * Drives the numbered-window layer with real Win32 windows, controls and messages, then reads back
 * what it recorded and queued. Nearly all tests open the same window number and share the layer's
 * window table, event queue and current gadget list, so the fixture resets these after each test.
 * The usual path is to open a window, send or post messages to it, drain the queue and look
 * through the events. Draining before the step under test keeps earlier events out of the result.
 */
#include <gtest/gtest.h>

#include <thread>
#include <windows.h>

#include "gui/WinLayer.h"
#include "tests/win32/gui_test_util.h"

namespace {
using namespace vk;
using namespace vktest;

constexpr int kTestWindow = 9001;

class WinLayer : public ::testing::Test {
 protected:
  // The window is closed before the drain, so events caused by closing it cannot reach the next
  // test.
  void TearDown() override {
    Win_CloseWindow(kTestWindow);
    DrainEvents();
    Win_UseGadgetList(nullptr);
  }
};

// Threads with an event loop of their own (dialog threads) end cleanly.
TEST(WinLayerThreads, ThreadsWithEventQueuesEnd) {
  for (int round = 0; round < 40; ++round) {
    std::thread t([] {
      vk::EventRec ev;
      ev.Kind = vk::Ev_Menu;
      vk::Win_PushEvent(ev);
      vk::EventRec got;
      // A time-out of 0 leaves no time for a late arrival: the event pushed just above must
      // already be waiting for this thread.
      EXPECT_EQ(vk::Win_WaitEvent(got, 0), vk::Ev_Menu);
    });
    t.join();
  }
}

TEST_F(WinLayer, NumberedWindowsAndControls) {
  HWND w = Win_OpenWindow(kTestWindow, 10, 10, 300, 200, "Окно", WinF_Invisible | WinF_Caption | WinF_SystemMenu);
  ASSERT_TRUE(w);
  EXPECT_EQ(ClassName(w), "WindowClass_9001");
  EXPECT_EQ(Win_WindowHwnd(kTestWindow), w);
  EXPECT_EQ(Win_WindowNumber(w), kTestWindow);
  RECT rc;
  GetClientRect(w, &rc);
  // The size given to Win_OpenWindow is the client area; caption and frame come on top of the 300
  // x 200.
  EXPECT_EQ(rc.right, 300);
  EXPECT_EQ(rc.bottom, 200);
  EXPECT_EQ(WindowText(w), "Окно");

  Win_UseGadgetList(w);
  HWND b = Win_CreateControl(9100, L"Button", "Кнопка", WS_VISIBLE | BS_PUSHBUTTON, 5, 5, 80, 24);
  // With -1 the layer picks the number itself, from 10000 up, and uses it as the dialog id too.
  HWND any = Win_CreateControl(-1, L"Static", "", WS_VISIBLE, 5, 40, 80, 24);
  ASSERT_TRUE(b);
  ASSERT_TRUE(any);
  EXPECT_EQ(GetDlgItem(w, 9100), b);
  EXPECT_GE(Win_ControlNumber(any), 10000);
  EXPECT_EQ(GetDlgCtrlID(any), Win_ControlNumber(any));
  EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(b, WM_GETFONT, 0, 0)), Win_DefaultFont());
  Win_SetControlText(9100, "Закрыть");
  EXPECT_EQ(Win_GetControlText(9100), "Закрыть");
  Win_SetControlData(9100, 42);
  EXPECT_EQ(Win_GetControlData(9100), 42);

  // A click is an event of the control, by number.
  SendMessageW(b, BM_CLICK, 0, 0);
  auto evs = DrainEvents();
  const EventRec* click = FindEvent(evs, Ev_Gadget, 9100, EvT_LeftClick);
  ASSERT_TRUE(click);
  EXPECT_EQ(click->Window, kTestWindow);

  // Reopening a number replaces the window; closing forgets its controls.
  HWND again = Win_OpenWindow(kTestWindow, 10, 10, 100, 100, "", WinF_Invisible);
  // The old handle is destroyed, not just unlisted, and control 9100 goes with it.
  EXPECT_FALSE(IsWindow(w));
  EXPECT_EQ(Win_WindowHwnd(kTestWindow), again);
  EXPECT_EQ(Win_Control(9100), nullptr);
  Win_CloseWindow(kTestWindow);
  EXPECT_EQ(Win_WindowHwnd(kTestWindow), nullptr);
  EXPECT_EQ(Win_OpenWindow(-2, 0, 0, 10, 10, "", WinF_Invisible), nullptr);
}

LRESULT TestCallback(HWND, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_APP + 5) return static_cast<LRESULT>(wp) + 1;
  return kWin_Default;
}

TEST_F(WinLayer, CallbackSeesMessagesFirstAndPostedOnesBecomeEvents) {
  HWND w = Win_OpenWindow(kTestWindow, 0, 0, 200, 100, "", WinF_Invisible);
  ASSERT_TRUE(w);
  Win_SetCallback(kTestWindow, &TestCallback);
  // A sent message goes straight to the window procedure, so the callback's answer comes back
  // here: 41 + 1 = 42.
  EXPECT_EQ(SendMessageW(w, WM_APP + 5, 41, 0), 42);
  DrainEvents();
  PostMessageW(w, WM_APP + 9, 7, 8);
  PostMessageW(w, WM_KEYDOWN, VK_RETURN, 0);
  auto evs = DrainEvents();
  ASSERT_GE(evs.size(), 2u);  // the key-down's WM_CHAR may follow
  EXPECT_EQ(evs[0].Kind, Ev_Message);
  EXPECT_EQ(evs[0].Message, static_cast<UINT>(WM_APP + 9));
  EXPECT_EQ(evs[0].WParam, 7u);
  EXPECT_EQ(evs[1].Message, static_cast<UINT>(WM_KEYDOWN));
  EXPECT_EQ(evs[1].WParam, static_cast<WPARAM>(VK_RETURN));
  EXPECT_EQ(evs[1].Window, kTestWindow);

  // The wait returns after its time-out when nothing comes.
  EventRec ev;
  DWORD t0 = GetTickCount();
  EXPECT_EQ(Win_WaitEvent(ev, 50), Ev_None);
  // The limit is 40 rather than 50 because GetTickCount advances in steps of roughly 10 to 16 ms.
  EXPECT_GE(GetTickCount() - t0, 40u);
}

TEST_F(WinLayer, TrayAndSizeEvents) {
  HWND w = Win_OpenWindow(kTestWindow, 0, 0, 200, 100, "", WinF_Invisible | WinF_SizeGadget);
  ASSERT_TRUE(w);
  DrainEvents();
  SendMessageW(w, kTrayCallbackMessage, 2, WM_LBUTTONDBLCLK);
  SendMessageW(w, kTrayCallbackMessage, 2, WM_MOUSEMOVE);  // not an event
  // Both resizes happen before the drain, 200 x 100 to 300 x 200 and then to 320 x 220, so they
  // wait in the queue together.
  SetWindowPos(w, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER);
  SetWindowPos(w, nullptr, 0, 0, 320, 220, SWP_NOMOVE | SWP_NOZORDER);
  auto evs = DrainEvents();
  const EventRec* tray = FindEvent(evs, Ev_SysTray, 2);
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->Type, EvT_LeftDoubleClick);
  int sizes = 0, trays = 0;
  for (const auto& e : evs) {
    sizes += e.Kind == Ev_SizeWindow;
    trays += e.Kind == Ev_SysTray;
  }
  EXPECT_EQ(sizes, 1);  // resizes waiting together are one event
  EXPECT_EQ(trays, 1);
}

TEST_F(WinLayer, SubclassKeepsTheOldProcedureInUserData) {
  HWND w = Win_OpenWindow(kTestWindow, 0, 0, 200, 100, "", WinF_Invisible);
  Win_UseGadgetList(w);
  HWND e = Win_CreateControl(9101, L"Edit", "", WS_VISIBLE, 0, 0, 50, 20);
  // Read before subclassing, since afterwards this slot holds the new procedure.
  WNDPROC before = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(e, GWLP_WNDPROC));
  WNDPROC old = Win_SubclassControl(e, &DefWindowProcW);
  EXPECT_EQ(old, before);
  EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrW(e, GWLP_USERDATA)), before);
  Win_RestoreSubclassedControls();
  EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrW(e, GWLP_WNDPROC)), before);
}

}  // namespace
