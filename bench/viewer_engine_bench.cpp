// The native viewer's stages per frame: decode (ours against libavcodec
// alone, so our overhead shows as a ratio), and convert + scale into a ring
// slot with each filter, at 1920x1080 and from 3840x2160 down to 1920x1080.
#include "viewer_engine/convert.h"
#include "viewer_engine/decoder.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <cstring>
#include <map>
#include <vector>

namespace {

using talvenor::codec::CodecFamily;
namespace ve = talvenor::viewer_engine;

// Moving noise over a gradient: frames that cost like a busy desktop.
std::vector<std::vector<std::uint8_t>> encode(CodecFamily family, int w, int h, int count) {
  const char* name = family == CodecFamily::H264 ? "libx264" : family == CodecFamily::H265 ? "libx265" : "mjpeg";
  const AVCodec* enc = avcodec_find_encoder_by_name(name);
  if (!enc) return {};
  AVCodecContext* ctx = avcodec_alloc_context3(enc);
  ctx->width = w;
  ctx->height = h;
  ctx->time_base = {1, 60};
  ctx->framerate = {60, 1};
  ctx->gop_size = 60;
  // Without B-frames, packets leave in display order, each depending only on earlier ones, so the
  // benchmarks can feed them to a decoder one by one.
  ctx->max_b_frames = 0;
  ctx->bit_rate = 8'000'000;
  // Both formats are planar 4:2:0, so the same fill loops below serve all three codecs.
  ctx->pix_fmt = family == CodecFamily::Jpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  if (family != CodecFamily::Jpeg) {
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    // No null frame is sent at the end to drain the encoder. Getting every packet out relies on
    // this tuning, with B-frames off, to keep the encoder from holding frames back.
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  }
  if (family == CodecFamily::H265) av_opt_set(ctx->priv_data, "x265-params", "log-level=none", 0);
  if (avcodec_open2(ctx, enc, nullptr) < 0) return {};
  AVFrame* f = av_frame_alloc();
  f->format = ctx->pix_fmt;
  f->width = w;
  f->height = h;
  av_frame_get_buffer(f, 0);
  AVPacket* pkt = av_packet_alloc();
  std::vector<std::vector<std::uint8_t>> out;
  std::uint32_t seed = 1;
  for (int i = 0; i < count; ++i) {
    // The encoder may still hold a reference to the buffer from the last send. This gives the
    // frame a buffer of its own before the pixels are overwritten.
    av_frame_make_writable(f);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // The seed starts at 1 on every call, so the noise repeats from run to run. Pixels take
        // the top 8 bits, the least regular ones of such a generator.
        seed = seed * 1664525u + 1013904223u;
        // At width 1920 the noisy band is 640 wide and moves 16 pixels a frame: frame 59 covers x
        // 944 to 1583, and frame 60 starts again at 0.
        const bool noisy = x >= (i * 16) % (w / 2) && x < (i * 16) % (w / 2) + w / 3;
        // Rows are addressed through linesize, which alignment can make larger than the width.
        f->data[0][y * f->linesize[0] + x] = static_cast<std::uint8_t>(noisy ? seed >> 24 : (x + y) & 0xFF);
      }
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) f->data[p][y * f->linesize[p] + x] = static_cast<std::uint8_t>(128 + ((x * p) & 31));
    f->pts = i;
    avcodec_send_frame(ctx, f);
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      out.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  }
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&ctx);
  return out;
}

// Encoding happens at the first request for a family, ahead of the timed loops. Later calls,
// including the library's repeat runs of a benchmark, reuse the result. Map references survive
// later insertions, so the returned one stays valid.
const std::vector<std::vector<std::uint8_t>>& stream(CodecFamily family) {
  static std::map<CodecFamily, std::vector<std::vector<std::uint8_t>>> cache;
  auto& s = cache[family];
  if (s.empty()) s = encode(family, 1920, 1080, 120);
  return s;
}

// libavcodec alone: the floor our decode stage is measured against.
void BM_FfmpegDecode(benchmark::State& state) {
  const auto family = static_cast<CodecFamily>(state.range(0));
  const auto& frames = stream(family);
  const AVCodec* dec = avcodec_find_decoder(family == CodecFamily::H264   ? AV_CODEC_ID_H264
                                            : family == CodecFamily::H265 ? AV_CODEC_ID_HEVC
                                                                          : AV_CODEC_ID_MJPEG);
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Frame threading would delay pictures and spread the work over cores. One thread keeps the time
  // that of a single core.
  ctx->thread_count = 1;
  avcodec_open2(ctx, dec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* fr = av_frame_alloc();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& f = frames[i++ % frames.size()];
    // The index has already advanced, so remainder 1 means frame 0 was just taken: with 120
    // frames, at i = 1, 121, 241. The flush drops the references of the previous pass before the
    // stream starts over.
    if (i % frames.size() == 1) avcodec_flush_buffers(ctx);
    // The packet is allocated with the zeroed padding libavcodec needs behind its input, which the
    // vector lacks. The copy is part of the measured time.
    av_new_packet(pkt, static_cast<int>(f.size()));
    std::memcpy(pkt->data, f.data(), f.size());
    avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    while (avcodec_receive_frame(ctx, fr) == 0) av_frame_unref(fr);
  }
  av_frame_free(&fr);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}

void BM_DecodeStage(benchmark::State& state) {
  const auto family = static_cast<CodecFamily>(state.range(0));
  const auto& frames = stream(family);
  auto dec = ve::decoder::FfmpegDecoder::create(family);
  std::uint64_t seq = 1;
  for (auto _ : state) {
    const auto& f = frames[(seq - 1) % frames.size()];
    // At seq 121 of a 120-frame stream the index is back at 0, and a new decoder replaces the old
    // one inside the timed loop. The sequence number keeps rising across the change.
    if ((seq - 1) % frames.size() == 0 && seq > 1) dec = ve::decoder::FfmpegDecoder::create(family);
    auto out = (*dec)->decode_seq(f, seq++);
    benchmark::DoNotOptimize(out);
  }
}

ve::decoder::DecodedFrame picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> y(std::size_t(w) * h), u(std::size_t(w / 2) * (h / 2), 100), v(u.size(), 150);
  // Neighbouring pixels differ by 7 modulo 256, so the scaler gets a luma ramp instead of a flat
  // plane; chroma is constant.
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(i * 7);
  return ve::decoder::DecodedFrame::owning(std::move(y), std::move(u), std::move(v), w, w / 2, w, h);
}

// Converting and scaling into a ring slot: args source w, h, target w, h, filter.
void BM_Convert(benchmark::State& state) {
  const auto sw = static_cast<std::uint32_t>(state.range(0)), sh = static_cast<std::uint32_t>(state.range(1));
  const auto tw = static_cast<std::uint32_t>(state.range(2)), th = static_cast<std::uint32_t>(state.range(3));
  const auto filter = static_cast<ve::filter::Filter>(state.range(4));
  auto conv = ve::convert::create(tw, th, 3);
  // Built once before the loop, so only render is timed.
  const ve::FrameData frame{picture(sw, sh), 0, 0};
  std::size_t slot = 0;
  for (auto _ : state) {
    auto took = (*conv)->render(frame, slot, filter);
    benchmark::DoNotOptimize(took);
    // Slots go 0, 1, 2, 0; the modulus must match the 3 given to create.
    slot = (slot + 1) % 3;
  }
  state.SetLabel(filter == ve::filter::Filter::Lanczos ? "lanczos" : "bilinear");
}

// Decode, convert and scale of one 1920x1080 frame, as the two threads do it.
void BM_DecodeConvert(benchmark::State& state) {
  const auto family = static_cast<CodecFamily>(state.range(0));
  const auto& frames = stream(family);
  auto dec = ve::decoder::FfmpegDecoder::create(family);
  auto conv = ve::convert::create(1920, 1080, 3);
  std::uint64_t seq = 1;
  for (auto _ : state) {
    const auto& f = frames[(seq - 1) % frames.size()];
    if ((seq - 1) % frames.size() == 0 && seq > 1) dec = ve::decoder::FfmpegDecoder::create(family);
    auto out = (*dec)->decode_seq(f, seq++);
    // A failed decode and one that yields no picture both skip the render, yet the iteration still
    // counts. Both stages run in turn on this thread, so the time is their sum. As seq has already
    // advanced, the first frame goes to slot 2.
    if (out && *out) (void)(*conv)->render(ve::FrameData{std::move(**out), 0, 0}, seq % 3, ve::filter::Filter::Lanczos);
  }
}

// These numbers are cast straight to CodecFamily and Filter, so they must equal the enumerators'
// values.
constexpr int kJpeg = 0, kH264 = 1, kH265 = 2;
constexpr int kLanczos = 0, kBilinear = 1;

}  // namespace

BENCHMARK(BM_FfmpegDecode)->Arg(kH264)->Arg(kH265)->Arg(kJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeStage)->Arg(kH264)->Arg(kH265)->Arg(kJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeConvert)->Arg(kH264)->Arg(kH265)->Arg(kJpeg)->Unit(benchmark::kMillisecond);
// The sizes cover no scaling, halving and enlarging by 4/3 in each direction.
BENCHMARK(BM_Convert)
    ->Args({1920, 1080, 1920, 1080, kLanczos})
    ->Args({3840, 2160, 1920, 1080, kLanczos})
    ->Args({3840, 2160, 1920, 1080, kBilinear})
    ->Args({1920, 1080, 2560, 1440, kLanczos})
    ->Args({1920, 1080, 2560, 1440, kBilinear})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
