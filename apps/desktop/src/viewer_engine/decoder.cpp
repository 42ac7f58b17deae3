/*
 * Decodes one compressed frame per call with libavcodec and returns the newest picture as planar
 * 4:2:0. create opens the codec, with a VA-API device where one can be had, and decode_seq copies
 * the bytes into a packet, sends it and drains the pictures that are ready. Each picture goes
 * through to_decoded, which shares planar ones by reference, splits NV12, reads VA-API ones back
 * into memory and leaves other formats to convert_other. The codec context, frame, packet and
 * resampler live in Impl and are reused between calls without a lock, so calls on one decoder must
 * not overlap.
 */
#include "viewer_engine/decoder.h"

#include "codec/registry.h"

#include "talvenor/log/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

TLOG_TARGET("talvenor_desktop::native_viewer::decoder");

namespace talvenor::viewer_engine::decoder {

namespace {

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

const char* codec_id_name(codec::descriptor::DecoderId id) {
  switch (id) {
    case codec::descriptor::DecoderId::H264: return "H264";
    case codec::descriptor::DecoderId::Hevc: return "HEVC";
    default: return "MJPEG";
  }
}

// Ids other than H264 and Hevc fall through to MJPEG here and in codec_id_name; a new decoder id
// needs a case in both.
AVCodecID av_id(codec::descriptor::DecoderId id) {
  switch (id) {
    case codec::descriptor::DecoderId::H264: return AV_CODEC_ID_H264;
    case codec::descriptor::DecoderId::Hevc: return AV_CODEC_ID_HEVC;
    default: return AV_CODEC_ID_MJPEG;
  }
}

// libavcodec calls this with the formats it offers for the stream, ended by AV_PIX_FMT_NONE. If
// VA-API is not among them, the first entry is taken instead of failing the stream.
AVPixelFormat pick_vaapi(AVCodecContext*, const AVPixelFormat* formats) {
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == AV_PIX_FMT_VAAPI) return *f;
  }
  return formats[0];
}

// An unset, empty or malformed value gives 1 thread: "4" gives 4, "4x" gives 1. A 0 is passed on,
// and libavcodec then picks the count itself.
int thread_count() {
  const char* v = std::getenv("TALVENOR_DECODE_THREADS");
  if (!v || !*v) return 1;
  char* end = nullptr;
  // strtol reports overflow only through errno and does not clear it on success, so an older error
  // would otherwise reject a good number.
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  if (*end != '\0' || errno != 0 || n < INT32_MIN || n > INT32_MAX) return 1;
  return static_cast<int>(n);
}

}  // namespace

DecodedFrame DecodedFrame::owning(std::vector<std::uint8_t> y, std::vector<std::uint8_t> u, std::vector<std::uint8_t> v,
                                  std::uint32_t y_stride, std::uint32_t uv_stride, std::uint32_t width,
                                  std::uint32_t height, std::int64_t pts) {
  struct Planes {
    std::vector<std::uint8_t> y, u, v;
  };
  // The sizes are taken before the moves empty the vectors. They bound the views below, so the 64
  // bytes of padding stay outside what planes_fit and other readers count.
  const std::size_t ys = y.size(), us = u.size(), vs = v.size();
  auto planes = std::make_shared<Planes>(Planes{std::move(y), std::move(u), std::move(v)});
  // SIMD readers may read a few bytes past the last row, as they may past
  // the decoder's own (padded) pictures.
  for (auto* plane : {&planes->y, &planes->u, &planes->v}) plane->resize(plane->size() + 64);
  DecodedFrame d;
  // The views are made after the resize, which may have moved the bytes. Moving the shared pointer
  // into `hold` later does not move them again.
  d.y = {planes->y.data(), ys};
  d.u = {planes->u.data(), us};
  d.v = {planes->v.data(), vs};
  d.y_stride = y_stride;
  d.uv_stride = uv_stride;
  d.width = width;
  d.height = height;
  d.pts = pts;
  d.hold = std::move(planes);
  return d;
}

struct FfmpegDecoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;
  bool jpeg = false;

  // All four calls accept null, so this also cleans up a decoder whose create stopped halfway.
  // Freeing the codec context drops its reference to the VA-API device as well.
  ~Impl() {
    sws_freeContext(sws);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }

  std::expected<DecodedFrame, std::string> to_decoded(const AVFrame* f);
  std::expected<DecodedFrame, std::string> convert_other(const AVFrame* f);
};

std::expected<DecodedFrame, std::string> FfmpegDecoder::Impl::convert_other(const AVFrame* f) {
  // 4:2:2, 4:4:4 and deeper pictures (JPEGs with other sampling, 10-bit
  // streams) become 8-bit 4:2:0 rather than being lost.
  const auto fmt = static_cast<AVPixelFormat>(f->format);
  // Returns the same context while size and format stay the same, and frees and replaces it when
  // they change, so the result has to be stored back. Source and target sizes are equal: only the
  // format and the chroma sampling change.
  sws = sws_getCachedContext(sws, f->width, f->height, fmt, f->width, f->height, AV_PIX_FMT_YUV420P, SWS_POINT,
                             nullptr, nullptr, nullptr);
  if (!sws) return std::unexpected(fmt::format("beklenmeyen pixel format: {}", av_get_pix_fmt_name(fmt) ? av_get_pix_fmt_name(fmt) : "none"));
  if (jpeg) {
    // A JPEG keeps its full range through the resampling; the converter
    // reads it as such.
    int *inv = nullptr, *table = nullptr, src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
    // Reads the current details so that only the two ranges change; the matrices, brightness,
    // contrast and saturation go back as they were.
    sws_getColorspaceDetails(sws, &inv, &src_range, &table, &dst_range, &brightness, &contrast, &saturation);
    if (src_range != 1 || dst_range != 1)
      sws_setColorspaceDetails(sws, inv, 1, table, 1, brightness, contrast, saturation);
  }
  // Chroma rounds up so that an odd last column or row keeps its sample: 5x3 gives planes of 3x2.
  // The output rows are packed, so the strides are the plain widths.
  const int cw = (f->width + 1) / 2, ch = (f->height + 1) / 2;
  std::vector<std::uint8_t> y(std::size_t(f->width) * f->height), u(std::size_t(cw) * ch), v(std::size_t(cw) * ch);
  std::uint8_t* dst[4] = {y.data(), u.data(), v.data(), nullptr};
  int dst_stride[4] = {f->width, cw, cw, 0};
  sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dst_stride);
  return DecodedFrame::owning(std::move(y), std::move(u), std::move(v), static_cast<std::uint32_t>(f->width),
                              static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(f->width),
                              static_cast<std::uint32_t>(f->height), f->pts == AV_NOPTS_VALUE ? -1 : f->pts);
}

// The result does not depend on `f` staying alive: it either owns copies or holds a reference of
// its own. The callers rely on this when they unreference or free their frame right after.
std::expected<DecodedFrame, std::string> FfmpegDecoder::Impl::to_decoded(const AVFrame* f) {
  const auto fmt = static_cast<AVPixelFormat>(f->format);
  const int ch = (f->height + 1) / 2;
  const std::int64_t pts = f->pts == AV_NOPTS_VALUE ? -1 : f->pts;
  switch (fmt) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P: {
      // A line size can be negative for pictures stored bottom up. The views and the unsigned
      // strides of DecodedFrame cannot express that, so such a picture is refused.
      if (f->linesize[0] <= 0 || f->linesize[1] <= 0 || f->linesize[2] <= 0) {
        return std::unexpected(std::string("beklenmeyen pixel format: negatif satir adimi"));
      }
      // The decoder's picture itself travels on: one more reference, no copy.
      AVFrame* ref = av_frame_clone(f);
      if (!ref) return std::unexpected(std::string("receive_frame: Cannot allocate memory"));
      // Freeing the clone drops just this reference. While it is held, the decoder does not reuse
      // the picture's buffers for later output.
      std::shared_ptr<AVFrame> held(ref, [](AVFrame* p) { av_frame_free(&p); });
      DecodedFrame d;
      d.width = static_cast<std::uint32_t>(f->width);
      d.height = static_cast<std::uint32_t>(f->height);
      d.pts = pts;
      // Each view spans whole rows, padding included: a picture 1918 wide with a line size of 1920
      // has 1920 bytes per row here, and readers must step by the stride, not the width.
      d.y = {ref->data[0], std::size_t(ref->linesize[0]) * std::size_t(f->height)};
      d.u = {ref->data[1], std::size_t(ref->linesize[1]) * std::size_t(ch)};
      d.v = {ref->data[2], std::size_t(ref->linesize[2]) * std::size_t(ch)};
      d.y_stride = static_cast<std::uint32_t>(ref->linesize[0]);
      d.uv_stride = static_cast<std::uint32_t>(ref->linesize[1]);
      d.hold = std::move(held);
      return d;
    }
    case AV_PIX_FMT_NV12: {
      // Every chroma column, the last of an odd width included, and one
      // chroma sample per axis for a 1-pixel wide or high picture.
      const int cw = std::max((f->width + 1) / 2, 1), crows = std::max(ch, 1);
      // Luma is copied with its row padding, which is why the line size is passed on as its stride
      // below. Chroma is packed while it is split, so its stride is cw.
      std::vector<std::uint8_t> y(f->data[0], f->data[0] + std::size_t(f->linesize[0]) * f->height);
      // 128 is neutral chroma, so a sample that the loop below skips shows as grey instead of a
      // strong tint.
      std::vector<std::uint8_t> u(std::size_t(cw) * crows, 128), v(std::size_t(cw) * crows, 128);
      const std::size_t plane_size = std::size_t(f->linesize[1]) * ch;
      for (int r = 0; r < crows; ++r) {
        for (int k = 0; k < cw; ++k) {
          // U and V alternate in one plane, so column k starts at byte 2 * k: with a line size of
          // 8, row 1 and column 2 give U at 12 and V at 13.
          const std::size_t at = std::size_t(r) * f->linesize[1] + 2 * std::size_t(k);
          // Skips a pair that would end past the plane. With a width of 5, a height of 2 and a
          // line size of 5, column 2 would need bytes 4 and 5 of a 5-byte plane, so it stays at
          // 128.
          if (at + 1 >= plane_size) continue;
          u[std::size_t(r) * cw + k] = f->data[1][at];
          v[std::size_t(r) * cw + k] = f->data[1][at + 1];
        }
      }
      return DecodedFrame::owning(std::move(y), std::move(u), std::move(v), static_cast<std::uint32_t>(f->linesize[0]),
                                  static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(f->width),
                                  static_cast<std::uint32_t>(f->height), pts);
    }
    case AV_PIX_FMT_VAAPI: {
      AVFrame* sw = av_frame_alloc();
      if (!sw) return std::unexpected(std::string("donanim karesi CPU'ya indirilemedi: -12"));
      const int rc = av_hwframe_transfer_data(sw, f, 0);
      if (rc < 0) {
        av_frame_free(&sw);
        return std::unexpected(fmt::format("donanim karesi CPU'ya indirilemedi: {}", rc));
      }
      // The transfer copies the pixels but not the timing, so the pts is carried over by hand.
      sw->pts = f->pts;
      // The downloaded frame has a memory format, so this second pass ends in one of the other
      // cases and does not come back here.
      auto out = to_decoded(sw);
      av_frame_free(&sw);
      return out;
    }
    default:
      if (fmt == AV_PIX_FMT_NONE) {
        LOG_WARN("[NativeDecoder] beklenmeyen pixel format: {}", "none");
        return std::unexpected(std::string("beklenmeyen pixel format: none"));
      }
      return convert_other(f);
  }
}

std::expected<std::unique_ptr<FfmpegDecoder>, std::string> FfmpegDecoder::create(codec::CodecFamily family) {
  const auto& desc = codec::registry::for_family(family);
  const auto id = desc.decoder_id();
  const AVCodec* dec = avcodec_find_decoder(av_id(id));
  if (!dec) return std::unexpected(fmt::format("{} decoder bulunamadi", codec_id_name(id)));
  std::unique_ptr<FfmpegDecoder> out(new FfmpegDecoder(family));
  out->impl_ = std::make_unique<Impl>();
  auto& impl = *out->impl_;
  // Remembered because the pictures themselves are not asked for their range: convert_other and
  // decode_seq go by this flag.
  impl.jpeg = id == codec::descriptor::DecoderId::Mjpeg;
  impl.ctx = avcodec_alloc_context3(dec);
  if (!impl.ctx) return std::unexpected(std::string("decoder acilamadi: Cannot allocate memory"));
  std::string kind = "yazilim";
  const char* hw = std::getenv("TALVENOR_DECODE_HW");
  // Hardware needs both the codec's consent and the variable not being exactly "0"; unset or any
  // other value leaves it on.
  const bool want_hw = desc.hardware_decode() && !(hw && std::string_view(hw) == "0");
  std::error_code ec;
  // Only where a render node exists: elsewhere VA-API has nothing to open.
  if (want_hw && std::filesystem::exists("/dev/dri/renderD128", ec)) {
    AVBufferRef* device = nullptr;
    const int rc = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
    if (rc >= 0 && device) {
      // The codec context takes over the device reference, so it is not released here. pick_vaapi
      // may still choose a memory format for a stream the device cannot decode.
      impl.ctx->hw_device_ctx = device;
      impl.ctx->get_format = &pick_vaapi;
      kind = "vaapi";
    } else {
      LOG_WARN("[NativeDecoder] VA-API cihazi acilamadi ({}), yazilim cozme", rc);
    }
  }
  const int threads = thread_count();
  impl.ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // These settings must precede avcodec_open2, which sets up the threads. Slice threads split one
  // picture; frame threads would hold pictures back, about one per extra thread, against the low
  // delay wanted here.
  impl.ctx->thread_count = threads;
  impl.ctx->thread_type = FF_THREAD_SLICE;
  if (const int rc = avcodec_open2(impl.ctx, dec, nullptr); rc < 0) {
    return std::unexpected("decoder acilamadi: " + av_text(rc));
  }
  LOG_INFO("[NativeDecoder] ffmpeg decoder acildi codec={} threads={} istenen=slice etkin_tur={} low_delay cozucu={}",
           codec_id_name(id), threads, impl.ctx->active_thread_type, kind);
  impl.frame = av_frame_alloc();
  impl.packet = av_packet_alloc();
  if (!impl.frame || !impl.packet) return std::unexpected(std::string("decoder acilamadi: Cannot allocate memory"));
  return out;
}

FfmpegDecoder::FfmpegDecoder(codec::CodecFamily family) : family_(family) {}
FfmpegDecoder::~FfmpegDecoder() = default;

// Older pictures that come out in the same call are dropped in favour of the last one. After an
// error, a picture already collected in that call is lost too.
std::expected<std::optional<DecodedFrame>, std::string> FfmpegDecoder::decode_seq(std::span<const std::uint8_t> bytes,
                                                                                  std::uint64_t seq) {
  auto& impl = *impl_;
  av_packet_unref(impl.packet);
  // The bytes are copied because libavcodec may read past the end of its input; av_new_packet adds
  // the zeroed padding it needs, which the caller's span does not promise.
  if (av_new_packet(impl.packet, static_cast<int>(bytes.size())) < 0) return std::unexpected(std::string("send_packet: Cannot allocate memory"));
  if (!bytes.empty()) std::memcpy(impl.packet->data, bytes.data(), bytes.size());
  // The sequence number travels as the timestamp, so the picture's pts tells which call's bytes it
  // came from, even if it comes out later.
  impl.packet->pts = static_cast<std::int64_t>(seq);
  impl.packet->dts = static_cast<std::int64_t>(seq);
  std::optional<DecodedFrame> newest;
  for (;;) {
    const int rc = avcodec_send_packet(impl.ctx, impl.packet);
    if (rc == 0) break;
    // EAGAIN means that the decoder's output must be read before it takes more input. One picture
    // is received and the same packet is sent again; any other failure ends the call.
    if (rc != AVERROR(EAGAIN)) return std::unexpected("send_packet: " + av_text(rc));
    const int rr = avcodec_receive_frame(impl.ctx, impl.frame);
    if (rr < 0) return std::unexpected("send_packet EAGAIN sonrasi receive_frame: " + av_text(rr));
    auto d = impl.to_decoded(impl.frame);
    // Runs before the result is checked, so an error does not leave the picture in the shared
    // frame.
    av_frame_unref(impl.frame);
    if (!d) return std::unexpected(d.error());
    newest = std::move(*d);
  }
  // Drains until the decoder wants more input. Coming out with no picture at all is not an error:
  // `newest` is then empty.
  for (;;) {
    const int rr = avcodec_receive_frame(impl.ctx, impl.frame);
    if (rr == AVERROR(EAGAIN) || rr == AVERROR_EOF) break;
    if (rr < 0) return std::unexpected("receive_frame: " + av_text(rr));
    auto d = impl.to_decoded(impl.frame);
    av_frame_unref(impl.frame);
    if (!d) return std::unexpected(d.error());
    newest = std::move(*d);
  }
  // Set in this one place for all paths of to_decoded, which leave the flag false.
  if (newest) newest->full_range_bt601 = impl.jpeg;
  return newest;
}

}  // namespace talvenor::viewer_engine::decoder
