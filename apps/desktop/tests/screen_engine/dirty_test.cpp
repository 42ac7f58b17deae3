#include "screen_engine/dirty.h"

#include <gtest/gtest.h>

namespace talvenor::screen_engine::dirty {
namespace {

std::vector<std::uint8_t> bgra(std::uint32_t h, std::uint32_t stride, std::uint8_t fill = 0x40) {
  return std::vector<std::uint8_t>(std::size_t(stride) * h, fill);
}

TEST(DirtyDetector, FirstFrameIsAllChangedThenUnchanged) {
  DirtyDetector d;
  const auto frame = bgra(1080, 1920 * 4);
  auto first = d.detect_bgra(frame, 1920, 1080, 1920 * 4);
  EXPECT_EQ(first.total_tiles, 510u);
  EXPECT_EQ(first.dirty_tiles, 510u);
  EXPECT_FLOAT_EQ(first.dirty_ratio, 1.0f);
  EXPECT_FALSE(first.unchanged);
  auto again = d.detect_bgra(frame, 1920, 1080, 1920 * 4);
  EXPECT_TRUE(again.unchanged);
  EXPECT_TRUE(again.rects.empty());
  EXPECT_FLOAT_EQ(again.dirty_ratio, 0.0f);

  // A new size reports every tile once.
  const auto small = bgra(720, 1280 * 4);
  EXPECT_EQ(d.detect_bgra(small, 1280, 720, 1280 * 4).dirty_tiles, 240u);
  EXPECT_TRUE(d.detect_bgra(small, 1280, 720, 1280 * 4).unchanged);
}

TEST(DirtyDetector, EdgeTilesAreCutToTheFrame) {
  DirtyDetector d;
  std::vector<std::uint8_t> rgb(100 * 70 * 3, 1);
  auto r = d.detect_rgb(rgb, 100, 70);
  const std::vector<DirtyRect> expected{{0, 0, 64, 64}, {64, 0, 36, 64}, {0, 64, 64, 6}, {64, 64, 36, 6}};
  EXPECT_EQ(r.rects, expected);
}

// Every visible byte of every pixel counts, whatever the layout; alpha never does.
TEST(DirtyDetector, AnySinglePixelChangeMarksExactlyItsTile) {
  struct Case {
    const char* layout;
    std::uint32_t x, y;
    std::size_t byte;  // within the pixel
    std::uint8_t delta;
    bool changed;
  };
  const std::vector<Case> cases{
      {"bgra", 1, 1, 0, 1, true},     // off any sampling grid, lowest bit
      {"bgra", 130, 70, 2, 1, true},  // red only, tile (2, 1)
      {"bgra", 5, 5, 3, 0x80, false}, // alpha
      {"rgb", 1, 1, 1, 1, true},
      {"rgb", 199, 129, 2, 2, true},  // last pixel of a cut corner tile
      {"luma", 1, 1, 0, 1, true},
  };
  const std::uint32_t w = 200, h = 130, stride = 216 * 4;  // BGRA rows with padding
  for (const auto& c : cases) {
    DirtyDetector d;
    const std::string layout = c.layout;
    const std::uint32_t bpp = layout == "bgra" ? 4 : layout == "rgb" ? 3 : 1;
    const std::size_t row = layout == "rgb" ? std::size_t(w) * 3 : layout == "bgra" ? stride : w + 3;
    std::vector<std::uint8_t> frame(row * h, 0x80);
    auto run = [&] {
      if (layout == "bgra") return d.detect_bgra(frame, w, h, stride);
      if (layout == "rgb") return d.detect_rgb(frame, w, h);
      return d.detect_luma(frame, w, h, static_cast<std::uint32_t>(row));
    };
    run();
    frame[row * c.y + std::size_t(c.x) * bpp + c.byte] += c.delta;
    auto r = run();
    EXPECT_EQ(!r.unchanged, c.changed) << c.layout << " " << c.x << "," << c.y;
    if (c.changed) {
      ASSERT_EQ(r.rects.size(), 1u) << c.layout;
      EXPECT_EQ(r.rects[0].x, c.x / 64 * 64);
      EXPECT_EQ(r.rects[0].y, c.y / 64 * 64);
    }
  }
}

TEST(DirtyDetector, ShortBufferAndEmptyFrame) {
  DirtyDetector d;
  std::vector<std::uint8_t> half(64 * 4 * 32, 9);  // 32 of 128 rows
  auto first = d.detect_bgra(half, 64, 128, 64 * 4);
  EXPECT_EQ(first.total_tiles, 2u);
  EXPECT_TRUE(d.detect_bgra(half, 64, 128, 64 * 4).unchanged);

  auto empty = d.detect_bgra({}, 0, 0, 0);
  EXPECT_TRUE(empty.unchanged);
  EXPECT_EQ(empty.total_tiles, 0u);
  EXPECT_FLOAT_EQ(empty.dirty_ratio, 1.0f);
}

}  // namespace
}  // namespace talvenor::screen_engine::dirty
