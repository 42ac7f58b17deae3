/*
 * Paints predictable pictures, encodes them through FFmpeg, and decodes access units back into
 * picture hashes or RGB. encode_synthetic() drains the encoder after every frame and checks that
 * it got one packet per picture, so positions in the stream can serve as picture indices. decode()
 * and decode_last_rgb() both start with open_decoder(), then copy each frame into a packet, send
 * it, collect pictures, and flush at the end. FFmpeg objects sit in unique_ptrs, so every early
 * error return frees them. The FFmpeg log level is global to the process, and the latest encode or
 * decoder opening sets it.
 */
#include "media_fixture.h"

#include "codec/annexb.h"

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <memory>
#include <optional>

namespace talvenor::test_media {

namespace {

// FFmpeg's free functions take the address of the pointer and null it. The deleters pass their own
// parameter, so only that local copy is cleared.
struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

std::string av_error(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// A gradient that drifts plus a band of noise: every P-frame carries fresh
// detail, so pictures span several RTP packets.
void paint(AVFrame* f, int index) {
  // Seeded from the index alone, so picture n has the same noise on every run. The unsigned
  // arithmetic wraps by design.
  std::uint32_t seed = 0x9E3779B9u * static_cast<std::uint32_t>(index + 1);
  for (int y = 0; y < f->height; ++y) {
    // Rows are linesize bytes apart, which may be more than the width because of alignment
    // padding.
    std::uint8_t* row = f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0];
    for (int x = 0; x < f->width; ++x) {
      int v = (x + y + index * 3) & 0xFF;
      // The noise band is 48 rows high and moves down 4 rows per picture. It is cut off at the
      // bottom and does not continue at the top: at height 240, picture 59 starts at row 236 and
      // fills only rows 236 to 239.
      if (y >= (index * 4) % f->height && y < (index * 4) % f->height + 48) {
        seed = seed * 1664525u + 1013904223u;
        // Takes the top byte, since the low bits of such a generator repeat with short periods.
        v = static_cast<int>(seed >> 24);
      }
      row[x] = static_cast<std::uint8_t>(v);
    }
  }
  // Chroma planes have half the width and height. Their values stay within 128 to 159, and the
  // second plane's pattern runs twice as fast, so the two planes differ.
  for (int plane = 1; plane < 3; ++plane) {
    for (int y = 0; y < f->height / 2; ++y) {
      std::uint8_t* row = f->data[plane] + static_cast<std::ptrdiff_t>(y) * f->linesize[plane];
      for (int x = 0; x < f->width / 2; ++x) row[x] = static_cast<std::uint8_t>(128 + ((x * plane + index) & 31));
    }
  }
}

// Hashes visible pixels only. Padding at the end of a row is skipped, because its content may
// differ between two otherwise equal pictures.
std::uint64_t hash_picture(const AVFrame* f) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const std::uint8_t* p, int n) {
    // XOR before multiplying makes the result depend on byte order as well as byte values.
    for (int i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  for (int y = 0; y < f->height; ++y) mix(f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0], f->width);
  for (int plane = 1; plane < 3; ++plane) {
    // Chroma sizes round up, so a picture 5 pixels wide has 3 chroma samples per row.
    for (int y = 0; y < (f->height + 1) / 2; ++y) {
      mix(f->data[plane] + static_cast<std::ptrdiff_t>(y) * f->linesize[plane], (f->width + 1) / 2);
    }
  }
  return h;
}

}  // namespace

// The spans point into the caller's buffer, which must outlive them.
std::vector<std::span<const std::uint8_t>> nal_units(std::span<const std::uint8_t> annexb) {
  std::vector<std::span<const std::uint8_t>> units;
  for (const auto& r : codec::annexb::find_annex_b_nals(annexb)) {
    units.push_back(annexb.subspan(r.start, r.end - r.start));
  }
  return units;
}

std::expected<EncodedStream, std::string> encode_synthetic(const EncodeOptions& o) {
  av_log_set_level(AV_LOG_ERROR);
  const bool h264 = o.family == CodecFamily::H264;
  // Chosen by name, because the params strings below are understood by these encoders only. Any
  // family other than H264 takes the libx265 path.
  const AVCodec* codec = avcodec_find_encoder_by_name(h264 ? "libx264" : "libx265");
  if (codec == nullptr) return std::unexpected("encoder not available in this FFmpeg");
  ContextPtr ctx(avcodec_alloc_context3(codec));
  ctx->width = o.width;
  ctx->height = o.height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  // One tick is one frame, which lets the loop below use the picture index as pts.
  ctx->time_base = AVRational{1, 30};
  ctx->framerate = AVRational{30, 1};
  ctx->gop_size = o.gop;
  // Without B-frames, packets come out in display order, so access unit i belongs to picture i.
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;
  // Private options take effect only when set before avcodec_open2().
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  std::string params;
  if (h264) {
    // One slice per picture and keyframes only on the GOP grid.
    params = fmt::format("keyint={0}:min-keyint={0}:scenecut=0:sliced-threads=0:threads=1", o.gop);
    if (!o.profile.empty()) av_opt_set(ctx->priv_data, "profile", o.profile.c_str(), 0);
  } else {
    params = fmt::format("keyint={0}:min-keyint={0}:scenecut=0:open-gop=0:bframes=0:frame-threads=1:pools=1:"
                         "log-level=error",
                         o.gop);
  }
  // Joined with ":" after the built-in settings, so the caller passes "key=value" pairs without a
  // leading colon.
  if (!o.extra_params.empty()) params += ":" + o.extra_params;
  av_opt_set(ctx->priv_data, h264 ? "x264-params" : "x265-params", params.c_str(), 0);
  if (const int err = avcodec_open2(ctx.get(), codec, nullptr); err < 0) {
    return std::unexpected("avcodec_open2: " + av_error(err));
  }

  EncodedStream stream;
  FramePtr frame(av_frame_alloc());
  frame->format = ctx->pix_fmt;
  frame->width = o.width;
  frame->height = o.height;
  // Format, width and height must be set first, as the buffer size follows from them.
  if (av_frame_get_buffer(frame.get(), 0) < 0) return std::unexpected("av_frame_get_buffer");
  PacketPtr pkt(av_packet_alloc());
  auto drain = [&]() -> std::expected<void, std::string> {
    for (;;) {
      const int err = avcodec_receive_packet(ctx.get(), pkt.get());
      // EAGAIN means the encoder wants another frame, and EOF that flushing is finished. Both are
      // normal ends of a drain.
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return {};
      if (err < 0) return std::unexpected("avcodec_receive_packet: " + av_error(err));
      // The bytes are copied out because the packet is emptied and reused. Both vectors grow
      // together, so keyframe[i] describes access_units[i].
      stream.access_units.emplace_back(pkt->data, pkt->data + pkt->size);
      stream.keyframe.push_back((pkt->flags & AV_PKT_FLAG_KEY) != 0);
      av_packet_unref(pkt.get());
    }
  };
  for (int i = 0; i < o.frames; ++i) {
    // The encoder may still hold a reference to the previous picture's buffer. This call copies
    // the buffer in that case, so painting cannot alter a picture already sent.
    if (av_frame_make_writable(frame.get()) < 0) return std::unexpected("av_frame_make_writable");
    paint(frame.get(), i);
    frame->pts = i;
    if (const int err = avcodec_send_frame(ctx.get(), frame.get()); err < 0) {
      return std::unexpected("avcodec_send_frame: " + av_error(err));
    }
    if (auto r = drain(); !r) return std::unexpected(r.error());
  }
  // A null frame starts the flush, and the drain after it runs until EOF.
  avcodec_send_frame(ctx.get(), nullptr);
  if (auto r = drain(); !r) return std::unexpected(r.error());
  // A missing or extra packet would shift every later index, so it is reported as an error.
  if (static_cast<int>(stream.access_units.size()) != o.frames) {
    return std::unexpected(fmt::format("encoder gave {} pictures for {}", stream.access_units.size(), o.frames));
  }
  return stream;
}

namespace {

std::expected<ContextPtr, std::string> open_decoder(int codec_id) {
  // Damaged input is expected in loss tests; the result records it.
  av_log_set_level(AV_LOG_FATAL);
  const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(codec_id));
  if (codec == nullptr) return std::unexpected(fmt::format("no decoder for codec id {}", codec_id));
  ContextPtr ctx(avcodec_alloc_context3(codec));
  // One thread and low delay keep the decoder from holding pictures back without need.
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (const int err = avcodec_open2(ctx.get(), codec, nullptr); err < 0) {
    return std::unexpected("avcodec_open2: " + av_error(err));
  }
  return ctx;
}

// Adding 0.5 rounds to nearest, so 127.5 becomes 128. Clamping comes before the cast, because
// converting an out-of-range double to a byte is undefined.
std::uint8_t clamp_byte(double v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5, 0.0, 255.0)); }

// BT.601 4:2:0, limited range unless the picture says full.
RgbPicture to_rgb(const AVFrame& f) {
  RgbPicture out;
  out.width = f.width;
  out.height = f.height;
  out.rgb.resize(std::size_t(f.width) * f.height * 3);
  // Full range is signalled either by the colour range field or by the older YUVJ pixel format.
  const bool full = f.color_range == AVCOL_RANGE_JPEG || f.format == AV_PIX_FMT_YUVJ420P;
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      const double luma = f.data[0][y * f.linesize[0] + x];
      // Each 2x2 block of pixels shares one chroma sample, and 128 stands for no colour.
      const double cb = f.data[1][(y / 2) * f.linesize[1] + x / 2] - 128.0;
      const double cr = f.data[2][(y / 2) * f.linesize[2] + x / 2] - 128.0;
      // Limited range stretches luma 16 to 235 over 0 to 255: 235 gives 219 * 255 / 219 = 255.
      const double yy = full ? luma : (luma - 16.0) * 255.0 / 219.0;
      const double scale = full ? 1.0 : 255.0 / 224.0;
      auto* px = &out.rgb[(std::size_t(y) * f.width + x) * 3];
      px[0] = clamp_byte(yy + 1.402 * scale * cr);
      px[1] = clamp_byte(yy - 0.344136 * scale * cb - 0.714136 * scale * cr);
      px[2] = clamp_byte(yy + 1.772 * scale * cb);
    }
  }
  return out;
}

}  // namespace

std::expected<RgbPicture, std::string> decode_last_rgb(int codec_id, const std::vector<std::vector<std::uint8_t>>& frames) {
  auto ctx = open_decoder(codec_id);
  if (!ctx) return std::unexpected(ctx.error());
  PacketPtr pkt(av_packet_alloc());
  FramePtr picture(av_frame_alloc());
  std::optional<RgbPicture> last;
  // Remembers a pixel format that to_rgb() cannot read. It becomes the error only if no picture at
  // all could be converted.
  std::string refused;
  auto receive = [&] {
    while (avcodec_receive_frame(ctx->get(), picture.get()) == 0) {
      if (picture->format == AV_PIX_FMT_YUV420P || picture->format == AV_PIX_FMT_YUVJ420P) {
        last = to_rgb(*picture);
      } else {
        refused = fmt::format("pixel format {}", picture->format);
      }
      av_frame_unref(picture.get());
    }
  };
  for (const auto& frame : frames) {
    // av_new_packet() adds the zeroed padding that decoders may read past the payload, which a
    // plain vector lacks.
    if (av_new_packet(pkt.get(), static_cast<int>(frame.size())) < 0) return std::unexpected("av_new_packet");
    std::copy(frame.begin(), frame.end(), pkt->data);
    (void)avcodec_send_packet(ctx->get(), pkt.get());
    av_packet_unref(pkt.get());
    receive();
  }
  // Flushes pictures the decoder still holds; without this the last one could be missed.
  avcodec_send_packet(ctx->get(), nullptr);
  receive();
  if (!last) return std::unexpected(refused.empty() ? std::string("no picture decoded") : refused);
  return std::move(*last);
}

std::expected<DecodeResult, std::string> decode(int codec_id, const std::vector<std::vector<std::uint8_t>>& frames,
                                                std::vector<std::size_t> indices) {
  auto opened = open_decoder(codec_id);
  if (!opened) return std::unexpected(opened.error());
  auto& ctx = *opened;
  // `indices` is taken by value so the default numbering can be filled in here. A caller's own
  // list needs an entry for every frame.
  if (indices.empty()) {
    for (std::size_t i = 0; i < frames.size(); ++i) indices.push_back(i);
  }
  DecodeResult result;
  PacketPtr pkt(av_packet_alloc());
  FramePtr picture(av_frame_alloc());
  auto receive = [&] {
    while (avcodec_receive_frame(ctx.get(), picture.get()) == 0) {
      // A picture that shows both signs of damage is counted once.
      if (picture->decode_error_flags != 0 || (picture->flags & AV_FRAME_FLAG_CORRUPT) != 0) ++result.corrupt_frames;
      // The pts carries the caller's index through the decoder: a frame sent as 7 is stored under
      // 7, even when earlier frames were left out.
      result.pictures[static_cast<std::size_t>(picture->pts)] = hash_picture(picture.get());
      av_frame_unref(picture.get());
    }
  };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (av_new_packet(pkt.get(), static_cast<int>(frames[i].size())) < 0) return std::unexpected("av_new_packet");
    std::copy(frames[i].begin(), frames[i].end(), pkt->data);
    pkt->pts = static_cast<std::int64_t>(indices[i]);
    // A refused packet is counted and decoding goes on, so a test can feed a damaged stream to its
    // end.
    if (avcodec_send_packet(ctx.get(), pkt.get()) < 0) ++result.send_errors;
    av_packet_unref(pkt.get());
    receive();
  }
  avcodec_send_packet(ctx.get(), nullptr);
  receive();
  return result;
}

}  // namespace talvenor::test_media
