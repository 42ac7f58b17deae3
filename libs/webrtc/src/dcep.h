// The data channel establishment protocol (RFC 8832) and the payload
// protocol identifiers of RFC 8831.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "talvenor/webrtc/data_channel.h"
#include "talvenor/webrtc/error.h"

namespace talvenor::webrtc::detail::dcep {

inline constexpr std::uint32_t kPpidControl = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinaryPartial = 52;  // deprecated
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidStringPartial = 54;  // deprecated
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

inline constexpr std::uint8_t kMessageAck = 0x02;
inline constexpr std::uint8_t kMessageOpen = 0x03;

inline constexpr std::uint8_t kReliable = 0x00;
inline constexpr std::uint8_t kPartialRexmit = 0x01;
inline constexpr std::uint8_t kPartialTimed = 0x02;
inline constexpr std::uint8_t kUnorderedFlag = 0x80;

inline constexpr std::uint16_t kPriorityNormal = 256;

struct Open {
  std::uint8_t channel_type = kReliable;
  std::uint16_t priority = kPriorityNormal;
  std::uint32_t reliability = 0;
  std::string label;
  std::string protocol;
};

Open open_for(const std::string& label, const DataChannelInit& init);
DataChannelInit init_for(const Open& open);

std::vector<std::uint8_t> encode(const Open& open);
std::vector<std::uint8_t> encode_ack();
// Checks the layout and the channel type; labels and protocols are bytes the
// peer chose and are taken as they are.
std::expected<Open, Error> decode_open(std::span<const std::uint8_t> message);

}  // namespace talvenor::webrtc::detail::dcep
