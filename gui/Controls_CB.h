// Window procedures and helpers of the main window's controls: the main
// window callback, the list, tab and page procedures, the detail tabs.
#pragma once
#include <windows.h>

#include <cstdint>

#include "gui/Window.h"

namespace vk {

LRESULT Controls_MainWindowCallback(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK Controls_ListWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK Controls_TabWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK Controls_InfoPageWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK Controls_SpeedPageWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK Controls_InfoContentWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

int Controls_AddTab(HWND tab, int index, const std::string& text, HICON icon);
int Controls_ShowTabPage(HWND tab, int index, TabPanelRec* panels);
// The scroll pane of the general page; the panel it shows is moved into it.
HWND Controls_CreateScrollPane(HWND parent, int x, int y, int w, int h);

}  // namespace vk
