// GCC 12 sees a mismatched delete in the coroutine frames Asio allocates.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "pattern.h"
#include "talvenor/built_path.h"

#include "viewer_engine/engine.h"
#include "viewer_engine/stream_request.h"

#include "viewer_session/control.h"
#include "viewer_session/events.h"
#include "viewer_session/registry.h"
#include "viewer_session/state.h"

#include "talvenor/log/testing.h"
#include "talvenor/rt/channel.h"
#include "talvenor/rt/task.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace talvenor::viewer_engine {
namespace {

using namespace std::chrono_literals;
namespace vs = talvenor::viewer_session;
namespace fs = std::filesystem;

// Polls `ok` until it holds, for at most a generous deadline.
template <typename F>
bool eventually(F ok, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}

class EngineTest : public ::testing::Test {
 protected:
  vs::State viewer_state;  // the hub the viewers' sinks join; outlives them
  State engine_state;  // the services, the viewers and the resource folder of each test
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("viewer-engine-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    report_ = dir_ / "report.txt";
    ::setenv("FAKE_VIEWER_REPORT", report_.c_str(), 1);
    ::setenv("TALVENOR_VIEWER_BIN", FAKE_VIEWER, 1);
    ::unsetenv("FAKE_VIEWER_MODE");
    ::unsetenv("FAKE_VIEWER_VIEWPORT");
    sessions_ = vs::ViewerSessions::create(runtime_.executor());
    auto [tx, rx] = rt::unbounded<vs::ViewerCommand>();
    sessions_->set_command_sender(std::move(tx));
    commands_.emplace(std::move(rx));
    remember_resource_dir(dir_);
    Services s;
    s.executor = runtime_.executor();
    s.blocking = runtime_.blocking_executor();
    s.threads = threads_;
    s.sessions = [sessions = sessions_] { return sessions; };
    s.ensure_session = [this](std::string target, wire::WireCapabilities caps,
                              std::vector<std::string> kinds) -> boost::asio::awaitable<std::expected<void, std::string>> {
      caps_seen_ = caps.to_json().dump();
      if (!sessions_->find(target)) {
        auto handle = sessions_->open(target, std::move(kinds));
        handle->session_id.store(++sid_);
      }
      co_return std::expected<void, std::string>{};
    };
    install(std::move(s));
  }

  void TearDown() override {
    for (const auto& t : {"111", "222"}) close_by_target(t);
    eventually([] { return !find_viewer("111") && !find_viewer("222"); }, 10s);
    // Closed viewers leave no thread behind once their set is joined.
    threads_->join();
    EXPECT_EQ(viewer_threads(), std::vector<std::string>{});
    sessions_.reset();
    fs::remove_all(dir_);
  }

  std::expected<void, std::string> open(const std::string& target, const std::string& name = "Ofis Mac") {
    std::promise<std::expected<void, std::string>> done;
    auto f = done.get_future();
    rt::spawn(runtime_.executor(), [&done, target, name]() -> boost::asio::awaitable<void> {
      done.set_value(co_await open_viewer(target, name));
    }).detach();
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    return f.get();
  }

  std::vector<std::string> lines() const {
    std::ifstream in(report_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  bool has_line(std::string_view prefix) const {
    for (const auto& l : lines())
      if (l.starts_with(prefix)) return true;
    return false;
  }
  // Messages the viewer's session sent towards the host so far.
  std::vector<std::string> host_messages() {
    std::vector<std::string> out;
    while (auto c = commands_->try_recv()) {
      if (auto* input = std::get_if<vs::SendInputCommand>(&*c)) out.push_back(input->message);
      sent_.push_back(out.empty() ? std::string() : out.back());
    }
    return out;
  }

  // Names of this process's threads that a viewer started.
  static std::vector<std::string> viewer_threads() {
    std::vector<std::string> out;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream in(task.path() / "comm");
      std::string name;
      std::getline(in, name);
      if (name.starts_with("viewer-") && !name.starts_with("viewer-sink")) out.push_back(name);
    }
    return out;
  }

  // Late posts of a closing viewer reach the runtime, as they do in the
  // program, where it outlives the viewers.
  static rt::Runtime& shared_runtime() {
    static auto* runtime = new rt::Runtime();
    return *runtime;
  }
  rt::Runtime& runtime_ = shared_runtime();
  std::shared_ptr<rt::ThreadSet> threads_ = std::make_shared<rt::ThreadSet>();
  std::shared_ptr<vs::ViewerSessions> sessions_;
  std::optional<rt::Receiver<vs::ViewerCommand>> commands_;
  std::vector<std::string> sent_;
  std::string caps_seen_;
  std::uint64_t sid_ = 0;
  fs::path dir_, report_;
};

TEST_F(EngineTest, OpensShowsFramesInTheRingRelaysAndClosesOnce) {
  log::testing::CaptureLogs logs;
  ::setenv("FAKE_VIEWER_VIEWPORT", "320x120", 1);
  ASSERT_TRUE(open("111"));
  auto viewer = find_viewer("111");
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->label, "viewer-111");
  EXPECT_NE(caps_seen_.find("\"drawsCursor\":true"), std::string::npos);
  EXPECT_TRUE(has_line("args 20 name=Ofis Mac token=env:TALVENOR_VIEWER_TOKEN"));
  auto handle = sessions_->find("111");
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->subscriber_count(), 1u);
  // The viewer's own lines: focus, viewport, input for the host.
  ASSERT_TRUE(eventually([&] { return viewer->focused.load(); }));
  EXPECT_EQ(focused_viewer_label(), "viewer-111");
  ASSERT_TRUE(eventually([&] { return viewer->viewport->load() == ((320ull << 32) | 120); }));
  std::vector<std::string> to_host;
  ASSERT_TRUE(eventually([&] {
    for (auto& m : host_messages()) to_host.push_back(m);
    return !to_host.empty();
  }));
  EXPECT_EQ(to_host.front(), R"({"type":"mouseMoveTo","x":1,"y":2})");

  // Real H.264 through the session's frame bus into the ring: 160x60 scaled to the viewport.
  auto units = testing::encode_pattern(codec::CodecFamily::H264, 160, 60, 4);
  ASSERT_TRUE(units) << units.error();
  const auto left = testing::expected_bgra(testing::kLeft), right = testing::expected_bgra(testing::kRight);
  auto near = [](const std::string& text, const std::vector<std::uint8_t>& want) {
    int b, g, r;
    if (std::sscanf(text.c_str(), "%d,%d,%d", &b, &g, &r) != 3) return false;
    return std::abs(b - want[0]) <= 8 && std::abs(g - want[1]) <= 8 && std::abs(r - want[2]) <= 8;
  };
  std::size_t next = 0;
  ASSERT_TRUE(eventually([&] {
    handle->frame_bus().send(vs::AnnexBFrame{std::make_shared<std::vector<std::uint8_t>>((*units)[next % units->size()]),
                                             vs::now_unix_us(), next % units->size() == 0});
    ++next;
    for (const auto& l : lines()) {
      std::istringstream in(l);
      std::string kind, slot, seq, a, b;
      in >> kind >> slot >> seq >> a >> b;
      if (kind == "frame" && near(a, left) && near(b, right)) return true;
    }
    return false;
  })) << ::testing::PrintToString(lines());
  EXPECT_TRUE(has_line("init 320x120 source=160x60 slots=3 mapped=3 os=linux rules=1"));

  // Session events of this target reach the viewer; "viewer:connected" re-sends the stream request.
  vs::publish(vs::ViewerEvent::to_window(vs::ViewerEventKind::Connected, "viewer-111", nlohmann::json::object()));
  vs::publish(vs::ViewerEvent::to_window(vs::ViewerEventKind::Status, "viewer-222", nlohmann::json::object()));
  ASSERT_TRUE(eventually([&] { return has_line("event viewer:connected"); }));
  ASSERT_TRUE(eventually([&] {
    for (auto& m : host_messages()) to_host.push_back(m);
    return std::find(to_host.begin(), to_host.end(), start_screen_share_message(60, std::nullopt, false, 0)) != to_host.end();
  }));
  EXPECT_FALSE(has_line("event viewer:status"));

  // A second open only focuses.
  ASSERT_TRUE(open("111"));
  ASSERT_TRUE(eventually([&] { return has_line("focus"); }));
  EXPECT_EQ(find_viewer("111"), viewer);

  // Closed from every side at once: one close, the session torn down.
  std::vector<std::jthread> closers;
  for (int i = 0; i < 3; ++i) closers.emplace_back([&] { close_viewer(viewer, "test"); });
  close_by_target("111");
  closers.clear();
  EXPECT_FALSE(find_viewer("111"));
  EXPECT_FALSE(viewer->process->pid());  // killed and reaped
  ASSERT_TRUE(eventually([&] { return !sessions_->find("111"); }));
  EXPECT_EQ(logs.count("viewer kapaniyor"), 1u);
  ASSERT_TRUE(eventually([&] { return logs.contains("viewer sureci cikti: None"); }));
}

TEST_F(EngineTest, AProgramThatEndsBeforeItsHelloIsAnError) {
  ::setenv("FAKE_VIEWER_MODE", "exit", 1);
  auto opened = open("111");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "viewer_exited");
  EXPECT_FALSE(find_viewer("111"));
  EXPECT_FALSE(opening_in_progress("111"));
  EXPECT_FALSE(sessions_->find("111"));
}

TEST_F(EngineTest, ACrashClosesTheViewerAndTearsTheSessionDown) {
  log::testing::CaptureLogs logs;
  ::setenv("FAKE_VIEWER_MODE", "crash-after-init", 1);
  ASSERT_TRUE(open("222"));
  auto handle = sessions_->find("222");
  ASSERT_TRUE(handle);
  auto units = testing::encode_pattern(codec::CodecFamily::Jpeg, 64, 32, 1);
  ASSERT_TRUE(units);
  ASSERT_TRUE(eventually([&] {
    handle->frame_bus().send(vs::AnnexBFrame{std::make_shared<std::vector<std::uint8_t>>(units->front()), 0, true});
    return !find_viewer("222");
  }));
  ASSERT_TRUE(eventually([&] { return !sessions_->find("222"); }));
  EXPECT_EQ(logs.count("viewer kapaniyor"), 1u);
}

// A close followed by another opening in the same process: run in parallel
// copies, it once found temporaries of a co_await expression freed twice.
TEST_F(EngineTest, TheOldProgramsLateExitLeavesAReopenedViewerOpen) {
  log::testing::CaptureLogs logs;
  const std::size_t sinks = vs::hub()->sink_count();
  ASSERT_TRUE(open("111"));
  EXPECT_EQ(vs::hub()->sink_count(), sinks + 1);
  auto first = find_viewer("111");
  ASSERT_TRUE(first);
  close_by_target("111");
  ASSERT_TRUE(eventually([&] { return !sessions_->find("111"); }));
  // Reopened at once: the first program's exit watcher polls and may report
  // its end only now.
  ASSERT_TRUE(open("111"));
  auto second = find_viewer("111");
  ASSERT_TRUE(second);
  ASSERT_NE(second, first);
  ASSERT_TRUE(eventually([&] { return logs.count("viewer sureci cikti") >= 1; }));
  EXPECT_EQ(find_viewer("111"), second);
  EXPECT_EQ(logs.count("viewer kapaniyor"), 1u);
  // The closed viewer's socket sink left the hub with it; the reopened one's
  // (of the same name) stays until it closes too.
  EXPECT_EQ(vs::hub()->sink_count(), sinks + 1);
  close_viewer(second, "test");
  EXPECT_EQ(vs::hub()->sink_count(), sinks);
}

TEST_F(EngineTest, TheEndOfTheFrameBusClosesTheViewer) {
  log::testing::CaptureLogs logs;
  ASSERT_TRUE(open("222"));
  ASSERT_TRUE(find_viewer("222"));
  sessions_->teardown("222");  // the last holder of the session's bus lets go
  ASSERT_TRUE(eventually([] { return !find_viewer("222"); }));
  EXPECT_TRUE(logs.contains("viewer kapaniyor (kare kanali kapandi): 222"));
}

TEST_F(EngineTest, ACancelledOpeningKillsTheProgramAndSucceeds) {
  log::testing::CaptureLogs logs;
  // The program never says hello and stays up: the opening waits in the accept
  // until cancelled. (A program that ends at once, as /bin/sleep without a
  // valid interval does, ends the opening before a loaded test sees it.)
  ::setenv("FAKE_VIEWER_MODE", "silent", 1);
  std::promise<std::expected<void, std::string>> done;
  auto f = done.get_future();
  rt::spawn(runtime_.executor(), [&done]() -> boost::asio::awaitable<void> {
    done.set_value(co_await open_viewer("111", "x"));
  }).detach();
  ASSERT_TRUE(eventually([] { return opening_in_progress("111"); }));
  // A second opening waits for the first and opens nothing.
  std::promise<std::expected<void, std::string>> second;
  auto g = second.get_future();
  rt::spawn(runtime_.executor(), [&second]() -> boost::asio::awaitable<void> {
    second.set_value(co_await open_viewer("111", "x"));
  }).detach();
  // Cancelled only once the second is waiting: started later, it would open a viewer of its own.
  ASSERT_TRUE(eventually([&] { return logs.contains("acilis suruyor, bekleniyor: 111"); }));
  close_by_target("111");
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  ASSERT_EQ(g.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(g.get());
  EXPECT_FALSE(find_viewer("111"));
  EXPECT_FALSE(opening_in_progress("111"));
}

}  // namespace
}  // namespace talvenor::viewer_engine
