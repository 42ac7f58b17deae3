#include "cloud/app_config.h"

#include "base/persist.h"
#include "app/app.h"
#include "cloud/core.h"
#include "cloud/http.h"
#include "cloud/state_parts.h"
#include "host_session/server_state.h"
#include "talvenor/log/log.h"
#include "talvenor/rt/timer.h"
#include "talvenor/rt/clock.h"

#include <atomic>
#include <charconv>
#include <shared_mutex>

TLOG_TARGET("core::app_config");

namespace talvenor::cloud::app_config {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

void set_state(json state) {
  const auto held = state_parts();
  auto& cells = held->config;
  {
    std::unique_lock lock(cells.state_mutex);
    cells.app_state = state;
  }
  app::emit("app_state:changed", state);
}

// One piece of a dotted version: unsigned decimal with an optional "+",
// surrounding white space trimmed; anything else counts as 0.
std::uint64_t piece_value(std::string_view p) {
  while (!p.empty() && std::isspace(static_cast<unsigned char>(p.front()))) p.remove_prefix(1);
  while (!p.empty() && std::isspace(static_cast<unsigned char>(p.back()))) p.remove_suffix(1);
  if (p.starts_with('+')) p.remove_prefix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return 0;
  return v;
}

std::vector<std::uint64_t> pieces(std::string_view v) {
  std::vector<std::uint64_t> out;
  for (;;) {
    const auto dot = v.find('.');
    out.push_back(piece_value(v.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

std::string s(const json& config, std::string_view key) {
  if (!config.is_object()) return "";
  auto it = config.find(key);
  if (it == config.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  if (it->is_number()) return it->dump();
  return "";
}

std::uint32_t num(const json& config, std::string_view key, std::uint32_t fallback) {
  std::string text = s(config, key);
  std::string_view t = text;
  if (t.starts_with('+')) t.remove_prefix(1);
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return fallback;
  return v;
}

bool is_outdated(std::string_view current, std::string_view required) {
  if (required.empty()) return false;
  auto a = pieces(current);
  auto b = pieces(required);
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

nlohmann::ordered_json state_object(bool blocked, std::string_view current, std::string_view reason,
                                    std::string_view required) {
  nlohmann::ordered_json o;
  o["blocked"] = blocked;
  o["current"] = current;
  o["reason"] = reason;
  o["required"] = required;
  return o;
}

void apply_app_state(const json& config) {
  const bool maintenance = s(config, "maintenance_mode") == "true";
  const std::string current = app::version();
  const std::string required = s(config, "desktop_min_version");
  const bool outdated = is_outdated(current, required);
  const bool blocked = maintenance || outdated;
  const std::string_view reason = maintenance ? "maintenance" : outdated ? "update" : "";
  if (auto state = server_state()) {
    state->host_outdated = outdated;
    host_session::write_persisted_outdated(state->config_dir(), outdated);
  }
  set_state(json(state_object(blocked, current, reason, required)));
}

std::optional<json> get() {
  const auto held = state_parts();
  std::shared_lock lock(held->config.config_mutex);
  return held->config.config;
}

std::optional<json> app_state() {
  const auto held = state_parts();
  std::shared_lock lock(held->config.state_mutex);
  return held->config.app_state;
}

bool has_fetched() {
  const auto held = state_parts();
  auto& cells = held->config;
  std::shared_lock lock(cells.fetch_mutex);
  return cells.last_fetch.has_value();
}

void restore_from_disk() {
  const auto held = state_parts();
  auto& cells = held->config;
  auto cached = base::persist::load("app_config");
  if (!cached) return;
  {
    std::unique_lock lock(cells.config_mutex);
    if (cells.config) return;  // a fetched copy is never replaced by an older one
    cells.config = *cached;
  }
  app::emit("config:changed", json{{"config", *cached}});
  LOG_INFO("[AppConfig] son bilinen kopya diskten yuklendi");
}

asio::awaitable<void> do_fetch() {
  const auto held = state_parts();
  auto& cells = held->config;
  if (cells.inflight.exchange(true)) co_return;
  auto r = co_await http::get("/config/app", false);
  cells.inflight = false;
  if (!r) co_return;
  auto data = http::data_of(*r);
  if (!data) {
    LOG_WARN("[AppConfig] config cekimi reddedildi: status={}", r->status);
    co_return;
  }
  {
    std::unique_lock lock(cells.fetch_mutex);
    cells.last_fetch = rt::default_clock().now();
  }
  {
    std::unique_lock lock(cells.config_mutex);
    cells.config = *data;
  }
  base::persist::save("app_config", *data);
  apply_app_state(*data);
  app::emit("config:changed", json{{"config", *data}});
}

asio::awaitable<void> refresh(bool force) {
  const auto held = state_parts();
  auto& cells = held->config;
  if (!force) {
    std::optional<rt::TimePoint> last;
    {
      std::shared_lock lock(cells.fetch_mutex);
      last = cells.last_fetch;
    }
    if (last && rt::default_clock().now() - *last < 30s) {
      if (!cells.deferred.exchange(true)) {
        app::detach([](std::shared_ptr<State::Parts> held) -> asio::awaitable<void> {
          co_await rt::sleep_for(30s);
          held->config.deferred = false;
          co_await do_fetch();
        }(held));
      }
      co_return;
    }
  }
  co_await do_fetch();
}

asio::awaitable<void> start() {
  if (auto state = server_state(); state && state->host_outdated.load()) {
    set_state(json(state_object(true, app::version(), "update", "")));
  }
  restore_from_disk();
  co_await refresh(true);
  app::detach([]() -> asio::awaitable<void> {
    for (;;) {
      co_await rt::sleep_for(300s);
      co_await refresh(false);
    }
  }());
}

}  // namespace talvenor::cloud::app_config
