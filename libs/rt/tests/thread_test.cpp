#include "support.h"

#include <pthread.h>

#include <atomic>
#include <stdexcept>

namespace talvenor::rt {
namespace {

using testing::PanicRecorder;

TEST(ThreadTest, NamesTheThreadCuttingAtFifteenBytesWithoutSplittingCharacters) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"input", "input"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"a-much-longer-thread-name", "a-much-longer-t"},
      // "ğ" is two bytes at offsets 14-15: it must not be cut in half.
      {"fourteen-bytesğx", "fourteen-bytes"},
  };
  for (const auto& c : cases) {
    std::string seen;
    spawn_thread(c.name, [&] { seen = current_thread_name(); }).join();
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

TEST(ThreadTest, ExceptionGoesToThePanicHandlerWithTheThreadName) {
  PanicRecorder recorder;
  spawn_thread("worker-x", [] { throw std::runtime_error("disk on fire"); }).join();
  spawn_thread("worker-y", [] { throw 42; }).join();
  auto panics = recorder.panics();
  ASSERT_EQ(panics.size(), 2u);
  EXPECT_EQ(panics[0].message, "disk on fire");
  EXPECT_EQ(panics[0].where, "worker-x");
  EXPECT_EQ(panics[1].message, "unknown exception");
}

TEST(ThreadTest, StopTokenReachesAThreadThatAsksForIt) {
  std::atomic<bool> saw_stop{false};
  {
    auto thread = spawn_thread("stoppable", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      saw_stop = true;
    });
  }  // the jthread requests stop and joins here
  EXPECT_TRUE(saw_stop);
}

TEST(ThreadTest, SleepEndsEarlyOnAStopAndRunsItsTimeOtherwise) {
  std::stop_source none;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleep_unless_stopped(none.get_token(), std::chrono::milliseconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));

  std::atomic<bool> slept_through{true};
  const auto t1 = std::chrono::steady_clock::now();
  {
    auto sleeper = spawn_thread("sleeper", [&](std::stop_token stop) {
      slept_through = sleep_unless_stopped(stop, std::chrono::hours(1));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(slept_through);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(10));
}

TEST(ThreadTest, ThrowingPanicHandlerDoesNotEscape) {
  set_panic_handler([](std::string_view, std::string_view) { throw std::runtime_error("handler broke"); });
  EXPECT_NO_THROW(report_panic("first", "here"));
  set_panic_handler(nullptr);
}

}  // namespace
}  // namespace talvenor::rt
