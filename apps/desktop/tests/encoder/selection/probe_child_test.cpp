// The probe child: the real program in probe mode for every candidate, and
// the measuring steps in-process with encoders that misbehave.
#include "codec/registry.h"
#include "talvenor/built_path.h"
#include "encoder/selection/helper.h"
#include "encoder/selection/probe.h"
#include "encoder/selection/verdict.h"
#include "process.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace talvenor::encoder::selection {
namespace {

using namespace std::chrono_literals;
using measure::Step;
using codec::CodecFamily;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Seconds per candidate: the one test that runs the whole table for real.
TEST(ProbeChild, EveryCandidateIsMeasuredEndToEndAndUsable) {
  test::TempDir home;
  for (CodecFamily family : {CodecFamily::H264, CodecFamily::H265}) {
    for (const auto& c : candidates::table(family)) {
      const std::string name = std::string(codec::wire_name(family)) + " " + std::string(c.id);
      const auto r = test::run_process(TALVENOR_BIN, {"--encoder-probe", std::string(codec::wire_name(family)), std::string(c.id)},
                                       test::base_env(home.path()), 60s);
      ASSERT_EQ(r.exit_code, 0) << name << r.err;
      const auto lines = lines_of(r.out);
      std::vector<std::string> expected = {R"({"step":"open"})", R"({"step":"fidelity"})", R"({"step":"moving"})",
                                           R"({"step":"rebitrate"})", R"({"step":"capped_keyframe"})"};
      if (c.priority_aware) expected.push_back(R"({"step":"quality_cost"})");
      ASSERT_EQ(lines.size(), expected.size() + 1) << name << "\n" << r.out;
      EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), expected) << name;
      const auto parsed = helper::parse_line(lines.back());
      ASSERT_TRUE(parsed.has_value()) << lines.back();
      const auto& m = std::get<measure::Measure>(*parsed);
      EXPECT_EQ(lines.back(), measure::measure_line(m)) << "the measure line re-reads to the same text";
      const std::vector<Entry> entries = {{family, std::string(c.id), measure::Finished{m}}};
      const auto judged = verdict::judge(c.id, family, entries);
      // An encode that stalls past the rebitrate limit is judged on wall
      // time: a loaded machine may do that to any candidate. Nothing else
      // may keep one from being usable.
      const auto* unusable = std::get_if<verdict::Unusable>(&judged.verdict);
      const bool stalled_by_load = unusable != nullptr &&
                                   unusable->reason.kind == verdict::Reason::Kind::BitrateChangeStall &&
                                   m.rebitrate_max_ms > 1000;
      EXPECT_TRUE(std::holds_alternative<verdict::Usable>(judged.verdict) || stalled_by_load)
          << name << ": " << (unusable != nullptr ? unusable->reason.code() : "unavailable") << "\n"
          << lines.back();
      // Measured at the bitrate a share gives this encoder.
      EXPECT_EQ(m.target_kbps, codec::registry::for_family(family).desktop_bitrate_kbps(1280, 720, 60, m.hardware))
          << name;
      EXPECT_GE(m.moving_psnr_frames, 10u) << name;
      EXPECT_TRUE(m.moving_psnr_db.has_value()) << name;
      // How many sizes fit in the quality-cost step depends on the machine's load.
      if (!c.priority_aware) {
        EXPECT_TRUE(m.quality_cost.empty()) << name;
      }
    }
  }
}

TEST(ProbeChild, HevcWordProbesTheDirectH265AndBadArgumentsAreRefused) {
  EXPECT_EQ(helper::parse_args({"hevc", "x265"})->family, "h265");
  EXPECT_EQ(helper::parse_args({"h264", "x264", "extra"})->candidate, "x264");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"h264"}, {"jpeg", "x264"}, {"h264", "vtb"}, {"h264", "x265"}, {"H264", "x264"}}) {
    EXPECT_EQ(helper::parse_args(args), std::nullopt) << args.size();
  }
}

using encoder::EncodedFrame;
using encoder::EncodeResult;
using encoder::EncoderParams;
using encoder::FrameCodec;

// Encodes anything into one inter-coded NAL unit, never a keyframe.
class NoKeyframes final : public FrameCodec {
 public:
  EncodeResult encode(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, std::uint8_t) override {
    return EncodedFrame{{0, 0, 0, 1, 0x41, 0x9a, 0x00}, 0, false};
  }
  CodecFamily family() const override { return CodecFamily::H264; }
  void adjust_bitrate(std::uint32_t, std::uint64_t) override {}
};

std::vector<Step> steps_of(const candidates::Candidate& c, measure::Measure& m) {
  std::vector<Step> steps;
  m = probe::run(CodecFamily::H264, c, [&](Step s) { steps.push_back(s); });
  return steps;
}

TEST(ProbeSteps, EncoderThatCannotOpenOrNeverMakesAKeyframe) {
  measure::Measure m;
  const candidates::Candidate refusing{"refusing", "refusing", [](const EncoderParams&) -> std::unique_ptr<FrameCodec> {
                                         return nullptr;
                                       }};
  EXPECT_EQ(steps_of(refusing, m), std::vector<Step>{Step::Open});
  EXPECT_EQ(m, measure::Measure{});

  const candidates::Candidate stuck{"stuck", "stuck", [](const EncoderParams&) -> std::unique_ptr<FrameCodec> {
                                      return std::make_unique<NoKeyframes>();
                                    }};
  EXPECT_EQ(steps_of(stuck, m), (std::vector<Step>{Step::Open, Step::Fidelity}));
  EXPECT_TRUE(m.opened);
  ASSERT_TRUE(m.failed.has_value());
  EXPECT_EQ(m.failed->step, Step::Fidelity);
  EXPECT_EQ(m.failed->error, "12 karede tam kare cikmadi");
  EXPECT_EQ(m.fidelity_psnr_db, std::nullopt);
  // A software encoder's share rate for 1280x720, not the hardware target.
  EXPECT_EQ(m.target_kbps, codec::registry::for_family(CodecFamily::H264).desktop_bitrate_kbps(1280, 720, 60, false));
  EXPECT_LT(m.target_kbps, 4000u);
}

TEST(ProbeSteps, PsnrAndDecoderChecks) {
  probe::LumaPlane plane{std::vector<std::uint8_t>(16 * 4, 100), 16, 4, 16};
  const std::vector<std::uint8_t> same(16 * 4, 100);
  EXPECT_EQ(probe::plane_psnr(plane, same, 16, 4), 99.0f);
  std::vector<std::uint8_t> off(16 * 4, 101);
  EXPECT_NEAR(probe::plane_psnr(plane, off, 16, 4), 48.13f, 0.01f);
  EXPECT_EQ(probe::plane_psnr(plane, std::span(off).first(10), 16, 4), 0.0f);
  const auto broken = probe::decode_keyframe(CodecFamily::H264, std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 0xff, 0x00});
  EXPECT_FALSE(broken.has_value());
  // Full-range gray maps onto limited-range luma.
  const std::vector<std::uint8_t> bgra = {0, 0, 0, 255, 255, 255, 255, 255};
  EXPECT_EQ(probe::expected_luma(bgra, 2, 1), (std::vector<std::uint8_t>{16, 235}));
}

TEST(ProbeContent, DetailBlocksFollowTheKnobAndScroll) {
  const auto block_width = [](const std::vector<std::uint8_t>& f) {
    std::uint32_t x = 1;
    while (x < 64 && f[x * 4] == f[0]) ++x;
    return x;
  };
  // A run of equal neighbours can be longer than one block; the blocks of the
  // first row are at least the size asked for and start where they should.
  const auto a = probe::detail_frame_with(64, 64, 0, 16);
  EXPECT_GE(block_width(a), 16u);
  EXPECT_EQ(block_width(a) % 16, 0u);
  ::setenv("TALVENOR_PROBE_BLOCK", "16", 1);
  EXPECT_EQ(probe::detail_frame(64, 64, 0), a);
  ::setenv("TALVENOR_PROBE_BLOCK", "3", 1);
  EXPECT_EQ(probe::detail_frame(64, 64, 0), probe::detail_frame_with(64, 64, 0, 2));
  ::unsetenv("TALVENOR_PROBE_BLOCK");
  // Index 1 shows the rows 8 further down.
  const auto base = probe::detail_frame_with(64, 64, 0, 2);
  const auto moved = probe::detail_frame_with(64, 64, 1, 2);
  EXPECT_TRUE(std::equal(moved.begin(), moved.begin() + 64 * 4 * 56, base.begin() + 64 * 4 * 8));
  const auto blocks = probe::blocks_frame(33, 1);
  EXPECT_EQ(blocks[0], blocks[31 * 4]);
  EXPECT_EQ(blocks[3], 255);
}

TEST(ProbeContent, ImageIsPngOrJpegOnly) {
  test::TempDir dir;
  const auto png = dir.path() / "probe.png";
  std::vector<std::uint8_t> gray(8 * 4);
  for (std::size_t i = 0; i < gray.size(); ++i) gray[i] = static_cast<std::uint8_t>(i * 7);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 8;
  image.height = 4;
  image.format = PNG_FORMAT_GRAY;
  ASSERT_TRUE(png_image_write_to_file(&image, png.c_str(), 0, gray.data(), 0, nullptr));
  const auto loaded = probe::probe_image::load(png.string(), 3);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->pixels, gray);
  EXPECT_EQ(loaded->x, 3u);
  // Column x of the frame shows image column x + 3.
  const auto frame = loaded->scrolled(2, 1, 0);
  EXPECT_EQ(frame[0], gray[3]);
  EXPECT_EQ(frame[4], gray[4]);
  { std::ofstream(dir.path() / "probe.bmp") << "BM not an image we read"; }
  EXPECT_EQ(probe::probe_image::load((dir.path() / "probe.bmp").string(), 0), std::nullopt);
}

}  // namespace
}  // namespace talvenor::encoder::selection
