// Input latency: from queueing a control message on the input thread to the
// event arriving, through XTest under a private Xvfb (the X server delivering
// it to a client) and through an in-memory backend (the thread's own cost).
// The paced runs send 250 pointer moves a second and report p50 and p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "input/input.h"
#include "platform/linux_platform.h"
#include "platform/platform.h"
#include "x_fixture.h"

namespace {

using namespace talvenor;
using Clock = std::chrono::steady_clock;

void queue(rt::Sender<input::InputCommand>& tx, const char* json) {
  auto m = wire::read_client_message(json);
  (void)tx.try_send(input::InputCommand{std::move(*m), std::nullopt, std::nullopt});
}

struct Rig {
  test::Xvfb xvfb;
  test::EventRecorder recorder{xvfb.name()};
  std::unique_ptr<platform::LinuxPlatform> backend;
  std::unique_ptr<platform::Platform> platform;
  input::Services services;
  std::optional<rt::Sender<input::InputCommand>> tx;

  Rig() {
    auto opened = platform::LinuxPlatform::open(xvfb.name());
    if (!opened) throw std::runtime_error(opened.error());
    backend = std::move(*opened);
    platform = std::make_unique<platform::Platform>(*backend);
    services.platform = platform.get();
    tx = (new input::InputThread(services))->sender();  // left running to the end of the process
    (void)xvfb.set_layout("us");
  }
};

// One rig for the whole run: the input thread is detached and may still
// touch the platform after its last sender goes, so none is ever torn down.
Rig& rig_instance() {
  static Rig* rig = new Rig;
  return *rig;
}

std::size_t of_kind(const std::vector<test::XEventRecord>& evs, const char* kind) {
  std::size_t n = 0;
  for (const auto& e : evs) n += e.kind == kind;
  return n;
}

template <typename Count>
void run(benchmark::State& state, const char* a, const char* b, Count count) {
  Rig& rig = rig_instance();
  std::size_t seen = count(rig.recorder.events());
  bool flip = false;
  for (auto _ : state) {
    queue(*rig.tx, flip ? a : b);
    flip = !flip;
    const bool ok = rig.recorder.wait_for(
        [&](const auto& evs) { return count(evs) > seen; }, std::chrono::seconds(5));
    if (!ok) {
      state.SkipWithError("event did not arrive");
      break;
    }
    seen = count(rig.recorder.events());
  }
}

void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["max_us"] = us.back();
}

constexpr auto kPeriod = std::chrono::microseconds(4000);  // 250 messages a second

void BM_MouseMoveLatency(benchmark::State& state) {
  run(state, R"({"type":"mouseMove","dx":3,"dy":0})", R"({"type":"mouseMove","dx":-3,"dy":0})",
      [](const auto& evs) { return of_kind(evs, "motion"); });
}

void BM_KeyPressLatency(benchmark::State& state) {
  run(state, R"({"type":"keyPress","key":"a"})", R"({"type":"keyPress","key":"b"})",
      [](const auto& evs) { return of_kind(evs, "key"); });
}

void BM_UnmappedCharLatency(benchmark::State& state) {
  run(state, R"({"type":"textInput","text":"\u20ac"})", R"({"type":"textInput","text":"\u03a9"})",
      [](const auto& evs) { return of_kind(evs, "key"); });
}

// 250 moves a second through XTest: each latency is from queueing to the
// client receiving the motion.
void BM_PacedMovesXTest(benchmark::State& state) {
  Rig& rig = rig_instance();
  std::vector<double> us;
  std::size_t seen = of_kind(rig.recorder.events(), "motion");
  bool flip = false;
  for (auto _ : state) {
    const auto slot = Clock::now() + kPeriod;
    const auto sent = Clock::now();
    queue(*rig.tx, flip ? R"({"type":"mouseMove","dx":2,"dy":1})" : R"({"type":"mouseMove","dx":-2,"dy":-1})");
    flip = !flip;
    if (!rig.recorder.wait_for([&](const auto& evs) { return of_kind(evs, "motion") > seen; },
                               std::chrono::seconds(5))) {
      state.SkipWithError("event did not arrive");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    seen = of_kind(rig.recorder.events(), "motion");
    std::this_thread::sleep_until(slot);
  }
  report(state, us);
}

// The input thread over a backend that only notes when a move is posted.
class NotingBackend final : public platform::PlatformBackend {
 public:
  std::mutex mutex;
  std::condition_variable posted;
  std::size_t moves = 0;

  std::string_view os_name() const override { return "linux"; }
  std::optional<std::pair<double, double>> pointer_position() override { return std::pair{100.0, 100.0}; }
  std::optional<std::vector<platform::Rect>> active_displays() override {
    return std::vector<platform::Rect>{{0, 0, 1920, 1080}};
  }
  std::optional<platform::Rect> display_bounds(std::uint32_t) override { return platform::Rect{0, 0, 1920, 1080}; }
  platform::Result post_move(double, double, bool) override {
    std::lock_guard lock(mutex);
    ++moves;
    posted.notify_all();
    return {};
  }
  platform::Result post_button(platform::Button, bool, std::int64_t, const platform::KeyMods&) override {
    return {};
  }
  platform::Result post_scroll(std::int32_t, std::int32_t, bool, wire::ScrollPhase) override { return {}; }
  platform::Result post_key(std::uint16_t, const platform::KeyMods&) override { return {}; }
  platform::Result post_char(char32_t) override { return {}; }
  platform::Result post_media_key(wire::MediaKeyCommand) override { return {}; }
  std::optional<platform::LayoutKey> layout_key(char32_t) override { return std::nullopt; }
  void declare_user_activity() override {}
  void hold(std::chrono::milliseconds) override {}
};

void BM_PacedMovesInMemory(benchmark::State& state) {
  // Kept for the process, for the same reason as the rig.
  static NotingBackend& backend = *new NotingBackend;
  static platform::Platform& platform = *new platform::Platform(backend);
  static input::Services services{.platform = &platform};
  static rt::Sender<input::InputCommand> tx = (new input::InputThread(services))->sender();
  std::vector<double> us;
  for (auto _ : state) {
    const auto slot = Clock::now() + kPeriod;
    std::size_t before = 0;
    {
      std::lock_guard lock(backend.mutex);
      before = backend.moves;
    }
    const auto sent = Clock::now();
    queue(tx, R"({"type":"mouseMove","dx":1,"dy":0})");
    std::unique_lock lock(backend.mutex);
    if (!backend.posted.wait_for(lock, std::chrono::seconds(5), [&] { return backend.moves > before; })) {
      state.SkipWithError("move was not posted");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    lock.unlock();
    std::this_thread::sleep_until(slot);
  }
  report(state, us);
}

// The per-move display query and a key press with the layout table warm,
// straight on the X backend.
void BM_DisplayBoundsQuery(benchmark::State& state) {
  test::Xvfb xvfb;
  auto backend = platform::LinuxPlatform::open(xvfb.name());
  if (!backend) {
    state.SkipWithError("no X backend");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize((*backend)->active_displays());
}

void BM_KeyPressWarmLayout(benchmark::State& state) {
  test::Xvfb xvfb;
  (void)xvfb.set_layout("us");
  auto backend = platform::LinuxPlatform::open(xvfb.name());
  if (!backend) {
    state.SkipWithError("no X backend");
    return;
  }
  platform::Platform platform(**backend);
  (void)platform.key_press("a", "KeyA", false, false, false, false, false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform.key_press("a", "KeyA", false, false, false, false, false));
  }
}

}  // namespace

BENCHMARK(BM_MouseMoveLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyPressLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnmappedCharLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);
// 2500 paced messages: ten seconds at 250 a second.
BENCHMARK(BM_PacedMovesXTest)->Iterations(2500)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PacedMovesInMemory)->Iterations(2500)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DisplayBoundsQuery)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyPressWarmLayout)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
