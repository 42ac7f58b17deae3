/*
 * Paints synthetic pictures, encodes them with libx264 or libx265, and turns access units back
 * into per-picture hashes, so a test can compare what was sent with what survived.
 * encode_synthetic opens the encoder, then paints, sends and drains one picture at a time; decode
 * feeds units in the same order and files each hash under its unit's index. H264Depacketizer sits
 * between them, rebuilding units from RTP payloads and keeping its sequence and fragment state
 * across push calls. Both codec functions set FFmpeg's log level, which is process-wide and stays
 * as the last call left it.
 */
#include "support/video_stream.h"

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <memory>

namespace talvenor::webrtc::testing {

namespace {

// The FFmpeg free functions take a pointer to the pointer so they can null it; here that clears
// only the deleter's own parameter.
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

// A drifting gradient with a band of noise, so that every P-frame carries
// fresh detail and pictures span several RTP packets.
void paint(AVFrame* f, int index) {
  // The seed depends on the index alone, so a picture has the same noise on every run.
  std::uint32_t seed = 0x9E3779B9u * static_cast<std::uint32_t>(index + 1);
  // The band moves down 4 rows per picture and wraps: at height 240, picture 59 starts it at row
  // 236, where only 4 rows fit, and picture 60 is back at row 0.
  const int band = (index * 4) % f->height;
  for (int y = 0; y < f->height; ++y) {
    std::uint8_t* row = f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0];
    for (int x = 0; x < f->width; ++x) {
      int v = (x + y + index * 3) & 0xFF;
      if (y >= band && y < band + 48) {
        seed = seed * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        v = static_cast<int>(seed >> 24);
      }
      row[x] = static_cast<std::uint8_t>(v);
    }
  }
  // Chroma planes of YUV 4:2:0 have half the width and height; the values stay within 128 to 159.
  for (int plane = 1; plane < 3; ++plane) {
    for (int y = 0; y < f->height / 2; ++y) {
      std::uint8_t* row = f->data[plane] + static_cast<std::ptrdiff_t>(y) * f->linesize[plane];
      for (int x = 0; x < f->width / 2; ++x) row[x] = static_cast<std::uint8_t>(128 + ((x * plane + index) & 31));
    }
  }
}

// Order-sensitive hash over the visible pixels of all three planes. Rows are taken one by one
// because linesize may exceed the width, and padding bytes must not influence the result.
std::uint64_t hash_picture(const AVFrame* f) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const std::uint8_t* p, int n) {
    for (int i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  for (int y = 0; y < f->height; ++y) mix(f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0], f->width);
  for (int plane = 1; plane < 3; ++plane) {
    for (int y = 0; y < (f->height + 1) / 2; ++y) {
      mix(f->data[plane] + static_cast<std::ptrdiff_t>(y) * f->linesize[plane], (f->width + 1) / 2);
    }
  }
  return h;
}

ContextPtr open_encoder(const VideoOptions& o, std::string& error) {
  const bool h264 = o.codec == VideoCodec::h264;
  const AVCodec* codec = avcodec_find_encoder_by_name(h264 ? "libx264" : "libx265");
  if (codec == nullptr) {
    error = "encoder not available in this FFmpeg";
    return nullptr;
  }
  // Owned from here on, so the failure return below frees the context too.
  ContextPtr ctx(avcodec_alloc_context3(codec));
  ctx->width = o.width;
  ctx->height = o.height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, 30};
  ctx->framerate = AVRational{30, 1};
  ctx->gop_size = o.gop;
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  // One slice per picture and keyframes only on the GOP grid.
  std::string params;
  // With a gop of 10, keyint and min-keyint are both 10 and scene cuts are off, which puts
  // keyframes at pictures 0, 10, 20 and so on.
  if (h264) {
    params = fmt::format("keyint={0}:min-keyint={0}:scenecut=0:sliced-threads=0:threads=1", o.gop);
    if (!o.profile.empty()) av_opt_set(ctx->priv_data, "profile", o.profile.c_str(), 0);
  } else {
    params = fmt::format("keyint={0}:min-keyint={0}:scenecut=0:open-gop=0:bframes=0:frame-threads=1:pools=1:"
                         "log-level=error",
                         o.gop);
  }
  av_opt_set(ctx->priv_data, h264 ? "x264-params" : "x265-params", params.c_str(), 0);
  if (const int err = avcodec_open2(ctx.get(), codec, nullptr); err < 0) {
    error = "avcodec_open2: " + av_error(err);
    return nullptr;
  }
  return ctx;
}

}  // namespace

std::expected<EncodedVideo, std::string> encode_synthetic(const VideoOptions& o) {
  av_log_set_level(AV_LOG_ERROR);
  std::string error;
  ContextPtr ctx = open_encoder(o, error);
  if (!ctx) return std::unexpected(error);
  EncodedVideo stream;
  FramePtr frame(av_frame_alloc());
  frame->format = ctx->pix_fmt;
  frame->width = o.width;
  frame->height = o.height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return std::unexpected("av_frame_get_buffer");
  PacketPtr pkt(av_packet_alloc());
  // Takes every packet that is ready. EAGAIN (the encoder wants more input) and EOF (it is fully
  // flushed) both end the loop as success; other negative codes are failures.
  auto drain = [&]() -> std::expected<void, std::string> {
    for (;;) {
      const int err = avcodec_receive_packet(ctx.get(), pkt.get());
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return {};
      if (err < 0) return std::unexpected("avcodec_receive_packet: " + av_error(err));
      stream.access_units.emplace_back(pkt->data, pkt->data + pkt->size);
      stream.keyframe.push_back((pkt->flags & AV_PKT_FLAG_KEY) != 0);
      av_packet_unref(pkt.get());
    }
  };
  for (int i = 0; i < o.frames; ++i) {
    // The encoder may still hold a reference to the buffer of the picture sent before; this gives
    // the frame its own copy in that case, so painting cannot alter it.
    if (av_frame_make_writable(frame.get()) < 0) return std::unexpected("av_frame_make_writable");
    paint(frame.get(), i);
    frame->pts = i;
    if (const int err = avcodec_send_frame(ctx.get(), frame.get()); err < 0) {
      return std::unexpected("avcodec_send_frame: " + av_error(err));
    }
    if (auto r = drain(); !r) return std::unexpected(r.error());
  }
  // A null frame starts the flush, after which the drain runs until EOF.
  avcodec_send_frame(ctx.get(), nullptr);
  if (auto r = drain(); !r) return std::unexpected(r.error());
  // Without B-frames packets come out in input order, so an equal count means that access unit i
  // is picture i.
  if (static_cast<int>(stream.access_units.size()) != o.frames) {
    return std::unexpected(fmt::format("encoder gave {} pictures for {}", stream.access_units.size(), o.frames));
  }
  return stream;
}

std::expected<DecodedVideo, std::string> decode(VideoCodec codec_kind, const std::vector<std::vector<std::uint8_t>>& frames) {
  // Damaged input is what loss tests look for; the result records it.
  av_log_set_level(AV_LOG_FATAL);
  const AVCodec* codec = avcodec_find_decoder(codec_kind == VideoCodec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  if (codec == nullptr) return std::unexpected("no decoder in this FFmpeg");
  ContextPtr ctx(avcodec_alloc_context3(codec));
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (const int err = avcodec_open2(ctx.get(), codec, nullptr); err < 0) {
    return std::unexpected("avcodec_open2: " + av_error(err));
  }
  DecodedVideo result;
  PacketPtr pkt(av_packet_alloc());
  FramePtr picture(av_frame_alloc());
  auto receive = [&] {
    while (avcodec_receive_frame(ctx.get(), picture.get()) == 0) {
      if (picture->decode_error_flags != 0 || (picture->flags & AV_FRAME_FLAG_CORRUPT) != 0) ++result.corrupt_frames;
      result.pictures[static_cast<std::size_t>(picture->pts)] = hash_picture(picture.get());
      av_frame_unref(picture.get());
    }
  };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (av_new_packet(pkt.get(), static_cast<int>(frames[i].size())) < 0) return std::unexpected("av_new_packet");
    // av_new_packet adds the zeroed padding that decoders may read past the end, which the
    // caller's vector does not have.
    std::copy(frames[i].begin(), frames[i].end(), pkt->data);
    // The unit's index travels through the decoder as the timestamp and becomes the key of the
    // picture's hash; a unit that yields no picture leaves its key absent.
    pkt->pts = static_cast<std::int64_t>(i);
    // A refused packet is counted and decoding goes on, so later units still get their chance.
    if (avcodec_send_packet(ctx.get(), pkt.get()) < 0) ++result.send_errors;
    av_packet_unref(pkt.get());
    receive();
  }
  avcodec_send_packet(ctx.get(), nullptr);
  receive();
  return result;
}

void H264Depacketizer::append_nal(std::span<const std::uint8_t> nal) {
  static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
  unit_.insert(unit_.end(), std::begin(kStartCode), std::end(kStartCode));
  unit_.insert(unit_.end(), nal.begin(), nal.end());
}

std::optional<std::vector<std::uint8_t>> H264Depacketizer::push(std::uint16_t sequence,
                                                                std::span<const std::uint8_t> payload, bool marker) {
  // The cast makes the sequence wrap, so 0 properly follows 65535. The first packet ever has no
  // predecessor and cannot be a gap. If a marker packet is lost, the next unit's packets join the
  // unfinished one and both are dropped as a single damaged unit.
  if (last_sequence_ && sequence != static_cast<std::uint16_t>(*last_sequence_ + 1)) unit_damaged_ = true;
  last_sequence_ = sequence;
  if (payload.empty()) {
    unit_damaged_ = true;
  } else if (const int type = payload[0] & 0x1f; type >= 1 && type <= 23) {
    append_nal(payload);
  } else if (type == 24) {  // STAP-A: 16-bit sizes, each followed by its unit
    for (std::size_t at = 1; at < payload.size();) {
      if (at + 2 > payload.size()) {
        unit_damaged_ = true;
        break;
      }
      // Big-endian size: bytes 00 05 at offset 1 mean a unit in bytes 3 to 7, with the next size
      // at offset 8.
      const std::size_t size = static_cast<std::size_t>(payload[at] << 8 | payload[at + 1]);
      if (size == 0 || at + 2 + size > payload.size()) {
        unit_damaged_ = true;
        break;
      }
      append_nal(payload.subspan(at + 2, size));
      at += 2 + size;
    }
  } else if (type == 28 && payload.size() > 2) {  // FU-A
    const bool start = (payload[1] & 0x80) != 0;
    const bool end = (payload[1] & 0x40) != 0;
    if (start) {
      // The NAL header is not sent whole in fragments: its upper three bits come from the first
      // byte and its type from the second. For example 0x7c 0x85 gives 0x60 | 0x05 = 0x65.
      const std::uint8_t header = static_cast<std::uint8_t>((payload[0] & 0xe0) | (payload[1] & 0x1f));
      append_nal(std::span(&header, 1));
      in_fragment_ = true;
    } else if (!in_fragment_) {
      unit_damaged_ = true;
    }
    // Continuation fragments add bare bytes without a start code, since they extend the NAL unit
    // opened by the start fragment.
    if (in_fragment_) unit_.insert(unit_.end(), payload.begin() + 2, payload.end());
    if (end) in_fragment_ = false;
  } else {
    unit_damaged_ = true;
  }
  if (!marker) return std::nullopt;
  std::vector<std::uint8_t> unit = std::move(unit_);
  // A fragment still open at the marker never got its end, so the unit counts as damaged even
  // without a sequence gap.
  const bool damaged = unit_damaged_ || in_fragment_;
  // A moved-from vector has unspecified contents; clearing it ensures that the next unit starts
  // empty.
  unit_.clear();
  unit_damaged_ = false;
  in_fragment_ = false;
  if (damaged) {
    ++damaged_;
    return std::nullopt;
  }
  return unit;
}

}  // namespace talvenor::webrtc::testing
