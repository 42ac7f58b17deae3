// Audio outputs against a private PulseAudio daemon with two null sinks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "monitors/monitors.h"
#include "input/host_messages.h"
#include "platform/displays.h"
#include "platform/host.h"
#include "platform/host_recording.h"
#include "platform/recording.h"
#include "platform/pulse_outputs.h"
#include "platform/tool.h"
#include "process.h"

#include "talvenor/log/testing.h"
#include "talvenor/rt/clock.h"

#include <thread>

namespace talvenor::platform {
namespace {

// Runs the audio output code against a real pulseaudio process whose socket sits in a temporary
// directory, and against an address where no server listens. The fixture starts a new daemon for
// each test, waits until pactl gets an answer, and stops it afterwards, so a default sink or level
// changed by one test does not reach the next. Client and pactl are pointed at the daemon through
// PULSE_SERVER, which belongs to the whole process: it has to be set before the first call and is
// cleared at the end. The back-off tests use no fixture and move a ManualClock by hand, so waits
// of up to a minute take no real time.
class PulseDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto socket = (dir_.path() / "native").string();
    // With -n the daemon skips its default start-up script, so the modules named here are the ones
    // it loads, and the idle time of -1 keeps it running while no client is connected. HOME and
    // XDG_RUNTIME_DIR lie in the temporary directory to keep it away from the user's own sound
    // server and settings; anonymous access spares clients the cookie they would otherwise need.
    daemon_ = std::make_unique<test::Child>(
        "/usr/bin/pulseaudio",
        std::vector<std::string>{
            "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
            "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
            "--load=module-null-sink sink_name=tv_a sink_properties=device.description=Alpha",
            "--load=module-null-sink sink_name=tv_b sink_properties=device.description=Beta"},
        std::map<std::string, std::string>{{"HOME", dir_.path().string()},
                                           {"XDG_RUNTIME_DIR", dir_.path().string()},
                                           {"PATH", "/usr/bin:/bin"}});
    // The fixture's members are built before SetUp runs, so pulse already exists here; the tests
    // rely on it taking the address from the environment at a later call.
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool up = false;
    while (!up && std::chrono::steady_clock::now() < deadline) {
      up = run_tool({"pactl", "info"}).has_value();
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // daemon start-up poll
    }
    // A fatal failure in SetUp skips the test body, but TearDown still runs and stops the daemon.
    ASSERT_TRUE(up) << "pulseaudio did not come up";
  }
  void TearDown() override {
    // The daemon is ended and waited for here, while the directory holding its socket and home
    // still exists.
    daemon_->signal(SIGTERM);
    daemon_->wait(std::chrono::seconds(10));
    unsetenv("PULSE_SERVER");
  }

  // Declared first and so destroyed last, after the client and the daemon that use files in it.
  test::TempDir dir_;
  std::unique_ptr<test::Child> daemon_;
  PulseOutputs pulse;
};

// No sound server: the periodic callers find nothing, and the connection
// attempts thin out (3 s, 6 s, 12 s ...) instead of one per call; once a
// server is there, the next attempt after the wait finds it.
TEST(PulseOutputsWithoutServer, AttemptsBackOffAndRecover) {
  test::TempDir dir;
  const auto socket = (dir.path() / "native").string();
  setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  rt::ManualClock clock;
  // Capturing starts before the object under test exists, so its first failed connection is
  // counted too.
  log::testing::CaptureLogs logs;
  PulseOutputs pulse(clock);
  const auto attempts = [&] { return logs.count("ses sunucusuna baglanilamadi"); };
  // The manual clock stands still, so the first call tries and fails, and the other four fall
  // inside the wait that failure began. An empty list looks the same in both cases; the log count
  // tells them apart.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pulse.outputs().empty());
  EXPECT_EQ(attempts(), 1u);  // told once
  // The server appears: it is found once the wait has passed, not before.
  test::Child daemon("/usr/bin/pulseaudio",
                     std::vector<std::string>{"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                              "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                                              "--load=module-null-sink sink_name=tv_a sink_properties=device.description=Alpha"},
                     std::map<std::string, std::string>{{"HOME", dir.path().string()},
                                                        {"XDG_RUNTIME_DIR", dir.path().string()},
                                                        {"PATH", "/usr/bin:/bin"}});
  // Readiness is polled in real time through pactl, not through pulse, whose own clock does not
  // move meanwhile. The checks below therefore still start at the beginning of the first wait.
  bool up = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !up && std::chrono::steady_clock::now() < end;) {
    up = run_tool({"pactl", "info"}).has_value();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // daemon start-up poll
  }
  ASSERT_TRUE(up) << "pulseaudio did not come up";
  // The first wait is 3000 ms. At 2999 ms the list is still empty although the server is up, which
  // shows the wait at work and not a missing server; one more millisecond makes the attempt due.
  clock.advance(std::chrono::milliseconds(2999));
  EXPECT_TRUE(pulse.outputs().empty()) << "asked the server again inside the first wait";
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(pulse.outputs().size(), 1u);
  EXPECT_TRUE(logs.contains("ses sunucusuna yeniden baglanildi"));
  daemon.signal(SIGTERM);
  daemon.wait(std::chrono::seconds(10));
  unsetenv("PULSE_SERVER");
}

TEST(PulseOutputsWithoutServer, TheWaitDoublesUpToAMinute) {
  test::TempDir dir;
  setenv("PULSE_SERVER", ("unix:" + (dir.path() / "none").string()).c_str(), 1);
  rt::ManualClock clock;
  PulseOutputs pulse(clock);
  // The first call needs no wait. Its failure starts the 3 s one that the loop checks first.
  EXPECT_TRUE(pulse.outputs().empty());
  // The waits double from 3 to 48 s; the next would be 96 s and is cut to 60, and the second 60
  // shows that it stays there.
  for (int s : {3, 6, 12, 24, 48, 60, 60}) {
    clock.advance(std::chrono::seconds(s) - std::chrono::milliseconds(1));
    EXPECT_FALSE(pulse.ready_for_attempt()) << "due before " << s << " s";
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(pulse.ready_for_attempt()) << "not due after " << s << " s";
    // This call uses up the attempt that has come due, and its failure starts the next wait.
    // Without it the next round would begin with an attempt still due and its first check would
    // fail.
    EXPECT_TRUE(pulse.outputs().empty());
  }
  unsetenv("PULSE_SERVER");
}

TEST(OutputIds, ParseTable) {
  EXPECT_EQ(parse_output_id("+57"), 57u);
  EXPECT_EQ(parse_output_id("57"), 57u);
  // The largest 32-bit value is accepted; 4294967296, one more, must be refused and not wrap to 0.
  EXPECT_EQ(parse_output_id("4294967295"), 4294967295u);
  for (const char* bad : {"-57", "", "+", "57a", "4294967296", " 5"}) {
    EXPECT_FALSE(parse_output_id(bad)) << bad;
  }
}

TEST_F(PulseDaemon, ListsDescribesAndSwitchesOutputs) {
  auto list = pulse.outputs();
  ASSERT_EQ(list.size(), 2u);
  // The names are the sinks' descriptions, not the sink_name values tv_a and tv_b, and they come
  // in the order the daemon loaded them.
  EXPECT_EQ(list[0].name, "Alpha");
  EXPECT_EQ(list[1].name, "Beta");
  EXPECT_EQ(list[0].kind, OutputKind::Builtin);
  EXPECT_EQ(pulse.describe_output(list[1].id), list[1]);
  EXPECT_FALSE(pulse.describe_output("99"));
  EXPECT_EQ(pulse.default_output_id(), list[0].id);
  // A leading plus is accepted here as in parse_output_id, so both spellings name the same sink.
  ASSERT_TRUE(pulse.set_default_output("+" + list[1].id));
  EXPECT_EQ(pulse.default_output_id(), list[1].id);
  EXPECT_EQ(pulse.set_default_output("abc").error(), "ses cikisi yok: abc");
}

TEST_F(PulseDaemon, LevelAndMuteReadAndSet) {
  const auto id = *pulse.default_output_id();
  // Levels outside 0 to 1 are clamped, not refused: 1.3 reads back as 1.0 and -0.2 as 0.0.
  // PulseAudio keeps volumes as integers with 65536 for full, hence the small tolerance in the
  // comparisons.
  ASSERT_TRUE(pulse.set_output_level(id, 1.3));
  EXPECT_NEAR(*pulse.output_level(id), 1.0, 1e-4);
  ASSERT_TRUE(pulse.set_output_level(id, -0.2));
  EXPECT_NEAR(*pulse.output_level(id), 0.0, 1e-4);
  ASSERT_TRUE(volume_action(pulse, "set", 0.42));
  EXPECT_EQ(volume_status(pulse)->level, 42u);
  // One step up adds six points, 42 to 48.
  ASSERT_TRUE(volume_action(pulse, "up", std::nullopt));
  EXPECT_EQ(volume_status(pulse)->level, 48u);
  EXPECT_EQ(pulse.output_muted(id), false);
  ASSERT_TRUE(volume_action(pulse, "mute", std::nullopt));
  EXPECT_EQ(pulse.output_muted(id), true);
  EXPECT_TRUE(volume_status(pulse)->muted);
  EXPECT_EQ(pulse.set_output_level("77", 0.5).error(), "bu cikisin ses duzeyi ayarlanamiyor");
}

TEST_F(PulseDaemon, WatchFollowsTheDefaultOutput) {
  auto list = pulse.outputs();
  ASSERT_EQ(list.size(), 2u);
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  // The callback uses m, cv and calls by reference from outside the test's thread, so the watch is
  // declared after them and goes away before them, even when an assertion leaves the test early.
  auto watch = watch_output_controls([&] {
    std::lock_guard lock(m);
    ++calls;
    cv.notify_all();
  });
  ASSERT_TRUE(watch);
  // Each event costs the watch a few pactl runs: a loaded machine takes its time.
  auto wait_calls = [&](int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(m);
    // The predicate tests the count itself, so a call that came before the wait began is not
    // missed.
    return cv.wait_for(lock, limit, [&] { return calls >= n; });
  };
  auto calls_now = [&] {
    std::lock_guard lock(m);
    return calls;
  };
  // The subscription is live once a change of the default sink is seen; a
  // change made before pactl subscribed is never told, so it is made again.
  bool live = false;
  for (int i = 0; i < 12 && !live; ++i) {
    // The level alternates between 0.3 and 0.35 so that each try is a real change; setting the
    // level a sink already has might raise no event.
    ASSERT_TRUE(pulse.set_output_level(list[0].id, i % 2 == 0 ? 0.3 : 0.35));
    live = wait_calls(1, std::chrono::seconds(5));
  }
  ASSERT_TRUE(live);
  // The loop above may have caused more than one call, so the switch is measured from the current
  // count.
  const int before_switch = calls_now();
  ASSERT_TRUE(pulse.set_default_output(list[1].id));
  ASSERT_TRUE(wait_calls(before_switch + 1));
  {
    std::lock_guard lock(m);
    calls = 0;
  }
  // The old default's changes no longer count; the new one's do. The marker
  // change on the new default orders the two.
  ASSERT_TRUE(pulse.set_output_level(list[0].id, 0.6));
  ASSERT_TRUE(pulse.set_output_level(list[1].id, 0.6));
  ASSERT_TRUE(wait_calls(1));
  // The watch is ended before m is taken: were its end to wait for a running callback, that
  // callback would need the same lock.
  watch.reset();
  std::lock_guard lock(m);
  EXPECT_EQ(calls, 1);
}

TEST_F(PulseDaemon, AViewerSeesTheSinksAndChoosesTheDefault) {
  RecordingPlatform input;
  Platform platform{input};
  RecordingHostSystem system;
  monitors::ViewerControls controls(
      std::make_shared<monitors::Layer>(monitors::platform_host(std::make_shared<Displays>(nullptr), &pulse), monitors::Hooks{}));
  input::HostMessages host{platform, system, &pulse, &controls, nullptr, &controls};
  auto list = pulse.outputs();
  ASSERT_EQ(list.size(), 2u);
  // The same level shows up twice in the status, as the fraction 0.25 on the output and as 25
  // percent in the top-level volume.
  ASSERT_TRUE(pulse.set_output_level(list[0].id, 0.25));

  auto status = nlohmann::json::parse(host.status_reply());
  EXPECT_EQ(status["outputs"], (nlohmann::json::array({
                                   {{"active", true}, {"id", list[0].id}, {"kind", "builtin"}, {"name", "Alpha"}},
                                   {{"active", false}, {"id", list[1].id}, {"kind", "builtin"}, {"name", "Beta"}},
                               })));
  EXPECT_EQ(status["output"]["name"], "Alpha");
  EXPECT_EQ(status["output"]["volume"]["level"], 0.25);
  EXPECT_EQ(status["volume"], 25);

  auto chosen = host.handle(*wire::read_client_message(R"({"type":"audioOutput","id":")" + list[1].id + R"("})"));
  // The outer value says that the message was one the host handles, the inner one that carrying it
  // out succeeded.
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_EQ(pulse.default_output_id(), list[1].id);
  status = nlohmann::json::parse(host.status_reply());
  EXPECT_EQ(status["output"]["id"], list[1].id);
  EXPECT_EQ(status["outputs"][1]["active"], true);
}

}  // namespace
}  // namespace talvenor::platform
