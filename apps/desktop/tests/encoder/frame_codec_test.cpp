#include "encoder/frame_codec.h"

#include <gtest/gtest.h>

namespace talvenor::encoder {
namespace {

// Only the two required operations; everything else is the interface's default.
class RecordingCodec final : public FrameCodec {
 public:
  explicit RecordingCodec(CodecFamily family) : family_(family) {}
  EncodeResult encode(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                      std::uint8_t) override {
    last_rgb.assign(rgb.begin(), rgb.end());
    last_size = {width, height};
    return EncodedFrame{{1, 2, 3}, 0, true};
  }
  CodecFamily family() const override { return family_; }
  void adjust_bitrate(std::uint32_t, std::uint64_t) override {}

  std::vector<std::uint8_t> last_rgb;
  std::pair<std::uint32_t, std::uint32_t> last_size;

 private:
  CodecFamily family_;
};

TEST(FrameCodec, DefaultBgraDropsAlphaAndRowPadding) {
  RecordingCodec codec(CodecFamily::Jpeg);
  // 2x2 pixels, rows of 12 bytes (4 bytes of padding each); the last row may stop after its pixels.
  const std::vector<std::uint8_t> bgra = {
      1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE, 0xEE, 0xEE,  //
      9, 10, 11, 12, 13, 14, 15, 16,
  };
  for (const bool repeat : {false, true}) {
    codec.last_rgb.clear();
    const auto result = repeat ? codec.encode_bgra_repeat(bgra, 2, 2, 12, 100) : codec.encode_bgra(bgra, 2, 2, 12, 100);
    ASSERT_TRUE(result);
    EXPECT_EQ(codec.last_rgb, (std::vector<std::uint8_t>{3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13}));
    EXPECT_EQ(codec.last_size, std::make_pair(2u, 2u));
  }
}

TEST(FrameCodec, Defaults) {
  RecordingCodec codec(CodecFamily::H265);
  const std::vector<std::uint8_t> plane(16, 0);
  EXPECT_EQ(codec.encode_nv12(plane, plane, 4, 4, 4, 4, 100).error(), "NV12 encode desteklenmiyor");
  EXPECT_EQ(codec.encode_nv12_repeat(plane, plane, 4, 4, 4, 4, 100).error(), "NV12 encode desteklenmiyor");
  EXPECT_EQ(codec.reconfigure(640, 480).error(), "reconfigure desteklenmiyor");
  EXPECT_EQ(codec.name(), "h265");
  EXPECT_EQ(RecordingCodec(CodecFamily::Jpeg).name(), "jpeg");
  EXPECT_FALSE(codec.cpu_input());
  EXPECT_FALSE(codec.gpu_input_luid());
  EXPECT_FALSE(codec.is_hardware_encoder());
  EXPECT_FALSE(codec.can_reconfigure());
  EXPECT_FALSE(codec.take_pending_frame());
  EXPECT_FALSE(codec.learned_bitrate_ratio());
  EXPECT_FALSE(codec.current_frame_params());
}

}  // namespace
}  // namespace talvenor::encoder
