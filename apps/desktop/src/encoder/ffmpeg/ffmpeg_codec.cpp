/*
 * Turns pictures into H.264 or H.265 packets through one libavcodec encoder that is replaced
 * whenever its size, or for H.265 its bitrate, has to change. The public encode calls wrap their
 * buffers in an Input and go through run, which reopens the encoder if needed, settles whether
 * this frame is a keyframe, encodes, and hands out one packet. Rate changes arrive separately:
 * H.264 takes them in place, while H.265 parks them in pending_mode_bitrate_ or ramp_bitrate_
 * until a reopen is allowed. recreate is the one place that swaps encoders, and it changes no
 * state when opening fails.
 */
#include "encoder/ffmpeg/ffmpeg_codec.h"

#include "encoder/direct/x265_codec.h"
#include "encoder/ffmpeg/convert.h"
#include "encoder/ffmpeg/stats.h"
#include "talvenor/log/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <variant>

TLOG_TARGET("talvenor_desktop::encoder::ffmpeg");

namespace talvenor::encoder::ffmpeg {

namespace {

// Lines about rate control are worth keeping from the verbose levels; the
// rest of FFmpeg's chatter below warnings is dropped.
void log_bridge(void* context, int level, const char* format, va_list args) {
  // Smaller numbers are more severe in FFmpeg, and a custom callback receives messages of every
  // level, so the filtering has to happen here.
  if (level > AV_LOG_VERBOSE) return;
  char line[1024] = {};
  int prefix = 1;
  va_list copy;
  // Formatting consumes a va_list, so it works on a copy and leaves the caller's list untouched.
  va_copy(copy, args);
  const int length = av_log_format_line2(context, level, format, copy, line, sizeof(line), &prefix);
  va_end(copy);
  if (length <= 0) return;
  // The returned length is what the full message needed, not what fitted. A 1500-character message
  // reports 1500 while the buffer holds 1023 characters and the terminator, so the view is cut to
  // 1023.
  std::string_view text(line, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof(line) - 1));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return;
  if (level <= AV_LOG_WARNING) {
    LOG_WARN("[ffmpeg] {}", text);
    return;
  }
  for (std::string_view key : {"RateControlMethod", "BufferSizeInKB", "MinQP", "MaxQP", "LowDelayBRC"}) {
    if (text.find(key) != std::string_view::npos) {
      LOG_INFO("[ffmpeg] {}", text);
      return;
    }
  }
}

// The log level and callback are process-wide in FFmpeg, hence one installation however many
// encoders are opened.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_VERBOSE);
    av_log_set_callback(&log_bridge);
  });
}

std::string av_error(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

}  // namespace

// Matches by substring, since FFmpeg puts the family inside the name: "h264_nvenc" is a hit,
// "libx264" is not.
bool hardware_codec_name(std::string_view name) {
  for (std::string_view word : {"videotoolbox", "nvenc", "_mf", "qsv", "amf", "vaapi"}) {
    if (name.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// One opened libavcodec encoder at one size.
class LibEncoder {
 public:
  // Rates are in bits per second. Without a peak, the ceiling equals bps and the buffer holds one
  // second at that rate. gop reaches only the log line; the real keyframe spacing comes from the
  // codec options set in open.
  struct Open {
    CodecFamily family;
    std::uint32_t width, height, bps;
    std::uint8_t fps;
    std::optional<std::int32_t> qmin;
    std::optional<policy::PeakLimit> peak;
    bool quality_first;
    QualityMode mode;
    std::uint32_t gop;
  };

  struct Bgra {
    std::span<const std::uint8_t> bytes;
    std::size_t stride;
    std::uint32_t width, height;
  };
  // uv holds interleaved chroma pairs, so a chroma row is as many bytes wide as a luma row but
  // there are half as many rows.
  struct Nv12 {
    std::span<const std::uint8_t> y, uv;
    std::uint32_t y_stride, uv_stride, width, height;
  };
  // Already planar 4:2:0 at the encoder's size.
  struct Planes {
    // Borrowed, not owned: the converter must stay alive and keep its planes unchanged until the
    // encode call returns.
    processors::i420::I420Converter* planes;
    std::uint32_t width, height;
  };
  using Input = std::variant<Bgra, Nv12, Planes>;

  // Builds the encoder step by step inside a unique_ptr. The raw FFmpeg pointers start as null and
  // the free functions in the destructor accept that, so an early error return at any step
  // releases just what was allocated.
  static std::expected<std::unique_ptr<LibEncoder>, std::string> open(const Open& o) {
    init_once();
    // 4:2:0 chroma has half the luma width and height, so odd sizes have no exact chroma plane.
    if (o.width < 16 || o.height < 16 || o.width % 2 != 0 || o.height % 2 != 0) {
      return std::unexpected(fmt::format("kare boyutu {}x{} desteklenmiyor", o.width, o.height));
    }
    const char* name = o.family == CodecFamily::H265 ? "libx265" : "libx264";
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr) return std::unexpected(fmt::format("{} bulunamadi", name));
    auto e = std::unique_ptr<LibEncoder>(new LibEncoder(o.family == CodecFamily::H265 ? "[ffmpeg-H265]" : "[ffmpeg-H264]"));
    e->name_ = name;
    e->family_ = o.family;
    e->ctx_ = avcodec_alloc_context3(codec);
    if (e->ctx_ == nullptr) return std::unexpected(fmt::format("encoder video context: {}", name));
    AVCodecContext* c = e->ctx_;
    c->width = static_cast<int>(o.width);
    c->height = static_cast<int>(o.height);
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // Timestamps count real frames at the configured rate.
    c->time_base = AVRational{1, std::max<int>(o.fps, 1)};
    c->framerate = AVRational{std::max<int>(o.fps, 1), 1};
    // Without B-frames nothing is reordered, so a picture need not wait for a later one before it
    // can be coded.
    c->max_b_frames = 0;
    c->bit_rate = o.bps;
    // A negative value keeps the wrapper from overriding the unlimited keyint in the x264 and x265
    // parameter strings. With scene cuts off as well, keyframes after the first come from
    // pict_type in encode_frame.
    c->gop_size = -1;
    c->slices = 1;
    c->thread_count = 1;
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    const std::uint32_t peak = o.peak ? o.peak->peak_bps : o.bps;
    const std::uint32_t buffer = o.peak ? o.peak->buffer_bits : o.bps;
    c->rc_max_rate = peak;
    c->rc_buffer_size = static_cast<int>(buffer);
    LOG_INFO("{} hiz tavani: maxrate={}kbps bufsize={}kbit", e->label_, peak / 1000, buffer / 1000);
    // The minimum quantizer has to be in the context before avcodec_open2, which is when the
    // wrapper hands its settings to the library.
    if (o.qmin) {
      c->qmin = *o.qmin;
      LOG_INFO("{} ctx.qmin={} (encoder acilmadan once)", e->label_, *o.qmin);
    }
    AVDictionary* options = nullptr;
    if (o.family == CodecFamily::H265) {
      av_dict_set(&options, "preset", o.quality_first || o.mode == QualityMode::MaxQuality ? "superfast" : "ultrafast", 0);
      av_dict_set(&options, "tune", "zerolatency", 0);
      av_dict_set(&options, "forced-idr", "1", 0);
      av_dict_set(&options, "x265-params",
                  "log-level=none:keyint=-1:min-keyint=1:scenecut=0:open-gop=0:bframes=0:repeat-headers=1:"
                  "info=0:frame-threads=1:slices=1:temporal-layers=0",
                  0);
    } else {
      av_dict_set(&options, "preset", o.mode == QualityMode::MaxQuality ? "veryfast"
                                      : o.mode == QualityMode::Balanced ? "superfast"
                                                                        : "ultrafast", 0);
      av_dict_set(&options, "tune", "zerolatency", 0);
      av_dict_set(&options, "forced-idr", "1", 0);
      av_dict_set(&options, "profile", "high", 0);
      av_dict_set(&options, "x264-params", "keyint=infinite:scenecut=0:sliced-threads=0:threads=1:repeat-headers=1", 0);
    }
    const int rc = avcodec_open2(c, codec, &options);
    // avcodec_open2 leaves the options it did not recognise in the dictionary, so it is freed
    // before the result is checked, on success and failure alike.
    av_dict_free(&options);
    if (rc < 0) return std::unexpected(fmt::format("encoder open: {}", av_error(rc)));
    auto converter = convert::BandConverter::create(o.width, o.height);
    if (!converter) return std::unexpected(std::move(converter.error()));
    e->converter_ = std::make_unique<convert::BandConverter>(std::move(*converter));
    e->frame_ = av_frame_alloc();
    e->frame_->format = AV_PIX_FMT_YUV420P;
    e->frame_->width = c->width;
    e->frame_->height = c->height;
    // The alignment can make linesize larger than the picture width, which is why the fill code
    // copies row by row.
    if (av_frame_get_buffer(e->frame_, 32) < 0) return std::unexpected(std::string("av_frame_get_buffer basarisiz"));
    e->packet_ = av_packet_alloc();
    if (e->packet_ == nullptr) return std::unexpected(std::string("av_packet_alloc basarisiz"));
    e->width_ = o.width;
    e->height_ = o.height;
    LOG_INFO("{} encoder olusturuldu: {}x{} @ {}fps, hedef={}kbps, gercek={}kbps, GOP={}", e->label_, o.width,
             o.height, o.fps, o.bps / 1000, c->bit_rate / 1000, o.gop);
    return e;
  }

  // Also runs for a half-built encoder when open fails, so each of the three pointers may still be
  // null here.
  ~LibEncoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }

  // Fills the one input picture; every error leaves the stream where it was.
  std::expected<void, std::string> fill(const Input& input) {
    // The generic lambda needs width and height in every alternative of Input; a new input kind
    // must have both.
    const auto [width, height] = std::visit([](const auto& in) { return std::pair{in.width, in.height}; }, input);
    if (width != width_ || height != height_) {
      return std::unexpected(fmt::format("kare boyutu {}x{} kodlayici {}x{} ile uyusmuyor", width, height, width_, height_));
    }
    // The encoder may still hold a reference to the buffer sent last time. This gives frame_ a
    // buffer of its own in that case, so new pixels do not overwrite a picture still in use.
    if (av_frame_make_writable(frame_) < 0) return std::unexpected(std::string("kare yazilabilir degil"));
    if (const auto* bgra = std::get_if<Bgra>(&input)) {
      auto done = converter_->convert(bgra->bytes, bgra->stride, frame_);
      if (!done) return std::unexpected(fmt::format("donusum hatasi: {}", done.error()));
      return {};
    }
    if (const auto* nv12 = std::get_if<Nv12>(&input)) return fill_nv12(*nv12);
    auto& planes = *std::get<Planes>(input).planes;
    for (int p = 0; p < 3; ++p) {
      // For 1280x720, plane 0 copies 720 rows of 1280 bytes and planes 1 and 2 copy 360 rows of
      // 640 bytes each.
      const std::uint32_t rows = p == 0 ? height_ : height_ / 2;
      const std::uint32_t bytes = p == 0 ? width_ : width_ / 2;
      for (std::uint32_t r = 0; r < rows; ++r) {
        std::memcpy(frame_->data[p] + static_cast<std::ptrdiff_t>(r) * frame_->linesize[p],
                    planes.plane(p) + static_cast<std::ptrdiff_t>(r) * planes.stride(p), bytes);
      }
    }
    return {};
  }

  std::expected<void, std::string> fill_nv12(const Nv12& in) {
    const std::size_t chroma_rows = std::max<std::size_t>((in.height + 1) / 2, 1);
    // The last row needs only its visible bytes, not a whole stride. 1920x1080 with a stride of
    // 2048 needs 1079 * 2048 + 1920 = 2211712 luma bytes and 539 * 2048 + 1920 = 1105792 chroma
    // bytes. The height test must stay ahead of the size tests, because height - 1 would wrap
    // around at zero.
    const bool fits = in.y_stride >= in.width && in.uv_stride >= in.width && in.height > 0 &&
                      in.y.size() >= static_cast<std::size_t>(in.height - 1) * in.y_stride + in.width &&
                      in.uv.size() >= (chroma_rows - 1) * in.uv_stride + in.width;
    if (!fits) {
      return std::unexpected(fmt::format("NV12 tamponu kucuk: y={} uv={} ys={} uvs={} {}x{}", in.y.size(), in.uv.size(),
                                         in.y_stride, in.uv_stride, in.width, in.height));
    }
    if (frame_->format != AV_PIX_FMT_YUV420P) {
      return std::unexpected(fmt::format("NV12 giris icin desteklenmeyen kodlayici formati {}",
                                         av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame_->format))));
    }
    for (std::uint32_t r = 0; r < in.height; ++r) {
      std::memcpy(frame_->data[0] + static_cast<std::ptrdiff_t>(r) * frame_->linesize[0],
                  in.y.data() + static_cast<std::size_t>(r) * in.y_stride, in.width);
    }
    const std::size_t columns = (in.width + 1) / 2;
    for (std::size_t r = 0; r < chroma_rows; ++r) {
      const std::uint8_t* src = in.uv.data() + r * in.uv_stride;
      std::uint8_t* u = frame_->data[1] + static_cast<std::ptrdiff_t>(r) * frame_->linesize[1];
      std::uint8_t* v = frame_->data[2] + static_cast<std::ptrdiff_t>(r) * frame_->linesize[2];
      for (std::size_t x = 0; x < columns; ++x) {
        // NV12 stores U before V in each pair: bytes 0 and 1 of a row become u[0] and v[0], bytes
        // 2 and 3 become u[1] and v[1].
        u[x] = src[2 * x];
        v[x] = src[2 * x + 1];
      }
    }
    return {};
  }

  // Reached only for H.264, through apply_bitrate; H.265 reopens the encoder instead. The buffer
  // is one second of data at the new rate.
  void set_bitrate(std::uint32_t bps) {
    // The libx264 wrapper applies changed rates in place on the next frame.
    ctx_->bit_rate = bps;
    ctx_->rc_max_rate = bps;
    ctx_->rc_buffer_size = static_cast<int>(bps);
  }

  // Every packet ready after this frame, in order.
  std::expected<std::vector<EncodedFrame>, std::string> encode_frame(const Input& input, bool keyframe, bool rewrite) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // Filling comes before pts_ is advanced, so a rejected picture uses up no timestamp.
    if (auto filled = fill(input); !filled) return std::unexpected(std::move(filled.error()));
    const std::int64_t frame_number = pts_;
    frame_->pts = pts_++;
    // frame_ is reused for each call, so the type must be set back to NONE for ordinary frames;
    // otherwise one keyframe request would stick to all later pictures.
    frame_->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    const auto send_at = Clock::now();
    const int sent = avcodec_send_frame(ctx_, frame_);
    if (sent < 0) return std::unexpected(fmt::format("send_frame hatasi: {}", sent));
    stats_.on_sent();
    const auto receive_at = Clock::now();
    std::vector<EncodedFrame> out;
    int packets = 0;
    int ended = 0;
    // Drains the encoder until it wants another picture, so that leftover output does not make the
    // next avcodec_send_frame refuse its input.
    while ((ended = avcodec_receive_packet(ctx_, packet_)) == 0) {
      if (packet_->data != nullptr && packet_->size > 0) {
        // A view into the packet's own memory, so av_packet_unref has to wait until process and
        // the statistics have read it.
        const std::span<const std::uint8_t> data(packet_->data, static_cast<std::size_t>(packet_->size));
        stats_.on_raw_packet(data, (packet_->flags & AV_PKT_FLAG_KEY) != 0);
        auto frame = process(data, rewrite);
        stats_.on_packet(frame.data, packet_->pts != packet_->dts);
        ++packets;
        // A packet under 4 bytes comes back from process empty. It is counted in the statistics
        // but not returned to the caller.
        if (!frame.data.empty()) out.push_back(std::move(frame));
      }
      av_packet_unref(packet_);
    }
    // pts_ has already advanced, so this logs frames 0, 1 and 2 of each new encoder.
    if (pts_ < 4) LOG_INFO("{} receive_packet: ret={} (frame #{})", label_, ended, frame_number);
    const auto done_at = Clock::now();
    const auto us = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d); };
    // The three spans are filling the picture, sending it, and receiving with packet processing
    // included.
    stats_.on_call_done(us(send_at - start), us(receive_at - send_at), us(done_at - receive_at), packets, frame_number);
    return out;
  }

  // Rebuilds the library's output as the units the direct encoders deliver. rewrite matters for
  // H.265 only.
  EncodedFrame process(std::span<const std::uint8_t> data, bool rewrite) const {
    EncodedFrame frame;
    if (data.size() < 4) return frame;
    frame.data.reserve(data.size() + 64);
    if (family_ == CodecFamily::H265) {
      direct::append_h265_units(frame, data, rewrite);
    } else {
      direct::append_h264_units(frame, data);
    }
    return frame;
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::string_view name() const { return name_; }
  const stats::EncodeStats& stats() const { return stats_; }

 private:
  explicit LibEncoder(std::string_view label) : label_(label), stats_(label) {}
  // A view, so the label passed in must outlive the encoder; open passes string literals.
  std::string_view label_;
  stats::EncodeStats stats_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::unique_ptr<convert::BandConverter> converter_;
  std::string name_;
  CodecFamily family_ = CodecFamily::H264;
  std::int64_t pts_ = 0;
  std::uint32_t width_ = 0, height_ = 0;
};

FfmpegCodec::FfmpegCodec(CodecFamily family, const EncoderParams& params, priority::PrioritySource source,
                         rtp_clock::MonotonicClock clock)
    : SessionCodec(params.fps, std::move(clock)), family_(family), priority_source_(std::move(source)),
      quality_(params.quality), low_latency_(params.low_latency) {}

FfmpegCodec::~FfmpegCodec() = default;

bool FfmpegCodec::is_hardware_encoder() const { return encoder_ && hardware_codec_name(encoder_->name()); }

// The order matters: recreate reads the policy, the controller's mode and its target rate, so all
// of them must be set up before the first open. A failed open discards the whole codec.
std::expected<std::unique_ptr<FfmpegCodec>, std::string> FfmpegCodec::try_new(CodecFamily family,
                                                                             const EncoderParams& params, bool rewrite,
                                                                             priority::PrioritySource source,
                                                                             rtp_clock::MonotonicClock clock) {
  if (family == CodecFamily::Jpeg) return std::unexpected(std::string("ffmpeg JPEG kodlayici yok"));
  auto codec = std::unique_ptr<FfmpegCodec>(new FfmpegCodec(family, params, std::move(source), std::move(clock)));
  codec->rewrite_ = rewrite;
  codec->policy_ = policy::EncodePolicy::resolve(params.mobile, policy::EncoderFlavor::Platform, params.quality,
                                                 params.low_latency);
  // Multiplied as double because 5000000 kbps times 1000 is beyond 32 bits and would wrap before
  // saturate_bps saw it.
  const std::uint32_t base = adaptive::saturate_bps(static_cast<double>(params.bitrate_kbps) * 1000.0);
  if (family == CodecFamily::H265) {
    codec->start_controller(params, direct::x265_codec::h265_modes(), base, 30000000, 2000000);
  } else {
    LOG_INFO("[Politika] {}", codec->policy_.summary(params.bitrate_kbps, true));
    codec->start_controller(params, codec->policy_.modes, base, std::max(base, 4000000u), 1500000);
  }
  auto opened = codec->recreate(params.width, params.height, codec->controller_.target_bps);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The first open does not count for the brake, so an H.265 rate change right after creation can
  // reopen at once.
  codec->last_recreate_.reset();
  return codec;
}

std::expected<void, std::string> FfmpegCodec::recreate(std::uint32_t width, std::uint32_t height, std::uint32_t bps) {
  bool quality_first = false;
  if (family_ == CodecFamily::H265) {
    // Decided anew for each open, since the answer depends on the picture size.
    const auto [decision, log] = priority::decide(priority_source_, width, height, fps_);
    if (log) LOG_INFO("[Oncelik] ffmpeg H265 {}", decision.summary(width, height, fps_));
    quality_first = decision.quality_first;
  }
  auto opened = LibEncoder::open({family_, width, height, bps, fps_, policy::min_qp_for_quality(quality_),
                                  family_ == CodecFamily::H264 ? std::optional(policy_.encoder_cap(bps)) : std::nullopt, quality_first,
                                  controller_.mode, kUnlimitedGop});
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The old encoder is destroyed only here, once its replacement is open. Everything below resets
  // state that belonged to the old stream, including queued packets the new one must not deliver.
  encoder_ = std::move(*opened);
  pending_.clear();
  last_recreate_ = now_();
  frame_count_ = 0;
  encoder_bitrate_ = bps;
  // A waiting mode rate is settled if this open already used it. A different value stays and is
  // picked up by prepare once the brake releases.
  if (pending_mode_bitrate_ == bps) pending_mode_bitrate_.reset();
  ramp_bitrate_.reset();
  return {};
}

namespace {
// The first packet of a call is its result, the rest wait in the queue.
std::optional<EncodedFrame> split(std::vector<EncodedFrame> packets, std::deque<EncodedFrame>& pending) {
  if (packets.empty()) return std::nullopt;
  // A call that yields three packets returns the first and queues the other two.
  for (std::size_t i = 1; i < packets.size(); ++i) pending.push_back(std::move(packets[i]));
  return std::move(packets.front());
}
}  // namespace

// Runs before each frame. A missing encoder or a new size reopens at once, brake or not, because
// the old encoder cannot take the picture; a waiting mode rate has to respect the brake.
std::expected<void, std::string> FfmpegCodec::prepare(std::uint32_t width, std::uint32_t height, Path path) {
  if (!encoder_ || encoder_->width() != width || encoder_->height() != height) {
    const std::uint32_t old_w = encoder_ ? encoder_->width() : 0, old_h = encoder_ ? encoder_->height() : 0;
    if (family_ == CodecFamily::H265) {
      static constexpr std::string_view kLabels[] = {"bgra", "nv12", "bgra tekrar", "nv12 tekrar"};
      LOG_INFO("ffmpeg H265 boyut esleme ({}): {}x{} -> {}x{}", kLabels[static_cast<int>(path)], old_w, old_h, width,
               height);
    } else if (path == Path::Nv12) {
      LOG_INFO("ffmpeg H264 boyut esleme (nv12): {}x{} -> {}x{}", old_w, old_h, width, height);
    } else if (path != Path::Nv12Repeat) {
      LOG_INFO("ffmpeg H264 boyut esleme: {}x{} -> {}x{}", old_w, old_h, width, height);
    }
    // Opens at the controller's current rate rather than its target, so a size change does not
    // jump ahead of a ramp in progress. It also restarts the brake, which delays a waiting mode
    // rate below.
    auto done = recreate(width, height, controller_.current_bps);
    if (!done) return done;
  }
  if (pending_mode_bitrate_ && brake_released()) {
    const std::uint32_t bps = *pending_mode_bitrate_;
    // Cleared before the attempt, so a failed reopen is not tried again on each following frame.
    pending_mode_bitrate_.reset();
    reopen_at_mode_bitrate(bps);
  }
  return {};
}

// A failed reopen leaves the old encoder running at its rate.
void FfmpegCodec::reopen_at_mode_bitrate(std::uint32_t bps) {
  auto done = recreate(encoder_->width(), encoder_->height(), bps);
  if (done) {
    // The new encoder starts its stream with an IDR, so the keyframe schedule is told to expect
    // one.
    schedule_.forced = true;
    LOG_INFO("ffmpeg H265 mod bitrate uygulandi: {}kbps (encoder yeniden kuruldu)", bps / 1000);
  } else {
    LOG_WARN("ffmpeg H265 mod bitrate kurulumu basarisiz, eski encoder devam: {}", done.error());
  }
}

// An empty time means nothing to wait for. After a reopen at 10.0 s, the next one is allowed from
// 11.5 s on.
bool FfmpegCodec::brake_released() const { return !last_recreate_ || now_() - *last_recreate_ >= kRecreateBrake; }

// libx265 has no rate change in place: a ramp value waits for the next
// keyframe, where a reopen (which starts with an IDR anyway) costs nothing.
void FfmpegCodec::apply_ramp_at_keyframe() {
  // H.264 never sets a ramp value and leaves here. While the brake holds, the value is kept for a
  // later keyframe.
  if (!ramp_bitrate_ || !encoder_ || !brake_released()) return;
  // Copied first, because a successful recreate clears ramp_bitrate_.
  const std::uint32_t bps = *ramp_bitrate_;
  auto done = recreate(encoder_->width(), encoder_->height(), bps);
  if (!done) {
    ramp_bitrate_.reset();
    LOG_WARN("ffmpeg H265 bitrate kurulumu basarisiz, eski encoder devam: {}", done.error());
    return;
  }
  LOG_INFO("ffmpeg H265 bitrate uygulandi: {}kbps (keyframe ile yeniden kuruldu)", bps / 1000);
}

// Defined here so that the header can name the type without knowing LibEncoder.
struct FfmpegCodec::Input {
  LibEncoder::Input value;
};

EncodeResult FfmpegCodec::run(Path path, std::uint32_t width, std::uint32_t height, const Input& input) {
  // Must come before keyframe_due, since a reopen inside prepare may set schedule_.forced.
  if (auto ready = prepare(width, height, path); !ready) return std::unexpected(std::move(ready.error()));
  const bool repeat = path == Path::BgraRepeat || path == Path::Nv12Repeat;
  bool keyframe = keyframe_due(repeat);
  // Without a low-latency viewer, an H.265 stream never goes long without a refresh.
  if (!keyframe && family_ == CodecFamily::H265 && !low_latency_ && frames_since_keyframe_ > kSafetyKeyframeAfter) {
    // The limit is 1999, so after 2000 delivered frames without a keyframe the next one is made a
    // keyframe.
    keyframe = true;
  }
  if (keyframe) {
    frames_since_keyframe_ = 0;
    // Has to precede encode_frame, so that the reopened encoder is the one that codes this
    // keyframe.
    apply_ramp_at_keyframe();
  }
  auto packets = encoder_->encode_frame(input.value, keyframe, rewrite_);
  if (!packets) return std::unexpected(std::move(packets.error()));
  auto frame = finish(split(std::move(*packets), pending_));
  // Counts frames by what was delivered, so a call that fails does not move the counter.
  if (frame && !frame->keyframe) ++frames_since_keyframe_;
  return frame;
}

// Takes the packet of this call, or the oldest queued one if the call produced none. With neither,
// the caller gets an error rather than an empty frame.
EncodeResult FfmpegCodec::finish(std::expected<std::optional<EncodedFrame>, std::string> produced) {
  if (!produced) return std::unexpected(std::move(produced.error()));
  std::optional<EncodedFrame> frame = std::move(*produced);
  if (!frame && !pending_.empty()) {
    frame = std::move(pending_.front());
    pending_.pop_front();
  }
  if (!frame) return std::unexpected(std::string("encoder output bos"));
  delivered(*frame);
  return std::move(*frame);
}

// RGB is converted up front into the codec's own converter_, not the band converter inside
// LibEncoder, and then passed on by pointer. The rows must be tightly packed at width * 3 bytes;
// the quality argument is ignored.
EncodeResult FfmpegCodec::encode(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                                 std::uint8_t) {
  if (auto converted = convert_packed(processors::i420::Source::Rgb24, rgb, width, height, width * 3); !converted) {
    return std::unexpected(std::move(converted.error()));
  }
  return run(Path::Bgra, width, height, Input{LibEncoder::Planes{&converter_, width, height}});
}

EncodeResult FfmpegCodec::encode_bgra(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t stride, std::uint8_t) {
  return run(Path::Bgra, width, height, Input{LibEncoder::Bgra{bgra, stride, width, height}});
}

// Encodes just like encode_bgra; the repeat path only changes what keyframe_due is told and which
// label is logged.
EncodeResult FfmpegCodec::encode_bgra_repeat(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                             std::uint32_t height, std::uint32_t stride, std::uint8_t) {
  return run(Path::BgraRepeat, width, height, Input{LibEncoder::Bgra{bgra, stride, width, height}});
}

EncodeResult FfmpegCodec::encode_nv12(std::span<const std::uint8_t> y, std::span<const std::uint8_t> uv,
                                      std::uint32_t y_stride, std::uint32_t uv_stride, std::uint32_t width,
                                      std::uint32_t height, std::uint8_t) {
  return run(Path::Nv12, width, height, Input{LibEncoder::Nv12{y, uv, y_stride, uv_stride, width, height}});
}

EncodeResult FfmpegCodec::encode_nv12_repeat(std::span<const std::uint8_t> y, std::span<const std::uint8_t> uv,
                                             std::uint32_t y_stride, std::uint32_t uv_stride, std::uint32_t width,
                                             std::uint32_t height, std::uint8_t) {
  return run(Path::Nv12Repeat, width, height, Input{LibEncoder::Nv12{y, uv, y_stride, uv_stride, width, height}});
}

std::expected<void, std::string> FfmpegCodec::reconfigure(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t base = family_ == CodecFamily::H265 ? direct::size_default_bps(width, height, 0.003, 4000, 30000)
                                                          : direct::size_default_bps(width, height, 0.003, 1500, 4000);
  // Kept because recreate needs the retargeted controller before it is known whether the open
  // works. On failure the copy puts controller and running encoder back in step.
  const auto saved = controller_;
  controller_.retarget(base, controller_.mode);
  auto done = recreate(width, height, controller_.target_bps);
  if (!done) {
    controller_ = saved;
    return done;
  }
  LOG_INFO("ffmpeg {} reconfigure: {}x{} → bitrate {}kbps (mod={})", family_ == CodecFamily::H265 ? "H265" : "H264",
           width, height, controller_.target_bps / 1000, codec::wire_name(controller_.mode));
  return {};
}

// Applies a rate now where possible. H.265 under the brake only stores it, and a later call
// replaces the stored value, so the latest one wins.
void FfmpegCodec::apply_bitrate(std::uint32_t bps) {
  if (!encoder_ || bps == encoder_bitrate_) return;
  if (family_ == CodecFamily::H264) {
    encoder_->set_bitrate(bps);
    encoder_bitrate_ = bps;
    return;
  }
  // libx265 takes a new rate only by being reopened, which costs a keyframe.
  if (brake_released()) {
    reopen_at_mode_bitrate(bps);
  } else {
    pending_mode_bitrate_ = bps;
    LOG_INFO("ffmpeg H265 kalite modu: {}kbps kurulum freninde beklemede", bps / 1000);
  }
}

void FfmpegCodec::adjust_bitrate_at(std::uint32_t drops, adaptive::Instant now) {
  // An empty result means the controller keeps its rate.
  const auto next = controller_.on_frame_encoded_at(drops, now);
  if (!next) return;
  LOG_INFO("ffmpeg {} adaptive: {}kbps (drops={}, hedef={}kbps)", family_ == CodecFamily::H265 ? "H265" : "H264",
           *next / 1000, drops, controller_.target_bps / 1000);
  if (family_ == CodecFamily::H264) {
    apply_bitrate(*next);
  } else if (*next != encoder_bitrate_) {
    // Waits for a keyframe instead of reopening now, because each H.265 reopen costs one.
    ramp_bitrate_ = *next;
  } else {
    // The controller is back at the running rate. With the encoder at 8000 kbps and 6000 waiting,
    // a step back to 8000 drops the 6000, so no needless reopen follows.
    ramp_bitrate_.reset();
  }
}

void FfmpegCodec::set_quality_mode(QualityMode mode) {
  // Starts from the unchanged base rate, so switching modes repeatedly does not compound their
  // effects.
  controller_.retarget(controller_.base_bps, mode);
  LOG_INFO("ffmpeg {} kalite modu: {} -> target={}kbps, force_idr_gop={}", family_ == CodecFamily::H265 ? "H265" : "H264",
           codec::wire_name(mode), controller_.target_bps / 1000, controller_.idr_interval);
  // The mode's rate supersedes any ramp value still waiting for a keyframe.
  ramp_bitrate_.reset();
  if (family_ == CodecFamily::H265 && controller_.target_bps == encoder_bitrate_) {
    LOG_INFO("ffmpeg H265 kalite modu: encoder zaten {}kbps, kurulum gereksiz", encoder_bitrate_ / 1000);
    return;
  }
  apply_bitrate(controller_.target_bps);
}

}  // namespace talvenor::encoder::ffmpeg
