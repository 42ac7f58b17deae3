#include "vpn/frame.h"

#include <fmt/format.h>

namespace talvenor::vpn::frame {

std::uint64_t read_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void write_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::string FrameError::to_string() const {
  switch (kind) {
    case Kind::Empty: return "bos cerceve";
    case Kind::UnsupportedVersion: return fmt::format("desteklenmeyen cerceve surumu: {}", value);
    case Kind::UnknownKind: return fmt::format("taninmayan cerceve turu: {}", value);
    case Kind::EmptyPacket: return "paket cercevesi govdesiz";
    case Kind::TooLarge: return fmt::format("govde cok buyuk: {} bayt", value);
    case Kind::UnexpectedBody: return "canli-tutma cercevesinde govde var";
    case Kind::BadToken: return fmt::format("sinama jetonu {} bayt (8 olmali)", value);
    case Kind::BadReport: return fmt::format("teslimat raporu {} bayt (24 olmali)", value);
    case Kind::BadNack: return fmt::format("eksik bildirimi bicimsiz: {} bayt", value);
  }
  return {};
}

std::string FrameError::debug() const {
  switch (kind) {
    case Kind::Empty: return "Empty";
    case Kind::UnsupportedVersion: return fmt::format("UnsupportedVersion({})", value);
    case Kind::UnknownKind: return fmt::format("UnknownKind({})", value);
    case Kind::EmptyPacket: return "EmptyPacket";
    case Kind::TooLarge: return fmt::format("TooLarge({})", value);
    case Kind::UnexpectedBody: return "UnexpectedBody";
    case Kind::BadToken: return fmt::format("BadToken({})", value);
    case Kind::BadReport: return fmt::format("BadReport({})", value);
    case Kind::BadNack: return fmt::format("BadNack({})", value);
  }
  return {};
}

std::expected<Frame, FrameError> decode(std::span<const std::uint8_t> bytes) {
  using K = FrameError::Kind;
  if (bytes.empty()) return std::unexpected(FrameError{K::Empty});
  const std::uint8_t version = bytes[0] >> 4;
  if (version != 1) return std::unexpected(FrameError{K::UnsupportedVersion, version});
  const auto body = bytes.subspan(1);
  if (body.size() > kMaxBody) return std::unexpected(FrameError{K::TooLarge, body.size()});
  switch (bytes[0] & 0x0F) {
    case 0:
      if (body.empty()) return std::unexpected(FrameError{K::EmptyPacket});
      return Packet{body};
    case 1:
    case 2:
    case 4:
      if (!body.empty()) return std::unexpected(FrameError{K::UnexpectedBody});
      if ((bytes[0] & 0x0F) == 1) return KeepAlive{};
      if ((bytes[0] & 0x0F) == 2) return NetQuery{};
      return DeviceQuery{};
    case 3: return NetInfo{body};
    case 5: return DeviceList{body};
    case 6:
    case 7:
      if (body.size() != 8) return std::unexpected(FrameError{K::BadToken, body.size()});
      if ((bytes[0] & 0x0F) == 6) return Probe{read_u64(body.data())};
      return ProbeReply{read_u64(body.data())};
    case 8:
      if (body.size() != 24) return std::unexpected(FrameError{K::BadReport, body.size()});
      return DeliveryReport{read_u64(body.data()), read_u64(body.data() + 8), read_u64(body.data() + 16)};
    case 9: {
      auto ranges = parse_nack(body);
      if (!ranges) return std::unexpected(ranges.error());
      return Nack{std::move(*ranges)};
    }
    default: return std::unexpected(FrameError{K::UnknownKind, static_cast<std::size_t>(bytes[0] & 0x0F)});
  }
}

std::expected<std::vector<NackRange>, FrameError> parse_nack(std::span<const std::uint8_t> body) {
  const auto n = body.size();
  if (n == 0 || n % 10 != 0 || n >= 330) return std::unexpected(FrameError{FrameError::Kind::BadNack, n});
  std::vector<NackRange> out;
  out.reserve(n / 10);
  for (std::size_t at = 0; at < n; at += 10) {
    out.push_back({read_u64(body.data() + at),
                   static_cast<std::uint16_t>((body[at + 8] << 8) | body[at + 9])});
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, FrameError> encode_dgram_nack(std::span<const NackRange> ranges) {
  const auto k = ranges.size();
  if (k == 0 || k > 32) return std::unexpected(FrameError{FrameError::Kind::BadNack, k * 10});
  std::vector<std::uint8_t> out(1 + 10 * k);
  out[0] = kNack;
  for (std::size_t i = 0; i < k; ++i) {
    auto* p = out.data() + 1 + 10 * i;
    write_u64(p, ranges[i].first);
    p[8] = static_cast<std::uint8_t>(ranges[i].count >> 8);
    p[9] = static_cast<std::uint8_t>(ranges[i].count);
  }
  return out;
}

std::vector<std::uint8_t> encode_token(std::uint8_t header, std::uint64_t token) {
  std::vector<std::uint8_t> out(9);
  out[0] = header;
  write_u64(out.data() + 1, token);
  return out;
}

}  // namespace talvenor::vpn::frame
