// What crosses the signaling connection: every incoming frame read strictly
// into one flat record, and the outgoing messages written compactly with
// their keys in ascending order.
#pragma once

#include "wire/capabilities.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::signaling {

struct SignalingMsg {
  std::string type;
  std::optional<bool> success;
  std::optional<std::string> error;
  std::optional<std::string> sdp;
  std::optional<std::string> candidate;
  std::optional<std::string> from_device_id;
  std::optional<std::string> from_name;
  std::optional<std::string> from_device_uuid;
  std::optional<std::string> from_device_type;
  std::optional<std::string> from_os;
  std::optional<std::string> platform;
  std::optional<wire::WireCapabilities> capabilities;
  std::optional<bool> accepted;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
  std::optional<std::string> device_type;
  std::optional<std::string> os;
  std::optional<std::string> state;
  std::optional<bool> online;
  std::optional<std::vector<nlohmann::ordered_json>> online_devices;
  std::optional<bool> registered;
  std::optional<std::uint64_t> seq;
  std::optional<std::vector<std::string>> kinds;
  std::optional<std::string> from_role;
  std::optional<std::string> talvenor_hash;
  std::optional<std::string> peer_hash;
  std::optional<std::vector<nlohmann::ordered_json>> results;
  std::optional<std::uint64_t> from_user_id;
  std::optional<std::string> req_nonce;
  std::optional<std::uint64_t> user_id;
  std::optional<std::string> device_uuid;
  std::optional<std::uint64_t> ticket_id;
};

// Missing "type", a key given twice, a value of the wrong type (null counts
// as absent) or text that is not JSON: the reader's error.
std::expected<SignalingMsg, std::string> parse_message(std::string_view text);

struct OnlineStatusResult {
  std::string device_id;
  bool online = false;
  std::optional<std::string> device_name;
  std::optional<std::string> device_type;
  std::optional<std::string> os;
  std::optional<nlohmann::ordered_json> battery;
  // deviceId, online, deviceName, deviceType, os, battery; absent as null.
  nlohmann::ordered_json to_json() const;
};
// Elements that do not read are dropped; the order is kept.
std::vector<OnlineStatusResult> read_results(const std::vector<nlohmann::ordered_json>& values);

struct CheckOnlineQuery {
  std::string device_id;
  std::string hash;
};
// A page's list: every element an object with the text keys deviceId and hash.
std::expected<std::vector<CheckOnlineQuery>, std::string> read_queries(const nlohmann::json& value);

struct Battery {
  std::uint32_t percent = 0;
  bool charging = false;
  friend bool operator==(const Battery&, const Battery&) = default;
};

// The reqNonce of a connect: Unix nanoseconds in lower-case hex, "0" before 1970.
std::string nonce_from_unix_nanos(std::int64_t nanos);

namespace out {
std::string write(const nlohmann::json& object);
std::string auth(const std::string& token);
std::string register_device(const std::string& device_id, const std::string& device_name);
std::string status_update(const std::optional<Battery>& battery);
std::string echo();
std::string local_connection_update(std::uint32_t count, const std::vector<std::string>& devices);
std::string update_name(const std::string& name);
std::string user_broadcast(const std::string& event, const nlohmann::json& data);
std::string check_online(const std::vector<CheckOnlineQuery>& queries);
std::string connect(const std::string& target, const std::string& nonce, const std::vector<std::string>& kinds,
                    const std::optional<wire::WireCapabilities>& capabilities);
std::string viewer_cancel(const std::string& target, const std::optional<std::string>& nonce);
std::string host_cancel(const std::string& target);
std::string connect_status(const std::string& target, const std::string& state);
std::string connect_response(const std::string& requester, bool accepted, const std::optional<std::string>& error);
std::string offer(const std::string& target, const std::string& sdp);
std::string answer(const std::string& target, const std::string& sdp);
std::string ice(const std::string& target, const std::string& candidate);
}  // namespace out

}  // namespace talvenor::signaling
