// The real screen engine on a manual clock with in-memory displays, and
// viewers whose sinks record what reaches them.
#pragma once

#include "screen_engine/engine.h"

#include "capture/memory_display.h"
#include "codec/registry.h"
#include "screen_engine/mobile_touch.h"
#include "settings/settings.h"
#include "talvenor/rt/clock.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace talvenor::screen_engine::capture_thread::test {

// What the engine sends a viewer lands in a record that the test shares with the sink, so it can
// still be read once the sink is gone. Values also flow back: a test stores losses and a backlog
// in the record, and the sink reports them when asked. One mutex guards the frames, messages and
// codec family, while the two counters are atomics. The harness builds the engine around its own
// clock, settings, displays and touch registry, and gives each added viewer a new record and sink.
struct SinkRecord {
  mutable std::mutex mutex;
  std::vector<encoder::EncodedFrame> frames;
  std::vector<std::string> messages;
  // Taken in send_frame while frames is still empty: two messages and then a picture give 2. It
  // also stays 0 when no picture came, so check the frame count first.
  std::size_t messages_before_first_frame = 0;
  std::atomic<std::uint32_t> drops{0};
  std::atomic<std::uint64_t> backlog{0};
  CodecFamily family = CodecFamily::Jpeg;

  std::size_t frame_count() const {
    std::lock_guard lock(mutex);
    return frames.size();
  }
  std::size_t messages_with(std::string_view needle) const {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& m : messages) n += m.find(needle) != std::string::npos;
    return n;
  }
};

class RecordingSink final : public transport::FrameSink {
 public:
  RecordingSink(std::string id, std::shared_ptr<SinkRecord> record) : id_(std::move(id)), record_(std::move(record)) {}
  bool send_frame(const encoder::EncodedFrame& frame) override {
    std::lock_guard lock(record_->mutex);
    if (record_->frames.empty()) record_->messages_before_first_frame = record_->messages.size();
    record_->frames.push_back(frame);
    return true;
  }
  void send_message(std::string_view json) override {
    std::lock_guard lock(record_->mutex);
    record_->messages.emplace_back(json);
  }
  const std::string& id() const override { return id_; }
  // Looked up from the record at each call, so a switch_codec shows in the next one.
  const talvenor::codec::descriptor::CodecDescriptor& descriptor() const override {
    std::lock_guard lock(record_->mutex);
    return talvenor::codec::registry::for_family(record_->family);
  }
  bool switch_codec(CodecFamily family) override {
    std::lock_guard lock(record_->mutex);
    record_->family = family;
    return true;
  }
  // Reads and clears in one step, so a loss is reported once and none stored in between is lost:
  // after drops = 3 the calls give 3, then 0.
  std::uint32_t get_drop_count() override { return record_->drops.exchange(0); }
  std::uint64_t get_dc_buffered_bytes() const override { return record_->backlog.load(); }
  std::uint32_t get_text_drop_count() override { return 0; }

 private:
  std::string id_;
  std::shared_ptr<SinkRecord> record_;
};

struct EngineHarness {
  explicit EngineHarness(std::uint32_t width = 160, std::uint32_t height = 96, CaptureBody body = [](auto) {})
      : displays(std::make_shared<talvenor::capture::MemoryDisplays>(
            std::vector<talvenor::capture::DisplayEntry>{{1, {0, 0, double(width), double(height)}}}, 1)) {
    settings->default_fps = 120;
    settings->default_quality = 100;
    EngineEnv env;
    env.clock = &clock;
    // Hands out the same object the harness holds, so a test's later change to settings shows
    // through it.
    env.settings = [s = settings] { return std::shared_ptr<const talvenor::settings::AppSettings>(s); };
    env.displays = displays;
    env.refresh_rate = [](std::uint32_t) { return std::optional<double>(); };
    env.capture_body = std::move(body);
    env.touch = &touch;
    engine = ScreenEngine::with_host({{true, false, CodecFamily::H265}, {true, false, CodecFamily::H264},
                                      {true, false, CodecFamily::Jpeg}},
                                     std::move(env));
  }

  // A viewer decoding only `family`, on a data channel, as a Desktop or Mobile client.
  std::shared_ptr<SinkRecord> add(const std::string& id, CodecFamily family, std::uint8_t fps, Mode mode = Mode::Desktop,
                                  std::uint32_t vw = 160, std::uint32_t vh = 96) {
    auto record = std::make_shared<SinkRecord>();
    // Set before the engine gets the sink, whose descriptor is looked up from this field.
    record->family = family;
    clamp::ScreenConfig config;
    config.caps.codecs = {family};
    config.caps.mobile = mode == Mode::Mobile;
    config.viewport_width = vw;
    config.viewport_height = vh;
    config.fps = fps;
    config.quality = 90;
    auto started = engine->start_or_update(id, config, std::make_unique<RecordingSink>(id, record),
                                           Assignment{TransportKind::DataChannel, mode, family, TransportReason::Rule});
    if (!started) throw std::runtime_error(started.error());
    return record;
  }

  rt::ManualClock clock;
  std::shared_ptr<talvenor::settings::AppSettings> settings = std::make_shared<talvenor::settings::AppSettings>();
  std::shared_ptr<talvenor::capture::MemoryDisplays> displays;
  mobile_touch::Registry touch;
  // Declared last, so the harness lets go of it first: the engine was given bare pointers to clock
  // and touch, which must outlive it.
  std::shared_ptr<ScreenEngine> engine;
};

}  // namespace talvenor::screen_engine::capture_thread::test
