// Every record of both packs becomes an icon through the system, with the size
// its header gives; the flags go into a 16 x 16 image list as the peers list does.
#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/Res.h"

namespace {
using namespace vk;

struct IconSize {
  bool ok = false;
  int width = 0, height = 0;
};

HICON MakeIcon(const ResIconImage& img) {
  return CreateIconFromResourceEx(const_cast<PBYTE>(img.Bits.data()), DWORD(img.Bits.size()), TRUE, 0x00030000,
                                  img.Width, img.Height, LR_DEFAULTCOLOR);
}

IconSize SizeOf(HICON icon) {
  IconSize s;
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return s;
  BITMAP bm{};
  if (info.hbmColor && GetObjectW(info.hbmColor, sizeof bm, &bm)) {
    s = {true, bm.bmWidth, bm.bmHeight};
  }
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return s;
}

std::vector<std::span<const uint8_t>> Records(const std::vector<uint8_t>& block) {
  std::vector<std::span<const uint8_t>> out;
  ResCursor cur{block};
  std::span<const uint8_t> image;
  while (Res_NextRecord(cur, image)) out.push_back(image);
  return out;
}

TEST(ResWin32, ImagePackRecordsBecomeIcons) {
  const std::vector<uint8_t> block = Res_Unpack(ImagePackData, ImagePackSize);
  const auto recs = Records(block);
  ASSERT_EQ(recs.size(), 31u);
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(ResFirstImage + int(i));
    ResIconImage img;
    ASSERT_TRUE(Res_ParseIcon(recs[i], img));
    HICON icon = MakeIcon(img);
    ASSERT_NE(icon, nullptr);
    const IconSize s = SizeOf(icon);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.width, img.Width);
    EXPECT_EQ(s.height, img.Height);
    DestroyIcon(icon);
  }
}

TEST(ResWin32, FlagsFillTheImageList) {
  const std::vector<uint8_t> block = Res_Unpack(FlagPackData, FlagPackSize);
  const auto recs = Records(block);
  ASSERT_EQ(recs.size(), size_t(ResFlagCount));
  HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 10, 2);
  ASSERT_NE(list, nullptr);
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(i);
    ResIconImage img;
    ASSERT_TRUE(Res_ParseIcon(recs[i], img));
    HICON icon = MakeIcon(img);
    ASSERT_NE(icon, nullptr);
    const IconSize s = SizeOf(icon);
    EXPECT_EQ(s.width, 16);
    EXPECT_EQ(s.height, 16);
    EXPECT_EQ(ImageList_ReplaceIcon(list, -1, icon), int(i));
    DestroyIcon(icon);
  }
  EXPECT_EQ(ImageList_GetImageCount(list), ResFlagCount);
  ImageList_Destroy(list);
}

// The padding rows of a flag are see-through and its bands are drawn: the
// mask and the alpha channel come through the system's icon maker intact.
TEST(ResWin32, FlagDrawsWithTransparentPadding) {
  const std::vector<uint8_t> block = Res_Unpack(FlagPackData, FlagPackSize);
  const auto recs = Records(block);
  ASSERT_GT(recs.size(), 1u);
  ResIconImage img;
  ASSERT_TRUE(Res_ParseIcon(recs[1], img));  // slot 11, Russia: white, blue, red
  HICON icon = MakeIcon(img);
  ASSERT_NE(icon, nullptr);

  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = 16;
  bi.bmiHeader.biHeight = -16;  // top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP dib = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(dib, nullptr);
  HGDIOBJ old = SelectObject(dc, dib);
  auto* px = static_cast<uint32_t*>(bits);
  const uint32_t magenta = 0x00FF00FF;
  for (int i = 0; i < 256; ++i) px[i] = magenta;
  EXPECT_TRUE(DrawIconEx(dc, 0, 0, icon, 16, 16, 0, nullptr, DI_NORMAL));
  GdiFlush();
  EXPECT_EQ(px[0 * 16 + 8] & 0xFFFFFF, magenta);   // padding row above the flag
  EXPECT_EQ(px[15 * 16 + 8] & 0xFFFFFF, magenta);  // padding row below it
  const uint32_t red_band = px[11 * 16 + 8] & 0xFFFFFF;
  EXPECT_NE(red_band, magenta);
  EXPECT_GT((red_band >> 16) & 0xFF, 0x80u);  // red
  EXPECT_LT(red_band & 0xFF, 0x80u);          // little blue
  SelectObject(dc, old);
  DeleteObject(dib);
  DeleteDC(dc);
  DestroyIcon(icon);
}

}  // namespace
