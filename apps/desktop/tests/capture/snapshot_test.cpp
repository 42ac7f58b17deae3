// The snapshot provider over in-memory displays of any backing scale.
#include "capture/memory_display.h"
#include "capture/snapshot.h"

#include <gtest/gtest.h>

#include <map>

namespace talvenor::capture {
namespace {

class MemorySnapshots final : public SnapshotSource {
 public:
  std::optional<BgraFrame> snapshot(const DisplayEntry& display) override {
    auto it = images.find(display.id);
    if (it == images.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::uint32_t, BgraFrame> images;
};

BgraFrame gray(std::uint32_t w, std::uint32_t h) {
  return BgraFrame{std::vector<std::uint8_t>(std::size_t(w) * h * 4, 0x80), w * 4, w, h, 1.0, {}, std::nullopt};
}

// Each pixel names its own position.
BgraFrame positions(std::uint32_t w, std::uint32_t h) {
  BgraFrame f = gray(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.bytes.data() + std::size_t(y) * f.stride + x * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(((x >> 8) << 4) | (y >> 8));
    }
  }
  return f;
}

std::array<std::uint8_t, 3> rgb_at(const RgbFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.bytes.data() + (std::size_t(y) * f.width + x) * 3;
  return {p[0], p[1], p[2]};
}

std::array<std::uint8_t, 3> named(std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(((x >> 8) << 4) | (y >> 8)), static_cast<std::uint8_t>(y),
          static_cast<std::uint8_t>(x)};
}

CaptureConfig with_viewport(std::uint32_t w, std::uint32_t h) {
  CaptureConfig c;
  c.viewport = {w, h};
  return c;
}

struct Fixture {
  Fixture() {
    snapshots.images[1] = gray(3024, 1964);  // 1512 x 982 points at k = 2
    snapshots.images[2] = positions(800, 600);
  }
  MemoryDisplays displays{{{1, {0, 0, 1512, 982}}, {2, {1512, 0, 800, 600}}}, 1};
  MemorySnapshots snapshots;
  SnapshotProvider provider{displays, snapshots};
};

TEST(SnapshotProvider, HighDensityWindowIsHalvedWithAOnePixelArrow) {
  Fixture f;
  f.displays.move_pointer(700, 500);
  auto frame = f.provider.next_frame(with_viewport(390, 844), CaptureMode::automatic());
  ASSERT_TRUE(frame) << frame.error();
  const auto& rgb = std::get<RgbFrame>(*frame);
  ASSERT_EQ(rgb.width, 390u);
  ASSERT_EQ(rgb.height, 844u);
  // The pointer sits at the window's centre; the arrow's tip is black, the
  // cell beside it is background at a block size of 1.
  using Px = std::array<std::uint8_t, 3>;
  EXPECT_EQ(rgb_at(rgb, 195, 422), (Px{0, 0, 0}));
  EXPECT_EQ(rgb_at(rgb, 196, 422), (Px{0x80, 0x80, 0x80}));
  EXPECT_EQ(rgb_at(rgb, 196, 423), (Px{0, 0, 0}));
  EXPECT_EQ(rgb_at(rgb, 10, 10), (Px{0x80, 0x80, 0x80}));
  EXPECT_EQ(f.provider.name(), "x11-getimage");
}

TEST(SnapshotProvider, FullScreenFitsTheViewportWithEvenSizesAndNoArrow) {
  Fixture f;
  f.displays.move_pointer(700, 500);
  auto frame = f.provider.next_frame(with_viewport(1000, 600), CaptureMode::full_screen(1));
  ASSERT_TRUE(frame) << frame.error();
  const auto& rgb = std::get<RgbFrame>(*frame);
  EXPECT_EQ(rgb.width % 2, 0u);
  EXPECT_EQ(rgb.height % 2, 0u);
  EXPECT_LE(rgb.width, 1000u);
  EXPECT_EQ(rgb.height, 600u);
  for (auto b : rgb.bytes) ASSERT_EQ(b, 0x80);
}

TEST(SnapshotProvider, WindowSlidesAlongTheEdges) {
  struct Case {
    std::pair<double, double> pointer;  // global points
    CaptureConfig config;
    std::uint32_t width, height;
    std::pair<std::uint32_t, std::uint32_t> probe, source;  // output pixel, source pixel it shows
  };
  const std::vector<Case> cases{
      {{1512, 0}, with_viewport(200, 100), 200, 100, {50, 50}, {50, 50}},           // top-left: origin 0
      {{2311, 599}, with_viewport(200, 100), 200, 100, {10, 10}, {610, 510}},       // bottom-right: S - V
      {{1900, 300}, with_viewport(2000, 2000), 800, 600, {400, 500}, {400, 500}},  // larger than the display
  };
  for (const auto& c : cases) {
    Fixture f;
    f.displays.move_pointer(c.pointer.first, c.pointer.second);
    auto frame = f.provider.next_frame(c.config, CaptureMode::locked(2));
    ASSERT_TRUE(frame) << frame.error();
    const auto& rgb = std::get<RgbFrame>(*frame);
    EXPECT_EQ(rgb.width, c.width);
    EXPECT_EQ(rgb.height, c.height);
    EXPECT_EQ(rgb_at(rgb, c.probe.first, c.probe.second), named(c.source.first, c.source.second));
  }
}

TEST(SnapshotProvider, ErrorsLeaveNothingBehind) {
  Fixture f;
  auto unknown = f.provider.next_frame(with_viewport(100, 100), CaptureMode::locked(99));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "ekran yakalama basarisiz");
  auto empty = f.provider.next_frame(with_viewport(0, 100), CaptureMode::locked(2));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "crop bolgesi bos");
  f.snapshots.images[2].bytes.resize(100);  // a source that returned too little
  auto shortened = f.provider.next_frame(with_viewport(100, 100), CaptureMode::locked(2));
  ASSERT_FALSE(shortened);
  EXPECT_EQ(shortened.error(), "ekran yakalama basarisiz");
}

}  // namespace
}  // namespace talvenor::capture
