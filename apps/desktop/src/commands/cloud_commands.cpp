#include "commands/cloud_commands.h"

#include "commands/state_parts.h"

#include "settings/capabilities.h"
#include "cloud/app_config.h"
#include "app/app.h"
#include "cloud/core.h"
#include "cloud/http.h"
#include "cloud/session.h"
#include "commands/status.h"
#include "cloud/ticket.h"
#include "commands/command_table.h"
#include "host_session/server_state.h"
#include "talvenor/json/convert.h"
#include "talvenor/log/log.h"
#include "talvenor/rt/task.h"

#include <algorithm>
#include <array>
#include <mutex>

TLOG_TARGET("commands");

namespace talvenor::commands {

// Command bodies speak the dispatcher's vocabulary (Call, ok, fail, argument readers).
namespace {

namespace asio = boost::asio;
namespace session = cloud::session;
namespace http = cloud::http;
namespace ticket = cloud::ticket;
using nlohmann::json;

AccountConfirmer confirmer() {
  auto p = state_parts();
  std::lock_guard lock(p->confirmer_mutex);
  return p->confirmer;
}

std::string message_of(const json& body) {
  if (body.is_object() && body.value("message", json()).is_string()) return body["message"].get<std::string>();
  return "";
}

Outcome ticket_outcome(const ticket::Outcome& r) {
  if (r) return ok(*r);
  return std::unexpected(r.error());
}

}  // namespace

void set_account_confirmer(AccountConfirmer c) {
  auto p = state_parts();
  std::lock_guard lock(p->confirmer_mutex);
  p->confirmer = std::move(c);
}

std::optional<json> adopt_login_payload(int status, const json& body) {
  if (status < 200 || status > 299 || !body.is_object()) return std::nullopt;
  const json data = body.value("data", json());
  if (!data.is_object()) return std::nullopt;
  const json tok = data.value("token", json());
  if (!tok.is_object()) return std::nullopt;
  const json access = tok.value("access_token", json());
  // An empty token would show a signed-in user whose requests carry nothing.
  if (!access.is_string() || access.get_ref<const std::string&>().empty()) return std::nullopt;
  const json user = data.value("user", json());
  if (user.is_null()) return std::nullopt;
  session::apply_auth_result(access.get<std::string>(), user, data.value("recovery", json()));
  return user;
}

std::string auth_error_code(const json& body, std::initializer_list<std::string_view> allowed,
                            std::string_view fallback) {
  const std::string m = message_of(body);
  if (m == "too_many_requests") return m;
  for (std::string_view a : allowed) {
    if (!m.empty() && m == a) return m;
  }
  return std::string(fallback);
}

std::optional<std::string> api_request_refusal(std::string_view method, std::string_view path) {
  constexpr std::array<std::string_view, 5> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  if (!http::valid_method(method)) return "bad_method";
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) return "method_not_allowed";
  if (!path.starts_with('/') || path.starts_with("//")) return "path_not_allowed";
  for (unsigned char c : path) {
    if (c < 0x21 || c >= 0x7f || c == '\\' || c == '#' || c == '@') return "path_not_allowed";
  }
  const std::string_view route = path.substr(0, path.find('?'));
  if (route.find("//") != std::string_view::npos || route.find("://") != std::string_view::npos) {
    return "path_not_allowed";
  }
  std::string lower(path);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("%2e") != std::string::npos || lower.find("%2f") != std::string::npos ||
      lower.find("%5c") != std::string::npos || lower.find("%00") != std::string::npos) {
    return "path_not_allowed";
  }
  for (std::size_t at = 1; at <= route.size();) {
    const std::size_t next = std::min(route.find('/', at), route.size());
    const std::string_view seg = route.substr(at, next - at);
    if (seg == "." || seg == "..") return "path_not_allowed";
    at = next + 1;
  }
  constexpr std::array<std::string_view, 7> kAreas = {"auth", "user", "device", "store", "ticket", "config", "module"};
  const std::string_view first = route.substr(1, route.find('/', 1) == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : route.find('/', 1) - 1);
  if (std::find(kAreas.begin(), kAreas.end(), first) == kAreas.end()) return "path_not_allowed";
  return std::nullopt;
}

namespace {

void add_app_state_commands(CommandTable& t) {
  t.add<cmd::get_app_state>([](Call&) -> Outcome {
    auto s = cloud::app_config::app_state();
    return ok(s ? *s : json(nullptr));
  });
  t.add<cmd::get_server_status>([](Call&) -> Outcome { return ok(status::snapshot().to_json()); });
  t.add<cmd::session_resync>([](Call&) -> Outcome {
    session::emit_changed("resync");
    return ok();
  });
  t.add<cmd::core_snapshot>([](Call&) -> Awaitable<Outcome> {
    LOG_INFO("[Core] snapshot servis edildi");
    auto config = cloud::app_config::get();
    auto state = cloud::app_config::app_state();
    std::optional<std::string> rid;
    if (auto s = cloud::server_state()) rid = s->talvenor_id();
    co_return ok(json{{"app_state", state ? *state : json(nullptr)},
                      {"capabilities", settings::capabilities::snapshot()},
                      {"config", config ? *config : json(nullptr)},
                      {"talvenor_id", rid ? json(*rid) : json(nullptr)}});
  });
  t.add<cmd::get_talvenor_id>([](Call&) -> Awaitable<Outcome> {
    std::optional<std::string> rid;
    if (auto s = cloud::server_state()) rid = s->talvenor_id();
    co_return ok(rid ? json(*rid) : json(nullptr));
  });
}

// The page's own requests to the cloud API, within the areas it may reach.
void add_api_request_command(CommandTable& t) {
  t.add<cmd::api_request>(
      [](Call&, std::string method, std::string path, ::talvenor::json::Value body) -> Awaitable<Outcome> {
        if (auto refused = api_request_refusal(method, path)) {
          if (*refused != "bad_method") LOG_WARN("[API] istek reddedildi: {} ({})", method, *refused);
          co_return fail(*refused);
        }
        std::optional<json> payload;
        if (!body.is_null()) payload = json(::talvenor::json::to_nlohmann(body));
        auto r = co_await http::request(method, path, payload, true);
        if (!r) co_return fail(r.error());
        co_return ok(json{{"data", r->body}, {"status", r->status}});
      });
}

void add_sign_in_commands(CommandTable& t) {
  t.add<cmd::auth_login>([](Call&, std::string email, std::string password) -> Awaitable<Outcome> {
    json body = session::device_meta();
    body["email"] = email;
    body["password"] = password;
    auto r = co_await http::post("/auth/session", body, false);
    if (!r) co_return fail(r.error());
    const json data = r->body.is_object() ? r->body.value("data", json()) : json();
    if (data.is_object() && data.value("totp_required", json()) == json(true)) {
      co_return ok(json{{"temp_token", data.value("temp_token", json())}, {"totp_required", true}});
    }
    if (auto user = adopt_login_payload(r->status, r->body)) co_return ok(json{{"user", *user}});
    co_return fail(auth_error_code(r->body, {"invalid_credentials"}, "login_failed"));
  });

  t.add<cmd::auth_register>([](Call&, std::string first, std::string last, std::string email, std::string password,
                               std::string confirmation) -> Awaitable<Outcome> {
    json body = session::device_meta();
    body["firstname"] = first;
    body["lastname"] = last;
    body["email"] = email;
    body["password"] = password;
    body["password_confirmation"] = confirmation;
    auto r = co_await http::post("/auth/register", body, false);
    if (!r) co_return fail(r.error());
    if (r->status == 422) {
      co_return ok(json{{"errors", r->body.is_object() ? r->body.value("errors", json()) : json()}, {"ok", false}});
    }
    if (auto user = adopt_login_payload(r->status, r->body)) co_return ok(json{{"ok", true}, {"user", *user}});
    co_return fail(auth_error_code(r->body, {}, "register_failed"));
  });

  t.add<cmd::auth_totp>([](Call&, std::string temp, std::string code, bool backup) -> Awaitable<Outcome> {
    json body = session::device_meta();
    body["temp_token"] = temp;
    body[backup ? "backup_code" : "code"] = code;
    auto r = co_await http::post("/auth/two-factor", body, false);
    if (!r) co_return fail(r.error());
    if (auto user = adopt_login_payload(r->status, r->body)) co_return ok(json{{"user", *user}});
    co_return fail(auth_error_code(r->body, {}, "invalid_totp_code"));
  });
}

void add_account_commands(CommandTable& t) {
  t.add<cmd::auth_refresh_profile>([](Call&) -> Awaitable<Outcome> {
    auto user = co_await session::fetch_profile();
    if (!user) co_return fail("profile_failed");
    co_return ok(*user);
  });

  t.add<cmd::auth_logout>([](Call&) -> Awaitable<Outcome> {
    co_await session::logout();
    co_return ok();
  });

  t.add<cmd::auth_delete_account>([](Call&, std::optional<std::string> password) -> Awaitable<Outcome> {
    auto err = co_await session::delete_account(std::move(password));
    if (err) co_return fail(*err);
    co_return ok();
  });

  // A handed-over token signs in only after the person confirms the account
  // it belongs to: a link anyone can open must not switch accounts silently.
  t.add<cmd::auth_adopt_token>([](Call&, std::string token) -> Awaitable<Outcome> {
    if (token.empty()) co_return ok(json(false));
    auto probe = co_await http::request_as(token, "GET", "/user/account");
    if (!probe) co_return ok(json(false));
    auto user = http::data_of(*probe);
    if (!user || !session::user_id_of(*user)) co_return ok(json(false));
    if (session::user_id() == session::user_id_of(*user)) co_return ok(json(co_await session::adopt_token(token)));
    const AccountConfirmer ask = confirmer();
    if (!ask || !(co_await ask(*user))) {
      LOG_INFO("[Session] devredilen oturum onaylanmadi");
      co_return ok(json(false));
    }
    co_return ok(json(co_await session::adopt_token(token)));
  });

  t.add<cmd::auth_confirm>([](Call&, std::string purpose, std::optional<std::string> password,
                              std::optional<std::string> totp) -> Awaitable<Outcome> {
    json body{{"password", password ? json(*password) : json(nullptr)},
              {"purpose", purpose},
              {"totp_code", totp ? json(*totp) : json(nullptr)}};
    auto r = co_await http::post("/auth/confirmation", body, true);
    if (!r) co_return fail_object("network_error");
    if (auto data = http::data_of(*r)) {
      const json d = data->is_object() ? *data : json::object();
      co_return ok(json{{"expiresIn", d.value("expires_in", json())},
                        {"method", d.value("method", json())},
                        {"methods", d.value("methods", json())},
                        {"ticket", d.value("ticket", json())}});
    }
    const std::string m = message_of(r->body);
    json err{{"code", m.empty() ? "confirm_failed" : m}};
    const json d = r->body.is_object() ? r->body.value("data", json()) : json();
    if (d.is_object() && d.value("methods", json()).is_array()) err["methods"] = d["methods"];
    co_return std::unexpected(err);
  });
}

void add_ticket_commands(CommandTable& t) {
  t.add<cmd::ticket_state>([](Call&) -> Outcome { return ok(json{{"unread", ticket::unread()}}); });
  t.add<cmd::ticket_categories>(
      [](Call&) -> Awaitable<Outcome> { co_return ticket_outcome(co_await ticket::categories()); });
  t.add<cmd::ticket_list>([](Call&) -> Awaitable<Outcome> { co_return ticket_outcome(co_await ticket::list()); });
  t.add<cmd::ticket_submit>(
      [](Call&, std::string category, ::talvenor::json::Value form, std::optional<std::string> email,
         bool diag) -> Awaitable<Outcome> {
        json form_data = json(::talvenor::json::to_nlohmann(form));
        co_return ticket_outcome(co_await ticket::submit(category, form_data, email, diag));
      });
  t.add<cmd::ticket_detail>(
      [](Call&, std::uint64_t id) -> Awaitable<Outcome> { co_return ticket_outcome(co_await ticket::detail(id)); });
  t.add<cmd::ticket_reply>([](Call&, std::uint64_t id, std::string message) -> Awaitable<Outcome> {
    co_return ticket_outcome(co_await ticket::reply(id, message));
  });
  t.add<cmd::ticket_diag_preview>([](Call&) -> Awaitable<Outcome> {
    std::string text;
    try {
      text = co_await rt::spawn_blocking(app::blocking_executor(), [] { return ticket::diag_dump(); });
    } catch (const std::exception&) {
      text.clear();
    }
    co_return ok(json(text));
  });
}

}  // namespace

void register_cloud_command_bodies(CommandTable& t) {
  add_app_state_commands(t);
  add_api_request_command(t);
  add_sign_in_commands(t);
  add_account_commands(t);
  add_ticket_commands(t);
}

}  // namespace talvenor::commands
