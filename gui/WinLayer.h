// The window layer: numbered windows and controls over plain Win32, and one
// event loop per thread that hands out events to dispatch by window number.
//
// A control's number is its Win32 control id, so GetDlgItem finds it and
// WM_COMMAND/WM_NOTIFY carry it. Window numbers map to top-level windows of
// class "WindowClass_<number>". Events are queued per thread: the window
// procedures of a thread's windows push them, Win_WaitEvent pops them.
#pragma once
#include <windows.h>
#include <commctrl.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vk {

enum EventKind : int {
  Ev_None = 0,
  Ev_CloseWindow,     // the close box (WM_CLOSE); the handler decides
  Ev_Gadget,          // Control = control number, Type = event type
  Ev_Menu,            // Control = command number (menu, toolbar button, shortcut)
  Ev_DropFiles,       // Text = the paths, "\n" between them; Control = -1 for the window itself
  Ev_Message,         // a posted key, wheel or application message: Message, WParam, LParam, Hwnd
  Ev_SizeWindow,
  Ev_MinimizeWindow,
  Ev_SysTray,         // Control = tray icon id, Type = mouse event
};

enum EventType : int {
  EvT_None = 0,
  EvT_LeftClick,
  EvT_RightClick,
  EvT_LeftDoubleClick,
  EvT_RightDoubleClick,
  EvT_Focus,
  EvT_LostFocus,
  EvT_Change,     // text changed, selection changed, splitter moved
  EvT_DragStart,
};

struct EventRec {
  int Kind = Ev_None;
  int Window = -1;
  int Control = -1;
  int Type = EvT_None;
  UINT Message = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
  HWND Hwnd = nullptr;
  std::string Text;
};

// A window callback answers a message itself, or returns this to let the
// message take its ordinary course (event, then default procedure).
inline constexpr LRESULT kWin_Default = static_cast<LRESULT>(0x5EC0DEFA17ull);
using WinCallback = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

// The tray icon's callback message to its owner window.
inline constexpr UINT kTrayCallbackMessage = 12501;

// --- numbered windows ----------------------------------------------------------
enum WinFlags : uint32_t {
  WinF_Invisible = 1u << 0,
  WinF_Caption = 1u << 1,
  WinF_SystemMenu = 1u << 2,
  WinF_SizeGadget = 1u << 3,
  WinF_MinimizeGadget = 1u << 4,
  WinF_MaximizeGadget = 1u << 5,
  WinF_Maximize = 1u << 6,
  WinF_CenterParent = 1u << 7,
  WinF_ToolWindow = 1u << 8,  // a narrow caption
};

// Opens window number (-1: a free number) with the given inner size; a
// number in use closes its old window first. The owner makes it an owned
// window. Returns null when the window cannot be created.
HWND Win_OpenWindow(int number, int x, int y, int inner_w, int inner_h, const std::string& title, uint32_t flags,
                    HWND owner = nullptr);
void Win_CloseWindow(int number);
HWND Win_WindowHwnd(int number);
int Win_WindowNumber(HWND hwnd);  // -1 when not a numbered window
void Win_SetCallback(int number, WinCallback cb);
void Win_SetSizeLimits(int number, int min_w, int min_h, int max_w, int max_h);
// Children are clipped and the background is not erased under them.
void Win_SetSmoothResize(int number);
// Keyboard shortcut of window number giving command (an Ev_Menu event).
bool Win_AddShortcut(int number, uint16_t vk, bool ctrl, int command);
HACCEL Win_Shortcuts(int number);

// --- numbered controls ---------------------------------------------------------
// New controls go into this window; returns the previous one.
HWND Win_UseGadgetList(HWND parent);
HWND Win_GadgetList();

// Table of operations a numbered control may bring (all optional).
struct ControlOpsRec {
  void (*SetText)(HWND hwnd, const std::string& text) = nullptr;
  std::string (*GetText)(HWND hwnd) = nullptr;
};

// Creates a child control of the current gadget list with id = number
// (-1: a free number) and the default font. WS_CHILD is always added.
HWND Win_CreateControl(int number, const wchar_t* cls, const std::string& text, DWORD style, int x, int y, int w,
                       int h, DWORD ex_style = 0);
// Makes an existing child window a numbered control: sets its id, records
// it and gives it the default font. Returns the number, or -1.
int Win_RegisterControl(HWND hwnd, int number, const ControlOpsRec* ops = nullptr);
HWND Win_Control(int number);
int Win_ControlNumber(HWND hwnd);  // -1 when not a numbered control

void Win_SetControlText(int number, const std::string& text);
std::string Win_GetControlText(int number);
void Win_SetControlData(int number, intptr_t value);
intptr_t Win_GetControlData(int number);
// Text and background colour answered for WM_CTLCOLOR*; CLR_DEFAULT for the system's.
void Win_SetControlColor(int number, COLORREF text, COLORREF back = CLR_DEFAULT);
void Win_SetControlToolTip(int number, const std::string& tip);
HWND Win_ToolTipWindow(int window);
// Files dropped on the control arrive as Ev_DropFiles with its number.
void Win_EnableDropFiles(int number);
// The control accepts the private drag of this type (recorded for the drop side).
void Win_EnablePrivateDrop(int number, int type, DWORD effect);
int Win_PrivateDropType(int number);

// Controls of the layer's own.
HWND Win_CreateImage(int number, int x, int y, int w, int h, HBITMAP image, DWORD ex_style = 0);
HWND Win_CreateHyperLink(int number, int x, int y, int w, int h, const std::string& text, COLORREF color,
                         COLORREF hover, bool underline);
// A plain child window that passes its children's events on.
HWND Win_CreateContainer(int number, int x, int y, int w, int h);
// A splitter with first above and second below; both are moved into it.
enum SplitterFlags : uint32_t { SplitF_SecondFixed = 1 };
HWND Win_CreateSplitter(int number, int x, int y, int w, int h, HWND first, HWND second, uint32_t flags);
void Win_SetSplitterPos(int number, int pos);
int Win_GetSplitterPos(int number);
void Win_SetSplitterMinSizes(int number, int first, int second);
// Passes WM_COMMAND (and WM_NOTIFY, WM_DRAWITEM, WM_MEASUREITEM unless
// notify is false) and the colours of layer controls from a window that
// holds controls (pages, panels, bars) on to its top window. Bars that
// answer their own tooltips' notifications pass only commands.
void Win_ForwardEvents(HWND container, bool notify = true);

// --- toolbars, status bars, menus ----------------------------------------------
void Win_RegisterToolbar(int number, HWND hwnd);
HWND Win_Toolbar(int number);
// fields: lays the status bar's fields out for its width after each resize.
void Win_RegisterStatusBar(int number, HWND hwnd, std::function<void(HWND sb, int width)> fields);
HWND Win_StatusBar(int number);
void Win_RegisterMenu(int number, HMENU menu);
HMENU Win_Menu(int number);

// --- fonts and subclassing -------------------------------------------------------
void Win_SetDefaultFont(HFONT font);
HFONT Win_DefaultFont();
// Replaces the control's window procedure and keeps the old one in its
// user-data slot; Win_RestoreSubclassedControls puts every old one back.
WNDPROC Win_SubclassControl(HWND hwnd, WNDPROC proc);
void Win_RestoreSubclassedControls();

// --- events ------------------------------------------------------------------------
// Waits up to timeout_ms (-1 for ever) for the next event of this thread's
// windows; returns its kind, Ev_None when none came.
int Win_WaitEvent(EventRec& ev, int timeout_ms = -1);
inline int Win_PollEvent(EventRec& ev) { return Win_WaitEvent(ev, 0); }
void Win_PushEvent(const EventRec& ev);  // queues on the calling thread
void Win_DiscardEvents();                 // empties this thread's queue

// --- clipboard -----------------------------------------------------------------------
bool Win_SetClipboardText(const std::string& text);
std::string Win_GetClipboardText();

}  // namespace vk
