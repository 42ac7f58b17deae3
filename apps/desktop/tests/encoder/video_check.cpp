/*
 * Builds test pictures and checks encoded video by decoding it. A test makes RGB frames with a
 * moving box, converts them to BGRA for an encoder, passes the encoded units to Decoder and
 * compares the returned RGB with the source by PSNR. Decoder keeps its FFmpeg context from one
 * call to the next, so the units of a stream must be passed in order, starting at a keyframe. The
 * NAL unit types can be listed without decoding.
 */
#include "video_check.h"

#include "codec/annexb.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>

namespace talvenor::encoder::testing {

encoder::EncoderParams encoder_params(std::uint32_t width, std::uint32_t height, std::uint32_t kbps,
                                                   codec::CodecFamily family) {
  encoder::EncoderParams p;
  p.width = width;
  p.height = height;
  p.bitrate_kbps = kbps;
  p.fps = 30;
  p.quality = 85;
  p.gop = 2147483647;
  p.family = family;
  return p;
}

// The same size and frame number always give the same picture, so a test can rebuild the source of
// any frame. The box moves 7 pixels right and 3 down per frame and wraps around.
std::vector<std::uint8_t> pattern_rgb(std::uint32_t width, std::uint32_t height, int frame) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  const std::uint32_t box = std::max<std::uint32_t>(width / 8, 8);
  // At width 64 the box is 8 wide and has 56 positions, so frame 9 puts it at 63 % 56 = 7. The
  // fallback to 1 prevents a remainder by zero when the picture is no larger than the box.
  const std::uint32_t bx = static_cast<std::uint32_t>(frame * 7) % (width > box ? width - box : 1);
  const std::uint32_t by = static_cast<std::uint32_t>(frame * 3) % (height > box ? height - box : 1);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      const bool in_box = x >= bx && x < bx + box && y >= by && y < by + box;
      p[0] = in_box ? 240 : static_cast<std::uint8_t>(x * 255 / width);
      p[1] = in_box ? 230 : static_cast<std::uint8_t>(y * 255 / height);
      p[2] = in_box ? 40 : static_cast<std::uint8_t>((x + y + static_cast<std::uint32_t>(frame)) & 0x7F);
    }
  }
  return rgb;
}

// The stride is in bytes and must be at least width * 4. Padding at the end of a row stays zero.
std::vector<std::uint8_t> rgb_to_bgra(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t stride) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(stride) * height, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* s = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      std::uint8_t* d = &out[static_cast<std::size_t>(y) * stride + x * 4];
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 255;
    }
  }
  return out;
}

// Owns the FFmpeg objects through raw pointers, which the destructor of Decoder releases.
struct Decoder::State {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* sws = nullptr;
};

Decoder::Decoder(bool hevc) : state_(new State) {
  const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  state_->context = avcodec_alloc_context3(codec);
  // With frame threading FFmpeg returns pictures some packets late, but decode() expects one right
  // after each packet.
  state_->context->thread_count = 1;
  // Makes the decoder fail on errors it detects instead of hiding them.
  state_->context->err_recognition = AV_EF_EXPLODE;
  avcodec_open2(state_->context, codec, nullptr);
  state_->packet = av_packet_alloc();
  state_->frame = av_frame_alloc();
}

Decoder::~Decoder() {
  sws_freeContext(state_->sws);
  av_frame_free(&state_->frame);
  av_packet_free(&state_->packet);
  avcodec_free_context(&state_->context);
  delete state_;
}

// Takes one encoded picture per call. A unit that yields no picture at once is an error, not a
// request for more data.
std::expected<Picture, std::string> Decoder::decode(std::span<const std::uint8_t> unit) {
  AVPacket* pkt = state_->packet;
  // The data is copied because FFmpeg needs padding after the packet's end, which av_new_packet
  // adds and a plain span doesn't promise.
  if (av_new_packet(pkt, static_cast<int>(unit.size())) < 0) return std::unexpected(std::string("alloc"));
  std::memcpy(pkt->data, unit.data(), unit.size());
  const int sent = avcodec_send_packet(state_->context, pkt);
  av_packet_unref(pkt);
  if (sent < 0) return std::unexpected(std::string("send_packet refused"));
  const int got = avcodec_receive_frame(state_->context, state_->frame);
  if (got < 0) return std::unexpected(std::string("no picture"));
  AVFrame* f = state_->frame;
  if (f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
    return std::unexpected(std::string("corrupt picture"));
  }
  Picture picture{static_cast<std::uint32_t>(f->width), static_cast<std::uint32_t>(f->height), {}};
  picture.rgb.resize(static_cast<std::size_t>(f->width) * f->height * 3);
  // The converter is reused while size and format stay the same and replaced when they change, so
  // the colour settings are applied again after this call.
  state_->sws = sws_getCachedContext(state_->sws, f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                     f->width, f->height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  // Read back as the viewers read the stream: limited-range BT.709.
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // The 0 after the first table marks the source as limited range, the 1 after the second marks
  // the RGB output as full range. Brightness is 0, and 1 << 16 is 1.0 in fixed point for contrast
  // and saturation.
  sws_setColorspaceDetails(state_->sws, bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16);
  std::uint8_t* dst[1] = {picture.rgb.data()};
  const int dst_stride[1] = {f->width * 3};
  sws_scale(state_->sws, f->data, f->linesize, 0, f->height, dst, dst_stride);
  av_frame_unref(f);
  return picture;
}

double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Buffers that can't be compared get the worst score, so a minimum check fails on them.
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.size());
  // Equal buffers would divide by zero, so they score 99. If every byte is off by 10, the mean
  // square error is 100 and the result about 28.1 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::vector<int> nal_types(std::span<const std::uint8_t> annexb, bool hevc) {
  std::vector<int> types;
  for (const auto& r : codec::annexb::find_annex_b_nals(annexb)) {
    const std::uint8_t b = annexb[r.start];
    // H.264 keeps the type in the low five bits, so 0x67 gives 7. HEVC keeps it in the six bits
    // above the lowest, so 0x42 gives 33.
    types.push_back(hevc ? (b >> 1) & 0x3F : b & 0x1F);
  }
  return types;
}

}  // namespace talvenor::encoder::testing
