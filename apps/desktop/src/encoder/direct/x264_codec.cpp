/*
 * Encodes pictures to H.264 with libx264, one call in and one access unit out. The codec owns at
 * most one open session: try_new opens the first, fit_session and reconfigure replace it for a new
 * size, and encode_planes feeds it the planes held in converter_. Rate changes from the controller
 * go through apply_bitrate into the running encoder without reopening it. A failed replacement
 * leaves session_ empty, and encoding then returns an error until an opening succeeds.
 */
#include "encoder/direct/x264_codec.h"

#include "talvenor/log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <x264.h>
}

TLOG_TARGET("talvenor_desktop::encoder::x264");

namespace talvenor::encoder::direct::x264_codec {

namespace {

constexpr std::uint32_t kFloorBps = 1500000;
constexpr std::uint32_t kMinCapBps = 4000000;

// Faster presets for lower latency; every one keeps a single slice.
const char* preset_for(QualityMode mode) {
  switch (mode) {
    case QualityMode::MaxQuality: return "veryfast";
    case QualityMode::Balanced: return "superfast";
    // MinLatency leaves the switch for the shared return, which also serves any value outside the
    // enum. Without a default label the compiler can warn when a new mode has no case.
    case QualityMode::MinLatency: break;
  }
  return "ultrafast";
}

}  // namespace

// One open x264 encoder at one size; reopened for a new size.
class X264Session {
 public:
  // The session object exists before the library encoder does, so each early return destroys it
  // and the destructor finds a null encoder_. Callers get either a fully opened session or an
  // error text.
  static std::expected<std::unique_ptr<X264Session>, std::string> open(std::uint32_t width, std::uint32_t height,
                                                                       std::uint8_t fps, std::uint32_t bps,
                                                                       std::optional<std::int32_t> min_qp,
                                                                       const policy::EncodePolicy& policy,
                                                                       QualityMode mode) {
    // I420 stores chroma at half width and half height, so both sides must be even: 1280x720
    // passes, 1281x720 is refused.
    if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
      return std::unexpected(fmt::format("x264 encoder acilamadi: boyut {}x{} desteklenmiyor", width, height));
    }
    auto s = std::unique_ptr<X264Session>(new X264Session());
    x264_param_t& p = s->param_;
    // This call fills the whole parameter structure, so it has to come first; the assignments
    // below then override single fields of it.
    if (x264_param_default_preset(&p, preset_for(mode), "zerolatency") < 0) {
      return std::unexpected(std::string("x264 encoder acilamadi: preset"));
    }
    p.i_log_level = X264_LOG_NONE;
    p.i_width = static_cast<int>(width);
    p.i_height = static_cast<int>(height);
    p.i_csp = X264_CSP_I420;
    // One thread keeps each call synchronous and one slice per picture.
    p.i_threads = 1;
    // The zerolatency tune switches sliced threads on, which would cut a picture into several
    // slices.
    p.b_sliced_threads = 0;
    p.i_slice_count = 1;
    // A rate of 0 is raised to 1, since it becomes the denominator of the time base below. With 60
    // fps one tick is 1/60 s.
    p.i_fps_num = std::max<std::uint8_t>(fps, 1);
    p.i_fps_den = 1;
    // Rate control counts frames at the group's own rate, which the capture
    // thread keeps; variable-rate input would hold every picture back until
    // the next one came, to learn its duration.
    p.i_timebase_num = 1;
    p.i_timebase_den = p.i_fps_num;
    p.b_vfr_input = 0;
    p.i_bframe = 0;
    // With no keyframe interval and no scene cut detection, the library codes an IDR for its first
    // picture and afterwards only where encode asks for one.
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.i_keyint_min = 1;
    p.i_scenecut_threshold = 0;
    p.b_open_gop = 0;
    p.b_intra_refresh = 0;
    // A decoder can start at any IDR because the parameter sets are sent again in front of it.
    p.b_repeat_headers = 1;
    // Units carry start codes rather than length prefixes.
    p.b_annexb = 1;
    p.b_aud = 0;
    p.rc.i_rc_method = X264_RC_ABR;
    // The lower QP limit stops bits from being spent on ever finer pictures; the upper one bounds
    // how coarse they may get. A missing limit leaves the value the preset set.
    if (min_qp) p.rc.i_qp_min = *min_qp;
    if (policy.qmax) p.rc.i_qp_max = *policy.qmax;
    // The rate has to be in param_ before the encoder opens. It also switches the VBV on, which
    // x264 cannot do later on a running encoder.
    s->set_rate(bps, policy);
    // The profile is applied last because it restricts what was set before it; fields assigned
    // afterwards would escape that.
    if (x264_param_apply_profile(&p, "high") < 0) {
      return std::unexpected(std::string("x264 encoder acilamadi: profil"));
    }
    // The library copies the parameters here. Later changes to param_ have no effect until
    // reconfig_rate passes them on.
    s->encoder_ = x264_encoder_open(&p);
    if (s->encoder_ == nullptr) return std::unexpected(std::string("x264 encoder acilamadi"));
    s->width_ = width;
    s->height_ = height;
    return s;
  }

  // The encoder is null when open returned early.
  ~X264Session() {
    if (encoder_ != nullptr) x264_encoder_close(encoder_);
  }

  // Only fills param_; the library is told by open or by reconfig_rate. x264 counts in kbit/s, so
  // 4000000 becomes 4000, and anything below 1000 bit/s is raised from 0 to 1 because a zero would
  // switch the limit off.
  void set_rate(std::uint32_t bps, const policy::EncodePolicy& policy) {
    const int kbps = static_cast<int>(std::max<std::uint32_t>(bps / 1000, 1));
    param_.rc.i_bitrate = kbps;
    // Without a peak limit of the policy the rate is capped over one second.
    if (const auto limit = policy.peak_limit(bps)) {
      param_.rc.i_vbv_max_bitrate = static_cast<int>(std::max<std::uint32_t>(limit->peak_bps / 1000, 1));
      param_.rc.i_vbv_buffer_size = static_cast<int>(std::max<std::uint32_t>(limit->buffer_bits / 1000, 1));
    } else {
      param_.rc.i_vbv_max_bitrate = kbps;
      param_.rc.i_vbv_buffer_size = kbps;
    }
    // Keeps the rate as requested, not rounded: 2500999 runs as 2500 kbit/s but is reported back
    // as 2500999.
    bitrate_bps_ = bps;
  }

  // Changes the rate of the running encoder, so the stream goes on with its reference pictures and
  // needs no keyframe.
  void reconfig_rate(std::uint32_t bps, const policy::EncodePolicy& policy) {
    set_rate(bps, policy);
    if (encoder_ != nullptr && x264_encoder_reconfig(encoder_, &param_) < 0) {
      LOG_WARN("x264 bitrate degistirilemedi: {}kbps", bps / 1000);
    }
  }

  // Encodes one I420 picture; keyframe forces an IDR.
  EncodeResult encode(processors::i420::I420Converter& planes, std::int64_t pts, bool keyframe) {
    // The structure only borrows the converter's planes and owns no pixels, so it must not be
    // passed to x264_picture_clean.
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    for (int i = 0; i < 3; ++i) {
      in.img.plane[i] = planes.plane(i);
      in.img.i_stride[i] = planes.stride(i);
    }
    in.i_pts = pts;
    // Under the settings of open, AUTO gives a predicted picture, except for the first one of a
    // session.
    in.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    // The units in nals belong to the encoder and are valid only until its next call, so they are
    // used up before this method returns.
    const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (size < 0) return std::unexpected(fmt::format("x264 encode hatasi: {}", size));
    // Zero bytes mean that the library kept the picture back. Without lookahead, B-frames and
    // extra threads each picture should come out at once, so this counts as an error.
    if (size == 0 || count == 0) return std::unexpected(std::string("encoder output bos"));

    encoder::EncodedFrame frame;
    // The returned size covers all units together, so one allocation normally holds the frame.
    frame.data.reserve(static_cast<std::size_t>(size) + 64);
    for (int i = 0; i < count; ++i) {
      append_h264_units(frame, std::span<const std::uint8_t>(nals[i].p_payload, static_cast<std::size_t>(nals[i].i_payload)));
    }
    return frame;
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t bitrate_bps() const { return bitrate_bps_; }

 private:
  X264Session() { std::memset(&param_, 0, sizeof(param_)); }

  // Stays alive after opening because a rate change hands the whole structure back to the library.
  x264_param_t param_;
  x264_t* encoder_ = nullptr;
  std::uint32_t width_ = 0, height_ = 0;
  std::uint32_t bitrate_bps_ = 0;
};

H264Codec::H264Codec(const EncoderParams& params, rtp_clock::MonotonicClock clock)
    : PlanarSessionCodec(params.fps, std::move(clock)) {}

// Defined here, where X264Session is a complete type; the unique_ptr in the header could not
// delete it otherwise.
H264Codec::~H264Codec() = default;

std::expected<std::unique_ptr<H264Codec>, std::string> H264Codec::try_new(const EncoderParams& params,
                                                                         rtp_clock::MonotonicClock clock) {
  auto codec = std::unique_ptr<H264Codec>(new H264Codec(params, std::move(clock)));
  // The policy comes first: its scale sets the base rate, its modes feed the controller, and its
  // limits go into the session.
  codec->policy_ = policy::EncodePolicy::resolve(params.mobile, policy::EncoderFlavor::Platform, params.quality, false);
  LOG_INFO("[Politika] {}", codec->policy_.summary(params.bitrate_kbps));
  // The cap handed to the controller never lies under the base: a base of 3000000 gets a cap of
  // 4000000, a base of 8000000 gets 8000000.
  const std::uint32_t base =
      adaptive::saturate_bps(static_cast<double>(params.bitrate_kbps) * 1000.0 * codec->policy_.bitrate_scale);
  codec->start_controller(params, codec->policy_.modes, base, std::max(base, kMinCapBps), kFloorBps);
  const auto& c = codec->controller_;

  // Opens at the controller's target, not at the base, so start_controller must have run before.
  auto session = X264Session::open(params.width, params.height, params.fps, c.target_bps, codec->policy_.qmin,
                                   codec->policy_, params.quality_mode);
  if (!session) return std::unexpected(std::move(session.error()));
  codec->session_ = std::move(*session);
  LOG_INFO("[x264] H264 encoder olusturuldu: {}x{} @ {}fps, {}kbps", params.width, params.height, params.fps,
           c.target_bps / 1000);
  codec->schedule_.cadence = IdrCadence::Periodic;
  return codec;
}

// Returns 0 while no session is open.
std::uint32_t H264Codec::session_bitrate() const { return session_ ? session_->bitrate_bps() : 0; }

// The same pts goes to the encoder and to delivered, so it is fetched once. A failed picture is
// not reported as delivered.
EncodeResult H264Codec::encode_planes(bool keyframe) {
  if (!session_) return std::unexpected(std::string("x264 encoder yok (boyut degisimi basarisiz)"));
  const std::int64_t pts = picture_pts();
  auto frame = session_->encode(converter_, pts, keyframe);
  if (frame) delivered(*frame, pts);
  return frame;
}

// RGB pictures must have exactly the session's size; a 1280x720 picture is refused while a
// 1920x1080 session is open. Rows are taken as tightly packed, so 1920 pixels make a stride of
// 5760 bytes.
EncodeResult H264Codec::encode(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                               std::uint8_t) {
  if (!session_) return std::unexpected(std::string("x264 encoder yok (boyut degisimi basarisiz)"));
  if (width != session_->width() || height != session_->height()) {
    return std::unexpected(fmt::format("RGB boyutu {}x{} encoder boyutu {}x{} ile uyusmuyor", width, height,
                                       session_->width(), session_->height()));
  }
  return encode_packed(processors::i420::Source::Rgb24, rgb, width, height, width * 3, false);
}

// Reopens only when the size differs or no session is open, so after a failure the next call tries
// again. The new encoder starts with an IDR by itself.
void H264Codec::fit_session(std::uint32_t width, std::uint32_t height, processors::i420::Source) {
  if (width == 0 || height == 0) return;
  if (session_ && session_->width() == width && session_->height() == height) return;
  LOG_INFO("H264 encoder boyut esleme: {}x{} → {}x{}", session_ ? session_->width() : 0,
           session_ ? session_->height() : 0, width, height);
  // The old encoder is closed before the new one opens, so two never exist at once. If opening
  // fails, there is none to fall back on.
  session_.reset();
  auto session = X264Session::open(width, height, fps_,
                                   size_default_bps(width, height, 0.003, 1500, 4000), policy_.qmin, policy_,
                                   controller_.mode);
  if (!session) {
    LOG_WARN("H264 boyut esleme hatasi: {}", session.error());
    return;
  }
  session_ = std::move(*session);
  LOG_INFO("[x264] encoder yeniden boyutlandirildi: {}x{}", width, height);
}

// Drops the session first; on failure the controller and the frame count keep their old values
// while session_ stays empty.
std::expected<void, std::string> H264Codec::reconfigure(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t base = size_default_bps(width, height, 0.003, 1500, 4000);
  session_.reset();
  auto session = X264Session::open(width, height, fps_, base,
                                   policy_.qmin, policy_, controller_.mode);
  if (!session) return std::unexpected(std::move(session.error()));
  session_ = std::move(*session);
  frame_count_ = 0;
  // The session was opened at the plain base rate. Retargeting works out the rate for the current
  // mode, and apply_bitrate below brings the encoder to it.
  controller_.retarget(base, controller_.mode);
  LOG_INFO("H264 reconfigure: {}x{} → bitrate {}kbps (mod={})", width, height, controller_.target_bps / 1000,
           codec::wire_name(controller_.mode));
  apply_bitrate(controller_.target_bps);
  return {};
}

void H264Codec::apply_bitrate(std::uint32_t bps) {
  if (session_) session_->reconfig_rate(bps, policy_);
}

void H264Codec::adjust_bitrate_at(std::uint32_t drops, adaptive::Instant now) {
  // An empty result means that the rate stays as it is.
  const auto next = controller_.on_frame_encoded_at(drops, now);
  if (!next) return;
  LOG_INFO("H264 adaptive: {}kbps (drops={}, hedef={}kbps)", *next / 1000, drops, controller_.target_bps / 1000);
  apply_bitrate(*next);
}

// Keeps the base rate and recomputes the target for the new mode. The open encoder takes over the
// rate only; the preset belonging to the mode is chosen at the next opening.
void H264Codec::set_quality_mode(QualityMode mode) {
  controller_.retarget(controller_.base_bps, mode);
  LOG_INFO("H264 kalite modu: {} → target={}kbps, gop={}", codec::wire_name(mode), controller_.target_bps / 1000,
           controller_.idr_interval);
  apply_bitrate(controller_.target_bps);
}

}  // namespace talvenor::encoder::direct::x264_codec
