// The measured steps of one probe child, in order: open, fidelity, moving,
// rebitrate, capped keyframe and, for quality-aware candidates, quality cost.
#include "encoder/selection/probe.h"

#include "codec/descriptor.h"
#include "codec/registry.h"
#include "encoder/adaptive.h"
#include "talvenor/log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>

TLOG_TARGET("talvenor_desktop::encoder::selection::probe");

namespace talvenor::encoder::selection::probe {

namespace {

using encoder::EncodedFrame;
using encoder::EncoderParams;
using encoder::FrameCodec;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr std::uint32_t kCappedWidth = 680;
constexpr std::uint32_t kCappedHeight = 1200;
constexpr std::uint8_t kFps = 60;

// Whole milliseconds, truncated, so 3.9 ms gives 3. Zero or negative durations give 0 and anything
// beyond 32 bits stays at the maximum instead of wrapping.
std::uint32_t millis(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return 0;
  return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(ms);
}

// Settings shared by the codecs the probe opens; callers vary only family, size, bitrate, priority
// and the mobile flag. The gop is computed for kFps, the rate that Pacing and the kbps formulas
// below also assume, so these have to change together.
EncoderParams base_params(CodecFamily family, std::uint32_t width, std::uint32_t height, std::uint32_t kbps,
                          std::uint8_t priority, bool mobile) {
  const auto& descriptor = codec::registry::for_family(family);
  EncoderParams p;
  p.start_ratio = adaptive::startup_ratio_default();
  p.width = width;
  p.height = height;
  p.bitrate_kbps = kbps;
  p.gop = descriptor.gop(kFps);
  p.fps = kFps;
  p.quality = 100;
  p.backend = preferences::EncoderBackend::Auto;
  p.family = family;
  p.quality_mode = codec::QualityMode::Balanced;
  p.priority = priority;
  p.mobile = mobile;
  p.idr_cadence = idr_cadence::IdrCadence::Periodic;
  p.low_latency = false;
  return p;
}

// At the bitrate a share gives this encoder, which depends on whether it
// turned out to be a hardware one.
EncoderParams desktop_params(CodecFamily family, bool hardware, std::uint32_t width, std::uint32_t height,
                             std::uint8_t priority) {
  const auto& descriptor = codec::registry::for_family(family);
  return base_params(family, width, height, descriptor.desktop_bitrate_kbps(width, height, kFps, hardware), priority,
                     false);
}

struct Timed {
  std::vector<EncodedFrame> frames;
  std::uint32_t ms = 0;
};

// Encodes one tightly packed BGRA frame (stride is width * 4). The time covers the encode_bgra
// call alone: it is taken before the result is checked and before pending frames are drained.
std::expected<Timed, std::string> encode_timed(FrameCodec& codec, std::span<const std::uint8_t> bgra,
                                               std::uint32_t width, std::uint32_t height) {
  const auto start = Clock::now();
  auto frame = codec.encode_bgra(bgra, width, height, width * 4, 100);
  Timed out;
  out.ms = millis(Clock::now() - start);
  if (!frame) return std::unexpected(std::move(frame.error()));
  // The returned frame goes first and the drained ones follow in the order the codec hands them
  // over; the moving step feeds its decoder in this same order.
  out.frames.push_back(std::move(*frame));
  while (auto pending = codec.take_pending_frame()) out.frames.push_back(std::move(*pending));
  return out;
}

std::size_t bytes_of(const Timed& t) {
  std::size_t n = 0;
  for (const auto& f : t.frames) n += f.data.size();
  return n;
}

// Requests a keyframe once, then encodes the same picture up to 12 times, because a codec with
// delay may return empty or earlier frames first. The first non-empty keyframe wins and anything
// drained after it is dropped. An encode error ends the search at once.
std::expected<std::vector<std::uint8_t>, std::string> first_keyframe(FrameCodec& codec,
                                                                     std::span<const std::uint8_t> bgra,
                                                                     std::uint32_t width, std::uint32_t height,
                                                                     Pacing& pacing) {
  constexpr int kTries = 12;
  codec.set_force_keyframe();
  for (int i = 0; i < kTries; ++i) {
    pacing.wait();
    auto timed = encode_timed(codec, bgra, width, height);
    if (!timed) return std::unexpected(std::move(timed.error()));
    for (auto& f : timed->frames) {
      if (f.keyframe && !f.data.empty()) return std::move(f.data);
    }
  }
  return std::unexpected(fmt::format("{} karede tam kare cikmadi", kTries));
}

std::uint32_t saturate(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

// Shuts the codec down before destroying it and leaves the pointer null, so a second call does
// nothing. Callers release one codec before creating the next, which keeps a single encoder open
// at a time.
void release(std::unique_ptr<FrameCodec>& codec) {
  if (!codec) return;
  codec->shutdown();
  codec.reset();
}

// Steps fidelity to rebitrate on the opened 1280x720 codec; false when one failed.
bool desktop_steps(CodecFamily family, FrameCodec& codec, measure::Measure& m, const StepCallback& on_step) {
  using measure::Step;
  const auto fail = [&](Step step, std::string error) {
    m.failed = measure::StepFailure{step, std::move(error)};
    return false;
  };
  // One pacer serves all three steps. Time spent decoding or scoring between encodes counts
  // towards the interval, so it shortens the next wait rather than adding to it.
  Pacing pacing;
  pacing.restart();

  on_step(Step::Fidelity);
  {
    const auto source = blocks_frame(kWidth, kHeight);
    auto keyframe = first_keyframe(codec, source, kWidth, kHeight, pacing);
    if (!keyframe) return fail(Step::Fidelity, std::move(keyframe.error()));
    m.fidelity_keyframe_bytes = saturate(keyframe->size());
    // The strict decoder is used here, so a keyframe that decodes with errors fails the step
    // instead of only lowering its PSNR.
    auto plane = decode_keyframe(family, *keyframe);
    if (!plane) return fail(Step::Fidelity, std::move(plane.error()));
    m.fidelity_psnr_db = plane_psnr(*plane, expected_luma(source, kWidth, kHeight), kWidth, kHeight);
  }

  on_step(Step::Moving);
  {
    // A decoder that cannot be opened does not fail this step. MovingQuality then collects no
    // samples, moving_psnr_db stays empty, and timing and bitrate are still measured.
    auto decoder = open_decoder(family, false);
    MovingQuality quality(decoder ? std::move(*decoder) : DecoderPtr{}, kWidth, kHeight);
    codec.set_force_keyframe();
    std::uint32_t max_ms = 0;
    std::uint64_t sum_ms = 0;
    std::uint64_t bytes = 0;
    for (std::uint32_t i = 0; i < 90; ++i) {
      const auto source = content_frame(kWidth, kHeight, i);
      // The source has to be queued before its encode, since the packet may come back from that
      // very call and is compared with the queued sources.
      quality.push_source(source);
      pacing.wait();
      auto timed = encode_timed(codec, source, kWidth, kHeight);
      if (!timed) return fail(Step::Moving, std::move(timed.error()));
      max_ms = std::max(max_ms, timed->ms);
      sum_ms += timed->ms;
      if (i >= 45) bytes += bytes_of(*timed);
      for (const auto& f : timed->frames) quality.push_packet(f.data, f.keyframe);
    }
    m.encode_max_ms = max_ms;
    m.encode_avg_ms = static_cast<float>(static_cast<double>(sum_ms) / 90.0);
    // Only frames 45 to 89 count, which leaves out the forced keyframe and the rate control's
    // settling. 45 frames at 60 fps last 0.75 s, so kbps = bytes * 8 * 60 / 45 / 1000. With 12500
    // bytes per frame that is 562500 * 480 / 45000 = 6000.
    m.moving_kbps = saturate(bytes * 480 / 45000);
    const auto& samples = quality.samples();
    const std::size_t n = samples.size();
    m.moving_psnr_frames = saturate(n);
    // Averages the later half and needs at least 10 samples. With n = 11 it takes indices 5 to 10,
    // six samples, which matches the divisor n - n / 2.
    if (n >= 10) {
      double sum = 0;
      for (std::size_t k = n / 2; k < n; ++k) sum += samples[k];
      m.moving_psnr_db = static_cast<float>(sum / static_cast<double>(n - n / 2));
    }
  }

  on_step(Step::Rebitrate);
  {
    // Switches the open codec to MinLatency for 20 frames and back to Balanced for 20 more,
    // keeping the slowest encode of the 40. Time spent inside set_quality_mode is not counted,
    // only what the switch costs the encodes after it.
    codec.set_quality_mode(codec::QualityMode::MinLatency);
    std::uint32_t max_ms = 0;
    const auto run = [&](std::uint32_t first) -> std::expected<void, std::string> {
      for (std::uint32_t i = first; i < first + 20; ++i) {
        const auto source = content_frame(kWidth, kHeight, i);
        pacing.wait();
        auto timed = encode_timed(codec, source, kWidth, kHeight);
        if (!timed) return std::unexpected(std::move(timed.error()));
        max_ms = std::max(max_ms, timed->ms);
      }
      return {};
    };
    if (auto r = run(1000); !r) return fail(Step::Rebitrate, std::move(r.error()));
    codec.set_quality_mode(codec::QualityMode::Balanced);
    if (auto r = run(1100); !r) return fail(Step::Rebitrate, std::move(r.error()));
    m.rebitrate_max_ms = max_ms;
  }
  return true;
}

// Opens a second codec of the same candidate at the portrait size with the mobile flag set.
// Problems are written to m.failed, which run checks afterwards; fields already filled in stay.
void capped_step(CodecFamily family, const candidates::Candidate& candidate, measure::Measure& m,
                 const StepCallback& on_step) {
  using measure::Step;
  on_step(Step::CappedKeyframe);
  const auto& descriptor = codec::registry::for_family(family);
  const std::uint32_t table_kbps = descriptor.bitrate_kbps(kCappedWidth, kCappedHeight, kFps);
  auto params = base_params(family, kCappedWidth, kCappedHeight, table_kbps, 2, true);
  auto codec = candidate.create(params);
  if (!codec) {
    m.failed = measure::StepFailure{Step::CappedKeyframe, "mobil sinifta acilamadi"};
    return;
  }
  m.capped_table_kbps = table_kbps;
  Pacing pacing;
  pacing.restart();
  const auto source = content_frame(kCappedWidth, kCappedHeight, 0);
  auto keyframe = first_keyframe(*codec, source, kCappedWidth, kCappedHeight, pacing);
  if (!keyframe) {
    m.failed = measure::StepFailure{Step::CappedKeyframe, std::move(keyframe.error())};
    release(codec);
    return;
  }
  const std::uint32_t keyframe_bytes = saturate(keyframe->size());
  // An undecodable keyframe is a result here, not a failure: it is stored as false and the step
  // goes on to the bitrate.
  const bool decodes = decode_keyframe(family, *keyframe).has_value();
  m.capped_keyframe_bytes = keyframe_bytes;
  m.capped_keyframe_decodes = decodes;
  std::uint64_t bytes = 0;
  for (std::uint32_t i = 1; i <= 60; ++i) {
    const auto frame = content_frame(kCappedWidth, kCappedHeight, i);
    pacing.wait();
    auto timed = encode_timed(*codec, frame, kCappedWidth, kCappedHeight);
    if (!timed) {
      m.failed = measure::StepFailure{Step::CappedKeyframe, std::move(timed.error())};
      release(codec);
      return;
    }
    if (i > 30) bytes += bytes_of(*timed);
  }
  // Frames 31 to 60 count, half a second at 60 fps: 30 frames of 5000 bytes give 150000 * 480 /
  // 30000 = 2400 kbps.
  m.capped_moving_kbps = saturate(bytes * 480 / 30000);
  release(codec);
}

// Average time per frame at one size, encoding without pacing. The deadline is shared by all
// sizes, so a slow one can use up the time of those after it, which then return an error before
// opening a codec.
std::expected<priority::CostPoint, std::string> cost_point(CodecFamily family, const candidates::Candidate& candidate,
                                                           bool hardware, std::uint32_t width, std::uint32_t height,
                                                           Clock::time_point deadline) {
  if (Clock::now() >= deadline) return std::unexpected(std::string("adimin sure siniri doldu"));
  auto codec = candidate.create(desktop_params(family, hardware, width, height, 1));
  if (!codec) return std::unexpected(std::string("kalite onceligiyle acilamadi"));
  std::vector<std::vector<std::uint8_t>> frames;
  // The pictures are built before the clock matters, so generating content does not count as
  // encoding time.
  for (std::uint32_t i = 0; i < 4; ++i) frames.push_back(content_frame(width, height, i));
  auto start = Clock::now();
  codec->set_force_keyframe();
  for (std::uint32_t j = 0; j < 150; ++j) {
    // The first 110 frames are warm-up. The clock restarts here and covers frames 110 to 149,
    // hence the division by 40 below: 200 ms in total gives 5 ms per frame.
    if (j == 110) start = Clock::now();
    if (Clock::now() >= deadline) {
      release(codec);
      return std::unexpected(fmt::format("adimin sure siniri {}. karede doldu", j));
    }
    auto timed = encode_timed(*codec, frames[j % 4], width, height);
    if (!timed) {
      release(codec);
      return std::unexpected(std::move(timed.error()));
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  release(codec);
  return priority::CostPoint{width, height, static_cast<float>(ms / 40.0)};
}

}  // namespace

void Pacing::wait() {
  const auto now = Clock::now();
  if (due_ > now) std::this_thread::sleep_until(due_);
  // Due at 100 ms and called at 90, it sleeps to 100 and the next slot is 116.666. Called at 130
  // it returns at once and the next slot is 146.666; adding to the old due time instead would let
  // the following frames run back to back.
  due_ = std::max(due_, now) + kInterval;
}

measure::Measure run(CodecFamily family, const candidates::Candidate& candidate, const StepCallback& on_step) {
  using measure::Step;
  measure::Measure m;
  // Each step is reported before its work starts, so if the child dies the last step reported is
  // the one it was in.
  on_step(Step::Open);
  auto params = desktop_params(family, candidate.kind != 3, kWidth, kHeight, 2);
  auto opening = Clock::now();
  auto codec = candidate.create ? candidate.create(params) : nullptr;
  // A candidate that does not open gives a default Measure: opened is false and failed stays
  // empty, which keeps this apart from a step that failed later.
  if (!codec) return measure::Measure{};
  m.hardware = codec->is_hardware_encoder();
  // The first bitrate rests on a guess from the candidate's kind. If the opened codec turns out
  // different and that changes the bitrate, it is closed and opened again with the right one, and
  // open_ms then covers only the second opening.
  if (const auto share = desktop_params(family, m.hardware, kWidth, kHeight, 2); share.bitrate_kbps != params.bitrate_kbps) {
    release(codec);
    params = share;
    opening = Clock::now();
    codec = candidate.create(params);
    if (!codec) return measure::Measure{};
  }
  m.open_ms = millis(Clock::now() - opening);
  m.opened = true;
  m.gpu_input = false;
  m.target_kbps = params.bitrate_kbps;

  const bool ok = desktop_steps(family, *codec, m, on_step);
  release(codec);
  if (!ok) return m;

  capped_step(family, candidate, m, on_step);
  // The cost step runs only for priority-aware candidates whose earlier steps all passed.
  if (m.failed || !candidate.priority_aware) return m;

  on_step(Step::QualityCost);
  const auto deadline = Clock::now() + std::chrono::seconds(9);
  constexpr std::pair<std::uint32_t, std::uint32_t> kSizes[] = {{1920, 1080}, {2560, 1440}, {3840, 2160}};
  for (const auto& [w, h] : kSizes) {
    auto point = cost_point(family, candidate, m.hardware, w, h, deadline);
    // A missing size is logged and skipped without setting failed, so quality_cost may hold fewer
    // points than kSizes, or none.
    if (!point) {
      LOG_WARN("[Secim] kalite oncelikli sure olculemedi ({}x{}): {}", w, h, point.error());
      continue;
    }
    m.quality_cost.push_back(*point);
  }
  return m;
}

}  // namespace talvenor::encoder::selection::probe
