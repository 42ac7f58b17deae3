// Input latency: from queueing a control message on the input thread to the
// X server delivering the event to a client, under a private Xvfb.
#include <benchmark/benchmark.h>

#include <memory>

#include "input/input.h"
#include "platform/linux_platform.h"
#include "platform/platform.h"
#include "x_fixture.h"

namespace {

using namespace talvenor;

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
    tx = input::spawn_input_thread(services);
    (void)xvfb.set_layout("us");
  }
};

void queue(Rig& rig, const char* json) {
  auto m = wire::read_client_message(json);
  (void)rig.tx->try_send(input::InputCommand{std::move(*m), std::nullopt, std::nullopt});
}

template <typename Count>
void run(benchmark::State& state, const char* a, const char* b, Count count) {
  Rig rig;
  std::size_t seen = 0;
  bool flip = false;
  for (auto _ : state) {
    queue(rig, flip ? a : b);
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

std::size_t of_kind(const std::vector<test::XEventRecord>& evs, const char* kind) {
  std::size_t n = 0;
  for (const auto& e : evs) n += e.kind == kind;
  return n;
}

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

}  // namespace

BENCHMARK(BM_MouseMoveLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyPressLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnmappedCharLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
