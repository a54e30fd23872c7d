#include "gui/model/PieceBars.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
using namespace vk;

std::vector<uint8_t> Bits(int64_t n, bool value) {
  std::vector<uint8_t> b(static_cast<size_t>(n / 8 + 1) + 1, 0);  // with the spare byte
  if (value)
    for (int64_t i = 0; i < n; ++i) b[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1 << (i % 8));
  return b;
}

void Clear(std::vector<uint8_t>& b, int64_t i) { b[static_cast<size_t>(i / 8)] &= static_cast<uint8_t>(~(1 << (i % 8))); }

int GreenColumns(const PixelImage& img, int y) {
  int n = 0;
  for (int x = 0; x < img.Width; ++x) n += img.At(x, y) == kPieceGreen;
  return n;
}

TEST(PieceBars, ColumnRangesCoverEveryPieceInOrder) {
  // Column t of w shows floor(t n / w) .. ceil((t+1) n / w) - 1: together
  // the columns show every piece, none left out between two columns.
  for (int64_t w : {1, 2, 3, 7, 96, 298, 498, 500, 1024}) {
    for (int64_t n : {1, 2, 5, 99, 100, 101, 997, 1000, 100000}) {
      SCOPED_TRACE(testing::Message() << "w " << w << " n " << n);
      int64_t next = 0;
      for (int64_t t = 0; t < w; ++t) {
        const PieceSpan s = Pieces_OfColumn(t, n, w);
        ASSERT_LE(s.First, next);
        ASSERT_GE(s.Last, s.First);
        ASSERT_LT(s.Last, n);
        next = std::max(next, s.Last + 1);
      }
      EXPECT_EQ(next, n);
    }
  }
}

// Every piece present: the whole inside of the outline is green in both
// modes, whatever the width and piece count; none present: no green at all.
TEST(PieceBars, AllPresentIsAllGreenNonePresentHasNone) {
  for (int width : {5, 6, 10, 102, 300, 500, 862, 1100}) {
    for (int32_t n : {1, 3, 10, 97, 100, 296, 298, 300, 499, 1000, 4097, 100000}) {
      SCOPED_TRACE(testing::Message() << "width " << width << " pieces " << n << (n >= width - 4 ? " columns" : " boxes"));
      PixelImage avail, done;
      avail.Reset(width, kBarHeight, 0);
      done.Reset(width, kBarHeight, 0);
      PieceBar_DrawAvailability(avail, 0, Bits(n, true), n);
      PieceBar_DrawDownloaded(done, 1000, Bits(n, true), n);
      for (int x = 0; x < width; ++x) {
        EXPECT_EQ(avail.At(x, 0), kBarOutline);
        EXPECT_EQ(avail.At(x, kBarHeight - 1), kBarOutline);
      }
      for (int y = 1; y <= kAvailPieceHeight; ++y) ASSERT_EQ(GreenColumns(avail, y), width - 2) << "row " << y;
      for (int y = 1; y <= kDonePieceHeight; ++y) ASSERT_EQ(GreenColumns(done, y), width - 2) << "row " << y;
      EXPECT_EQ(done.At(1, 18), kBarProgressLine);
      EXPECT_EQ(done.At(width - 2, 20), kBarProgressStrip);
      EXPECT_EQ(avail.At(0, 5), kBarOutline);
      EXPECT_EQ(avail.At(width - 1, 5), kBarOutline);

      PieceBar_DrawAvailability(avail, 1, Bits(n, false), n);
      PieceBar_DrawDownloaded(done, 0, Bits(n, false), n);
      for (int y = 0; y < kBarHeight; ++y) {
        ASSERT_EQ(GreenColumns(avail, y), 0);
        ASSERT_EQ(GreenColumns(done, y), 0);
      }
      EXPECT_EQ(avail.At(1, 1), kBarPink);
      EXPECT_EQ(done.At(1, 20), kBarGrey) << "no strip at 0 per mille";
    }
  }
}

TEST(PieceBars, MissingPieceLeavesItsColumnOrBox) {
  // 1,000 pieces on 300 pixels: columns of three or four pieces.
  PixelImage img;
  img.Reset(300, kBarHeight, 0);
  std::vector<uint8_t> b = Bits(1000, true);
  Clear(b, 500);
  PieceBar_DrawAvailability(img, 0, b, 1000);
  const PieceSpan c = Columns_OfPiece(500, 1000, 298);
  EXPECT_EQ(c.First, c.Last) << "one column holds the piece";
  EXPECT_EQ(img.At(static_cast<int>(1 + c.First), 5), kBarGrey);
  EXPECT_EQ(GreenColumns(img, 5), 297);
  // The same on 1,100 pixels: boxes, the piece's box alone is grey.
  img.Reset(1100, kBarHeight, 0);
  PieceBar_DrawAvailability(img, 0, b, 1000);
  const PieceSpan box = Columns_OfPiece(500, 1000, 1098);
  EXPECT_EQ(GreenColumns(img, 5), 1098 - (box.Last - box.First + 1));
  for (int64_t x = box.First; x <= box.Last; ++x) EXPECT_EQ(img.At(static_cast<int>(1 + x), 5), kBarGrey);
}

TEST(PieceBars, ProgressStripAndEmptyBars) {
  PixelImage img;
  img.Reset(202, kBarHeight, 0);  // 200 inside
  struct {
    int16_t per_mille;
    int strip;
  } cases[] = {{0, 0}, {1, 0}, {3, 1}, {500, 100}, {999, 200}, {1000, 200}, {1500, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.per_mille);
    PieceBar_DrawDownloaded(img, c.per_mille, Bits(10, false), 10);
    int strip = 0;
    for (int x = 0; x < img.Width; ++x) strip += img.At(x, 21) == kBarProgressStrip;
    EXPECT_EQ(strip, c.strip);
  }
  PieceBar_DrawDownloaded(img, -1, Bits(10, true), 10);
  for (int x = 1; x < 201; ++x) EXPECT_EQ(img.At(x, 10), kBarGrey);
  EXPECT_EQ(img.At(5, 18), kBarGrey) << "an empty bar has no progress line";
  PieceBar_DrawAvailability(img, -1, Bits(10, true), 10);
  for (int x = 1; x < 201; ++x) EXPECT_EQ(img.At(x, 10), kBarGrey);
}

TEST(ProgressCell, BarAndText) {
  struct {
    int16_t v;
    int width;
    int bar;
    const char* text;
  } cases[] = {
      {0, 100, 0, "0.0 %"},     {1000, 100, 100, "100.0 %"}, {500, 100, 50, "50.0 %"},
      {999, 100, 100, "99.9 %"}, {5, 100, 1, "0.5 %"},       {1000, 37, 37, "100.0 %"},
      {333, 69, 23, "33.3 %"},   {0, 0, 0, "0.0 %"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    const ProgressCellLayout l = ProgressCell_Layout(c.width, c.v);
    EXPECT_EQ(l.BarWidth, c.bar);
    EXPECT_EQ(l.Text, c.text);
  }
  // At 1000 everything inside the frame is green.
  PixelImage img;
  img.Reset(68, 15, 0);
  ProgressCell_Raster(img, 1000, 0xFFFFFF);
  for (int y = 1; y < 14; ++y)
    for (int x = 1; x < 67; ++x) ASSERT_EQ(img.At(x, y), kPieceGreen) << x << "," << y;
  EXPECT_EQ(img.At(0, 0), kCellFrameGreen);
  ProgressCell_Raster(img, 0, 0xFFFFFF);
  EXPECT_EQ(img.At(1, 5), 0xFFFFFFu);
}

std::vector<int> Coverage(const std::vector<CellSpan>& spans, int width, uint32_t colour) {
  std::vector<int> cover(static_cast<size_t>(width), 0);
  for (const CellSpan& s : spans) {
    EXPECT_GE(s.X0, 0);
    EXPECT_LE(s.X1, width) << "a span paints past the cell";
    for (int x = s.X0; x < s.X1; ++x) cover[static_cast<size_t>(x)] = s.Colour == colour ? 1 : 2;
  }
  return cover;
}

TEST(FilePiecesCell, BoxesAndColumns) {
  // Ten pieces across 100 pixels: boxes 11 wide, 10 apart, the last held
  // inside the cell; bit 3 clear leaves pixels 31 to 39.
  std::vector<uint8_t> b = Bits(10, true);
  Clear(b, 3);
  std::vector<int> cover = Coverage(FilePiecesCell_Spans(b.data(), b.size() - 1, 10, 100), 100, kPieceGreen);
  for (int x = 0; x < 100; ++x) EXPECT_EQ(cover[static_cast<size_t>(x)], x >= 31 && x <= 39 ? 0 : 1) << x;
  // 1,000 pieces on 100 pixels: a column is green only when its ten bits are.
  b = Bits(1000, true);
  Clear(b, 0);
  Clear(b, 999);
  Clear(b, 555);
  cover = Coverage(FilePiecesCell_Spans(b.data(), b.size() - 1, 1000, 100), 100, kPieceGreen);
  for (int x = 0; x < 100; ++x) EXPECT_EQ(cover[static_cast<size_t>(x)], x == 0 || x == 99 || x == 55 ? 0 : 1) << x;
  // Every piece present fills the cell, from its first to its last column.
  for (int width : {1, 7, 99, 100, 101, 180, 333}) {
    for (int32_t n : {1, 3, 10, 99, 100, 101, 1000, 77777}) {
      b = Bits(n, true);
      cover = Coverage(FilePiecesCell_Spans(b.data(), b.size() - 1, n, width), width, kPieceGreen);
      for (int x = 0; x < width; ++x) ASSERT_EQ(cover[static_cast<size_t>(x)], 1) << width << "/" << n << " at " << x;
      b = Bits(n, false);
      EXPECT_TRUE(FilePiecesCell_Spans(b.data(), b.size() - 1, n, width).empty());
    }
  }
  EXPECT_TRUE(FilePiecesCell_Spans(b.data(), b.size(), 0, 100).empty()) << "a count of 0 draws the frame only";
  // A short copy: bits past it read as absent.
  b = Bits(64, true);
  cover = Coverage(FilePiecesCell_Spans(b.data(), 4, 64, 64), 64, kPieceGreen);
  EXPECT_EQ(cover[31], 1);
  EXPECT_EQ(cover[32], 0);
}

TEST(PieceBlocksCell, StatesInBoxesAndColumns) {
  // Wide: received, requested, free.
  const uint8_t three[] = {2, 1, 0};
  std::vector<CellSpan> spans = PieceBlocksCell_Spans(three, 3, 90);
  std::vector<int> green = Coverage(spans, 90, kPieceGreen);
  EXPECT_EQ(green[0], 1);
  EXPECT_EQ(green[20], 1);
  EXPECT_EQ(green[45], 2) << "the requested block is light green";
  EXPECT_EQ(green[75], 0);
  // Narrow: six blocks in 2 columns; a column mixing 1 and 2 is light
  // green, one holding a free block stays empty.
  const uint8_t six[] = {1, 2, 2, 2, 0, 2};
  spans = PieceBlocksCell_Spans(six, 6, 2);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].X0, 0);
  EXPECT_EQ(spans[0].X1, 1);
  EXPECT_EQ(spans[0].Colour, kCellFrameGreen);
  // All received fills the cell; no blocks draw nothing.
  std::vector<uint8_t> all(256, 2);
  for (int width : {3, 100, 180, 256, 300}) {
    std::vector<int> c = Coverage(PieceBlocksCell_Spans(all.data(), 256, width), width, kPieceGreen);
    for (int x = 0; x < width; ++x) ASSERT_EQ(c[static_cast<size_t>(x)], 1) << width << " at " << x;
  }
  EXPECT_TRUE(PieceBlocksCell_Spans(all.data(), 0, 100).empty());
  const uint8_t odd[] = {7, 9};  // values above 2 show nothing
  EXPECT_TRUE(PieceBlocksCell_Spans(odd, 2, 1).empty());
}

TEST(PieceBars, BitTests) {
  const std::vector<uint8_t> bits = {0x81, 0x01, 0xFF};  // the last is the spare byte
  EXPECT_EQ(Bits_Test(bits, 0), 1);
  EXPECT_EQ(Bits_Test(bits, 1), 0);
  EXPECT_EQ(Bits_Test(bits, 7), 1);
  EXPECT_EQ(Bits_Test(bits, 8), 1);
  EXPECT_EQ(Bits_Test(bits, 16), 0) << "the spare byte holds no piece";
  EXPECT_EQ(Bits_Test(bits, -1), 0);
  EXPECT_EQ(Bits_Test({}, 0), 0);
}

}  // namespace
