// Small wrappers of the window side over the Windows user interface and
// shell: custom controls, the rebar, toolbar drop-downs, tooltips, text
// widths, file-type icons, the cursor test and the tray icon.
#pragma once
#include <windows.h>
#include <commctrl.h>

#include <string>

#include "gui/WinLayer.h"

namespace vk {

using GadgetDestroyCallback = void (*)(int number);

HWND Gui_RegisterCustomGadget(HWND hwnd, int number, GadgetDestroyCallback on_destroy, const ControlOpsRec* ops);
LRESULT CALLBACK Gui_CustomGadgetWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
HWND Gui_CreateCustomGadget(int number, const wchar_t* cls, const std::string& text, DWORD style, int x, int y, int w,
                            int h, DWORD ex_style, GadgetDestroyCallback on_destroy, const ControlOpsRec* ops);
HWND Gui_CreateRebar(HWND parent, HWND first_toolbar, HWND second_child);
int Gui_SetToolbarDropDown(HWND toolbar, uint8_t whole);
// icon: 0 none, 1 information, 2 warning, 3 error.
HWND Gui_CreateToolTip(HWND owner, HWND control, const std::string& tip, const std::string& title, int icon);
int Gui_UpdateToolTip(HWND tooltip, HWND owner, HWND control, const std::string& tip, const std::string& title,
                      int icon);
int Gui_GetTextWidth(HWND control, const std::string& text);
HICON Gui_GetFileTypeIcon(const std::string& extension);
bool Gui_IsCursorInWindow(HWND hwnd);
int Tray_ShowIcon(UINT id, HWND owner);
// flags: 1 information, 2 warning, 3 error icon.
int Tray_ShowBalloon(UINT id, HWND owner, const std::string& title, const std::string& text, UINT timeout_ms,
                     DWORD flags);

// The shell's answer for an extension's small icon; tests replace it to
// see the cache and the fallback at work. Returns null when it has none.
using FileIconQuery = HICON (*)(const std::wstring& dotted_extension);
FileIconQuery Gui_SetFileIconQuery(FileIconQuery query);

}  // namespace vk
