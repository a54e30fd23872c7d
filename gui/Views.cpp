/*
 * Brings torrent details, status texts, the speed graph and the tray icon onto the main window.
 * The snapshot hooks copy a torrent's data into the globals below. The show hooks then turn those
 * copies into updates held by shared pointers and hand them to the window's thread, where the jobs
 * touch the controls, and most show hooks drop their copy afterwards. The general texts and the
 * piece bars share one copy, which the bars hook drops, so the texts must be built first. Icon
 * indexes, pictures and the last shown port and tip are kept between jobs so that unchanged things
 * are not made or sent again.
 */
#include "gui/Views.h"

#include <commctrl.h>
#include <shellapi.h>

#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Core.h"
#include "core/Res.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "core/TorrentInfo.h"
#include "gui/App.h"
#include "gui/Controls_CB.h"
#include "gui/Events.h"
#include "gui/GuiMisc.h"
#include "gui/OutGui.h"
#include "gui/WinLayer.h"
#include "gui/Window.h"
#include "gui/model/FlagIcon.h"
#include "gui/model/GeneralPage.h"
#include "gui/model/PeersTab.h"
#include "gui/model/SpeedStats.h"
#include "gui/model/TrackersTab.h"
#include "gui/model/WindowTables.h"
#include "platform/win32/wide.h"

namespace vk {

BalloonQueue TrayBalloons(AppState.BalloonShown, AppState.BalloonPending);

namespace {

// --- the pages' copies (GUI service thread) -------------------------------------------

GeneralSnapshotRec g_general;
PieceBarsState g_bars;
TrackersSnapshotRec g_trackers;
std::vector<PeerSnapshotRowRec> g_peers;
PieceMapRec g_files;
std::list<PieceRowRec> g_pieces;
FilesTabModel g_files_model;
PiecesTabModel g_pieces_model;
int64_t g_files_posted_row = -1;   // the selected row of the last files refresh
// Plays the same part for the pieces list. Both start at -1, which also means no selection, so a
// first refresh without a selected row posts nothing.
int64_t g_pieces_posted_row = -1;

constexpr uint16_t kPeerInfoLockMs = 100;
constexpr uint16_t kTabBlocksLockMs = 100;
constexpr uint16_t kTabEmptyLockMs = 400;

uint8_t PauseAllOn() { return TorrentRow_PauseAllOn(); }

// --- lists (the window's thread) -------------------------------------------------------

int64_t RowCount(HWND list) { return static_cast<int64_t>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

// With compare set, the cell is read back first and an equal text is not written, which spares the
// list a needless repaint. The wide string only has to live until SendMessageW returns, since the
// list view keeps its own copy.
void SetCell(HWND list, int64_t row, int column, const std::string& text, bool compare) {
  const std::wstring w = plat::Wide(text);
  if (compare && Window_ListCellTextW(list, row, column) == w) return;
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = const_cast<wchar_t*>(w.c_str());
  SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

void SetItemData(HWND list, int64_t row, int64_t value) {
  LVITEMW item{};
  item.mask = LVIF_PARAM;
  item.iItem = static_cast<int>(row);
  item.lParam = static_cast<LPARAM>(value);
  SendMessageW(list, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
}

// Rows are appended empty or removed from the end.
bool ResizeList(HWND list, int64_t want) {
  // A true result means that redrawing has been switched off, and the caller must then call
  // EndResize or the list stays frozen. When the count already fits, nothing is touched and false
  // comes back.
  const int64_t have = RowCount(list);
  if (have == want) return false;
  SendMessageW(list, WM_SETREDRAW, FALSE, 0);
  if (want == 0) {
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
  } else {
    // Only one of the two loops runs. Going from 5 rows to 3 deletes row 4 and then row 3; working
    // from the end keeps the lower indexes valid. Going from 3 to 5 inserts rows 3 and 4 with no
    // text and no image.
    for (int64_t r = have - 1; r >= want; --r) SendMessageW(list, LVM_DELETEITEM, static_cast<WPARAM>(r), 0);
    for (int64_t r = have; r < want; ++r) {
      LVITEMW item{};
      item.mask = LVIF_TEXT | LVIF_IMAGE;
      item.iItem = static_cast<int>(r);
      item.iImage = -1;
      item.pszText = const_cast<wchar_t*>(L"");
      SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    }
  }
  return true;
}

// Second half of ResizeList. Changes made while redrawing was off left no valid picture on screen,
// so the whole list is repainted at once and its header is invalidated separately.
void EndResize(HWND list, bool erase_header) {
  SendMessageW(list, WM_SETREDRAW, TRUE, 0);
  RedrawWindow(list, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  if (HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0)))
    InvalidateRect(header, nullptr, erase_header ? TRUE : FALSE);
}

// --- file icons -------------------------------------------------------------------------

std::mutex g_icon_mutex;
// This cache, the generic index and the image list handle belong together and are used under
// g_icon_mutex. FileIcons, AppendIcon and GenericIcon do not lock themselves; Views_FileIconIndex
// holds the mutex around them.
ExtIconCache g_ext_icons(kExtIconCacheMax);
int64_t g_generic_icon = -2;  // the image of the shell's generic icon; -2 not fetched
HIMAGELIST g_icons_of = nullptr;  // the image list the indexes above belong to

// The file list's image list; a new one (a new window) starts a new cache.
HIMAGELIST FileIcons() {
  HIMAGELIST il = GuiState.FileIconImageList;
  if (il != g_icons_of) {
    g_icons_of = il;
    g_ext_icons = ExtIconCache(kExtIconCacheMax);
    g_generic_icon = -2;
  }
  return il;
}

// Takes over the icon once an image list is there: the handle is destroyed after the copy and must
// not be used by the caller again. Index -1 in ImageList_ReplaceIcon means append, and a failed
// append also gives -1.
int64_t AppendIcon(HICON icon) {
  HIMAGELIST il = FileIcons();
  if (!il || !icon) return -1;
  const int64_t index = ImageList_ReplaceIcon(il, -1, icon);
  DestroyIcon(icon);  // the image list keeps its own copy
  return index;
}

// The shell is asked once per image list. A failure is stored as -1, which differs from the -2 of
// "not fetched", so it is not tried again until the list changes.
int64_t GenericIcon() {
  if (g_generic_icon == -2) {
    HICON icon = nullptr;
    ExtractIconExW(L"shell32.dll", 0, nullptr, &icon, 1);
    g_generic_icon = icon ? AppendIcon(icon) : -1;
  }
  return g_generic_icon;
}

// kKeepImage leaves the row as it is, and other values below -1 become -1, the row without an
// image. The present image is read first, so an unchanged row gets no write.
void SetRowImage(HWND list, int64_t row, int64_t image) {
  if (image == kKeepImage) return;
  const int want = image < -1 ? -1 : static_cast<int>(image);
  if (OutGui_GetListItemImage(list, row) != want) OutGui_SetListItemImage(list, row, static_cast<int16_t>(want));
}

// --- pictures ------------------------------------------------------------------------------

// Two pictures of one image control, drawn in turn: the control always
// gets a fresh picture and the one it shows is never drawn into.
struct PicturePair {
  // Next is the index of the picture to draw into; the other one is what the control shows. The
  // pair owns both bitmaps, and a width and height of 0 mark a slot whose creation failed.
  HBITMAP Bitmap[2] = {};
  void* Bits[2] = {};
  int W[2] = {}, H[2] = {};
  int Next = 0;

  // A 24-bit picture of that size to draw into; null when it cannot be made.
  HBITMAP Take(int w, int h, void** bits) {
    // The bitmap is reused as long as the size matches. On a new size only the slot about to be
    // drawn is replaced, so the picture on screen is not deleted under the control; the other slot
    // follows when its turn comes.
    const int i = Next;
    if (!Bitmap[i] || W[i] != w || H[i] != h) {
      if (Bitmap[i]) DeleteObject(Bitmap[i]);
      BITMAPINFO bi{};
      bi.bmiHeader.biSize = sizeof bi.bmiHeader;
      bi.bmiHeader.biWidth = w;
      bi.bmiHeader.biHeight = -h;  // top-down
      bi.bmiHeader.biPlanes = 1;
      bi.bmiHeader.biBitCount = 24;
      bi.bmiHeader.biCompression = BI_RGB;
      Bitmap[i] = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &Bits[i], nullptr, 0);
      W[i] = Bitmap[i] ? w : 0;
      H[i] = Bitmap[i] ? h : 0;
    }
    if (bits) *bits = Bits[i];
    return Bitmap[i];
  }
  void Show(HWND control) {
    const int i = Next;
    if (!control || !Bitmap[i]) return;
    SendMessageW(control, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(Bitmap[i]));
    // The turn passes on only after a picture was really handed over. If the control is missing,
    // the same slot is drawn again next time.
    Next = 1 - i;
  }
};

// Bits must belong to a top-down 24-bit picture of the same size as the image. GDI pads each row
// to a multiple of 4 bytes: a width of 5 needs 15 bytes, and (15 + 3) & ~3 gives a stride of 16.
// Bytes go out lowest first, which is the blue, green, red order of such a picture.
void CopyPixels(const PixelImage& img, void* bits) {
  auto* out = static_cast<uint8_t*>(bits);
  const size_t stride = (static_cast<size_t>(img.Width) * 3 + 3) & ~size_t{3};
  for (int y = 0; y < img.Height; ++y) {
    uint8_t* row = out + stride * static_cast<size_t>(y);
    for (int x = 0; x < img.Width; ++x) {
      const uint32_t c = img.At(x, y);
      row[x * 3] = static_cast<uint8_t>(c);
      row[x * 3 + 1] = static_cast<uint8_t>(c >> 8);
      row[x * 3 + 2] = static_cast<uint8_t>(c >> 16);
    }
  }
}

PicturePair g_avail_pictures, g_done_pictures, g_graph_pictures;

void ShowPicture(PicturePair& pair, int control, const PixelImage& img) {
  void* bits = nullptr;
  if (!pair.Take(img.Width, img.Height, &bits) || !bits) return;
  // GDI may still hold batched drawing for this bitmap; it has to be finished before the pixels
  // are written directly through memory.
  GdiFlush();
  CopyPixels(img, bits);
  pair.Show(Win_Control(control));
}

// --- the general page ------------------------------------------------------------------

// A transparent text shows the page through: the page paints its
// background under the old text before the new one is drawn.
void RepaintUnder(HWND control) {
  // The control's rectangle is converted from screen to page coordinates, both corners in one
  // call, because RedrawWindow expects the client coordinates of the page. Without a page or the
  // theme function nothing is repainted.
  HWND page = GuiState.TabPanels.Pages[0];
  if (!page || !GuiState.DrawThemeParentBackgroundFn) return;
  RECT rc{};
  GetWindowRect(control, &rc);
  MapWindowPoints(nullptr, page, reinterpret_cast<POINT*>(&rc), 2);
  RedrawWindow(page, &rc, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

// Texts equal to what the control already holds are skipped, which avoids flicker on each refresh.
// A link is also made as wide as its new text plus 2 pixels, so that the empty space beside it is
// not part of the control. The second repaint covers the new size, as the first one covered the
// old.
void WriteGeneral(const std::vector<PageText>& texts) {
  for (const PageText& t : texts) {
    HWND h = Win_Control(t.Control);
    if (!h || Win_GetControlText(t.Control) == t.Text) continue;
    RepaintUnder(h);
    Win_SetControlText(t.Control, t.Text);
    if (GeneralPage_IsLink(t.Control)) {
      RECT rc{};
      GetWindowRect(h, &rc);
      const int width = std::max(Gui_GetTextWidth(h, t.Text), 0) + 2;
      SetWindowPos(h, nullptr, 0, 0, width, rc.bottom - rc.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      RepaintUnder(h);
    }
  }
}

// The texts are built on the calling thread and the job owns them through the shared pointer, so
// the job never reads g_general. The copy is left in place here because the piece bars are built
// from it as well.
void ShowGeneralInfo(uint8_t data) {
  auto texts = std::make_shared<std::vector<PageText>>(GeneralPage_Texts(&g_general, data, PauseAllOn()));
  OutGui_RunOnWindowThread(GuiJob::General, [texts] { WriteGeneral(*texts); });
}

// The images are computed here against the state kept in g_bars, and only finished pixels go to
// the window's thread. If neither bar changed and no repaint is asked for, no job is posted at
// all.
void UpdateBars(uint8_t mode, uint8_t data) {
  auto u = std::make_shared<PieceBarsUpdate>(
      vk::OutGui_UpdatePieceBars(g_bars, GuiState.PanelWidth.load(), &g_general, mode, data));
  if (!u->Done && !u->Avail && !u->Repaint) return;
  OutGui_RunOnWindowThread(GuiJob::Bars, [u] {
    if (u->Done) ShowPicture(g_done_pictures, kCtlDoneBar, u->DoneImage);
    if (u->Avail) ShowPicture(g_avail_pictures, kCtlAvailBar, u->AvailImage);
    if (u->Repaint)
      for (int id : {kCtlDoneBar, kCtlAvailBar})
        if (HWND h = Win_Control(id)) RedrawWindow(h, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  });
}

// --- the list pages ----------------------------------------------------------------------

void PostList(GuiJob key, int control, std::shared_ptr<ListUpdate> u,
              std::function<void(HWND, int64_t, size_t)> per_row = nullptr, std::function<void()> cut_short = nullptr) {
  // The job captures copies of everything, including the shared pointer, because this function has
  // returned by the time it runs. The control is looked up inside the job, since the window may
  // have gone in the meantime.
  OutGui_RunOnWindowThread(key, [=] {
    HWND list = Win_Control(control);
    if (!list) return;
    std::function<void(int64_t, size_t)> each;
    // This wrapper captures by reference, which holds only because it is used and dropped within
    // the same job. When the update stops early, cut_short lets the caller's model know that some
    // rows were not written.
    if (per_row) each = [&](int64_t row, size_t i) { per_row(list, row, i); };
    if (!Views_ApplyListUpdate(list, *u, each) && cut_short) cut_short();
  });
}

void ShowTrackers(int64_t row, uint8_t data) {
  PostList(GuiJob::Trackers, kCtlTrackerList, std::make_shared<ListUpdate>(TrackersTab_Update(&g_trackers, row, data)));
}

void ShowPeers(int64_t row, uint8_t data) {
  PostList(GuiJob::Peers, kCtlPeerList, std::make_shared<ListUpdate>(PeersTab_Update(&g_peers, row, data)));
}

// Deselected or no data: the blocks go and the list is emptied.
template <class Model>
void EmptyBlockPage(GuiJob key, int control, Mutex& m, Model& model) {
  // Gives up after kTabEmptyLockMs without clearing or posting anything, so the old rows stay
  // until a later call gets the lock.
  if (!Sync_TryLockMutexTimeout(m, kTabEmptyLockMs)) return;
  {
    // The mutex was already taken by the timed try above; adopt_lock makes the guard release it
    // without locking it a second time.
    std::lock_guard<Mutex> lock(m, std::adopt_lock);
    model.Clear();
  }
  PostList(key, control, std::make_shared<ListUpdate>());
}

// Posts one LVM_UPDATE when the selected row differs from the last one seen, and otherwise does
// nothing. The caller passes its own memory, so files and pieces are tracked apart. The message is
// posted and not sent, so this thread does not wait for the window.
void PostRowUpdateRequest(int control, int64_t row, int64_t& last) {
  if (row == last) return;
  last = row;
  if (HWND list = Win_Control(control)) PostMessageW(list, LVM_UPDATE, 0, 0);
}

// The changed rows are worked out against what the model last sent, so a new update must not be
// built while an older one is still unwritten. The row request at the end is made even when the
// refresh itself is left out, either for a waiting job or for a lock not gained in time.
void ShowFiles(int64_t row, uint8_t data) {
  if (row < 0 || !data) {
    if (!OutGui_JobWaiting(GuiJob::Files)) EmptyBlockPage(GuiJob::Files, kCtlFileList, FilesTabMutex, g_files_model);
    PostRowUpdateRequest(kCtlFileList, row, g_files_posted_row);
    return;
  }
  // The rows sent are the ones that changed since the last job: while one
  // still waits, this second is left out.
  if (!OutGui_JobWaiting(GuiJob::Files) && Sync_TryLockMutexTimeout(FilesTabMutex, kTabBlocksLockMs)) {
    std::vector<int32_t> present;
    {
      // The lock covers only the rebuilding of the blocks; the list update is computed after it is
      // released.
      std::lock_guard<Mutex> lock(FilesTabMutex, std::adopt_lock);
      g_files_model.BuildBlocks(g_files, present);
    }
    // Runs parallel to the rows of the update: entry i is the extension for row entry i, and an
    // empty one means no image. The icons are looked up later, inside the job on the window's
    // thread.
    auto exts = std::make_shared<std::vector<std::string>>();
    auto u = std::make_shared<ListUpdate>(g_files_model.Update(g_files, present, row, *exts));
    // If the tab changes while the rows are being written, the model would take the remaining rows
    // as sent; Invalidate makes it forget that.
    PostList(
        GuiJob::Files, kCtlFileList, u,
        [exts](HWND list, int64_t r, size_t i) {
          if (i < exts->size()) SetRowImage(list, r, (*exts)[i].empty() ? -1 : Views_FileIconIndex((*exts)[i]));
        },
        [] { g_files_model.Invalidate(); });
  }
  PostRowUpdateRequest(kCtlFileList, row, g_files_posted_row);
}

// Differs from the files page in that the update is built from g_pieces alone, without a memory of
// sent rows, so a waiting job does not hold back a new one and nothing needs invalidating.
void ShowPieces(int64_t row, uint8_t data) {
  if (row < 0 || !data) {
    EmptyBlockPage(GuiJob::Pieces, kCtlPieceList, PiecesTabMutex, g_pieces_model);
    PostRowUpdateRequest(kCtlPieceList, row, g_pieces_posted_row);
    return;
  }
  if (Sync_TryLockMutexTimeout(PiecesTabMutex, kTabBlocksLockMs)) {
    {
      std::lock_guard<Mutex> lock(PiecesTabMutex, std::adopt_lock);
      g_pieces_model.BuildBlocks(g_pieces);
    }
    PostList(GuiJob::Pieces, kCtlPieceList, std::make_shared<ListUpdate>(PiecesTab_Update(g_pieces)));
  }
  PostRowUpdateRequest(kCtlPieceList, row, g_pieces_posted_row);
}

// Copies the peers and, with domain names switched on, queues the lookups the copy asks for. If
// the queue's lock is not gained within 100 ms this batch is dropped, so that a busy queue cannot
// hold up the refresh. The semaphore is released once per batch, after the lock is gone, so a
// woken thread does not run straight into it.
void SnapshotPeers(TorrentRec& t) {
  std::vector<PeerInfoRequestRec> asks;
  const uint8_t domains = AppState.MainWin.DomainsName;
  OutGui_SnapshotPeers(g_peers, t, domains, asks);
  if (!domains || asks.empty()) return;
  if (!Sync_TryLockMutexTimeout(NetShared.PeerInfoMutex, kPeerInfoLockMs)) return;
  {
    std::lock_guard<Mutex> lock(NetShared.PeerInfoMutex, std::adopt_lock);
    PeersTab_QueueRequests(NetShared.PeerInfoQueue, asks);
  }
  NetShared.PeerInfoSemaphore.Release();
}

// --- the speed graph (the window's thread) --------------------------------------------------

struct GraphCanvas {
  // An off-screen bitmap kept between drawings and remade only when the planned size changes. It
  // is separate from the picture pair, which holds what the control displays.
  HBITMAP Bitmap = nullptr;
  int W = 0, H = 0;
  HFONT UpFont = nullptr;  // the graph font turned 90 degrees
  HFONT UpFontBase = nullptr;
};
GraphCanvas g_canvas;

HFONT GraphFont() { return GuiState.Font3 ? GuiState.Font3 : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)); }

// The turned font is made from the current graph font and kept until that font's handle changes.
// Escapement and orientation count in tenths of a degree, so 900 is a quarter turn and the text
// runs upwards.
HFONT UpFont() {
  HFONT base = GraphFont();
  if (g_canvas.UpFont && g_canvas.UpFontBase == base) return g_canvas.UpFont;
  if (g_canvas.UpFont) DeleteObject(g_canvas.UpFont);
  LOGFONTW lf{};
  GetObjectW(base, sizeof lf, &lf);
  lf.lfEscapement = 900;
  lf.lfOrientation = 900;
  g_canvas.UpFont = CreateFontIndirectW(&lf);
  g_canvas.UpFontBase = base;
  return g_canvas.UpFont;
}

// Turns 0xRRGGBB into a COLORREF, which has red in the lowest byte: 0xFF8000 gives red 255, green
// 128, blue 0, stored as 0x000080FF.
COLORREF Ref(uint32_t rgb) { return RGB(rgb >> 16 & 255, rgb >> 8 & 255, rgb & 255); }

void DrawGraph(const std::list<int32_t>& down, const std::list<int32_t>& up, uint8_t choice) {
  HWND control = Win_Control(kCtlSpeedGraph);
  if (!control) return;
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  if (!dc) {
    ReleaseDC(nullptr, screen);
    return;
  }
  // The font is selected before the plan is made because measure asks this device context for text
  // sizes; with another font the planned positions would not fit the drawn text.
  HGDIOBJ old_font = SelectObject(dc, GraphFont());
  auto measure = [dc](const std::string& text) {
    const std::wstring w = plat::Wide(text);
    SIZE s{};
    GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &s);
    return TextSize{static_cast<int>(s.cx), static_cast<int>(s.cy)};
  };
  const SpeedGraphPlan plan = SpeedGraph_Plan(GuiState.PanelWidth.load(), GuiState.PanelHeight.load(), choice, down,
                                              up, measure);
  if (plan.Drawable && (!g_canvas.Bitmap || g_canvas.W != plan.Width || g_canvas.H != plan.Height)) {
    if (g_canvas.Bitmap) DeleteObject(g_canvas.Bitmap);
    // Made from the screen and not from dc: a new memory context holds a monochrome bitmap, and a
    // bitmap compatible with it would have no colours.
    g_canvas.Bitmap = CreateCompatibleBitmap(screen, plan.Width, plan.Height);
    g_canvas.W = g_canvas.Bitmap ? plan.Width : 0;
    g_canvas.H = g_canvas.Bitmap ? plan.Height : 0;
  }
  ReleaseDC(nullptr, screen);
  if (!plan.Drawable || !g_canvas.Bitmap) {
    SelectObject(dc, old_font);
    DeleteDC(dc);
    return;
  }
  HGDIOBJ old_bitmap = SelectObject(dc, g_canvas.Bitmap);
  HGDIOBJ old_brush = SelectObject(dc, GetStockObject(DC_BRUSH));
  HGDIOBJ old_pen = SelectObject(dc, GetStockObject(DC_PEN));
  SetBkMode(dc, TRANSPARENT);
  for (const GraphOp& op : plan.Ops) {
    switch (op.What) {
      // FillRect leaves out the right and bottom edges, so X0 = 10 and X1 = 20 paint columns 10 to
      // 19. LineTo below likewise stops one pixel short of its end point.
      case GraphOp::Kind::Fill: {
        SetDCBrushColor(dc, Ref(op.Colour));
        RECT rc{op.X0, op.Y0, op.X1, op.Y1};
        FillRect(dc, &rc, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
        break;
      }
      case GraphOp::Kind::Line:
        SetDCPenColor(dc, Ref(op.Colour));
        MoveToEx(dc, op.X0, op.Y0, nullptr);
        LineTo(dc, op.X1, op.Y1);
        break;
      case GraphOp::Kind::Text:
      case GraphOp::Kind::TextUp: {
        const std::wstring w = plat::Wide(op.Text);
        SetTextColor(dc, Ref(op.Colour));
        // The turned font is selected for this one text only, and the graph font is put back
        // afterwards so that the next horizontal text is right.
        HGDIOBJ f = op.What == GraphOp::Kind::TextUp ? SelectObject(dc, UpFont()) : nullptr;
        TextOutW(dc, op.X0, op.Y0, w.c_str(), static_cast<int>(w.size()));
        if (f) SelectObject(dc, f);
        break;
      }
    }
  }
  // The finished drawing goes into the display picture whose turn it is.
  void* bits = nullptr;
  if (HBITMAP shown = g_graph_pictures.Take(plan.Width, plan.Height, &bits)) {
    if (HDC copy = CreateCompatibleDC(dc)) {
      HGDIOBJ old = SelectObject(copy, shown);
      BitBlt(copy, 0, 0, plan.Width, plan.Height, dc, 0, 0, SRCCOPY);
      // The picture has to leave this context before it goes to the control, because a bitmap can
      // be selected into only one context at a time.
      SelectObject(copy, old);
      DeleteDC(copy);
      g_graph_pictures.Show(control);
    }
  }
  // The old objects go back before the context is deleted. The canvas bitmap and the fonts outlive
  // this call, and GDI does not delete a bitmap that is still selected somewhere, which would
  // matter at the next change of size.
  SelectObject(dc, old_pen);
  SelectObject(dc, old_brush);
  SelectObject(dc, old_bitmap);
  SelectObject(dc, old_font);
  DeleteDC(dc);
}

// --- status bar (the window's thread) ----------------------------------------------------

PortIconTracker g_port;  // what the port icon shows

// The values of one status refresh, gathered on the calling thread and copied into the job.
struct StatusTexts {
  std::string Load, Down, Up;
  uint8_t PortStatus = 0;
  uint16_t Port = 0;
};

void WriteStatusField(HWND sb, int field, const std::string& text, bool centred) {
  // A leading tab makes the status bar centre the text that follows it.
  std::wstring w = plat::Wide((centred ? "\t" : "") + text);
  SendMessageW(sb, SB_SETTEXTW, static_cast<WPARAM>(field), reinterpret_cast<LPARAM>(w.c_str()));
}

void WriteStatus(const StatusTexts& s) {
  if (HWND sb = Win_StatusBar(kStatusBarMain)) {
    WriteStatusField(sb, 0, s.Load, true);
    WriteStatusField(sb, 2, s.Down, false);
    WriteStatusField(sb, 3, s.Up, false);
  }
  HWND tip = GuiState.PortIconTooltip;
  HWND icon = Win_Control(kCtlPortIcon);
  HWND main = GuiState.MainWindowHandle;
  if (!tip || !icon) return;
  // The tracker returns a value only when the icon or its tip has to change, so a steady port
  // status sends nothing to the icon.
  if (auto changed = g_port.Update(s.PortStatus, s.Port)) {
    SendMessageW(icon, STM_SETICON, reinterpret_cast<WPARAM>(Gui_PackIcon(changed->Image)), 0);
    Gui_UpdateToolTip(tip, main, icon, changed->Tip, changed->Title, changed->TitleIcon);
  }
  // While the cursor rests on the icon, the last tip may be set again even though nothing changed.
  // The tracker is asked first, so the cursor is checked only when it wants a refresh.
  if (g_port.RefreshUnderCursor() && Gui_IsCursorInWindow(icon))
    Gui_UpdateToolTip(tip, main, icon, g_port.Last.Tip, g_port.Last.Title, g_port.Last.TitleIcon);
}

// --- tray (GUI service thread) ---------------------------------------------------------------

TrayTipTracker g_tray_tip;

bool BalloonsOn() { return (Settings.BalloonTray & 1) != 0; }

}  // namespace

// --- public --------------------------------------------------------------------------------

FilesTabModel& Views_Files() { return g_files_model; }
PiecesTabModel& Views_Pieces() { return g_pieces_model; }

// Returns false only when the update was abandoned because the user left the tab named in
// OnlyWhileTab; a negative tab number switches that check off. A null list counts as done. The tab
// is checked before each row, so a long update stops soon after the switch.
bool Views_ApplyListUpdate(HWND list, const ListUpdate& u, const std::function<void(int64_t, size_t)>& per_row) {
  if (!list) return true;
  const bool resized = ResizeList(list, u.RowCount);
  bool whole = true;
  size_t index = 0;
  for (const ListRowUpdate& r : u.Rows) {
    if (u.OnlyWhileTab >= 0 && GuiState.CurrentTab.load() != u.OnlyWhileTab) {
      whole = false;
      break;
    }
    // A row outside the list is skipped, but index still advances: it is the position within
    // u.Rows, and per_row uses it to find data stored in the same order.
    if (r.Row < 0 || r.Row >= u.RowCount) {
      ++index;
      continue;
    }
    if (r.SetItemData) SetItemData(list, r.Row, r.ItemData);
    SetRowImage(list, r.Row, r.Image);
    if (per_row) per_row(r.Row, index);
    for (size_t c = 0; c < r.Cells.size(); ++c)
      if (r.Cells[c].Write) SetCell(list, r.Row, static_cast<int>(c), r.Cells[c].Text, u.CompareFirst);
    ++index;
  }
  // Also reached after an early stop, because ResizeList has switched redrawing off and it must
  // come back on in either case.
  if (resized) EndResize(list, u.EraseHeader);
  return whole;
}

// Gives -1 for no extension and kKeepImage when no icon can be had now, so the row keeps its image
// and a later call may try again. Extensions are compared in lower case, so "TXT" and "txt" share
// one entry. FileIcons has to run before the lookup, since it empties the cache when the window
// has a new image list.
int64_t Views_FileIconIndex(const std::string& extension) {
  if (extension.empty()) return -1;
  const std::string ext = Text_Lower(extension);
  std::lock_guard<std::mutex> lock(g_icon_mutex);
  if (!FileIcons()) return kKeepImage;
  const int64_t cached = g_ext_icons.Find(ext);
  if (cached >= 0) return cached;
  // Thousands of distinct extensions must not fill the process with icons:
  // odd ones and those past the cache share the generic icon.
  if (!FileIcon_ExtensionUsable(ext) || g_ext_icons.Full()) return GenericIcon();
  HICON icon = Gui_QueryFileTypeIcon(ext);
  if (!icon) return kKeepImage;
  const int64_t index = AppendIcon(icon);
  // Only a successful append is remembered; a failed one is asked for again next time.
  if (index >= 0) g_ext_icons.Add(ext, index);
  return index >= 0 ? index : kKeepImage;
}

size_t Views_FileIconCacheSize() {
  std::lock_guard<std::mutex> lock(g_icon_mutex);
  return g_ext_icons.Size();
}

void OutGui_QueueTrayBalloon(const std::string& title, const std::string& text, int32_t icon) {
  TrayBalloons.Queue(title, text, icon, BalloonsOn());
}

void OutGui_OnBalloonSettingChanged() { TrayBalloons.OnSettingChanged(); }

namespace {

// The window's thread: the shell is asked there, so that a shell that is
// slow to answer never holds up the GUI service thread, which keeps the
// engine's clock.
void UpdateTrayNow(const std::string& tip) {
  HWND main = GuiState.MainWindowHandle;
  if (!main) return;
  // When the icon is not there it is added again, and the balloon queue is told first. Forget
  // drops the remembered tip, so the new icon gets its text even if the tip is the same as before.
  // If adding fails, the rest waits for the next job.
  if (!Tray_ShowIcon(kTrayIconId, main)) {
    TrayBalloons.OnIconAdded();
    if (!App_AddTrayIcon()) return;
    g_tray_tip.Forget();
  }
  if (g_tray_tip.Changed(tip)) Tray_SetTip(kTrayIconId, main, tip);
  if (!BalloonsOn()) return;
  if (std::optional<BalloonRec> b = TrayBalloons.Tick())
    Tray_ShowBalloon(kTrayIconId, main, b->Title, b->Text, 20000, static_cast<DWORD>(b->IconType));
}

}  // namespace

void OutGui_UpdateTrayIcon() {
  // The tip is put together on the calling thread and the job takes a copy, so the window's thread
  // does not read the speeds itself.
  const std::string tip = Tray_TooltipText(SpeedStats.AvgDownSpeed.load(), SpeedStats.AvgUpSpeed.load());
  OutGui_RunOnWindowThread(GuiJob::Tray, [tip] { UpdateTrayNow(tip); });
}

void OutGui_UpdateStatusBar() {
  StatusTexts s;
  s.Load = StatusBar_LoadText(CoreState.NetLoopRate.load());
  s.Down = StatusBar_SpeedText(true, SpeedStats.AvgDownSpeed.load(), SpeedStats.SessionDownTotal.load(),
                               GlobalDownLimit.load());
  s.Up = StatusBar_SpeedText(false, SpeedStats.AvgUpSpeed.load(), SpeedStats.SessionUpTotal.load(),
                             GlobalUpLimit.load());
  s.PortStatus = CoreState.PortStatus.load();
  s.Port = Settings.Port;
  OutGui_RunOnWindowThread(GuiJob::StatusBar, [s] { WriteStatus(s); });
}

// The job draws from its own copies of both histories, so these can go on changing before or
// during the drawing.
void OutGui_DrawSpeedGraph() {
  auto down = std::make_shared<std::list<int32_t>>(SpeedStats.DownHistory);
  auto up = std::make_shared<std::list<int32_t>>(SpeedStats.UpHistory);
  const uint8_t choice = AppState.MainWin.Speed_CoboBox;
  OutGui_RunOnWindowThread(GuiJob::Speed, [down, up, choice] { DrawGraph(*down, *up, choice); });
}

void OutGui_UpdatePieceBars(uint8_t mode, uint8_t data) { UpdateBars(mode, data); }

int32_t Window_AddFlagImage(const uint8_t* ico, size_t size) {
  // The start-up loader calls this: the image list is reached without a
  // message to the list's window.
  HIMAGELIST il = GuiState.PeerFlagImageList;
  ResIconImage img;
  if (!il || !Res_ParseIcon(std::span<const uint8_t>(ico, size), img)) return -1;
  // TRUE asks for an icon and not a cursor, and 0x00030000 is the format version this function
  // requires. The image list copies the icon, so the handle is destroyed whether or not the append
  // succeeded.
  HICON icon = CreateIconFromResourceEx(const_cast<PBYTE>(img.Bits.data()), static_cast<DWORD>(img.Bits.size()), TRUE,
                                        0x00030000, img.Width, img.Height, LR_DEFAULTCOLOR);
  if (!icon) return -1;
  const int32_t index = ImageList_ReplaceIcon(il, -1, icon);
  DestroyIcon(icon);
  return index;
}

// Has to run before the hooks set here are used.
void Gui_WireDetailViews() {
  ViewsEnv.SnapshotGeneralInfo = [](TorrentRec& t) { OutGui_SnapshotGeneralInfo(&g_general, t); };
  ViewsEnv.SnapshotTrackers = [](TorrentRec& t) { OutGui_SnapshotTrackers(&g_trackers, t, Settings.PeerSettings.Pex); };
  ViewsEnv.SnapshotPeers = [](TorrentRec& t) { SnapshotPeers(t); };
  // The whole map is copied, so the page can be built later without touching the torrent.
  ViewsEnv.SnapshotFiles = [](TorrentRec& t) { g_files = t.FilesInfo.Map; };
  ViewsEnv.SnapshotPieces = [](TorrentRec& t) { g_pieces = t.PieceRows; };
  ViewsEnv.ShowGeneralInfo = [](uint8_t data) {
    ShowGeneralInfo(data);
  };
  ViewsEnv.UpdatePieceBars = [](uint8_t mode, uint8_t data) {
    UpdateBars(mode, data);
    // Frees the copy that ShowGeneralInfo also reads. The CoreHooks version further down calls
    // UpdateBars without this reset.
    g_general = GeneralSnapshotRec{};
  };
  ViewsEnv.ShowTrackers = [](int64_t row, uint8_t data) {
    ShowTrackers(row, data);
    g_trackers = TrackersSnapshotRec{};
  };
  ViewsEnv.ShowPeers = [](int64_t row, uint8_t data) {
    ShowPeers(row, data);
    g_peers.clear();
  };
  ViewsEnv.ShowFiles = [](int64_t row, uint8_t data) {
    ShowFiles(row, data);
    g_files = PieceMapRec{};
  };
  ViewsEnv.ShowPieces = [](int64_t row, uint8_t data) {
    ShowPieces(row, data);
    g_pieces.clear();
  };
  ViewsEnv.DrawSpeedGraph = [] { OutGui_DrawSpeedGraph(); };

  CoreHooks.OutGui_UpdateSpeedStats = [] { OutGui_UpdateSpeedStats(SpeedStats, CoreState); };
  CoreHooks.OutGui_UpdateTrayIcon = [] { OutGui_UpdateTrayIcon(); };
  CoreHooks.OutGui_UpdateStatusBar = [] { OutGui_UpdateStatusBar(); };
  CoreHooks.OutGui_UpdatePieceBars = [](int mode, uint8_t data) {
    UpdateBars(static_cast<uint8_t>(mode), data);
  };
  CoreHooks.Window_AddFlagImage = Window_AddFlagImage;
  CoreHooks.Controls_ShowTabPage = [](int page) {
    Controls_ShowTabPage(GuiState.TabPanels.Hwnd, page, &GuiState.TabPanels);
  };
  TorrentEnv.OutGui_QueueTrayBalloon = [](const std::string& title, const std::string& text, int icon) {
    OutGui_QueueTrayBalloon(title, text, icon);
  };
  // Mode 1 with data 0 is the call for bars without a torrent's data.
  WindowEnv.UpdatePieceBarsEmpty = [] { UpdateBars(1, 0); };
}

}  // namespace vk
