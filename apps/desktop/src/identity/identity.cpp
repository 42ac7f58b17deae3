#include "identity/identity.h"

#include "settings/fs_util.h"
#include "identity/net_identity.h"
#include "talvenor/json/json.h"

#include <nlohmann/json.hpp>
#include "talvenor/log/log.h"

#include <sodium.h>

#include <chrono>
#include <cstdlib>

TLOG_TARGET("talvenor_desktop::identity");

namespace talvenor::identity {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDirName = ".talvenor";
constexpr const char* kDeviceFile = "device.json";

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::optional<fs::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !valid_utf8(v)) return std::nullopt;
  return fs::path(v);
}

fs::path device_path() { return config_dir() / kDeviceFile; }

void store(const DeviceIdentity& id) {
  if (auto r = fs_util::ensure_private_dir(config_dir()); !r) {
    LOG_WARN("[Identity] yapilandirma dizini olusturulamadi: {}", r.error());
  }
  if (auto r = fs_util::write_file_atomic(device_path(), serialize_identity(id)); !r) {
    LOG_WARN("[Identity] device.json yazilamadi: {}", r.error());
  }
}

}  // namespace

fs::path config_dir() { return env_dir("HOME").value_or(fs::path(".")) / kDirName; }

fs::path log_dir() {
  if (auto home = env_dir("HOME")) return *home / kDirName;
  if (auto profile = env_dir("USERPROFILE")) return *profile / kDirName;
  return fs::path(".") / kDirName;
}

uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string new_device_id() {
  if (sodium_init() < 0) std::abort();  // no secure random source: nothing safe to do
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

std::string serialize_identity(const DeviceIdentity& id) {
  nlohmann::ordered_json doc;
  doc["deviceId"] = id.device_id;
  doc["deviceName"] = id.device_name;
  if (id.pop_secret) doc["popSecret"] = *id.pop_secret;
  return json::write_pretty(doc);
}

namespace {

// 8-4-4-4-12 hexadecimal: the id goes into request bodies, addresses and
// file names, so a hand-edited one must not carry anything else.
bool device_id_shape(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<DeviceIdentity> parse_identity(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  DeviceIdentity id;
  bool have_id = false, have_name = false;
  for (const auto& [key, v, pos] : value->as_object()) {
    std::string* dest = key == "deviceId" ? &id.device_id : key == "deviceName" ? &id.device_name : nullptr;
    if (key == "popSecret") {
      if (v.is_null()) continue;
      if (!v.is_string()) return std::nullopt;
      id.pop_secret = v.as_string();
    } else if (dest != nullptr) {
      if (!v.is_string()) return std::nullopt;
      *dest = v.as_string();
      (key == "deviceId" ? have_id : have_name) = true;
    }
  }
  if (!have_id || !have_name || !device_id_shape(id.device_id)) return std::nullopt;
  return id;
}

DeviceIdentity load_or_create_identity() {
  const fs::path path = device_path();
  if (auto text = fs_util::read_file(path)) {
    if (auto id = parse_identity(*text)) return *id;
    // Keep what we could not read: it may hold the claim secret.
    if (auto moved = fs_util::move_aside_bad(path); !moved) {
      LOG_WARN("[Identity] okunamayan device.json kenara alinamadi: {}", moved.error());
    } else {
      LOG_WARN("[Identity] device.json okunamadi, device.json.bad olarak saklandi");
    }
  }
  DeviceIdentity id{.device_id = new_device_id(), .device_name = net_identity::get_hostname(), .pop_secret = {}};
  store(id);
  LOG_INFO("Yeni cihaz kimligi olusturuldu: {}", id.device_id);
  return id;
}

void save_pop_secret(const std::string& secret) {
  DeviceIdentity id = load_or_create_identity();
  id.pop_secret = secret;
  store(id);
}

}  // namespace talvenor::identity
