// The engine's track rules, the Opus pipeline, the local mute with its guard
// file and the playback queue, without an audio server.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>

#include "audio/engine.h"
#include "audio/pipeline.h"
#include "audio/playback.h"
#include "audio/supervisor.h"
#include "process.h"

namespace talvenor::audio {
namespace {

std::vector<float> sine(std::size_t frames, double hz, float amp = 0.3f) {
  std::vector<float> out;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0));
    out.push_back(v);
    out.push_back(v);
  }
  return out;
}

TEST(Resample, FramesAndIdentity) {
  std::vector<float> in(1920, 0.25f);
  EXPECT_EQ(resample_linear(in, 2, 44100, 48000).size(), 2088u);
  EXPECT_EQ(resample_linear(in, 2, 48000, 48000), in);
  EXPECT_EQ(resample_linear({1.0f, 2.0f}, 2, 44100, 48000), (std::vector<float>{1.0f, 2.0f}));
  PcmChunk mono{std::vector<float>(441, 0.1f), 44100, 1};
  EXPECT_EQ(resample_linear(pipeline::to_stereo(mono), 2, 44100, 48000).size(), 960u);
  PcmChunk six{std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 48000, 6};
  EXPECT_EQ(pipeline::to_stereo(six), (std::vector<float>{1, 2, 7, 8}));
}

TEST(Pipeline, GapAndSilenceRules) {
  using namespace std::chrono_literals;
  EXPECT_EQ(pipeline::gap_for(std::nullopt), 0);
  EXPECT_EQ(pipeline::gap_for(20ms), 0);
  EXPECT_EQ(pipeline::gap_for(40ms), 0);
  EXPECT_EQ(pipeline::gap_for(60ms), 2);
  EXPECT_EQ(pipeline::gap_for(120ms), 5);
  EXPECT_EQ(pipeline::gap_for(10s), 499);
  EXPECT_EQ(pipeline::gap_for(std::chrono::hours(1)), 65535);
  std::vector<float> frame(1920, 0.0f);
  EXPECT_TRUE(pipeline::is_silent(frame));
  frame[7] = 0.00025f;
  EXPECT_FALSE(pipeline::is_silent(frame));
  frame[7] = std::nanf("");
  EXPECT_FALSE(pipeline::is_silent(frame));
}

TEST(Pipeline, SilenceIsSkippedAfterFiveFramesAndTheToneSurvivesEncoding) {
  auto p = pipeline::Pipeline::create();
  ASSERT_TRUE(p);
  std::vector<std::pair<std::vector<std::uint8_t>, std::uint16_t>> packets;
  const pipeline::Fanout fanout = [&](std::span<const std::uint8_t> bytes, std::chrono::microseconds, std::uint16_t gap) {
    packets.emplace_back(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), gap);
  };
  rt::TimePoint now{};
  p->on_chunk(PcmChunk{sine(960 * 25, 1000.0), 48000, 2}, true, "normal", now, fanout);
  EXPECT_EQ(p->bitrate(), 64000);
  EXPECT_EQ(packets.size(), 25u);
  p->on_chunk(PcmChunk{std::vector<float>(1920 * 10, 0.0f), 48000, 2}, true, "high", now, fanout);
  EXPECT_EQ(p->bitrate(), 128000);
  EXPECT_EQ(packets.size(), 30u);
  EXPECT_EQ(p->skipped(), 5u);
  // Sound after a pause carries the skipped slots.
  now += std::chrono::milliseconds(120);
  p->on_chunk(PcmChunk{sine(960, 1000.0), 48000, 2}, true, "high", now, fanout);
  ASSERT_EQ(packets.size(), 31u);
  EXPECT_EQ(packets.back().second, 5);
  // Nobody listening: the buffer is emptied and nothing is sent.
  p->on_chunk(PcmChunk{sine(500, 1000.0), 48000, 2}, false, "high", now, fanout);
  EXPECT_EQ(p->pending(), 0u);
  EXPECT_EQ(packets.size(), 31u);

  // The decoded tone correlates with a 1 kHz sine far better than with 3 kHz.
  auto playback = playback::AudioPlayback::create(false);
  playback->set_format_for_test({2, 48000});
  std::vector<float> decoded;
  for (std::size_t i = 5; i < 20; ++i) {
    playback->push_opus(packets[i].first);
    std::vector<float> pulled(1920);
    playback->pull(pulled);
    decoded.insert(decoded.end(), pulled.begin(), pulled.end());
  }
  auto power_at = [&](double hz) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < decoded.size() / 2; ++i) {
      const double t = 2 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0;
      re += decoded[2 * i] * std::cos(t);
      im += decoded[2 * i] * std::sin(t);
    }
    return re * re + im * im;
  };
  EXPECT_GT(power_at(1000), 100 * power_at(3000));
}

TEST(Playback, QueueTrimsMappingAndMute) {
  for (auto [rate, high, kept] : {std::tuple{48000u, 14400u, 5760u}, std::tuple{44100u, 13230u, 5292u}}) {
    auto p = playback::AudioPlayback::create(false);
    p->set_format_for_test({2, rate});
    auto encoder = pipeline::Pipeline::create();
    std::vector<std::vector<std::uint8_t>> packets;
    encoder->on_chunk(PcmChunk{sine(960 * 12, 440.0), 48000, 2}, true, "normal", {},
                      [&](std::span<const std::uint8_t> b, auto, auto) { packets.emplace_back(b.begin(), b.end()); });
    std::size_t max_seen = 0;
    for (const auto& pk : packets) {
      p->push_opus(pk);
      max_seen = std::max(max_seen, p->queued());
    }
    EXPECT_LE(max_seen, high) << rate;
    EXPECT_EQ(p->trims(), 1u) << rate;
    EXPECT_GE(p->queued(), kept) << rate;
    EXPECT_FALSE(p->thread_started());
    p->set_muted(true);
    EXPECT_EQ(p->queued(), 0u);
    const auto s = p->stats();
    EXPECT_EQ(s.buffered_ms, 0u);
    EXPECT_TRUE(s.muted);
  }
  EXPECT_EQ(playback::map_channels(std::vector<float>{1, 3}, 1), (std::vector<float>{2}));
  EXPECT_EQ(playback::map_channels(std::vector<float>{1, 3}, 6), (std::vector<float>{1, 3, 0, 0, 0, 0}));
  // Created muted: packets are decoded and dropped, no thread.
  auto muted = playback::AudioPlayback::create(true);
  muted->push_opus(std::vector<std::uint8_t>{0xF8, 0xFF, 0xFE});
  EXPECT_FALSE(muted->thread_started());
}

class FakeOutput final : public OutputMute {
 public:
  std::optional<std::string> default_output_id() override { return current; }
  std::optional<bool> output_muted(const std::string& id) override {
    if (!muted.contains(id)) return std::nullopt;
    return muted[id];
  }
  bool set_output_muted(const std::string& id, bool m) override {
    if (fail_sets) return false;
    muted[id] = m;
    ++sets;
    return true;
  }
  std::optional<std::string> current = "5";
  std::map<std::string, bool> muted{{"5", false}, {"6", false}};
  bool fail_sets = false;
  int sets = 0;
};

class RecordingTrack final : public AudioTrack {
 public:
  std::expected<void, std::string> write(std::span<const std::uint8_t>, std::chrono::microseconds,
                                         std::uint16_t) override {
    ++writes;
    if (fail) return std::unexpected(std::string("kapali"));
    return {};
  }
  int writes = 0;
  bool fail = false;
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct EngineFixture : ::testing::Test {
  // A child that starts at once and reports the given self-mute flag.
  void make_engine(bool self_mute) {
    const auto script = dir.path() / "child.sh";
    std::ofstream(script) << "#!/bin/sh\nwhile read l; do case \"$l\" in start) echo \"EVT started 48000 2 "
                          << (self_mute ? 1 : 0) << "\";; stop) echo 'EVT stopped';; esac; done\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    EngineOptions o;
    o.supervisor.program = "/bin/sh";
    o.supervisor.prefix = {script.string()};
    o.output = output;
    o.guard_path = dir.path() / "audio_mute_guard";
    o.mute_local_setting = [this] { return mute_local; };
    o.share_setting = [] { return true; };
    o.quality_setting = [] { return std::string("normal"); };
    o.override_setting = [] { return std::string(); };
    o.server_available = [] { return true; };
    engine = std::make_unique<AudioEngine>(std::move(o));
  }
  bool wait_running() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto* s = engine->supervisor_if_created();
          s && s->state().kind == supervisor::CaptureState::Kind::Running) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  test::TempDir dir;
  std::shared_ptr<FakeOutput> output = std::make_shared<FakeOutput>();
  bool mute_local = true;
  std::unique_ptr<AudioEngine> engine;
};

TEST_F(EngineFixture, MutesWithAGuardWhileSharingAndRestoresAfter) {
  make_engine(false);
  auto track = std::make_shared<RecordingTrack>();
  engine->register_track("a", track);
  engine->set_track_active("a", true);
  ASSERT_TRUE(wait_running());
  engine->refresh_mute_local();  // the change callback may have run before the state was published
  EXPECT_EQ(read_file(dir.path() / "audio_mute_guard"), "0 5");
  EXPECT_TRUE(output->muted["5"]);
  // A new default output takes the mute and the guard with it.
  output->current = "6";
  engine->on_default_output_changed();
  EXPECT_FALSE(output->muted["5"]);
  EXPECT_TRUE(output->muted["6"]);
  EXPECT_EQ(read_file(dir.path() / "audio_mute_guard"), "0 6");
  // A restore that fails keeps the guard for a later try.
  output->fail_sets = true;
  engine->set_track_active("a", false);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "audio_mute_guard"));
  output->fail_sets = false;
  engine->refresh_mute_local();
  EXPECT_FALSE(output->muted["6"]);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "audio_mute_guard"));
}

TEST_F(EngineFixture, ASelfMutingProviderLeavesTheDeviceAlone) {
  make_engine(true);
  engine->register_track("a", std::make_shared<RecordingTrack>());
  engine->set_track_active("a", true);
  ASSERT_TRUE(wait_running());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!engine->supervisor().self_mute() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  engine->refresh_mute_local();
  EXPECT_EQ(output->sets, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "audio_mute_guard"));
}

TEST_F(EngineFixture, TrackFailureRuleAndUnknownIds) {
  make_engine(false);
  // Packets before any registration are not counted.
  std::vector<std::uint8_t> packet(100, 1);
  engine->fanout_encoded(packet, std::chrono::milliseconds(20), 0);
  EXPECT_EQ(engine->take_stats_kbps(), 0u);
  auto never = std::make_shared<RecordingTrack>();
  never->fail = true;
  auto once = std::make_shared<RecordingTrack>();
  engine->register_track("never", never);
  engine->register_track("once", once);
  engine->set_track_active("never", true);
  engine->set_track_active("once", true);
  engine->set_track_active("ghost", true);  // unknown: warning only
  engine->fanout_encoded(packet, std::chrono::milliseconds(20), 0);
  once->fail = true;
  for (int i = 0; i < 30; ++i) engine->fanout_encoded(packet, std::chrono::milliseconds(20), 0);
  EXPECT_EQ(once->writes, 1 + 25);
  EXPECT_EQ(engine->track_count(), 1u);  // "once" went at its 25th failure; "never" stays
  EXPECT_GT(engine->take_stats_kbps(), 0u);
}

TEST(MuteGuard, FileTable) {
  test::TempDir dir;
  const auto path = dir.path() / "audio_mute_guard";
  const std::vector<std::pair<std::string, std::optional<std::pair<std::string, bool>>>> cases = {
      {"0 42", std::pair{std::string("42"), false}},
      {" 1 7 \n", std::pair{std::string("7"), true}},
      {"1", std::pair{std::string(), true}},
      {"yes 42", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    std::ofstream(path) << text;
    EXPECT_EQ(take_mute_guard(path), want) << text;
    EXPECT_FALSE(std::filesystem::exists(path)) << text;
  }
  EXPECT_EQ(take_mute_guard(path), std::nullopt);
}

TEST(MuteGuard, TheChildsGuardIsPutBackOnlyWhenTheRestoreTakes) {
  test::TempDir dir;
  const auto path = dir.path() / "audio_mute_guard_helper";
  std::vector<std::pair<std::string, bool>> calls;
  bool takes = true;
  const SetOutputMuted set = [&](const std::string& id, bool muted) {
    calls.emplace_back(id, muted);
    return takes;
  };
  EXPECT_FALSE(restore_helper_mute_guard(path, set)) << "no guard";

  std::ofstream(path) << "0 7";
  takes = false;
  EXPECT_FALSE(restore_helper_mute_guard(path, set));
  std::string kept;
  std::getline(std::ifstream(path), kept);
  EXPECT_EQ(kept, "0 7") << "a restore that did not take is tried again later";
  takes = true;
  EXPECT_TRUE(restore_helper_mute_guard(path, set));
  EXPECT_FALSE(std::filesystem::exists(path));

  // Without a sink named there is nothing sure to undo.
  std::ofstream(path) << "1";
  EXPECT_FALSE(restore_helper_mute_guard(path, set));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, bool>>{{"7", false}, {"7", false}}));
}

// Thread stacks the process holds: writable private mappings of the
// default stack size, each just above its guard page. A thread that ended
// without being joined keeps its stack; a joined one's goes to the C
// library's cache (about five stacks), from which the next thread takes it.
std::size_t thread_stacks() {
  std::ifstream in("/proc/self/maps");
  std::size_t n = 0;
  unsigned long guard_end = 0;
  for (std::string line; std::getline(in, line);) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3) continue;
    if (std::string_view(perms) == "---p") {
      guard_end = to;
      continue;
    }
    if (std::string_view(perms) == "rw-p" && from == guard_end && to - from == 8ul << 20) ++n;
    guard_end = 0;
  }
  return n;
}

// A capture child that dies at once, again and again: each death's reader
// thread is joined, so its stack is freed (and reused) rather than kept.
TEST(Supervisor, AChildThatDiesLeavesNoReaderBehind) {
  test::TempDir dir;
  supervisor::Options options;
  options.program = "/bin/sh";
  options.prefix = {"-c", "exit 0"};
  options.mute_guard = dir.path() / "guard";
  options.set_output_muted = [](const std::string&, bool) { return true; };
  auto s = supervisor::Supervisor::spawn("", {}, options);
  auto events = s->subscribe();
  // Each death is announced once, after the supervisor has taken it.
  const auto die_once = [&] {
    s->send(supervisor::Start{});
    auto event = events.blocking_recv(std::chrono::seconds(20));
    return event && !event->available;
  };
  ASSERT_TRUE(die_once());
  const std::size_t before = thread_stacks();
  constexpr std::size_t kDeaths = 16;
  for (std::size_t i = 0; i < kDeaths; ++i) ASSERT_TRUE(die_once()) << i;
  // An unjoined reader keeps its whole stack mapped: one more per death.
  EXPECT_LE(thread_stacks(), before + 6) << "before " << before;
}

}  // namespace
}  // namespace talvenor::audio
