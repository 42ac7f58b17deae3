// The capture thread against the real engine on a manual clock, with the
// synthetic provider: cycles are driven one by one and time moves by the
// pacing each cycle asks for.
#include "screen_engine/capture_thread/loop.h"

#include "capture/synthetic.h"
#include "engine_fixture.h"
#include "fake_codec.h"
#include "screen_engine/state.h"
#include "talvenor/log/testing.h"
#include "talvenor/rt/detail/waiter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>
#include <fstream>
#include <sstream>

namespace talvenor::screen_engine::capture_thread {
namespace {

using namespace std::chrono_literals;
using talvenor::capture::SyntheticProvider;
using test::CodecRecord;
using test::EngineHarness;
using test::FakeCodec;

std::size_t count_lines(const std::filesystem::path& p, std::string_view needle) {
  std::ifstream in(p);
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) n += line.find(needle) != std::string::npos;
  return n;
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/capture-loop-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    thread_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts a thread with the synthetic provider; fake codecs when `fakes`.
  CaptureThread& start(SyntheticProvider::Painter painter, bool fakes = false) {
    return start_with(
        [this, painter] {
          auto p = std::make_unique<SyntheticProvider>(160, 96, 1.0, 1, painter);
          provider_ = p.get();
          return p;
        },
        fakes);
  }
  CaptureThread& start_with(std::function<std::unique_ptr<talvenor::capture::CaptureProvider>()> provider,
                            bool fakes) {
    CaptureOptions options;
    options.log_dir = dir_;
    options.provider = std::move(provider);
    if (fakes) {
      options.create_codec = [this](const groups::EncoderGroup& group, std::optional<double>) {
        auto& record = records_[groups::text(group.key)];
        if (!record) record = std::make_shared<CodecRecord>();
        record->resizable = resizable_;
        ++created_;
        return std::make_unique<FakeCodec>(group.key.family, record);
      };
    }
    thread_ = std::make_unique<CaptureThread>(h_.engine, std::move(options));
    EXPECT_TRUE(thread_->start());
    return *thread_;
  }

  // Runs cycles, moving the clock by each one's pacing; false when the thread ended.
  bool run(int cycles) {
    for (int i = 0; i < cycles; ++i) {
      const auto c = thread_->cycle();
      if (c.exit) return false;
      settle();
      h_.clock.advance(c.sleep);
      settle();
    }
    return true;
  }
  // Hands on the encodes before time moves: every one that does not wait
  // for the clock (a slow encode) has finished by then, and so have those
  // that waited for them.
  void settle() {
    const auto until = std::chrono::steady_clock::now() + 5s;
    do {
      while (thread_->encodes_unfinished() > h_.clock.pending_timers() && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
    } while (thread_->collect());
  }
  bool run_for(rt::Duration span) {
    const auto end = h_.clock.now() + span;
    while (h_.clock.now() < end) {
      if (!run(1)) return false;
    }
    return true;
  }

  std::shared_ptr<CodecRecord> record(std::string_view key) { return records_[std::string(key)]; }

  // A new engine on the same clock, with its own display refresh rate.
  void fresh_engine(double refresh = 0, std::function<std::pair<std::uint64_t, std::string>()> audio_stats = nullptr) {
    thread_.reset();
    records_.clear();
    EngineEnv env;
    env.audio_stats = std::move(audio_stats);
    env.clock = &h_.clock;
    env.settings = [s = h_.settings] { return std::shared_ptr<const talvenor::settings::AppSettings>(s); };
    env.displays = h_.displays;
    env.refresh_rate = [refresh](std::uint32_t) { return refresh > 0 ? std::optional(refresh) : std::nullopt; };
    env.capture_body = [](auto) {};
    env.touch = &h_.touch;
    h_.engine = ScreenEngine::with_host({{true, false, CodecFamily::H264}, {true, false, CodecFamily::Jpeg}}, env);
  }

  EngineHarness h_;
  std::filesystem::path dir_;
  std::unique_ptr<CaptureThread> thread_;
  SyntheticProvider* provider_ = nullptr;
  std::map<std::string, std::shared_ptr<CodecRecord>> records_;
  bool resizable_ = false;
  int created_ = 0;
};

TEST_F(LoopTest, StaticScreenGivesTheRepeatsThenSilence) {
  auto sink = h_.add("a", CodecFamily::Jpeg, 30);
  start(SyntheticProvider::still(0xff336699));
  ASSERT_TRUE(run(700));
  EXPECT_EQ(sink->frame_count(), 601u) << "one picture and 600 repeats of it";
  ASSERT_TRUE(run(50));
  EXPECT_EQ(sink->frame_count(), 601u);
  const auto pipeline = dir_ / "talvenor_pipeline.log";
  EXPECT_EQ(count_lines(pipeline, " OK cap="), 1u);
  EXPECT_EQ(count_lines(pipeline, " REPEAT enc="), 600u);
  EXPECT_EQ(count_lines(dir_ / "talvenor_encoder.log", "[CONFIG] fps=30 quality=90 viewport=160x96 is_desktop=true"),
            1u);
}

TEST_F(LoopTest, CyclesArePacedToTheFastestGroupAndTheDisplay) {
  struct Case {
    std::uint8_t fps;
    double refresh;
    rt::Duration want;
  };
  for (const Case& c : {Case{30, 0, 33333us}, Case{60, 20, 50ms}, Case{1, 0, 1000ms}, Case{120, 60, 16666us}}) {
    fresh_engine(c.refresh);
    h_.add("a", CodecFamily::H264, c.fps);
    auto& t = start(SyntheticProvider::moving_stripes(), true);
    t.cycle();  // the first cycle builds the encoder
    EXPECT_EQ(t.cycle().sleep, c.want) << int(c.fps) << " fps, " << c.refresh << " Hz";
  }
}

TEST_F(LoopTest, EveryGroupGetsItsOwnRateWhileCaptureFollowsTheFastest) {
  struct Case {
    std::vector<std::uint8_t> rates;
    std::optional<std::uint8_t> first_applied;  // the first group's controller cut its rate to this
    std::vector<std::size_t> want;              // frames in 10 s
    std::size_t captures;
  };
  const std::vector<Case> cases = {
      {{30, 60}, std::nullopt, {300, 600}, 600},
      {{60, 30, 15, 10}, std::nullopt, {600, 300, 150, 100}, 600},
      {{10, 30}, std::nullopt, {100, 300}, 300},
      {{30, 60}, 10, {100, 600}, 600},
      {{24, 60}, std::nullopt, {240, 600}, 600},
  };
  for (const auto& c : cases) {
    fresh_engine();
    if (c.first_applied) {
      auto& rec = records_[fmt::format("jpeg/Desktop/{}fps", c.rates[0])];
      rec = std::make_shared<CodecRecord>();
      rec->applied_fps = c.first_applied;
    }
    std::vector<std::shared_ptr<test::SinkRecord>> sinks;
    for (std::size_t i = 0; i < c.rates.size(); ++i) {
      sinks.push_back(h_.add(fmt::format("v{}", i), CodecFamily::Jpeg, c.rates[i]));
    }
    start(SyntheticProvider::moving_stripes(), true);
    ASSERT_TRUE(run(1));  // the encoders open and send their first frames
    const auto calls = provider_->calls();
    std::vector<std::size_t> before;
    for (const auto& sink : sinks) before.push_back(sink->frame_count());
    ASSERT_TRUE(run_for(10s));
    for (std::size_t i = 0; i < sinks.size(); ++i) {
      const auto got = sinks[i]->frame_count() - before[i];
      EXPECT_NEAR(double(got), double(c.want[i]), 2.0) << "viewer at " << int(c.rates[i]) << " fps";
    }
    EXPECT_NEAR(double(provider_->calls() - calls), double(c.captures), 2.0) << "captures";
  }
}

TEST_F(LoopTest, ASlowerGroupGetsAChangeThatOnlyAFasterGroupsCycleCaptured) {
  // The screen changes once, in the capture only the 60 fps group is due in.
  auto slow = h_.add("slow", CodecFamily::Jpeg, 30);
  auto fast = h_.add("fast", CodecFamily::Jpeg, 60);
  start(
      [](std::uint64_t index, talvenor::capture::BgraFrame& frame) {
        std::fill(frame.bytes.begin(), frame.bytes.end(), index == 0 ? 0x11 : 0x22);
        return true;
      },
      true);
  ASSERT_TRUE(run(1));
  ASSERT_EQ(fast->frame_count(), 1u);
  ASSERT_EQ(slow->frame_count(), 1u);
  ASSERT_TRUE(run(1));
  ASSERT_EQ(fast->frame_count(), 2u);
  ASSERT_EQ(slow->frame_count(), 1u) << "not due";
  ASSERT_TRUE(run_for(1s));
  EXPECT_EQ(fast->frame_count(), 2u) << "a still screen sends nothing";
  ASSERT_EQ(slow->frame_count(), 2u) << "the change reaches the slower viewer";
  EXPECT_EQ(record("jpeg/Desktop/30fps")->encodes.back().first_row.at(0), 0x22);
}

// Pictures that come on their own, as a compositor hands them over.
class ArrivingPictures final : public talvenor::capture::CaptureProvider {
 public:
  talvenor::capture::FrameResult next_frame(const talvenor::capture::CaptureConfig&,
                                            const talvenor::capture::CaptureMode&) override {
    if (!waiting_) return std::unexpected(std::string(talvenor::capture::kNoFrame));
    waiting_ = false;
    talvenor::capture::BgraFrame frame;
    frame.width = 160;
    frame.height = 96;
    frame.stride = 160 * 4;
    frame.bytes.assign(std::size_t(frame.stride) * frame.height, std::uint8_t(++painted_));
    return frame;
  }
  std::string_view name() const override { return "arriving"; }
  std::uint32_t captured_display() const override { return 1; }
  bool has_new_picture() const override { return waiting_; }
  void hand_over() { waiting_ = true; }

 private:
  bool waiting_ = true;
  std::uint8_t painted_ = 0;
};

// After a still spell, a picture that comes between a group's ticks goes out
// in the cycle its coming starts, not at the next tick; the group's rate
// still holds for the pictures after it.
TEST_F(LoopTest, APictureComingBetweenTicksAfterAStillSpellGoesOutAtOnce) {
  h_.add("a", CodecFamily::Jpeg, 30);
  ArrivingPictures* provider = nullptr;
  start_with(
      [&provider] {
        auto p = std::make_unique<ArrivingPictures>();
        provider = p.get();
        return p;
      },
      true);
  ASSERT_TRUE(run_for(300ms));
  const auto rec = record("jpeg/Desktop/30fps");
  const auto pictures = [&] {
    std::lock_guard lock(rec->mutex);
    return std::count_if(rec->encodes.begin(), rec->encodes.end(), [](const auto& e) { return !e.repeat; });
  };
  ASSERT_EQ(pictures(), 1);
  // The rest after a cycle ends 5 ms into it: a picture came.
  auto c = thread_->cycle();
  settle();
  ASSERT_GT(c.sleep, 20ms);
  h_.clock.advance(5ms);
  provider->hand_over();
  c = thread_->cycle();
  settle();
  EXPECT_EQ(pictures(), 2) << "the picture waited for the tick";
  // Another one 5 ms later waits for a whole interval after the last.
  const auto sent_at = h_.clock.now();
  h_.clock.advance(5ms);
  provider->hand_over();
  c = thread_->cycle();
  settle();
  EXPECT_EQ(pictures(), 2);
  while (pictures() == 2 && h_.clock.now() - sent_at < 1s) {
    h_.clock.advance(c.sleep);
    c = thread_->cycle();
    settle();
  }
  EXPECT_EQ(pictures(), 3);
  EXPECT_GE(h_.clock.now() - sent_at, 33ms);
  EXPECT_LT(h_.clock.now() - sent_at, 40ms);
}

// Mobile groups due in one cycle encode side by side like Desktop ones: one
// after another, a cycle of two would last two encodes and cost the faster
// group its frames. Their windows are still cut from the shared frame.
TEST_F(LoopTest, MobileGroupsDueTogetherEncodeSideBySide) {
  // Each encode waits (boundedly) until both have started: only run side by
  // side do both see two.
  std::atomic<int> started{0}, saw_both{0};
  const auto wait_for_both = [&] {
    ++started;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (started.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (started.load() == 2) ++saw_both;
  };
  for (const auto* key : {"jpeg/Mobile/60fps/80x48", "jpeg/Mobile/30fps/100x60"}) {
    records_[key] = std::make_shared<CodecRecord>();
    records_[key]->on_encode = wait_for_both;
  }
  h_.add("fast", CodecFamily::Jpeg, 60, Mode::Mobile, 80, 48);
  h_.add("slow", CodecFamily::Jpeg, 30, Mode::Mobile, 100, 60);
  start(SyntheticProvider::moving_stripes(), true);
  ASSERT_TRUE(run(1));
  const auto fast = record("jpeg/Mobile/60fps/80x48"), slow = record("jpeg/Mobile/30fps/100x60");
  ASSERT_EQ(fast->encode_count(), 1u);
  ASSERT_EQ(slow->encode_count(), 1u);
  EXPECT_EQ(saw_both.load(), 2);
  EXPECT_EQ(fast->encodes.back().width, 80u) << "each encodes its own window";
  EXPECT_EQ(slow->encodes.back().width, 100u);
}

// A group whose encode runs past its interval takes the newest frame that
// came meanwhile once it is done (a newer one replacing an older one that
// waited); the faster group's grabs and encodes go on beside it at their own
// rate.
TEST_F(LoopTest, ASlowGroupSkipsFramesWithoutCostingAFastGroupItsOwn) {
  // The slower group at 30 fps has one frame waiting at a time; at 50 fps
  // a newer frame replaces the waiting one.
  for (const std::uint8_t rate : {30, 50}) {
    fresh_engine();
    auto fast = h_.add("fast", CodecFamily::Jpeg, 60);
    auto slow = h_.add("slow", CodecFamily::Jpeg, rate);
    auto& rec = records_[fmt::format("jpeg/Desktop/{}fps", rate)];
    rec = std::make_shared<CodecRecord>();
    // Each of its encodes takes 40 ms of the clock. Bounded, so that a capture
    // thread which waits for it (this thread) fails the counts rather than
    // hanging: the encode then moves the clock on itself.
    rec->on_encode = [this] {
      const auto target = h_.clock.now() + 40ms;
      auto waiter = std::make_shared<rt::detail::Waiter>();
      auto timer = h_.clock.wake_at(target, waiter);
      if (!waiter->wait_blocking(std::chrono::steady_clock::now() + 2s)) h_.clock.advance(target - h_.clock.now());
    };
    start(SyntheticProvider::moving_stripes(), true);
    ASSERT_TRUE(run(1));
    const auto fast_before = fast->frame_count(), slow_before = slow->frame_count();
    ASSERT_TRUE(run_for(1s));
    EXPECT_NEAR(double(fast->frame_count() - fast_before), 60.0, 2.0) << "the fast viewer keeps its rate";
    // An encode starts every 50 ms: 40 ms of encoding, handed on at the next
    // capture, where the frame that waited starts.
    EXPECT_NEAR(double(slow->frame_count() - slow_before), 20.0, 2.0) << int(rate) << " fps";
  }
}

TEST(EncodePool, JobsRunSideBySide) {
  EncodePool pool(4);
  // Each job waits (boundedly) until all four have started: only run side by
  // side do they all see four.
  std::atomic<int> started{0}, saw_all{0}, ended{0};
  for (int i = 0; i < 4; ++i) {
    pool.post([&] {
      ++started;
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (started.load() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      if (started.load() == 4) ++saw_all;
      ++ended;
    });
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (ended.load() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(saw_all.load(), 4);
}

// An encode that throws becomes its group's encode error; the others and the
// frame they share are handed back as usual.
TEST(Encodes, AThrowingEncodeIsAnErrorOfItsOwnJob) {
  rt::ManualClock clock;
  Encodes encodes(clock);
  RunningEncoder a, b;
  std::vector<std::unique_ptr<EncodeJob>> jobs;
  auto flight = std::make_unique<Flight>();
  for (auto* e : {&a, &b}) {
    auto job = std::make_unique<EncodeJob>();
    job->flight = flight.get();
    job->encoder = e;
    job->run = [e, &a]() -> encoder::EncodeResult {
      if (e == &a) throw std::runtime_error("bozuk");
      return encoder::EncodedFrame{{1, 2}, 0, true};
    };
    jobs.push_back(std::move(job));
  }
  encodes.start(std::move(flight), std::move(jobs));
  encodes.wait_all();
  EXPECT_EQ(encodes.unfinished(), 0u);
  auto done = encodes.take_done();
  ASSERT_EQ(done.jobs.size(), 2u);
  EXPECT_EQ(done.jobs[0]->encoder, &a) << "in the order they started";
  ASSERT_FALSE(done.jobs[0]->result);
  EXPECT_EQ(done.jobs[0]->result.error(), "kodlama istisnasi: bozuk");
  ASSERT_TRUE(done.jobs[1]->result);
  EXPECT_EQ(done.flights.size(), 1u);
}

TEST_F(LoopTest, MissingFirstFrameRecreatesTheStreamFiveTimesAtMost) {
  log::testing::CaptureLogs logs;
  h_.add("a", CodecFamily::Jpeg, 30);
  start([](std::uint64_t, talvenor::capture::BgraFrame&) { return false; });
  ASSERT_TRUE(run_for(20s));
  EXPECT_EQ(provider_->recreations(), 5u);
  EXPECT_EQ(logs.count("ilk frame 1500ms gelmedi -> capture stream yeniden kuruluyor"), 5u);
  EXPECT_TRUE(logs.contains("(deneme 5/5)"));
  EXPECT_GT(logs.count("capture ilk kare "), 0u) << "the wait is reported while no frame came";
  EXPECT_FALSE(thread_->first_frame_sent());
}

TEST_F(LoopTest, StaleThreadEndsWhenANewGenerationStarts) {
  log::testing::CaptureLogs logs;
  h_.add("a", CodecFamily::Jpeg, 30);
  auto& t = start(SyntheticProvider::moving_stripes());
  ASSERT_TRUE(run(3));
  h_.engine->stop_client("a");
  h_.add("a", CodecFamily::Jpeg, 30);
  ASSERT_EQ(h_.engine->generation(), 2u);
  EXPECT_TRUE(t.cycle().exit);
  EXPECT_TRUE(logs.contains("capture: generation degisti (1 → 2), stale thread exit"));
  t.finish();
  EXPECT_TRUE(h_.engine->running()) << "the running flag belongs to the newer thread";
  EXPECT_TRUE(logs.contains("capture durdu: 3 frame encode, 0 frame skip (gen=1)"));
}

TEST_F(LoopTest, ThreadWithoutClientsEndsQuietly) {
  log::testing::CaptureLogs logs;
  h_.add("a", CodecFamily::Jpeg, 30);
  talvenor::capture::CAPTURED_DISPLAY = 77;
  auto& t = start(SyntheticProvider::moving_stripes());
  h_.engine->stop_client("a");
  EXPECT_TRUE(t.cycle().exit);
  t.finish();
  EXPECT_TRUE(logs.contains("client kalmadi, capture durduruluyor"));
  EXPECT_TRUE(logs.contains("capture thread durdu (gen=1)"));
  EXPECT_EQ(talvenor::capture::CAPTURED_DISPLAY.load(), 77u);
}

TEST_F(LoopTest, LossesLowerOnlyTheLossyGroupAndStatsReachEveryViewer) {
  auto a = h_.add("a", CodecFamily::Jpeg, 30);
  auto b = h_.add("b", CodecFamily::H264, 20);
  start(SyntheticProvider::moving_stripes(), true);
  ASSERT_TRUE(run(2));
  const auto ka = "jpeg/Desktop/30fps", kb = "h264/Desktop/20fps";
  ASSERT_TRUE(record(ka) && record(kb));
  a->drops = 3;
  a->backlog = 4096;
  h_.engine->add_injected_drops("b", 5);
  ASSERT_TRUE(run(1));
  EXPECT_EQ(record(ka)->bitrates().back(), (std::pair<std::uint32_t, std::uint64_t>{3, 4096}));
  EXPECT_EQ(record(kb)->bitrates().back(), (std::pair<std::uint32_t, std::uint64_t>{5, 0}));
  ASSERT_TRUE(run(1));
  EXPECT_EQ(record(ka)->bitrates().back().first, 0u) << "drops are counted once";

  ASSERT_TRUE(run_for(6s));
  EXPECT_GE(a->messages_with("\"type\":\"encoderStats\""), 1u);
  EXPECT_GE(b->messages_with("\"type\":\"encoderStats\""), 1u);
  EXPECT_EQ(count_lines(dir_ / "talvenor_encoder.log", "[encoder-stats]"), 1u);
}

// The statistics carry the host audio's figures, taken once per message so
// that each reading covers the window since the one before.
TEST_F(LoopTest, StatsCarryTheAudioBitrateAndCaptureState) {
  std::atomic<int> taken{0};
  fresh_engine(0, [&] {
    ++taken;
    return std::pair<std::uint64_t, std::string>{96, "running"};
  });
  auto a = h_.add("a", CodecFamily::Jpeg, 30);
  start(SyntheticProvider::moving_stripes(), true);
  ASSERT_TRUE(run_for(11s));
  const auto stats = a->messages_with("\"type\":\"encoderStats\"");
  ASSERT_GE(stats, 2u);
  EXPECT_EQ(a->messages_with("\"audioCapture\":\"running\""), stats);
  EXPECT_EQ(a->messages_with("\"audioKbps\":96"), stats);
  EXPECT_EQ(taken.load(), static_cast<int>(stats));
}

TEST_F(LoopTest, ViewerThatLeavesStopsCostingEncodeTime) {
  log::testing::CaptureLogs logs;
  auto a = h_.add("a", CodecFamily::Jpeg, 30);
  auto b = h_.add("b", CodecFamily::H264, 30);
  start(SyntheticProvider::moving_stripes(), true);
  ASSERT_TRUE(run(5));
  const auto kb = "h264/Desktop/30fps";
  h_.engine->stop_client("b");
  ASSERT_TRUE(run(1));
  const auto encodes = record(kb)->encode_count();
  const auto frames_a = a->frame_count();
  ASSERT_TRUE(run(10));
  EXPECT_EQ(record(kb)->encode_count(), encodes);
  EXPECT_EQ(record(kb)->shutdowns, 1u);
  EXPECT_EQ(thread_->encoders().list().size(), 1u);
  EXPECT_EQ(a->frame_count(), frames_a + 10);
  EXPECT_TRUE(logs.contains("kodlayici kapatildi: h264 (grup h264/Desktop/30fps, grup kalkti)"));
}

TEST_F(LoopTest, EncodeErrorsRecreateWithBackOffThenDisableTheFamily) {
  log::testing::CaptureLogs logs;
  h_.add("a", CodecFamily::H264, 30);
  start(SyntheticProvider::moving_stripes(), true);
  ASSERT_TRUE(run(1));
  auto rec = record("h264/Desktop/30fps");
  for (int i = 0; i < 400; ++i) rec->fail_script.push_back(true);
  // 500 ms, 1 s and 2 s of back-off: errors inside them only lose their frame.
  ASSERT_TRUE(run_for(400ms));
  EXPECT_EQ(created_, 2);
  ASSERT_TRUE(run_for(4s));
  EXPECT_EQ(created_, 4) << "three recreations";
  EXPECT_TRUE(logs.contains("h264 encode basarisiz, kodlayici yeniden olusturuluyor (deneme 3)"));
  EXPECT_EQ(count_lines(dir_ / "talvenor_encoder.log", "[ENCODER-RECREATION] tamamlandi: 0ms, deneme "), 3u);
  EXPECT_GT(count_lines(dir_ / "talvenor_encoder.log", "[ENCODE-ERROR] codec=h264 hata=kodlama basarisiz"), 3u);
  const auto host = h_.engine->host();
  const bool h264_usable = std::any_of(host.begin(), host.end(), [](const auto& c) {
    return c.family == CodecFamily::H264 && c.usable;
  });
  EXPECT_FALSE(h264_usable) << "the error after three recreations disables the family";
}

TEST_F(LoopTest, CleanRunAfterErrorsResetsTheBackOff) {
  h_.add("a", CodecFamily::H264, 30);
  start(SyntheticProvider::moving_stripes(), true);
  ASSERT_TRUE(run(1));
  auto rec = record("h264/Desktop/30fps");
  rec->fail_script = {true};
  ASSERT_TRUE(run(1));
  ASSERT_EQ(created_, 2);
  ASSERT_EQ(thread_->encoders().list()[0].error_count, 1u);
  ASSERT_TRUE(run(300));
  EXPECT_EQ(thread_->encoders().list()[0].error_count, 0u);
  rec->fail_script = {true};
  ASSERT_TRUE(run(1));
  EXPECT_EQ(created_, 3) << "a fresh error recreates at once";
}

TEST_F(LoopTest, MobileGroupResizesInPlaceAndPrimesFromTheLastFullFrame) {
  log::testing::CaptureLogs logs;
  resizable_ = true;
  h_.add("m", CodecFamily::H264, 30, Mode::Mobile, 80, 48);
  start(SyntheticProvider::moving_stripes(), true);
  ASSERT_TRUE(run(3));
  ASSERT_EQ(created_, 1);
  h_.add("m", CodecFamily::H264, 30, Mode::Mobile, 100, 60);
  ASSERT_TRUE(run(1));
  EXPECT_EQ(created_, 1) << "reused through reconfigure";
  auto rec = record("h264/Mobile/30fps/80x48");
  ASSERT_EQ(rec->reconfigures.size(), 1u);
  EXPECT_EQ(rec->reconfigures[0], (std::pair<std::uint32_t, std::uint32_t>{100, 60}));
  EXPECT_TRUE(logs.contains("reconfigure sonrasi cache prime: 100x60"));
  EXPECT_TRUE(logs.contains("kodlayici yeniden boyutlandi: h264 100x60 (grup h264/Mobile/30fps/100x60)"));
  EXPECT_EQ(rec->encodes.back().width, 100u);
  EXPECT_EQ(rec->shutdowns, 0u);
}

// The window of a Mobile group is placed by the engine's own registry, not by
// the one of the state in use, which knows no drag here.
TEST_F(LoopTest, AMobileWindowPansWithADragInTheEnginesOwnRegistry) {
  State process;
  h_.touch.configure(nullptr, nullptr, &h_.clock);
  h_.add("m", CodecFamily::H264, 30, Mode::Mobile, 80, 48);
  h_.touch.register_client("m", 80, 48, 80, 48, false);
  h_.touch.apply("m", touch_drag::Event::tap(0.99, 0.5, 2));
  h_.touch.apply("m", touch_drag::Event::left_down());
  ASSERT_EQ(h_.touch.client("m")->phase.kind, touch_drag::Phase::Kind::Active);
  start(SyntheticProvider::moving_stripes(), true);  // green is the column
  ASSERT_TRUE(run(10));
  const auto rec = record("h264/Mobile/30fps/80x48");
  ASSERT_TRUE(rec && !rec->encodes.empty());
  const auto last = rec->encodes.back();
  ASSERT_EQ(last.width, 80u);
  ASSERT_GE(last.first_row.size(), 2u);
  EXPECT_GT(last.first_row[1], 0) << "the window left the frame's left edge towards the drag";
}

TEST_F(LoopTest, RetuneKeepsTheEncoderButHighResRebuildsIt) {
  log::testing::CaptureLogs logs;
  h_.add("a", CodecFamily::H264, 30);
  start(SyntheticProvider::moving_stripes(), true);
  ASSERT_TRUE(run(2));
  clamp::ScreenConfig config;
  config.caps.codecs = {CodecFamily::H264};
  config.viewport_width = 160;
  config.viewport_height = 96;
  config.fps = 30;
  config.quality = 50;
  auto add = [&](const clamp::ScreenConfig& c) {
    auto rec = std::make_shared<test::SinkRecord>();
    rec->family = CodecFamily::H264;
    ASSERT_TRUE(h_.engine->start_or_update(
        "a", c, std::make_unique<test::RecordingSink>("a", rec),
        Assignment{TransportKind::DataChannel, Mode::Desktop, CodecFamily::H264, TransportReason::Rule}));
  };
  add(config);
  ASSERT_TRUE(run(1));
  EXPECT_EQ(created_, 1);
  EXPECT_TRUE(logs.contains("kodlayici korundu: h264 kalite 90 -> 50 (bit hizi acilista belirlendi)"));
  config.high_res = true;
  add(config);
  ASSERT_TRUE(run(1));
  EXPECT_EQ(created_, 2);
  EXPECT_TRUE(logs.contains("kodlayici yeniden kuruluyor: h264 (kodlayici girdisi degisti)"));
}

TEST_F(LoopTest, KeyframeRequestDiscardsInterFramesAndAMissingKeyframeRecreatesTheStream) {
  log::testing::CaptureLogs logs;
  auto sink = h_.add("a", CodecFamily::H264, 30);
  start(SyntheticProvider::moving_stripes(), true);
  ASSERT_TRUE(run(5));
  auto rec = record("h264/Desktop/30fps");
  rec->ignore_force = true;
  const auto before = sink->frame_count();
  h_.engine->request_keyframe_from("a");
  ASSERT_TRUE(run(1));
  EXPECT_EQ(sink->frame_count(), before) << "the group's inter frame is held back";
  EXPECT_EQ(count_lines(dir_ / "talvenor_pipeline.log", " DISCARD cap="), 1u);
  ASSERT_TRUE(run(1));
  EXPECT_EQ(sink->frame_count(), before + 1) << "the request is consumed once";

  ASSERT_TRUE(run_for(10s));
  EXPECT_EQ(provider_->recreations(), 2u) << "two recreations while no keyframe comes";
  EXPECT_EQ(logs.count("keyframe 3sn'dir gonderilemedi -> capture stream yeniden kuruluyor"), 2u);
}

TEST_F(LoopTest, TheFirstDisplaysAfterNoneReachTheViewerBeforeTheFirstPicture) {
  // A compositor's session brings its monitors with the first capture.
  h_.displays->set_displays({}, 0);
  auto sink = h_.add("a", CodecFamily::Jpeg, 30);
  start([this, stripes = SyntheticProvider::moving_stripes()](std::uint64_t index, talvenor::capture::BgraFrame& frame) {
    if (index == 0) h_.displays->set_displays({{1, {0, 0, 160, 96}}}, 1);
    return stripes(index, frame);
  }, true);
  ASSERT_TRUE(run(1));
  ASSERT_EQ(sink->frame_count(), 1u);
  {
    std::lock_guard lock(sink->mutex);
    const auto first = sink->messages.begin(), picture = first + std::ptrdiff_t(sink->messages_before_first_frame);
    EXPECT_EQ(std::count_if(first, picture, [](const std::string& m) {
                return m.find("\"type\":\"displaysChanged\"") != std::string::npos;
              }), 1);
  }
  ASSERT_TRUE(run_for(3s));
  EXPECT_EQ(sink->messages_with("\"type\":\"displaysChanged\""), 1u) << "said once";
}

TEST_F(LoopTest, DisplayTopologyMovesAnAutomaticSelectionOnlyWhenSeenTwice) {
  using talvenor::capture::DisplayEntry;
  const std::vector<DisplayEntry> one{{1, {0, 0, 160, 96}}};
  const std::vector<DisplayEntry> two{{1, {0, 0, 160, 96}}, {2, {160, 0, 160, 96}}};
  h_.engine->select_display_automatically(1);
  auto sink = h_.add("a", CodecFamily::Jpeg, 30);
  start(SyntheticProvider::moving_stripes(), true);
  ASSERT_TRUE(run(2));

  h_.displays->set_displays(two, 2);
  ASSERT_TRUE(run_for(1100ms));
  h_.displays->set_displays(one, 1);  // a flicker back to the old layout
  ASSERT_TRUE(run_for(1100ms));
  h_.displays->set_displays(two, 2);
  ASSERT_TRUE(run_for(1100ms));
  EXPECT_EQ(h_.engine->selected_display(), 1u);
  EXPECT_EQ(sink->messages_with("\"type\":\"displaysChanged\""), 0u);

  ASSERT_TRUE(run_for(1100ms));
  EXPECT_EQ(h_.engine->selected_display(), 2u) << "the main display takes over an automatic choice";
  EXPECT_EQ(sink->messages_with("\"type\":\"displaysChanged\""), 1u);
}

}  // namespace
}  // namespace talvenor::screen_engine::capture_thread
