// The three owner-drawn cells. Each reads its data with one try of its
// mutex, draws from a private copy, and asks for one repaint when the mutex
// was busy; the pictures themselves come from gui/model/PieceBars.
#include "gui/CellDraw.h"

#include <algorithm>
#include <atomic>
#include <type_traits>
#include <vector>

#include "core/Torrent.h"
#include "gui/Views.h"
#include "gui/Window.h"
#include "gui/model/PieceBars.h"
#include "platform/win32/wide.h"

namespace vk {

namespace {

// Paints a progress bar with text, a map of a file's pieces and a map of a piece's blocks into
// list cells. Each draw finds the cell's rectangle, takes what it needs while holding the mutex,
// unlocks, and only then calls GDI, so slow drawing never holds up the threads that fill the data.
// The two maps share DrawMapCell and CopyBlock and differ in page, mutex, block type and span
// function. The flags below record that a repaint was already asked for after a failed try; the
// next draw that gets the lock clears its flag.
std::atomic<uint8_t> g_progress_busy{0};
std::atomic<uint8_t> g_file_pieces_busy{0};
std::atomic<uint8_t> g_piece_blocks_busy{0};

// Swaps the byte order: the colours here are 0xRRGGBB while a COLORREF is 0x00BBGGRR, so 0x102030
// becomes 0x00302010.
COLORREF Ref(uint32_t rgb) { return RGB(rgb >> 16 & 255, rgb >> 8 & 255, rgb & 255); }

// The brushes are made on the first call and kept for the life of the process, so callers must not
// delete them. Any colour other than kPieceGreen gets the light brush; a third colour needs a
// brush of its own here.
HBRUSH Brush(uint32_t rgb) {
  static HBRUSH green = CreateSolidBrush(Ref(kPieceGreen));
  static HBRUSH light = CreateSolidBrush(Ref(kCellFrameGreen));
  return rgb == kPieceGreen ? green : light;
}

// LVM_GETSUBITEMRECT reads its input from the rectangle it fills: the column goes in top and the
// wanted part in left, so both must be set before the message is sent.
RECT CellRect(const NMLVCUSTOMDRAW* cd) {
  RECT rc{};
  rc.top = cd->iSubItem;
  rc.left = LVIR_BOUNDS;
  SendMessageW(cd->nmcd.hdr.hwndFrom, LVM_GETSUBITEMRECT, cd->nmcd.dwItemSpec, reinterpret_cast<LPARAM>(&rc));
  return rc;
}

// The drawing area: the cell inset by 1 at the left and top and 2 at the bottom.
RECT AreaOf(const RECT& cell) { return RECT{cell.left + 1, cell.top + 1, cell.right, cell.bottom - 2}; }

void Frame(HDC dc, const RECT& area) { FrameRect(dc, &area, Brush(kCellFrameGreen)); }

// Span positions count from the left edge of the area, and FillRect leaves out the right edge:
// with area.left at 101, a span from 10 to 20 paints pixels 111 to 120.
void FillSpans(HDC dc, const RECT& area, const std::vector<CellSpan>& spans) {
  for (const CellSpan& s : spans) {
    RECT r{area.left + s.X0, area.top, area.left + s.X1, area.bottom};
    FillRect(dc, &r, Brush(s.Colour));
  }
}

// The text centred in the area, white over the bar and black beyond it.
void DrawCellText(HDC dc, RECT area, int bar_right, const std::string& text) {
  // The text is drawn twice at the same place, each time clipped to one side of bar_right, so a
  // letter crossing the end of the bar changes colour in its middle.
  const std::wstring w = plat::Wide(text);
  HGDIOBJ old_font = SelectObject(dc, GuiState.GuiFont ? GuiState.GuiFont : GetStockObject(DEFAULT_GUI_FONT));
  const int old_mode = SetBkMode(dc, TRANSPARENT);
  const COLORREF old_colour = GetTextColor(dc);
  const int saved = SaveDC(dc);
  for (int part = 0; part < 2; ++part) {
    RECT clip = area;
    if (part == 0) clip.right = bar_right;
    else clip.left = bar_right;
    // At an empty or a full bar one side has no width and its pass is skipped.
    if (clip.left >= clip.right) continue;
    IntersectClipRect(dc, clip.left, clip.top, clip.right, clip.bottom);
    SetTextColor(dc, part == 0 ? RGB(255, 255, 255) : RGB(0, 0, 0));
    DrawTextW(dc, w.c_str(), static_cast<int>(w.size()), &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    // IntersectClipRect can only shrink the clip region, so the saved state comes back before the
    // second pass; without it the right half would be cut against the left one and vanish. The new
    // SaveDC leaves one state for the RestoreDC after the loop.
    RestoreDC(dc, saved);
    SaveDC(dc);
  }
  RestoreDC(dc, saved);
  SetTextColor(dc, old_colour);
  SetBkMode(dc, old_mode);
  SelectObject(dc, old_font);
}

// Copies one row's block while holding the mutex; false when the mutex was busy, the row has no
// block, or its size is out of range. The vector is passed by reference and first read after the
// lock is taken.
template <class Block>
bool CopyBlock(Mutex& m, std::atomic<uint8_t>& busy, const NMLVCUSTOMDRAW* cd, const RECT& cell,
               const std::vector<Block>& blocks, int32_t& count, std::vector<uint8_t>& copy, bool bits) {
  if (!m.try_lock()) {
    // Only the first failure in a row invalidates the cell; otherwise a mutex held for long would
    // make the list repaint without pause.
    if (busy.exchange(1) == 0) InvalidateRect(cd->nmcd.hdr.hwndFrom, &cell, FALSE);
    return false;
  }
  bool have = false;
  const size_t row = static_cast<size_t>(cd->nmcd.dwItemSpec);
  if (row < blocks.size()) {
    const Block& b = blocks[row];
    const int64_t n = b.Count;
    // Bits are packed eight to a byte and rounded up generously: 20 pieces give 3 bytes, and 16
    // also give 3. The copy below is therefore cut to the size of the source.
    const int64_t bytes = bits ? n / 8 + 1 : n;
    if (n >= 0 && bytes >= 0 && bytes < kCellCopyLimit) {
      count = b.Count;
      const auto& data = [&]() -> const std::vector<uint8_t>& {
        if constexpr (std::is_same_v<Block, FilePiecesBlock>) return b.Bits;
        else return b.States;
      }();
      copy.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(data.size(), bytes)));
      have = true;
    }
  }
  m.unlock();
  busy = 0;
  return have;
}

}  // namespace

LRESULT Controls_DrawProgressCell(NMLVCUSTOMDRAW* cd) {
  HWND list = cd->nmcd.hdr.hwndFrom;
  const int64_t row = static_cast<int64_t>(cd->nmcd.dwItemSpec);
  int16_t v = 0;
  bool changed = false;
  if (!ProgressListMutex.try_lock()) {
    // The update is posted, not sent, so the list handles it after this paint has returned.
    if (g_progress_busy.exchange(1) == 0) PostMessageW(list, LVM_UPDATE, static_cast<WPARAM>(row), 0);
    return 0;
  }
  if (row >= 0 && static_cast<size_t>(row) < ProgressList.size()) {
    auto it = ProgressList.begin();
    std::advance(it, row);
    v = static_cast<int16_t>(it->ProgressPerMille);
    // A changed value is noted as drawn and the cell invalidated once more, with erase. Going from
    // 500 to 505, this draw stores 505 and the next finds both equal, which ends the repainting.
    if (it->DrawnPerMille != it->ProgressPerMille) {
      it->DrawnPerMille = it->ProgressPerMille;
      changed = true;
    }
  }
  ProgressListMutex.unlock();
  g_progress_busy = 0;

  const RECT cell = CellRect(cd);
  const RECT area = AreaOf(cell);
  if (area.left >= area.right) return 0;
  HDC dc = cd->nmcd.hdc;
  const ProgressCellLayout l = ProgressCell_Layout(area.right - area.left, v);
  RECT bar{area.left, area.top, area.left + l.BarWidth, area.bottom};
  if (l.BarWidth > 0) FillRect(dc, &bar, Brush(kPieceGreen));
  DrawCellText(dc, area, bar.right, l.Text);
  Frame(dc, area);
  if (changed) InvalidateRect(list, &cell, TRUE);
  return 0;
}

namespace {

// The two map cells: drawn only on their own page, from a copy of the row's
// block; 0 leaves the cell to the list.
template <class Block, class Spans>
LRESULT DrawMapCell(NMLVCUSTOMDRAW* cd, int page, Mutex& m, std::atomic<uint8_t>& busy,
                    const std::vector<Block>& blocks, bool bits, bool empty_to_list, Spans spans) {
  // Checked before the lock is tried, so a hidden page costs nothing and leaves the flag alone.
  if (GuiState.CurrentTab.load() != page) return 0;
  const RECT cell = CellRect(cd);
  if (cell.left >= cell.right || cell.top >= cell.bottom) return 0;
  int32_t n = 0;
  std::vector<uint8_t> copy;
  if (!CopyBlock(m, busy, cd, cell, blocks, n, copy, bits)) return 0;
  // A piece with no blocks falls back to the list's own drawing, whereas a file with no pieces
  // still gets its frame.
  if (empty_to_list && n <= 0) return 0;
  const RECT area = AreaOf(cell);
  FillSpans(cd->nmcd.hdc, area, spans(copy, n, area.right - area.left));
  Frame(cd->nmcd.hdc, area);
  return CDRF_SKIPDEFAULT;
}

}  // namespace

LRESULT Controls_DrawFilePiecesCell(NMLVCUSTOMDRAW* cd) {
  return DrawMapCell(cd, 3, FilesTabMutex, g_file_pieces_busy, Views_Files().Blocks, true, false,
                     [](const std::vector<uint8_t>& c, int32_t n, int w) {
                       return FilePiecesCell_Spans(c.data(), c.size(), n, w);
                     });
}

LRESULT Controls_DrawPieceBlocksCell(NMLVCUSTOMDRAW* cd) {
  return DrawMapCell(cd, 4, PiecesTabMutex, g_piece_blocks_busy, Views_Pieces().Blocks, false, true,
                     [](const std::vector<uint8_t>& c, int32_t m, int w) {
                       return PieceBlocksCell_Spans(c.data(), m, w);
                     });
}

}  // namespace vk
