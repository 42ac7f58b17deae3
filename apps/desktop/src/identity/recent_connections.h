// The recent connections (recent_connections.json): per remote device the
// last connections in both directions, the name the user gave it, and the
// permissions that decide how its connections are accepted on this host.
// At most 30 entries, newest first. Every operation reads the file again
// under one process-wide lock and writes it through ".tmp".
#pragma once

#include "base/installed.h"
#include "devices/accept_policy.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::identity::recent_connections {

inline constexpr std::size_t kMaxEntries = 30;

struct DevicePermissions {
  bool allow_all = false;
  talvenor::devices::accept_policy::GeneralAcceptMode general = talvenor::devices::accept_policy::GeneralAcceptMode::SameAccount;
  talvenor::devices::accept_policy::KindPermission vpn = talvenor::devices::accept_policy::KindPermission::Ask;
  bool vpn_internet = false;

  friend bool operator==(const DevicePermissions&, const DevicePermissions&) = default;
};

enum class Direction : std::uint8_t { Outgoing, Incoming };

struct RecentConnection {
  std::string talvenor_id;
  std::string device_name;
  std::string device_type;
  std::optional<std::string> os;
  std::optional<std::string> talvenor_hash;
  std::uint64_t last_connected = 0;  // unix ms
  std::uint32_t connection_count = 0;
  DevicePermissions permissions;
  std::optional<Direction> last_direction;
  std::optional<std::string> custom_name;

  friend bool operator==(const RecentConnection&, const RecentConnection&) = default;
};

// Keys in the file's order, nulls written.
nlohmann::ordered_json to_json(const DevicePermissions& p);
nlohmann::ordered_json to_json(const RecentConnection& c);
// The file's text: a two-space pretty array.
std::string serialize(const std::vector<RecentConnection>& list);

// The page's and the file's permission object: each key may be missing (its
// default), other keys are ignored; a wrong type or an unknown enum text is
// an error.
std::expected<DevicePermissions, std::string> read_permissions(const nlohmann::json& object);

struct ParsedList {
  std::vector<RecentConnection> entries;
  // Entries that did not read (a repeated key, a missing or mistyped field).
  std::size_t skipped = 0;
};
// None when the text is not a JSON array.
std::optional<ParsedList> parse(std::string_view text);

// The list as stored; empty when missing or unreadable.
std::vector<RecentConnection> load();
// The entry's permissions, or the defaults.
DevicePermissions permissions(std::string_view talvenor_id);
// Records one connection (count: one more), moving the entry to the front.
void upsert(const std::string& talvenor_id, const std::string& device_name, const std::string& device_type,
            const std::optional<std::string>& os, const std::optional<std::string>& talvenor_hash, bool count,
            Direction direction);
// True when the entry's permissions changed and the file was written.
bool set_permissions(std::string_view talvenor_id, const DevicePermissions& permissions);
// An empty name clears the custom name. True when the file was written.
bool rename(std::string_view talvenor_id, const std::string& name);
// Every entry of the id. True when one was removed and the file written.
bool remove(std::string_view talvenor_id);

// What the list keeps for the process besides its file: the sink of its
// changes. set_changed_sink and emit_changed use the State in use (see
// base::Installed); without one nothing is kept and nothing told. The
// program holds one from its first step to its exit; a test makes its own.
struct Parts;
using State = base::Owner<Parts>;

// "recent_connections_changed" (payload null) to the pages, through the
// sink start-up installs; every caller that changed the list calls it.
void set_changed_sink(std::function<void()> sink);
void emit_changed();

}  // namespace talvenor::identity::recent_connections
