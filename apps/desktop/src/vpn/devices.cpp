#include "vpn/devices.h"

#include <fmt/format.h>

#include <utility>

namespace talvenor::vpn::devices {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Oui {
  std::uint32_t prefix;
  const char* maker;
};
constexpr Oui kMakers[] = {
    {0x001A11, "Google"},    {0x001DD8, "Microsoft"},   {0x005056, "VMware"},      {0x080027, "VirtualBox"},
    {0x18B430, "Nest"},      {0x1C5A6B, "Philips"},     {0x286C07, "Xiaomi"},      {0x2CF05D, "Apple"},
    {0x3C22FB, "Apple"},     {0x40B076, "ASUSTek"},     {0x44650D, "Amazon"},      {0x50C7BF, "TP-Link"},
    {0x546009, "Google"},    {0x5CCF7F, "Espressif"},   {0x6038E0, "Belkin"},      {0x641666, "Nest"},
    {0x702C1F, "Wistron"},   {0x7440BB, "Hon Hai"},     {0x784F43, "Apple"},       {0x7C6456, "Samsung"},
    {0x84253F, "Silex"},     {0x8C7967, "Amazon"},      {0x908158, "LG"},          {0x94103E, "Belkin"},
    {0xA002DC, "Amazon"},    {0xACBC32, "Apple"},       {0xB0272A, "TP-Link"},     {0xB827EB, "Raspberry Pi"},
    {0xBC1485, "Samsung"},   {0xC8028F, "LG"},          {0xCC9EA2, "Sony"},        {0xD83ADD, "Raspberry Pi"},
    {0xDCA632, "Raspberry Pi"}, {0xE45F01, "Raspberry Pi"}, {0xF01898, "Apple"},   {0xFCFBFB, "Cisco"},
};

}  // namespace

std::string MacAddr::to_text() const {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                     bytes[5]);
}

std::optional<MacAddr> MacAddr::from_text(std::string_view text) {
  MacAddr out;
  std::size_t part = 0;
  std::size_t at = 0;
  while (true) {
    const auto colon = text.find(':', at);
    const auto piece = text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at);
    if (part >= 6 || piece.size() != 2) return std::nullopt;
    const int hi = hex(piece[0]), lo = hex(piece[1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.bytes[part++] = static_cast<std::uint8_t>(hi * 16 + lo);
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  if (part != 6) return std::nullopt;
  return out;
}

std::string DecodeError::debug() const {
  return kind == Kind::Malformed ? std::string("Malformed") : fmt::format("TooMany({})", value);
}

std::vector<std::uint8_t> encode(const DeviceList& list) {
  const auto n = std::min(list.devices.size(), kMaxDevices);
  std::vector<std::uint8_t> out;
  out.reserve(2 + 10 * n);
  out.push_back(static_cast<std::uint8_t>(n));
  out.push_back(list.truncated || list.devices.size() > kMaxDevices ? 1 : 0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& d = list.devices[i];
    out.insert(out.end(), d.mac.bytes.begin(), d.mac.bytes.end());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(d.ip >> s));
  }
  return out;
}

std::expected<DeviceList, DecodeError> decode(std::span<const std::uint8_t> body) {
  if (body.size() < 2) return std::unexpected(DecodeError{DecodeError::Kind::Malformed});
  const std::size_t n = body[0];
  if (n > kMaxDevices) return std::unexpected(DecodeError{DecodeError::Kind::TooMany, n});
  if (body.size() != 2 + 10 * n) return std::unexpected(DecodeError{DecodeError::Kind::Malformed});
  DeviceList list;
  list.truncated = body[1] != 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto* p = body.data() + 2 + 10 * i;
    Device d;
    std::copy(p, p + 6, d.mac.bytes.begin());
    d.ip = (std::uint32_t{p[6]} << 24) | (std::uint32_t{p[7]} << 16) | (std::uint32_t{p[8]} << 8) | p[9];
    list.devices.push_back(d);
  }
  return list;
}

std::optional<std::string> vendor(const MacAddr& mac) {
  const std::uint32_t prefix = (std::uint32_t{mac.bytes[0]} << 16) | (std::uint32_t{mac.bytes[1]} << 8) | mac.bytes[2];
  for (const auto& m : kMakers) {
    if (m.prefix == prefix) return std::string(m.maker);
  }
  return std::nullopt;
}

}  // namespace talvenor::vpn::devices
