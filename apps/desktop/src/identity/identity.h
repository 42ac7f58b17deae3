// Who this device is.
#pragma once

#include <optional>
#include <string>

namespace talvenor::identity {

struct DeviceIdentity {
  std::string device_id;    // 8-4-4-4-12 lowercase hexadecimal
  std::string device_name;  // the host name when the identity was made
  std::optional<std::string> pop_secret;  // the cloud's claim secret, once issued

  bool operator==(const DeviceIdentity&) const = default;
};

// Reads device.json, or makes, stores and returns a new identity. Never fails.
DeviceIdentity load_or_create_identity();

// Stores the claim secret a registration returned; failures are logged only.
void save_pop_secret(const std::string& secret);

// The file form and its reader, shared with tests.
std::string serialize_identity(const DeviceIdentity& id);
std::optional<DeviceIdentity> parse_identity(std::string_view text);
std::string new_device_id();

}  // namespace talvenor::identity
