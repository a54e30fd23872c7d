// The Win32 half of start-up and shut-down: the process entry, the event
// loop with its quit path, the crash handler, the image pack, the first-run
// input box, and both sides of the single-instance hand-over.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gui/WinLayer.h"

namespace vk {

// Message 5244 to main window 2: the handshake of a second start.
inline constexpr UINT kMsgInstance = 5244;
inline constexpr WPARAM kInstancePing = 0x564B5049;        // word parameter of the handshake
inline constexpr ULONG_PTR kInstanceHandOver = 0x564B484F;  // dwData of the WM_COPYDATA hand-over
inline constexpr LRESULT kInstanceReplyOffset = 0x1F3D5000;
inline constexpr LRESULT kInstanceHandOverAck = 0x564B4F4B;

inline constexpr UINT kTrayIconId = 2;
inline constexpr int kTrayImage = 17;
// Tray icon 2 of main window 2 with the program's image; false when the
// shell refused it (the GUI service thread tries again).
bool App_AddTrayIcon();

// Hands one event of the main thread's windows to its window's handler
// (2, 4 to 10, 12, 13); the main window's quit ends the process here.
// Returns 0.
int App_DispatchEvent(const EventRec& ev);
// The commands' hooks of the dialogs, the create-torrent window and the
// update check.
void Gui_WireDialogs();
// Every hook the program sets: the window side's, then the portable wiring.
void App_WireEnvironments();

// Never returns; ends the process with exit code 0.
[[noreturn]] void Main_RunProgram();

// 1 when another instance of this program file runs (the command line has
// been handed to it); 0 when this process is the instance.
int Main_CheckSingleInstance();
HWND Main_FindRunningInstanceWindow(DWORD& process_id);
std::string Main_GetWindowProcessPath(HWND hwnd, DWORD& process_id);
// Sends the hand-over text to the running instance's window; true when the
// window took it.
bool Main_SendHandOver(HWND hwnd, const std::string& text);
void Main_OpenCommandLineTorrents(const std::vector<std::string>& params);

// The receiving side: message 5244 (handshake) and WM_COPYDATA (hand-over)
// of main window 2. kWin_Default when the message is none of these.
LRESULT App_OnInstanceMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// The text of a hand-over, checked: our dwData, at most kHandOverMaxBytes,
// whole UTF-16 characters, and the "Vorlik" + tab prefix. false otherwise.
bool App_ReadHandOver(const COPYDATASTRUCT* cds, std::string& text);
// Main window 2's callback: the messages above and WM_QUERYENDSESSION, the
// rest to Controls_MainWindowCallback.
LRESULT App_MainWindowCallback(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// The process-wide handler of faults nothing else handles.
LONG WINAPI Main_HandleRuntimeError(EXCEPTION_POINTERS* info);
std::string App_FaultDescription(const EXCEPTION_RECORD& rec);

// Images 10 to 40 of the image pack; null when not loaded.
HICON App_PackIcon(int image);
// Reads the image pack; false (after the message) when it is damaged.
bool App_LoadImagePack();

// The first-run input box (modal, on the calling thread).
bool App_InputBox(const std::string& title, const std::string& prompt, std::string& answer);

}  // namespace vk
