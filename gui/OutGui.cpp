#include "gui/OutGui.h"

#include <array>
#include <commctrl.h>

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "core/Core.h"
#include "core/Torrent.h"
#include "gui/model/WindowTables.h"
#include "core/misc.h"
#include "gui/Events.h"
#include "gui/WinLayer.h"
#include "gui/Window.h"
#include "platform/win32/wide.h"

namespace vk {

ViewsEnvRec ViewsEnv;

namespace {

// --- the row queue -------------------------------------------------------------------
//
// Writes from other threads wait here in call order. The predicted row count
// (rows the control has, plus adds, minus removes still queued) gives a row
// added off the window's thread the index it will get.

enum class RowOpKind : uint8_t { Add, Remove, Texts, UpdateIcon, SetIcon, Batch, Job };

struct RowOp {
  RowOpKind Kind = RowOpKind::Texts;
  int Control = kCtlTorrentList;
  int64_t Row = -1;
  int Code = -1;
  TorrentRowTexts Cells;           // Add
  TorrentRowRec Rec;               // Texts, UpdateIcon
  std::list<TorrentRowRec> Rows;   // Batch: every row from row 0
  GuiJob Key = GuiJob::Count;      // Job
  std::function<void()> Fn;        // Job
};

int CountEffect(const RowOp& op) {
  if (op.Kind == RowOpKind::Add) return 1;
  if (op.Kind == RowOpKind::Remove) return -1;
  return 0;
}

struct RowQueue {
  std::mutex M;
  std::deque<RowOp> Ops;
  HWND List = nullptr;       // the control the queue and the counts belong to
  int64_t SeenCount = 0;     // rows the control had after the last write on its thread
  int64_t PendingDelta = 0;  // adds minus removes queued or being carried out
  bool Posted = false;
};
RowQueue g_q;
// A job of each key waiting in the queue (set when queued, cleared when it runs).
std::array<std::atomic<bool>, static_cast<size_t>(GuiJob::Count)> g_job_waiting{};

std::atomic<bool>& Waiting(GuiJob key) { return g_job_waiting[static_cast<size_t>(key)]; }

// A new list (a new main window) starts empty and owes nothing of the old one.
void AdoptList(HWND list) {
  if (g_q.List == list) return;
  g_q.List = list;
  g_q.Ops.clear();
  for (auto& w : g_job_waiting) w = false;
  g_q.SeenCount = 0;
  g_q.PendingDelta = 0;
  g_q.Posted = false;
}

HWND ListHwnd() {
  HWND list = GuiState.TorrentListHwnd;
  return list && IsWindow(list) ? list : nullptr;
}

HWND ListOf(int control) {
  if (control == kCtlTorrentList) return ListHwnd();
  HWND h = Win_Control(control);
  return h && IsWindow(h) ? h : nullptr;
}

bool OnWindowThread(HWND list) { return GetWindowThreadProcessId(list, nullptr) == GetCurrentThreadId(); }

int64_t RowCount(HWND list) { return static_cast<int64_t>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

// Off the window's thread: queue the write and make sure the window hears of
// it. A batch of all rows replaces an older batch that has not been written
// yet. Returns the row count the control will have when the write is made.
int64_t Enqueue(HWND list, RowOp op) {
  bool post = false;
  int64_t count_before = 0;
  {
    std::lock_guard<std::mutex> lock(g_q.M);
    AdoptList(list);
    if (op.Kind == RowOpKind::Batch) {
      for (auto it = g_q.Ops.begin(); it != g_q.Ops.end();)
        it = it->Kind == RowOpKind::Batch ? g_q.Ops.erase(it) : std::next(it);
    }
    // A newer job of a key replaces the one still waiting.
    if (op.Kind == RowOpKind::Job) {
      for (auto it = g_q.Ops.begin(); it != g_q.Ops.end();)
        it = it->Kind == RowOpKind::Job && it->Key == op.Key ? g_q.Ops.erase(it) : std::next(it);
      Waiting(op.Key) = true;
    }
    count_before = g_q.SeenCount + g_q.PendingDelta;
    g_q.PendingDelta += CountEffect(op);
    g_q.Ops.push_back(std::move(op));
    post = !g_q.Posted;
    g_q.Posted = true;
  }
  if (post) {
    HWND main = GuiState.MainWindowHandle;
    if (!main || !PostMessageW(main, kMsgTorrentRows, 0, 0)) {
      // The next write tries again; a write on the window's thread drains anyway.
      std::lock_guard<std::mutex> lock(g_q.M);
      g_q.Posted = false;
    }
  }
  return count_before;
}

void NoteCount(HWND list, int effect_done) {
  const int64_t count = RowCount(list);
  std::lock_guard<std::mutex> lock(g_q.M);
  if (g_q.List != list) return;
  g_q.PendingDelta -= effect_done;
  g_q.SeenCount = count;
}

// --- cells and images ------------------------------------------------------------------

void SetCell(HWND list, int64_t row, int column, const std::wstring& text) {
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = const_cast<wchar_t*>(text.c_str());
  SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

// What the writers below last put in each row of the torrent list, so that
// the refresh of a long list asks the list nothing for the rows that did
// not change (window's thread alone).
struct KnownRow {
  bool texts = false;
  std::array<std::wstring, kTorrentColumnCount> cells;
  int icon = -2;  // -2: not known
};
std::vector<KnownRow> g_known;
HWND g_known_list = nullptr;

KnownRow& Known(HWND list, int64_t row) {
  if (g_known_list != list) {
    g_known.clear();
    g_known_list = list;
  }
  if (static_cast<size_t>(row) >= g_known.size()) g_known.resize(static_cast<size_t>(row) + 1);
  return g_known[static_cast<size_t>(row)];
}

void SetCellIfChanged(HWND list, int64_t row, int column, const std::string& text, KnownRow& known) {
  const std::wstring w = plat::Wide(text);
  std::wstring& cell = known.cells[static_cast<size_t>(column)];
  if (known.texts ? cell == w : Window_ListCellTextW(list, row, column) == w) {
    cell = w;
    return;
  }
  SetCell(list, row, column, w);
  cell = w;
}

// --- the writes themselves (the window's thread) ------------------------------------------

// The row must exist.
void WriteCells(HWND list, int64_t row, const TorrentRowRec& rec, uint8_t pause_all) {
  KnownRow& known = Known(list, row);
  for (int c = 0; c < kTorrentColumnCount; ++c) {
    if (c == kTorrentColumnProgress) continue;
    SetCellIfChanged(list, row, c, TorrentRow_CellText(rec, c, pause_all), known);
  }
  known.texts = true;
}

void WriteTexts(HWND list, int64_t row, const TorrentRowRec& rec, uint8_t pause_all) {
  if (row >= 0 && row < RowCount(list)) WriteCells(list, row, rec, pause_all);
}

void WriteIcon(HWND list, int64_t row, int code) {
  if (code < kRowIconFirst || code > kRowIconLast) return;
  if (row < 0 || row >= RowCount(list)) return;
  const int32_t image = GuiState.IconSlots[static_cast<size_t>(code - kRowIconFirst)];
  OutGui_SetListItemImage(list, row, static_cast<int16_t>(image));
  if (list == ListHwnd()) Known(list, row).icon = code;
}

int IconOfRow(HWND list, int64_t row) {
  return TorrentRow_IconOfImage(OutGui_GetListItemImage(list, row), GuiState.IconSlots.data(),
                                static_cast<int>(GuiState.IconSlots.size()));
}

void WriteIconKey(HWND list, int64_t row, uint8_t state, uint8_t trackers_failed, uint8_t pause_all) {
  const int code = TorrentRow_IconCode(state, trackers_failed, pause_all);
  KnownRow& known = Known(list, row);
  if (known.icon == -2) known.icon = IconOfRow(list, row);
  if (code != known.icon) WriteIcon(list, row, code);
}

int64_t WriteAdd(HWND list, const TorrentRowTexts& cells) {
  std::wstring name = plat::Wide(cells.Name);
  LVITEMW item{};
  item.mask = LVIF_TEXT;
  item.iItem = static_cast<int>(RowCount(list));
  item.pszText = name.data();
  const int64_t at = static_cast<int64_t>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  if (at < 0) return -1;
  if (static_cast<size_t>(at) < g_known.size()) g_known.insert(g_known.begin() + static_cast<std::ptrdiff_t>(at), KnownRow{});
  const std::pair<int, const std::string*> rest[] = {
      {1, &cells.StateText}, {2, &cells.SizeText}, {13, &cells.AddedText}};
  for (const auto& [column, text] : rest)
    if (!text->empty()) SetCell(list, at, column, plat::Wide(*text));
  return at;
}

void WriteBatch(HWND list, const std::list<TorrentRowRec>& rows) {
  const uint8_t pause_all = TorrentRow_PauseAllOn();
  const int64_t count = RowCount(list);
  int64_t row = 0;
  for (const TorrentRowRec& rec : rows) {
    if (row >= count) break;
    WriteCells(list, row, rec, pause_all);
    WriteIconKey(list, row, rec.IconState, rec.TrackersFailed, pause_all);
    ++row;
  }
}

int64_t Execute(HWND list, const RowOp& op) {
  switch (op.Kind) {
    case RowOpKind::Add: return WriteAdd(list, op.Cells);  // at the end: the rows before keep theirs
    case RowOpKind::Remove:
      if (op.Row >= 0) SendMessageW(list, LVM_DELETEITEM, static_cast<WPARAM>(op.Row), 0);
      if (op.Row >= 0 && static_cast<size_t>(op.Row) < g_known.size())
        g_known.erase(g_known.begin() + static_cast<std::ptrdiff_t>(op.Row));
      break;
    case RowOpKind::Texts: WriteTexts(list, op.Row, op.Rec, TorrentRow_PauseAllOn()); break;
    case RowOpKind::UpdateIcon:
      WriteIconKey(list, op.Row, op.Rec.IconState, op.Rec.TrackersFailed, TorrentRow_PauseAllOn());
      break;
    case RowOpKind::SetIcon:
      if (HWND target = ListOf(op.Control)) WriteIcon(target, op.Row, op.Code);
      break;
    case RowOpKind::Batch: WriteBatch(list, op.Rows); break;
    case RowOpKind::Job:
      Waiting(op.Key) = false;
      if (op.Fn) op.Fn();
      break;
  }
  return -1;
}

// Carries out what waits, in order, then the caller's own write; a write
// made while another waits in the queue goes behind it.
int64_t RunOnWindowThread(HWND list, const RowOp& op) {
  OutGui_DrainRowQueue();
  const int effect = CountEffect(op);
  {
    std::lock_guard<std::mutex> lock(g_q.M);
    AdoptList(list);
    g_q.PendingDelta += effect;
  }
  const int64_t result = Execute(list, op);
  NoteCount(list, effect);
  return result;
}

// On the window's thread at once, elsewhere through the queue.
void Submit(RowOp op) {
  HWND list = ListHwnd();
  if (!list) return;
  if (OnWindowThread(list))
    RunOnWindowThread(list, op);
  else
    Enqueue(list, std::move(op));
}

std::list<TorrentRowRec> g_row_snapshots;  // the GUI service thread's, empty between seconds

}  // namespace

// --- queue ---------------------------------------------------------------------------------

void OutGui_ForgetRowTexts() { g_known.clear(); }

void OutGui_DrainRowQueue() {
  HWND list = ListHwnd();
  if (!list || !OnWindowThread(list)) return;
  {
    std::lock_guard<std::mutex> lock(g_q.M);
    AdoptList(list);
    g_q.Posted = false;
  }
  for (;;) {
    RowOp op;
    {
      std::lock_guard<std::mutex> lock(g_q.M);
      if (g_q.Ops.empty()) break;
      op = std::move(g_q.Ops.front());
      g_q.Ops.pop_front();
    }
    // A write that the list's notifications cause drains the rest first.
    Execute(list, op);
    NoteCount(list, CountEffect(op));
  }
}

// --- jobs ------------------------------------------------------------------------------------

bool OutGui_RunOnWindowThread(GuiJob key, std::function<void()> fn) {
  if (key >= GuiJob::Count || !fn) return false;
  RowOp op;
  op.Kind = RowOpKind::Job;
  op.Key = key;
  op.Fn = std::move(fn);
  HWND list = ListHwnd();
  if (!list) return false;
  if (OnWindowThread(list))
    RunOnWindowThread(list, op);
  else
    Enqueue(list, std::move(op));
  return true;
}

bool OutGui_JobWaiting(GuiJob key) { return key < GuiJob::Count && Waiting(key).load(); }

bool OutGui_OnWindowThread() {
  HWND list = ListHwnd();
  return list && OnWindowThread(list);
}

// --- row writers -----------------------------------------------------------------------------

void OutGui_SetTorrentRowTexts(int64_t row, const TorrentRowRec& rec) {
  if (row < 0) return;
  RowOp op;
  op.Kind = RowOpKind::Texts;
  op.Row = row;
  op.Rec = rec;
  Submit(std::move(op));
}

void OutGui_UpdateTorrentRowIcon(int64_t row, uint8_t state, uint8_t trackers_failed) {
  if (row < 0) return;
  RowOp op;
  op.Kind = RowOpKind::UpdateIcon;
  op.Row = row;
  op.Rec.IconState = state;
  op.Rec.TrackersFailed = trackers_failed;
  Submit(std::move(op));
}

void OutGui_SetTorrentRowIcon(int control, int64_t row, int code) {
  if (code < kRowIconFirst || code > kRowIconLast || row < 0) return;
  RowOp op;
  op.Kind = RowOpKind::SetIcon;
  op.Control = control;
  op.Row = row;
  op.Code = code;
  Submit(std::move(op));
}

int64_t Window_AddTorrentRow(const TorrentRowTexts& texts) {
  HWND list = ListHwnd();
  if (!list) return -1;
  RowOp op;
  op.Kind = RowOpKind::Add;
  op.Cells = texts;
  if (OnWindowThread(list)) return RunOnWindowThread(list, op);
  const int64_t at = Enqueue(list, std::move(op));
  return at < 0 ? 0 : at;
}

void Window_RemoveTorrentRow(int64_t row) {
  if (row < 0) return;
  RowOp op;
  op.Kind = RowOpKind::Remove;
  op.Row = row;
  Submit(std::move(op));
}

void Window_PostTorrentRowUpdate(int64_t row) {
  if (row < 0) return;
  if (HWND list = ListHwnd()) PostMessageW(list, LVM_UPDATE, static_cast<WPARAM>(row), 0);
}

// --- reading rows ----------------------------------------------------------------------------

int OutGui_GetListItemImage(HWND list, int64_t row) {
  LVITEMW item{};
  item.mask = LVIF_IMAGE;
  item.iItem = static_cast<int>(row);
  item.iSubItem = 0;
  item.iImage = -1;
  if (!list || row < 0) return -1;
  SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
  return item.iImage;
}

void OutGui_SetListItemImage(HWND list, int64_t row, int16_t image) {
  if (!list || row < 0) return;
  LVITEMW item{};
  item.mask = LVIF_IMAGE;
  item.iItem = static_cast<int>(row);
  item.iSubItem = 0;
  item.iImage = image < -1 ? -1 : image;
  SendMessageW(list, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
}

int OutGui_GetTorrentRowIcon(int control, int64_t row) {
  HWND list = ListOf(control);
  return list ? IconOfRow(list, row) : -1;
}

// --- refresh ---------------------------------------------------------------------------------

void OutGui_ApplyRowSnapshots(std::list<TorrentRowRec>& list) {
  if (!Sync_TryLockMutexTimeout(ProgressListMutex, kRowsProgressLockMs)) {
    list.clear();
    return;
  }
  {
    std::lock_guard<Mutex> lock(ProgressListMutex, std::adopt_lock);
    TorrentRow_FillProgress(list, ProgressList);
  }
  if (ViewsEnv.UsbPlug_SetTorrentList) ViewsEnv.UsbPlug_SetTorrentList(list);
  if (Sync_TryLockMutexTimeout(TorrentGadgetMutex, kRowsGadgetLockMs)) {
    std::lock_guard<Mutex> lock(TorrentGadgetMutex, std::adopt_lock);
    RowOp op;
    op.Kind = RowOpKind::Batch;
    op.Rows = std::move(list);
    Submit(std::move(op));
  }
  list.clear();
}

void OutGui_RefreshAllRows() {
  std::vector<std::pair<uint8_t, uint8_t>> keys;  // state, trackers failed
  if (!Sync_TryLockMutexTimeout(TorrentListMutex, kAllRowsListLockMs)) return;
  {
    std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
    keys.reserve(Torrents.Items.size());
    for (const TorrentRec& t : Torrents.Items) keys.emplace_back(t.State, t.Swarm.TrackersFailed);
  }

  if (!Sync_TryLockMutexTimeout(TorrentGadgetMutex, kAllRowsGadgetLockMs)) return;
  {
    std::lock_guard<Mutex> lock(TorrentGadgetMutex, std::adopt_lock);
    const uint8_t pause_all = TorrentRow_PauseAllOn();
    // Rows past the end of the list are skipped by the icon writer.
    for (size_t row = 0; row < keys.size(); ++row) {
      const auto [state, failed] = keys[row];
      if (state == kStateDownloading || state == kStateSeeding)
        OutGui_SetTorrentRowIcon(kCtlTorrentList, static_cast<int64_t>(row),
                                 TorrentRow_IconCode(state, failed, pause_all));
    }
  }

  if (Sync_TryLockMutexTimeout(TorrentListMutex, kAllRowsSnapshotLockMs)) {
    std::list<TorrentRowRec> rows;
    {
      std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
      OutGui_SnapshotTorrentRows(rows);
    }
    OutGui_ApplyRowSnapshots(rows);
  }
  if (HWND list = ListHwnd()) PostMessageW(list, WM_PAINT, 0, 0);
}

int OutGui_RefreshTorrentRow(const std::string& key, int64_t row, uint8_t row_mutex_held) {
  TorrentRowRec rec;
  if (key.empty()) {
    TorrentRec* t = Torrents.Current();
    if (!t) return 0;
    rec = TorrentRow_SnapshotOne(*t);
  } else {
    if (!Sync_TryLockMutexTimeout(TorrentListMutex, kOneRowLookupLockMs)) return 0;
    std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
    const auto saved = Torrents.Cursor;
    TorrentRec* t = Torrents.Find(key);
    if (t) rec = TorrentRow_SnapshotOne(*t);
    Torrents.Cursor = saved;
    if (!t) return 0;
  }
  if (row < 0) return 0;
  // Written even when the mutex is busy: the row must not wait a second.
  const bool took = row_mutex_held != 1 && Sync_TryLockMutexTimeout(TorrentGadgetMutex, kOneRowGadgetLockMs) == 1;
  OutGui_SetTorrentRowTexts(row, rec);
  OutGui_UpdateTorrentRowIcon(row, rec.IconState, rec.TrackersFailed);
  if (took) TorrentGadgetMutex.unlock();
  return 1;
}

void OutGui_RefreshView(uint8_t mode) {
  HWND main = GuiState.MainWindowHandle;
  if (!main || !IsWindowVisible(main)) return;
  const int32_t selected = TorrentEnv.SelectedTorrentRow ? TorrentEnv.SelectedTorrentRow() : -1;
  const uint8_t tab = GuiState.CurrentTab.load();
  if (mode == 2 && tab != 0 && tab != 5) return;

  if (!Sync_TryLockMutexTimeout(TorrentListMutex, kViewListLockMs)) return;
  uint8_t data = 0;
  {
    std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
    if (mode == 0) OutGui_SnapshotTorrentRows(g_row_snapshots);
    if (tab <= 5 && selected >= 0 && static_cast<size_t>(selected) < Torrents.Items.size()) {
      if (TorrentRec* t = Torrents.SelectRow(selected)) {
        switch (tab) {
          case 0: if (ViewsEnv.SnapshotGeneralInfo) ViewsEnv.SnapshotGeneralInfo(*t); break;
          case 1: if (ViewsEnv.SnapshotTrackers) ViewsEnv.SnapshotTrackers(*t); break;
          case 2: if (ViewsEnv.SnapshotPeers) ViewsEnv.SnapshotPeers(*t); break;
          case 3: if (ViewsEnv.SnapshotFiles) ViewsEnv.SnapshotFiles(*t); break;
          case 4: if (ViewsEnv.SnapshotPieces) ViewsEnv.SnapshotPieces(*t); break;
          default: break;  // the speed graph keeps its own figures
        }
        data = 1;
      }
    }
  }

  if (mode == 0) OutGui_ApplyRowSnapshots(g_row_snapshots);

  switch (tab) {
    case 0:
      if (mode != 2 && ViewsEnv.ShowGeneralInfo) ViewsEnv.ShowGeneralInfo(data);
      if (ViewsEnv.UpdatePieceBars) ViewsEnv.UpdatePieceBars(mode, data);
      break;
    case 1: if (ViewsEnv.ShowTrackers) ViewsEnv.ShowTrackers(selected, data); break;
    case 2: if (ViewsEnv.ShowPeers) ViewsEnv.ShowPeers(selected, data); break;
    case 3: if (ViewsEnv.ShowFiles) ViewsEnv.ShowFiles(selected, data); break;
    case 4: if (ViewsEnv.ShowPieces) ViewsEnv.ShowPieces(selected, data); break;
    case 5: if (ViewsEnv.DrawSpeedGraph) ViewsEnv.DrawSpeedGraph(); break;
    default: break;  // the log list is written by its producers
  }
}

void Gui_WireViews() {
  TorrentEnv.Window_AddTorrentRow = Window_AddTorrentRow;
  TorrentEnv.OutGui_SetTorrentRowIcon = OutGui_SetTorrentRowIcon;
  TorrentEnv.OutGui_RefreshTorrentRow = OutGui_RefreshTorrentRow;
  TorrentEnv.Window_PostTorrentRowUpdate = Window_PostTorrentRowUpdate;
  TorrentEnv.Window_RemoveTorrentRow = Window_RemoveTorrentRow;
  CoreHooks.OutGui_RefreshView = [](int mode) { OutGui_RefreshView(static_cast<uint8_t>(mode)); };
}

}  // namespace vk
