// The once-a-second refresh of the torrent list (control 3) and of the
// visible detail page, and the writers of control 3's rows.
//
// Control 3 belongs to the main window's thread. Every row writer here may be
// called from any thread: on the window's thread it writes at once; on any
// other thread it queues the write and posts kMsgTorrentRows to main window 2,
// whose thread carries the queue out in order (OutGui_DrainRowQueue). So no
// worker ever sends to the window, whatever lock it holds. Cells and icons
// are written only when they differ from what the control shows.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "core/Neighbours.h"
#include "core/Structures.h"
#include "gui/model/TorrentRows.h"

namespace vk {

inline constexpr UINT kMsgTorrentRows = WM_APP + 0x41;

inline constexpr uint16_t kViewListLockMs = 200;      // TorrentListMutex, per-second refresh
inline constexpr uint16_t kRowsProgressLockMs = 20;   // ProgressListMutex
inline constexpr uint16_t kRowsGadgetLockMs = 20;     // TorrentGadgetMutex, per-second rows
inline constexpr uint16_t kAllRowsListLockMs = 800;   // OutGui_RefreshAllRows
inline constexpr uint16_t kAllRowsGadgetLockMs = 400;
inline constexpr uint16_t kAllRowsSnapshotLockMs = 100;
inline constexpr uint16_t kOneRowGadgetLockMs = 50;   // OutGui_RefreshTorrentRow
inline constexpr uint16_t kOneRowLookupLockMs = 200;  // the same, finding a torrent by key

// What the refresh calls in the detail pages and the USB display, each built
// with its own page. An empty hook does nothing.
struct ViewsEnvRec {
  // Under TorrentListMutex, with the Torrents cursor on the selected torrent:
  // copy what the page will draw into the page's own snapshot.
  std::function<void(TorrentRec& t)> SnapshotGeneralInfo;  // page 0
  std::function<void(TorrentRec& t)> SnapshotTrackers;     // page 1
  std::function<void(TorrentRec& t)> SnapshotPeers;        // page 2
  std::function<void(TorrentRec& t)> SnapshotFiles;        // page 3: the piece map
  std::function<void(TorrentRec& t)> SnapshotPieces;       // page 4: TorrentRec.PieceRows
  // With no lock held: draw the snapshot, or empty the page when data is 0,
  // then clear the snapshot. row is the selected row of control 3.
  std::function<void(uint8_t data)> ShowGeneralInfo;
  std::function<void(uint8_t mode, uint8_t data)> UpdatePieceBars;
  std::function<void(int64_t row, uint8_t data)> ShowTrackers;
  std::function<void(int64_t row, uint8_t data)> ShowPeers;
  std::function<void(int64_t row, uint8_t data)> ShowFiles;
  std::function<void(int64_t row, uint8_t data)> ShowPieces;
  std::function<void()> DrawSpeedGraph;  // page 5
  // The rows of the second, for the USB display (it reads Name, State,
  // DownRate, UpRate and ProgressPerMille).
  std::function<void(const std::list<TorrentRowRec>& rows)> UsbPlug_SetTorrentList;
};
extern ViewsEnvRec ViewsEnv;

// --- writes for other threads -------------------------------------------------------
//
// The detail pages, the status bar and the tab switch write their controls
// through the same queue as the rows: a job runs on the window's thread.

enum class GuiJob : uint8_t { General, Bars, Trackers, Peers, Files, Pieces, Speed, StatusBar, Tray, ShowPage, Count };

// On the window's thread fn runs at once (after the writes that wait);
// elsewhere it is queued and the window is told. A job of the same key
// still waiting is replaced. false without a window.
bool OutGui_RunOnWindowThread(GuiJob key, std::function<void()> fn);
// A job of this key waits to be run.
bool OutGui_JobWaiting(GuiJob key);
bool OutGui_OnWindowThread();

// --- the refresh driver ------------------------------------------------------------

// GUI service thread. Mode 0 every second (rows and visible page), 1 on
// GuiRefreshSemaphore (visible page), 2 on a page resize (general page and
// speed graph only). Nothing while main window 2 is hidden.
void OutGui_RefreshView(uint8_t mode);
// No lock held: fills the progress, feeds the USB display, writes every
// row's texts and icon, and empties the list.
void OutGui_ApplyRowSnapshots(std::list<TorrentRowRec>& list);
// Main thread, after "Пауза для всех торрентов" changed: every row again.
void OutGui_RefreshAllRows();
// One row of control 3 from one torrent. An empty key: the caller holds
// TorrentListMutex with the Torrents cursor on the torrent. A key: the caller
// holds no TorrentListMutex; the torrent is looked up here (the cursor is
// kept). row_mutex_held 1: the caller holds TorrentGadgetMutex. 1 when the
// row was written.
int OutGui_RefreshTorrentRow(const std::string& key, int64_t row, uint8_t row_mutex_held);

// --- row writers (any thread, see above) ----------------------------------------------

// Nothing for a row outside the list.
void OutGui_SetTorrentRowTexts(int64_t row, const TorrentRowRec& rec);
void OutGui_UpdateTorrentRowIcon(int64_t row, uint8_t state, uint8_t trackers_failed);
// Codes outside 19..26 change nothing.
void OutGui_SetTorrentRowIcon(int control, int64_t row, int code);
// Appends a row with these cells; returns its index (-1 without a list).
// Off the window's thread this is the index the row will have.
int64_t Window_AddTorrentRow(const TorrentRowTexts& texts);
// The rows behind it move up.
void Window_RemoveTorrentRow(int64_t row);
// Posts the list's update message for one row (its progress cell changed).
void Window_PostTorrentRowUpdate(int64_t row);

// --- reading rows (the window's thread) ---------------------------------------------

// The icon code of the row's image, -1 when it is no state icon.
int OutGui_GetTorrentRowIcon(int control, int64_t row);
int OutGui_GetListItemImage(HWND list, int64_t row);
// An index below -1 becomes -1.
void OutGui_SetListItemImage(HWND list, int64_t row, int16_t image);

// Main window 2's thread, on kMsgTorrentRows: carries out the queued writes.
void OutGui_DrainRowQueue();
// Forgets what the writers here last put in the torrent list's cells and
// icons; a writer that changes the list another way calls it (window's
// thread), so that the next refresh reads the list again.
void OutGui_ForgetRowTexts();

// Puts the row writers into TorrentEnv and the refresh into CoreHooks.
void Gui_WireViews();

}  // namespace vk
