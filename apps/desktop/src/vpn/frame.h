// The tunnel frame: one header byte (version 1, kind) and a body of up to
// 1500 bytes, carried as one channel message or one sealed datagram.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace talvenor::vpn::frame {

inline constexpr std::size_t kMaxBody = 1500;
inline constexpr std::uint8_t kPacket = 0x10, kKeepAlive = 0x11, kNetQuery = 0x12, kNetInfo = 0x13,
                              kDeviceQuery = 0x14, kDeviceList = 0x15, kProbe = 0x16, kProbeReply = 0x17,
                              kDeliveryReport = 0x18, kNack = 0x19;

struct FrameError {
  enum class Kind : std::uint8_t {
    Empty, UnsupportedVersion, UnknownKind, EmptyPacket, TooLarge, UnexpectedBody, BadToken, BadReport, BadNack
  };
  Kind kind = Kind::Empty;
  std::size_t value = 0;  // version, kind or body length, by variant
  std::string to_string() const;
  std::string debug() const;
  bool operator==(const FrameError&) const = default;
};

struct NackRange {
  std::uint64_t first = 0;
  std::uint16_t count = 0;
  bool operator==(const NackRange&) const = default;
};

struct Packet { std::span<const std::uint8_t> body; };
struct KeepAlive {};
struct NetQuery {};
struct NetInfo { std::span<const std::uint8_t> body; };
struct DeviceQuery {};
struct DeviceList { std::span<const std::uint8_t> body; };
struct Probe { std::uint64_t token = 0; };
struct ProbeReply { std::uint64_t token = 0; };
struct DeliveryReport { std::uint64_t a = 0, b = 0, c = 0; };
struct Nack { std::vector<NackRange> ranges; };

using Frame = std::variant<Packet, KeepAlive, NetQuery, NetInfo, DeviceQuery, DeviceList, Probe, ProbeReply,
                           DeliveryReport, Nack>;

std::expected<Frame, FrameError> decode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<NackRange>, FrameError> parse_nack(std::span<const std::uint8_t> body);
std::expected<std::vector<std::uint8_t>, FrameError> encode_dgram_nack(std::span<const NackRange> ranges);
// 0x16 or 0x17 and the token: 9 bytes.
std::vector<std::uint8_t> encode_token(std::uint8_t header, std::uint64_t token);

std::uint64_t read_u64(const std::uint8_t* p);
void write_u64(std::uint8_t* p, std::uint64_t v);

}  // namespace talvenor::vpn::frame
