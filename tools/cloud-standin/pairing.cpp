#include "pairing.h"

#include <chrono>
#include <ctime>

namespace standin::pairing {
namespace {

using json = nlohmann::json;

constexpr std::string_view kCustomer = "/api/customer/v1";

std::string now_text() {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char buf[32];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Reply ok(json data) { return {200, json{{"data", std::move(data)}}.dump()}; }
Reply refuse(int status, const std::string& message) { return {status, json{{"message", message}}.dump()}; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `name` in the target's query, percent-decoded.
std::string query_value(const std::string& target, const std::string& name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string query = target.substr(q + 1);
  std::size_t at = 0;
  while (at <= query.size()) {
    const auto end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name && eq != std::string::npos) {
      std::string raw = pair.substr(eq + 1), out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() + 0 && hex_digit(raw[i + 1]) >= 0 && hex_digit(raw[i + 2]) >= 0) {
          out.push_back(static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2])));
          i += 2;
        } else {
          out.push_back(raw[i]);
        }
      }
      return out;
    }
    at = end + 1;
  }
  return {};
}

// Moves the rows `match` selects from `from` to `to`, stamped as removed now.
std::size_t move_rows(json& from, json& to, const std::function<bool(const json&)>& match) {
  std::size_t moved = 0;
  json kept = json::array();
  for (auto& row : from) {
    if (match(row)) {
      row["updated_at"] = now_text();
      to.push_back(row);
      ++moved;
    } else {
      kept.push_back(row);
    }
  }
  from = std::move(kept);
  return moved;
}

}  // namespace

void Pairings::reset() {
  hosts_.clear();
  members_ = json::object();
  next_pairing_ = 9001;
}

std::optional<Reply> Pairings::control(const std::string& path, const json& body) {
  if (path == "/__control/pairing") {
    if (!body.is_object() || !body.contains("device_uuid")) return refuse(400, "device_uuid required");
    Host& h = host(body["device_uuid"].get<std::string>());
    for (const char* key : {"commands", "pairings", "removed"}) {
      if (body.contains(key)) (std::string_view(key) == "commands" ? h.commands
                               : std::string_view(key) == "pairings" ? h.pairings
                                                                     : h.removed) = body[key];
    }
    if (body.contains("members")) {
      for (const auto& [uuid, m] : body["members"].items()) members_[uuid] = m;
    }
    return Reply{200, "{}"};
  }
  if (path == "/__control/pairing/state") {
    json hosts = json::object();
    for (const auto& [uuid, h] : hosts_) {
      hosts[uuid] = {{"commands", h.commands}, {"pairings", h.pairings}, {"removed", h.removed},
                     {"events", h.events},     {"name", h.name ? json(*h.name) : json(nullptr)}};
    }
    return Reply{200, json{{"hosts", hosts}, {"members", members_}}.dump()};
  }
  return std::nullopt;
}

std::optional<Reply> Pairings::route(const Request& r) {
  const std::string customer(kCustomer);
  if (!r.path.starts_with(customer + "/device/event") && !r.path.starts_with(customer + "/device/command") &&
      !r.path.starts_with(customer + "/device/pairing") && !r.path.starts_with(customer + "/device/manager/")) {
    return std::nullopt;
  }
  if (!r.user) return refuse(401, "unauthenticated");
  const json& body = r.body;

  if (r.method == "GET" && r.path == customer + "/device/command") {
    return ok({{"commands", host(query_value(r.target, "device_uuid")).commands}});
  }
  if (r.method == "GET" && r.path == customer + "/device/pairing") {
    Host& h = host(query_value(r.target, "device_uuid"));
    return ok({{"pairings", h.pairings}, {"removed", h.removed}});
  }
  if (r.method == "POST" && r.path == customer + "/device/pairing") {
    json classes = json::object();
    for (const auto& id : body.value("viewer_uuids", json::array())) {
      if (id.is_string()) classes[id.get<std::string>()] = members_.contains(id.get<std::string>()) ? "member" : "guest";
    }
    return ok({{"classes", classes}});
  }
  if (r.method == "PUT" && r.path.starts_with(customer + "/device/manager/device/")) {
    const std::string id = r.path.substr(customer.size() + 23);
    for (auto& [uuid, m] : members_.items()) {
      if (m.contains("db_id") && std::to_string(m["db_id"].get<std::uint64_t>()) == id) {
        m["name"] = body.value("name", "");
        return Reply{200, "{}"};
      }
    }
    return refuse(404, "device_not_found");
  }
  if (r.method == "POST" && r.path == customer + "/device/event") {
    if (!body.is_object() || !body.value("device_uuid", json()).is_string()) return refuse(422, "device_uuid");
    Host& h = host(body["device_uuid"].get<std::string>());
    h.events.push_back(body);
    const json payload = body.value("payload", json::object());
    switch (body.value("type_id", 0)) {
      case 1: {
        const std::string viewer = payload.value("viewer_uuid", "");
        if (!members_.contains(viewer)) return refuse(404, "viewer_not_in_account");
        const json& m = members_[viewer];
        // A pairing the host reports is one it made: the record starts
        // confirmed, as the host marks its own entry.
        json row{{"id", next_pairing_++},
                 {"status_id", 2},
                 {"fail_reason_id", nullptr},
                 {"viewer_device_id", m.value("db_id", 0)},
                 {"updated_at", now_text()},
                 {"viewer",
                  {{"device_uuid", viewer},
                   {"name", m.value("name", json())},
                   {"os", m.value("os", json())},
                   {"talvenor_id", m.value("talvenor_id", json())}}}};
        h.pairings.push_back(row);
        return ok({{"id", row["id"]}, {"viewer_device_id", row["viewer_device_id"]}});
      }
      case 2: {
        const auto id = payload.value("pairing_id", json());
        if (move_rows(h.pairings, h.removed, [&](const json& row) { return row["id"] == id; }) == 0) {
          return refuse(404, "pairing_not_found");
        }
        return Reply{200, "{}"};
      }
      case 3: {
        const std::string viewer = payload.value("device_uuid", "");
        auto of_viewer = [&](const json& row) { return row.contains("viewer") && row["viewer"].value("device_uuid", "") == viewer; };
        std::size_t moved = 0;
        for (auto& [uuid, other] : hosts_) moved += move_rows(other.pairings, other.removed, of_viewer);
        if (moved == 0) return refuse(404, "pairing_not_found");
        return Reply{200, "{}"};
      }
      case 4:
        h.name = payload.value("name", "");
        return Reply{200, "{}"};
      case 6: {
        for (auto& row : h.pairings) {
          if (row["id"] == payload.value("pairing_id", json())) {
            row["status_id"] = payload.value("status_id", json());
            row["fail_reason_id"] = payload.value("fail_reason_id", json());
            return Reply{200, "{}"};
          }
        }
        return refuse(404, "pairing_not_found");
      }
      case 7: {
        const json ids = payload.value("command_ids", json::array());
        json kept = json::array();
        for (const auto& c : h.commands) {
          bool acked = false;
          for (const auto& id : ids) acked = acked || c.value("id", json()) == id;
          if (!acked) kept.push_back(c);
        }
        h.commands = std::move(kept);
        return Reply{200, "{}"};
      }
      default:
        return Reply{200, "{}"};
    }
  }
  return std::nullopt;
}

}  // namespace standin::pairing
