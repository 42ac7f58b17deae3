// Frame-rate adaptation for one viewer: catch-up to the next keyframe when
// frames arrive too old, and a lower frame rate asked of the host while the
// viewer lags, raised again after six healthy periods.
#pragma once

#include "codec/descriptor.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::viewer_session {

class AdapterIo {
 public:
  virtual ~AdapterIo() = default;
  virtual bool enabled() = 0;
  virtual void request_fps(std::uint8_t fps) = 0;
  virtual void request_keyframe() = 0;
  virtual void notify(std::uint8_t fps, bool restored) = 0;
};

class ClosureIo final : public AdapterIo {
 public:
  ClosureIo(std::function<bool()> enabled, std::function<void(std::uint8_t)> request_fps,
            std::function<void()> request_keyframe, std::function<void(std::uint8_t, bool)> notify)
      : enabled_(std::move(enabled)), request_fps_(std::move(request_fps)),
        request_keyframe_(std::move(request_keyframe)), notify_(std::move(notify)) {}
  bool enabled() override { return enabled_ ? enabled_() : false; }
  void request_fps(std::uint8_t fps) override { if (request_fps_) request_fps_(fps); }
  void request_keyframe() override { if (request_keyframe_) request_keyframe_(); }
  void notify(std::uint8_t fps, bool restored) override { if (notify_) notify_(fps, restored); }

 private:
  std::function<bool()> enabled_;
  std::function<void(std::uint8_t)> request_fps_;
  std::function<void()> request_keyframe_;
  std::function<void(std::uint8_t, bool)> notify_;
};

struct FrameSample {
  std::uint64_t age_us = 0;
  std::uint64_t decode_us = 0;
  std::uint64_t out_us = 0;
  std::uint32_t queue = 0;
};
// A page report: every member of every entry required, unknown members ignored.
std::optional<std::vector<FrameSample>> samples_from_json(const nlohmann::json& frames);

struct TickReport {
  std::uint64_t age_sum_us = 0, age_max_us = 0, age_samples = 0;
  std::uint64_t cost_sum_us = 0, cost_max_us = 0, cost_samples = 0;
  std::uint64_t remote_samples = 0;
  std::uint64_t new_stalls = 0;
  bool changed = false;
  std::uint8_t fps = 0;
  bool enabled = false;
};

struct FrameVerdict {
  bool withhold = false;
  bool started = false;
};

class FpsAdapter {
 public:
  static constexpr std::uint64_t kPeriodUs = 5'000'000;
  static constexpr std::uint64_t kGiveUpUs = 2'000'000;
  static constexpr std::uint64_t kKeyframeEveryUs = 500'000;

  FpsAdapter(std::unique_ptr<AdapterIo> io, std::uint64_t now_us, std::uint8_t fps = 60);

  // `descriptor` tests the bytes only when the frame is late or catch-up runs.
  FrameVerdict frame(std::uint64_t age_us, std::span<const std::uint8_t> bytes, bool keyframe,
                     const codec::descriptor::CodecDescriptor* descriptor, std::uint64_t now_us);
  std::optional<TickReport> tick(std::uint64_t now_us);
  void on_remote_report(std::span<const FrameSample> samples);
  // The user's quality mode and frame rate; 0 fps leaves the rate alone.
  void set_choice(std::string_view quality_mode, std::uint8_t fps);

  static std::uint64_t stall_threshold_us(std::uint8_t mode);

  bool stalled = false;
  std::uint64_t stall_started_us = 0;
  std::uint64_t last_keyframe_request_us = 0;
  std::uint64_t stalls = 0;
  std::uint64_t stall_drops = 0;
  std::uint32_t good_ticks = 0;
  std::uint8_t current_fps = 60;
  std::uint8_t ceiling_fps = 60;
  bool has_prev_out = false;
  std::uint64_t prev_out_us = 0;
  std::uint64_t last_js_age_us = 0;
  std::uint64_t last_tick_us = 0;
  std::uint64_t age_sum_us = 0, age_max_us = 0, age_samples = 0;
  std::uint64_t cost_sum_us = 0, cost_max_us = 0, cost_samples = 0;
  std::uint64_t remote_samples = 0;
  std::uint64_t stalls_at_last_tick = 0;
  std::uint64_t keyframe_requests = 0;
  std::uint8_t mode = 0;
  std::uint8_t requested_fps = 60;

 private:
  std::unique_ptr<AdapterIo> io_;
};

struct SharedAdapter {
  std::mutex mutex;
  FpsAdapter adapter;
  template <typename... Args>
  explicit SharedAdapter(Args&&... args) : adapter(std::forward<Args>(args)...) {}
};

// The adapters of the HTML viewers, by target.
std::shared_ptr<SharedAdapter> html_adapter(const std::string& target);
void register_html(const std::string& target, std::shared_ptr<SharedAdapter> adapter);
// Only when `adapter` is still the one registered.
void unregister_html_if(const std::string& target, const std::shared_ptr<SharedAdapter>& adapter);
// The same on a registry a caller kept (see state_parts.h).
struct HtmlAdapters;
void register_html(HtmlAdapters& adapters, const std::string& target, std::shared_ptr<SharedAdapter> adapter);
void unregister_html_if(HtmlAdapters& adapters, const std::string& target, const std::shared_ptr<SharedAdapter>& adapter);

nlohmann::ordered_json fps_request_payload(std::uint8_t fps);
nlohmann::ordered_json fps_adapted_payload(std::uint8_t fps, bool restored);
nlohmann::ordered_json decoder_flush_payload(std::uint32_t after_seq);

}  // namespace talvenor::viewer_session
