/*
 * Converts data channel options to and from the DATA_CHANNEL_OPEN message and builds the one-byte
 * acknowledgement. On the opening side open_for() turns the options into an Open and encode() lays
 * it out; on the receiving side decode_open() checks the bytes and init_for() turns them back into
 * options. Integers are big-endian, and a fixed 12-byte header precedes the label and protocol
 * bytes. Nothing here keeps state.
 */
#include "dcep.h"

#include <fmt/format.h>

namespace talvenor::webrtc::detail::dcep {

namespace {

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// Reads two bytes without a bounds check; decode_open() calls it after it has made sure of 12
// bytes.
std::uint16_t get16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]);
}

}  // namespace

Open open_for(const std::string& label, const DataChannelInit& init) {
  Open open;
  open.label = label;
  open.protocol = init.protocol;
  // A retransmit limit wins when both limits are set, as the message has room for one reliability
  // value.
  if (init.max_retransmits) {
    open.channel_type = kPartialRexmit;
    open.reliability = *init.max_retransmits;
  } else if (init.max_packet_life_time) {
    open.channel_type = kPartialTimed;
    open.reliability = *init.max_packet_life_time;
  }
  if (!init.ordered) open.channel_type |= kUnorderedFlag;
  return open;
}

DataChannelInit init_for(const Open& open) {
  DataChannelInit init;
  init.ordered = (open.channel_type & kUnorderedFlag) == 0;
  init.protocol = open.protocol;
  // Values above 65535 are clamped: the API carries them in 16 bits.
  auto clamp = [](std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535)); };
  // With the order bit masked off, 0x81 is handled as 0x01: an unordered channel with a retransmit
  // limit, where a value of 70000 becomes 65535.
  switch (open.channel_type & ~kUnorderedFlag) {
    case kPartialRexmit: init.max_retransmits = clamp(open.reliability); break;
    case kPartialTimed: init.max_packet_life_time = clamp(open.reliability); break;
    default: break;
  }
  return init;
}

std::vector<std::uint8_t> encode(const Open& open) {
  std::vector<std::uint8_t> out;
  out.reserve(12 + open.label.size() + open.protocol.size());
  out.push_back(kMessageOpen);
  out.push_back(open.channel_type);
  put16(out, open.priority);
  put32(out, open.reliability);
  put16(out, static_cast<std::uint16_t>(open.label.size()));
  put16(out, static_cast<std::uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

std::vector<std::uint8_t> encode_ack() { return {kMessageAck}; }

std::expected<Open, Error> decode_open(std::span<const std::uint8_t> in) {
  auto bad = [](std::string why) {
    return std::unexpected(Error{ErrorCode::invalid_argument, "DATA_CHANNEL_OPEN: " + why});
  };
  if (in.size() < 12) return bad(fmt::format("{} bytes, shorter than its header", in.size()));
  if (in[0] != kMessageOpen) return bad(fmt::format("message type {:#04x}", in[0]));
  Open open;
  open.channel_type = in[1];
  switch (open.channel_type & ~kUnorderedFlag) {
    case kReliable:
    case kPartialRexmit:
    case kPartialTimed:
      break;
    default:
      return bad(fmt::format("unknown channel type {:#04x}", open.channel_type));
  }
  open.priority = get16(in, 2);
  open.reliability = static_cast<std::uint32_t>(get16(in, 4)) << 16 | get16(in, 6);
  std::size_t label_length = get16(in, 8);
  std::size_t protocol_length = get16(in, 10);
  // The total must match exactly, so truncated and padded messages are both refused and the reads
  // below stay inside the span. A label "chat" with an empty protocol needs 12 + 4 + 0 = 16 bytes.
  if (in.size() != 12 + label_length + protocol_length) {
    return bad(fmt::format("lengths {}+{} do not match {} bytes", label_length, protocol_length, in.size()));
  }
  open.label.assign(reinterpret_cast<const char*>(in.data() + 12), label_length);
  open.protocol.assign(reinterpret_cast<const char*>(in.data() + 12 + label_length), protocol_length);
  return open;
}

}  // namespace talvenor::webrtc::detail::dcep
