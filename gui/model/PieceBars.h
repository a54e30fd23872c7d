// The pictures of pieces: the two piece bars of the general page and the
// three owner-drawn cells (progress, a file's pieces, a piece's blocks).
// Everything here computes pixels or spans; gui/ only copies them to the
// screen.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vk {

// Colours as 0xRRGGBB.
inline constexpr uint32_t kPieceGreen = 0x4D8648;       // RGB(77,134,72)
inline constexpr uint32_t kCellFrameGreen = 0xCDEED9;   // RGB(205,238,217)
inline constexpr uint32_t kBarOutline = 0x787878;       // RGB(120,120,120)
inline constexpr uint32_t kBarPink = 0xFFC0BF;          // RGB(255,192,191)
inline constexpr uint32_t kBarGrey = 0xF0F0F0;          // RGB(240,240,240)
inline constexpr uint32_t kBarProgressLine = 0x5050C8;  // RGB(80,80,200)
inline constexpr uint32_t kBarProgressStrip = 0x5FFAC8; // RGB(95,250,200)

constexpr uint32_t Rgb(uint8_t r, uint8_t g, uint8_t b) { return uint32_t{r} << 16 | uint32_t{g} << 8 | b; }

// A picture, rows top-down, each pixel 0xRRGGBB.
struct PixelImage {
  int Width = 0;
  int Height = 0;
  std::vector<uint32_t> Pixels;

  void Reset(int w, int h, uint32_t fill);
  uint32_t At(int x, int y) const { return Pixels[static_cast<size_t>(y) * static_cast<size_t>(Width) + static_cast<size_t>(x)]; }
  // Fills [x0, x1) x [y0, y1), clipped to the picture.
  void Fill(int x0, int y0, int x1, int y1, uint32_t colour);
};

// The pieces (first and last, inclusive) that column t of w columns shows
// of n pieces, in whole numbers: floor(t·n/w) to ceil((t+1)·n/w) - 1, at
// least one piece.
struct PieceSpan {
  int64_t First = 0;
  int64_t Last = 0;
};
PieceSpan Pieces_OfColumn(int64_t t, int64_t n, int64_t w);
// The columns (first and last, inclusive) that piece i of n covers in w
// columns: floor(i·w/n) to floor((i+1)·w/n) - 1, at least one column; with
// w >= n the boxes of neighbours touch and never overlap.
PieceSpan Columns_OfPiece(int64_t i, int64_t n, int64_t w);

// Bit n of a piece bit array, least significant bit first; 0 outside the
// array without its spare last byte.
uint8_t Bits_Test(const std::vector<uint8_t>& bits, int64_t n);
// The same on a copy without a spare byte: 0 outside size bytes.
uint8_t Bits_TestRaw(const uint8_t* bits, size_t size, int64_t n);

// --- piece bars -------------------------------------------------------------------
inline constexpr int kBarHeight = 24;
inline constexpr int kAvailPieceHeight = 22;
inline constexpr int kDonePieceHeight = 17;

// Draws the availability bar into img (its size stays). background: 1 pink,
// 0 grey, -1 an empty bar. Column mode when the pieces are at least the
// width - 4, boxes otherwise; a column is green only when every piece in it
// is present.
void PieceBar_DrawAvailability(PixelImage& img, int background, const std::vector<uint8_t>& bits, int32_t pieces);
// The downloaded bar: per mille below 0 is an empty bar; otherwise pieces
// over 17 rows and the progress strip under them.
void PieceBar_DrawDownloaded(PixelImage& img, int16_t per_mille, const std::vector<uint8_t>& bits, int32_t pieces);

// --- owner-drawn cells ---------------------------------------------------------------

// One filled run of a cell, [X0, X1) from the drawing area's left edge.
struct CellSpan {
  int X0 = 0;
  int X1 = 0;
  uint32_t Colour = kPieceGreen;
};

// The progress cell of a drawing area w pixels wide: where the bar ends
// (pixels from the left edge) and the text ("0.0 %" to "100.0 %").
struct ProgressCellLayout {
  int BarWidth = 0;
  std::string Text;
};
ProgressCellLayout ProgressCell_Layout(int width, int16_t per_mille);
// A per-mille value as v / 10 with one decimal ("45.2").
std::string Tenths_Text(int per_mille);
// The progress cell's text: Tenths_Text and " %".
std::string ProgressCell_Text(int16_t per_mille);
// The cell without its text, as it ends on screen over a background:
// the bar, then the frame.
void ProgressCell_Raster(PixelImage& img, int16_t per_mille, uint32_t background);

// A file's pieces (n bits of a copy of size bytes) across w pixels: green
// runs. Empty when n or w is 0 or less.
std::vector<CellSpan> FilePiecesCell_Spans(const uint8_t* bits, size_t size, int32_t n, int width);
// A piece's blocks (states 0 free, 1 requested, 2 received): light green
// for requested, green for received; a column of several blocks shows the
// lowest state among them.
std::vector<CellSpan> PieceBlocksCell_Spans(const uint8_t* states, int32_t m, int width);

// Blocks of the cells (item data of the file and piece lists): a count
// header of 4 bytes, then the bits or states. A count outside 0 ..
// 999,999 bytes is treated as no block.
inline constexpr int64_t kCellCopyLimit = 1000000;

}  // namespace vk
