// The search box 5 in toolbar 3 and the web search it starts: the engine of
// popup menu 4, the grey hint while the box is empty and unfocused, and
// the query opened in the default browser.
#pragma once
#include "gui/WinLayer.h"

namespace vk {

// Radio mark on item 79 or 80 of menu 4 (other numbers are clamped; the
// torrent search only while it has a host) and FindTorrent set. Returns 0.
int Window_SelectSearchEngine(int item);
// While the box shows no text of the user's: the hint of the engine, grey.
int Window_ShowSearchHint();
// Opens the engine's query page for the user's text, when there is one.
int Window_SearchTorrent();

// Start-up, after the main window is built: the items of menu 4 named
// after the hosts, the saved engine chosen, the hint shown.
void Window_InitSearch();
// The box's focus events: getting the focus clears the hint, losing it with
// an empty box brings the hint back. Enter in the box is Window_SearchTorrent.
void Window_OnSearchBoxEvent(const EventRec& ev);

}  // namespace vk
