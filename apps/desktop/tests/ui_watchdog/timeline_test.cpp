// The watchdog's checks on a manual clock: grace, misses, reloads and pongs.
#include "ui_watchdog/watchdog.h"
#include "ui_watchdog/state.h"

#include "talvenor/log/testing.h"
#include "talvenor/rt/task.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>

#include <string>
#include <vector>

namespace talvenor::ui_watchdog {
namespace {

class FakePages final : public Pages {
 public:
  std::vector<std::string> present{"main"};
  std::vector<std::string> calls;  // "ping main", "reload main"

  bool exists(std::string_view label) override {
    for (const auto& p : present) {
      if (p == label) return true;
    }
    return false;
  }
  void ping(std::string_view label) override { calls.push_back("ping " + std::string(label)); }
  std::expected<void, std::string> reload(std::string_view label) override {
    calls.push_back("reload " + std::string(label));
    return {};
  }
  size_t count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }
};

class Timeline : public ::testing::Test {
 protected:
  void SetUp() override {
    task = rt::spawn(io.get_executor(), start(pages, clock.now(), clock));
    clock.run_until_idle();
  }
  void TearDown() override {
    task.abort();
    clock.run_until_idle();
  }
  // Moves to the next check and returns the log lines it produced.
  std::vector<std::string> next_check() {
    logs.clear();
    clock.advance(kCheckPeriod);
    std::vector<std::string> out;
    for (const auto& r : logs.records()) out.push_back(r.message);
    return out;
  }

  State state;  // the page states, fresh for each test
  boost::asio::io_context io;
  rt::ManualClock clock{io};
  FakePages pages;
  log::testing::CaptureLogs logs{"warn"};
  rt::JoinHandle<void> task;
};

using Lines = std::vector<std::string>;
const std::string kMiss1 = "[UIWatchdog] main: 1. kacirma (pong yok)";
const std::string kMiss2 = "[UIWatchdog] main: 2. kacirma (pong yok)";
const std::string kReload = "[UIWatchdog] main: 3 kacirma, sayfa yeniden yukleniyor";

TEST_F(Timeline, SilentPageIsSparedDuringGraceThenReloadedEveryThirdMiss) {
  const std::vector<Lines> expected = {{}, {}, {kMiss1}, {kMiss2}, {kReload},
                                       // counted again from the reload
                                       {}, {kMiss1}, {kMiss2}, {kReload}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(next_check(), expected[i]) << "check " << i + 1 << " at " << (i + 1) * 60 << " s";
  }
  EXPECT_EQ(pages.count("ping main"), expected.size());
  EXPECT_EQ(pages.count("reload main"), 2u);
  // Only the page that exists is pinged.
  EXPECT_EQ(pages.count("ping tray-popup"), 0u);
}

TEST_F(Timeline, AnsweringPageIsNeverLoggedOrReloaded) {
  for (int i = 0; i < 8; ++i) {
    ui_pong("main", clock);
    EXPECT_EQ(next_check(), Lines{});
  }
  EXPECT_EQ(pages.count("reload main"), 0u);
}

TEST_F(Timeline, APongAfterAMissStartsTheCountAgain) {
  ui_pong("main", clock);                // t=0
  EXPECT_EQ(next_check(), Lines{});      // 60: 60 s old
  EXPECT_EQ(next_check(), Lines{kMiss1});  // 120: 120 s old
  clock.advance(10s);
  ui_pong("main", clock);                // 130
  EXPECT_EQ(next_check(), Lines{});      // 190: 60 s old
  EXPECT_EQ(next_check(), Lines{kMiss1});  // 250: 120 s old, counted from 1 again
  EXPECT_EQ(state_of("main")->misses, 1u);
}

TEST_F(Timeline, BothPagesAreCheckedInOrderAndOtherWindowsAreIgnored) {
  pages.present = {"tray-popup", "main", "viewer-abc"};
  ui_pong("viewer-abc", clock);
  EXPECT_FALSE(state_of("viewer-abc"));
  ui_pong("tray-popup", clock);
  for (int i = 0; i < 3; ++i) next_check();
  EXPECT_EQ(pages.calls, (std::vector<std::string>{"ping main", "ping tray-popup", "ping main", "ping tray-popup",
                                                   "ping main", "ping tray-popup"}));
  // At 180 s the silent main page counts its first miss; the pop-up answered once, long ago.
  EXPECT_EQ(state_of("main")->misses, 1u);
  EXPECT_EQ(state_of("tray-popup")->misses, 2u);
}

}  // namespace
}  // namespace talvenor::ui_watchdog
