#include "cloud/session.h"

#include "base/digest.h"
#include "base/fs_util.h"
#include "base/paths.h"
#include "app/app.h"
#include "cloud/avatar.h"
#include "cloud/core.h"
#include "cloud/http.h"
#include "cloud/state_parts.h"
#include "host_session/server_state.h"
#include "talvenor/log/log.h"

#include <sodium.h>

#include <filesystem>
#include <shared_mutex>

TLOG_TARGET("talvenor_desktop::core::session");

namespace talvenor::cloud::session {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// 29 bytes; the same in every build that is to read another's session file.
constexpr std::string_view kSalt = "talvenor.session.v1.integrity";
static_assert(kSalt.size() == 29);

std::filesystem::path session_path() { return base::config_dir() / "session.json"; }

void persist(std::uint64_t id, const std::string& token, const json& user) {
  nlohmann::ordered_json file;
  file["sig"] = compute_sig(id, token);
  file["token"] = token;
  file["user"] = user;
  const auto dir = base::config_dir();
  if (auto made = base::ensure_private_dir(dir); !made) return;
  if (auto written = base::write_file_atomic(session_path(), file.dump()); !written) {
    LOG_WARN("[Session] session.json yazilamadi: {}", written.error());
  }
}

}  // namespace

std::optional<std::string> token() {
  const auto held = state_parts();
  auto& cells = held->session;
  std::shared_lock lock(cells.mutex);
  if (!cells.data) return std::nullopt;
  return cells.data->token;
}

std::optional<json> user() {
  const auto held = state_parts();
  auto& cells = held->session;
  std::shared_lock lock(cells.mutex);
  if (!cells.data) return std::nullopt;
  return cells.data->user;
}

json two_factor() {
  const auto held = state_parts();
  auto& cells = held->session;
  std::shared_lock lock(cells.mutex);
  if (!cells.data) return nullptr;
  return cells.data->two_factor;
}

std::optional<std::uint64_t> user_id_of(const json& user) {
  if (!user.is_object()) return std::nullopt;
  auto it = user.find("id");
  if (it == user.end()) return std::nullopt;
  return unsigned_of(*it);
}

std::optional<std::uint64_t> user_id() {
  const auto held = state_parts();
  auto& cells = held->session;
  std::shared_lock lock(cells.mutex);
  if (!cells.data) return std::nullopt;
  return user_id_of(cells.data->user);
}

std::string compute_sig(std::uint64_t id, std::string_view token) {
  std::string bytes(kSalt);
  bytes += std::to_string(id);
  bytes += token;
  return base::sha256_hex(bytes);
}

json device_meta() {
  std::string uuid;
  std::string name = "Desktop";
  if (auto state = server_state()) {
    uuid = state->identity().device_id;
    if (auto n = state->device_name(); !n.empty()) name = std::move(n);
  }
  return json{{"device_name", name}, {"device_os", "linux"}, {"device_type", "desktop"}, {"device_uuid", uuid}};
}

json two_factor_view(const json& record) {
  if (!record.is_object() || record.value("enabled", json()) != json(true)) return nullptr;
  const json required = record.value("recovery_required", json());
  const json left = record.value("backup_left", json());
  return json{{"backup_left", unsigned_of(left).value_or(0)},
              {"recovery_required", required.is_boolean() ? required.get<bool>() : false}};
}

void set_session(std::string tok, json usr, json tf, std::string_view reason) {
  const auto held = state_parts();
  auto& cells = held->session;
  const auto new_id = user_id_of(usr);
  const auto old_id = user_id();
  if (new_id) persist(*new_id, tok, usr);
  {
    std::unique_lock lock(cells.mutex);
    cells.data = SessionData{std::move(tok), std::move(usr), std::move(tf)};
  }
  if (!new_id || (old_id && *old_id == *new_id)) {
    emit_changed("profile");
  } else {
    emit_changed(reason);
    on_login();
  }
}

void clear_session(std::string_view reason) {
  const auto held = state_parts();
  auto& cells = held->session;
  const bool had_user = user_id().has_value();
  {
    std::unique_lock lock(cells.mutex);
    cells.data.reset();
  }
  remove_persisted();
  if (!had_user) return;
  emit_changed(reason);
  on_logout();
}

void emit_changed(std::string_view reason) {
  const auto held = state_parts();
  auto& cells = held->session;
  std::optional<json> u;
  json tf;
  {
    std::shared_lock lock(cells.mutex);
    if (cells.data) {
      u = cells.data->user;
      tf = cells.data->two_factor;
    }
  }
  LOG_INFO("[Session] olay yayildi: reason={} logged_in={}", reason, u.has_value());
  nlohmann::ordered_json payload;
  payload["logged_in"] = u.has_value();
  payload["reason"] = reason;
  payload["two_factor"] = tf;
  payload["user"] = u ? avatar::for_pages(*u, [] {
    if (user_id()) emit_changed("profile");
  }) : json(nullptr);
  app::emit("session:changed", json(payload));
}

void remove_persisted() {
  std::error_code ec;
  std::filesystem::remove(session_path(), ec);
}

void apply_auth_result(std::string tok, json usr, json recovery) {
  const bool background = recovery.is_null() && usr.is_object() && usr.value("has_totp", json()) == json(true);
  json view = nullptr;
  if (recovery.is_object() && recovery.value("required", json()) == json(true)) {
    const json left = recovery.value("backup_left", json());
    view = json{{"backup_left", unsigned_of(left).value_or(0)}, {"recovery_required", true}};
  }
  set_session(std::move(tok), std::move(usr), std::move(view), "login");
  if (!background) return;
  app::detach([](std::shared_ptr<State::Parts> held) -> asio::awaitable<void> {
    auto u = user();
    if (!u) co_return;
    json loaded = co_await load_two_factor(*u, two_factor());
    {
      std::unique_lock lock(held->session.mutex);
      if (!held->session.data) co_return;
      held->session.data->two_factor = std::move(loaded);
    }
    emit_changed("profile");
  }(state_parts()));
}

asio::awaitable<json> load_two_factor(json usr, json fallback) {
  if (!usr.is_object() || usr.value("has_totp", json()) != json(true)) co_return nullptr;
  auto r = co_await http::get("/user/two-factor", true);
  if (!r) co_return fallback;
  auto data = http::data_of(*r);
  if (!data) co_return fallback;
  co_return two_factor_view(*data);
}

asio::awaitable<std::optional<json>> fetch_profile() {
  auto r = co_await http::get("/user/account", true);
  if (!r) co_return std::nullopt;
  auto data = http::data_of(*r);
  if (!data) co_return std::nullopt;
  json fresh = *data;
  json tf = co_await load_two_factor(fresh, two_factor());
  auto tok = token();
  if (!tok) co_return std::nullopt;
  set_session(*tok, fresh, std::move(tf), "login");
  co_return fresh;
}

asio::awaitable<void> restore_from_disk() {
  auto text = base::read_file(session_path());
  if (!text) co_return;  // missing or unreadable: signed out
  json doc = json::parse(*text, nullptr, false);
  std::optional<std::uint64_t> id;
  const bool shaped = doc.is_object() && doc.value("token", json()).is_string() && doc.value("sig", json()).is_string();
  if (shaped) id = user_id_of(doc.value("user", json()));
  if (!shaped || !id) {
    if (doc.is_discarded() || !doc.is_object()) {
      LOG_WARN("[Session] session.json okunamadi, kenara alindi");
      (void)base::move_aside_bad(session_path());
    }
    remove_persisted();
    co_return;
  }
  const std::string tok = doc["token"].get<std::string>();
  const std::string sig = doc["sig"].get<std::string>();
  const std::string want = compute_sig(*id, tok);
  if (sig.size() != want.size() || sodium_memcmp(sig.data(), want.data(), want.size()) != 0) {
    LOG_WARN("[Session] butunluk imzasi tutmadi, oturum dusuruldu");
    remove_persisted();
    co_return;
  }
  set_session(tok, doc["user"], nullptr, "restore");
  (void)co_await fetch_profile();
}

asio::awaitable<std::string> check_kicked() {
  if (!user_id()) co_return "continue";
  if (co_await fetch_profile()) co_return "continue";
  if (!user_id()) {
    app::emit("session:changed", json{{"logged_in", false}, {"reason", "kicked"}, {"user", nullptr}});
    co_return "kicked";
  }
  co_return "continue";
}

asio::awaitable<bool> adopt_token(std::string tok) {
  const auto held = state_parts();
  auto& cells = held->session;
  {
    std::unique_lock lock(cells.mutex);
    cells.data = SessionData{tok, nullptr, nullptr};
  }
  if (co_await fetch_profile()) co_return true;
  {
    std::unique_lock lock(cells.mutex);
    if (cells.data && cells.data->user.is_null()) cells.data.reset();
  }
  remove_persisted();
  co_return false;
}

asio::awaitable<void> logout() {
  (void)co_await http::request("DELETE", "/auth/session/current", std::nullopt, true);
  clear_session("logout");
}

asio::awaitable<std::optional<std::string>> delete_account(std::optional<std::string> password) {
  auto id = user_id();
  if (!id) co_return std::string("unauthenticated");
  json body = json::object();
  if (password) body["password"] = *password;
  auto r = co_await http::request("DELETE", "/user/account/" + std::to_string(*id), body, true);
  if (!r) co_return r.error();
  if (r->status == 200) {
    clear_session("logout");
    co_return std::nullopt;
  }
  if (r->body.is_object() && r->body.value("message", json()).is_string()) {
    co_return r->body["message"].get<std::string>();
  }
  co_return std::string("delete_account_failed");
}

}  // namespace talvenor::cloud::session
