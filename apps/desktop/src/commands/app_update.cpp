#include "commands/app_update.h"

#include "cloud/core.h"
#include "talvenor/log/log.h"

#include <expected>
#include <mutex>

TLOG_TARGET("talvenor_desktop::app_update");

namespace talvenor::desktop::app_update {
namespace {

struct State {
  std::mutex mutex;
  Status status;
  std::optional<std::string> prompted;
};

State& state() {
  static State s;
  return s;
}

std::string_view status_text(Status::Kind k) {
  switch (k) {
    case Status::Kind::Available: return "available";
    case Status::Kind::UpToDate: return "up_to_date";
    case Status::Kind::Failed: return "failed";
    case Status::Kind::Unknown: break;
  }
  return "unknown";
}

// What the check asks of the framework's update facility.
std::expected<Status, std::string> ask_updater() {
  return std::unexpected(std::string("updater_init_failed: no signed-update facility in this build"));
}

}  // namespace

nlohmann::ordered_json payload(const Status& status, std::string_view reason, bool prompt) {
  const bool available = status.kind == Status::Kind::Available;
  nlohmann::ordered_json p;
  p["current_version"] = cloud::app_version();
  p["notes"] = available && status.notes ? nlohmann::ordered_json(*status.notes) : nlohmann::ordered_json(nullptr);
  p["prompt"] = prompt;
  p["reason"] = reason;
  p["status"] = status_text(status.kind);
  p["version"] = available ? nlohmann::ordered_json(status.version) : nlohmann::ordered_json(nullptr);
  return p;
}

Status current() {
  std::lock_guard lock(state().mutex);
  return state().status;
}

void publish(std::string_view reason, bool prompt) {
  cloud::emit("update:state", nlohmann::json(payload(current(), reason, prompt)));
}

void check(bool manual) {
  if (!cloud::app_handle()) return;
  const std::string_view reason = manual ? "manual" : "auto";
  Status next;
  if (auto asked = ask_updater()) {
    next = std::move(*asked);
  } else {
    next.kind = Status::Kind::Failed;
    LOG_WARN("[Update] denetim basarisiz ({}): {}", reason, asked.error());
  }
  // No notice service here: an automatic check never prompts.
  const bool prompt = manual;
  LOG_INFO("[Update] denetim {}: durum={} surum={} pencere={}", reason, status_text(next.kind),
           next.kind == Status::Kind::Available ? next.version : std::string("-"), prompt ? "true" : "false");
  {
    std::lock_guard lock(state().mutex);
    state().status = next;
    if (prompt && next.kind == Status::Kind::Available) state().prompted = next.version;
  }
  publish(reason, prompt);
}

}  // namespace talvenor::desktop::app_update
