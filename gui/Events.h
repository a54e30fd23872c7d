// State and seams of the main window's events that are not commands: the
// torrent list's current row, the row drag, and the calls into parts of the
// window side that are built elsewhere.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "gui/WinLayer.h"

namespace vk {

// The torrent list's current row, -1 for none; written by its selection
// events on the main thread, read by any thread.
extern std::atomic<int32_t> SelectedTorrentRow;
// The row whose drag started, -1 while no row drag is under way.
extern int64_t DragSourceRow;

// Calls into other parts of the window side; an empty hook does nothing
// unless its default is named.
struct MainEventsEnvRec {
  // A right click on list 3, 7, 8, 9 or 12: that list's popup menu.
  std::function<void(int control)> OpenListMenu;
  // Focus events of search box 5.
  std::function<void(const EventRec& ev)> SearchBoxEvent;
  // Enter while search box 5 has the focus.
  std::function<void()> SearchTorrent;
  // Builds popup menu 3 for a right click on torrent row row: 1 the full
  // menu, 0 the label-only one.
  std::function<void(uint8_t full, int64_t row)> BuildTorrentMenu;
  // The label dialog, for a double click on a row's "Метка" cell.
  std::function<void()> OpenLabelChoice;
  // Shows a popup menu at a screen point, owned by window 2. Empty: TrackPopupMenu.
  std::function<void(HMENU menu, int x, int y)> ShowPopupMenu;
  // The mouse cursor in screen coordinates. Empty: GetCursorPos.
  std::function<POINT()> CursorPos;
  // The window at a screen point. Empty: WindowFromPoint.
  std::function<HWND(POINT pt)> WindowAt;
};
extern MainEventsEnvRec MainEventsEnv;

// Moves torrent row from of list 3 to row to, in the list, Torrents and
// ProgressList at once; returns 0.
int Window_MoveTorrentRow(int64_t from, int64_t to);
// Hides a visible main window to the tray, or shows it in front.
void Window_ShowHideMainWindow();
// The current row of a list control: its focused row when that is selected,
// else its first selected row, -1 for none.
int64_t Window_ListCurrentRow(HWND list);
// The text of one cell of a list view, whole however long; empty for no row.
std::string Window_ListCellText(HWND list, int64_t row, int column);
std::wstring Window_ListCellTextW(HWND list, int64_t row, int column);
// The current row of the log list, without leading and trailing blanks, to
// the clipboard; an empty row only when even_empty.
void Window_CopyLogRow(bool even_empty);
// Shows a popup menu through MainEventsEnv.ShowPopupMenu.
void Window_ShowPopupMenu(HMENU menu, int x, int y);
// The mouse cursor, and the window under it, through MainEventsEnv.
POINT Window_CursorPos();
HWND Window_UnderCursor();

// Wires the hooks of the core that these events implement.
void Gui_WireMainEvents();

}  // namespace vk
