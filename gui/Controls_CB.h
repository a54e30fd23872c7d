// Window procedures and helpers of the main window's controls: the main
// window callback, the list, tab and page procedures, the detail tabs.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

#include "gui/Window.h"

namespace vk {

// Column-0 text of the torrent row whose in-place rename runs; "" otherwise.
extern std::string RenameOldText;

// Answers the messages of window 2 that need an answer inside its window
// procedure (list and tab notifications, the search button's arrow, window
// activation); kWin_Default for the others.
LRESULT Controls_MainWindowCallback(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// Restores a minimised window and brings it to the front, also from a
// thread that does not own the foreground. Returns 0.
int Controls_ForceForegroundWindow(HWND hwnd);
// TCN_SELCHANGING and TCN_SELCHANGE of the detail tabs: 0 when dealt with,
// else kWin_Default.
LRESULT Controls_OnTabNotify(const NMHDR* n, TabPanelRec* panels);
// Shows the chosen detail page once its data is fresh (GUI service thread).
int Controls_SyncTabPage();
LRESULT CALLBACK Controls_ListWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK Controls_TabWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK Controls_InfoPageWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK Controls_SpeedPageWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK Controls_InfoContentWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

int Controls_AddTab(HWND tab, int index, const std::string& text, HICON icon);
int Controls_ShowTabPage(HWND tab, int index, TabPanelRec* panels);
// The scroll pane of the general page; the panel it shows is moved into it.
HWND Controls_CreateScrollPane(HWND parent, int x, int y, int w, int h);
// Places the columns of the general page's panel for its width.
int Controls_LayoutInfoPanel(HWND panel, int width, int height);

}  // namespace vk
