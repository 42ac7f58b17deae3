#include "screen_engine/planner.h"

#include "codec/registry.h"
#include "settings/settings.h"
#include "talvenor/log/log.h"

#include <fmt/format.h>

#include <algorithm>

TLOG_TARGET("talvenor_desktop::screen_engine");

namespace talvenor::screen_engine {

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

groups::Plan Planner::replan(ClientRegistry::ClientMap& clients, const orchestrator::HostList& host,
                             KeyframeGates& gates) {
  const auto current = settings_();
  bool overloaded = false;
  std::uint8_t previous_groups = 0;
  {
    std::lock_guard plan_lock(plan_mutex_);
    std::lock_guard loads_lock(loads_mutex_);
    previous_groups = static_cast<std::uint8_t>(plan_.groups.size() & 0xFF);
    for (const auto& group : plan_.groups) {
      const auto load = loads_.find(group.key);
      const std::uint64_t frame_ms = 1000 / std::max<std::uint64_t>(group.key.fps, 1);
      if (load != loads_.end() && load->second > frame_ms * 85 / 100) overloaded = true;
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

  std::vector<std::string> left_out;
  std::vector<groups::GroupRequest> requests;
  for (const auto& [id, c] : clients) {
    if (!orchestrator::host_usable(host, c.family)) {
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
    r.reliable = c.transport == orchestrator::TransportKind::DataChannel;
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
  const groups::MergeKey merge_key = [&host](codec::CodecFamily family, bool all_mobile) {
    const std::uint8_t r =
        codec::registry::for_family(family).merge_rank(all_mobile ? codec::Mode::Mobile : codec::Mode::Desktop);
    const std::uint8_t h = orchestrator::host_hardware(host, family) ? 1 : 0;
    return all_mobile ? std::pair{r, h} : std::pair{h, r};
  };
  groups::Plan plan = groups::plan(requests, policy, merge_key);

  {
    const auto again = settings_();
    std::lock_guard lock(signature_mutex_);
    strategy_signature_ = strategy_signature_of(*again);
  }
  const auto keys = plan.member_keys();
  for (auto& [id, c] : clients) {
    const auto it = keys.find(id);
    c.group = it == keys.end() ? std::nullopt : std::optional<groups::GroupKey>(it->second);
  }
  gates.retain(plan);
  {
    std::lock_guard loads_lock(loads_mutex_);
    std::erase_if(loads_, [&](const auto& e) { return plan.find(e.first) == nullptr; });
  }
  for (const auto& group : plan.groups) {
    LOG_INFO("screen engine: grup {} uyeler={} q={} reliable={}{}{}", groups::text(group.key), id_list(group.members),
             group.quality, group.reliable, group.merged ? " BIRLESIK" : "", group.over_cap ? " TAVAN-USTU" : "");
  }
  {
    std::lock_guard lock(plan_mutex_);
    plan_ = plan;
  }
  return plan;
}

groups::Plan Planner::plan() const {
  std::lock_guard lock(plan_mutex_);
  return plan_;
}

void Planner::clear() {
  {
    std::lock_guard lock(plan_mutex_);
    plan_ = groups::Plan{};
  }
  std::lock_guard lock(loads_mutex_);
  loads_.clear();
}

void Planner::report_load(const groups::GroupKey& key, std::uint64_t average_ms) {
  std::lock_guard lock(loads_mutex_);
  loads_[key] = average_ms;
}

groups::KeyMap<std::uint64_t> Planner::loads() const {
  std::lock_guard lock(loads_mutex_);
  return loads_;
}

std::string Planner::strategy_signature_of(const settings::AppSettings& s) {
  return fmt::format("{}|{}|{}|{}", s.encoder_fps_strategy, s.encoder_cap_mode, s.encoder_cap_count,
                     s.encoder_crop_strategy);
}

std::string Planner::strategy_signature() const {
  std::lock_guard lock(signature_mutex_);
  return strategy_signature_;
}

bool Planner::strategy_changed(const settings::AppSettings& settings) {
  const std::string fresh = strategy_signature_of(settings);
  std::lock_guard lock(signature_mutex_);
  if (fresh == strategy_signature_) return false;
  const bool first = strategy_signature_.empty();
  if (!first) {
    LOG_INFO("screen engine: strateji ayari degisti ({} -> {}), yeniden planlaniyor", strategy_signature_, fresh);
  }
  strategy_signature_ = fresh;
  return !first;
}

}  // namespace talvenor::screen_engine
