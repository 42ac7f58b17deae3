#include "viewer_session/end_reason.h"

#include "viewer_session/events.h"

namespace talvenor::viewer_session {

std::string_view wire_name(EndReason reason) {
  switch (reason) {
    case EndReason::HostSleep: return "host_sleep";
    case EndReason::HostDisconnected: return "host_disconnected";
    case EndReason::Lost: break;
  }
  return "lost";
}

std::string_view title_key(EndReason reason) {
  switch (reason) {
    case EndReason::HostSleep: return "viewer.hostSleep.title";
    case EndReason::HostDisconnected: return "viewer.disconnect.host.title";
    case EndReason::Lost: break;
  }
  return "viewer.disconnect.normal.title";
}

std::string_view desc_key(EndReason reason) {
  switch (reason) {
    case EndReason::HostSleep: return "viewer.hostSleep.desc";
    case EndReason::HostDisconnected: return "viewer.disconnect.host.desc";
    case EndReason::Lost: break;
  }
  return "viewer.disconnect.normal.desc";
}

std::optional<EndReason> end_reason_from_wire(std::string_view text) {
  for (auto r : {EndReason::HostSleep, EndReason::HostDisconnected, EndReason::Lost}) {
    if (wire_name(r) == text) return r;
  }
  return std::nullopt;
}

void stamp(nlohmann::json& payload, EndReason reason) {
  if (!payload.is_object()) return;
  payload["reason"] = wire_name(reason);
  payload["titleKey"] = title_key(reason);
  payload["descKey"] = desc_key(reason);
}

namespace {

std::optional<std::string> string_field(const nlohmann::json& payload, const char* name) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(name);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> window_key(const ViewerEvent& event) {
  if (event.window) return *event.window;
  if (auto target = string_field(event.payload, "targetId")) return window_label(*target);
  return std::nullopt;
}

void close_session(nlohmann::json& payload) {
  if (payload.is_object()) payload["closeSession"] = true;
}

}  // namespace

std::optional<EndReason> EndReasons::stored(const std::string& key) const {
  auto it = reasons_.find(key);
  if (it == reasons_.end()) return std::nullopt;
  return it->second;
}

void EndReasons::apply(ViewerEvent& event) {
  const auto key = window_key(event);
  if (!key) return;
  const auto known = stored(*key);
  switch (event.kind) {
    case ViewerEventKind::Connected:
    case ViewerEventKind::ConnectStatus:
      reasons_.erase(*key);
      return;
    case ViewerEventKind::Disconnected: {
      std::optional<EndReason> candidate;
      if (auto said = string_field(event.payload, "reason")) candidate = end_reason_from_wire(*said);
      if (!candidate) candidate = known;
      EndReason final_reason = EndReason::Lost;
      if (known == EndReason::HostSleep) {
        final_reason = EndReason::HostSleep;
      } else if (candidate) {
        final_reason = *candidate;
      }
      reasons_[*key] = final_reason;
      stamp(event.payload, final_reason);
      return;
    }
    case ViewerEventKind::Control: {
      const auto type = string_field(event.payload, "type");
      if (!type) return;
      if (*type == "hostState") {
        const auto state = string_field(event.payload, "state");
        if (state == "sleeping") {
          reasons_[*key] = EndReason::HostSleep;
          stamp(event.payload, EndReason::HostSleep);
          close_session(event.payload);
        } else if (state == "awake") {
          reasons_.erase(*key);
        }
      } else if (*type == "screenShareStopped") {
        const auto said = string_field(event.payload, "reason");
        const auto reason = said ? end_reason_from_wire(*said) : std::nullopt;
        if (!reason) return;
        reasons_[*key] = *reason;
        stamp(event.payload, *reason);
        if (*reason == EndReason::HostSleep) close_session(event.payload);
      } else if (*type == "screenShareStarted") {
        reasons_.erase(*key);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace talvenor::viewer_session
