#include "screen_engine/capture_thread/crop.h"

#include "fake_codec.h"
#include "screen_engine/host_cursor.h"
#include "screen_engine/mobile_touch.h"
#include "screen_engine/state.h"
#include "talvenor/log/testing.h"

#include <gtest/gtest.h>

namespace talvenor::screen_engine::capture_thread {
namespace {

// Pixel (x, y) holds B = x, G = y, R = 7, A = 255.
std::vector<std::uint8_t> gradient(std::uint32_t w, std::uint32_t h, std::uint32_t stride) {
  std::vector<std::uint8_t> px(std::size_t(stride) * h, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = px.data() + std::size_t(y) * stride + x * 4;
      p[0] = std::uint8_t(x);
      p[1] = std::uint8_t(y);
      p[2] = 7;
      p[3] = 255;
    }
  }
  return px;
}

CursorLocus at(double x, double y) { return {x, y, 200, 100, 1}; }

class CropTest : public ::testing::Test {
 protected:
  void SetUp() override { CROP_LOG_BUDGET = 0; }
  State state;  // no host cursor shape until a test publishes one
  mobile_touch::Registry touch;  // no client: windows centre on the cursor
};

TEST_F(CropTest, WindowIsTheViewportCentredOnTheCursorAndNeverLargerThanTheFrame) {
  struct Case {
    std::uint32_t vw, vh;
    std::optional<CursorLocus> cursor;
    CropWindow want;
  };
  const Case cases[] = {
      {50, 20, at(100, 50), {75, 40, 50, 20}},
      {50, 20, at(0, 0), {0, 0, 50, 20}},           // clamped at the top-left
      {50, 20, at(199, 99), {150, 80, 50, 20}},     // and at the bottom-right
      {400, 300, at(120, 60), {0, 0, 200, 100}},    // a viewport larger than the frame
  };
  for (const auto& c : cases) {
    EXPECT_EQ(viewport_crop_region(touch, 200, 100, c.vw, c.vh, c.cursor), c.want) << c.vw << "x" << c.vh;
  }
}

TEST_F(CropTest, CutCopiesTheWindowRowsAndNothingBeyondTheSource) {
  const std::uint32_t w = 200, h = 100, stride = 832;
  const auto px = gradient(w, h, stride);
  const auto cut = crop_bgra_viewport(touch, px, w, h, stride, 50, 20, at(100, 50));
  ASSERT_EQ(cut.width, 50u);
  ASSERT_EQ(cut.height, 20u);
  ASSERT_EQ(cut.stride, 200u);
  ASSERT_EQ(cut.bytes.size(), 200u * 20);
  EXPECT_EQ(cut.bytes[0], 75);                       // x of the window's first pixel
  EXPECT_EQ(cut.bytes[1], 40);                       // y
  EXPECT_EQ(cut.bytes[19 * 200 + 49 * 4], 124);      // last pixel's x
  EXPECT_EQ(cut.bytes[19 * 200 + 49 * 4 + 1], 59);   // and y

  // A source shorter than its rows: only whole rows inside it are copied, the height stays.
  const std::span<const std::uint8_t> short_src(px.data(), std::size_t(stride) * 45 + 10);
  const auto partial = crop_bgra_viewport(touch, short_src, w, h, stride, 50, 20, at(100, 50));
  EXPECT_EQ(partial.height, 20u);
  EXPECT_EQ(partial.bytes.size(), 200u * 5) << "rows 40..44 lie inside the bytes";
}

TEST_F(CropTest, KesitLinesFollowTheCursorAndTheBudget) {
  log::testing::CaptureLogs logs;
  CROP_LOG_BUDGET = 3;
  viewport_crop_region(touch, 200, 100, 50, 20, at(10, 10));
  viewport_crop_region(touch, 200, 100, 50, 20, at(10, 10));  // same position: no line, no unit
  viewport_crop_region(touch, 200, 100, 50, 20, at(11, 10));
  EXPECT_EQ(logs.count("[Kesit] kare_imlec=("), 2u);
  EXPECT_EQ(CROP_LOG_BUDGET.load(), 1);
  viewport_crop_region(touch, 200, 100, 50, 20, std::nullopt);
  viewport_crop_region(touch, 200, 100, 50, 20, std::nullopt);  // budget used up
  EXPECT_EQ(logs.count("[Kesit] kare_imlec=YOK"), 1u);
  EXPECT_EQ(CROP_LOG_BUDGET.load(), 0);
}

TEST_F(CropTest, HostCursorIsDrawnRelativeToTheWindowOnlyWithPositionAndShape) {
  std::vector<std::uint8_t> img(8 * 8 * 4, 0);
  composite_host_cursor(img, 8, 8, 32, std::pair{13.0, 12.0}, {10, 10});
  EXPECT_EQ(img, std::vector<std::uint8_t>(8 * 8 * 4, 0)) << "no shape published";

  auto shape = std::make_shared<host_cursor::CursorShape>();
  shape->width = shape->height = 1;
  shape->rgba = {255, 0, 0, 255};  // opaque red
  host_cursor::publish_shape(shape);
  composite_host_cursor(img, 8, 8, 32, std::nullopt, {10, 10});
  EXPECT_EQ(img, std::vector<std::uint8_t>(8 * 8 * 4, 0)) << "no position";

  composite_host_cursor(img, 8, 8, 32, std::pair{13.4, 11.5}, {10, 10});
  const auto* p = img.data() + 2 * 32 + 3 * 4;  // (13.4 - 10, 11.5 - 10) rounds to (3, 2)
  EXPECT_EQ(p[2], 255);
  EXPECT_EQ(p[3], 255);
}

TEST_F(CropTest, EncodeForEncoderCutsDrawsAndCachesOnlyOnSuccess) {
  auto record = std::make_shared<test::CodecRecord>();
  encoder::repeat::RepeatableCodec repeat(std::make_unique<test::FakeCodec>(codec::CodecFamily::H264, record));
  const auto px = gradient(200, 100, 800);
  auto shape = std::make_shared<host_cursor::CursorShape>();
  shape->width = shape->height = 1;
  shape->rgba = {0, 0, 255, 255};  // opaque blue
  host_cursor::publish_shape(shape);

  record->fail_script = {true};
  repeat.set_repeat_count(9);
  EXPECT_FALSE(
      encode_for_encoder(touch, repeat, px, 200, 100, 800, CropSize{50, 20}, 80, at(100, 50), std::pair{100.0, 50.0}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(repeat.cache()));
  EXPECT_EQ(repeat.repeat_count(), 9u);

  ASSERT_TRUE(
      encode_for_encoder(touch, repeat, px, 200, 100, 800, CropSize{50, 20}, 80, at(100, 50), std::pair{100.0, 50.0}));
  const auto& enc = record->encodes.back();
  EXPECT_EQ(enc.width, 50u);
  EXPECT_EQ(enc.stride, 200u);
  EXPECT_EQ(enc.quality, 80);
  const auto* cached = std::get_if<encoder::repeat::CachedBgra>(&repeat.cache());
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->width, 50u);
  EXPECT_EQ(repeat.repeat_count(), 0u);
  // The cursor at (100, 50) sits at (25, 10) of the window (origin 75, 40).
  const auto* c = cached->bytes.data() + 10 * 200 + 25 * 4;
  EXPECT_EQ(c[0], 255);
  EXPECT_EQ(c[2], 0);

  // Without a crop size the whole frame goes through, undrawn.
  ASSERT_TRUE(encode_for_encoder(touch, repeat, px, 200, 100, 800, std::nullopt, 100, at(100, 50), std::pair{100.0, 50.0}));
  EXPECT_EQ(record->encodes.back().width, 200u);
  cached = std::get_if<encoder::repeat::CachedBgra>(&repeat.cache());
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->bytes[50 * 800 + 100 * 4], 100) << "the frame itself is not drawn on";
}

// A window as large as the frame is the frame: it is encoded in place (its
// stride shows it), unless the cursor has to be drawn into a copy.
TEST_F(CropTest, AWholeFrameWindowIsEncodedInPlaceUnlessTheCursorIsDrawn) {
  auto shape = std::make_shared<host_cursor::CursorShape>();
  shape->width = shape->height = 1;
  shape->rgba = {0, 0, 255, 255};
  host_cursor::publish_shape(shape);
  const auto px = gradient(200, 100, 832);  // rows padded past the width
  struct Case {
    CropSize crop;
    std::optional<std::pair<double, double>> overlay;
    bool cut;
  };
  for (const auto& c : {Case{{200, 100}, std::nullopt, false}, Case{{400, 300}, std::nullopt, false},
                        Case{{200, 100}, std::pair{100.0, 50.0}, true}, Case{{199, 100}, std::nullopt, true}}) {
    auto record = std::make_shared<test::CodecRecord>();
    encoder::repeat::RepeatableCodec repeat(std::make_unique<test::FakeCodec>(codec::CodecFamily::Jpeg, record));
    BgraImage scratch;
    EXPECT_EQ(cut_for_encoder(touch, scratch, px, 200, 100, 832, c.crop, at(100, 50), c.overlay), c.cut)
        << c.crop.width << "x" << c.crop.height;
    ASSERT_TRUE(encode_for_encoder(touch, repeat, px, 200, 100, 832, c.crop, 80, at(100, 50), c.overlay));
    EXPECT_EQ(record->encodes.back().stride, c.cut ? c.crop.width * 4 : 832u);
    if (c.overlay) {
      const auto* cached = std::get_if<encoder::repeat::CachedBgra>(&repeat.cache());
      ASSERT_NE(cached, nullptr);
      EXPECT_EQ(cached->bytes[50 * 800 + 100 * 4], 255) << "the cursor is drawn into the copy";
      EXPECT_EQ(px[50 * 832 + 100 * 4], 100) << "never into the frame";
    }
  }
}

}  // namespace
}  // namespace talvenor::screen_engine::capture_thread
