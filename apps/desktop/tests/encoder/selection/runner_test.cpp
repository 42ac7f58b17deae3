// One probe child run by the parent side: scripted children for every way a
// child can end, and nothing left behind afterwards.
#include "encoder/selection/helper.h"
#include "talvenor/built_path.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>
#include <variant>

namespace talvenor::encoder::selection::helper {
namespace {

using namespace std::chrono_literals;
using measure::Step;

// The runner's reader threads still listed: by name, since threads of the
// test program itself may come and go meanwhile.
std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.starts_with("encoder-probe")) ++n;
  }
  return n;
}

measure::ProbeOutcome run(const std::string& mode, std::chrono::nanoseconds limit = 10s) {
  return probe_command(PROBE_SCRIPT_CHILD, {mode}, limit);
}

void expect_nothing_left(std::size_t threads_before) {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "a child was left unreaped";
  // A joined thread's task can stay listed a moment after the join on a busy
  // machine; one that was left behind stays for good.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (thread_count() != threads_before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(thread_count(), threads_before) << "a reader thread was left";
}

TEST(ProbeRunner, EveryWayAChildEnds) {
  struct Case {
    std::string mode;
    std::chrono::nanoseconds limit;
    measure::ProbeOutcome expected;
  };
  measure::Measure junk_measure;
  junk_measure.opened = true;
  junk_measure.open_ms = 7;
  const std::vector<Case> cases = {
      {"stall", 1500ms, measure::TimedOut{Step::Moving, 1500}},
      {"signal", 10s, measure::Crashed{Step::Open, std::nullopt}},
      {"exit2", 10s, measure::Crashed{std::nullopt, 2}},
      {"junk", 10s, measure::Finished{junk_measure}},
      {"bad-measure", 10s, measure::Crashed{Step::Open, 0}},
      {"not-utf8", 10s, measure::Crashed{Step::Open, 0}},
      // A process it left behind keeps the output open: only the limit ends the wait.
      {"grandchild", 1500ms, measure::TimedOut{Step::Open, 1500}},
  };
  const std::size_t threads = thread_count();
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.mode, c.limit), c.expected) << c.mode;
    expect_nothing_left(threads);
  }
}

// The program's end stops a probe at once, child and reader included, rather
// than after the probe's limit.
TEST(ProbeRunner, AStopEndsAStalledChildAtOnce) {
  const std::size_t threads = thread_count();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = probe_command(PROBE_SCRIPT_CHILD, {"stall"}, 60s, stop.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_FALSE(std::holds_alternative<measure::Finished>(outcome));
  stopper.join();
  expect_nothing_left(threads);
}

TEST(ProbeRunner, ChildInheritsNoEncoderOverrides) {
  ::setenv("TALVENOR_HW_ENCODER", "1", 1);
  ::setenv("TALVENOR_ENCODE_PRIORITY", "quality", 1);
  ::setenv("TALVENOR_ENCODER_BACKEND", "direct", 1);
  const auto outcome = run("env");
  ::unsetenv("TALVENOR_HW_ENCODER");
  ::unsetenv("TALVENOR_ENCODE_PRIORITY");
  ::unsetenv("TALVENOR_ENCODER_BACKEND");
  ASSERT_TRUE(std::holds_alternative<measure::Finished>(outcome));
  const auto& m = std::get<measure::Finished>(outcome).measure;
  EXPECT_FALSE(m.opened) << "TALVENOR_HW_ENCODER reached the child";
  EXPECT_FALSE(m.hardware) << "TALVENOR_ENCODE_PRIORITY reached the child";
  EXPECT_TRUE(m.gpu_input) << "TALVENOR_ENCODER_BACKEND should pass through";
}

TEST(ProbeRunner, ChildRunsAtIdlePriority) {
  const auto outcome = run("priority");
  ASSERT_TRUE(std::holds_alternative<measure::Finished>(outcome));
  EXPECT_TRUE(std::get<measure::Finished>(outcome).measure.opened) << "the probe child is not under SCHED_IDLE";
}

// At idle priority a probe gets no core while the machine is busy; that is
// no verdict on the encoder. Here the child shares one core with two busy
// threads for longer than its limit and still finishes once they stop.
TEST(ProbeRunner, AChildWaitingForACoreIsNotTimedOut) {
  const int core = ::sched_getcpu();
  ASSERT_GE(core, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  cpu_set_t before;
  ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof(before), &before), 0);
  // The child inherits the spawning thread's affinity.
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof(one), &one), 0);
  std::atomic<bool> busy{true};
  std::vector<std::jthread> spinners;
  for (int i = 0; i < 2; ++i) {
    spinners.emplace_back([&] {
      while (busy.load(std::memory_order_relaxed)) {
      }
    });
  }
  std::jthread release([&] {
    std::this_thread::sleep_for(2500ms);
    busy = false;
  });
  const auto outcome = run("work", 1s);
  release.join();
  spinners.clear();
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof(before), &before), 0);
  EXPECT_TRUE(std::holds_alternative<measure::Finished>(outcome)) << "a child starved of cores was timed out";
}

TEST(ProbeRunner, MissingExecutableIsSpawnFailed) {
  const auto outcome = probe("/nonexistent/talvenor", codec::CodecFamily::H264, "x264", 1s);
  ASSERT_TRUE(std::holds_alternative<measure::SpawnFailed>(outcome));
  EXPECT_FALSE(std::get<measure::SpawnFailed>(outcome).error.empty());
}

}  // namespace
}  // namespace talvenor::encoder::selection::helper
