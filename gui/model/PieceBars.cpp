/*
 * Maps pieces or blocks to pixel columns and paints or lists the outcome. When items are
 * plentiful, each column asks which of them it shows; when they are few, each item gets a box of
 * its own. The bars and the progress raster draw into an image whose size is already set, while
 * the two map cells return coloured runs with like neighbours merged. Bits outside their array
 * read as absent, so a short array leaves gaps.
 */
#include "gui/model/PieceBars.h"

#include <algorithm>
#include <cmath>

namespace vk {

void PixelImage::Reset(int w, int h, uint32_t fill) {
  Width = std::max(w, 0);
  Height = std::max(h, 0);
  Pixels.assign(static_cast<size_t>(Width) * static_cast<size_t>(Height), fill);
}

void PixelImage::Fill(int x0, int y0, int x1, int y1, uint32_t colour) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, Width);
  y1 = std::min(y1, Height);
  for (int y = y0; y < y1; ++y) {
    uint32_t* row = Pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(Width);
    // Clipping can leave x1 left of x0; the max turns that into an empty run instead of a reversed
    // range.
    std::fill(row + x0, row + std::max(x0, x1), colour);
  }
}

PieceSpan Pieces_OfColumn(int64_t t, int64_t n, int64_t w) {
  PieceSpan s;
  if (n <= 0 || w <= 0) return s;
  // The upper bound rounds up, so a piece on a column border belongs to both columns. For n = 10
  // and w = 4, column 0 shows pieces 0 to 2 and column 1 shows 2 to 4.
  s.First = t * n / w;
  s.Last = ((t + 1) * n + w - 1) / w - 1;
  if (s.Last < s.First) s.Last = s.First;
  if (s.Last > n - 1) s.Last = n - 1;
  return s;
}

PieceSpan Columns_OfPiece(int64_t i, int64_t n, int64_t w) {
  PieceSpan s;
  if (n <= 0 || w <= 0) return s;
  // Both ends round down, so a box ends just before the next begins. For n = 4 and w = 10 the
  // boxes are 0-1, 2-4, 5-6 and 7-9.
  s.First = i * w / n;
  s.Last = (i + 1) * w / n - 1;
  if (s.Last < s.First) s.Last = s.First;
  return s;
}

uint8_t Bits_TestRaw(const uint8_t* bits, size_t size, int64_t n) {
  if (n < 0 || !bits) return 0;
  const uint64_t byte = static_cast<uint64_t>(n) / 8;
  if (byte >= size) return 0;
  // Piece 10 is bit 2 of byte 1.
  return static_cast<uint8_t>(bits[byte] >> (n % 8) & 1);
}

uint8_t Bits_Test(const std::vector<uint8_t>& bits, int64_t n) {
  // The spare byte is hidden by passing size - 1; the empty check keeps that subtraction from
  // wrapping round.
  return bits.empty() ? 0 : Bits_TestRaw(bits.data(), bits.size() - 1, n);
}

namespace {

bool AllPresent(const std::vector<uint8_t>& bits, int64_t first, int64_t last) {
  for (int64_t i = first; i <= last; ++i)
    if (!Bits_Test(bits, i)) return false;
  return true;
}

// Outline and background; pieces over rows 1 .. h inside the outline.
void DrawBar(PixelImage& img, uint32_t background, const std::vector<uint8_t>* bits, int32_t n, int h) {
  const int W = img.Width, H = img.Height;
  img.Fill(0, 0, W, H, kBarOutline);
  img.Fill(1, 1, W - 1, H - 1, background);
  if (!bits || n <= 0) return;
  const int64_t inner = W - 2;
  if (inner <= 0) return;
  // The threshold is W - 4 although the inner width is W - 2. With W = 104, 100 pieces already use
  // column mode over 102 columns, and 99 use boxes.
  if (n >= W - 4) {
    for (int64_t t = 0; t < inner; ++t) {
      const PieceSpan s = Pieces_OfColumn(t, n, inner);
      if (AllPresent(*bits, s.First, s.Last)) img.Fill(static_cast<int>(1 + t), 1, static_cast<int>(2 + t), 1 + h, kPieceGreen);
    }
  } else {
    for (int64_t i = 0; i < n; ++i) {
      if (!Bits_Test(*bits, i)) continue;
      const PieceSpan c = Columns_OfPiece(i, n, inner);
      img.Fill(static_cast<int>(1 + c.First), 1, static_cast<int>(2 + c.Last), 1 + h, kPieceGreen);
    }
  }
}

}  // namespace

void PieceBar_DrawAvailability(PixelImage& img, int background, const std::vector<uint8_t>& bits, int32_t pieces) {
  if (background < 0) {
    DrawBar(img, kBarGrey, nullptr, 0, 0);
    return;
  }
  // The limit of Height - 2 keeps the pieces off the bottom outline in a lower image.
  DrawBar(img, background == 1 ? kBarPink : kBarGrey, &bits, pieces, std::min(kAvailPieceHeight, img.Height - 2));
}

void PieceBar_DrawDownloaded(PixelImage& img, int16_t per_mille, const std::vector<uint8_t>& bits, int32_t pieces) {
  if (per_mille < 0) {
    DrawBar(img, kBarGrey, nullptr, 0, 0);
    return;
  }
  DrawBar(img, kBarGrey, &bits, pieces, kDonePieceHeight);
  const int inner = img.Width - 2;
  if (inner <= 0) return;
  const int p = std::min<int>(per_mille, 1000);
  img.Fill(1, 18, 1 + inner, 19, kBarProgressLine);
  // 452 per mille of 200 inner pixels is 90.4, so 90 columns. The cap at 1000 above keeps the
  // strip inside the right outline.
  const int strip = static_cast<int>(std::lround(static_cast<double>(p) * inner / 1000.0));
  img.Fill(1, 19, 1 + strip, 23, kBarProgressStrip);
}

// --- cells ------------------------------------------------------------------------------

std::string Tenths_Text(int v) {
  // The sign is taken off first because -5 / 10 is 0 and would lose it; -5 gives "-0.5".
  const int a = v < 0 ? -v : v;
  return std::string(v < 0 ? "-" : "") + std::to_string(a / 10) + "." + std::to_string(a % 10);
}

std::string ProgressCell_Text(int16_t per_mille) { return Tenths_Text(per_mille) + " %"; }

ProgressCellLayout ProgressCell_Layout(int width, int16_t per_mille) {
  ProgressCellLayout out;
  out.Text = ProgressCell_Text(per_mille);
  if (width <= 0) return out;
  const float f = static_cast<float>(per_mille) / (1000.0f / static_cast<float>(width));
  // For width 150 and 452 per mille, f is about 67.8 and the bar ends at 68. Values outside the
  // range are held to 0 and width.
  const long end = std::lround(f);
  out.BarWidth = end < width ? static_cast<int>(std::max(end, 0L)) : width;
  return out;
}

void ProgressCell_Raster(PixelImage& img, int16_t per_mille, uint32_t background) {
  const ProgressCellLayout l = ProgressCell_Layout(img.Width, per_mille);
  img.Fill(0, 0, img.Width, img.Height, background);
  img.Fill(0, 0, l.BarWidth, img.Height, kPieceGreen);
  img.Fill(0, 0, img.Width, 1, kCellFrameGreen);
  img.Fill(0, img.Height - 1, img.Width, img.Height, kCellFrameGreen);
  img.Fill(0, 0, 1, img.Height, kCellFrameGreen);
  img.Fill(img.Width - 1, 0, img.Width, img.Height, kCellFrameGreen);
}

namespace {

void AddSpan(std::vector<CellSpan>& out, int x0, int x1, uint32_t colour) {
  if (x1 <= x0) return;
  // Only the last run is compared, so callers must add spans from left to right. Overlapping runs
  // of different colours both stay, and the later one has to be painted over the earlier.
  if (!out.empty() && out.back().X1 >= x0 && out.back().Colour == colour) {
    out.back().X1 = std::max(out.back().X1, x1);
    return;
  }
  out.push_back({x0, x1, colour});
}

// The box method of both map cells: box j from floor(x) over floor(s) + 1
// pixels, held inside the area.
template <class ColourOf>
void Boxes(std::vector<CellSpan>& out, int32_t n, int width, ColourOf colour_of) {
  // With width 10 and n = 4, s is 2.5 and b is 2, giving boxes [0,3), [2,5), [5,8) and [7,10). The
  // extra pixel closes the gaps that rounding down would leave.
  float s = static_cast<float>(width) / static_cast<float>(n);
  int b = static_cast<int>(std::floor(s));
  float x = 0;
  for (int32_t j = 0; j < n; ++j) {
    // Summed float steps can carry the last box past the width; it then shrinks to what remains,
    // or the loop ends when nothing does.
    if (x + s > static_cast<float>(width)) {
      s = static_cast<float>(width) - x;
      b = static_cast<int>(std::floor(s));
      if (s <= 0) break;
    }
    const uint32_t c = colour_of(j);
    if (c != 0) {
      const int x0 = static_cast<int>(std::floor(x));
      AddSpan(out, x0, std::min(x0 + b + 1, width), c);
    }
    x += s;
  }
}

// Zero marks "draw nothing" for Boxes, so black cannot serve as a span colour.
constexpr uint32_t kNone = 0;

}  // namespace

std::vector<CellSpan> FilePiecesCell_Spans(const uint8_t* bits, size_t size, int32_t n, int width) {
  std::vector<CellSpan> out;
  if (n <= 0 || width <= 0) return out;
  if (n >= width) {
    for (int t = 0; t < width; ++t) {
      const PieceSpan s = Pieces_OfColumn(t, n, width);
      bool all = true;
      // One missing piece leaves the whole column unpainted, and the scan stops there.
      for (int64_t j = s.First; j <= s.Last && all; ++j) all = Bits_TestRaw(bits, size, j) != 0;
      if (all) AddSpan(out, t, t + 1, kPieceGreen);
    }
  } else {
    Boxes(out, n, width, [&](int32_t j) { return Bits_TestRaw(bits, size, j) ? kPieceGreen : kNone; });
  }
  return out;
}

// states carries no size, so the caller must supply at least m bytes.
std::vector<CellSpan> PieceBlocksCell_Spans(const uint8_t* states, int32_t m, int width) {
  std::vector<CellSpan> out;
  if (!states || m <= 0 || width <= 0) return out;
  auto colour = [](int state) { return state == 1 ? kCellFrameGreen : state == 2 ? kPieceGreen : kNone; };
  if (m >= width) {
    for (int t = 0; t < width; ++t) {
      const PieceSpan s = Pieces_OfColumn(t, m, width);
      // 3 stands for "no known state yet", and values above 2 are skipped. States 2 and 1 in a
      // column give light green; a single 0 leaves it blank.
      int lowest = 3;
      for (int64_t j = s.First; j <= s.Last; ++j)
        if (states[j] <= 2 && states[j] < lowest) lowest = states[j];
      const uint32_t c = colour(lowest);
      if (c != kNone) AddSpan(out, t, t + 1, c);
    }
  } else {
    Boxes(out, m, width, [&](int32_t j) { return colour(states[j]); });
  }
  return out;
}

}  // namespace vk
