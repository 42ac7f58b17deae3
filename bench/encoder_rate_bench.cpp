// What a peak-rate cap does to the desktop share's H.264 stream: libx264
// opened as the FFmpeg H.264 encoder opens it (zerolatency, no B-frames, one
// thread), at a 1280x720 share's rate, once with the encoder's cap (max rate
// and a one-second buffer at the target) and once without any. The content
// moves and cuts to a new noisy picture every two seconds, as windows do.
// Printed per run: the mean rate, the highest rate over any one second, the
// largest frame, and how many frames were over twice the per-frame budget.

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace {

constexpr int kW = 1280, kH = 720, kFps = 30, kSeconds = 20;
constexpr std::int64_t kBps = 2764000;  // the share's H.264 rate for 1280x720 in software

struct Figures {
  double mean_kbps = 0, peak_second_kbps = 0;
  std::size_t largest = 0, over_twice = 0;
};

void paint(AVFrame* f, int n) {
  // A new scene every two seconds: its own noise seed and tint.
  const int scene = n / (2 * kFps);
  std::mt19937 rng(static_cast<unsigned>(scene) * 7919u + 1u);
  std::uniform_int_distribution<int> noise(0, 255);
  std::vector<std::uint8_t> base(static_cast<std::size_t>(kW) * kH);
  // Blocks of 2x2: detail like small text and photographs.
  for (int y = 0; y < kH; y += 2)
    for (int x = 0; x < kW; x += 2) {
      const auto v = static_cast<std::uint8_t>(noise(rng));
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) base[static_cast<std::size_t>(y + dy) * kW + x + dx] = v;
    }
  const int shift = (n % (2 * kFps)) * 6;  // scrolls within the scene
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) f->data[0][y * f->linesize[0] + x] = base[static_cast<std::size_t>((y + shift) % kH) * kW + x];
  for (int y = 0; y < kH / 2; ++y)
    for (int x = 0; x < kW / 2; ++x) {
      f->data[1][y * f->linesize[1] + x] = static_cast<std::uint8_t>(96 + scene * 23 % 64);
      f->data[2][y * f->linesize[2] + x] = static_cast<std::uint8_t>(160 - scene * 17 % 64);
    }
}

Figures run(bool capped) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = kW;
  c->height = kH;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, kFps};
  c->framerate = AVRational{kFps, 1};
  c->max_b_frames = 0;
  c->bit_rate = kBps;
  c->gop_size = -1;
  c->slices = 1;
  c->thread_count = 1;
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (capped) {
    c->rc_max_rate = kBps;
    c->rc_buffer_size = static_cast<int>(kBps);
  }
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "superfast", 0);
  av_dict_set(&options, "tune", "zerolatency", 0);
  av_dict_set(&options, "forced-idr", "1", 0);
  if (avcodec_open2(c, codec, &options) < 0) {
    av_dict_free(&options);
    avcodec_free_context(&c);
    return {};
  }
  av_dict_free(&options);
  AVFrame* f = av_frame_alloc();
  f->format = c->pix_fmt;
  f->width = kW;
  f->height = kH;
  av_frame_get_buffer(f, 32);
  AVPacket* p = av_packet_alloc();
  std::vector<std::size_t> sizes;
  for (int n = 0; n < kSeconds * kFps; ++n) {
    av_frame_make_writable(f);
    paint(f, n);
    f->pts = n;
    f->pict_type = n == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    avcodec_send_frame(c, f);
    while (avcodec_receive_packet(c, p) == 0) {
      sizes.push_back(static_cast<std::size_t>(p->size));
      av_packet_unref(p);
    }
  }
  av_packet_free(&p);
  av_frame_free(&f);
  avcodec_free_context(&c);

  Figures out;
  const double budget = static_cast<double>(kBps) / 8.0 / kFps;
  std::size_t total = 0, window = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    total += sizes[i];
    window += sizes[i];
    if (i >= kFps) window -= sizes[i - kFps];
    if (i + 1 >= kFps) out.peak_second_kbps = std::max(out.peak_second_kbps, window * 8.0 / 1000.0);
    out.largest = std::max(out.largest, sizes[i]);
    if (static_cast<double>(sizes[i]) > 2 * budget) ++out.over_twice;
  }
  out.mean_kbps = sizes.empty() ? 0 : total * 8.0 / 1000.0 / (static_cast<double>(sizes.size()) / kFps);
  return out;
}

}  // namespace

int main() {
  fmt::print("H.264 desktop share, 1280x720 at {} fps, target {} kbps, {} s with a cut every 2 s\n", kFps, kBps / 1000,
             kSeconds);
  fmt::print("{:<22} {:>10} {:>16} {:>14} {:>20}\n", "rate control", "mean kbps", "peak 1 s kbps", "largest B",
             "frames > 2x budget");
  for (const bool capped : {true, false}) {
    const auto f = run(capped);
    fmt::print("{:<22} {:>10.0f} {:>16.0f} {:>14} {:>20}\n", capped ? "cap (max=target, 1 s)" : "no cap", f.mean_kbps,
               f.peak_second_kbps, f.largest, f.over_twice);
  }
}
