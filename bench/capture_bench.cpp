// Capture cost at 1920x1080 on a private Xvfb: a shared-memory grab after a
// change, the answer for a still screen, a full snapshot; dirty detection of
// a BGRA frame of that size, unchanged, with one pixel changed and with a
// small area changed whose damage is known; and CPU per
// frame of a live 60 fps grab, alone and into x264, beside an ffmpeg x11grab
// run (alone and into libx264 at the same settings) on the same animated
// screen, as a child process.

#include <benchmark/benchmark.h>

#include "capture/snapshot.h"
#include "capture/x11_display.h"
#include "capture/x11_provider.h"
#include "screen_engine/dirty.h"
#include "talvenor/rt/clock.h"
#include "xvfb.h"

#include "encoder/direct/x264_codec.h"
#include "encoder/software/jpeg_adaptive.h"

#include <turbojpeg.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>

// Every C++ allocation of 64 KiB or more in this process is counted, so the
// live runs can say how many a frame costs. The replacements pair malloc and
// free themselves, which the compiler cannot see once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::uint64_t> g_big_allocations{0};
constexpr std::size_t kBig = 64 * 1024;
}  // namespace

void* operator new(std::size_t size) {
  if (size >= kBig) g_big_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace talvenor;

struct Env {
  Env() : server(1920, 1080), painter(server.name()) {
    auto d = capture::x11::X11Displays::open(server.name());
    if (!d) throw std::runtime_error(d.error());
    displays = std::move(*d);
    auto p = capture::x11::X11Provider::open(*displays, rt::real_clock(), server.name());
    if (!p) throw std::runtime_error(p.error());
    provider = std::move(*p);
    main = displays->main_display();
    painter.fill(0, 0, 1920, 1080, 0x336699);
  }
  capture::test::Xvfb server;
  capture::test::Painter painter;
  std::unique_ptr<capture::x11::X11Displays> displays;
  std::unique_ptr<capture::x11::X11Provider> provider;
  std::uint32_t main = 0;
};

Env& env() {
  static Env e;
  return e;
}

void BM_ShmGrabAfterChange(benchmark::State& state) {
  auto& e = env();
  const auto mode = capture::CaptureMode::full_screen(e.main);
  capture::CaptureConfig config;
  config.fps = 60;
  std::uint32_t colour = 0;
  for (auto _ : state) {
    state.PauseTiming();
    e.painter.point(960, 540, ++colour & 0xffffff);
    state.ResumeTiming();
    auto frame = e.provider->next_frame(config, mode);
    if (!frame) {
      state.SkipWithError(frame.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_ShmGrabAfterChange)->Unit(benchmark::kMillisecond);

void BM_StillScreen(benchmark::State& state) {
  auto& e = env();
  const auto mode = capture::CaptureMode::full_screen(e.main);
  capture::CaptureConfig config;
  config.fps = 60;
  (void)e.provider->next_frame(config, mode);
  for (auto _ : state) benchmark::DoNotOptimize(e.provider->next_frame(config, mode));
}
BENCHMARK(BM_StillScreen)->Unit(benchmark::kMicrosecond);

void BM_Snapshot(benchmark::State& state) {
  auto& e = env();
  auto source = capture::x11::X11Snapshots::open(e.server.name());
  if (!source) {
    state.SkipWithError(source.error().c_str());
    return;
  }
  capture::SnapshotProvider provider(*e.displays, **source);
  capture::CaptureConfig config;
  config.viewport = {1920, 1080};
  for (auto _ : state) benchmark::DoNotOptimize(provider.next_frame(config, capture::CaptureMode::full_screen(e.main)));
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

// 0: unchanged; 1: one pixel changed; 2: a 64x32 area changed (a caret, a
// clock) with the capture source's damage noted, as a compositor that lists
// it gives.
void BM_DirtyBgra(benchmark::State& state) {
  const int kind = int(state.range(0));
  std::vector<std::uint8_t> frame(1920 * 1080 * 4, 0x55);
  screen_engine::dirty::DirtyDetector detector;
  detector.detect_bgra(frame, 1920, 1080, 1920 * 4);
  const std::vector<screen_engine::dirty::DirtyRect> damage{{900, 500, 64, 32}};
  for (auto _ : state) {
    if (kind == 1) ++frame[(540 * 1920 + 960) * 4];
    if (kind == 2) {
      for (std::uint32_t y = 500; y < 532; ++y) ++frame[(std::size_t(y) * 1920 + 900 + y % 64) * 4];
      detector.note_damage(1920, 1080, damage);
    }
    benchmark::DoNotOptimize(detector.detect_bgra(frame, 1920, 1080, 1920 * 4));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame.size()));
}
BENCHMARK(BM_DirtyBgra)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

using Steady = std::chrono::steady_clock;
constexpr auto kLiveSpan = std::chrono::seconds(4);
constexpr int kFps = 60;
constexpr int kKbps = 8000;

double thread_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A second X client that keeps repainting a window-sized area, as a video or
// a scrolling page would.
class Animator {
 public:
  explicit Animator(const std::string& display)
      : thread_([this, display] {
          capture::test::Painter painter(display);
          std::uint32_t colour = 0x101010;
          int shift = 0;
          while (!stop_.load()) {
            colour = (colour + 0x050301) & 0xffffff;
            shift = (shift + 7) % 400;
            painter.fill(400 + shift, 200, 800, 600, colour);
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
          }
        }) {}
  ~Animator() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Our grab at 60 fps for a few seconds, with x264 behind it when `encode`:
// CPU of this thread per frame.
void live(benchmark::State& state, bool encode) {
  auto& e = env();
  Animator animator(e.server.name());
  const auto mode = capture::CaptureMode::full_screen(e.main);
  capture::CaptureConfig config;
  config.fps = kFps;
  std::unique_ptr<encoder::direct::x264_codec::H264Codec> codec;
  if (encode) {
    encoder::EncoderParams params;
    params.width = 1920;
    params.height = 1080;
    params.fps = kFps;
    params.bitrate_kbps = kKbps;
    params.family = codec::CodecFamily::H264;
    params.quality = 80;
    params.quality_mode = codec::QualityMode::Balanced;
    auto made = encoder::direct::x264_codec::H264Codec::try_new(params);
    if (!made) {
      state.SkipWithError(made.error().c_str());
      return;
    }
    codec = std::move(*made);
  }
  std::uint64_t frames = 0;
  double cpu = 0, wall = 0;
  std::uint64_t big = 0;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    const double c0 = thread_cpu_seconds();
    const std::uint64_t big0 = g_big_allocations.load();
    auto next = t0;
    while (Steady::now() - t0 < kLiveSpan) {
      auto frame = e.provider->next_frame(config, mode);
      if (frame) {
        auto& bgra = std::get<capture::BgraFrame>(*frame);
        if (codec) benchmark::DoNotOptimize(codec->encode_bgra(bgra.pixels(), bgra.width, bgra.height, bgra.stride, 80));
        ++frames;
        e.provider->recycle(std::move(*frame));
      }
      next += std::chrono::microseconds(1'000'000 / kFps);
      std::this_thread::sleep_until(next);
    }
    cpu += thread_cpu_seconds() - c0;
    wall += std::chrono::duration<double>(Steady::now() - t0).count();
    big += g_big_allocations.load() - big0;
  }
  state.counters["cpu_ms_per_frame"] = frames == 0 ? 0 : cpu * 1000 / double(frames);
  state.counters["fps"] = wall == 0 ? 0 : double(frames) / wall;
  state.counters["allocs_64k_per_frame"] = frames == 0 ? 0 : double(big) / double(frames);
}

// ffmpeg's x11grab at 60 fps for the same span, into libx264 at our settings
// when `encode`, else handed on untouched: its CPU (every thread) per frame.
void ffmpeg(benchmark::State& state, bool encode) {
  auto& e = env();
  Animator animator(e.server.name());
  std::uint64_t frames = 0;
  double cpu = 0, grabbed = 0;
  for (auto _ : state) {
    int err[2];
    if (::pipe(err) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const std::string input = e.server.name() + ".0+0,0";
    const std::string span = std::to_string(std::chrono::duration<double>(kLiveSpan).count());
    const std::string rate = std::to_string(kKbps) + "k";
    std::vector<std::string> args{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info", "-f", "x11grab",
                                  "-framerate", std::to_string(kFps), "-video_size", "1920x1080", "-draw_mouse", "0",
                                  "-i", input, "-t", span};
    if (encode) {
      for (const char* a : {"-c:v", "libx264", "-preset", "superfast", "-tune", "zerolatency", "-threads", "1",
                            "-x264-params", "sliced-threads=0:keyint=infinite:scenecut=0", "-bf", "0",
                            "-pix_fmt", "yuv420p", "-b:v"}) {
        args.emplace_back(a);
      }
      args.push_back(rate);
      for (const std::string a : {"-maxrate", rate.c_str(), "-bufsize", rate.c_str()}) args.push_back(a);
    } else {
      for (const char* a : {"-c:v", "copy"}) args.emplace_back(a);
    }
    for (const char* a : {"-f", "null", "-"}) args.emplace_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(err[1], 2);
      ::close(err[0]);
      ::close(err[1]);
      ::execvp("ffmpeg", argv.data());
      ::_exit(127);
    }
    ::close(err[1]);
    std::string log;
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) log.append(buf, std::size_t(n));
    ::close(err[0]);
    int status = 0;
    rusage u{};
    ::wait4(pid, &status, 0, &u);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError(("ffmpeg failed: " + log.substr(log.size() > 600 ? log.size() - 600 : 0)).c_str());
      return;
    }
    cpu += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    // The last progress line carries the count of frames.
    std::smatch m;
    std::uint64_t last = 0;
    const std::regex frame_re("frame=\\s*([0-9]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), frame_re); it != std::sregex_iterator(); ++it) {
      last = std::stoull((*it)[1].str());
    }
    frames += last;
    // Its own start-up is not part of the span it grabs for.
    grabbed += std::chrono::duration<double>(kLiveSpan).count();
  }
  state.counters["cpu_ms_per_frame"] = frames == 0 ? 0 : cpu * 1000 / double(frames);
  state.counters["fps"] = grabbed == 0 ? 0 : double(frames) / grabbed;
}

// One captured 1080p frame to JPEG at q80: through our encoder, and through
// turbojpeg fed the captured rows directly with one reused handle.
capture::BgraFrame one_frame() {
  auto& e = env();
  e.painter.fill(300, 200, 900, 500, 0x80c040);
  for (int i = 0; i < 400; ++i) e.painter.point(i * 4, 100 + i % 300, 0x102030u * unsigned(i));
  capture::CaptureConfig config;
  config.fps = 60;
  auto frame = e.provider->next_frame(config, capture::CaptureMode::full_screen(e.main));
  if (!frame) throw std::runtime_error(frame.error());
  auto bgra = std::get<capture::BgraFrame>(std::move(*frame));
  // The provider lends its shared image only until its next grab.
  if (!bgra.lent.empty()) {
    bgra.bytes.assign(bgra.lent.begin(), bgra.lent.end());
    bgra.lent = {};
  }
  return bgra;
}

void BM_JpegQ80_1080p(benchmark::State& state) {
  const auto frame = one_frame();
  encoder::software::jpeg_adaptive::JpegAdaptiveCodec codec(60, 10, 80, 40);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = codec.encode_bgra(frame.bytes, frame.width, frame.height, frame.stride, 80);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    bytes = out->data.size();
  }
  state.counters["kB"] = double(bytes) / 1024;
}
BENCHMARK(BM_JpegQ80_1080p)->Unit(benchmark::kMillisecond);

void BM_TurbojpegDirectQ80_1080p(benchmark::State& state) {
  const auto frame = one_frame();
  tjhandle tj = tjInitCompress();
  unsigned char* buffer = tjAlloc(int(tjBufSize(int(frame.width), int(frame.height), TJSAMP_420)));
  unsigned long size = 0;
  for (auto _ : state) {
    size = tjBufSize(int(frame.width), int(frame.height), TJSAMP_420);
    if (tjCompress2(tj, frame.bytes.data(), int(frame.width), int(frame.stride), int(frame.height), TJPF_BGRX, &buffer,
                    &size, TJSAMP_420, 80, TJFLAG_FASTDCT | TJFLAG_NOREALLOC) != 0) {
      state.SkipWithError(tjGetErrorStr2(tj));
      break;
    }
  }
  state.counters["kB"] = double(size) / 1024;
  tjFree(buffer);
  tjDestroy(tj);
}
BENCHMARK(BM_TurbojpegDirectQ80_1080p)->Unit(benchmark::kMillisecond);

void BM_LiveGrab60(benchmark::State& state) { live(state, false); }
void BM_LiveGrabX264_60(benchmark::State& state) { live(state, true); }
void BM_FfmpegX11grab60(benchmark::State& state) { ffmpeg(state, false); }
void BM_FfmpegX11grabX264_60(benchmark::State& state) { ffmpeg(state, true); }
BENCHMARK(BM_LiveGrab60)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegX11grab60)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveGrabX264_60)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegX11grabX264_60)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
