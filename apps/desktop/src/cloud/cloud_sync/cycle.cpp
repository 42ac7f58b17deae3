// One sync cycle: the cloud's commands for this host, its pairing rows, and
// what this host still owes the cloud (tombstones, reports, the outbox).
// g++ 12 takes the sized delete of a coroutine frame for a mismatched one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cloud/cloud_sync/state.h"

#include "base/paths.h"
#include "base/percent.h"
#include "base/utf8.h"
#include "app/app.h"
#include "cloud/core.h"
#include "host_session/server_state.h"
#include "lan/dns_sd.h"
#include "settings/settings.h"
#include "talvenor/log/log.h"

#include <algorithm>
#include <cctype>
#include <set>

TLOG_TARGET("cloud_sync");

namespace talvenor::cloud::cloud_sync {

namespace asio = boost::asio;
using nlohmann::json;
using devices::PairedDevice;
using devices::PairingOrigin;

namespace {

std::optional<std::string> opt_text(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

template <class T>
bool read_uint(const json& o, const char* key, bool required, std::optional<T>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return !required;
  auto v = cloud::unsigned_of(*it);
  if (!v || *v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(*v);
  return true;
}

std::optional<SyncRow> row_of(const json& o) {
  if (!o.is_object()) return std::nullopt;
  std::optional<std::uint64_t> id, viewer_device_id;
  std::optional<std::uint8_t> status;
  SyncRow r;
  if (!read_uint(o, "id", true, id) || !read_uint(o, "status_id", true, status) ||
      !read_uint(o, "fail_reason_id", false, r.fail_reason_id) ||
      !read_uint(o, "viewer_device_id", true, viewer_device_id)) {
    return std::nullopt;
  }
  r.id = *id;
  r.status_id = *status;
  r.viewer_device_id = *viewer_device_id;
  if (auto u = o.find("updated_at"); u != o.end() && !u->is_null()) {
    if (!u->is_string()) return std::nullopt;
    r.updated_at = u->get<std::string>();
  }
  if (auto v = o.find("viewer"); v != o.end() && !v->is_null()) {
    if (!v->is_object()) return std::nullopt;
    SyncDevice d;
    for (auto [key, slot] : {std::pair{"device_uuid", &d.device_uuid}, std::pair{"name", &d.name},
                             std::pair{"os", &d.os}, std::pair{"talvenor_id", &d.talvenor_id}}) {
      auto it = v->find(key);
      if (it == v->end() || it->is_null()) continue;
      if (!it->is_string()) return std::nullopt;
      *slot = it->get<std::string>();
    }
    r.viewer = std::move(d);
  }
  return r;
}

struct RemoteCommand {
  std::uint64_t id = 0;
  std::uint8_t command = 0;
  json payload;
  std::optional<std::string> issued_at;
};

std::vector<RemoteCommand> commands_of(const json& body) {
  std::vector<RemoteCommand> out;
  if (!body.is_object()) return out;
  auto data = body.find("data");
  if (data == body.end() || !data->is_object()) return out;
  auto list = data->find("commands");
  if (list == data->end() || !list->is_array()) return out;
  for (const auto& c : *list) {
    if (!c.is_object()) return {};
    std::optional<std::uint64_t> id;
    std::optional<std::uint8_t> command;
    if (!read_uint(c, "id", true, id) || !read_uint(c, "command", true, command)) return {};
    RemoteCommand rc{*id, *command, c.value("payload", json()), std::nullopt};
    if (auto at = c.find("issued_at"); at != c.end() && !at->is_null()) {
      if (!at->is_string()) return {};
      rc.issued_at = at->get<std::string>();
    }
    out.push_back(std::move(rc));
  }
  return out;
}

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

std::uint64_t ms_or_zero(const std::optional<std::string>& text) {
  if (!text) return 0;
  return rfc3339_ms(*text).value_or(0);
}

asio::awaitable<void> remote_rename(const detail::Held& s, const std::string& name) {
  auto state = detail::server(*s);
  auto changed = settings::update_settings([&](settings::AppSettings& doc) {
    const bool differs = doc.device_name != name;
    doc.device_name = name;
    return std::pair{differs, doc.discovery_enabled};
  });
  const bool name_changed = changed && changed->first;
  const bool discovery = changed && changed->second;
  if (state) {
    state->set_device_name(name);
    if (discovery) {
      Reannounce reannounce;
      {
        std::lock_guard lock(s->hooks_mutex);
        reannounce = s->reannounce;
      }
      if (reannounce) {
        reannounce(name);
      } else {
        lan::dns_sd::process_slot()->register_and_store(name, state->ws_port(), state->identity().device_id);
      }
    }
  }
  if (name_changed) {
    LOG_INFO("[CloudSync] uzaktan rename uygulandi: {}", name);
    detail::emit_event(*s, "device_renamed", json{{"name", name}});
    app::detach(detail::notify_name_updated(s, name));
  }
  co_return;
}

asio::awaitable<void> run_commands(const detail::Held& s, const Snapshot& snap, const json& body) {
  std::vector<std::uint64_t> handled;
  for (const auto& c : commands_of(body)) {
    if (c.command == 1) {
      auto viewer = c.payload.is_object() ? opt_text(c.payload, "viewer_uuid") : std::nullopt;
      if (viewer) {
        const std::uint64_t at = ms_or_zero(c.issued_at);
        if (detail::ledger(*s)->apply_remote_remove(*viewer, at)) {
          LOG_INFO("[CloudSync] uzaktan kaldirma uygulandi: {}", *viewer);
          if (auto state = detail::server(*s)) state->kill_device(*viewer);
          detail::notify_devices_changed(*s);
        }
      }
      handled.push_back(c.id);
    } else if (c.command == 2) {
      auto name = c.payload.is_object() ? opt_text(c.payload, "name") : std::nullopt;
      if (name && !trimmed(*name).empty()) co_await remote_rename(s, trimmed(*name));
      handled.push_back(c.id);
    }
  }
  if (handled.empty()) co_return;
  json ids = json::object();
  ids["command_ids"] = handled;
  auto ack = co_await post_event(7, std::move(ids), snap.token, snap.device_id);
  if (!ack) LOG_WARN("[CloudSync] komut ACK olayi gonderilemedi: {}", ack.error().describe());
}

asio::awaitable<void> flush_tombstones(const detail::Held& s, const Snapshot& snap,
                                       const std::map<std::string, std::uint64_t>& pairing_ids) {
  struct Notice {
    std::string device_id;
    std::optional<std::uint64_t> pairing_id;
    bool remove_all = false;
  };
  std::vector<Notice> notices;
  for (const auto& d : detail::ledger(*s)->load()) {
    if (!d.delete_pending) continue;
    Notice n{d.device_id, d.pairing_id, d.remove_all};
    if (!n.pairing_id) {
      if (auto it = pairing_ids.find(d.device_id); it != pairing_ids.end()) n.pairing_id = it->second;
    }
    notices.push_back(std::move(n));
  }
  std::vector<std::string> closed;
  for (const auto& n : notices) {
    std::optional<ApiResult> r;
    if (n.remove_all) {
      json payload = json::object();
      payload["device_uuid"] = n.device_id;
      r = co_await post_event(3, std::move(payload), snap.token, snap.device_id);
    } else if (n.pairing_id) {
      json payload = json::object();
      payload["pairing_id"] = *n.pairing_id;
      r = co_await post_event(2, std::move(payload), snap.token, snap.device_id);
    }
    if (!r || *r || r->error().status() == 404) {
      closed.push_back(n.device_id);
    } else {
      LOG_WARN("[CloudSync] tombstone bildirimi bekliyor ({}): {}", n.device_id, r->error().describe());
    }
  }
  if (closed.empty()) co_return;
  const std::set<std::string> ids(closed.begin(), closed.end());
  detail::ledger(*s)->with_ledger([&](std::vector<PairedDevice>& list) {
    std::erase_if(list, [&](const PairedDevice& d) { return d.delete_pending && ids.contains(d.device_id); });
  });
  LOG_INFO("[CloudSync] {} tombstone bulut onayiyla kapandi", closed.size());
  detail::notify_devices_changed(*s);
}

asio::awaitable<void> send_report(const detail::Held& s, const Snapshot& snap) {
  json devices = json::array();
  for (const auto& d : detail::ledger(*s)->load()) {
    if (!d.live() || d.origin != PairingOrigin::Pin || d.account_id == snap.account) continue;
    nlohmann::ordered_json item;
    item["name"] = std::string(base::first_chars(d.device_name, 128));
    item["os"] = report_os(d.os);
    item["type"] = "MOBILE";
    item["uuid"] = d.device_id;
    devices.push_back(json::parse(item.dump()));
  }
  json report = json::object();
  report["devices"] = std::move(devices);
  auto r = co_await post_event(5, std::move(report), snap.token, snap.device_id);
  if (!r) LOG_WARN("[CloudSync] rapor gonderilemedi: {}", r.error().describe());
}

void migrate_rename_marker(State::Parts& s) {
  const auto marker = base::config_dir() / "rename.pending";
  std::error_code ec;
  if (!std::filesystem::exists(marker, ec)) return;
  auto state = detail::server(s);
  if (!state) return;
  const std::string name = state->device_name();
  if (blank(name)) return;
  detail::outbox_set(s, 4, json{{"name", name}});
  std::filesystem::remove(marker, ec);
  LOG_INFO("[CloudSync] eski rename.pending outbox'a tasindi: {}", name);
}

asio::awaitable<void> flush_outbox(const detail::Held& s, const Snapshot& snap) {
  for (const auto& e : detail::outbox_entries(*s)) {
    auto r = co_await post_event(e.kind, e.payload, snap.token, snap.device_id);
    if (r) {
      LOG_INFO("[CloudSync] bekleyen olay teslim edildi (tip {})", e.kind);
      detail::outbox_clear_if(*s, e.kind, e.seq);
    } else {
      LOG_WARN("[CloudSync] bekleyen olay gonderilemedi (tip {}): {}", e.kind, r.error().describe());
    }
  }
}

}  // namespace

std::optional<std::uint64_t> rfc3339_ms(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2),
       second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || s.size() < 20 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::int64_t millis = 0;
  if (s[i] == '.') {
    ++i;
    int scale = 100;
    const std::size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      millis += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset_min = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
    offset_min = (*oh * 60 + *om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Days from the civil date (proleptic Gregorian).
  const int y = *year - (*month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned mp = static_cast<unsigned>((*month + 9) % 12);
  const unsigned doy = (153 * mp + 2) / 5 + static_cast<unsigned>(*day) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
  const std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_min * 60;
  const std::int64_t ms = secs * 1000 + millis;
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string report_os(const std::optional<std::string>& os) {
  if (!os) return "ANDROID";
  std::string lower = *os;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "windows") return "WINDOWS";
  if (lower == "macos") return "MACOS";
  if (lower == "linux") return "LINUX";
  if (lower == "ios") return "IOS";
  return "ANDROID";
}

ParsedRows parse_rows(const json& body, std::string_view key) {
  ParsedRows out;
  if (!body.is_object()) return out;
  auto data = body.find("data");
  if (data == body.end() || !data->is_object()) return out;
  auto list = data->find(std::string(key));
  if (list == data->end() || !list->is_array()) return out;
  out.present = true;
  for (const auto& element : *list) {
    if (auto row = row_of(element)) {
      out.rows.push_back(std::move(*row));
    } else {
      ++out.skipped;
    }
  }
  return out;
}

SyncApply apply_sync_rows(std::uint64_t account, const std::vector<SyncRow>& pairings,
                          const std::vector<SyncRow>& removed, bool drop_unseen) {
  return detail::apply_sync_rows(*detail::parts(), account, pairings, removed, drop_unseen);
}

asio::awaitable<void> run_sync_cycle() { return detail::run_sync_cycle(detail::parts()); }

namespace detail {

SyncApply apply_sync_rows(State::Parts& s, std::uint64_t account, const std::vector<SyncRow>& pairings,
                          const std::vector<SyncRow>& removed, bool drop_unseen) {
  SyncApply out;
  const auto current = current_account(s);
  ledger(s)->with_ledger([&](std::vector<PairedDevice>& list) {
    std::set<std::string> seen;
    auto first_live = [&](const std::string& id) {
      return std::ranges::find_if(list, [&](const PairedDevice& d) { return d.device_id == id && d.live(); });
    };
    for (const auto& row : removed) {
      if (!row.viewer || !row.viewer->device_uuid) continue;
      const std::string& id = *row.viewer->device_uuid;
      seen.insert(id);
      const std::uint64_t removed_at = ms_or_zero(row.updated_at);
      if (auto it = first_live(id); it != list.end()) {
        if (it->paired_at > removed_at) {
          if (it->origin == PairingOrigin::Pin && it->token) out.re_report.push_back(id);
        } else {
          const bool had_slot = it->token && (it->origin == PairingOrigin::Pin ||
                                              (current && it->account_id == current));
          list.erase(it);
          out.changed = true;
          if (had_slot) out.slot_opened = true;
        }
      }
      const auto tombstones = std::erase_if(list, [&](const PairedDevice& d) { return d.device_id == id && d.delete_pending; });
      if (tombstones > 0) out.changed = true;
    }
    for (const auto& row : pairings) {
      if (!row.viewer || !row.viewer->device_uuid) continue;
      const std::string& id = *row.viewer->device_uuid;
      seen.insert(id);
      out.pairing_ids[id] = row.id;
      if (std::ranges::any_of(list, [&](const PairedDevice& d) { return d.device_id == id && d.delete_pending; })) {
        continue;
      }
      const auto& name = row.viewer->name;
      auto it = std::ranges::find_if(list, [&](const PairedDevice& d) { return d.device_id == id; });
      if (it != list.end()) {
        const bool same = it->pairing_id == row.id && it->status_id == row.status_id &&
                          it->fail_reason_id == row.fail_reason_id && it->account_id == account &&
                          it->device_db_id == row.viewer_device_id &&
                          (!row.viewer->talvenor_id || it->talvenor_id == row.viewer->talvenor_id) &&
                          (!name || blank(*name) || *name == it->device_name);
        if (same) continue;
        it->pairing_id = row.id;
        it->status_id = row.status_id;
        it->fail_reason_id = row.fail_reason_id;
        it->account_id = account;
        it->device_db_id = row.viewer_device_id;
        if (row.viewer->talvenor_id) it->talvenor_id = row.viewer->talvenor_id;
        if (name && !blank(*name)) it->device_name = *name;
        out.changed = true;
        continue;
      }
      PairedDevice d;
      d.device_id = id;
      d.device_name = name ? *name : "Cihaz";
      if (row.viewer->os) {
        std::string lower = *row.viewer->os;
        std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        d.os = std::move(lower);
      }
      d.origin = PairingOrigin::Cloud;
      d.account_id = account;
      d.pairing_id = row.id;
      d.device_db_id = row.viewer_device_id;
      d.talvenor_id = row.viewer->talvenor_id;
      d.status_id = row.status_id;
      d.fail_reason_id = row.fail_reason_id;
      list.push_back(std::move(d));
      out.changed = true;
    }
    if (drop_unseen) {
      const auto dropped = std::erase_if(list, [&](const PairedDevice& d) {
        return d.live() && d.origin == PairingOrigin::Cloud && d.account_id == account && !seen.contains(d.device_id);
      });
      if (dropped > 0) out.changed = true;
    }
  });
  return out;
}

asio::awaitable<void> run_sync_cycle(Held s) {
  auto snap = snapshot(*s);
  if (!snap) co_return;
  {
    std::lock_guard lock(s->status_mutex);
    s->status.last_attempt_at = now_ms(*s);
  }
  // Percent-encoded: device.json is a file a person can edit.
  const std::string query = "?device_uuid=" + base::percent_encode(snap->device_id);
  auto commands = co_await api_request("GET", "/device/command" + query, std::nullopt, snap->token);
  if (!commands) {
    record_failure(*s, commands.error());
    co_return;
  }
  co_await run_commands(s, *snap, *commands);

  auto pairings = co_await api_request("GET", "/device/pairing" + query, std::nullopt, snap->token);
  if (!pairings) {
    record_failure(*s, pairings.error());
    co_return;
  }
  const auto rows = parse_rows(*pairings, "pairings");
  const auto removed = parse_rows(*pairings, "removed");
  if (rows.skipped + removed.skipped > 0) {
    LOG_WARN("[CloudSync] {} eslesme satiri okunamadi, atlandi", rows.skipped + removed.skipped);
  }
  // Dropping what the cloud no longer lists needs the whole list.
  const bool whole = rows.present && rows.skipped == 0 && removed.skipped == 0;
  const auto applied = apply_sync_rows(*s, snap->account, rows.rows, removed.rows, whole);
  if (applied.changed) notify_devices_changed(*s);
  if (applied.slot_opened) {
    if (auto state = server(*s)) {
      if (auto host = state->talvenor_id()) {
        state->send_signaling(host_session::UserBroadcast{"slotOpened", json{{"hostId", *host}}});
      }
    }
  }
  for (const auto& id : applied.re_report) co_await report_paired(s, id);
  co_await flush_tombstones(s, *snap, applied.pairing_ids);
  co_await send_report(s, *snap);
  migrate_rename_marker(*s);
  co_await flush_outbox(s, *snap);
  {
    std::lock_guard lock(s->status_mutex);
    auto& st = s->status;
    st.last_sync_at = now_ms(*s);
    st.last_success = true;
    st.last_error.reset();
  }
  notify_sync_status(*s);
}

}  // namespace detail

}  // namespace talvenor::cloud::cloud_sync
