/*
 * Produces Opus packets by feeding a generated sine tone, the same in both channels, to FFmpeg's
 * libopus encoder. Each pass fills one PCM frame, sends it and drains the packets that are ready,
 * until the requested number is reached. The result has exactly that many packets, or is an error
 * text.
 */
#include "support/opus_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <memory>
#include <numbers>

namespace talvenor::webrtc::testing {

std::expected<std::vector<std::vector<std::uint8_t>>, std::string> encode_opus_tone(int count, double hz) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libopus");
  if (!codec) return std::unexpected("FFmpeg has no libopus encoder");
  // FFmpeg's free functions take the address of a pointer, so each deleter passes the address of
  // its own parameter.
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(avcodec_alloc_context3(codec),
                                                                 [](AVCodecContext* c) { avcodec_free_context(&c); });
  ctx->sample_rate = 48000;
  ctx->sample_fmt = AV_SAMPLE_FMT_S16;
  ctx->bit_rate = 64000;
  av_channel_layout_default(&ctx->ch_layout, 2);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return std::unexpected("libopus did not open");
  const int samples = ctx->frame_size > 0 ? ctx->frame_size : 960;
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  std::vector<std::vector<std::uint8_t>> out;
  auto drain = [&]() -> bool {
    for (;;) {
      int r = avcodec_receive_packet(ctx.get(), packet.get());
      // EAGAIN only means that the encoder wants more input, so it ends the drain as a success.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      out.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet.get());
    }
  };
  std::int64_t t = 0;
  // Up to ten extra frames cover input that the encoder holds back before its first packets.
  for (int i = 0; i < count + 10 && static_cast<int>(out.size()) < count; ++i) {
    frame->nb_samples = samples;
    frame->format = ctx->sample_fmt;
    frame->sample_rate = 48000;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    if (av_frame_get_buffer(frame.get(), 0) < 0) return std::unexpected("no frame buffer");
    auto* pcm = reinterpret_cast<std::int16_t*>(frame->data[0]);
    // `t` runs on across frames, which keeps the wave free of jumps at frame boundaries.
    for (int s = 0; s < samples; ++s, ++t) {
      const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(t) / 48000));
      pcm[2 * s] = v;
      pcm[2 * s + 1] = v;
    }
    // `t` has already moved past this frame, so subtracting gives its start: 0, then 960 with
    // 960-sample frames.
    frame->pts = t - samples;
    if (avcodec_send_frame(ctx.get(), frame.get()) < 0) return std::unexpected("libopus refused a frame");
    // This also resets the frame's fields, which is why each pass sets them again.
    av_frame_unref(frame.get());
    if (!drain()) return std::unexpected("libopus failed");
  }
  if (static_cast<int>(out.size()) > count) out.resize(static_cast<std::size_t>(count));
  if (static_cast<int>(out.size()) < count) return std::unexpected("libopus gave too few frames");
  return out;
}

}  // namespace talvenor::webrtc::testing
