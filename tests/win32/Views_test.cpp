// The detail pages, the owner-drawn cells, the status bar and the tray on
// the real main window: what the GUI service thread computes reaches the
// controls through the window's thread, and reads back as drawn.
#include "gui/Views.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/Core.h"
#include "core/Res.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "gui/App.h"
#include "gui/CellDraw.h"
#include "gui/Controls_CB.h"
#include "gui/Events.h"
#include "gui/GuiMisc.h"
#include "gui/OutGui.h"
#include "gui/WinLayer.h"
#include "gui/Window.h"
#include "gui/model/PieceBars.h"
#include "gui/model/SpeedStats.h"
#include "gui/model/WindowTables.h"
#include "tests/win32/gui_test_util.h"

namespace {
using namespace vk;
using namespace vktest;

// Stands in for the window's own callback so that queued torrent rows are drained here; other
// messages take the program's normal path.
LRESULT TestMainCallback(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == kMsgTorrentRows) {
    OutGui_DrainRowQueue();
    return 0;
  }
  return App_MainWindowCallback(h, m, wp, lp);
}


std::string Cell(HWND list, int row, int column) { return Window_ListCellText(list, row, column); }
int Rows(HWND list) { return static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

// The pixels of a bitmap, top-down, 0xRRGGBB.
PixelImage Pixels(HBITMAP bmp) {
  PixelImage img;
  BITMAP b{};
  // A null handle, or one GetObjectW cannot describe, returns the image before it is given a size.
  if (!bmp || !GetObjectW(bmp, sizeof b, &b)) return img;
  img.Reset(b.bmWidth, b.bmHeight, 0);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = b.bmWidth;
  // The negative height asks for rows from the top down; with a positive one, row 0 of the image
  // would be the bottom of the bitmap.
  bi.bmiHeader.biHeight = -b.bmHeight;
  bi.bmiHeader.biPlanes = 1;
  // At 32 bits a pixel fills one uint32_t and rows need no padding, so GetDIBits can write
  // straight into the image's array.
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  HDC dc = GetDC(nullptr);
  // The bitmap must not be selected into a device context during this call, which is why the
  // drawing test takes it out before calling here.
  GetDIBits(dc, bmp, 0, static_cast<UINT>(b.bmHeight), img.Pixels.data(), &bi, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  // The fourth byte of a pixel carries no colour and may hold anything, so it is cleared before
  // comparing with 0xRRGGBB values.
  for (uint32_t& p : img.Pixels) p &= 0xFFFFFF;
  return img;
}

// Fixture that opens the main window on the test's own thread. RunOnWorker plays the GUI service
// thread, and DrainEvents then lets this thread apply what the worker queued. The torrent list,
// the progress list and GuiState are global, so TearDown empties or resets what the next test
// would otherwise inherit.
class Views : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(App_LoadImagePack()); }

  // The order matters: the window state is in place before the window opens, the callback is
  // replaced once the window exists, and the environments are cleared before they are wired.
  void SetUp() override {
    mw_.WinX = 50;
    mw_.WinY = 50;
    mw_.WinW = 1000;
    mw_.WinH = 700;
    mw_.SplitterPos = 200;
    mw_.DomainsName = 1;
    GuiState.MainWin = &mw_;
    AppState.MainWin.DomainsName = 1;
    ASSERT_EQ(Window_OpenMainWindow(), 0);
    main_ = GuiState.MainWindowHandle;
    Win_SetCallback(kWinMain, &TestMainCallback);
    TorrentEnv = TorrentEnvRec{};
    ViewsEnv = ViewsEnvRec{};
    Gui_WireViews();
    Gui_WireDetailViews();
    // Set after the wiring, so the wiring cannot replace it. Tests change the selection by
    // assigning selected_, where -1 means no row. The lambda holds this fixture, so TearDown
    // clears TorrentEnv.
    TorrentEnv.SelectedTorrentRow = [this] { return selected_; };
    ShowWindow(main_, SW_SHOWNOACTIVATE);
    DrainEvents();
    tp_ = &GuiState.TabPanels;
  }

  // Each list is emptied under its own mutex, and one lock is released before the next is taken,
  // so no lock order arises here.
  void TearDown() override {
    {
      std::lock_guard<Mutex> lock(TorrentListMutex);
      Torrents.Clear();
    }
    {
      std::lock_guard<Mutex> lock(ProgressListMutex);
      ProgressList.clear();
    }
    GuiState.CurrentTab = 0;
    TorrentEnv = TorrentEnvRec{};
    ViewsEnv = ViewsEnvRec{};
    CloseTestMainWindow();
  }

  // One downloading torrent of 40 pieces with two tiers, two peers, three
  // files and two pieces in progress, and its row.
  TorrentRec& AddTorrent() {
    // Held until the function returns. A caller that changes the record afterwards takes the mutex
    // again.
    std::lock_guard<Mutex> lock(TorrentListMutex);
    TorrentRec& t = Torrents.Items.emplace_back();
    t.Meta.InfoHashHex = std::string(40, 'c');
    // 40 pieces of 65536 bytes, so the last piece is a full one.
    t.Meta.TotalLength = 40 * 65536;
    t.Meta.PieceLength = 65536;
    t.Name = "вид";
    t.State = kStateDownloading;
    t.FilesInfo.PieceCount = 40;
    t.FilesInfo.HaveBytes = 40 * 65536;
    t.FilesInfo.SavePath = "C:\\dl\\вид\\";
    // 40 pieces fill five bytes of eight bits. The sixth byte is spare and is set to 0, since no
    // piece belongs to its bits.
    t.FilesInfo.Map.HaveBits.assign(6, 0xFF);
    t.FilesInfo.Map.HaveBits.back() = 0;
    t.Swarm.AvailBits = t.FilesInfo.Map.HaveBits;
    t.Stats.SeedsActive = 1;
    TierRec tier;
    tier.Urls = {"http://tracker.example/announce"};
    // In seconds: 1800 / 60 = 30, which the trackers page shows as 30 minutes and 0 seconds.
    tier.Countdown = 1800;
    tier.Seeders = 3;
    tier.Leechers = 4;
    t.Swarm.Tiers = {tier};
    PeerRowRec p;
    p.IpText = "10.1.2.3";
    p.Ip = 0x0302010A;
    p.HostName = "host.example.ru";
    p.CountryName = "Россия";
    p.FlagSlot = 5;
    p.ClientText = "libtorrent/2.0.8.0";
    p.Port = 6881;
    p.DownRate = 4096;
    p.ProgressPermille = 1000;
    t.Swarm.PeerRows = {p};
    auto& files = t.FilesInfo.Map.Files;
    // One entry more than there are files. The last stays empty, and the files page is expected to
    // show three rows, not four.
    files.resize(4);
    const char* names[] = {"a.txt", "dir\\b.mkv", "c"};
    // The files take pieces 0 to 9, 10 to 19 and 20 to 29; the remaining ten pieces belong to no
    // file. Only the first file is complete, and the third gets the priority that the page shows
    // as skipped.
    for (int i = 0; i < 3; ++i) {
      files[i].Path = names[i];
      files[i].Length = 65536;
      files[i].DoneBytes = i == 0 ? 65536 : 0;
      files[i].FirstPiece = i * 10;
      files[i].LastPiece = i * 10 + 9;
      files[i].Priority = static_cast<uint8_t>(i == 2 ? 3 : 1);
    }
    PieceRowRec piece;
    piece.PieceIndex = 7;
    piece.PieceSize = 65536;
    piece.BlockCount = 4;
    piece.BlockStates = {2, 2, 1, 0};
    piece.Availability = 1;
    t.PieceRows = {piece};
    // Progress is in thousandths, so 1000 is a finished bar. The entry carries the torrent's hash,
    // and the torrent, this entry and the list row are added together so that row 0 refers to all
    // three.
    ProgressList.push_back(ProgressRec{t.Meta.InfoHashHex, 1000, 0});
    Window_AddTorrentRow(TorrentRowTexts{"вид", "", "", ""});
    return t;
  }

  // The page as the GUI service thread refreshes it, then written.
  void RefreshTab(uint8_t tab) {
    // The page number is set before the worker starts, because the refresh works on the current
    // page. A failed ASSERT in here leaves only this helper, and the calling test goes on.
    GuiState.CurrentTab = tab;
    ASSERT_TRUE(RunOnWorker([] {
      OutGui_RefreshView(1);
      Controls_SyncTabPage();
    }));
    DrainEvents();
  }

  MainWinState mw_;
  HWND main_ = nullptr;
  TabPanelRec* tp_ = nullptr;
  int32_t selected_ = 0;
};

// Walks the pages in turn with row 0 selected, then deselects and walks them again. The expected
// texts follow from the values AddTorrent sets.
TEST_F(Views, PagesFromTheServiceThreadReachTheirControls) {
  AddTorrent();
  DrainEvents();

  // The worker only queues: until this thread runs the queue nothing shows.
  GuiState.CurrentTab = 1;
  HWND trackers = Win_Control(kCtlTrackerList);
  ASSERT_TRUE(RunOnWorker([] {
    std::lock_guard<Mutex> lock(TorrentListMutex);  // a lock this thread would wait for
    OutGui_RefreshView(1);
    Controls_SyncTabPage();
  }));
  // Still empty although the worker has finished: a row here would mean that it wrote to the
  // control itself.
  EXPECT_EQ(Rows(trackers), 0);
  DrainEvents();
  // Two fixed rows, DHT and peer exchange, come before the torrent's single tracker.
  ASSERT_EQ(Rows(trackers), 3);
  EXPECT_TRUE(IsWindowVisible(trackers)) << "shown after it was filled";
  EXPECT_EQ(Cell(trackers, 0, 0), "DHT");
  EXPECT_EQ(Cell(trackers, 1, 0), "Обмен пирами");
  EXPECT_EQ(Cell(trackers, 2, 0), "http://tracker.example/announce");
  EXPECT_EQ(Cell(trackers, 2, 2), "30 мин. 0 сек.");
  EXPECT_EQ(Cell(trackers, 2, 3), "3");

  RefreshTab(2);
  HWND peers = Win_Control(kCtlPeerList);
  ASSERT_EQ(Rows(peers), 1);
  EXPECT_EQ(Cell(peers, 0, 0), "host.example.ru");
  EXPECT_EQ(Cell(peers, 0, 1), "Россия");
  // 4096 bytes a second divided by 1024.
  EXPECT_EQ(Cell(peers, 0, 6), "4 КБ/с");
  EXPECT_EQ(Cell(peers, 0, 11), "6881");
  // The image index is the peer's FlagSlot, unchanged.
  EXPECT_EQ(OutGui_GetListItemImage(peers, 0), 5);
  LVITEMW item{};
  item.mask = LVIF_PARAM;
  SendMessageW(peers, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
  EXPECT_EQ(item.lParam, 0x0302010A);

  RefreshTab(3);
  HWND files = Win_Control(kCtlFileList);
  ASSERT_EQ(Rows(files), 3);
  EXPECT_EQ(Cell(files, 1, 0), "dir\\b.mkv");
  EXPECT_EQ(Cell(files, 0, 4), "100.0");
  // Pieces present, then pieces in the file: 0 to 9 are ten pieces, and all their bits are set.
  EXPECT_EQ(Cell(files, 0, 5), "10 (10)");
  EXPECT_EQ(Cell(files, 2, 7), "Пропуск файла");
  EXPECT_GE(OutGui_GetListItemImage(files, 0), 0);
  EXPECT_EQ(OutGui_GetListItemImage(files, 2), -1) << "no extension, no icon";
  {
    std::lock_guard<Mutex> lock(FilesTabMutex);
    ASSERT_EQ(Views_Files().Blocks.size(), 3u);
    // The second file spans pieces 10 to 19, and both ends count: 19 - 10 + 1 = 10.
    EXPECT_EQ(Views_Files().Blocks[1].Count, 10);
  }

  RefreshTab(4);
  HWND pieces = Win_Control(kCtlPieceList);
  ASSERT_EQ(Rows(pieces), 1);
  EXPECT_EQ(Cell(pieces, 0, 0), "7");
  EXPECT_EQ(Cell(pieces, 0, 2), "4");
  EXPECT_EQ(Cell(pieces, 0, 4), "2");

  // The general page and its bars: every piece present is all green.
  GuiState.PanelWidth = 538;
  // The panel width has to be set before this refresh, since the bars are drawn to fit it; 538
  // gives the 400 pixels checked below.
  RefreshTab(0);
  // The hash is stored in small letters and shown in capitals.
  EXPECT_EQ(Win_GetControlText(60), std::string(40, 'C'));
  EXPECT_EQ(Win_GetControlText(47), "Загружается");
  // A piece of 65536 bytes is 64 KB, and the 40 set bits give the count in brackets.
  EXPECT_EQ(Win_GetControlText(58), "40 x 64 КБ (40 присутствует)");
  RECT link{};
  GetWindowRect(Win_Control(60), &link);
  // The control is cut to its text plus 2 pixels, so the expected width is measured with the
  // control's own font rather than fixed.
  EXPECT_EQ(link.right - link.left, Gui_GetTextWidth(Win_Control(60), std::string(40, 'C')) + 2);
  for (int bar : {kCtlAvailBar, kCtlDoneBar}) {
    const PixelImage img =
        Pixels(reinterpret_cast<HBITMAP>(SendMessageW(Win_Control(bar), STM_GETIMAGE, IMAGE_BITMAP, 0)));
    ASSERT_EQ(img.Width, 400) << bar;
    // Columns 0 and 399 are left out, so the check covers what lies between the outer columns of
    // the bar.
    for (int x = 1; x < 399; ++x) ASSERT_EQ(img.At(x, 5), kPieceGreen) << bar << " at " << x;
  }

  // Deselected: every page empties itself.
  selected_ = -1;
  // With selected_ at -1 a refresh must clear rows left from the earlier visit, not just leave the
  // page alone.
  for (uint8_t tab : {1, 2, 3, 4}) RefreshTab(tab);
  for (int id : {kCtlTrackerList, kCtlPeerList, kCtlFileList, kCtlPieceList}) EXPECT_EQ(Rows(Win_Control(id)), 0) << id;
  RefreshTab(0);
  EXPECT_EQ(Win_GetControlText(60), "");
  EXPECT_TRUE(Views_Files().Blocks.empty());
}

// Calls the cell drawing functions directly on a memory bitmap with a hand-made notification, so
// the result can be read pixel by pixel whatever covers the window on screen.
TEST_F(Views, OwnerDrawnCellsFromTheirCopies) {
  {
    TorrentRec& t = AddTorrent();
    // AddTorrent gave the mutex back when it returned, so it is free to be taken here for the
    // change.
    std::lock_guard<Mutex> lock(TorrentListMutex);
    // Bits count from the lowest. Byte 1 covers pieces 8 to 15, and 0x03 keeps 8 and 9; byte 2
    // covers 16 to 23, and 0xF0 keeps 20 to 23. That leaves exactly 10 to 19 missing.
    t.FilesInfo.Map.HaveBits[1] = 0x03;  // pieces 10 to 19, the second file's, are missing
    t.FilesInfo.Map.HaveBits[2] = 0xF0;
  }
  DrainEvents();
  HWND list = GuiState.TorrentListHwnd;
  RECT cell{};
  // LVM_GETSUBITEMRECT reads its input from the rectangle it fills: the column in top, the kind of
  // rectangle in left. Both must be set before the message is sent.
  cell.top = kTorrentColumnProgress;
  cell.left = LVIR_BOUNDS;
  ASSERT_TRUE(SendMessageW(list, LVM_GETSUBITEMRECT, 0, reinterpret_cast<LPARAM>(&cell)));
  HDC screen = GetDC(list);
  HDC dc = CreateCompatibleDC(screen);
  RECT client;
  GetClientRect(list, &client);
  // Made from the list's device context, as a new memory context holds a one-colour bitmap and
  // would yield another such. It has the size of the client area, so the list's coordinates serve
  // as pixel positions.
  HBITMAP bmp = CreateCompatibleBitmap(screen, client.right, client.bottom);
  ReleaseDC(list, screen);
  HGDIOBJ old = SelectObject(dc, bmp);
  // Paints the whole bitmap white, calls the function as the list view would for one cell, and
  // returns its result with the pixels. Thanks to the white start, nothing from an earlier call
  // can pass for new drawing.
  auto draw = [&](HWND from, int row, int column, LRESULT (*fn)(NMLVCUSTOMDRAW*)) {
    RECT all{0, 0, client.right, client.bottom};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    NMLVCUSTOMDRAW cd{};
    cd.nmcd.hdr.hwndFrom = from;
    cd.nmcd.hdc = dc;
    cd.nmcd.dwItemSpec = static_cast<DWORD_PTR>(row);
    cd.nmcd.dwDrawStage = CDDS_ITEMPREPAINT | CDDS_SUBITEM;
    cd.iSubItem = column;
    const LRESULT r = fn(&cd);
    // The bitmap leaves the context while its pixels are read and goes back in for the next call.
    SelectObject(dc, old);
    PixelImage img = Pixels(bmp);
    SelectObject(dc, bmp);
    return std::make_pair(r, img);
  };

  // Progress 1000: the area is green, the text white over it.
  auto [r, img] = draw(list, 0, kTorrentColumnProgress, &Controls_DrawProgressCell);
  EXPECT_EQ(r, 0);
  int green = 0, white = 0, other = 0;
  // The margins keep the frame out of the count, leaving the bar and the text.
  for (int y = cell.top + 2; y < cell.bottom - 3; ++y)
    for (int x = cell.left + 2; x < cell.right - 1; ++x) {
      const uint32_t p = img.At(x, y);
      if (p == kPieceGreen) ++green;
      else if (p == 0xFFFFFF) ++white;
      else ++other;
    }
  EXPECT_GT(green, 0);
  EXPECT_GT(white, 0) << "the text";
  EXPECT_EQ(img.At(cell.left + 1, cell.top + 1), kCellFrameGreen) << "the frame";
  {
    std::lock_guard<Mutex> lock(ProgressListMutex);
    // Drawing also notes the value it drew, which started at 0 in AddTorrent.
    EXPECT_EQ(ProgressList.front().DrawnPerMille, 1000);
    ProgressList.front().ProgressPerMille = 0;
  }
  std::tie(r, img) = draw(list, 0, kTorrentColumnProgress, &Controls_DrawProgressCell);
  int black = 0;
  green = 0;
  for (int y = cell.top + 2; y < cell.bottom - 3; ++y)
    for (int x = cell.left + 2; x < cell.right - 1; ++x) {
      green += img.At(x, y) == kPieceGreen;
      // At 0 there is no bar behind the text, so it is drawn in black on the white ground.
      black += img.At(x, y) == 0;
    }
  EXPECT_EQ(green, 0) << "no bar at 0";
  EXPECT_GT(black, 0) << "the text in black";

  // A busy mutex: nothing drawn, the list asked once for a repaint.
  std::promise<void> held, release;
  // The first promise tells the test that the mutex is really held before it draws; the second
  // keeps it held until the drawing has returned. A drawing function that waited for the mutex
  // would hang here, because the release comes only afterwards.
  std::thread holder([&] {
    std::lock_guard<Mutex> lock(ProgressListMutex);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  std::tie(r, img) = draw(list, 0, kTorrentColumnProgress, &Controls_DrawProgressCell);
  // The white fill is untouched at the spot where the frame was green before.
  EXPECT_EQ(img.At(cell.left + 1, cell.top + 1), 0xFFFFFFu) << "left undrawn";
  // Has to come before the join, as the holder thread waits for it.
  release.set_value();
  holder.join();

  // The pieces cell of the files page, while that page is shown.
  RefreshTab(3);
  HWND files = Win_Control(kCtlFileList);
  RECT fc{};
  fc.top = 6;
  fc.left = LVIR_BOUNDS;
  ASSERT_TRUE(SendMessageW(files, LVM_GETSUBITEMRECT, 0, reinterpret_cast<LPARAM>(&fc)));
  std::tie(r, img) = draw(files, 0, 6, &Controls_DrawFilePiecesCell);
  // Tells the list view not to draw the cell itself, unlike the progress cell's 0, which is the
  // default answer.
  EXPECT_EQ(r, CDRF_SKIPDEFAULT);
  // The first file's ten pieces are all present: eight in byte 0, and 8 and 9 in the two bits kept
  // in byte 1.
  for (int x = fc.left + 2; x < fc.right - 1; ++x) ASSERT_EQ(img.At(x, fc.top + 4), kPieceGreen) << x;
  // The changed bits show in the text column too: none of the second file's ten pieces is present.
  EXPECT_EQ(Cell(files, 1, 5), "0 (10)");
  RECT fc1{};
  fc1.top = 6;
  fc1.left = LVIR_BOUNDS;
  ASSERT_TRUE(SendMessageW(files, LVM_GETSUBITEMRECT, 1, reinterpret_cast<LPARAM>(&fc1)));
  std::tie(r, img) = draw(files, 1, 6, &Controls_DrawFilePiecesCell);
  EXPECT_EQ(r, CDRF_SKIPDEFAULT);
  for (int x = fc1.left + 2; x < fc1.right - 1; ++x) ASSERT_EQ(img.At(x, fc1.top + 4), 0xFFFFFFu) << "nothing present";
  GuiState.CurrentTab = 2;
  // The same call that drew the cell a moment ago; only the current page has changed.
  EXPECT_EQ(draw(files, 0, 6, &Controls_DrawFilePiecesCell).first, 0) << "left to the list off its page";

  // The bitmap comes out of the context first, since GDI does not delete one that is still
  // selected.
  SelectObject(dc, old);
  DeleteObject(bmp);
  DeleteDC(dc);
}

// Thousands of distinct extensions must not fill the process with icons.
TEST_F(Views, TenThousandExtensionsKeepTheGuiResourcesBounded) {
  {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    TorrentRec& t = Torrents.Items.emplace_back();
    t.Meta.InfoHashHex = std::string(40, 'e');
    t.Name = "exts";
    t.State = kStateDownloading;
    t.FilesInfo.PieceCount = 10000;
    // One bit a piece, 10000 / 8 + 1 = 1251 bytes, all 0: nothing is downloaded.
    t.FilesInfo.Map.HaveBits.assign(10000 / 8 + 1, 0);
    auto& files = t.FilesInfo.Map.Files;
    // Again one entry more than the files, so 10000 rows are expected below.
    files.resize(10001);
    char name[64];
    for (int i = 0; i < 10000; ++i) {
      // The number appears in the extension as well, as in file00042.x00042, so no two files can
      // share an icon by type.
      std::snprintf(name, sizeof name, "file%05d.x%05d", i, i);
      files[i].Path = name;
      files[i].Length = 100;
      files[i].FirstPiece = files[i].LastPiece = i;
    }
    ProgressList.push_back(ProgressRec{t.Meta.InfoHashHex, 0, 0});
    Window_AddTorrentRow(TorrentRowTexts{"exts", "", "", ""});
  }
  DrainEvents();
  HANDLE self = GetCurrentProcess();
  // Counted after the row has been added and the queue has run, so that work stays out of the
  // difference.
  const DWORD gdi_before = GetGuiResources(self, GR_GDIOBJECTS);
  const DWORD user_before = GetGuiResources(self, GR_USEROBJECTS);
  RefreshTab(3);
  // The second refresh would show icons or bitmaps that are created anew each time and not given
  // back.
  RefreshTab(3);
  HWND files = Win_Control(kCtlFileList);
  ASSERT_EQ(Rows(files), 10000);
  const DWORD gdi_after = GetGuiResources(self, GR_GDIOBJECTS);
  const DWORD user_after = GetGuiResources(self, GR_USEROBJECTS);
  std::printf("GDI objects %lu -> %lu, USER objects %lu -> %lu, icon cache %zu\n", gdi_before, gdi_after, user_before,
              user_after, Views_FileIconCacheSize());
  EXPECT_LE(Views_FileIconCacheSize(), kExtIconCacheMax);
  if (gdi_before != 0 || gdi_after != 0) {  // Wine does not count them
    // 300 is far below the 10000 extensions, so one object for each of them would break the bound.
    EXPECT_LT(gdi_after, gdi_before + 300);
    EXPECT_LT(user_after, user_before + 300);
  }
  // Every row has an icon: its own, or the generic one past the cache.
  const int generic = OutGui_GetListItemImage(files, 9999);
  EXPECT_GE(generic, 0);
  // The last two files come long after the cache is full and must share one image, while row 0
  // came early enough for its own.
  EXPECT_EQ(OutGui_GetListItemImage(files, 9998), generic);
  EXPECT_GE(OutGui_GetListItemImage(files, 0), 0);
  EXPECT_NE(OutGui_GetListItemImage(files, 0), generic);
  // The images of a full cache and the one generic image.
  EXPECT_LE(ImageList_GetImageCount(GuiState.FileIconImageList), static_cast<int>(kExtIconCacheMax) + 1);
}

// The shell is asked only about plain extensions of up to 16 letters and
// digits; the others share its generic icon, as the files page's do.
TEST_F(Views, OddExtensionsGetTheGenericIcon) {
  // The space makes this extension unfit for the shell, so its icon serves as the generic one to
  // compare with.
  HICON generic = Gui_GetFileTypeIcon("a b");
  ASSERT_TRUE(generic);
  // In turn: 17 letters, one over the limit; a colon; letters outside the Latin alphabet; nothing
  // at all; a dot.
  for (const char* ext : {"abcdefghijklmnopq", "exe:stream", "тхт", "", "x.y"}) EXPECT_EQ(Gui_GetFileTypeIcon(ext), generic) << ext;
  EXPECT_NE(Views_FileIconIndex("abcdefghijklmnopq"), -1);
  EXPECT_EQ(Views_FileIconIndex("abcdefghijklmnopq"), Views_FileIconIndex("a b"));
  // Here the two functions differ: the icon lookup above answers an empty extension with the
  // generic icon, the index lookup with -1.
  EXPECT_EQ(Views_FileIconIndex(""), -1) << "no extension, no icon";
}

// Sets the global counters, lets the worker compute the texts, and reads them back from the
// controls after the queue has run.
TEST_F(Views, StatusBarAndPortIcon) {
  SpeedStats.AvgDownSpeed = 2048;
  SpeedStats.SessionDownTotal = 1048576;
  SpeedStats.AvgUpSpeed = 0;
  SpeedStats.SessionUpTotal = 0;
  // In tenths of a percent: 455 is shown as 45.5 %.
  CoreState.NetLoopRate = 455;
  CoreState.PortStatus = 2;
  ASSERT_TRUE(RunOnWorker([] { OutGui_UpdateStatusBar(); }));
  DrainEvents();
  HWND sb = Win_StatusBar(kStatusBarMain);
  // Reads one part of the status bar and drops a single leading tab, which the control takes as a
  // sign to centre the text and which is not part of what the user sees.
  auto field = [sb](int n) {
    wchar_t buf[256] = {};
    SendMessageW(sb, SB_GETTEXTW, static_cast<WPARAM>(n), reinterpret_cast<LPARAM>(buf));
    std::string s = plat::Narrow(buf);
    if (!s.empty() && s[0] == '\t') s.erase(0, 1);
    return s;
  };
  EXPECT_EQ(field(0), "45.5 %");
  EXPECT_EQ(field(2), "Вх. скорость: 2 КБ/c  Всего: 1 МБ");
  EXPECT_EQ(field(3), "Исх. скорость: 0 Б/c  Всего: 0 Б");
  HWND icon = Win_Control(kCtlPortIcon);
  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(icon, STM_GETICON, 0, 0)), Gui_PackIcon(18));
  wchar_t tip[256] = {};
  TTTOOLINFOW ti{};
  // The size without the structure's last member, which older versions of the common controls also
  // accept; they refuse a size they do not know.
  ti.cbSize = TTTOOLINFOW_V2_SIZE;
  ti.hwnd = main_;
  // The tooltip finds a tool by its window and id together, and the id here is the icon control's
  // handle. The text is written into the buffer that lpszText points to.
  ti.uId = reinterpret_cast<UINT_PTR>(icon);
  ti.lpszText = tip;
  SendMessageW(GuiState.PortIconTooltip, TTM_GETTEXTW, 256, reinterpret_cast<LPARAM>(&ti));
  EXPECT_EQ(plat::Narrow(tip), "Есть входящие соединения.");
  // These values are global and outlive the window, so they are put back for the tests that
  // follow.
  CoreState.PortStatus = 0;
  CoreState.NetLoopRate = 0;
  SpeedStats.Clear();
}

// Follows the queue from three balloons down to one. The size drops only when this thread runs its
// queue and no earlier balloon is still pending.
TEST_F(Views, BalloonsGoOutOneAtATime) {
  ASSERT_TRUE(App_AddTrayIcon());
  const uint8_t saved = Settings.BalloonTray;
  Settings.BalloonTray = 1;
  TrayBalloons.OnSettingChanged();
  for (int i = 0; i < 3; ++i) OutGui_QueueTrayBalloon("Заголовок", "шар " + std::to_string(i), 1);
  EXPECT_EQ(TrayBalloons.Size(), 3u);
  // The service thread never asks the shell itself: the window's thread does.
  ASSERT_TRUE(RunOnWorker([] { OutGui_UpdateTrayIcon(); }));
  EXPECT_EQ(TrayBalloons.Size(), 3u);
  DrainEvents();
  EXPECT_EQ(TrayBalloons.Size(), 2u);
  // Marks a balloon as being shown. While it is set, the next tick leaves the queue at two.
  EXPECT_EQ(AppState.BalloonPending.load(), 1);
  ASSERT_TRUE(RunOnWorker([] { OutGui_UpdateTrayIcon(); }));
  DrainEvents();
  EXPECT_EQ(TrayBalloons.Size(), 2u) << "one at a time";
  // The shell reports it hidden: the next goes out at the next tick.
  App_MainWindowCallback(main_, kTrayCallbackMessage, kTrayIconId, NIN_BALLOONHIDE);
  ASSERT_TRUE(RunOnWorker([] { OutGui_UpdateTrayIcon(); }));
  DrainEvents();
  EXPECT_EQ(TrayBalloons.Size(), 1u);
  // Switched off: the queue goes, nothing more is queued.
  Settings.BalloonTray = 0;
  OutGui_OnBalloonSettingChanged();
  OutGui_QueueTrayBalloon("t", "x", 1);
  // Both halves are checked at once: the one balloon left is gone, and the one queued after
  // switching off was not taken.
  EXPECT_EQ(TrayBalloons.Size(), 0u);
  Settings.BalloonTray = saved;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = main_;
  nid.uID = kTrayIconId;
  // The icon belongs to a window that TearDown closes, so it is removed while the handle is still
  // valid.
  Shell_NotifyIconW(NIM_DELETE, &nid);
  TrayBalloons.OnIconAdded();
}

TEST_F(Views, FlagsFillThePeersImageList) {
  ASSERT_EQ(Core_LoadFlagIcons(FlagPackData, FlagPackSize), 1);
  HIMAGELIST il =
      reinterpret_cast<HIMAGELIST>(SendMessageW(Win_Control(kCtlPeerList), LVM_GETIMAGELIST, LVSIL_SMALL, 0));
  ASSERT_TRUE(il);
  EXPECT_EQ(ImageList_GetImageCount(il), ResFlagCount);
  // Slots start at kFlagSlotFirst and images at 0, so slot kFlagSlotFirst + k must hold image k,
  // in the order of the pack.
  for (int k = 0; k < ResFlagCount; ++k) EXPECT_EQ(AppState.IconSlots[static_cast<size_t>(kFlagSlotFirst + k)].load(), k);
  // The slots are global while the image list belongs to this window's control, so they go back to
  // -1 and no index outlives its list.
  for (auto& s : AppState.IconSlots) s = -1;
}

TEST_F(Views, ScrollPaneOfTheGeneralPage) {
  HWND pane = GuiState.InfoScrollArea;
  HWND panel = Win_Control(kCtlInfoPanel);
  ASSERT_TRUE(pane && panel);
  SetWindowPos(pane, nullptr, 0, 0, 604, 200, SWP_NOMOVE | SWP_NOZORDER);
  RECT inner;
  GetClientRect(pane, &inner);  // inside its edge
  // The panel's height of 334 less what the pane can show. The edge takes part of the 200 pixels:
  // an inner height of 196, for example, gives 138.
  const int max = 334 - inner.bottom;
  SCROLLINFO si{};
  si.cbSize = sizeof si;
  si.fMask = SIF_ALL;
  GetScrollInfo(pane, SB_VERT, &si);
  EXPECT_EQ(si.nMax, max);
  EXPECT_EQ(si.nPage, 10u);
  // A page down past max - page: the end, the panel at its lowest place.
  SetScrollPos(pane, SB_VERT, max - 14, FALSE);
  // From max - 14 a page of 10 would lead to max - 4, past the last place the thumb can take. With
  // a max of 138 that is 124 to 134, held at 129.
  SendMessageW(pane, WM_VSCROLL, SB_PAGEDOWN, 0);
  GetScrollInfo(pane, SB_VERT, &si);
  EXPECT_EQ(si.nPos, max - 10 + 1) << "the scroll bar holds its thumb at max - page + 1";
  RECT pr;
  GetWindowRect(panel, &pr);
  // The window rectangle is in screen coordinates; as two points it is converted to the pane's,
  // where the panel's top is the negative scroll position.
  MapWindowPoints(nullptr, pane, reinterpret_cast<POINT*>(&pr), 2);
  EXPECT_EQ(pr.top, -(max - 10 + 1));
  // Thumb tracking moves it pixel by pixel.
  SendMessageW(pane, WM_VSCROLL, MAKEWPARAM(SB_THUMBTRACK, 57), 0);
  GetWindowRect(panel, &pr);
  MapWindowPoints(nullptr, pane, reinterpret_cast<POINT*>(&pr), 2);
  EXPECT_EQ(pr.top, -57);
  // The panel follows the pane's width, and its columns with it.
  RECT pc;
  GetClientRect(pane, &pc);
  const int width = pc.right;
  // The width is passed in directly, so the column positions checked below rest on 604 and not on
  // the pane's inner width.
  Controls_LayoutInfoPanel(panel, 604, 0);
  RECT v43;
  GetWindowRect(Win_Control(43), &v43);
  EXPECT_EQ(v43.right - v43.left, 96);
  RECT v48;
  GetWindowRect(Win_Control(48), &v48);
  MapWindowPoints(nullptr, panel, reinterpret_cast<POINT*>(&v48), 2);
  EXPECT_EQ(v48.left, 290);
  EXPECT_GT(width, 0);
}

TEST_F(Views, SpeedGraphPicture) {
  SpeedStats.Clear();
  // Constant speeds make level lines, so the count of download pixels below does not depend on a
  // curve.
  for (int i = 0; i < 180; ++i) {
    SpeedStats.DownHistory.push_back(50000);
    SpeedStats.UpHistory.push_back(1000);
  }
  GuiState.PanelWidth = 404;
  GuiState.PanelHeight = 230;
  GuiState.CurrentTab = 5;
  // The panel's size and the current page are set first, because the worker draws from them: 404
  // by 230 gives a picture of 400 by 200.
  ASSERT_TRUE(RunOnWorker([] { OutGui_DrawSpeedGraph(); }));
  DrainEvents();
  // The handle is only borrowed from the control, which goes on showing the bitmap, so it is not
  // deleted here.
  HBITMAP shown = reinterpret_cast<HBITMAP>(SendMessageW(Win_Control(kCtlSpeedGraph), STM_GETIMAGE, IMAGE_BITMAP, 0));
  const PixelImage img = Pixels(shown);
  ASSERT_EQ(img.Width, 400);
  ASSERT_EQ(img.Height, 200);
  EXPECT_EQ(img.At(2, 100), kGraphBack);
  EXPECT_EQ(img.At(30, 50), kGraphFront) << "the frame's left line";
  int down = 0;
  for (uint32_t p : img.Pixels) down += p == kGraphDown;
  EXPECT_GT(down, 100) << "the download line";
  // The next drawing goes into the other picture.
  ASSERT_TRUE(RunOnWorker([] { OutGui_DrawSpeedGraph(); }));
  DrainEvents();
  // Two pictures take turns, so the one on display is not painted over while the worker draws.
  EXPECT_NE(reinterpret_cast<HBITMAP>(SendMessageW(Win_Control(kCtlSpeedGraph), STM_GETIMAGE, IMAGE_BITMAP, 0)), shown);
  SpeedStats.Clear();
}

}  // namespace
