#include "cloud/ticket.h"

#include "base/clock.h"
#include "base/fs_util.h"
#include "base/paths.h"
#include "app/app.h"
#include "app/os_release.h"
#include "app/relative_time.h"
#include "cloud/core.h"
#include "cloud/http.h"
#include "cloud/session.h"
#include "cloud/state_parts.h"
#include "host_session/server_state.h"
#include "settings/settings.h"
#include "talvenor/log/log.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <shared_mutex>

TLOG_TARGET("core::ticket");

namespace talvenor::cloud::ticket {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

std::filesystem::path records_path() { return base::config_dir() / "tickets.json"; }

std::vector<TicketRecord> read_file_records() {
  auto text = base::read_file(records_path());
  if (!text) return {};
  if (auto parsed = parse_records(*text)) return std::move(*parsed);
  // The guest tickets' tokens would be lost by the next write: keep the file.
  LOG_WARN("[Ticket] tickets.json okunamadi, kenara alindi");
  (void)base::move_aside_bad(records_path());
  return {};
}

void write_locked(const std::vector<TicketRecord>& records) {
  const auto held = state_parts();
  auto& cells = held->ticket;
  {
    std::unique_lock lock(cells.records_mutex);
    cells.records = records;
  }
  if (!base::ensure_private_dir(base::config_dir())) return;
  (void)base::write_file_atomic(records_path(), serialize_records(records));
}

// A read-modify-write of the records, whole under the write lock so that a
// submit, a list and a visit at the same moment keep each other's changes.
template <class F>
void modify_records(F&& change) {
  const auto held = state_parts();
  auto& cells = held->ticket;
  std::lock_guard lock(cells.write_lock);
  auto records = load_records();
  if (change(records)) write_locked(records);
}

std::optional<std::uint64_t> id_of(const json& item) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find("id");
  if (it == item.end()) return std::nullopt;
  return unsigned_of(*it);
}

bool same_id(const json& item, std::uint64_t id) { return id_of(item) == id; }

std::int64_t ts_member(const json& item, const char* key) {
  if (!item.is_object()) return 0;
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return 0;
  return parse_ts(it->get<std::string>()).value_or(0);
}

std::int64_t activity(const json& item) {
  return std::max<std::int64_t>({ts_member(item, "last_message_at"), ts_member(item, "created_at"), 0});
}

std::uint32_t count_unread(const json& items) {
  std::uint32_t n = 0;
  for (const json& i : items) {
    if (i.is_object() && i.value("unread", json()) == json(true)) ++n;
  }
  return n;
}

// Days since 1970-01-01 of a civil date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::int64_t now_ms() { return static_cast<std::int64_t>(base::now_ms()); }

}  // namespace

std::string serialize_records(const std::vector<TicketRecord>& records) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const TicketRecord& r : records) {
    nlohmann::ordered_json o;
    o["id"] = r.id;
    o["token"] = r.token ? nlohmann::ordered_json(*r.token) : nlohmann::ordered_json(nullptr);
    o["categoryKey"] = r.category_key ? nlohmann::ordered_json(*r.category_key) : nlohmann::ordered_json(nullptr);
    o["createdAtMs"] = r.created_at_ms;
    o["lastSeenAtMs"] = r.last_seen_at_ms;
    list.push_back(std::move(o));
  }
  return list.dump();
}

std::optional<std::vector<TicketRecord>> parse_records(std::string_view text) {
  auto doc = json::parse(text, nullptr, false);
  if (!doc.is_array()) return std::nullopt;
  std::vector<TicketRecord> out;
  for (const json& o : doc) {
    if (!o.is_object()) return std::nullopt;
    TicketRecord r;
    auto id = id_of(o);
    if (!id) return std::nullopt;
    r.id = *id;
    using Text = std::pair<const char*, std::optional<std::string>*>;
    for (auto [key, slot] : {Text{"token", &r.token}, Text{"categoryKey", &r.category_key}}) {
      auto it = o.find(key);
      if (it == o.end() || it->is_null()) continue;
      if (!it->is_string()) return std::nullopt;
      *slot = it->get<std::string>();
    }
    using Number = std::pair<const char*, std::uint64_t*>;
    for (auto [key, slot] : {Number{"createdAtMs", &r.created_at_ms}, Number{"lastSeenAtMs", &r.last_seen_at_ms}}) {
      auto it = o.find(key);
      if (it == o.end()) continue;
      auto n = unsigned_of(*it);
      if (!n) return std::nullopt;
      *slot = *n;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<TicketRecord> load_records() {
  const auto held = state_parts();
  auto& cells = held->ticket;
  {
    std::shared_lock lock(cells.records_mutex);
    if (cells.records) return *cells.records;
  }
  auto read = read_file_records();
  std::unique_lock lock(cells.records_mutex);
  if (!cells.records) cells.records = std::move(read);
  return *cells.records;
}

void persist_records(const std::vector<TicketRecord>& records) {
  const auto held = state_parts();
  auto& cells = held->ticket;
  std::lock_guard lock(cells.write_lock);
  write_locked(records);
}

std::optional<std::pair<std::string, std::string>> token_header_of(std::uint64_t id) {
  for (const TicketRecord& r : load_records()) {
    if (r.id != id) continue;
    if (!r.token) return std::nullopt;
    return std::pair<std::string, std::string>{"X-Ticket-Token", *r.token};
  }
  return std::nullopt;
}

std::uint32_t unread() { return state_parts()->ticket.unread.load(); }

void publish_items(json items) {
  const auto held = state_parts();
  auto& cells = held->ticket;
  const std::uint32_t n = count_unread(items);
  cells.unread = n;
  {
    std::unique_lock lock(cells.items_mutex);
    cells.items = std::move(items);
  }
  app::emit("ticket:badge", json{{"unread", n}});
}

void mark_seen(std::uint64_t id, std::int64_t t) {
  const auto held = state_parts();
  auto& cells = held->ticket;
  const std::int64_t now = now_ms();
  const std::uint64_t seen = static_cast<std::uint64_t>(std::max<std::int64_t>({now, t, 0}));
  modify_records([&](std::vector<TicketRecord>& records) {
    auto it = std::find_if(records.begin(), records.end(), [&](const TicketRecord& r) { return r.id == id; });
    if (it != records.end()) {
      it->last_seen_at_ms = seen;
    } else {
      records.push_back(TicketRecord{id, std::nullopt, std::nullopt, 0, seen});
    }
    return true;
  });
  json items;
  {
    std::shared_lock lock(cells.items_mutex);
    items = cells.items;
  }
  for (json& i : items) {
    if (same_id(i, id)) i["unread"] = false;
  }
  publish_items(std::move(items));
}

void on_reply_signal(std::uint64_t id) {
  const auto held = state_parts();
  auto& cells = held->ticket;
  json items;
  {
    std::shared_lock lock(cells.items_mutex);
    items = cells.items;
  }
  std::optional<std::string> summary;
  for (json& i : items) {
    if (!same_id(i, id)) continue;
    i["unread"] = true;
    auto s = i.find("summary");
    summary = s != i.end() && s->is_string() ? std::optional(s->get<std::string>()) : std::nullopt;
  }
  const std::uint32_t n = std::max<std::uint32_t>(count_unread(items), 1);
  cells.unread = n;
  {
    std::unique_lock lock(cells.items_mutex);
    cells.items = std::move(items);
  }
  app::emit("ticket:badge", json{{"unread", n}});
  app::emit("ticket:replied", json{{"ticket_id", id}});
  std::function<void(std::uint64_t)> on_reply;
  {
    std::lock_guard lock(cells.hook_mutex);
    on_reply = cells.on_reply;
  }
  if (on_reply) on_reply(id);
  LOG_INFO("[Ticket] destek yaniti geldi: ticket={} ozet={}", id, summary ? "var" : "yok");
}

void set_reply_hook(std::function<void(std::uint64_t id)> hook) {
  const auto held = state_parts();
  auto& cells = held->ticket;
  std::lock_guard lock(cells.hook_mutex);
  cells.on_reply = std::move(hook);
}

void open_from_notification(std::uint64_t id) {
  if (auto app = app::handle()) app->reveal_main();
  app::emit("ticket:open", json{{"ticket_id", id}});
}

json network_err() { return json{{"code", "network"}}; }

json err_of(const json& body) {
  if (body.is_object() && body.value("message", json()).is_string()) return json{{"code", body["message"]}};
  return json{{"code", "generic"}};
}

json merge_lists(const json& first, const json& second) {
  std::vector<json> out;
  for (const json* list : {&first, &second}) {
    if (!list->is_array()) continue;
    for (const json& item : *list) {
      auto id = id_of(item);
      auto at = id ? std::find_if(out.begin(), out.end(), [&](const json& o) { return id_of(o) == id; }) : out.end();
      if (at != out.end()) {
        *at = item;
      } else {
        out.push_back(item);
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) { return activity(a) > activity(b); });
  return json(out);
}

std::optional<std::int64_t> parse_ts(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  const std::int64_t base =
      (days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se);
  const char sep = s[10];
  if (sep == ' ' && s.size() == 19) return (base - 10800) * 1000;  // local time at UTC+03:00
  if (sep != 'T' && sep != 't') return std::nullopt;
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (n < 3) millis = millis * 10 + (s[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return std::nullopt;
    for (; n < 3; ++n) millis *= 10;
  }
  if (at >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[at] == '+' ? 1 : -1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  return (base - offset) * 1000 + millis;
}

asio::awaitable<Outcome> categories() {
  auto r = co_await http::get("/ticket/category", true);
  if (!r) co_return std::unexpected(network_err());
  auto data = http::data_of(*r);
  if (!data) co_return std::unexpected(err_of(r->body));
  co_return json{{"categories", data->is_object() ? data->value("categories", json()) : json()}};
}

asio::awaitable<Outcome> submit(std::string category_key, json form_data, std::optional<std::string> email,
                                bool include_diag) {
  auto state = server_state();
  const std::string device_id = state ? state->identity().device_id : "";
  json diag = include_diag ? json(diag_dump()) : json(nullptr);
  std::optional<std::string> rid = state ? state->talvenor_id() : std::nullopt;
  auto doc = settings::load_settings();
  json meta{{"app_version", app::version()},
            {"locale", settings::resolve_language_value(doc ? doc->language : "auto")},
            {"os", "Linux"},
            {"os_version", app::os_version_string()},
            {"platform", "linux"},
            {"talvenor_id", rid ? json(*rid) : json(nullptr)}};
  json body{{"category_key", category_key},
            {"device_uuid", device_id},
            {"diag_log", diag},
            {"email", email ? json(*email) : json(nullptr)},
            {"form_data", form_data},
            {"meta", meta}};
  auto r = co_await http::post("/ticket", body, true);
  if (!r) co_return std::unexpected(network_err());
  const bool created = r->status == 201 && r->body.is_object() && r->body.value("status", json()) == json(true);
  if (!created) co_return std::unexpected(err_of(r->body));
  const json data = r->body.value("data", json());
  const std::uint64_t id = id_of(data).value_or(0);
  if (data.is_object() && data.value("access_token", json()).is_string()) {
    const std::string token = data["access_token"].get<std::string>();
    const std::uint64_t now = base::now_ms();
    modify_records([&](std::vector<TicketRecord>& records) {
      std::erase_if(records, [&](const TicketRecord& rec) { return rec.id == id; });
      records.insert(records.begin(), TicketRecord{id, token, category_key, now, now});
      return true;
    });
  }
  co_return json{{"id", id}};
}

asio::awaitable<Outcome> list() {
  auto records = load_records();
  json account = json::array();
  if (session::user_id()) {
    auto r = co_await http::get("/ticket", true);
    if (!r) co_return std::unexpected(network_err());
    auto data = http::data_of(*r);
    if (!data) co_return std::unexpected(err_of(r->body));
    if (data->is_object() && data->value("tickets", json()).is_array()) account = (*data)["tickets"];
  }
  json sync_items = json::array();
  for (const TicketRecord& rec : records) {
    if (rec.token) sync_items.push_back(json{{"id", rec.id}, {"token", *rec.token}});
  }
  json synced = json::array();
  if (!sync_items.empty()) {
    json sync_body = json::object();
    sync_body["items"] = sync_items;
    auto r = co_await http::post("/ticket/sync", std::move(sync_body), true);
    if (!r) co_return std::unexpected(network_err());
    auto data = http::data_of(*r);
    if (!data) co_return std::unexpected(err_of(r->body));
    if (data->is_object() && data->value("tickets", json()).is_array()) synced = (*data)["tickets"];
  }
  if (!account.empty()) {
    modify_records([&](std::vector<TicketRecord>& recs) {
      bool changed = false;
      for (TicketRecord& rec : recs) {
        if (!rec.token) continue;
        const bool owned = std::any_of(account.begin(), account.end(), [&](const json& i) { return same_id(i, rec.id); });
        if (!owned) continue;
        rec.token.reset();
        rec.category_key.reset();
        changed = true;
      }
      return changed;
    });
  }
  json merged = merge_lists(account, synced);
  records = load_records();
  const std::int64_t now = now_ms();
  for (json& item : merged) {
    if (!item.is_object()) continue;
    const std::int64_t admin = ts_member(item, "last_admin_message_at");
    std::uint64_t seen = 0;
    if (auto id = id_of(item)) {
      auto it = std::find_if(records.begin(), records.end(), [&](const TicketRecord& r) { return r.id == *id; });
      if (it != records.end()) seen = it->last_seen_at_ms;
    }
    item["unread"] = admin > 0 && static_cast<std::int64_t>(seen) < admin;
    item["time_key"] = app::format_timestamp(static_cast<std::uint64_t>(activity(item)),
                                                      static_cast<std::uint64_t>(now));
  }
  const std::uint32_t n = count_unread(merged);
  publish_items(merged);
  co_return json{{"tickets", merged}, {"unread", n}};
}

asio::awaitable<Outcome> detail(std::uint64_t id) {
  auto r = co_await http::request_with_header("GET", "/ticket/" + std::to_string(id), std::nullopt, true,
                                              std::nullopt, token_header_of(id));
  if (!r) co_return std::unexpected(network_err());
  auto data = http::data_of(*r);
  if (!data) co_return std::unexpected(err_of(r->body));
  json t = data->is_object() ? data->value("ticket", json()) : json();
  std::int64_t at = ts_member(t, "last_message_at");
  mark_seen(id, std::max<std::int64_t>(at, 0));
  co_return json{{"ticket", t}};
}

asio::awaitable<Outcome> reply(std::uint64_t id, std::string message) {
  json body = json::object();
  body["message"] = message;
  auto r = co_await http::request_with_header("POST", "/ticket/" + std::to_string(id) + "/reply", std::move(body), true,
                                              std::nullopt, token_header_of(id));
  if (!r) co_return std::unexpected(network_err());
  // Any 2xx stored the reply: refusing a 201 would make the user send it again.
  if (r->status < 200 || r->status > 299) co_return std::unexpected(err_of(r->body));
  mark_seen(id, now_ms());
  co_return r->body.is_object() ? r->body.value("data", json()) : json();
}

}  // namespace talvenor::cloud::ticket
