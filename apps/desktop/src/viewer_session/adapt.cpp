#include "viewer_session/adapt.h"
#include "viewer_session/state_parts.h"

#include <algorithm>
#include <cmath>

namespace talvenor::viewer_session {

namespace {

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

std::uint8_t floor_15(std::uint32_t fps) { return static_cast<std::uint8_t>(fps < 16 ? 15 : std::min<std::uint32_t>(fps, 255)); }

std::uint64_t mean_age_limit_us(std::uint8_t mode) { return mode == 2 ? 50'000 : 125'000; }

}  // namespace

FpsAdapter::FpsAdapter(std::unique_ptr<AdapterIo> io, std::uint64_t now_us, std::uint8_t fps)
    : current_fps(fps), ceiling_fps(fps), last_tick_us(now_us), requested_fps(fps), io_(std::move(io)) {}

std::uint64_t FpsAdapter::stall_threshold_us(std::uint8_t mode) {
  switch (mode) {
    case 1: return 700'000;
    case 2: return 100'000;
    default: return 250'000;
  }
}

FrameVerdict FpsAdapter::frame(std::uint64_t age_us, std::span<const std::uint8_t> bytes, bool keyframe,
                               const codec::descriptor::CodecDescriptor* descriptor, std::uint64_t now_us) {
  age_sum_us += age_us;
  age_max_us = std::max(age_max_us, age_us);
  ++age_samples;
  if (!stalled && age_us <= stall_threshold_us(mode)) return {};
  const bool is_key = keyframe || (descriptor && descriptor->is_keyframe(bytes));
  if (stalled) {
    if (is_key || since(now_us, stall_started_us) >= kGiveUpUs) {
      stalled = false;
      // The page emptied its decoder when the catch-up began and has had
      // nothing to report since: its last lag would start the next catch-up
      // at once, on the first frame after the keyframe it waited for.
      last_js_age_us = 0;
      return {};
    }
    ++stall_drops;
    if (since(now_us, last_keyframe_request_us) >= kKeyframeEveryUs) {
      last_keyframe_request_us = now_us;
      ++keyframe_requests;
      io_->request_keyframe();
    }
    return {true, false};
  }
  if (is_key) return {};
  stalled = true;
  stall_started_us = now_us;
  last_keyframe_request_us = now_us;
  ++stalls;
  ++stall_drops;
  ++keyframe_requests;
  io_->request_keyframe();
  return {true, true};
}

void FpsAdapter::on_remote_report(std::span<const FrameSample> samples) {
  if (samples.empty()) return;
  bool prev_known = has_prev_out;
  std::uint64_t prev = prev_out_us;
  for (const auto& s : samples) {
    age_sum_us += s.age_us;
    age_max_us = std::max(age_max_us, s.age_us);
    const std::uint64_t cost = (s.queue != 0 && prev_known && s.out_us > prev) ? s.out_us - prev : s.decode_us;
    cost_sum_us += cost;
    cost_max_us = std::max(cost_max_us, cost);
    prev = s.out_us;
    prev_known = true;
  }
  age_samples += samples.size();
  cost_samples += samples.size();
  remote_samples += samples.size();
  last_js_age_us = samples.back().age_us;
  prev_out_us = samples.back().out_us;
  has_prev_out = true;
}

std::optional<TickReport> FpsAdapter::tick(std::uint64_t now_us) {
  if (since(now_us, last_tick_us) < kPeriodUs) return std::nullopt;
  TickReport report;
  report.enabled = io_->enabled();
  report.new_stalls = stalls - stalls_at_last_tick;
  stalls_at_last_tick = stalls;
  const std::uint8_t cur = current_fps;
  if (!report.enabled) {
    if (cur < requested_fps) {
      const auto v = floor_15(requested_fps);
      ceiling_fps = v;
      current_fps = v;
      good_ticks = 0;
      io_->request_fps(requested_fps);
      io_->notify(requested_fps, true);
      report.changed = true;
      report.fps = v;
    }
  } else {
    const std::uint64_t mean_cost = cost_samples ? cost_sum_us / cost_samples : 0;
    const std::uint64_t mean_age = age_samples ? age_sum_us / age_samples : 0;
    if (mode == 1) {
      good_ticks = 0;
    } else if (mean_age > mean_age_limit_us(mode) || report.new_stalls > 0) {
      good_ticks = 0;
      const double measured = mean_cost ? 1'000'000.0 / static_cast<double>(mean_cost) : static_cast<double>(cur);
      const double scaled = std::clamp(std::floor(measured * 0.9), 0.0, 255.0);
      const std::uint32_t floor_step = cur > 10 ? cur - 10u : 0u;
      std::uint32_t candidate = std::max(static_cast<std::uint32_t>(scaled), floor_step);
      if (candidate < 16) candidate = 15;
      if (candidate < cur) {
        current_fps = static_cast<std::uint8_t>(candidate);
        io_->request_fps(current_fps);
        io_->notify(current_fps, false);
        report.changed = true;
        report.fps = current_fps;
      }
    } else if (mean_age >= 30'000 || cur >= ceiling_fps) {
      good_ticks = 0;
    } else if (++good_ticks >= 6) {
      good_ticks = 0;
      const std::uint32_t measured =
          mean_cost ? static_cast<std::uint32_t>(std::min<std::uint64_t>(1'000'000 / mean_cost, 255)) : ceiling_fps;
      const std::uint32_t candidate = std::min({static_cast<std::uint32_t>(ceiling_fps), std::min(cur + 5u, 255u), measured});
      if (candidate > cur) {
        current_fps = static_cast<std::uint8_t>(candidate);
        io_->request_fps(current_fps);
        io_->notify(current_fps, true);
        report.changed = true;
        report.fps = current_fps;
      }
    }
  }
  report.age_sum_us = age_sum_us;
  report.age_max_us = age_max_us;
  report.age_samples = age_samples;
  report.cost_sum_us = cost_sum_us;
  report.cost_max_us = cost_max_us;
  report.cost_samples = cost_samples;
  report.remote_samples = remote_samples;
  has_prev_out = false;
  age_sum_us = age_max_us = age_samples = 0;
  cost_sum_us = cost_max_us = cost_samples = 0;
  remote_samples = 0;
  last_tick_us = now_us;
  return report;
}

void FpsAdapter::set_choice(std::string_view quality_mode, std::uint8_t fps) {
  mode = quality_mode == "maxQuality" ? 1 : quality_mode == "minLatency" ? 2 : 0;
  if (fps != 0 && fps != requested_fps) {
    const auto v = floor_15(fps);
    requested_fps = ceiling_fps = current_fps = v;
    good_ticks = 0;
  }
}

std::optional<std::vector<FrameSample>> samples_from_json(const nlohmann::json& frames) {
  if (!frames.is_array()) return std::nullopt;
  std::vector<FrameSample> out;
  for (const auto& f : frames) {
    if (!f.is_object()) return std::nullopt;
    auto u64 = [&](const char* name, std::uint64_t& into) {
      auto it = f.find(name);
      if (it == f.end() || !it->is_number_unsigned()) return false;
      into = it->get<std::uint64_t>();
      return true;
    };
    FrameSample s;
    std::uint64_t queue = 0;
    if (!u64("ageUs", s.age_us) || !u64("decodeUs", s.decode_us) || !u64("outUs", s.out_us) || !u64("queue", queue) ||
        queue > 0xFFFFFFFFu) {
      return std::nullopt;
    }
    s.queue = static_cast<std::uint32_t>(queue);
    out.push_back(s);
  }
  return out;
}

std::shared_ptr<SharedAdapter> html_adapter(const std::string& target) {
  auto adapters = state_parts()->adapters;
  std::lock_guard lock(adapters->mutex);
  auto it = adapters->by_target.find(target);
  return it == adapters->by_target.end() ? nullptr : it->second;
}

void register_html(HtmlAdapters& adapters, const std::string& target, std::shared_ptr<SharedAdapter> adapter) {
  std::shared_ptr<SharedAdapter> old;  // released outside the lock
  std::lock_guard lock(adapters.mutex);
  auto& slot = adapters.by_target[target];
  old = std::exchange(slot, std::move(adapter));
}

void unregister_html_if(HtmlAdapters& adapters, const std::string& target, const std::shared_ptr<SharedAdapter>& adapter) {
  std::lock_guard lock(adapters.mutex);
  auto it = adapters.by_target.find(target);
  if (it != adapters.by_target.end() && it->second == adapter) adapters.by_target.erase(it);
}

void register_html(const std::string& target, std::shared_ptr<SharedAdapter> adapter) {
  register_html(*state_parts()->adapters, target, std::move(adapter));
}

void unregister_html_if(const std::string& target, const std::shared_ptr<SharedAdapter>& adapter) {
  unregister_html_if(*state_parts()->adapters, target, adapter);
}

nlohmann::ordered_json fps_request_payload(std::uint8_t fps) {
  return nlohmann::ordered_json{{"type", "viewerFpsRequest"}, {"fps", fps}};
}
nlohmann::ordered_json fps_adapted_payload(std::uint8_t fps, bool restored) {
  return nlohmann::ordered_json{{"type", "viewerFpsAdapted"}, {"fps", fps}, {"restored", restored}};
}
nlohmann::ordered_json decoder_flush_payload(std::uint32_t after_seq) {
  return nlohmann::ordered_json{{"type", "viewerDecoderFlush"}, {"afterSeq", after_seq}};
}

}  // namespace talvenor::viewer_session
