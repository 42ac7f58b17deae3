// The application cells belong to the state in use: the first value set
// stays, a nested state starts empty and the outer one is back when it
// ends, without a state nothing is kept, and the file-work pool a state
// made for itself is joined when the state ends.
#include "app/app.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace talvenor::app {
namespace {

using nlohmann::json;

class Pages final : public AppHandle {
 public:
  void emit(std::string_view event, const json& payload) override {
    seen.emplace_back(std::string(event), payload);
  }
  void reveal_main() override {}
  std::vector<std::pair<std::string, json>> seen;
};

TEST(AppState, TheFirstValueStaysAndEventsReachPagesThenListeners) {
  State state;
  EXPECT_EQ(version(), "0.0.0");
  set_version("1.2.3");
  set_version("9.9.9");
  EXPECT_EQ(version(), "1.2.3");

  auto first = std::make_shared<Pages>();
  auto second = std::make_shared<Pages>();
  emit("before", json::object());  // no handle yet: dropped
  set_handle(first);
  set_handle(second);
  EXPECT_EQ(handle(), first);

  std::vector<json> heard;
  listen("ready", [&](const json& p) { heard.push_back(p); });
  emit("ready", json{{"n", 1}});
  emit("bad name!", json{{"n", 2}});
  emit("ready", json("\xff"));  // not valid UTF-8: not JSON text
  ASSERT_EQ(first->seen.size(), 1u);
  EXPECT_EQ(first->seen[0].first, "ready");
  EXPECT_EQ(heard, std::vector<json>{json({{"n", 1}})});
  EXPECT_TRUE(second->seen.empty());
}

TEST(AppState, ANestedStateStartsEmptyAndWithoutOneNothingIsKept) {
  set_version("1.0.0");
  EXPECT_EQ(version(), "0.0.0");
  EXPECT_FALSE(executor());
  {
    State outer;
    set_version("1.0.0");
    {
      State inner;
      EXPECT_EQ(version(), "0.0.0");
      set_version("2.0.0");
      EXPECT_EQ(version(), "2.0.0");
    }
    EXPECT_EQ(version(), "1.0.0");
  }
  EXPECT_EQ(version(), "0.0.0");
}

TEST(AppState, FileWorkNeedsAStateAndItsOwnPoolIsJoinedWithIt) {
  EXPECT_THROW((void)blocking_executor(), std::logic_error);
  std::atomic<bool> done{false};
  std::thread::id worker;
  {
    State state;
    std::promise<void> started;
    boost::asio::post(blocking_executor(), [&] {
      worker = std::this_thread::get_id();
      started.set_value();
      // A window in which a state that did not join would already be gone.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      done = true;
    });
    started.get_future().wait();
  }
  EXPECT_TRUE(done);
  EXPECT_NE(worker, std::this_thread::get_id());
}

}  // namespace
}  // namespace talvenor::app
