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
// The small icon of a file type, cached by lower-case extension for the
// program's life. An extension the shell is not asked about (see
// FileIcon_ExtensionUsable) and any extension once the cache holds
// kFileIconCacheMax entries get the shell's generic icon.
HICON Gui_GetFileTypeIcon(const std::string& extension);
inline constexpr size_t kFileIconCacheMax = 256;
// The shell's small icon of a file type, uncached: the caller destroys it.
// The first small icon of "shell32.dll" when the shell has none.
HICON Gui_QueryFileTypeIcon(const std::string& extension);
// The tray icon's tooltip (at most 127 characters).
int Tray_SetTip(UINT id, HWND owner, const std::string& tip);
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
