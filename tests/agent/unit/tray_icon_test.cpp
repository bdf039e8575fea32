// The built-in tray icon: seven PNG-compressed 32-bit RGBA images in one ICO.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tovi::assets {
std::string_view trayIco();
}

namespace {

uint32_t le(std::string_view s, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t{static_cast<uint8_t>(s[at + i])} << (8 * i);
  return v;
}
uint32_t be32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

TEST(TrayIcon, HoldsSevenPngImagesOfTheListedSizes) {
  const std::string_view ico = tovi::assets::trayIco();
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le(ico, 0, 2), 0u);  // reserved
  EXPECT_EQ(le(ico, 2, 2), 1u);  // icon, not cursor
  ASSERT_EQ(le(ico, 4, 2), 7u);
  ASSERT_GE(ico.size(), 6u + 7 * 16);

  const uint32_t sizes[] = {16, 24, 32, 48, 64, 128, 256};
  size_t end = 6 + 7 * 16;
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(sizes[i]);
    const size_t e = 6 + i * 16;
    const uint32_t w = le(ico, e, 1) == 0 ? 256 : le(ico, e, 1);
    const uint32_t h = le(ico, e + 1, 1) == 0 ? 256 : le(ico, e + 1, 1);
    EXPECT_EQ(w, sizes[i]);
    EXPECT_EQ(h, sizes[i]);
    EXPECT_EQ(le(ico, e + 4, 2), 1u);   // planes
    EXPECT_EQ(le(ico, e + 6, 2), 32u);  // bits per pixel
    const size_t len = le(ico, e + 8, 4);
    const size_t off = le(ico, e + 12, 4);
    ASSERT_EQ(off, end) << "images are packed in directory order";
    ASSERT_LE(off + len, ico.size());
    end = off + len;

    const std::string_view png = ico.substr(off, len);
    ASSERT_GE(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(png, 16), sizes[i]);
    EXPECT_EQ(be32(png, 20), sizes[i]);
    EXPECT_EQ(static_cast<uint8_t>(png[24]), 8);  // bits per channel
    EXPECT_EQ(static_cast<uint8_t>(png[25]), 6);  // RGBA
    EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
  }
  EXPECT_EQ(end, ico.size());
}

}  // namespace
