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

TEST(ThreadTest, ThrowingPanicHandlerDoesNotEscape) {
  set_panic_handler([](std::string_view, std::string_view) { throw std::runtime_error("handler broke"); });
  EXPECT_NO_THROW(report_panic("first", "here"));
  set_panic_handler(nullptr);
}

}  // namespace
}  // namespace talvenor::rt
