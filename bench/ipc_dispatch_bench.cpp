// The dispatcher's own cost per page call, without a page: a synchronous
// call with a web-viewer-sized argument object (ten frame reports, the
// busiest call of the pages), a small synchronous call, and a task call from
// dispatch to its answer on a runtime thread.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

#include "commands/command_table.h"
#include "commands/services.h"
#include "core/dispatcher.h"
#include "talvenor/rt/task.h"

namespace {

namespace core = talvenor::core;
namespace commands = talvenor::commands;
namespace webview = talvenor::webview;

// Every method does nothing or returns a constant, so a handler that calls one adds almost no work
// of its own to the measured time. There is no server state and no screen engine behind it: both
// come back as null pointers.
struct QuietServices final : commands::AppServices {
  void restart() override {}
  void quit(int) override {}
  void show_main_window() override {}
  void ui_pong(std::string_view) override {}
  std::expected<void, std::string> open_external(const std::string&) override { return {}; }
  bool popup_exists() override { return true; }
  std::optional<commands::PopupFrame> popup_frame_at_icon(double) override { return std::nullopt; }
  std::optional<double> primary_scale_factor() override { return 1.0; }
  void set_popup_size(std::uint32_t, std::uint32_t) override {}
  void set_popup_position(std::int32_t, std::int32_t) override {}
  std::string host_name() override { return "bench"; }
  std::optional<std::string> local_ipv4() override { return "10.0.0.1"; }
  std::shared_ptr<talvenor::host_session::ServerState> server_state() override { return nullptr; }
  std::shared_ptr<talvenor::screen_engine::ScreenEngine> screen_engine() override { return nullptr; }
};

// Member order matters: the dispatcher is built from the runtime's executor, so the runtime must
// be constructed first, and it is destroyed last.
struct Fixture {
  talvenor::rt::Runtime runtime{talvenor::rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  core::Dispatcher dispatcher{commands::command_table(), runtime.executor(), std::make_shared<QuietServices>()};
};

// Built on the first call and shared by all the benchmarks here, so starting the worker threads
// falls outside their timed loops.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The ts values step by 16, from 1'700'000'000'000 to 1'700'000'000'144 in the tenth frame. dump()
// writes compact text, without whitespace.
std::string frame_reports() {
  nlohmann::json frames = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) {
    frames.push_back({{"ts", 1'700'000'000'000 + i * 16}, {"decodeMs", 3.25}, {"queue", 1}, {"bytes", 48'000}});
  }
  return nlohmann::json{{"targetId", "123-456-789"}, {"frames", frames}}.dump();
}

// The request is built once, before the loop; each iteration times the making of a Reply plus the
// dispatch.
void run_sync(benchmark::State& state, const char* command, const std::string& args) {
  auto& f = fixture();
  const webview::CommandRequest request{"main", "talvenor-app://localhost/index.html", command, args};
  for (auto _ : state) {
    webview::Reply reply([](std::string envelope) { benchmark::DoNotOptimize(envelope); });
    benchmark::DoNotOptimize(f.dispatcher.dispatch(request, reply));
  }
}

void BM_SyncFrameReports(benchmark::State& state) { run_sync(state, "viewer_frame_report", frame_reports()); }
void BM_SyncPopupResize(benchmark::State& state) { run_sync(state, "tray_popup_resize", R"({"height":412.5})"); }

void BM_TaskToAnswer(benchmark::State& state) {
  auto& f = fixture();
  const webview::CommandRequest request{"main", "", "get_pin", "{}"};
  std::mutex mutex;
  std::condition_variable answered;
  for (auto _ : state) {
    bool done = false;
    // Captures locals of this iteration by reference, which holds only because the loop waits for
    // done before they go out of scope. Setting done under the mutex means a wake-up between the
    // predicate check and the wait cannot be lost.
    webview::Reply reply([&](std::string) {
      std::lock_guard lock(mutex);
      done = true;
      answered.notify_one();
    });
    f.dispatcher.dispatch(request, reply);
    // Drops this frame's handle on the callback before blocking.
    reply = webview::Reply();
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return done; });
  }
}

BENCHMARK(BM_SyncFrameReports);
BENCHMARK(BM_SyncPopupResize);
// The answer comes from another thread while this one sleeps, so CPU time of the benchmark thread
// would leave out most of the round trip; wall time counts it.
BENCHMARK(BM_TaskToAnswer)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
