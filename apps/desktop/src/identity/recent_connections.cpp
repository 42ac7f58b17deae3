#include "identity/recent_connections.h"

#include "base/clock.h"
#include "base/fs_util.h"
#include "base/owner.h"
#include "base/paths.h"
#include "talvenor/json/convert.h"
#include "talvenor/json/parse.h"
#include "talvenor/log/log.h"
#include "vpn/policy.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

TLOG_TARGET("recent_connections");

namespace talvenor::identity::recent_connections {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using talvenor::devices::accept_policy::GeneralAcceptMode;
using talvenor::devices::accept_policy::KindPermission;

std::mutex& file_lock() {
  static std::mutex m;
  return m;
}

fs::path file_path() { return base::config_dir() / "recent_connections.json"; }

std::string_view direction_text(Direction d) { return d == Direction::Outgoing ? "outgoing" : "incoming"; }

template <class T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Each reader: true when the key is missing or null (default kept) or read.
bool read_opt_text(const json& o, const char* key, std::optional<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_text(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<RecentConnection> entry_of(const json& o) {
  if (!o.is_object()) return std::nullopt;
  RecentConnection c;
  if (!read_text(o, "talvenorId", c.talvenor_id) || !read_text(o, "deviceName", c.device_name) ||
      !read_text(o, "deviceType", c.device_type)) {
    return std::nullopt;
  }
  if (!read_opt_text(o, "os", c.os) || !read_opt_text(o, "talvenorHash", c.talvenor_hash) ||
      !read_opt_text(o, "customName", c.custom_name)) {
    return std::nullopt;
  }
  auto last = o.find("lastConnected");
  if (last == o.end() || !last->is_number_unsigned()) return std::nullopt;
  c.last_connected = last->get<std::uint64_t>();
  if (auto n = o.find("connectionCount"); n != o.end() && !n->is_null()) {
    if (!n->is_number_unsigned() || n->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
    c.connection_count = static_cast<std::uint32_t>(n->get<std::uint64_t>());
  }
  if (auto p = o.find("permissions"); p != o.end() && !p->is_null()) {
    auto perms = read_permissions(*p);
    if (!perms) return std::nullopt;
    c.permissions = *perms;
  }
  if (auto d = o.find("lastDirection"); d != o.end() && !d->is_null()) {
    if (!d->is_string()) return std::nullopt;
    if (*d == "outgoing") {
      c.last_direction = Direction::Outgoing;
    } else if (*d == "incoming") {
      c.last_direction = Direction::Incoming;
    } else {
      return std::nullopt;
    }
  }
  // Files of earlier versions kept the accept mode apart; it counts only
  // where the permissions were never changed.
  if (auto legacy = o.find("autoAcceptMode"); legacy != o.end() && !legacy->is_null()) {
    if (!legacy->is_string()) return std::nullopt;
    auto mode = talvenor::devices::accept_policy::general_mode_from_wire(legacy->get<std::string>());
    if (!mode) return std::nullopt;
    if (c.permissions == DevicePermissions{}) c.permissions.general = *mode;
  }
  return c;
}

bool has_repeated_key(const talvenor::json::Value& v) {
  const auto* object = v.if_object();
  if (object == nullptr) return false;
  std::set<std::string_view> seen;
  for (const auto& member : *object) {
    if (!seen.insert(member.key).second) return true;
    if (has_repeated_key(member.value)) return true;
  }
  return false;
}

// The unreadable file is moved aside once, so the next write cannot destroy
// the permissions a person may still recover.
std::vector<RecentConnection> load_unlocked() {
  const fs::path path = file_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  auto text = base::read_file(path);
  std::optional<ParsedList> parsed;
  if (text) parsed = parse(*text);
  if (!parsed) {
    if (auto moved = base::move_aside_bad(path); moved) {
      LOG_WARN("[recent_connections] recent_connections.json okunamadi, .bad olarak saklandi");
    } else {
      LOG_WARN("[recent_connections] okunamayan recent_connections.json kenara alinamadi: {}", moved.error());
    }
    return {};
  }
  if (parsed->skipped > 0) {
    LOG_WARN("[recent_connections] {} okunamayan kayit atlandi", parsed->skipped);
  }
  return std::move(parsed->entries);
}

std::expected<void, std::string> save_unlocked(const std::vector<RecentConnection>& list) {
  const fs::path path = file_path();
  if (auto r = base::ensure_private_dir(path.parent_path()); !r) return std::unexpected(r.error());
  return base::write_file_atomic(path, serialize(list));
}

}  // namespace

ordered_json to_json(const DevicePermissions& p) {
  ordered_json j;
  j["allowAll"] = p.allow_all;
  j["general"] = std::string(talvenor::devices::accept_policy::wire_name(p.general));
  j["vpn"] = std::string(talvenor::devices::accept_policy::wire_name(p.vpn));
  j["vpnInternet"] = p.vpn_internet;
  return j;
}

ordered_json to_json(const RecentConnection& c) {
  ordered_json j;
  j["talvenorId"] = c.talvenor_id;
  j["deviceName"] = c.device_name;
  j["deviceType"] = c.device_type;
  j["os"] = or_null(c.os);
  j["talvenorHash"] = or_null(c.talvenor_hash);
  j["lastConnected"] = c.last_connected;
  j["connectionCount"] = c.connection_count;
  j["permissions"] = to_json(c.permissions);
  j["lastDirection"] =
      c.last_direction ? ordered_json(std::string(direction_text(*c.last_direction))) : ordered_json(nullptr);
  j["customName"] = or_null(c.custom_name);
  return j;
}

std::string serialize(const std::vector<RecentConnection>& list) {
  ordered_json array = ordered_json::array();
  for (const auto& c : list) array.push_back(to_json(c));
  return array.dump(2);
}

std::expected<DevicePermissions, std::string> read_permissions(const json& object) {
  if (!object.is_object()) return std::unexpected(std::string("permissions must be an object"));
  DevicePermissions p;
  for (const char* key : {"allowAll", "vpnInternet"}) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (!it->is_boolean()) return std::unexpected(std::string(key) + " must be a boolean");
    (std::string_view(key) == "allowAll" ? p.allow_all : p.vpn_internet) = it->get<bool>();
  }
  if (auto it = object.find("general"); it != object.end()) {
    auto mode = it->is_string() ? talvenor::devices::accept_policy::general_mode_from_wire(it->get<std::string>()) : std::nullopt;
    if (!mode) return std::unexpected(std::string("unknown variant for general"));
    p.general = *mode;
  }
  if (auto it = object.find("vpn"); it != object.end()) {
    auto vpn = it->is_string() ? talvenor::devices::accept_policy::kind_permission_from_wire(it->get<std::string>()) : std::nullopt;
    if (!vpn) return std::unexpected(std::string("unknown variant for vpn"));
    p.vpn = *vpn;
  }
  return p;
}

std::optional<ParsedList> parse(std::string_view text) {
  auto doc = talvenor::json::parse(text);
  if (!doc || !doc->is_array()) return std::nullopt;
  ParsedList out;
  for (const auto& item : doc->as_array()) {
    if (has_repeated_key(item)) {
      ++out.skipped;
      continue;
    }
    const json converted = json::parse(talvenor::json::to_nlohmann(item).dump(), nullptr, false);
    auto entry = entry_of(converted);
    if (!entry) {
      ++out.skipped;
      continue;
    }
    out.entries.push_back(std::move(*entry));
  }
  return out;
}

std::vector<RecentConnection> load() {
  std::lock_guard lock(file_lock());
  return load_unlocked();
}

DevicePermissions permissions(std::string_view talvenor_id) {
  std::lock_guard lock(file_lock());
  for (const auto& c : load_unlocked()) {
    if (c.talvenor_id == talvenor_id) return c.permissions;
  }
  return {};
}

void upsert(const std::string& talvenor_id, const std::string& device_name, const std::string& device_type,
            const std::optional<std::string>& os, const std::optional<std::string>& talvenor_hash, bool count,
            Direction direction) {
  std::lock_guard lock(file_lock());
  auto list = load_unlocked();
  const std::uint64_t now = base::now_ms();
  RecentConnection entry;
  auto it = std::ranges::find_if(list, [&](const RecentConnection& c) { return c.talvenor_id == talvenor_id; });
  if (it != list.end()) {
    entry = std::move(*it);
    list.erase(it);
    entry.device_name = device_name;
    entry.device_type = device_type;
    if (os) entry.os = os;
    if (talvenor_hash) entry.talvenor_hash = talvenor_hash;
    if (count && entry.connection_count < std::numeric_limits<std::uint32_t>::max()) ++entry.connection_count;
  } else {
    entry.talvenor_id = talvenor_id;
    entry.device_name = device_name;
    entry.device_type = device_type;
    entry.os = os;
    entry.talvenor_hash = talvenor_hash;
    entry.connection_count = count ? 1 : 0;
  }
  entry.last_connected = now;
  entry.last_direction = direction;
  list.insert(list.begin(), std::move(entry));
  if (list.size() > kMaxEntries) list.resize(kMaxEntries);
  if (auto r = save_unlocked(list); !r) LOG_WARN("[recent_connections] save hatasi: {}", r.error());
}

bool set_permissions(std::string_view talvenor_id, const DevicePermissions& permissions) {
  std::lock_guard lock(file_lock());
  auto list = load_unlocked();
  auto it = std::ranges::find_if(list, [&](const RecentConnection& c) { return c.talvenor_id == talvenor_id; });
  if (it == list.end() || it->permissions == permissions) return false;
  it->permissions = permissions;
  vpn::policy::PERMISSION_GEN.fetch_add(1);
  if (auto r = save_unlocked(list); !r) {
    LOG_WARN("[recent_connections] save hatasi (set_permissions): {}", r.error());
    return false;
  }
  return true;
}

bool rename(std::string_view talvenor_id, const std::string& name) {
  std::lock_guard lock(file_lock());
  auto list = load_unlocked();
  auto it = std::ranges::find_if(list, [&](const RecentConnection& c) { return c.talvenor_id == talvenor_id; });
  if (it == list.end()) return false;
  it->custom_name = name.empty() ? std::nullopt : std::optional<std::string>(name);
  if (auto r = save_unlocked(list); !r) {
    LOG_WARN("[recent_connections] save hatasi (rename): {}", r.error());
    return false;
  }
  return true;
}

bool remove(std::string_view talvenor_id) {
  std::lock_guard lock(file_lock());
  auto list = load_unlocked();
  const auto dropped = std::erase_if(list, [&](const RecentConnection& c) { return c.talvenor_id == talvenor_id; });
  if (dropped == 0) return false;
  // Not written means the entry is back at the next read: not removed.
  if (auto r = save_unlocked(list); !r) {
    LOG_WARN("[recent_connections] save hatasi (remove): {}", r.error());
    return false;
  }
  return true;
}

struct Parts : std::enable_shared_from_this<Parts> {
  std::mutex mutex;
  std::function<void()> sink;
};

void set_changed_sink(std::function<void()> sink) {
  const auto held = base::installed_or_fresh<State::Parts>();
  std::lock_guard lock(held->mutex);
  held->sink = std::move(sink);
}

void emit_changed() {
  std::function<void()> sink;
  {
    const auto held = base::installed_or_fresh<State::Parts>();
    std::lock_guard lock(held->mutex);
    sink = held->sink;
  }
  if (sink) sink();
}

}  // namespace talvenor::identity::recent_connections

template class talvenor::base::Owner<talvenor::identity::recent_connections::Parts>;
