// The engine's viewers: registration, removal, planning and display choice.
#include "screen_engine/engine.h"

#include "codec/registry.h"
#include "screen_engine/capture_thread/loop.h"
#include "screen_engine/mobile_touch.h"
#include "screen_engine/protocol.h"
#include "settings/settings.h"
#include "talvenor/log/log.h"
#include "talvenor/rt/clock.h"
#include "talvenor/rt/thread.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

TLOG_TARGET("talvenor_desktop::screen_engine");

namespace talvenor::screen_engine {

namespace registry = talvenor::codec::registry;
using codec::ClientCapabilities;

EngineEnv default_env() {
  EngineEnv env;
  env.capture_body = [](std::shared_ptr<ScreenEngine> engine) { capture_thread::capture_loop(std::move(engine)); };
  return env;
}

std::shared_ptr<ScreenEngine> ScreenEngine::with_host(HostList host, EngineEnv env) {
  return std::make_shared<ScreenEngine>(Private{}, std::move(host), std::move(env));
}

ScreenEngine::ScreenEngine(Private, HostList host, EngineEnv env)
    : env_(std::move(env)),
      clock_(env_.clock ? env_.clock : &rt::default_clock()),
      own_touch_(env_.touch ? nullptr : mobile_touch::registry()),
      planner_([this] { return settings(); }),
      display_(env_.displays, env_.refresh_rate),
      host_(std::move(host)) {}

ScreenEngine::~ScreenEngine() = default;

std::shared_ptr<const settings::AppSettings> ScreenEngine::settings() const {
  return env_.settings ? env_.settings() : settings::load_settings();
}

clamp::HostLimits ScreenEngine::host_limits() const {
  const auto current = settings();
  return {current->default_quality, current->default_fps};
}

std::uint64_t ScreenEngine::now_ms() const {
  const auto since = clock_->system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

mobile_touch::Registry& ScreenEngine::touch() const {
  return env_.touch ? *env_.touch : *own_touch_;
}

// ---- Displays ---------------------------------------------------------------

std::vector<talvenor::capture::DisplayInfo> ScreenEngine::displays() const { return display_.displays(); }

std::shared_ptr<talvenor::capture::DisplayBackend> ScreenEngine::display_backend() const {
  return display_.backend();
}

std::uint32_t ScreenEngine::refresh_rate(std::uint32_t display_id) const { return display_.refresh_rate(display_id); }

std::uint32_t ScreenEngine::effective_display() const { return display_.effective(); }

std::uint8_t ScreenEngine::display_fps_cap() const { return display_.fps_cap(); }

std::pair<std::uint32_t, std::uint32_t> ScreenEngine::selected_display_size() const {
  return display_.selected_size();
}

void ScreenEngine::select_display(std::uint32_t display_id) {
  display_.select(display_id, false, now_ms());
  notify_available_codecs_change();
}

void ScreenEngine::select_display_automatically(std::uint32_t display_id) {
  display_.select(display_id, true, now_ms());
  notify_available_codecs_change();
}

void ScreenEngine::maybe_reset_display_for_new_connection(std::string_view client_id) {
  if (!clients_.empty()) return;
  display_.reset_for_new_connection(client_id, now_ms());
}

// ---- Viewers ----------------------------------------------------------------

std::vector<CodecFamily> ScreenEngine::candidate_list(const ClientCapabilities& caps, Mode mode,
                                                      groups::Viewport viewport, const HostList& host,
                                                      bool force_jpeg,
                                                      std::pair<std::uint32_t, std::uint32_t> size) const {
  orchestrator::DecisionInput input;
  input.width = size.first;
  input.height = size.second;
  if (mode == Mode::Mobile) {
    input.width = std::min(input.width, viewport.width);
    input.height = std::min(input.height, viewport.height);
  }
  input.mode = mode;
  input.force_jpeg = force_jpeg;
  input.caps = caps;
  input.host = host;
  return orchestrator::candidate_families(input);
}

std::expected<StartOutcome, std::string> ScreenEngine::start_or_update(const std::string& client_id,
                                                                       const ScreenConfig& config,
                                                                       std::unique_ptr<FrameSink> sink,
                                                                       std::optional<Assignment> assignment) {
  maybe_reset_display_for_new_connection(client_id);
  const Assignment a = assignment.value_or(
      Assignment{TransportKind::DataChannel, Mode::Mobile, sink->descriptor().family(), TransportReason::Rule});
  const auto current = settings();
  const ScreenConfig clamped =
      clamp::clamp_config(config, a.codec, display_fps_cap(), {current->default_quality, current->default_fps});
  LOG_INFO("screen engine: client={} q={} fps={} vp={}x{} codec={} transport={} ({}) mode={}", client_id,
           clamped.quality, clamped.fps, clamped.viewport_width, clamped.viewport_height,
           codec::wire_name(a.codec), orchestrator::log_name(a.transport),
           orchestrator::log_text(a.reason), codec::debug_name(a.mode));
  const groups::Viewport viewport{clamped.viewport_width, clamped.viewport_height};
  const auto codecs =
      candidate_list(clamped.caps, a.mode, viewport, host(), current->force_jpeg, selected_display_size());

  bool was_empty = false;
  StartOutcome outcome;
  clients_.locked([&](ClientMap& clients) {
    was_empty = clients.empty();
    EngineClient record;
    if (const auto old = clients.find(client_id); old != clients.end()) {
      record.seq = old->second.seq;
      record.wants_host_cursor = old->second.wants_host_cursor;
      record.last_group_notice = old->second.last_group_notice;
      record.last_cursor_notice = old->second.last_cursor_notice;
      record.last_codec_notice = old->second.last_codec_notice;
    } else {
      record.seq = clients_.next_seq();
    }
    record.caps = clamped.caps;
    record.codecs = codecs;
    record.sink = std::shared_ptr<FrameSink>(std::move(sink));
    record.transport = a.transport;
    record.mode = a.mode;
    record.family = a.codec;
    record.transport_reason = a.reason;
    record.viewport = viewport;
    record.high_res = clamped.high_res;
    record.low_latency = clamped.low_latency;
    record.quality_mode = clamped.quality_mode;
    record.quality = clamped.quality;
    record.fps = clamped.fps;
    clients.insert_or_assign(client_id, std::move(record));

    const Plan plan = replan_locked(clients);
    outcome.show_host_cursor = plan.show_host_cursor;
    EngineClient& stored = clients.at(client_id);
    if (const EncoderGroup* group = plan.group_of(client_id)) {
      outcome.in_group = true;
      outcome.low_latency = group->key.low_latency;
      outcome.merged = group->merged;
      outcome.over_cap = group->over_cap;
      outcome.codec = group->key.family;
      outcome.fps = group->key.fps;
    } else {
      outcome.low_latency = stored.low_latency;
      outcome.codec = stored.family;
      outcome.fps = stored.fps;
    }
    // The session's reply carries the flag, so the capture thread need not repeat it.
    if (stored.mode == Mode::Desktop) stored.last_cursor_notice = plan.show_host_cursor;
  });

  if (was_empty && !running_.load()) {
    running_.store(true);
    generation_.fetch_add(1);
    if (auto started = start_capture_thread(); !started) {
      running_.store(false);
      LOG_ERROR("screen engine: capture thread baslatilamadi: {}", started.error());
      stop_client(client_id);
      return std::unexpected(started.error());
    }
  }
  notify_available_codecs_change();
  outcome.displays = displays();
  return outcome;
}

std::expected<void, std::string> ScreenEngine::start_capture_thread() {
  if (!env_.capture_body) return std::unexpected(std::string("kare yakalama govdesi yok"));
  try {
    if (!capture_threads_.spawn("screen-capture",
                                [self = shared_from_this(), body = env_.capture_body] { body(self); })) {
      return std::unexpected(std::string("program kapaniyor"));
    }
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void ScreenEngine::clear_plan_state() {
  planner_.clear();
  gates_.clear();
}

void ScreenEngine::stop_client(std::string_view client_id) {
  std::size_t remaining = 0;
  bool removed_desktop = false, removed = false, all_mobile = true;
  clients_.locked([&](ClientMap& clients) {
    if (const auto it = clients.find(std::string(client_id)); it != clients.end()) {
      removed = true;
      removed_desktop = it->second.mode == Mode::Desktop;
      clients.erase(it);
    }
    touch().remove(client_id);
    remaining = clients.size();
    all_mobile = std::ranges::all_of(clients, [](const auto& e) { return e.second.mode == Mode::Mobile; });
    if (remaining > 0) {
      replan_locked(clients);
    } else {
      clear_plan_state();
    }
  });
  LOG_INFO("screen engine: client {} kaldirildi, kalan: {}", client_id, remaining);
  if (remaining > 0 && removed && removed_desktop && all_mobile) {
    display_.reset();
    LOG_INFO("screen engine: Desktop→Mobile gecisi, selected_display sifirlandi");
    groups_changed_.store(true);
    notify_available_codecs_change();
    return;
  }
  groups_changed_.store(true);
  if (remaining > 0) return;
  running_.store(false);
  display_.note_last_disconnect(client_id, now_ms());
}

void ScreenEngine::stop_all(std::optional<std::string_view> reason) {
  if (env_.deactivate_audio) env_.deactivate_audio();
  running_.store(false);
  display_.reset();
  std::vector<std::shared_ptr<FrameSink>> sinks;
  clients_.locked([&](ClientMap& clients) {
    for (auto& [id, client] : clients) {
      sinks.push_back(client.sink);
      touch().remove(id);
    }
    clients.clear();
    clear_plan_state();
  });
  // Sent after the lock is released; the removed sinks are still alive here.
  if (reason) {
    const std::string text = protocol::screen_share_stopped_message(*reason);
    for (const auto& sink : sinks) sink->send_message(text);
  }
  LOG_INFO("screen engine: tum client'lar durduruldu (sebep: {})",
           reason ? fmt::format("Some(\"{}\")", *reason) : std::string("None"));
}

bool ScreenEngine::has_client(std::string_view client_id) const { return clients_.contains(client_id); }

std::size_t ScreenEngine::client_count() const { return clients_.size(); }

bool ScreenEngine::has_cursor_subscriber() const { return clients_.has_cursor_subscriber(); }
bool ScreenEngine::wait_for_client(std::stop_token stop, bool cursor_subscriber) const {
  return clients_.wait_for_client(std::move(stop), cursor_subscriber);
}

std::optional<EngineClient> ScreenEngine::client(std::string_view client_id) const {
  return clients_.find(client_id);
}

Plan ScreenEngine::replan() {
  return clients_.locked([&](ClientMap& clients) { return replan_locked(clients); });
}

Plan ScreenEngine::replan_locked(ClientMap& clients) {
  Plan plan = planner_.replan(clients, host(), gates_);
  groups_changed_.store(true);
  return plan;
}

std::string ScreenEngine::strategy_signature_of(const settings::AppSettings& s) {
  return Planner::strategy_signature_of(s);
}

std::string ScreenEngine::strategy_signature() const { return planner_.strategy_signature(); }

bool ScreenEngine::check_strategy_signature(const settings::AppSettings& settings) {
  if (!planner_.strategy_changed(settings)) return false;
  return clients_.locked([&](ClientMap& clients) {
    if (clients.empty()) return false;
    replan_locked(clients);
    return true;
  });
}

void ScreenEngine::set_host_cursor_request(std::string_view client_id, bool wanted) {
  clients_.locked([&](ClientMap& clients) {
    const auto it = clients.find(std::string(client_id));
    if (it == clients.end() || it->second.wants_host_cursor == wanted) return;
    it->second.wants_host_cursor = wanted;
    LOG_INFO("screen engine: {} uzak imlec istegi {}", client_id, wanted);
    replan_locked(clients);
  });
}

void ScreenEngine::request_keyframe_from(std::string_view client_id) {
  const std::optional<GroupKey> group = clients_.group_of(client_id);
  if (!group) {
    LOG_INFO("[KF-ISTEK] {} henuz bir grupta degil, istek dusuruldu", client_id);
    return;
  }
  gates_.request(*group);
}

void ScreenEngine::add_injected_drops(std::string_view client_id, std::uint32_t drops) {
  clients_.locked([&](ClientMap& clients) {
    if (const auto it = clients.find(std::string(client_id)); it != clients.end()) it->second.injected_drops += drops;
  });
}

void ScreenEngine::note_decoder_error(std::string_view client_id) {
  const std::uint64_t now = now_ms();
  clients_.locked([&](ClientMap& clients) {
    const auto it = clients.find(std::string(client_id));
    if (it == clients.end()) return;
    auto& last = it->second.last_decoder_error_ms;
    // A viewer repeating the message must not drive its group's bitrate down alone.
    if (last && now < *last + kDecoderErrorSpacingMs) return;
    last = now;
    it->second.injected_drops += kDecoderErrorDrops;
  });
}

KeyMap<KeyframeRecoverGate> ScreenEngine::keyframe_gates() const { return gates_.gates(); }

KeyMap<std::uint64_t> ScreenEngine::encoder_loads() const { return planner_.loads(); }

void ScreenEngine::clear_running_if(std::uint64_t generation) {
  if (generation_.load() == generation) running_.store(false);
}

void ScreenEngine::mark_selection_changed() {
  selection_changed_.store(true);
  groups_changed_.store(true);
}

}  // namespace talvenor::screen_engine
