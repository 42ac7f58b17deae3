// The engine's viewers: registration, removal, planning and display choice.
#include "screen_engine/engine.h"

#include "codec/registry.h"
#include "screen_engine/capture/loop.h"
#include "screen_engine/mobile_touch.h"
#include "screen_engine/protocol.h"
#include "settings.h"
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

namespace {

std::string id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", ids[i]);
  }
  return out + "]";
}

}  // namespace

EngineEnv default_env() {
  EngineEnv env;
  env.capture_body = [](std::shared_ptr<ScreenEngine> engine) { capture::capture_loop(std::move(engine)); };
  return env;
}

std::shared_ptr<ScreenEngine> ScreenEngine::with_host(HostList host, EngineEnv env) {
  return std::make_shared<ScreenEngine>(Private{}, std::move(host), std::move(env));
}

ScreenEngine::ScreenEngine(Private, HostList host, EngineEnv env)
    : env_(std::move(env)), clock_(env_.clock ? env_.clock : &rt::default_clock()), host_(std::move(host)) {}

ScreenEngine::~ScreenEngine() = default;

std::shared_ptr<const settings::AppSettings> ScreenEngine::settings() const {
  return env_.settings ? env_.settings() : settings::load_settings();
}

std::uint64_t ScreenEngine::now_ms() const {
  const auto since = clock_->system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

mobile_touch::Registry& ScreenEngine::touch() const {
  return env_.touch ? *env_.touch : mobile_touch::registry();
}

// ---- Displays ---------------------------------------------------------------

std::vector<talvenor::capture::DisplayInfo> ScreenEngine::displays() const {
  return env_.displays ? talvenor::capture::get_displays(*env_.displays)
                       : std::vector<talvenor::capture::DisplayInfo>{};
}

std::shared_ptr<talvenor::capture::DisplayBackend> ScreenEngine::display_backend() const { return env_.displays; }

std::uint32_t ScreenEngine::refresh_rate(std::uint32_t display_id) const {
  if (!env_.refresh_rate) return 0;
  const auto hz = env_.refresh_rate(display_id);
  if (!hz || !(*hz > 0)) return 0;
  const double rounded = std::round(*hz);
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(rounded);
}

std::uint32_t ScreenEngine::effective_display() const {
  const std::uint32_t selected = selected_display_.load();
  if (selected != 0) return selected;
  const auto list = displays();
  return list.empty() ? 1 : list.front().id;
}

std::uint8_t ScreenEngine::display_fps_cap() const {
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(refresh_rate(effective_display()), 255));
}

std::pair<std::uint32_t, std::uint32_t> ScreenEngine::selected_display_size() const {
  return talvenor::capture::selected_display_size(displays(), selected_display_.load());
}

void ScreenEngine::select_display(std::uint32_t display_id) {
  display_auto_.store(false);
  selected_display_.store(display_id);
  selection_ms_.store(now_ms());
  notify_available_codecs_change();
}

void ScreenEngine::select_display_automatically(std::uint32_t display_id) {
  display_auto_.store(true);
  selected_display_.store(display_id);
  selection_ms_.store(now_ms());
  notify_available_codecs_change();
}

std::optional<std::string> ScreenEngine::last_disconnected_id() const {
  std::lock_guard lock(last_id_mutex_);
  return last_disconnected_id_;
}

void ScreenEngine::maybe_reset_display_for_new_connection(std::string_view client_id) {
  {
    std::lock_guard lock(clients_mutex_);
    if (!clients_.empty()) return;
  }
  const std::uint64_t now = now_ms();
  const std::uint64_t left = last_disconnect_ms_.load();
  if (selection_ms_.load() > left) return;
  const std::uint64_t elapsed = now > left ? now - left : 0;
  {
    std::lock_guard lock(last_id_mutex_);
    if (last_disconnected_id_ == client_id && elapsed <= kReconnectGraceMs) return;
  }
  const std::uint32_t old = selected_display_.exchange(0);
  display_auto_.store(false);
  if (old != 0) {
    LOG_INFO(
        "yeni baglanti niyeti (kopustan bu yana {}ms > {}ms, secim kopustan once), selected_display {} -> 0 "
        "(primary reset)",
        elapsed, kReconnectGraceMs, old);
  }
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
  const ScreenConfig clamped = clamp::clamp_config(config, a.codec, display_fps_cap(),
                                                   clamp::HostLimits{current->default_quality, current->default_fps});
  LOG_INFO("screen engine: client={} q={} fps={} vp={}x{} codec={} transport={} ({}) mode={}", client_id,
           clamped.quality, clamped.fps, clamped.viewport_width, clamped.viewport_height,
           codec::wire_name(a.codec), orchestrator::log_name(a.transport),
           orchestrator::log_text(a.reason), codec::debug_name(a.mode));
  const groups::Viewport viewport{clamped.viewport_width, clamped.viewport_height};
  const auto codecs =
      candidate_list(clamped.caps, a.mode, viewport, host(), current->force_jpeg, selected_display_size());

  bool was_empty = false;
  StartOutcome outcome;
  {
    std::lock_guard lock(clients_mutex_);
    was_empty = clients_.empty();
    EngineClient record;
    if (const auto old = clients_.find(client_id); old != clients_.end()) {
      record.seq = old->second.seq;
      record.wants_host_cursor = old->second.wants_host_cursor;
      record.last_group_notice = old->second.last_group_notice;
      record.last_cursor_notice = old->second.last_cursor_notice;
      record.last_codec_notice = old->second.last_codec_notice;
    } else {
      record.seq = join_counter_.fetch_add(1);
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
    clients_.insert_or_assign(client_id, std::move(record));

    const Plan plan = replan_locked(clients_);
    outcome.show_host_cursor = plan.show_host_cursor;
    EngineClient& stored = clients_.at(client_id);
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
  }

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
    rt::spawn_thread("screen-capture", [self = shared_from_this(), body = env_.capture_body] { body(self); })
        .detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void ScreenEngine::clear_plan_state() {
  {
    std::lock_guard lock(plan_mutex_);
    plan_ = Plan{};
  }
  {
    std::lock_guard lock(gates_mutex_);
    keyframe_gates_.clear();
  }
  std::lock_guard lock(loads_mutex_);
  encoder_loads_.clear();
}

void ScreenEngine::stop_client(std::string_view client_id) {
  std::size_t remaining = 0;
  bool removed_desktop = false, removed = false, all_mobile = true;
  {
    std::lock_guard lock(clients_mutex_);
    if (const auto it = clients_.find(std::string(client_id)); it != clients_.end()) {
      removed = true;
      removed_desktop = it->second.mode == Mode::Desktop;
      clients_.erase(it);
    }
    touch().remove(client_id);
    remaining = clients_.size();
    all_mobile = std::ranges::all_of(clients_, [](const auto& e) { return e.second.mode == Mode::Mobile; });
    if (remaining > 0) {
      replan_locked(clients_);
    } else {
      clear_plan_state();
    }
  }
  LOG_INFO("screen engine: client {} kaldirildi, kalan: {}", client_id, remaining);
  if (remaining > 0 && removed && removed_desktop && all_mobile) {
    selected_display_.store(0);
    display_auto_.store(false);
    LOG_INFO("screen engine: Desktop→Mobile gecisi, selected_display sifirlandi");
    groups_changed_.store(true);
    notify_available_codecs_change();
    return;
  }
  groups_changed_.store(true);
  if (remaining > 0) return;
  running_.store(false);
  last_disconnect_ms_.store(now_ms());
  std::lock_guard lock(last_id_mutex_);
  last_disconnected_id_ = std::string(client_id);
}

void ScreenEngine::stop_all(std::optional<std::string_view> reason) {
  if (env_.deactivate_audio) env_.deactivate_audio();
  running_.store(false);
  selected_display_.store(0);
  display_auto_.store(false);
  std::vector<std::shared_ptr<FrameSink>> sinks;
  {
    std::lock_guard lock(clients_mutex_);
    for (auto& [id, client] : clients_) {
      sinks.push_back(client.sink);
      touch().remove(id);
    }
    clients_.clear();
    clear_plan_state();
  }
  // Sent after the lock is released; the removed sinks are still alive here.
  if (reason) {
    const std::string text = protocol::screen_share_stopped_message(*reason);
    for (const auto& sink : sinks) sink->send_message(text);
  }
  LOG_INFO("screen engine: tum client'lar durduruldu (sebep: {})",
           reason ? fmt::format("Some(\"{}\")", *reason) : std::string("None"));
}

bool ScreenEngine::has_client(std::string_view client_id) const {
  std::lock_guard lock(clients_mutex_);
  return clients_.contains(std::string(client_id));
}

std::size_t ScreenEngine::client_count() const {
  std::lock_guard lock(clients_mutex_);
  return clients_.size();
}

bool ScreenEngine::has_cursor_subscriber() const {
  std::lock_guard lock(clients_mutex_);
  return std::ranges::any_of(clients_, [](const auto& e) { return e.second.caps.cursor_position; });
}

std::optional<EngineClient> ScreenEngine::client(std::string_view client_id) const {
  std::lock_guard lock(clients_mutex_);
  const auto it = clients_.find(std::string(client_id));
  if (it == clients_.end()) return std::nullopt;
  return it->second;
}

Plan ScreenEngine::replan() {
  std::lock_guard lock(clients_mutex_);
  return replan_locked(clients_);
}

Plan ScreenEngine::replan_locked(ClientMap& clients) {
  const auto current = settings();
  bool overloaded = false;
  std::uint8_t previous_groups = 0;
  {
    std::lock_guard plan_lock(plan_mutex_);
    std::lock_guard loads_lock(loads_mutex_);
    previous_groups = static_cast<std::uint8_t>(plan_.groups.size() & 0xFF);
    for (const auto& group : plan_.groups) {
      const auto load = encoder_loads_.find(group.key);
      const std::uint64_t frame_ms = 1000 / std::max<std::uint64_t>(group.key.fps, 1);
      if (load != encoder_loads_.end() && load->second > frame_ms * 85 / 100) overloaded = true;
    }
  }
  groups::CapPolicy policy;
  policy.shared_crop = current->encoder_crop_strategy == "shared";
  if (current->encoder_cap_mode == "fixed") {
    policy.cap_mode = groups::CapMode::Fixed;
    policy.cap_count = current->encoder_cap_count;
  } else {
    policy.cap_mode = overloaded ? groups::CapMode::Held : groups::CapMode::Adaptive;
    policy.cap_count = 4;
  }
  policy.previous_groups = previous_groups;

  const HostList host_copy = host();
  std::vector<std::string> left_out;
  std::vector<groups::GroupRequest> requests;
  for (const auto& [id, c] : clients) {
    if (!orchestrator::host_usable(host_copy, c.family)) {
      left_out.push_back(id);
      continue;
    }
    groups::GroupRequest r;
    r.client_id = id;
    r.codecs = c.codecs;
    r.transport_codecs = orchestrator::transport_codecs(c.caps, c.transport);
    r.seq = c.seq;
    r.viewport_width = c.viewport.width;
    r.viewport_height = c.viewport.height;
    r.mode = c.mode;
    r.high_res = c.high_res;
    r.low_latency = c.low_latency;
    r.reliable = c.transport == TransportKind::DataChannel;
    r.draws_cursor = c.caps.draws_cursor;
    r.wants_host_cursor = c.wants_host_cursor;
    r.family = c.family;
    r.quality_mode = c.quality_mode;
    r.fps = c.fps;
    r.quality = c.quality;
    requests.push_back(std::move(r));
  }
  if (!left_out.empty()) {
    LOG_WARN("screen engine: plan disi istemciler (codec host'ta yok, yeniden karar bekleniyor): {}",
             id_list(left_out));
  }
  const groups::MergeKey merge_key = [&host_copy](CodecFamily family, bool all_mobile) {
    const std::uint8_t r = registry::for_family(family).merge_rank(all_mobile ? Mode::Mobile : Mode::Desktop);
    const std::uint8_t h = orchestrator::host_hardware(host_copy, family) ? 1 : 0;
    return all_mobile ? std::pair{r, h} : std::pair{h, r};
  };
  Plan plan = groups::plan(requests, policy, merge_key);

  {
    const auto again = settings();
    std::lock_guard lock(signature_mutex_);
    strategy_signature_ = strategy_signature_of(*again);
  }
  const auto keys = plan.member_keys();
  for (auto& [id, c] : clients) {
    const auto it = keys.find(id);
    c.group = it == keys.end() ? std::nullopt : std::optional<GroupKey>(it->second);
  }
  {
    std::lock_guard gates_lock(gates_mutex_);
    std::lock_guard loads_lock(loads_mutex_);
    std::erase_if(keyframe_gates_, [&](const auto& e) { return plan.find(e.first) == nullptr; });
    std::erase_if(encoder_loads_, [&](const auto& e) { return plan.find(e.first) == nullptr; });
    for (const auto& group : plan.groups) keyframe_gates_.try_emplace(group.key);
  }
  for (const auto& group : plan.groups) {
    LOG_INFO("screen engine: grup {} uyeler={} q={} reliable={}{}{}", groups::text(group.key), id_list(group.members),
             group.quality, group.reliable, group.merged ? " BIRLESIK" : "", group.over_cap ? " TAVAN-USTU" : "");
  }
  {
    std::lock_guard lock(plan_mutex_);
    plan_ = plan;
  }
  groups_changed_.store(true);
  return plan;
}

std::string ScreenEngine::strategy_signature_of(const settings::AppSettings& s) {
  return fmt::format("{}|{}|{}|{}", s.encoder_fps_strategy, s.encoder_cap_mode, s.encoder_cap_count,
                     s.encoder_crop_strategy);
}

std::string ScreenEngine::strategy_signature() const {
  std::lock_guard lock(signature_mutex_);
  return strategy_signature_;
}

bool ScreenEngine::check_strategy_signature(const settings::AppSettings& settings) {
  const std::string fresh = strategy_signature_of(settings);
  {
    std::lock_guard lock(signature_mutex_);
    if (fresh == strategy_signature_) return false;
    const bool first = strategy_signature_.empty();
    if (!first) {
      LOG_INFO("screen engine: strateji ayari degisti ({} -> {}), yeniden planlaniyor", strategy_signature_, fresh);
    }
    strategy_signature_ = fresh;
    if (first) return false;
  }
  std::lock_guard lock(clients_mutex_);
  if (clients_.empty()) return false;
  replan_locked(clients_);
  return true;
}

void ScreenEngine::set_host_cursor_request(std::string_view client_id, bool wanted) {
  std::lock_guard lock(clients_mutex_);
  const auto it = clients_.find(std::string(client_id));
  if (it == clients_.end() || it->second.wants_host_cursor == wanted) return;
  it->second.wants_host_cursor = wanted;
  LOG_INFO("screen engine: {} uzak imlec istegi {}", client_id, wanted);
  replan_locked(clients_);
}

void ScreenEngine::request_keyframe_from(std::string_view client_id) {
  std::optional<GroupKey> group;
  {
    std::lock_guard lock(clients_mutex_);
    if (const auto it = clients_.find(std::string(client_id)); it != clients_.end()) group = it->second.group;
  }
  if (!group) {
    LOG_INFO("[KF-ISTEK] {} henuz bir grupta degil, istek dusuruldu", client_id);
    return;
  }
  std::lock_guard lock(gates_mutex_);
  if (const auto gate = keyframe_gates_.find(*group); gate != keyframe_gates_.end()) gate->second.pending = true;
}

void ScreenEngine::add_injected_drops(std::string_view client_id, std::uint32_t drops) {
  std::lock_guard lock(clients_mutex_);
  if (const auto it = clients_.find(std::string(client_id)); it != clients_.end()) it->second.injected_drops += drops;
}

void ScreenEngine::note_decoder_error(std::string_view client_id) {
  const std::uint64_t now = now_ms();
  std::lock_guard lock(clients_mutex_);
  const auto it = clients_.find(std::string(client_id));
  if (it == clients_.end()) return;
  auto& last = it->second.last_decoder_error_ms;
  // A viewer repeating the message must not drive its group's bitrate down alone.
  if (last && now < *last + kDecoderErrorSpacingMs) return;
  last = now;
  it->second.injected_drops += kDecoderErrorDrops;
}

KeyMap<KeyframeRecoverGate> ScreenEngine::keyframe_gates() const {
  std::lock_guard lock(gates_mutex_);
  return keyframe_gates_;
}

KeyMap<std::uint64_t> ScreenEngine::encoder_loads() const {
  std::lock_guard lock(loads_mutex_);
  return encoder_loads_;
}

void ScreenEngine::clear_running_if(std::uint64_t generation) {
  if (generation_.load() == generation) running_.store(false);
}

void ScreenEngine::mark_selection_changed() {
  selection_changed_.store(true);
  groups_changed_.store(true);
}

}  // namespace talvenor::screen_engine
