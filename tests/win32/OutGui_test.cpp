/*
 * Drives the torrent list of a real main window and checks the texts, images and detail pages that
 * a refresh draws from the torrent and progress lists. Calls on the window thread write the list
 * view directly, while calls on a worker queue their writes, and a posted message has the queue
 * carried out once DrainEvents pumps it. Each test therefore fills the model, adds rows,
 * refreshes, drains if a worker was involved, and then reads the cells back. The model, GuiState
 * and the two Env records are globals, so the fixture resets them around each test.
 */
#include "gui/OutGui.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/Core.h"
#include "core/Torrent.h"
#include "gui/model/WindowTables.h"
#include "gui/App.h"
#include "gui/Controls_CB.h"
#include "gui/Events.h"
#include "gui/Window.h"
#include "gui/WinLayer.h"
#include "tests/win32/gui_test_util.h"

namespace {
using namespace vk;
using namespace vktest;

// The main window's own callback hands this message to the row queue.
LRESULT TestMainCallback(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == kMsgTorrentRows) {
    // Runs on the window thread, which is where writes queued by workers finally reach the list
    // view.
    OutGui_DrainRowQueue();
    return 0;
  }
  return Controls_MainWindowCallback(h, m, wp, lp);
}

// Counts the writes that reach the torrent list.
int g_text_writes = 0;
int g_image_writes = 0;
LRESULT CALLBACK CountWrites(HWND h, UINT m, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
  // Cell texts are counted by LVM_SETITEMTEXTW and images by LVM_SETITEMW. The message is still
  // passed on, so the list changes as usual while it is being counted.
  if (m == LVM_SETITEMTEXTW) ++g_text_writes;
  if (m == LVM_SETITEMW) ++g_image_writes;
  return DefSubclassProc(h, m, wp, lp);
}

std::string Cell(HWND list, int row, int column) { return Window_ListCellText(list, row, column); }

std::vector<std::string> RowCells(HWND list, int row) {
  std::vector<std::string> cells;
  // Reading all the columns lets one comparison also catch a write that landed in the wrong
  // column.
  for (int c = 0; c < kTorrentColumnCount; ++c) cells.push_back(Cell(list, row, c));
  return cells;
}

int RowImage(HWND list, int row) { return OutGui_GetListItemImage(list, row); }


class OutGuiRows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(App_LoadImagePack()); }

  void SetUp() override {
    mw_.WinX = 100;
    mw_.WinY = 100;
    mw_.WinW = 900;
    mw_.WinH = 500;
    mw_.SplitterPos = 200;
    for (size_t i = 0; i < mw_.TorrentListOrder.size(); ++i) mw_.TorrentListOrder[i] = static_cast<int32_t>(i);
    // GuiState only borrows mw_. The fixture object outlives TearDown, where the window is closed,
    // so the pointer holds for the window's whole life.
    GuiState.MainWin = &mw_;
    ASSERT_EQ(Window_OpenMainWindow(), 0);
    main_ = GuiState.MainWindowHandle;
    list_ = Win_Control(kCtlTorrentList);
    ASSERT_TRUE(list_);
    Win_SetCallback(kWinMain, &TestMainCallback);
    // Each of the eight state icons must have a real image index. With -1 in a slot, a comparison
    // against Slot() could match a row that has no image at all.
    for (int s = 0; s < 8; ++s) ASSERT_GE(GuiState.IconSlots[static_cast<size_t>(s)], 0);
    // The order matters: clear both records, let Gui_WireViews install the real functions, then
    // replace the two that the tests steer. Clearing after the wiring would remove the functions
    // that the tests call through TorrentEnv.
    TorrentEnv = TorrentEnvRec{};
    ViewsEnv = ViewsEnvRec{};
    Gui_WireViews();
    TorrentEnv.SelectedTorrentRow = [this] { return selected_; };
    TorrentEnv.PauseAll = [this] { return pause_all_; };
    // The refresh skips a hidden window, so it has to be shown; this way of showing it does not
    // activate it.
    ShowWindow(main_, SW_SHOWNOACTIVATE);
    DrainEvents();
  }

  void TearDown() override {
    // A subclass is identified by its procedure and id together, so this must repeat the pair
    // CountListWrites used, and it must happen while the window still exists.
    if (subclassed_) RemoveWindowSubclass(list_, CountWrites, 1);
    {
      std::lock_guard<Mutex> lock(TorrentListMutex);
      Torrents.Clear();
    }
    {
      std::lock_guard<Mutex> lock(ProgressListMutex);
      ProgressList.clear();
    }
    // Hooks set by a test may capture its local variables by reference, and those are gone by now.
    // Dropping the hooks before the window closes keeps late messages from calling them.
    TorrentEnv = TorrentEnvRec{};
    ViewsEnv = ViewsEnvRec{};
    CloseTestMainWindow();
  }

  TorrentRec& AddTorrent(char key, const std::string& name, uint8_t state) {
    // The caller holds TorrentListMutex.
    TorrentRec& t = Torrents.Items.emplace_back();
    // The hash is one character repeated 40 times, so a test can rebuild the key from that
    // character, as in std::string(40, 'd').
    t.Meta.InfoHashHex = std::string(40, key);
    t.Name = name;
    t.State = state;
    // The progress record carries the same hash and is appended in the same order, so the front
    // record belongs to the first torrent.
    ProgressList.push_back(ProgressRec{t.Meta.InfoHashHex, 0, 0});
    return t;
  }

  // Three torrents of the table below, with a row each.
  void AddThree() {
    {
      std::lock_guard<Mutex> lock(TorrentListMutex);
      TorrentRec& a = AddTorrent('a', "Первый", kStateDownloading);
      // 1536 / 1024 gives "1.5 КБ".
      a.Meta.TotalLength = 1536;
      a.Stats.SeedsActive = 2;
      a.Stats.SeedsTotal = 10;
      a.Stats.PeersActive = 1;
      a.Stats.PeersTotal = 4;
      // The every-second refresh reads DownRate and the single-row refresh reads DownSpeed.
      // Setting both to 2048 makes either path show "2 КБ/с".
      a.DownRate = a.Stats.DownSpeed = 2048;
      a.Stats.Eta = 60;
      a.Stats.Availability = 1.5f;
      // This is 14.11.2023 22:13:20 UTC. The expected cell has the same hour, so the date is shown
      // without conversion to local time.
      a.AddedDate = 1700000000;

      TorrentRec& b = AddTorrent('b', "Second & Co", kStateSeeding);
      b.Flags = kFlagQueued;
      b.Meta.TotalLength = 1048576;
      // 1000 / 1024 is 0.977, shown as "0.98 КБ/с": the larger unit is already used a little below
      // 1024.
      b.UpRate = b.Stats.UpSpeed = 1000;
      // The expected cell is a dash, so this row must not show its 5 seconds.
      b.Stats.Eta = 5;
      b.Stats.Uploaded = 2097152;
      b.Label = "Музыка";
      b.Stats.Ratio = 2.0f;
      // One failed tracker turns the seeding icon from 21 into 22.
      b.Swarm.TrackersFailed = 1;

      TorrentRec& c = AddTorrent('c', "Третий", kStateStopped);
      // 5 * 2^30 is 5368709120, which does not fit in 32 bits; the ll suffix makes the shift
      // 64-bit.
      c.Meta.TotalLength = 5ll << 30;
      // A negative time reads as "∞".
      c.Stats.Eta = -1;
      c.Stats.Ratio = 0.125f;
    }
    // The rows start with empty texts, so whatever a cell shows later was put there by a refresh.
    // The returned index must match the torrent's position, because rows and torrents are paired
    // by position.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Window_AddTorrentRow(TorrentRowTexts{}), i);
  }

  void CountListWrites() {
    // The subclass procedure sees messages before the list view does. The flag records success so
    // that TearDown removes only what was installed.
    subclassed_ = SetWindowSubclass(list_, CountWrites, 1, 0) == TRUE;
    ASSERT_TRUE(subclassed_);
    g_text_writes = g_image_writes = 0;
  }

  // Marks a row's first cell so that a later write shows.
  // A write past the row writers, which then read the list again.
  void SetCellText(int row) {
    // pszText is not const, so the mark is a local array rather than a literal. The zeroed item
    // leaves iSubItem at 0, the name column.
    wchar_t mark[] = L"-";
    LVITEMW item{};
    item.pszText = mark;
    SendMessageW(list_, LVM_SETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
    // Otherwise the writers would still take the old name as shown and skip the next write as
    // unchanged, leaving the mark in place.
    OutGui_ForgetRowTexts();
  }

  // Codes 19 to 26 map to slots 0 to 7, so code 22 is slot 3. The code must lie in that range,
  // since a smaller one turns into a huge index.
  int Slot(int code) const { return GuiState.IconSlots[static_cast<size_t>(code - 19)]; }

  MainWinState mw_;
  HWND main_ = nullptr;
  HWND list_ = nullptr;
  // -1 stands for no selection.
  int32_t selected_ = -1;
  int8_t pause_all_ = 0;
  bool subclassed_ = false;
};

// Column 3 stays without text even though the first test sets this torrent's progress to 500 per
// mille. A zero rate is an empty cell too, while zero bytes uploaded reads "0 Б".
const std::vector<std::string> kRow0 = {"Первый", "Загружается", "1.5 КБ", "", "2 (10)", "1 (4)", "2 КБ/с", "",
                                        "1 мин. 0 сек.", "0 Б", "", "1.500", "0.000", "14.11.2023  22:13"};
// The added date was left at 0, which reads as the start of 1970.
const std::vector<std::string> kRow1 = {"Second & Co", "В очереди раздач", "1 МБ", "", "0 (0)", "0 (0)", "",
                                        "0.98 КБ/с", "—", "2 МБ", "Музыка", "0.000", "2.000", "01.01.1970  00:00"};
const std::vector<std::string> kRow2 = {"Третий", "Остановлен", "5 ГБ", "", "0 (0)", "0 (0)", "", "", "∞", "0 Б",
                                        "", "0.000", "0.125", "01.01.1970  00:00"};

TEST_F(OutGuiRows, PerSecondRefreshFromTheServiceThreadFillsEveryColumn) {
  AddThree();
  std::vector<std::vector<std::string>> usb;
  ViewsEnv.UsbPlug_SetTorrentList = [&](const std::list<TorrentRowRec>& rows) {
    usb.emplace_back();
    for (const auto& r : rows) usb.back().push_back(r.Name + ":" + std::to_string(r.ProgressPerMille));
  };
  {
    std::lock_guard<Mutex> lock(ProgressListMutex);
    ProgressList.front().ProgressPerMille = 500;
  }
  // The service thread writes nothing itself: it queues and posts.
  ASSERT_TRUE(RunOnWorker([] { OutGui_RefreshView(0); }));
  // The cell is still empty because nothing has been drained, yet the USB display already has its
  // rows: it is called during the refresh itself and does not wait for the queue.
  EXPECT_EQ(Cell(list_, 0, 0), "");
  ASSERT_EQ(usb.size(), 1u);
  EXPECT_EQ(usb[0], (std::vector<std::string>{"Первый:500", "Second & Co:0", "Третий:0"}));

  DrainEvents();
  EXPECT_EQ(RowCells(list_, 0), kRow0);
  EXPECT_EQ(RowCells(list_, 1), kRow1);
  EXPECT_EQ(RowCells(list_, 2), kRow2);
  EXPECT_EQ(RowImage(list_, 0), Slot(19));
  EXPECT_EQ(RowImage(list_, 1), Slot(22));  // seeding, no tracker works
  EXPECT_EQ(RowImage(list_, 2), Slot(24));
  EXPECT_EQ(OutGui_GetTorrentRowIcon(kCtlTorrentList, 1), 22);

  // An unchanged second writes nothing; one changed figure writes one cell.
  CountListWrites();
  ASSERT_TRUE(RunOnWorker([] { OutGui_RefreshView(0); }));
  DrainEvents();
  EXPECT_EQ(g_text_writes, 0);
  EXPECT_EQ(g_image_writes, 0);
  {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    // Only the download rate of the third torrent changes. Its state does not, so one text write
    // and no image write are due.
    std::next(Torrents.Items.begin(), 2)->DownRate = 1;
  }
  ASSERT_TRUE(RunOnWorker([] { OutGui_RefreshView(0); }));
  DrainEvents();
  EXPECT_EQ(g_text_writes, 1);
  EXPECT_EQ(g_image_writes, 0);
  EXPECT_EQ(Cell(list_, 2, 6), "1 Б/с");
}

TEST_F(OutGuiRows, HiddenWindowBusyProgressAndUnevenCounts) {
  AddThree();
  int usb_calls = 0;
  ViewsEnv.UsbPlug_SetTorrentList = [&](const std::list<TorrentRowRec>&) { ++usb_calls; };
  ShowWindow(main_, SW_HIDE);
  ASSERT_TRUE(RunOnWorker([] { OutGui_RefreshView(0); }));
  DrainEvents();
  EXPECT_EQ(usb_calls, 0);
  EXPECT_EQ(Cell(list_, 0, 1), "");

  // A progress list busy beyond 20 ms skips rows and display for that second.
  ShowWindow(main_, SW_SHOWNOACTIVATE);
  // The first promise makes sure the holder owns the mutex before the refresh starts; the second
  // keeps it held until the refresh has returned.
  std::promise<void> locked, release;
  std::thread holder([&] {
    std::lock_guard<Mutex> lock(ProgressListMutex);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  OutGui_RefreshView(0);
  release.set_value();
  holder.join();
  DrainEvents();
  EXPECT_EQ(usb_calls, 0);
  EXPECT_EQ(Cell(list_, 0, 1), "");

  // More torrents than rows: only the rows present are written.
  Window_RemoveTorrentRow(2);
  // Three torrents now face two rows. The display must still be updated once, and both remaining
  // rows must be filled.
  ASSERT_EQ(SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0), 2);
  OutGui_RefreshView(0);
  EXPECT_EQ(usb_calls, 1);
  EXPECT_EQ(RowCells(list_, 0), kRow0);
  EXPECT_EQ(RowCells(list_, 1), kRow1);
  // More rows than torrents: the extra row keeps what it shows.
  ASSERT_EQ(Window_AddTorrentRow(TorrentRowTexts{"лишний", "x", "y", "z"}), 2);
  ASSERT_EQ(Window_AddTorrentRow(TorrentRowTexts{"ещё", "", "", ""}), 3);
  {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    Torrents.Items.pop_back();
  }
  OutGui_RefreshView(0);
  // The four starting texts land in columns 0, 1, 2 and 13.
  EXPECT_EQ(RowCells(list_, 2), (std::vector<std::string>{"лишний", "x", "y", "", "", "", "", "", "", "", "", "", "",
                                                         "z"}));
  EXPECT_EQ(Cell(list_, 3, 0), "ещё");
  // A row past the end is ignored by the text writer.
  TorrentRowRec r;
  r.Name = "никуда";
  // With four rows, 4 is the first index past the end. The count below shows that such a write
  // does not append a row either.
  OutGui_SetTorrentRowTexts(4, r);
  OutGui_SetTorrentRowTexts(-1, r);
  EXPECT_EQ(SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0), 4);
}

TEST_F(OutGuiRows, PauseForAllRedrawsTheRunningRows) {
  AddThree();
  {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    AddTorrent('d', "Добавляемый", kStateAdding);
    AddTorrent('e', "Сломанный", kStateError);
  }
  ASSERT_EQ(Window_AddTorrentRow(TorrentRowTexts{}), 3);
  ASSERT_EQ(Window_AddTorrentRow(TorrentRowTexts{}), 4);
  // Gives the rows their ordinary texts and icons first, so that the pause has something to
  // replace.
  OutGui_RefreshView(0);
  pause_all_ = 1;
  OutGui_RefreshAllRows();
  DrainEvents();
  EXPECT_EQ(Cell(list_, 0, 1), "Пауза (All)");
  EXPECT_EQ(Cell(list_, 1, 1), "Пауза (All)");
  EXPECT_EQ(Cell(list_, 2, 1), "Остановлен");
  EXPECT_EQ(Cell(list_, 3, 1), "Добавление");
  EXPECT_EQ(Cell(list_, 4, 1), "Ошибка.");
  // Only the downloading and the seeding row switch to 23; the stopped, adding and failed rows
  // keep 24, 26 and 25.
  const int want_on[5] = {23, 23, 24, 26, 25};
  for (int row = 0; row < 5; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(RowImage(list_, row), Slot(want_on[row]));
  }
  pause_all_ = 0;
  OutGui_RefreshAllRows();
  EXPECT_EQ(Cell(list_, 0, 1), "Загружается");
  EXPECT_EQ(Cell(list_, 1, 1), "В очереди раздач");
  // Row 1 returns to 22 and not 21, because its failed tracker still counts.
  const int want_off[5] = {19, 22, 24, 26, 25};
  for (int row = 0; row < 5; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(RowImage(list_, row), Slot(want_off[row]));
  }
}

// The start-up loader and the add-torrent threads hold TorrentListMutex or
// TorrentGadgetMutex while they fill a row: none of them may wait for the window.
TEST_F(OutGuiRows, WorkersHoldingLocksOnlyQueue) {
  AddThree();
  int64_t added = -1;
  ASSERT_TRUE(RunOnWorker([&] {
    // Loader: the cursor on the torrent, TorrentListMutex held.
    std::lock_guard<Mutex> lock(TorrentListMutex);
    Torrents.SelectRow(1);
    // An empty key means the torrent under the cursor, here the second one. In these tests the
    // last argument is 0 where the caller already holds TorrentListMutex and 1 where it does not.
    EXPECT_EQ(TorrentEnv.OutGui_RefreshTorrentRow("", 1, 0), 1);
    // Row 2 is stopped and would get 24 from a refresh, so finding 25 after the drain proves that
    // this queued write was carried out.
    TorrentEnv.OutGui_SetTorrentRowIcon(kCtlTorrentList, 2, 25);
    // Network thread: a redraw of one row is posted.
    TorrentEnv.Window_PostTorrentRowUpdate(0);
  }));
  ASSERT_TRUE(RunOnWorker([&] {
    // Add-torrent thread: TorrentGadgetMutex held, the row looked up by key.
    {
      std::lock_guard<Mutex> lock(TorrentListMutex);
      TorrentRec& d = AddTorrent('d', "Новый", kStateAdding);
      d.AddedDate = 1700000000;
    }
    std::lock_guard<Mutex> gadget(TorrentGadgetMutex);
    // The new row exists only in the queue so far, yet its index must be known at once, because
    // the next calls address the row by it.
    added = TorrentEnv.Window_AddTorrentRow(TorrentRowTexts{"Новый", "Добавление", "0 Б", "14.11.2023  22:13"});
    TorrentEnv.OutGui_SetTorrentRowIcon(kCtlTorrentList, added, 26);
    EXPECT_EQ(TorrentEnv.OutGui_RefreshTorrentRow(std::string(40, 'd'), added, 1), 1);
    EXPECT_EQ(TorrentEnv.OutGui_RefreshTorrentRow(std::string(40, 'f'), added, 1), 0);  // not listed
  }));
  EXPECT_EQ(added, 3);  // the index it gets once the queue is carried out
  EXPECT_EQ(SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0), 3);
  EXPECT_EQ(Cell(list_, 1, 0), "");

  DrainEvents();
  ASSERT_EQ(SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0), 4);
  EXPECT_EQ(RowCells(list_, 1), kRow1);
  EXPECT_EQ(RowImage(list_, 1), Slot(22));
  EXPECT_EQ(RowImage(list_, 2), Slot(25));
  EXPECT_EQ(Cell(list_, 3, 0), "Новый");
  EXPECT_EQ(Cell(list_, 3, 1), "Добавление");
  EXPECT_EQ(Cell(list_, 3, 8), "0 сек.");
  EXPECT_EQ(Cell(list_, 3, 13), "14.11.2023  22:13");
  EXPECT_EQ(RowImage(list_, 3), Slot(26));
  {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    // Looking up 'd' by key must not leave the cursor there; it stays on the torrent the loader
    // selected.
    EXPECT_EQ(Torrents.Cursor, std::next(Torrents.Items.begin(), 1));  // the key look-up kept it
  }

  // A removal from another thread waits its turn behind the writes before it.
  ASSERT_TRUE(RunOnWorker([] {
    TorrentRowRec r;
    r.Name = "переписан";
    // If the removal overtook this write, the text would land on "Second & Co", which moves up to
    // row 0. Four rows less one also makes 3 the index of the row added next.
    OutGui_SetTorrentRowTexts(0, r);
    TorrentEnv.Window_RemoveTorrentRow(0);
    EXPECT_EQ(TorrentEnv.Window_AddTorrentRow(TorrentRowTexts{"последний", "", "", ""}), 3);
  }));
  DrainEvents();
  ASSERT_EQ(SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0), 4);
  EXPECT_EQ(Cell(list_, 0, 0), "Second & Co");
  EXPECT_EQ(Cell(list_, 3, 0), "последний");
}

TEST_F(OutGuiRows, QueuedTorrentReadsTheSameAloneAndEverySecond) {
  {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    TorrentRec& t = AddTorrent('a', "В очереди", kStateDownloading);
    t.Flags = kFlagQueued;
    t.DownRate = 100;  // the per-second copy's rate
    t.Stats.DownSpeed = 100;
  }
  ASSERT_EQ(Window_AddTorrentRow(TorrentRowTexts{}), 0);
  {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    Torrents.SelectRow(0);
    // On the window thread the row is written at once, so it can be read without draining.
    EXPECT_EQ(OutGui_RefreshTorrentRow("", 0, 0), 1);
  }
  const std::vector<std::string> alone = RowCells(list_, 0);
  EXPECT_EQ(alone[1], "В очереди загрузок");
  EXPECT_EQ(alone[6], "100 Б/с");
  // The every-second path must give the same 14 cells as the single-row path, including the queued
  // state and the rate.
  OutGui_RefreshView(0);
  EXPECT_EQ(RowCells(list_, 0), alone);
  // A negative row is not written.
  {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    // The new name makes a wrongly accepted write visible: row 0 must still show the old one.
    Torrents.Items.front().Name = "другое";
    EXPECT_EQ(OutGui_RefreshTorrentRow("", -1, 0), 0);
  }
  EXPECT_EQ(Cell(list_, 0, 0), "В очереди");
}

TEST_F(OutGuiRows, RowIconsComparedAndSetThroughTheSlots) {
  ASSERT_EQ(Window_AddTorrentRow(TorrentRowTexts{"x", "", "", ""}), 0);
  // An image that is no state icon (a flag, a file icon) reads as none.
  for (int16_t image : {int16_t(9), int16_t(50), int16_t(8)}) {
    SCOPED_TRACE(image);
    OutGui_SetListItemImage(list_, 0, image);
    EXPECT_EQ(OutGui_GetTorrentRowIcon(kCtlTorrentList, 0), -1);
  }
  OutGui_SetListItemImage(list_, 0, -7);
  // A negative image index reads back as -1, meaning no image.
  EXPECT_EQ(RowImage(list_, 0), -1);
  // ... so the next update sets the state icon.
  OutGui_UpdateTorrentRowIcon(0, kStateSeeding, 0);
  EXPECT_EQ(RowImage(list_, 0), Slot(21));
  EXPECT_EQ(OutGui_GetTorrentRowIcon(kCtlTorrentList, 0), 21);
  CountListWrites();
  OutGui_UpdateTorrentRowIcon(0, kStateSeeding, 0);  // unchanged: not written
  EXPECT_EQ(g_image_writes, 0);
  OutGui_UpdateTorrentRowIcon(0, 9, 0);  // unknown state: the icon stays
  EXPECT_EQ(g_image_writes, 0);
  // These codes lie just outside 19 to 26 or are negative, and none may cause a write.
  for (int code : {18, 27, 28, -1}) OutGui_SetTorrentRowIcon(kCtlTorrentList, 0, code);
  EXPECT_EQ(g_image_writes, 0);
  OutGui_SetTorrentRowIcon(kCtlTorrentList, 0, 20);
  EXPECT_EQ(g_image_writes, 1);
  EXPECT_EQ(OutGui_GetTorrentRowIcon(kCtlTorrentList, 0), 20);
}

// What the refresh draws of the detail pages, by mode, tab and selection.
TEST_F(OutGuiRows, VisiblePageByModeTabAndSelection) {
  AddThree();
  std::vector<std::string> calls;
  auto snap = [&](const char* page) {
    // The page is captured by value because the returned function outlives the parameter; calls is
    // captured by reference because it lives as long as the test.
    return [&calls, page](TorrentRec& t) { calls.push_back(std::string("snap") + page + ":" + t.Name); };
  };
  ViewsEnv.SnapshotGeneralInfo = snap("0");
  ViewsEnv.SnapshotTrackers = snap("1");
  ViewsEnv.SnapshotPeers = snap("2");
  ViewsEnv.SnapshotFiles = snap("3");
  ViewsEnv.SnapshotPieces = snap("4");
  ViewsEnv.ShowGeneralInfo = [&](uint8_t data) { calls.push_back("show0:" + std::to_string(data)); };
  ViewsEnv.UpdatePieceBars = [&](uint8_t mode, uint8_t data) {
    calls.push_back("bars:" + std::to_string(mode) + "," + std::to_string(data));
  };
  auto show = [&](const char* page) {
    return [&calls, page](int64_t row, uint8_t data) {
      calls.push_back(std::string("show") + page + ":" + std::to_string(row) + "," + std::to_string(data));
    };
  };
  ViewsEnv.ShowTrackers = show("1");
  ViewsEnv.ShowPeers = show("2");
  ViewsEnv.ShowFiles = show("3");
  ViewsEnv.ShowPieces = show("4");
  ViewsEnv.DrawSpeedGraph = [&] { calls.push_back("graph"); };

  // Mode 0 also writes the list; modes 1 and 2 leave it alone. Mode 2 draws only the piece bars
  // and the graph, with no general texts and no pages 1 to 4. The data flag is 1 when the
  // selection names a listed torrent: row 3 of three torrents gives "show2:3,0" without a
  // snapshot. A snapshot comes before the drawing that uses it.
  struct Case {
    uint8_t mode, tab;
    int32_t selected;
    std::vector<std::string> want;
    bool rows;  // the torrent list is written
  } cases[] = {
      {0, 0, 1, {"snap0:Second & Co", "show0:1", "bars:0,1"}, true},
      {1, 0, -1, {"show0:0", "bars:1,0"}, false},
      {2, 0, 2, {"snap0:Третий", "bars:2,1"}, false},
      {1, 1, 0, {"snap1:Первый", "show1:0,1"}, false},
      {0, 2, 3, {"show2:3,0"}, true},  // past the end of the list
      {1, 3, 2, {"snap3:Третий", "show3:2,1"}, false},
      {1, 4, 0, {"snap4:Первый", "show4:0,1"}, false},
      {2, 5, 0, {"graph"}, false},
      {0, 5, -1, {"graph"}, true},
      {0, 6, 0, {}, true},
      {2, 1, 0, {}, false},
      {2, 2, 0, {}, false},
      {2, 3, 0, {}, false},
      {2, 4, 0, {}, false},
      {2, 6, 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " tab " << int(c.tab) << " row " << c.selected);
    calls.clear();
    // Marking the rows anew for each case keeps names written by an earlier one from passing as
    // this one's.
    for (int row = 0; row < 3; ++row) SetCellText(row);
    selected_ = c.selected;
    GuiState.CurrentTab = c.tab;
    OutGui_RefreshView(c.mode);
    EXPECT_EQ(calls, c.want);
    // A name means that the refresh wrote the row; a surviving mark means that it left the list
    // alone.
    EXPECT_EQ(Cell(list_, 0, 0), c.rows ? "Первый" : "-");
  }
}

}  // namespace
