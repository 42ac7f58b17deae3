#include "screen_engine/dirty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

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


// The capture source's damage spares the hashing of tiles it does not touch,
// but only while it accounts for every frame since the last detection: a
// change at (130, 70), in tile (2, 1), that the last frame's damage misses is
// still found after any gap.
TEST(DirtyDetector, NotedDamageSparesTilesOnlyWhileItAccountsForEveryFrame) {
  constexpr std::uint32_t w = 640, h = 360, stride = w * 4;
  const std::vector<DirtyRect> elsewhere{{500, 300, 10, 10}};
  struct Case {
    const char* name;
    std::function<void(DirtyDetector&)> earlier;  // what came between the two detections
    bool last_noted;
    bool found;
  };
  const std::vector<Case> cases{
      {"only the last frame's damage, which misses it", [](DirtyDetector&) {}, true, false},
      {"an earlier frame's damage covers it",
       [](DirtyDetector& d) { d.note_damage(w, h, std::vector<DirtyRect>{{128, 64, 8, 8}}); }, true, true},
      {"an earlier frame could not tell", [](DirtyDetector& d) { d.note_unknown_damage(); }, true, true},
      {"an earlier frame had another size", [](DirtyDetector& d) { d.note_damage(w / 2, h, {}); }, true, true},
      {"the last frame was not noted", [](DirtyDetector&) {}, false, true},
      {"a frame of another size was detected",
       [](DirtyDetector& d) { d.detect_bgra(bgra(h, stride / 2), w / 2, h, stride / 2); }, true, true},
      {"a luma plane was detected", [](DirtyDetector& d) { d.detect_luma(bgra(h, w), w, h, w); }, true, true},
  };
  for (const auto& c : cases) {
    DirtyDetector d;
    auto frame = bgra(h, stride);
    d.detect_bgra(frame, w, h, stride);
    frame[std::size_t(stride) * 70 + 130 * 4] += 0x20;
    c.earlier(d);
    if (c.last_noted) d.note_damage(w, h, elsewhere);
    const auto r = d.detect_bgra(frame, w, h, stride);
    EXPECT_EQ(r.total_tiles, 60u) << c.name;
    // (After a detection of another layout or size every tile reads changed.)
    const bool found = std::find(r.rects.begin(), r.rects.end(), DirtyRect{128, 64, 64, 64}) != r.rects.end();
    EXPECT_EQ(found, c.found) << c.name;
    if (!c.found) {
      EXPECT_TRUE(r.unchanged) << c.name;
    }
    // Detection starts the count afresh: the change is now in the hashes.
    d.note_damage(w, h, elsewhere);
    EXPECT_TRUE(d.detect_bgra(frame, w, h, stride).unchanged) << c.name;
  }
}

}  // namespace
}  // namespace talvenor::screen_engine::dirty
