// The screen engine with recording sinks on a manual clock: registration,
// removal, planning, keyframe gates, codec disabling, display selection.
#include "screen_engine/engine.h"

#include "capture/memory_display.h"
#include "fake_sink.h"
#include "screen_engine/mobile_touch.h"
#include "screen_engine/transport.h"
#include "screen_engine/viewer_feedback.h"
#include "settings/settings.h"
#include "talvenor/log/testing.h"
#include "talvenor/rt/clock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>

namespace talvenor::screen_engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeSink;
using testing::SinkLog;
constexpr auto J = CodecFamily::Jpeg;
constexpr auto H4 = CodecFamily::H264;
constexpr auto H5 = CodecFamily::H265;

struct Engine : ::testing::Test {
  rt::ManualClock clock;
  std::shared_ptr<settings::AppSettings> prefs = std::make_shared<settings::AppSettings>();
  std::shared_ptr<talvenor::capture::MemoryDisplays> displays = std::make_shared<talvenor::capture::MemoryDisplays>(
      std::vector<talvenor::capture::DisplayEntry>{{1, {0, 0, 1920, 1080}}, {2, {1920, 0, 1280, 1024}}}, 1);
  std::map<std::uint32_t, double> rates{{1, 60.0}, {2, 59.94}};
  mobile_touch::Registry touch;
  int audio_stops = 0;
  std::mutex started_mutex;
  std::condition_variable started_cv;
  std::vector<std::uint64_t> started;  // generations seen by capture threads
  bool with_body = true;
  std::map<std::string, std::shared_ptr<SinkLog>> logs;
  log::testing::CaptureLogs captured{"info"};
  std::shared_ptr<ScreenEngine> engine;

  HostList host_list() { return {{true, true, H5}, {true, true, H4}, {true, false, J}}; }

  void SetUp() override {
    EngineEnv env;
    env.clock = &clock;
    env.settings = [this] { return std::shared_ptr<const settings::AppSettings>(prefs); };
    env.displays = displays;
    env.refresh_rate = [this](std::uint32_t id) -> std::optional<double> {
      const auto it = rates.find(id);
      return it == rates.end() ? std::nullopt : std::optional(it->second);
    };
    env.deactivate_audio = [this] { ++audio_stops; };
    if (with_body) {
      env.capture_body = [this](std::shared_ptr<ScreenEngine> e) {
        std::lock_guard lock(started_mutex);
        started.push_back(e->generation());
        started_cv.notify_all();
      };
    }
    env.touch = &touch;
    engine = ScreenEngine::with_host(host_list(), std::move(env));
  }

  // Every capture body must have run before the fixture goes away.
  void TearDown() override {
    if (with_body && engine) wait_started(engine->generation());
  }

  std::size_t wait_started(std::size_t count) {
    std::unique_lock lock(started_mutex);
    started_cv.wait_for(lock, 5s, [&] { return started.size() >= count; });
    return started.size();
  }

  static ScreenConfig config(std::uint8_t fps = 30, std::uint32_t w = 1920, std::uint32_t h = 1080) {
    ScreenConfig c;
    c.caps.codecs = {H5, H4, J};
    c.caps.draws_cursor = true;
    c.viewport_width = w;
    c.viewport_height = h;
    c.quality = 90;
    c.fps = fps;
    return c;
  }

  std::unique_ptr<FakeSink> sink(const std::string& id, CodecFamily family) {
    auto log = std::make_shared<SinkLog>();
    logs[id] = log;
    return std::make_unique<FakeSink>(id, family, log);
  }

  StartOutcome add(const std::string& id, CodecFamily family = H5, Mode mode = Mode::Desktop,
                   ScreenConfig c = config(),
                   TransportKind transport = TransportKind::VideoTrack) {
    auto out = engine->start_or_update(id, c, sink(id, family),
                                       Assignment{transport, mode, family, TransportReason::Rule});
    EXPECT_TRUE(out.has_value());
    return out.value_or(StartOutcome{});
  }

  void broadcast(const GroupKey& key, std::uint8_t byte = 1) {
    std::vector<std::pair<GroupKey, EncodedFrame>> frames{{key, EncodedFrame{{byte}, 0, true}}};
    engine->broadcast_frames(frames);
  }

  void set_wall(std::int64_t ms) {
    clock.set_system_time(rt::SystemTimePoint{} + std::chrono::milliseconds(ms));
  }
};

TEST_F(Engine, FirstClientStartsOneCaptureThreadAndAnUpdateKeepsTheRecord) {
  const StartOutcome first = add("a");
  EXPECT_TRUE(engine->running());
  EXPECT_EQ(engine->generation(), 1u);
  ASSERT_EQ(wait_started(1), 1u);
  EXPECT_EQ(started[0], 1u);
  EXPECT_TRUE(first.in_group);
  EXPECT_EQ(first.codec, H5);
  EXPECT_EQ(first.fps, 30);
  EXPECT_EQ(first.displays.size(), 2u);

  add("b", H5, Mode::Desktop, config(60));
  const auto seq_a = engine->client("a")->seq;
  const auto old_log = logs["a"];
  add("a", H5, Mode::Desktop, config(60));
  EXPECT_EQ(engine->client_count(), 2u);
  EXPECT_EQ(engine->client("a")->seq, seq_a);
  EXPECT_EQ(engine->generation(), 1u);
  // The replacement sink takes the frames.
  EXPECT_EQ(engine->plan().groups.size(), 1u);
  broadcast(*engine->client("a")->group);
  EXPECT_EQ(logs["a"]->frame_count(), 1u);
  EXPECT_EQ(logs["b"]->frame_count(), 1u);
  EXPECT_EQ(old_log->frame_count(), 0u);
  EXPECT_TRUE(captured.contains("screen engine: client=a q=90 fps=60 vp=1920x1080 codec=h265 transport=videoTrack (kural) mode=Desktop"));
}

TEST_F(Engine, LanClientWithoutAssignmentIsMobileJpegOnTheDataChannel) {
  auto out = engine->start_or_update("lan", config(), sink("lan", J), std::nullopt);
  ASSERT_TRUE(out);
  const auto c = engine->client("lan");
  EXPECT_EQ(c->mode, Mode::Mobile);
  EXPECT_EQ(c->transport, TransportKind::DataChannel);
  EXPECT_EQ(c->family, J);
  EXPECT_EQ(c->transport_reason, TransportReason::Rule);
  EXPECT_EQ(out->codec, J);
}

TEST_F(Engine, ClampUsesTheHostLimitsAndTheDisplayRate) {
  prefs->default_quality = 50;
  const StartOutcome out = add("a", H5, Mode::Desktop, config(120));
  EXPECT_EQ(engine->client("a")->quality, 50);
  EXPECT_EQ(engine->client("a")->fps, 60);  // display 1 runs at 60 Hz
  EXPECT_EQ(out.fps, 60);
}

TEST_F(Engine, LastStopClearsRunningAndRemembersTheDeparture) {
  add("a");
  engine->report_encoder_load(*engine->client("a")->group, 10);
  touch.register_client("a", 400, 800, 400, 800, false);
  set_wall(5'000'000);
  engine->stop_client("a");
  EXPECT_FALSE(engine->running());
  EXPECT_EQ(engine->last_disconnect_ms(), 5'000'000u);
  EXPECT_EQ(engine->last_disconnected_id(), "a");
  EXPECT_TRUE(engine->plan().groups.empty());
  EXPECT_TRUE(engine->keyframe_gates().empty());
  EXPECT_TRUE(engine->encoder_loads().empty());
  EXPECT_FALSE(touch.contains("a"));
  EXPECT_TRUE(captured.contains("screen engine: client a kaldirildi, kalan: 0"));

  // A new client after the old thread ended starts a new generation.
  add("b");
  EXPECT_EQ(engine->generation(), 2u);
  EXPECT_EQ(wait_started(2), 2u);
}

TEST_F(Engine, CaptureThreadThatCannotStartUnregistersTheClient) {
  engine.reset();
  with_body = false;
  SetUp();
  auto out = engine->start_or_update("a", config(), sink("a", H5), std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_FALSE(engine->has_client("a"));
  EXPECT_FALSE(engine->running());
}

TEST_F(Engine, LastDesktopLeavingResetsTheDisplay) {
  add("a", H5, Mode::Desktop);
  add("b", H4, Mode::Mobile, config(30, 400, 800));
  engine->select_display(2);
  engine->stop_client("a");
  EXPECT_EQ(engine->selected_display(), 0u);
  EXPECT_TRUE(captured.contains("screen engine: Desktop→Mobile gecisi, selected_display sifirlandi"));

  add("a", H5, Mode::Desktop);
  engine->select_display(2);
  engine->stop_client("b");
  EXPECT_EQ(engine->selected_display(), 2u);
}

TEST_F(Engine, SelectionSurvivesAQuickReconnectOfTheSameViewer) {
  struct Case {
    const char* name;
    std::string who;
    std::int64_t after_ms;
    bool select_after_leaving;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"same viewer within 30 s", "a", 20'000, false, 2},
      {"same viewer at exactly 30 s", "a", 30'000, false, 2},
      {"another viewer", "b", 20'000, false, 0},
      {"same viewer after 31 s", "a", 31'000, false, 0},
      {"selection made after the departure", "b", 60'000, true, 2},
  };
  std::int64_t t = 1'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_wall(t);
    engine->select_display(2);
    add("a");
    t += 1000;
    set_wall(t);
    engine->stop_client("a");
    if (c.select_after_leaving) {
      set_wall(t + 10);
      engine->select_display(2);
    }
    set_wall(t + c.after_ms);
    engine->maybe_reset_display_for_new_connection(c.who);
    EXPECT_EQ(engine->selected_display(), c.want);
    t += 100'000;
  }
}

TEST_F(Engine, DisplayRefreshCap) {
  struct Case {
    std::optional<double> hz;
    std::uint8_t want;
  };
  for (const Case& c : {Case{59.94, 60}, Case{120.0, 120}, Case{300.0, 255}, Case{std::nullopt, 0}, Case{-1.0, 0}}) {
    if (c.hz) {
      rates[2] = *c.hz;
    } else {
      rates.erase(2);
    }
    engine->set_selected_display(2);
    EXPECT_EQ(engine->display_fps_cap(), c.want);
  }
  engine->set_selected_display(0);  // the first listed display
  EXPECT_EQ(engine->display_fps_cap(), 60);
}

TEST_F(Engine, HostCursorRequestReplansOnlyOnAChange) {
  add("a");
  ASSERT_FALSE(engine->plan().show_host_cursor);
  engine->take_groups_changed();
  engine->set_host_cursor_request("a", false);
  EXPECT_FALSE(engine->take_groups_changed());
  engine->set_host_cursor_request("a", true);
  EXPECT_TRUE(engine->take_groups_changed());
  EXPECT_TRUE(engine->plan().show_host_cursor);
  // Kept across an update.
  add("a");
  EXPECT_TRUE(engine->client("a")->wants_host_cursor);
}

TEST_F(Engine, DisablingACodecRedecidesItsClientsOnce) {
  add("a", H5);
  add("b", H4, Mode::Desktop, config(60));
  logs["a"]->take_messages();
  logs["b"]->take_messages();
  engine->disable_codec(H5, "kodlayici kurulamadi");
  EXPECT_FALSE(orchestrator::host_usable(engine->host(), H5));
  EXPECT_EQ(logs["a"]->redecisions, 1);
  EXPECT_EQ(logs["b"]->redecisions, 0);
  EXPECT_TRUE(engine->has_client("a"));
  EXPECT_FALSE(engine->client("a")->group);
  EXPECT_EQ(engine->client("a")->codecs, (std::vector{H4, J}));
  EXPECT_TRUE(captured.contains("plan disi istemciler (codec host'ta yok, yeniden karar bekleniyor): [\"a\"]"));
  EXPECT_TRUE(captured.contains("a karari gecersiz (h265 devre disi), son talebini yeniden islemesi istendi"));
  for (const auto& id : {"a", "b"}) {
    const auto messages = logs[id]->take_messages();
    ASSERT_EQ(messages.size(), 1u) << id;
    EXPECT_EQ(messages[0],
              R"({"supportedCodecs":[{"codec":"h264","maxHeight":2304,"maxWidth":4096},)"
              R"({"codec":"jpeg","maxHeight":4294967295,"maxWidth":4294967295}],"type":"availableCodecsUpdate"})");
  }
  engine->disable_codec(H5, "again");
  EXPECT_EQ(logs["a"]->redecisions, 1);
  EXPECT_TRUE(logs["a"]->take_messages().empty());

  // A client of the disabled family gets no frames and no start outcome group.
  const auto out = add("c", H5);
  EXPECT_FALSE(out.in_group);
  EXPECT_EQ(out.codec, H5);
}

TEST_F(Engine, BroadcastSendsEachGroupItsFrameAndDropsDeadSinks) {
  add("a", H5);
  add("b", H5, Mode::Desktop, config(60));
  const GroupKey key_a = *engine->client("a")->group;
  const GroupKey key_b = *engine->client("b")->group;
  ASSERT_NE(key_a, key_b);
  broadcast(key_a);
  EXPECT_EQ(logs["a"]->frame_count(), 1u);
  EXPECT_EQ(logs["b"]->frame_count(), 0u);

  touch.register_client("b", 400, 800, 400, 800, false);
  logs["b"]->alive = false;
  broadcast(key_b);
  EXPECT_FALSE(engine->has_client("b"));
  EXPECT_FALSE(touch.contains("b"));
  EXPECT_TRUE(captured.contains("screen engine: kopuk client temizlendi: b"));
  EXPECT_EQ(engine->plan().groups.size(), 1u);
  EXPECT_TRUE(engine->running());
  logs["a"]->alive = false;
  broadcast(key_a);
  EXPECT_FALSE(engine->running());
}

TEST_F(Engine, LanViewersOfOneGroupShareTheEncodedBufferWithoutACopy) {
  using namespace transport;
  auto alive = std::make_shared<std::atomic<bool>>(true);
  std::vector<std::shared_ptr<FrameQueue>> queues;
  for (const std::string id : {"lan-a", "lan-b"}) {
    queues.push_back(std::make_shared<FrameQueue>(kLanFrameQueueCapacity));
    auto sink = std::make_unique<WsSink>(id, queues.back(), std::make_shared<TextQueue>(kTextQueueCapacity), alive);
    ASSERT_TRUE(engine->start_or_update(id, config(), std::move(sink), std::nullopt));
  }
  ASSERT_EQ(engine->client("lan-a")->group, engine->client("lan-b")->group);
  std::vector<std::pair<GroupKey, EncodedFrame>> frames{
      {*engine->client("lan-a")->group, EncodedFrame{std::vector<std::uint8_t>(4096, 7), 0, true}}};
  const std::uint8_t* encoded = frames[0].second.data.data();
  engine->broadcast_frames(frames);
  auto a = queues[0]->try_pop();
  auto b = queues[1]->try_pop();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->data.data(), encoded);
  EXPECT_EQ((*a)->data.size(), 4096u);
}

TEST_F(Engine, SinkThatCannotCarryTheGroupCodecIsSkipped) {
  // A JPEG sink whose client decided H.264 cannot show H.264 frames.
  auto out = engine->start_or_update("a", config(), sink("a", J),
                                     Assignment{TransportKind::DataChannel, Mode::Desktop, H4, TransportReason::Rule});
  ASSERT_TRUE(out);
  broadcast(*engine->client("a")->group);
  EXPECT_EQ(logs["a"]->frame_count(), 0u);
  EXPECT_TRUE(captured.contains("broadcast skip: client=a sink=jpeg grup codec=h264"));
}

TEST_F(Engine, StopAllForSleepTellsEveryone) {
  add("a");
  add("b", H4, Mode::Mobile, config(30, 400, 800));
  touch.register_client("b", 400, 800, 400, 800, false);
  engine->select_display(2);
  logs["a"]->take_messages();
  logs["b"]->take_messages();
  engine->stop_all("host_sleep");
  EXPECT_EQ(audio_stops, 1);
  EXPECT_EQ(engine->client_count(), 0u);
  EXPECT_FALSE(engine->running());
  EXPECT_EQ(engine->selected_display(), 0u);
  EXPECT_FALSE(touch.contains("b"));
  EXPECT_TRUE(engine->plan().groups.empty());
  for (const auto& id : {"a", "b"}) {
    EXPECT_EQ(logs[id]->take_messages(), (std::vector<std::string>{R"({"reason":"host_sleep","type":"screenShareStopped"})"}));
  }
  EXPECT_TRUE(captured.contains("screen engine: tum client'lar durduruldu (sebep: Some(\"host_sleep\"))"));

  add("c");
  logs["c"]->take_messages();
  engine->stop_all(std::nullopt);
  EXPECT_TRUE(logs["c"]->take_messages().empty());
}

TEST_F(Engine, OverloadedEncoderHoldsTheGroupCount) {
  add("a", H5, Mode::Desktop, config(30));
  engine->report_encoder_load(*engine->client("a")->group, 29);  // limit at 30 fps: 28 ms
  add("b", H5, Mode::Desktop, config(60));
  EXPECT_EQ(engine->plan().groups.size(), 1u);
  EXPECT_TRUE(engine->plan().groups[0].merged);

  engine->stop_client("b");
  engine->report_encoder_load(*engine->client("a")->group, 28);
  add("b", H5, Mode::Desktop, config(60));
  EXPECT_EQ(engine->plan().groups.size(), 2u);
}

TEST_F(Engine, MobileBitrateScalesWithTheFrameRate) {
  EncoderGroup group;
  group.key = GroupKey{groups::Viewport{925, 721}, Mode::Mobile, false, H4, 120};
  group.max_width = 925;  // 925 x 721 x 0.003 = 2000 kbit/s
  group.max_height = 721;
  EXPECT_EQ(engine->group_bitrate_kbps(group), 3249u);
  group.key.fps = 30;
  EXPECT_EQ(engine->group_bitrate_kbps(group), 2000u);
  group.key = GroupKey{std::nullopt, Mode::Desktop, false, H4, 30};
  EXPECT_EQ(engine->group_bitrate_kbps(group), 6220u);  // hardware H.264 at 1920x1080

  group.key = GroupKey{std::nullopt, Mode::Desktop, false, J, 30};
  group.quality = 80;
  engine->record_learned_ratio(J, 0.2);
  auto codec = engine->create_codec_for_group(group, std::nullopt);
  ASSERT_TRUE(codec);
  EXPECT_EQ(codec->family(), J);
  EXPECT_TRUE(captured.contains("oran=0.40 (onceki kodlayicidan)"));
}

TEST_F(Engine, KeyframeRequestsAreGatedPerGroup) {
  engine->request_keyframe_from("nobody");
  EXPECT_TRUE(captured.contains("[KF-ISTEK] nobody henuz bir grupta degil, istek dusuruldu"));
  add("a");
  const GroupKey key = *engine->client("a")->group;
  set_wall(1'000'000);
  EXPECT_TRUE(engine->take_keyframe_requests().empty());
  wire::ClientMessage request = wire::RequestKeyframe{};
  EXPECT_TRUE(viewer_feedback::handle(*engine, "a", request));
  EXPECT_EQ(engine->take_keyframe_requests(), std::vector{key});
  EXPECT_TRUE(engine->take_keyframe_requests().empty());

  engine->request_keyframe_from("a");
  set_wall(1'000'499);
  EXPECT_TRUE(engine->consume_keyframe_gates().empty());
  set_wall(1'000'500);
  EXPECT_EQ(engine->consume_keyframe_gates(), std::vector{key});

  logs["a"]->wants_keyframe = true;
  EXPECT_EQ(engine->take_keyframe_requests(), std::vector{key});
  EXPECT_TRUE(captured.contains("[KF-ISTEK] sink talebi tuketildi (a) -> h265 grubuna IDR zorlanacak"));
  wire::ClientMessage other = wire::HelloRequest{};
  EXPECT_FALSE(viewer_feedback::handle(*engine, "a", other));
}

TEST_F(Engine, LossFeedbackStaysWithinTheLossyGroup) {
  add("a", H5, Mode::Desktop, config(30));
  add("a2", H5, Mode::Desktop, config(30));
  add("b", H5, Mode::Desktop, config(60));
  const GroupKey ka = *engine->client("a")->group, kb = *engine->client("b")->group;
  logs["a"]->drops = 3;
  logs["a2"]->drops = 2;
  logs["a2"]->backlog = 9000;
  logs["b"]->backlog = 100;
  wire::ClientMessage decoder_error = wire::DecoderError{};
  set_wall(2'000'000);
  viewer_feedback::handle(*engine, "b", decoder_error);
  set_wall(2'000'999);
  viewer_feedback::handle(*engine, "b", decoder_error);  // within a second: not counted again
  auto fb = engine->take_loss_feedback();
  EXPECT_EQ(fb[ka], (LossFeedback{5, 9000}));
  EXPECT_EQ(fb[kb], (LossFeedback{5, 100}));
  fb = engine->take_loss_feedback();
  EXPECT_EQ(fb[ka], (LossFeedback{0, 9000}));
  EXPECT_EQ(fb[kb].drops, 0u);
  set_wall(2'001'000);
  viewer_feedback::handle(*engine, "b", decoder_error);
  EXPECT_EQ(engine->take_loss_feedback()[kb].drops, 5u);
}

TEST_F(Engine, GroupNoticesFollowTheFirstNoticeRules) {
  add("a", H5, Mode::Desktop, config(30));
  logs["a"]->take_messages();
  engine->notify_group_changes();
  // Only the codec is announced: the group applies exactly what was asked,
  // and the cursor flag went out with the session's reply.
  EXPECT_EQ(logs["a"]->take_messages(),
            (std::vector<std::string>{
                R"({"codec":"h265","codecString":"hev1.1.6.L186.B0","fps":30,"type":"codecChanged"})"}));
  engine->notify_group_changes();
  EXPECT_TRUE(logs["a"]->take_messages().empty());

  // A mobile viewer at 60 fps merged into the group by a fixed cap of 1.
  prefs->encoder_cap_mode = "fixed";
  prefs->encoder_cap_count = 1;
  ScreenConfig m = config(60, 400, 800);
  m.caps.draws_cursor = false;
  add("m", H5, Mode::Mobile, m);
  logs["a"]->take_messages();
  logs["m"]->take_messages();
  engine->notify_group_changes();
  EXPECT_EQ(logs["a"]->take_messages(),
            (std::vector<std::string>{
                R"({"enabled":true,"type":"showHostCursorChanged"})",
                R"({"applied":{"fps":30,"qualityMode":"balanced"},"codec":"h265","fps":30,"merged":true,)"
                R"("mode":"desktop","overCap":false,"requested":{"fps":30,"qualityMode":"balanced"},)"
                R"("type":"encodeGroupChanged"})"}));
  const auto mobile_messages = logs["m"]->take_messages();
  ASSERT_EQ(mobile_messages.size(), 2u);  // no cursor notice for a mobile viewer
  EXPECT_NE(mobile_messages[1].find(R"("requested":{"fps":60)"), std::string::npos);
}

TEST_F(Engine, SinksSwitchToTheirGroupCodec) {
  prefs->encoder_cap_mode = "fixed";
  prefs->encoder_cap_count = 1;
  add("a", H5, Mode::Desktop, config(30));
  ScreenConfig only_h264 = config(30);
  only_h264.caps.codecs = {H4};
  add("b", H4, Mode::Desktop, only_h264);
  ASSERT_EQ(engine->plan().groups.size(), 1u);
  ASSERT_EQ(engine->plan().groups[0].key.family, H4);
  logs["a"]->refuse_switch = true;
  engine->notify_group_changes();
  EXPECT_EQ(logs["a"]->switches, std::vector{H4});
  EXPECT_TRUE(logs["b"]->switches.empty());
  EXPECT_TRUE(captured.contains("screen engine: a sink'i h264'e gecirilemedi, istemci bu grubun karesini alamaz"));
}

TEST_F(Engine, StrategyChangeReplans) {
  add("a");
  EXPECT_FALSE(engine->check_strategy_signature(*prefs));
  EXPECT_EQ(engine->strategy_signature(), "lowest|adaptive|2|perCrop");
  prefs->encoder_crop_strategy = "shared";
  engine->take_groups_changed();
  EXPECT_TRUE(engine->check_strategy_signature(*prefs));
  EXPECT_TRUE(engine->take_groups_changed());
  EXPECT_EQ(engine->strategy_signature(), "lowest|adaptive|2|shared");
}

}  // namespace
}  // namespace talvenor::screen_engine
