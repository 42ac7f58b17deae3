// Capture cost at 1920x1080 on a private Xvfb: a shared-memory grab after a
// change, the answer for a still screen, a full snapshot; and dirty detection
// of a BGRA frame of that size, unchanged and with one pixel changed.

#include <benchmark/benchmark.h>

#include "capture/snapshot.h"
#include "capture/x11_display.h"
#include "capture/x11_provider.h"
#include "screen_engine/dirty.h"
#include "talvenor/rt/clock.h"
#include "xvfb.h"

#include <memory>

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

void BM_DirtyBgra(benchmark::State& state) {
  const bool change = state.range(0) != 0;
  std::vector<std::uint8_t> frame(1920 * 1080 * 4, 0x55);
  screen_engine::dirty::DirtyDetector detector;
  detector.detect_bgra(frame, 1920, 1080, 1920 * 4);
  for (auto _ : state) {
    if (change) ++frame[(540 * 1920 + 960) * 4];
    benchmark::DoNotOptimize(detector.detect_bgra(frame, 1920, 1080, 1920 * 4));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame.size()));
}
BENCHMARK(BM_DirtyBgra)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
