// The now-playing state and its watcher: readings, changes and thumbnails;
// helper lines and restarts with scripted helpers; and the real helper
// program reading a fake media player on a private session bus.
#include "fake_player.h"
#include "talvenor/built_path.h"
#include "monitors/monitors.h"
#include "now_playing/now_playing.h"
#include "now_playing/state.h"
#include "process.h"
#include "support/display.h"
#include "talvenor/rt/notify.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>

namespace talvenor::now_playing {
namespace {

using namespace std::chrono_literals;

// Encodes a one-colour image in memory, so the tests need no image files. The type is a gdk-pixbuf
// format name such as "png" or "jpeg".
std::vector<std::uint8_t> image_bytes(int width, int height, const char* type = "png") {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr));
  std::vector<std::uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

// Gives the size of the image inside a JPEG data URL, or {0, 0} when the bytes do not decode.
std::pair<int, int> jpeg_size(const std::string& data_url) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_TRUE(data_url.starts_with(prefix));
  // The URL's length is more than enough room, as base64 turns four characters into at most three
  // bytes.
  std::vector<unsigned char> bytes(data_url.size());
  std::size_t length = 0;
  sodium_base642bin(bytes.data(), bytes.size(), data_url.data() + prefix.size(), data_url.size() - prefix.size(),
                    nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  // Naming the type makes another image format fail here instead of being detected and accepted.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
  gdk_pixbuf_loader_write(loader, bytes.data(), length, nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  // The pixbuf belongs to the loader, so its size is read before the loader is released.
  std::pair<int, int> size{pixbuf ? gdk_pixbuf_get_width(pixbuf) : 0, pixbuf ? gdk_pixbuf_get_height(pixbuf) : 0};
  g_object_unref(loader);
  return size;
}

// Stands in 0 for a null state, so tests can compare counts before anything has played.
std::uint64_t seq() {
  auto value = json(Clock::now());
  return value.is_null() ? 0 : value["seq"].get<std::uint64_t>();
}

class NowPlayingState : public ::testing::Test {
 protected:
  // The tests call update() and json() without passing a state; this member is what those calls
  // work on.
  State state_;  // nothing played before each test
};

TEST_F(NowPlayingState, ReadingsAsTracks) {
  const auto at = Clock::now();
  // One reading with several odd values: the missing app falls back to the bundle, the negative
  // elapsed time becomes 0, and a zero duration and undecodable artwork are both treated as
  // absent.
  auto track = track_from_json(nlohmann::json::parse(R"({"title":"T","bundle":"vlc","playing":true,"rate":1,
      "elapsed":-3,"duration":0,"artwork":"not base64!"})"), at);
  EXPECT_EQ(track.app, "vlc");
  EXPECT_EQ(track.elapsed, 0);
  EXPECT_FALSE(track.duration);
  EXPECT_FALSE(track.artwork);
  EXPECT_EQ(track_from_json(nlohmann::json::parse(R"({"app":"VLC","bundle":"vlc","duration":-1})"), at).app, "VLC");
  // JSON that is not an object gives a default track instead of an exception.
  auto defaults = track_from_json(nlohmann::json::array({1, 2}), at);
  EXPECT_EQ(defaults.title, "");
  EXPECT_FALSE(defaults.playing);
  EXPECT_EQ(*track_from_json(nlohmann::json::parse(R"({"artwork":"AAEC"})"), at).artwork,
            (std::vector<std::uint8_t>{0, 1, 2}));
}

TEST_F(NowPlayingState, PositionRunsWithTheRateAndStopsAtTheEnd) {
  const auto now = Clock::now();
  Track track;
  track.playing = true;
  track.rate = 2.0;
  track.elapsed = 10;
  track.duration = 12;
  track.at = now - 5s;
  // Five seconds at rate 2 from position 10 would be 20, but the duration caps it at 12. With the
  // duration gone, the next check sees the 20.
  EXPECT_DOUBLE_EQ(position(track, now), 12);
  track.duration.reset();
  EXPECT_DOUBLE_EQ(position(track, now), 20);
  // This moment lies 5 s before the reading, so plain arithmetic would give 10 - 2 * 5 = 0.
  EXPECT_DOUBLE_EQ(position(track, now - 10s), 10);  // never backwards before the reading
  track.playing = false;
  EXPECT_DOUBLE_EQ(position(track, now), 10);
}

TEST_F(NowPlayingState, ChangesCountAndDriftDoesNot) {
  rt::Notify& wake = *wake_signal();  // of state_, which outlives it
  (void)wake;
  EXPECT_TRUE(json(Clock::now()).is_null());
  update(std::nullopt);
  EXPECT_EQ(seq(), 0u);  // nothing to nothing: no change
  Track track;
  track.title = "Song";
  track.artist = "Artist";
  track.playing = true;
  track.rate = 1;
  track.elapsed = 30;
  track.duration = 200;
  track.at = Clock::now();
  update(track);
  EXPECT_EQ(seq(), 1u);
  // The same track read 0.4 s later where it should be: no change.
  auto later = track;
  later.at = track.at + 400ms;
  // At rate 1, 30 s plus 0.4 s is just where the first reading predicts the track to be.
  later.elapsed = 30.4;
  update(later);
  EXPECT_EQ(seq(), 1u);
  // A jump of 5 s is one.
  later.elapsed = 35.4;
  // The reading's time is unchanged, so the track is now 5 s ahead of where it was expected.
  update(later);
  EXPECT_EQ(seq(), 2u);
  auto paused = later;
  paused.playing = false;
  update(paused);
  EXPECT_EQ(seq(), 3u);
  auto value = json(Clock::now());
  // The exact text can be compared because the JSON library sorts object keys and a paused track's
  // elapsed time does not run on with the clock.
  EXPECT_EQ(value.dump(), R"({"album":"","app":"","artist":"Artist","artwork":null,"duration":200.0,)"
                          R"("elapsed":35.4,"playing":false,"rate":1.0,"seq":3,"title":"Song"})");
  // The signature is the sequence number alone, so it changes when a change is counted and not
  // while the position merely advances.
  EXPECT_EQ(signature(nlohmann::json{{"nowPlaying", value}}), "3");
  EXPECT_EQ(signature(nlohmann::json{{"nowPlaying", nullptr}}), "null");
  update(std::nullopt);
  EXPECT_TRUE(json(Clock::now()).is_null());
  update(std::nullopt);
  // Cleared once, then nothing more.
  update(track);
  // The count so far: 1 for the first track, 2 for the jump, 3 for the pause, 4 for the first
  // clearing, nothing for the second, and 5 for the track's return.
  EXPECT_EQ(json(Clock::now())["seq"], 5);
}

TEST_F(NowPlayingState, TheStatusReplyCarriesIt) {
  // The controls are given no state; they have to find the current one themselves.
  monitors::ViewerControls controls;
  EXPECT_TRUE(controls.now_playing_json().is_null());
  Track track;
  track.title = "On Air";
  track.at = Clock::now();
  update(track);
  EXPECT_EQ(controls.now_playing_json()["title"], "On Air");
}

TEST_F(NowPlayingState, ThumbnailsFitWithinTheirBox) {
  auto wide = thumbnail(image_bytes(300, 200));
  ASSERT_TRUE(wide);
  const auto [w, h] = jpeg_size(*wide);
  EXPECT_EQ(w, 128);
  // 200 * 128 / 300 is 85.33, so rounding either way is accepted.
  EXPECT_TRUE(h == 85 || h == 86) << h;
  auto small = thumbnail(image_bytes(100, 100, "jpeg"));
  ASSERT_TRUE(small);
  // An image already inside the box keeps its size and is not enlarged.
  EXPECT_EQ(jpeg_size(*small), (std::pair<int, int>{100, 100}));
  EXPECT_FALSE(thumbnail({1, 2, 3, 4}));
  // In the state: made from the artwork, absent for bytes that are no image.
  Track track;
  track.title = "x";
  track.artwork = image_bytes(300, 200);
  track.at = Clock::now();
  update(track);
  EXPECT_TRUE(json(Clock::now())["artwork"].get<std::string>().starts_with("data:image/jpeg;base64,"));
  // Only the artwork differs from the previous update, so the thumbnail must be renewed, not kept.
  track.artwork = std::vector<std::uint8_t>{9, 9, 9};
  update(track);
  EXPECT_TRUE(json(Clock::now())["artwork"].is_null());
}

TEST(NowPlayingWatcher, TheWaitDoublesUpToSixtyAndStartsOverAfterALongRun) {
  std::vector<long> waits;
  auto wait = 1s;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(wait.count());
    // A run that fails at once: the sleep and a moment.
    wait = next_wait(wait, wait + 10ms);
  }
  // Doubling 32 gives 64, which is capped at 60. The last step passes a duration of 60.01 s, which
  // already counts as a long run although nearly all of it was the sleep, so the wait returns to
  // 1.
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 1}));
  EXPECT_EQ(next_wait(8s, 61s), 1s);
}

// A helper program of the test's own: a shell script.
std::filesystem::path script(const test::TempDir& dir, const std::string& body) {
  // The file name is fixed, so a second call with the same directory replaces the first script.
  const auto path = dir.path() / "helper.sh";
  // The temporary stream closes at the end of this statement. The script must not be open for
  // writing when it is started, or the system can refuse to run it.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(NowPlayingWatcher, HelperLinesOfEveryKind) {
  test::TempDir dir;
  const auto program = script(dir,
                              "echo '{\"title\":\"A\",\"playing\":true,\"rate\":1,\"elapsed\":3}'\n"
                              "echo 'not json'\n"
                              "echo '{\"error\":\"MPRIS okunamadi\"}'\n"
                              "echo null\n"
                              "printf '{\"title\":\"B\"}'\n"
                              "exit 2\n");
  std::vector<std::string> seen;
  const auto reason = run_once(program, [&](std::optional<Track> track) { seen.push_back(track ? track->title : "-"); });
  // The invalid line and the error line do not reach the callback, null arrives as an empty track,
  // and the last line counts although it has no newline.
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "-", "B"}));
  // The five lines include the two that were not passed on.
  EXPECT_EQ(reason, "yardimci bitti (cikis kodu: 2, 5 satir)");
  // A program that cannot be started is reported through the returned reason, not by an exception.
  EXPECT_TRUE(run_once(dir.path() / "missing", [](auto) {}).starts_with("yardimci baslatilamadi: "));
}

TEST(NowPlayingWatcher, ADeadHelperIsRestartedWithBackOffAndTheStateClears) {
  test::TempDir dir;
  const auto program = script(dir, "echo '{\"title\":\"A\"}'\n");
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
    std::vector<long> waits;
  };
  // Both callbacks hold a reference, so the data lives as long as the watcher may call them.
  auto shared = std::make_shared<Shared>();
  WatchOptions options;
  options.program = program;
  // Replaces the real sleep: it returns at once, so the test takes no back-off time. The fourth
  // call returns false, which ends the watcher after four runs.
  options.sleep = [shared](std::chrono::seconds wait) {
    std::lock_guard lock(shared->mutex);
    shared->waits.push_back(wait.count());
    shared->changed.notify_all();
    return shared->waits.size() < 4;
  };
  auto thread = watch([shared](std::optional<Track> track) {
    std::lock_guard lock(shared->mutex);
    shared->seen.push_back(track ? track->title : "-");
  }, options);
  ASSERT_TRUE(thread);
  thread->join();
  // The join above means nothing else touches the shared data, so it is read without the lock.
  EXPECT_EQ(shared->waits, (std::vector<long>{1, 2, 4, 8}));
  // Each run delivers its track and then an empty one when the helper ends.
  EXPECT_EQ(shared->seen, (std::vector<std::string>{"A", "-", "A", "-", "A", "-", "A", "-"}));
  WatchOptions missing;
  missing.program = dir.path() / "missing";
  EXPECT_FALSE(watch([](auto) {}, missing));
}

// The real helper program and a fake media player on a private session bus.
class NowPlayingBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    art_ = dir_.path() / "cover.png";
    const auto bytes = image_bytes(300, 200);
    std::ofstream(art_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  void TearDown() override {
    // Set before the helper is signalled, so that the sleep callback returns false when the helper
    // dies and no new one is started.
    stop_ = true;
    // The check matters: kill() with -1 would signal every process the user is allowed to signal.
    if (helper_pid_ > 0) ::kill(helper_pid_, SIGTERM);
    if (thread_ && thread_->joinable()) thread_->join();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void start_watcher() {
    WatchOptions options;
    options.program = TALVENOR_NOWPLAYING;
    // Runs on the watcher's thread, hence the atomics. stop_ is tested before the sleep to end
    // quickly and after it to catch a stop made meanwhile. The callback captures the fixture, so
    // TearDown() has to join the thread before the members go.
    options.sleep = [this](std::chrono::seconds wait) {
      waits_.fetch_add(1);
      if (stop_) return false;
      std::this_thread::sleep_for(wait);
      return !stop_.load();
    };
    thread_ = watch([](std::optional<Track> track) { update(std::move(track)); }, options);
    ASSERT_TRUE(thread_);
  }
  // Waits until the state's JSON satisfies `condition`.
  nlohmann::json wait_for(const std::function<bool(const nlohmann::json&)>& condition) {
    const auto until = Clock::now() + 20s;
    auto value = json(Clock::now());
    while (!condition(value) && Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      value = json(Clock::now());
    }
    // A timeout records a failure but does not end the test; the caller goes on with the last
    // value seen.
    EXPECT_TRUE(condition(value)) << value.dump();
    return value;
  }

  State state_;  // what the watcher's readings change, for this test
  test::PrivateBus bus_;
  test::TempDir dir_;
  std::filesystem::path art_;
  std::optional<std::jthread> thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> waits_{0};
  // The helper is found through the player it reads from, by last_reader_pid(); it stays -1 until
  // a test has asked.
  pid_t helper_pid_ = -1;
};

TEST_F(NowPlayingBus, WhatAPlayerPlaysReachesTheState) {
  // Started before any player exists, so the helper must notice one that appears later.
  start_watcher();
  test::FakePlayer player(bus_.address(), "fakeplayer", "Fake Player");
  player.set_media({"First Song", {"Ann", "Bob"}, "The Album", 180'000'000, "file://" + art_.string()});
  player.set_position_us(42'000'000);
  player.set_status("Playing");
  // The state can still be null here, and indexing a null value through a const reference is an
  // error, so is_object() comes first.
  auto value = wait_for([](const nlohmann::json& v) { return v.is_object() && v["title"] == "First Song" && v["playing"] == true; });
  EXPECT_EQ(value["artist"], "Ann, Bob");
  EXPECT_EQ(value["album"], "The Album");
  EXPECT_EQ(value["app"], "Fake Player");
  // MPRIS lengths are in microseconds: 180'000'000 is 180 s.
  EXPECT_DOUBLE_EQ(value["duration"].get<double>(), 180.0);
  // The position runs on from 42 while playing, so only a range can be checked.
  EXPECT_GE(value["elapsed"].get<double>(), 42.0);
  EXPECT_LT(value["elapsed"].get<double>(), 100.0);
  EXPECT_EQ(jpeg_size(value["artwork"].get<std::string>()).first, 128);
  const auto first_seq = value["seq"].get<std::uint64_t>();
  helper_pid_ = player.last_reader_pid();
  EXPECT_GT(helper_pid_, 0);

  // The fake player leaves the empty fields out of its metadata, so the first song's cover and
  // length must not linger.
  player.set_media({"Second Song", {"Cy"}, "", std::nullopt, ""});
  value = wait_for([](const nlohmann::json& v) { return v.is_object() && v["title"] == "Second Song"; });
  EXPECT_GT(value["seq"].get<std::uint64_t>(), first_seq);
  EXPECT_TRUE(value["artwork"].is_null());
  EXPECT_TRUE(value["duration"].is_null());
  player.set_status("Paused");
  wait_for([](const nlohmann::json& v) { return v.is_object() && v["playing"] == false; });
  player.set_position_us(7'000'000);
  // An exact comparison works because the player is paused and its position stands still.
  wait_for([](const nlohmann::json& v) { return v.is_object() && v["elapsed"] == 7.0; });
  player.set_status("Stopped");
  // The player is still on the bus; being stopped is enough to clear the state.
  wait_for([](const nlohmann::json& v) { return v.is_null(); });
}

TEST_F(NowPlayingBus, PlayersComeAndGoAndADeadHelperComesBack) {
  start_watcher();
  {
    test::FakePlayer first(bus_.address(), "first", "First");
    first.set_media({"One", {}, "", 60'000'000, ""});
    first.set_status("Playing");
    wait_for([](const nlohmann::json& v) { return v.is_object() && v["app"] == "First"; });
    test::FakePlayer second(bus_.address(), "second", "Second");
    second.set_media({"Two", {}, "", 60'000'000, ""});
    second.set_status("Paused");
    // A paused player does not take over from a playing one.
    std::this_thread::sleep_for(300ms);
    // Nothing signals that a switch did not happen, so a fixed pause is used instead of
    // wait_for().
    EXPECT_EQ(json(Clock::now())["app"], "First");
    second.set_status("Playing");
    wait_for([](const nlohmann::json& v) { return v.is_object() && v["app"] == "Second"; });
    // Asked while this player lives, since the question goes over its own connection.
    helper_pid_ = second.last_reader_pid();
  }
  // Both gone.
  wait_for([](const nlohmann::json& v) { return v.is_null(); });

  test::FakePlayer third(bus_.address(), "third", "Third");
  third.set_media({"Three", {}, "", 60'000'000, ""});
  third.set_status("Playing");
  wait_for([](const nlohmann::json& v) { return v.is_object() && v["app"] == "Third"; });
  ASSERT_GT(helper_pid_, 0);
  // Taken before the kill, so that a higher count shows the watcher has noticed the helper's end.
  const int before = waits_.load();
  ::kill(helper_pid_, SIGKILL);
  // Cleared while it is down, back after the wait with what plays.
  wait_for([](const nlohmann::json& v) { return v.is_null(); });
  EXPECT_GT(waits_.load(), before);
  wait_for([](const nlohmann::json& v) { return v.is_object() && v["app"] == "Third"; });
  // The restarted helper is a new process, and TearDown() must signal that one.
  helper_pid_ = third.last_reader_pid();
}

// The running desktop program follows the player of its session bus.
TEST_F(NowPlayingBus, TheDesktopProgramFollowsThePlayer) {
  // start_watcher() is not called here: the desktop program has to do the watching itself.
  test::FakePlayer player(bus_.address(), "fakeplayer", "Fake Player");
  player.set_media({"Program Song", {"Ann"}, "", 90'000'000, ""});
  player.set_status("Playing");
  test::TempDir home;
  auto env = test::app_env(home.path());
  env["DISPLAY"] = webview::test::display(false).name();
  env["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
  test::Child app(TALVENOR_BIN, {}, env);
  // The text is checked only up to the playing state; what follows on the line is left open.
  EXPECT_TRUE(app.wait_for_stderr("[Calan] Program Song - Ann (Fake Player; caliyor;", 30s));
  player.set_status("Paused");
  EXPECT_TRUE(app.wait_for_stderr("[Calan] Program Song - Ann (Fake Player; duraklatildi;", 30s));
  app.signal(SIGTERM);
  // SIGTERM has to lead to an orderly exit with code 0, not to death by the signal.
  EXPECT_EQ(app.wait().exit_code, 0);
}

}  // namespace
}  // namespace talvenor::now_playing
