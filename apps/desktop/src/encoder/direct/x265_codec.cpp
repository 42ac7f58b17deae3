/*
 * Encodes pictures to H.265 with libx265, taking planes from converter_ and handing back one
 * access unit per call. A session keeps the size and rate it was opened with, so each change of
 * either replaces the whole session. New rates are parked in pending_bps_ by request_bitrate, and
 * encode_planes picks them up just before the next requested keyframe. Size changes take effect at
 * once through resize_if_needed or reconfigure.
 */
#include "encoder/direct/x265_codec.h"

#include "encoder/policy.h"
#include "talvenor/log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

extern "C" {
#include <x265.h>
}

TLOG_TARGET("talvenor_desktop::encoder::x265");

namespace talvenor::encoder::direct::x265_codec {

namespace {

constexpr std::uint32_t kCapBps = 30000000;
constexpr std::uint32_t kFloorBps = 2000000;

// Speed first takes the fastest preset; quality first one step slower.
const char* preset_for(bool quality_first, QualityMode mode) {
  return quality_first || mode == QualityMode::MaxQuality ? "superfast" : "ultrafast";
}

// Converting a double outside the target range is undefined in C++, so the edges are handled
// first. The negated test also catches NaN. A value of 5000000000 becomes 4294967295, and a
// negative one becomes 0.
std::uint32_t truncate_bps(double x) {
  if (!(x > 0)) return 0;
  if (x >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(x);
}

}  // namespace

adaptive::ModeTable h265_modes() {
  return {{adaptive::ModeEntry{1.5, 0.5, 300}, {1.0, 0.3, 120}, {0.5, 0.2, 30}}};
}

// One open x265 encoder with its parameters and its reusable picture, all three owned by this
// class.
class X265Session {
 public:
  // Each library object is stored in the session as soon as it exists, so an early return frees
  // exactly what was allocated so far.
  static std::expected<std::unique_ptr<X265Session>, std::string> open(std::uint32_t width, std::uint32_t height,
                                                                       std::uint8_t fps, std::uint32_t bps,
                                                                       std::uint32_t max_keyframe_interval,
                                                                       bool quality_first, QualityMode mode,
                                                                       std::optional<std::int32_t> min_qp) {
    // Sides must be even for 4:2:0 chroma and at least 16 pixels long: 16x16 passes, 14x720 and
    // 1281x720 do not.
    if (width < 16 || height < 16 || width % 2 != 0 || height % 2 != 0) {
      return std::unexpected(fmt::format("HEVC encoder hatasi: boyut {}x{} desteklenmiyor", width, height));
    }
    auto s = std::unique_ptr<X265Session>(new X265Session());
    s->param_ = x265_param_alloc();
    if (s->param_ == nullptr) return std::unexpected(std::string("HEVC encoder hatasi: parametre"));
    x265_param* p = s->param_;
    // Writes every field, so it must run before the overrides below.
    if (x265_param_default_preset(p, preset_for(quality_first, mode), "zerolatency") < 0) {
      return std::unexpected(std::string("HEVC encoder hatasi: preset"));
    }
    p->logLevel = X265_LOG_NONE;
    p->sourceWidth = static_cast<int>(width);
    p->sourceHeight = static_cast<int>(height);
    p->internalCsp = X265_CSP_I420;
    // At least 1, so that a frame rate of 0 does not reach rate control.
    p->fpsNum = std::max<std::uint8_t>(fps, 1);
    p->fpsDenom = 1;
    // Frame threads, B-frames and lookahead would each make the library hold pictures back. With
    // all of them off, a picture comes out of the call that put it in.
    p->frameNumThreads = 1;
    p->maxSlices = 1;
    p->bframes = 0;
    p->lookaheadDepth = 0;
    // Keyframes only when asked for, and every one of them a real IDR.
    p->keyframeMax = max_keyframe_interval == 0 || max_keyframe_interval > INT_MAX
                         ? -1
                         : static_cast<int>(max_keyframe_interval);
    p->keyframeMin = 1;
    p->bOpenGOP = 0;
    p->scenecutThreshold = 0;
    // Parameter sets are repeated at each keyframe, so a decoder can join there.
    p->bRepeatHeaders = 1;
    p->bAnnexB = 1;
    p->bEmitInfoSEI = 0;
    p->bEnableTemporalSubLayers = 0;
    p->rc.rateControlMode = X265_RC_ABR;
    // A fixed level: the library refuses rate changes that would change it.
    p->levelIdc = 51;
    if (min_qp) p->rc.qpMin = *min_qp;
    // Must come before the encoder opens, which is when the rate is read.
    s->set_rate(bps);
    // Applied after all other settings, since it checks and restricts them.
    if (x265_param_apply_profile(p, "main") < 0) return std::unexpected(std::string("HEVC encoder hatasi: profil"));
    s->encoder_ = x265_encoder_open(p);
    if (s->encoder_ == nullptr) return std::unexpected(std::string("HEVC encoder hatasi: acilamadi"));
    // Allocated once and reused for each picture; encode only refreshes the planes and the fields
    // that belong to one picture.
    s->picture_ = x265_picture_alloc();
    x265_picture_init(p, s->picture_);
    s->width_ = width;
    s->height_ = height;
    return s;
  }

  // Any of the three may still be null when open gave up early.
  ~X265Session() {
    if (picture_ != nullptr) x265_picture_free(picture_);
    if (encoder_ != nullptr) x265_encoder_close(encoder_);
    if (param_ != nullptr) x265_param_free(param_);
  }

  // Called only while opening. The library counts in kbit/s: 8000000 becomes 8000, and rates below
  // 1000 bit/s are raised to 1, because a VBV value of 0 would switch the cap off.
  void set_rate(std::uint32_t bps) {
    const int kbps = static_cast<int>(std::max<std::uint32_t>(bps / 1000, 1));
    param_->rc.bitrate = kbps;
    // A one-second rate cap keeps single frames from bursting past the link.
    param_->rc.vbvMaxBitrate = kbps;
    param_->rc.vbvBufferSize = kbps;
    bitrate_bps_ = bps;
  }

  // Points the reused picture at the converter's planes without copying them, so they must stay
  // unchanged until the library call returns. The rewrite flag is only passed on to
  // append_h265_units.
  EncodeResult encode(processors::i420::I420Converter& planes, std::int64_t pts, bool keyframe, bool rewrite) {
    for (int i = 0; i < 3; ++i) {
      picture_->planes[i] = planes.plane(i);
      picture_->stride[i] = planes.stride(i);
    }
    picture_->bitDepth = 8;
    picture_->colorSpace = X265_CSP_I420;
    picture_->pts = pts;
    picture_->sliceType = keyframe ? X265_TYPE_IDR : X265_TYPE_AUTO;
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    // The last argument would receive the reconstructed picture, which is not needed here.
    const int got = x265_encoder_encode(encoder_, &nals, &count, picture_, nullptr);
    if (got < 0) return std::unexpected(fmt::format("HEVC encode hatasi: {}", got));
    // A result of 0 means that the picture is still inside the encoder; with the settings of open
    // that is treated as a failure.
    if (got == 0 || count == 0) return std::unexpected(std::string("HEVC encoder output bos"));

    encoder::EncodedFrame frame;
    for (std::uint32_t i = 0; i < count; ++i) {
      // The payload belongs to the encoder until its next call, so each unit is taken over now.
      append_h265_units(frame, std::span<const std::uint8_t>(nals[i].payload, nals[i].sizeBytes), rewrite);
    }
    return frame;
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t bitrate_bps() const { return bitrate_bps_; }

 private:
  X265Session() = default;

  x265_param* param_ = nullptr;
  x265_encoder* encoder_ = nullptr;
  x265_picture* picture_ = nullptr;
  std::uint32_t width_ = 0, height_ = 0;
  std::uint32_t bitrate_bps_ = 0;
};

H265Codec::H265Codec(const EncoderParams& params, priority::PrioritySource source, rtp_clock::MonotonicClock clock)
    : PlanarSessionCodec(params.fps, std::move(clock)), priority_source_(std::move(source)) {}

// Defined where X265Session is complete, as the unique_ptr member needs to delete it.
H265Codec::~H265Codec() = default;

// Only returns the decision and leaves quality_first_ alone. The resizing callers store it once
// the new session is open, so the field keeps describing the running encoder.
bool H265Codec::decide_priority(std::uint32_t width, std::uint32_t height) const {
  const auto [decision, log] = priority::decide(priority_source_, width, height, fps_);
  if (log) LOG_INFO("[Oncelik] x265 H265 {}", decision.summary(width, height, fps_));
  return decision.quality_first;
}

std::expected<std::unique_ptr<H265Codec>, std::string> H265Codec::try_new_with_quality(
    const EncoderParams& params, bool rewrite, priority::PrioritySource source, rtp_clock::MonotonicClock clock) {
  auto codec = std::unique_ptr<H265Codec>(new H265Codec(params, std::move(source), std::move(clock)));
  codec->rewrite_ = rewrite;
  // Kept because each later session is opened with the same interval; the same goes for min_qp_
  // below.
  codec->max_keyframe_interval_ = params.gop;
  // The controller has to start before the session, which opens at its target_bps rather than at
  // the configured rate.
  codec->start_controller(params, h265_modes(), truncate_bps(static_cast<double>(params.bitrate_kbps) * 1000.0),
                          kCapBps, kFloorBps);
  const auto& c = codec->controller_;
  codec->quality_first_ = codec->decide_priority(params.width, params.height);
  codec->min_qp_ = policy::min_qp_for_quality(params.quality);
  if (codec->min_qp_) LOG_INFO("H265 x265 quality clamp: q={} -> MinQP={}", params.quality, *codec->min_qp_);
  auto session = X265Session::open(params.width, params.height, params.fps, c.target_bps, params.gop,
                                   codec->quality_first_, params.quality_mode, codec->min_qp_);
  if (!session) return std::unexpected(std::move(session.error()));
  codec->session_ = std::move(*session);
  LOG_INFO("[H265-x265] encoder olusturuldu: {}x{} @ {}fps, {}kbps, GOP={}, rewrite={}", params.width, params.height,
           params.fps, c.target_bps / 1000, params.gop, rewrite);
  return codec;
}

std::uint32_t H265Codec::session_bitrate() const { return session_ ? session_->bitrate_bps() : 0; }

// A waiting rate is applied before the picture is coded and only for a requested keyframe. The
// replaced encoder starts with an IDR anyway, so both fall on the same picture. If that reopening
// fails, the old session is still there to encode with.
EncodeResult H265Codec::encode_planes(bool keyframe) {
  if (!session_) return std::unexpected(std::string("HEVC encoder yok (boyut degisimi basarisiz)"));
  if (keyframe) apply_pending_rate();
  const std::int64_t pts = picture_pts();
  auto frame = session_->encode(converter_, pts, keyframe, rewrite_);
  if (frame) delivered(*frame, pts);
  return frame;
}

// Does nothing for an empty size or an unchanged one. The label only marks the input path in the
// log.
void H265Codec::resize_if_needed(std::uint32_t width, std::uint32_t height, std::string_view label) {
  if (width == 0 || height == 0) return;
  if (session_ && session_->width() == width && session_->height() == height) return;
  LOG_INFO("H265 x265 boyut esleme{}: {}x{} -> {}x{}", label, session_ ? session_->width() : 0,
           session_ ? session_->height() : 0, width, height);
  const bool quality_first = decide_priority(width, height);
  // The old encoder goes before the new one is opened. After a failure session_ is empty, so
  // encode_planes returns an error and the next picture tries the opening again.
  session_.reset();
  auto session = X265Session::open(width, height, fps_, size_default_bps(width, height, 0.008, 2000, 50000),
                                   max_keyframe_interval_, quality_first, controller_.mode, min_qp_);
  if (!session) {
    LOG_WARN("H265 x265 boyut esleme hatasi: {}", session.error());
    return;
  }
  session_ = std::move(*session);
  quality_first_ = quality_first;
  LOG_INFO("[H265-x265] encoder yeniden boyutlandirildi: {}x{}", width, height);
}

// The size is not compared with the session here, unlike in the H.264 codec. Rows are tightly
// packed, three bytes per pixel.
EncodeResult H265Codec::encode(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                               std::uint8_t) {
  return encode_packed(processors::i420::Source::Rgb24, rgb, width, height, width * 3, false);
}

void H265Codec::fit_session(std::uint32_t width, std::uint32_t height, processors::i420::Source source) {
  // Any source other than Rgb24 is logged as bgra.
  resize_if_needed(width, height, source == processors::i420::Source::Rgb24 ? "" : " (bgra)");
}

EncodeResult H265Codec::encode_nv12(std::span<const std::uint8_t> y, std::span<const std::uint8_t> uv,
                                    std::uint32_t y_stride, std::uint32_t uv_stride, std::uint32_t width,
                                    std::uint32_t height, std::uint8_t) {
  // Converting first means that short planes return an error before the session is touched. The
  // result stays in converter_, where encode_planes reads it.
  if (!converter_.convert_nv12(y, uv, y_stride, uv_stride, width, height)) {
    return std::unexpected(std::string("NV12 duzlemleri kisa"));
  }
  resize_if_needed(width, height, " (nv12)");
  // The NV12 path keyframes only on the first frame and on request.
  const bool keyframe = schedule_.request(frame_count_, controller_.idr_interval, false);
  return encode_planes(keyframe);
}

// Prepares everything on the side and commits only after the new encoder has opened. On failure
// the old session, controller and waiting rate all stay in force, at the price of two encoders
// existing for a moment.
std::expected<void, std::string> H265Codec::reconfigure(std::uint32_t width, std::uint32_t height) {
  const bool quality_first = decide_priority(width, height);
  const std::uint32_t base = size_default_bps(width, height, 0.003, 4000, 30000);
  // A copy, so that retargeting can be thrown away if the opening fails. The session opens at the
  // target for the current mode, not at the plain base.
  auto next = controller_;
  next.retarget(base, next.mode);
  auto session = X265Session::open(width, height, fps_, next.target_bps, max_keyframe_interval_, quality_first,
                                   next.mode, min_qp_);
  if (!session) return std::unexpected(std::move(session.error()));
  session_ = std::move(*session);
  controller_ = next;
  // The new session already runs at the controller's target, so an older waiting rate would only
  // undo that.
  pending_bps_.reset();
  quality_first_ = quality_first;
  // Makes the next picture count as the first one for the keyframe schedule.
  frame_count_ = 0;
  LOG_INFO("H265 reconfigure: {}x{} → bitrate {}kbps (mod={})", width, height, controller_.target_bps / 1000,
           codec::wire_name(controller_.mode));
  return {};
}

// Only the latest request counts. With the session at 8000000 and 6000000 waiting, a return to
// 8000000 clears the wait, and no reopening happens.
void H265Codec::request_bitrate(std::uint32_t bps) {
  if (session_ && session_->bitrate_bps() == bps) {
    pending_bps_.reset();
    return;
  }
  pending_bps_ = bps;
}

// The library keeps coding at its opening rate whatever it is told later, so a
// new rate takes a reopen; done where a keyframe is due anyway, it costs the
// stream nothing.
void H265Codec::apply_pending_rate() {
  if (!pending_bps_ || !session_) return;
  const std::uint32_t bps = *pending_bps_;
  // Cleared before the attempt, so a rate that cannot be opened is not tried again at every
  // keyframe.
  pending_bps_.reset();
  // The old session is replaced only after this succeeds, so a failure costs the rate change but
  // not the stream.
  auto session = X265Session::open(session_->width(), session_->height(), fps_, bps, max_keyframe_interval_,
                                   quality_first_, controller_.mode, min_qp_);
  if (!session) {
    LOG_WARN("H265 x265 bitrate kurulumu basarisiz, eski encoder devam: {}", session.error());
    return;
  }
  session_ = std::move(*session);
  LOG_INFO("H265 x265 bitrate uygulandi: {}kbps (keyframe ile yeniden kuruldu)", bps / 1000);
}

void H265Codec::adjust_bitrate_at(std::uint32_t drops, adaptive::Instant now) {
  const auto next = controller_.on_frame_encoded_at(drops, now);
  if (!next) return;
  LOG_INFO("H265 adaptive: {}kbps (drops={}, hedef={}kbps)", *next / 1000, drops, controller_.target_bps / 1000);
  // Takes effect at the next requested keyframe; none is forced for it, unlike for a change of
  // mode.
  request_bitrate(*next);
}

// Recomputes the target from the unchanged base. If it equals the running rate, nothing waits and
// no keyframe is forced; the open encoder then keeps its preset until some later reopening.
void H265Codec::set_quality_mode(QualityMode mode) {
  controller_.retarget(controller_.base_bps, mode);
  LOG_INFO("H265 kalite modu: {} -> target={}kbps, force_idr_gop={}", codec::wire_name(mode),
           controller_.target_bps / 1000, controller_.idr_interval);
  request_bitrate(controller_.target_bps);
  // A mode is the viewer's choice: it should show at once, not at the next cadence keyframe.
  if (pending_bps_) schedule_.forced = true;
}

}  // namespace talvenor::encoder::direct::x265_codec
