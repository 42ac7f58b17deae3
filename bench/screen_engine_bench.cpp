// The capture thread end to end at 1920x1080: capture-to-sink latency,
// sustained frames per second and process CPU time per captured frame, per
// codec, with one, two and four viewers sharing one encode group and with
// the same viewers in separate groups (one encoder each); then viewers at
// mixed frame rates, each with the frames and kbit/s it receives. Frames come
// from the synthetic provider (moving stripes) so only the pipeline is
// measured.

#include "capture/memory_display.h"
#include "capture/synthetic.h"
#include "codec/registry.h"
#include "screen_engine/capture_thread/loop.h"
#include "screen_engine/engine.h"
#include "screen_engine/mobile_touch.h"
#include "settings/settings.h"
#include "talvenor/log/log.h"

#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using talvenor::capture::SyntheticProvider;
using talvenor::codec::CodecFamily;
using namespace talvenor::screen_engine;
using Steady = std::chrono::steady_clock;

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr auto kRun = 2s;

// Start of the capture call the frames of this cycle came from.
std::atomic<std::int64_t> g_capture_start_ns{0};

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count(); }

class StampingProvider final : public talvenor::capture::CaptureProvider {
 public:
  StampingProvider() : inner_(kW, kH, 1.0, 1, SyntheticProvider::moving_stripes()) {}
  talvenor::capture::FrameResult next_frame(const talvenor::capture::CaptureConfig& c,
                                            const talvenor::capture::CaptureMode& m) override {
    g_capture_start_ns = now_ns();
    ++captures;
    return inner_.next_frame(c, m);
  }
  std::string_view name() const override { return "synthetic"; }
  std::uint32_t captured_display() const override { return 1; }
  static inline std::atomic<std::uint64_t> captures{0};

 private:
  SyntheticProvider inner_;
};

struct Received {
  std::mutex mutex;
  std::vector<double> latency_ms;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
};

class TimingSink final : public transport::FrameSink {
 public:
  TimingSink(std::string id, CodecFamily family, std::shared_ptr<Received> r)
      : id_(std::move(id)), family_(family), r_(std::move(r)) {}
  bool send_frame(const talvenor::encoder::EncodedFrame& frame) override {
    const double ms = double(now_ns() - g_capture_start_ns.load()) / 1e6;
    std::lock_guard lock(r_->mutex);
    r_->latency_ms.push_back(ms);
    ++r_->frames;
    r_->bytes += frame.data.size();
    return true;
  }
  void send_message(std::string_view) override {}
  const std::string& id() const override { return id_; }
  const talvenor::codec::descriptor::CodecDescriptor& descriptor() const override {
    return talvenor::codec::registry::for_family(family_);
  }
  bool switch_codec(CodecFamily family) override {
    family_ = family;
    return true;
  }
  std::uint32_t get_drop_count() override { return 0; }
  std::uint32_t get_text_drop_count() override { return 0; }

 private:
  std::string id_;
  CodecFamily family_;
  std::shared_ptr<Received> r_;
};

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

struct Figures {
  double p50 = 0, p99 = 0, fps = 0, cpu_ms = 0;
  std::size_t groups = 0;
  // Per viewer, in the order asked.
  std::vector<double> viewer_fps, viewer_kbps;
};

// One viewer per entry of `rates`, each asking that frame rate.
Figures run_rates(CodecFamily family, const std::vector<int>& rates, const std::filesystem::path& dir) {
  const int viewers = int(rates.size());
  auto displays = std::make_shared<talvenor::capture::MemoryDisplays>(
      std::vector<talvenor::capture::DisplayEntry>{{1, {0, 0, double(kW), double(kH)}}}, 1);
  auto settings = std::make_shared<talvenor::settings::AppSettings>();
  talvenor::screen_engine::mobile_touch::Registry touch;
  std::promise<void> ended;
  auto ended_future = ended.get_future();
  EngineEnv env;
  env.settings = [settings] { return std::shared_ptr<const talvenor::settings::AppSettings>(settings); };
  env.displays = displays;
  env.refresh_rate = [](std::uint32_t) { return std::optional<double>(); };
  env.touch = &touch;
  env.capture_body = [&](std::shared_ptr<ScreenEngine> engine) {
    capture_thread::CaptureOptions options;
    options.log_dir = dir;
    options.provider = [] { return std::make_unique<StampingProvider>(); };
    capture_thread::capture_loop(std::move(engine), std::move(options));
    ended.set_value();
  };
  auto engine = ScreenEngine::with_host(
      {{true, false, CodecFamily::H265}, {true, false, CodecFamily::H264}, {true, false, CodecFamily::Jpeg}}, env);

  std::vector<std::shared_ptr<Received>> received;
  for (int i = 0; i < viewers; ++i) {
    received.push_back(std::make_shared<Received>());
    clamp::ScreenConfig config;
    config.caps.codecs = {family};
    config.viewport_width = kW;
    config.viewport_height = kH;
    config.fps = std::uint8_t(rates[std::size_t(i)]);
    const auto id = fmt::format("viewer-{}", i);
    auto started = engine->start_or_update(id, config, std::make_unique<TimingSink>(id, family, received.back()),
                                           Assignment{TransportKind::DataChannel, Mode::Desktop, family,
                                                      TransportReason::Rule});
    if (!started) throw std::runtime_error(started.error());
  }
  const std::size_t groups = engine->plan().groups.size();
  // Let the encoders open and the first keyframes pass before measuring.
  std::this_thread::sleep_for(500ms);
  for (auto& r : received) {
    std::lock_guard lock(r->mutex);
    r->latency_ms.clear();
    r->frames = 0;
    r->bytes = 0;
  }
  const std::uint64_t captures0 = StampingProvider::captures.load();
  const double cpu0 = cpu_seconds();
  const auto t0 = Steady::now();
  std::this_thread::sleep_for(kRun);
  const double cpu = cpu_seconds() - cpu0;
  const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  const std::uint64_t captures = StampingProvider::captures.load() - captures0;
  engine->stop_all(std::nullopt);
  ended_future.wait_for(10s);

  Figures f;
  for (auto& r : received) {
    std::lock_guard lock(r->mutex);
    f.viewer_fps.push_back(double(r->frames) / seconds);
    f.viewer_kbps.push_back(double(r->bytes) * 8 / 1000 / seconds);
  }
  std::lock_guard lock(received[0]->mutex);
  f.p50 = percentile(received[0]->latency_ms, 0.50);
  f.p99 = percentile(received[0]->latency_ms, 0.99);
  f.fps = f.viewer_fps.front();
  f.cpu_ms = captures == 0 ? 0 : cpu * 1000.0 / double(captures);
  f.groups = groups;
  return f;
}

Figures run(CodecFamily family, int viewers, bool separate, const std::filesystem::path& dir) {
  std::vector<int> rates;
  for (int i = 0; i < viewers; ++i) rates.push_back(separate ? 60 - i : 60);
  return run_rates(family, rates, dir);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/screen-engine-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  fmt::print("capture thread at {}x{}, 60 fps requested, {} s per row; latency = capture start to sink\n", kW, kH,
             std::chrono::duration<double>(kRun).count());
  fmt::print("{:<6} {:>7} {:>9} {:>7} {:>10} {:>10} {:>8} {:>13}\n", "codec", "viewers", "layout", "groups", "p50 ms",
             "p99 ms", "fps", "cpu ms/frame");
  for (const auto family : {CodecFamily::Jpeg, CodecFamily::H264, CodecFamily::H265}) {
    for (const int viewers : {1, 2, 4}) {
      for (const bool separate : {false, true}) {
        if (viewers == 1 && separate) continue;
        const auto f = run(family, viewers, separate, dir);
        fmt::print("{:<6} {:>7} {:>9} {:>7} {:>10.1f} {:>10.1f} {:>8.1f} {:>13.1f}\n",
                   talvenor::codec::wire_name(family), viewers, separate ? "separate" : "shared",
                   f.groups, f.p50, f.p99, f.fps, f.cpu_ms);
      }
    }
  }
  fmt::print("\nviewers at mixed rates, one group each: asked fps -> received fps / kbit/s; cpu per capture\n");
  const std::vector<std::pair<CodecFamily, std::vector<int>>> mixes = {
      {CodecFamily::H264, {30}}, {CodecFamily::H264, {60}}, {CodecFamily::H264, {30, 60}},
      {CodecFamily::Jpeg, {10, 30}}, {CodecFamily::Jpeg, {60, 30, 15, 10}}, {CodecFamily::H264, {60, 30, 15, 10}}};
  for (const auto& [family, rates] : mixes) {
    const auto f = run_rates(family, rates, dir);
    std::string row;
    for (std::size_t i = 0; i < rates.size(); ++i) {
      row += fmt::format("  {}->{:.1f}/{:.0f}", rates[i], f.viewer_fps[i], f.viewer_kbps[i]);
    }
    fmt::print("{:<6}{}  cpu {:.1f} ms\n", talvenor::codec::wire_name(family), row, f.cpu_ms);
  }
  std::filesystem::remove_all(dir);
}
