// The device list a host answers a DeviceQuery with, and hardware addresses.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvenor::vpn::devices {

struct MacAddr {
  std::array<std::uint8_t, 6> bytes{};
  std::string to_text() const;
  static std::optional<MacAddr> from_text(std::string_view text);
  auto operator<=>(const MacAddr&) const = default;
};

struct Device {
  std::uint32_t ip = 0;  // host order
  MacAddr mac;
  auto operator<=>(const Device&) const = default;
};

struct DeviceList {
  std::vector<Device> devices;
  bool truncated = false;
  bool operator==(const DeviceList&) const = default;
};

struct DecodeError {
  enum class Kind : std::uint8_t { Malformed, TooMany };
  Kind kind = Kind::Malformed;
  std::size_t value = 0;
  std::string debug() const;
};

inline constexpr std::size_t kMaxDevices = 128;

std::vector<std::uint8_t> encode(const DeviceList& list);
std::expected<DeviceList, DecodeError> decode(std::span<const std::uint8_t> body);
std::optional<std::string> vendor(const MacAddr& mac);

}  // namespace talvenor::vpn::devices
