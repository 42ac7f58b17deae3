// The real capture child, driven by the supervisor, against a private
// PulseAudio daemon with a null sink and a tone played by another process.
#include <gtest/gtest.h>
#include "talvenor/built_path.h"

#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numbers>

#include "audio/engine.h"
#include "audio/helper/record_stream.h"
#include "audio/mute_guard.h"
#include "audio/pipeline.h"
#include "audio/playback.h"
#include "audio/supervisor.h"
#include "platform/pulse_client.h"
#include "platform/tool.h"
#include "process.h"
#include "../support/tone_wav.h"

namespace talvenor::audio {
namespace {

class PulseAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto socket = (dir_.path() / "native").string();
    daemon_ = std::make_unique<test::Child>(
        "/usr/bin/pulseaudio",
        std::vector<std::string>{"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                 "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                                 "--load=module-null-sink sink_name=tv_a"},
        std::map<std::string, std::string>{{"HOME", dir_.path().string()},
                                           {"XDG_RUNTIME_DIR", dir_.path().string()},
                                           {"PATH", "/usr/bin:/bin"}});
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!client_ && std::chrono::steady_clock::now() < deadline) {
      client_ = platform::pulse::Client::connect("test", std::chrono::seconds(1));
      if (!client_) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // daemon start-up poll
    }
    ASSERT_TRUE(client_) << "pulseaudio did not come up";
    write_tone(dir_.path() / "tone.wav", 30);
  }
  void TearDown() override {
    player_.reset();
    client_.reset();
    daemon_->signal(SIGTERM);
    daemon_->wait(std::chrono::seconds(10));
    unsetenv("PULSE_SERVER");
  }
  static void write_tone(const std::filesystem::path& path, int seconds) { test::write_tone_wav(path, seconds); }
  void play_tone() {
    std::map<std::string, std::string> env{{"HOME", dir_.path().string()},
                                           {"PULSE_SERVER", std::getenv("PULSE_SERVER")},
                                           {"PATH", "/usr/bin:/bin"}};
    player_ = std::make_unique<test::Child>("/usr/bin/paplay", std::vector<std::string>{(dir_.path() / "tone.wav").string()},
                                            env);
  }

  test::TempDir dir_;
  std::unique_ptr<test::Child> daemon_;
  std::unique_ptr<test::Child> player_;
  std::unique_ptr<platform::pulse::Client> client_;
};

struct Collected {
  std::mutex mutex;
  std::size_t loud_chunks = 0;
  std::uint32_t rate = 0;
};

template <typename F>
bool eventually(F f, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

TEST_F(PulseAudio, BothProvidersCaptureAnotherProgramsTone) {
  play_tone();
  for (const std::string mode : {"sck", ""}) {
    auto collected = std::make_shared<Collected>();
    supervisor::Options options;
    // The helper is this whole program: on a loaded machine its start can take
    // longer than the 5 s the product allows before it tries again later.
    options.start_limit = std::chrono::seconds(30);
    options.program = TALVENOR_BIN;
    options.on_pcm = [collected](PcmChunk chunk) {
      float peak = 0;
      for (float f : chunk.samples) peak = std::max(peak, std::fabs(f));
      std::lock_guard lock(collected->mutex);
      collected->rate = chunk.rate;
      if (peak > 0.1f) ++collected->loud_chunks;
    };
    auto s = supervisor::Supervisor::spawn(mode, {}, options);
    auto events = s->subscribe();
    s->send(supervisor::Start{});
    ASSERT_TRUE(eventually([&] { return s->state().kind == supervisor::CaptureState::Kind::Running; })) << mode;
    EXPECT_EQ(s->self_mute(), mode.empty()) << mode;
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(collected->mutex);
      return collected->loud_chunks >= 10;
    })) << mode;
    EXPECT_EQ(collected->rate, 48000u);
    auto event = events.try_recv();
    ASSERT_TRUE(event) << mode;
    EXPECT_EQ(*event, (supervisor::CaptureEvent{true, std::nullopt}));
    s->send(supervisor::Stop{});
    ASSERT_TRUE(eventually([&] { return s->state().kind == supervisor::CaptureState::Kind::Idle; })) << mode;
  }
}

TEST_F(PulseAudio, TheTapMutesTheSinkItselfAndPutsItBack) {
  play_tone();
  auto loud = std::make_shared<std::atomic<int>>(0);
  supervisor::Options options;
  options.start_limit = std::chrono::seconds(30);
  options.program = TALVENOR_BIN;
  options.on_pcm = [loud](PcmChunk chunk) {
    for (float f : chunk.samples) {
      if (std::fabs(f) > 0.1f) {
        ++*loud;
        return;
      }
    }
  };
  auto s = supervisor::Supervisor::spawn("", {}, options);
  s->send(supervisor::SetMute{true});
  s->send(supervisor::Start{});
  ASSERT_TRUE(eventually([&] { return s->state().kind == supervisor::CaptureState::Kind::Running; }));
  EXPECT_TRUE(client_->default_sink()->muted);
  // The muted sink still lets the tap hear the program.
  ASSERT_TRUE(eventually([&] { return loud->load() >= 10; }));
  s->send(supervisor::Stop{});
  ASSERT_TRUE(eventually([&] { return s->state().kind == supervisor::CaptureState::Kind::Idle; }));
  EXPECT_FALSE(client_->default_sink()->muted);
}

TEST_F(PulseAudio, ATapKilledWhileMutingLeavesNoSinkMuted) {
  // The child and the supervisor find the guard in the configuration directory.
  struct Home {
    std::optional<std::string> saved;
    explicit Home(const std::filesystem::path& dir) {
      if (const char* h = std::getenv("HOME")) saved = h;
      setenv("HOME", dir.c_str(), 1);
    }
    ~Home() { saved ? setenv("HOME", saved->c_str(), 1) : unsetenv("HOME"); }
  } home(dir_.path());
  const auto guard = helper_mute_guard_path();
  play_tone();
  const auto sink = client_->default_sink();
  ASSERT_TRUE(sink);
  supervisor::Options options;
  options.start_limit = std::chrono::seconds(30);
  options.program = TALVENOR_BIN;
  auto s = supervisor::Supervisor::spawn("", {}, options);
  s->send(supervisor::SetMute{true});
  s->send(supervisor::Start{});
  ASSERT_TRUE(eventually([&] { return s->state().kind == supervisor::CaptureState::Kind::Running; }));
  ASSERT_TRUE(client_->default_sink()->muted);
  std::string text;
  std::getline(std::ifstream(guard), text);
  EXPECT_EQ(text, "0 " + std::to_string(sink->index));

  // The supervisor sees its child gone and puts the sink back.
  const pid_t child = s->child_pid();
  ASSERT_GT(child, 0);
  ::kill(child, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !client_->default_sink()->muted; }));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(guard); }));
  s.reset();

  // The whole program went while muting: the next start's restore undoes it.
  ASSERT_TRUE(client_->set_sink_mute(sink->index, true));
  std::string error;
  ASSERT_TRUE(write_mute_guard(guard, false, std::to_string(sink->index), error)) << error;
  EngineOptions engine_options;
  engine_options.guard_path = dir_.path() / "engine_guard";
  AudioEngine engine(engine_options);
  restore_mute_guard(engine);
  EXPECT_FALSE(client_->default_sink()->muted);
  EXPECT_FALSE(std::filesystem::exists(guard));
}

TEST_F(PulseAudio, PlaybackPlaysReceivedOpusOnTheDefaultSink) {
  // 440 Hz, encoded as the host does.
  auto encoder = pipeline::Pipeline::create();
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<float> tone;
  for (std::size_t i = 0; i < 48000; ++i) {
    const auto v = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
    tone.push_back(v);
    tone.push_back(v);
  }
  encoder->on_chunk(PcmChunk{tone, 48000, 2}, true, "normal", {},
                    [&](std::span<const std::uint8_t> b, auto, auto) { packets.emplace_back(b.begin(), b.end()); });
  ASSERT_EQ(packets.size(), 50u);

  std::mutex m;
  std::vector<float> heard;
  auto sink = client_->default_sink();
  ASSERT_TRUE(sink);
  auto recorder = helper::RecordStream::open(
      *client_, sink->monitor_source, std::nullopt,
      [&](std::span<const float> samples) {
        std::lock_guard lock(m);
        heard.insert(heard.end(), samples.begin(), samples.end());
      },
      {}, true);
  ASSERT_TRUE(recorder);
  auto playback = playback::AudioPlayback::create(false);
  auto loud_frames = [&] {
    std::lock_guard lock(m);
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < heard.size(); i += 2) n += std::fabs(heard[i]) > 0.2f;
    return n;
  };
  // Real-time pace, looping the second of tone, until a second's worth is heard.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (std::size_t i = 0; loud_frames() < 20000 && std::chrono::steady_clock::now() < deadline; ++i) {
    playback->push_opus(packets[i % packets.size()]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the sender's 20 ms pace
    EXPECT_LE(playback->stats().buffered_ms, 150u);
  }
  ASSERT_GE(loud_frames(), 20000u);
  playback->release();
  std::vector<float> left;
  {
    std::lock_guard lock(m);
    for (std::size_t i = 0; i + 1 < heard.size(); i += 2) left.push_back(heard[i]);
  }
  // The spectrum peaks at the tone's frequency.
  auto power_at = [&](double hz) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
      const double t = 2 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0;
      re += left[i] * std::cos(t);
      im += left[i] * std::sin(t);
    }
    return re * re + im * im;
  };
  const double at_tone = power_at(440);
  for (double other : {220.0, 330.0, 550.0, 880.0, 1000.0}) EXPECT_GT(at_tone, 10 * power_at(other)) << other;
}

}  // namespace
}  // namespace talvenor::audio
