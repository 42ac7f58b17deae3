/*
 * Paints one 4:2:0 frame in two colours, encodes it `count` times through FFmpeg, and works out
 * the BGRA bytes to expect for a colour. Finished packets are collected after each frame, and a
 * closing null frame brings out those the encoder still holds. An encoder that is absent or will
 * not open is reported as an error string.
 */
#include "pattern.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>

namespace talvenor::viewer_engine::testing {

std::vector<std::uint8_t> expected_bgra(Yuv c) {
  // For kLeft this gives y = 0.589, u = -0.288, v = -0.367, and so the bytes {0, 216, 0, 255}.
  const double y = (c.y / 255.0 - 0.0627451) * 1.16438356, u = c.u / 255.0 - 0.5, v = c.v / 255.0 - 0.5;
  // The clamp must precede the cast: kLeft's blue is about -0.02, which would round to -5 and wrap
  // to 251.
  auto q = [](double x) { return static_cast<std::uint8_t>(std::lround(std::clamp(x, 0.0, 1.0) * 255.0)); };
  return {q(y + 2.11240179 * u), q(y - 0.21324861 * u - 0.53290933 * v), q(y + 1.79274107 * v), 255};
}

std::expected<std::vector<std::vector<std::uint8_t>>, std::string> encode_pattern(codec::CodecFamily family, int width,
                                                                                  int height, int count) {
  const char* name = family == codec::CodecFamily::H264 ? "libx264" : family == codec::CodecFamily::H265 ? "libx265" : "mjpeg";
  const AVCodec* enc = avcodec_find_encoder_by_name(name);
  if (!enc) return std::unexpected(std::string("no encoder ") + name);
  AVCodecContext* ctx = avcodec_alloc_context3(enc);
  ctx->width = width;
  ctx->height = height;
  ctx->time_base = {1, 30};
  ctx->framerate = {30, 1};
  ctx->gop_size = 10;
  // Without B-frames the packets leave in the order the frames went in.
  ctx->max_b_frames = 0;
  ctx->pix_fmt = family == codec::CodecFamily::Jpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  if (family == codec::CodecFamily::H264) {
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  } else if (family == codec::CodecFamily::H265) {
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "x265-params", "log-level=none", 0);
  } else {
    ctx->qmin = ctx->qmax = 2;
  }
  if (avcodec_open2(ctx, enc, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return std::unexpected(std::string("cannot open ") + name);
  }
  AVFrame* f = av_frame_alloc();
  f->format = ctx->pix_fmt;
  f->width = width;
  f->height = height;
  av_frame_get_buffer(f, 0);
  AVPacket* pkt = av_packet_alloc();
  std::vector<std::vector<std::uint8_t>> out;
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      // Copied, because the unref below gives up the packet's buffer.
      out.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < count; ++i) {
    // The encoder may still reference the buffer of the frame sent before.
    av_frame_make_writable(f);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) f->data[0][y * f->linesize[0] + x] = x < width / 2 ? kLeft.y : kRight.y;
    }
    for (int y = 0; y < height / 2; ++y) {
      for (int x = 0; x < width / 2; ++x) {
        // Chroma has half the luma's columns: at width 64 the split is at 16 here and 32 above.
        const bool left = x < width / 4;
        f->data[1][y * f->linesize[1] + x] = left ? kLeft.u : kRight.u;
        f->data[2][y * f->linesize[2] + x] = left ? kLeft.v : kRight.v;
      }
    }
    f->pts = i;
    avcodec_send_frame(ctx, f);
    drain();
  }
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&ctx);
  return out;
}

}  // namespace talvenor::viewer_engine::testing
