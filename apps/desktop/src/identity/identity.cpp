#include "identity/identity.h"

#include "base/fs_util.h"
#include "base/hex.h"
#include "base/host_name.h"
#include "base/paths.h"
#include "talvenor/json/json.h"

#include <nlohmann/json.hpp>
#include "talvenor/log/log.h"

#include <sodium.h>

#include <cstdlib>

TLOG_TARGET("talvenor_desktop::identity");

namespace talvenor::identity {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDeviceFile = "device.json";

fs::path device_path() { return base::config_dir() / kDeviceFile; }

void store(const DeviceIdentity& id) {
  if (auto r = base::ensure_private_dir(base::config_dir()); !r) {
    LOG_WARN("[Identity] yapilandirma dizini olusturulamadi: {}", r.error());
  }
  if (auto r = base::write_file_atomic(device_path(), serialize_identity(id)); !r) {
    LOG_WARN("[Identity] device.json yazilamadi: {}", r.error());
  }
}

}  // namespace

std::string new_device_id() {
  if (sodium_init() < 0) std::abort();  // no secure random source: nothing safe to do
  std::uint8_t bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  std::string out = base::hex_encode(bytes);
  for (const std::size_t at : {8, 13, 18, 23}) out.insert(at, 1, '-');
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
  if (auto text = base::read_file(path)) {
    if (auto id = parse_identity(*text)) return *id;
    // Keep what we could not read: it may hold the claim secret.
    if (auto moved = base::move_aside_bad(path); !moved) {
      LOG_WARN("[Identity] okunamayan device.json kenara alinamadi: {}", moved.error());
    } else {
      LOG_WARN("[Identity] device.json okunamadi, device.json.bad olarak saklandi");
    }
  }
  DeviceIdentity id{.device_id = new_device_id(), .device_name = base::get_hostname(), .pop_secret = {}};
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
