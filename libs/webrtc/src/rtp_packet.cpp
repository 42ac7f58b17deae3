/*
 * Turns received RTP packets into header fields and payloads, and outgoing frames into packet
 * payloads. On the way in, parse_rtp checks the lengths a packet declares and records offsets,
 * which parse_rtp_packet and find_extension then use without checking them again. On the way out,
 * packetization_for picks a mode from the codec, packetize cuts the frame up with split_annex_b
 * and fragment, and build_rtp puts a header before one payload. The functions share no state, so
 * sequence numbers, timestamps and the marker are the caller's to supply.
 */
#include "rtp_packet.h"

#include <algorithm>
#include <strings.h>

#include <fmt/format.h>

namespace talvenor::webrtc::detail {
namespace {

Error bad(std::string message) { return Error{ErrorCode::invalid_argument, std::move(message)}; }

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Fragments one NAL whose header is `header_size` bytes: each fragment gets
// `fu_indicator` (1 or 2 bytes) and an FU header carrying `nal_type`.
void fragment(std::span<const std::uint8_t> nal, std::size_t header_size, std::span<const std::uint8_t> fu_indicator,
              std::uint8_t nal_type, std::size_t max_payload, std::vector<std::vector<std::uint8_t>>& out) {
  // max_payload must exceed the overhead or the subtraction wraps; packetize checks this first.
  // With a one-byte indicator and max_payload 1200, a chunk is 1198 bytes, so a 3000-byte H.264
  // NAL leaves 2999 body bytes and gives fragments of 1198, 1198 and 603.
  const std::size_t overhead = fu_indicator.size() + 1;
  const std::size_t chunk = max_payload - overhead;
  // The NAL header itself is not copied: its fields travel in the indicator and the FU header,
  // from which the receiver rebuilds it.
  std::size_t pos = header_size;
  while (pos < nal.size()) {
    const std::size_t n = std::min(chunk, nal.size() - pos);
    std::vector<std::uint8_t> p;
    p.reserve(overhead + n);
    p.insert(p.end(), fu_indicator.begin(), fu_indicator.end());
    std::uint8_t fu = nal_type;
    // 0x80 marks the first fragment and 0x40 the last. packetize passes only NALs larger than
    // max_payload, which fill at least two fragments, so both bits do not meet in one.
    if (pos == header_size) fu |= 0x80;
    if (pos + n == nal.size()) fu |= 0x40;
    p.push_back(fu);
    p.insert(p.end(), nal.begin() + static_cast<std::ptrdiff_t>(pos), nal.begin() + static_cast<std::ptrdiff_t>(pos + n));
    out.push_back(std::move(p));
    pos += n;
  }
}

}  // namespace

std::expected<RtpHeader, Error> parse_rtp(std::span<const std::uint8_t> packet) {
  if (packet.size() < 12) return std::unexpected(bad(fmt::format("RTP packet of {} bytes", packet.size())));
  const std::uint8_t* p = packet.data();
  if ((p[0] >> 6) != 2) return std::unexpected(bad("RTP version is not 2"));
  RtpHeader h;
  h.marker = (p[1] & 0x80) != 0;
  h.payload_type = p[1] & 0x7f;
  h.sequence_number = be16(p + 2);
  h.timestamp = be32(p + 4);
  h.ssrc = be32(p + 8);
  // The low four bits count the 4-byte CSRC entries: a first byte of 0x82 means two of them, so
  // the offset becomes 20.
  std::size_t offset = 12 + std::size_t{4} * (p[0] & 0x0f);
  if (offset > packet.size()) return std::unexpected(bad("RTP CSRC list runs past the packet"));
  if (p[0] & 0x10) {
    if (offset + 4 > packet.size()) return std::unexpected(bad("RTP extension header runs past the packet"));
    h.extension_profile = be16(p + offset);
    h.extension_offset = offset + 4;
    // The length field counts 32-bit words and leaves out the 4-byte extension header, which is
    // why 4 is added separately below.
    h.extension_size = std::size_t{4} * be16(p + offset + 2);
    offset += 4 + h.extension_size;
    if (offset > packet.size()) return std::unexpected(bad("RTP extension runs past the packet"));
  }
  std::size_t end = packet.size();
  if (p[0] & 0x20) {
    // The last byte gives the padding length and counts itself, so zero is invalid. offset is
    // already known to be within the packet, so the subtraction cannot wrap; padding that fills
    // the whole payload is accepted and leaves a payload of 0 bytes.
    const std::size_t padding = packet.back();
    if (padding == 0 || padding > end - offset) return std::unexpected(bad("RTP padding length is wrong"));
    end -= padding;
  }
  h.payload_offset = offset;
  h.payload_size = end - offset;
  return h;
}

std::expected<RtpPacket, Error> parse_rtp_packet(std::span<const std::uint8_t> packet) {
  auto h = parse_rtp(packet);
  if (!h) return std::unexpected(h.error());
  RtpPacket out;
  out.payload_type = h->payload_type;
  out.marker = h->marker;
  out.sequence_number = h->sequence_number;
  out.timestamp = h->timestamp;
  out.ssrc = h->ssrc;
  auto payload = packet.subspan(h->payload_offset, h->payload_size);
  // The payload is copied, so the result stays valid after the packet buffer is reused.
  out.payload.assign(payload.begin(), payload.end());
  return out;
}

// header must come from parse_rtp on this same packet, because the subspan below is not checked. A
// packet without an extension keeps profile 0 and yields nullopt. The first element with a
// matching id wins, and an element running past the data ends the search.
std::optional<std::vector<std::uint8_t>> find_extension(std::span<const std::uint8_t> packet, const RtpHeader& header,
                                                        int id) {
  const bool one_byte = header.extension_profile == 0xBEDE;
  const bool two_byte = (header.extension_profile & 0xfff0) == 0x1000;
  if (!one_byte && !two_byte) return std::nullopt;
  auto data = packet.subspan(header.extension_offset, header.extension_size);
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data[pos] == 0) {  // padding
      ++pos;
      continue;
    }
    int element_id = 0;
    std::size_t length = 0;
    if (one_byte) {
      element_id = data[pos] >> 4;
      if (element_id == 15) return std::nullopt;  // reserved: stop reading
      // The nibble stores the length minus one: 0x32 is element 3 with 3 bytes of data. The
      // two-byte form stores the length as it is, so there an element may be empty.
      length = (data[pos] & 0x0f) + 1u;
      pos += 1;
    } else {
      if (pos + 2 > data.size()) return std::nullopt;
      element_id = data[pos];
      length = data[pos + 1];
      pos += 2;
    }
    if (pos + length > data.size()) return std::nullopt;
    if (element_id == id) return std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(pos),
                                                           data.begin() + static_cast<std::ptrdiff_t>(pos + length));
    pos += length;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> build_rtp(std::uint8_t payload_type, bool marker, std::uint16_t sequence_number,
                                    std::uint32_t timestamp, std::uint32_t ssrc,
                                    std::span<const std::uint8_t> payload,
                                    std::span<const ExtensionElement> extensions) {
  std::vector<std::uint8_t> ext;
  for (const auto& e : extensions) {
    // Elements that the one-byte form cannot carry are left out silently: id 0 is padding, 15 is
    // reserved, and the length nibble covers 1 to 16 bytes.
    if (e.id < 1 || e.id > 14 || e.data.empty() || e.data.size() > 16) continue;
    ext.push_back(static_cast<std::uint8_t>(e.id << 4 | (e.data.size() - 1)));
    ext.insert(ext.end(), e.data.begin(), e.data.end());
  }
  while (ext.size() % 4 != 0) ext.push_back(0);
  // The zeros appended above fill the last 32-bit word and read back as padding. Elements with 1
  // and 2 data bytes take 2 + 3 = 5 bytes, padded to 8, so the block is 12 bytes and its length
  // field says 2.
  const std::size_t ext_block = ext.empty() ? 0 : 4 + ext.size();
  std::vector<std::uint8_t> out(12 + ext_block + payload.size());
  // 0x80 is version 2 alone; 0x90 adds the extension bit.
  out[0] = ext.empty() ? 0x80 : 0x90;
  out[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7f));
  out[2] = static_cast<std::uint8_t>(sequence_number >> 8);
  out[3] = static_cast<std::uint8_t>(sequence_number);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
    out[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  }
  if (!ext.empty()) {
    out[12] = 0xBE;
    out[13] = 0xDE;
    out[14] = static_cast<std::uint8_t>((ext.size() / 4) >> 8);
    out[15] = static_cast<std::uint8_t>(ext.size() / 4);
    std::copy(ext.begin(), ext.end(), out.begin() + 16);
  }
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(12 + ext_block));
  return out;
}

// The spans point into `stream`, which must outlive them. Bytes before the first start code are
// ignored, and a stream without a start code gives an empty list.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream) {
  std::vector<std::span<const std::uint8_t>> nals;
  const std::size_t n = stream.size();
  // Positions just after each start code.
  std::vector<std::size_t> starts;
  std::vector<std::size_t> code_begin;
  for (std::size_t i = 0; i + 2 < n;) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      // A zero before 00 00 01 belongs to a four-byte start code, not to the NAL before it. In 00
      // 00 00 01 67 42 00 00 00 01 68 the second code begins at 6, so the NALs are 67 42 and 68.
      code_begin.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
      starts.push_back(i + 3);
      i += 3;
    } else {
      ++i;
    }
  }
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t end = k + 1 < starts.size() ? code_begin[k + 1] : n;
    // Two start codes in a row enclose nothing, and no empty NAL is reported for them.
    if (end > starts[k]) nals.push_back(stream.subspan(starts[k], end - starts[k]));
  }
  return nals;
}

std::expected<Packetization, Error> packetization_for(std::string_view codec_name) {
  auto is = [&](const char* name) {
    // The size is compared first, so a mere prefix does not match and strncasecmp stays inside the
    // view, which need not end in a null.
    return codec_name.size() == std::char_traits<char>::length(name) &&
           strncasecmp(codec_name.data(), name, codec_name.size()) == 0;
  };
  if (is("H264")) return Packetization::h264;
  if (is("H265")) return Packetization::h265;
  if (is("opus") || is("PCMU") || is("PCMA") || is("G722")) return Packetization::whole_frame;
  return std::unexpected(
      Error{ErrorCode::invalid_argument, fmt::format("no sample packetizer for codec {}", codec_name)});
}

// The name alone gives h264; this overload narrows it to h264_single_nal unless the fmtp line
// allows fragmentation.
std::expected<Packetization, Error> packetization_for(const RtpCodec& codec) {
  auto kind = packetization_for(codec.name);
  if (!kind || *kind != Packetization::h264) return kind;
  // RFC 6184: an absent packetization-mode means 0.
  const std::string_view key = "packetization-mode=";
  const std::string_view fmtp = codec.fmtp;
  for (std::size_t at = 0; at < fmtp.size();) {
    auto end = fmtp.find(';', at);
    if (end == std::string_view::npos) end = fmtp.size();
    auto item = fmtp.substr(at, end - at);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    // The first packetization-mode item decides, and only the exact value 1 permits fragments.
    // "profile-level-id=42e01f; packetization-mode=1" gives h264 once the space after the
    // semicolon is trimmed.
    if (item.starts_with(key)) return item.substr(key.size()) == "1" ? Packetization::h264 : Packetization::h264_single_nal;
    at = end + 1;
  }
  return Packetization::h264_single_nal;
}

std::expected<std::vector<std::vector<std::uint8_t>>, Error> packetize(Packetization kind,
                                                                      std::span<const std::uint8_t> frame,
                                                                      std::size_t max_payload) {
  std::vector<std::vector<std::uint8_t>> out;
  if (frame.empty()) return std::unexpected(bad("empty sample"));
  if (kind == Packetization::whole_frame) {
    // Whole frames have no fragment format here, so one that is too large is an error.
    if (frame.size() > max_payload) {
      return std::unexpected(bad(fmt::format("audio frame of {} bytes does not fit one packet", frame.size())));
    }
    out.emplace_back(frame.begin(), frame.end());
    return out;
  }
  const std::size_t header_size = kind == Packetization::h265 ? 2 : 1;
  // A fragment needs the indicator, the FU header and at least one body byte: 3 bytes for H.264
  // and 4 for H.265. This keeps the chunk size in fragment above zero, without which its loop
  // would not advance.
  if (max_payload < header_size + 2) return std::unexpected(bad("payload size too small to fragment"));
  auto nals = split_annex_b(frame);
  if (nals.empty()) return std::unexpected(bad("sample holds no NAL unit"));
  for (auto nal : nals) {
    if (nal.size() < header_size) return std::unexpected(bad("NAL unit shorter than its header"));
    // A NAL that fits gets a payload of its own; several small ones are not aggregated. An error
    // on a later NAL discards the payloads already built.
    if (nal.size() <= max_payload) {
      out.emplace_back(nal.begin(), nal.end());
      continue;
    }
    if (kind == Packetization::h264_single_nal) {
      return std::unexpected(
          bad(fmt::format("NAL unit of {} bytes does not fit one packet in packetization-mode 0", nal.size())));
    }
    if (kind == Packetization::h264) {
      // Type 28 is FU-A, and the top three bits are kept from the NAL. A header of 0x65 gives
      // indicator 0x7c and type 5, so the FU header is 0x85 on the first fragment and 0x45 on the
      // last.
      const std::uint8_t indicator[1] = {static_cast<std::uint8_t>((nal[0] & 0xe0) | 28)};
      fragment(nal, 1, indicator, nal[0] & 0x1f, max_payload, out);
    } else {
      // PayloadHdr keeps F, LayerId and TID of the NAL, with type 49.
      const std::uint8_t indicator[2] = {static_cast<std::uint8_t>((nal[0] & 0x81) | (49 << 1)), nal[1]};
      // The H.265 type sits in bits 1 to 6 of the first byte: 0x26 is type 19, carried in the FU
      // header while the indicator's first byte becomes 0x62.
      fragment(nal, 2, indicator, static_cast<std::uint8_t>((nal[0] >> 1) & 0x3f), max_payload, out);
    }
  }
  return out;
}

}  // namespace talvenor::webrtc::detail
