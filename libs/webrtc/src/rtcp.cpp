/*
 * Converts between RTCP bytes in network order and structs, keeping no state between calls. parse
 * walks a datagram packet by packet, checks each packet's length before reading its body, and
 * returns one Parsed per packet in datagram order. The builders each write a single packet: a
 * header with its length in words, then the body. Report blocks pass through read_blocks one way
 * and put_blocks the other, so the two must agree on the 24-byte layout.
 */
#include "rtcp.h"

#include <fmt/format.h>

namespace talvenor::webrtc::detail::rtcp {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// Reads four bytes without a bounds check, so callers check the size first. Each byte is widened
// before its shift because a high byte shifted by 24 would not fit a signed int.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
Error bad(std::string message) { return Error{ErrorCode::invalid_argument, "RTCP: " + std::move(message)}; }

// Appends count blocks of 24 bytes each to out. Bytes after the last block are not an error and
// stay unread.
std::expected<void, Error> read_blocks(std::span<const std::uint8_t> body, std::size_t count,
                                       std::vector<ReportBlock>& out) {
  if (body.size() < count * 24) return std::unexpected(bad("report blocks run past the packet"));
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* b = body.data() + i * 24;
    ReportBlock r;
    r.ssrc = be32(b);
    r.fraction_lost = b[4];
    std::uint32_t lost = std::uint32_t{b[5]} << 16 | std::uint32_t{b[6]} << 8 | b[7];
    // The 24-bit count is signed: 0xffffff has bit 23 set, is extended to 0xffffffff and reads as
    // -1.
    r.cumulative_lost = (lost & 0x800000) ? static_cast<std::int32_t>(lost | 0xff000000u) : static_cast<std::int32_t>(lost);
    r.highest_sequence = be32(b + 8);
    r.jitter = be32(b + 12);
    r.last_sr = be32(b + 16);
    r.delay_since_last_sr = be32(b + 20);
    out.push_back(r);
  }
  return {};
}

// words_after is the number of 32-bit words after this first one, which is what the RTCP length
// field holds. count shares its byte with the version and the padding bit, so it must fit in five
// bits.
void header(std::vector<std::uint8_t>& out, std::uint8_t count, std::uint8_t type, std::size_t words_after) {
  out.push_back(static_cast<std::uint8_t>(0x80 | count));
  out.push_back(type);
  put16(out, static_cast<std::uint16_t>(words_after));
}

}  // namespace

std::expected<std::vector<Parsed>, Error> parse(std::span<const std::uint8_t> datagram) {
  std::vector<Parsed> out;
  std::size_t pos = 0;
  if (datagram.empty()) return std::unexpected(bad("empty datagram"));
  while (pos < datagram.size()) {
    if (datagram.size() - pos < 4) return std::unexpected(bad("truncated header"));
    const std::uint8_t* h = datagram.data() + pos;
    if ((h[0] >> 6) != 2) return std::unexpected(bad("version is not 2"));
    // The field leaves out the header word: a value of 6 means 28 bytes. The result is thus at
    // least 4, so the loop always advances.
    const std::size_t length = (std::size_t{be16(h + 2)} + 1) * 4;
    if (length > datagram.size() - pos) return std::unexpected(bad("packet runs past the datagram"));
    std::size_t end = length;
    // The last byte gives the padding length, itself included, and the padding may not reach into
    // the 4-byte header. Only end shrinks; pos still moves by the full length, to land on the next
    // packet.
    if (h[0] & 0x20) {
      const std::size_t padding = h[length - 1];
      if (padding == 0 || padding > length - 4) return std::unexpected(bad("padding length is wrong"));
      end -= padding;
    }
    auto packet = datagram.subspan(pos, end);
    const std::uint8_t count = h[0] & 0x1f;
    const std::uint8_t type = h[1];
    pos += length;
    Parsed p;
    if (type == 200 || type == 201) {
      // A sender report has 28 bytes before its blocks: header 4, SSRC 4, NTP time 8, RTP time 4,
      // packet and octet counts 4 each. A receiver report has only the header and SSRC.
      const std::size_t fixed = type == 200 ? 28 : 8;
      if (packet.size() < fixed) return std::unexpected(bad("report shorter than its fixed part"));
      p.type = type == 200 ? Parsed::Type::sender_report : Parsed::Type::receiver_report;
      p.sender_ssrc = be32(packet.data() + 4);
      if (type == 200) p.ntp_time = std::uint64_t{be32(packet.data() + 8)} << 32 | be32(packet.data() + 12);
      if (auto r = read_blocks(packet.subspan(fixed), count, p.reports); !r) return std::unexpected(r.error());
      out.push_back(std::move(p));
      continue;
    }
    // Other types still add an entry, of type other and with zero SSRCs.
    if (type != 205 && type != 206) {
      out.push_back(p);  // SDES, BYE, XR and the like are skipped
      continue;
    }
    if (packet.size() < 12) return std::unexpected(bad("feedback shorter than its fixed part"));
    p.sender_ssrc = be32(packet.data() + 4);
    p.media_ssrc = be32(packet.data() + 8);
    auto fci = packet.subspan(12);
    // In feedback packets the five count bits hold a format number. A format matched by no branch
    // below stays other, but keeps its two SSRCs.
    if (type == 205 && count == 15) {
      p.type = Parsed::Type::transport_feedback;
      auto f = parse_transport_feedback(fci);
      if (!f) return std::unexpected(f.error());
      p.transport = std::move(*f);
      // Set after the move, which replaces the whole struct and would overwrite them.
      p.transport.sender_ssrc = p.sender_ssrc;
      p.transport.media_ssrc = p.media_ssrc;
    } else if (type == 205 && count == 1) {
      p.type = Parsed::Type::nack;
      if (fci.empty() || fci.size() % 4 != 0) return std::unexpected(bad("NACK without whole FCI entries"));
      for (std::size_t i = 0; i < fci.size(); i += 4) {
        const std::uint16_t pid = be16(fci.data() + i);
        const std::uint16_t blp = be16(fci.data() + i + 2);
        p.lost.push_back(pid);
        // Bit b stands for pid + b + 1: pid 100 with mask 0b101 gives 100, 101 and 103. The cast
        // wraps, so 0 follows 65535.
        for (int b = 0; b < 16; ++b) {
          if (blp & (1u << b)) p.lost.push_back(static_cast<std::uint16_t>(pid + b + 1));
        }
      }
    } else if (type == 206 && count == 1) {
      p.type = Parsed::Type::pli;
    } else if (type == 206 && count == 4) {
      p.type = Parsed::Type::fir;
      // Only the first 8-byte entry is used, and its sequence number is not kept.
      if (fci.size() < 8) return std::unexpected(bad("FIR without an FCI entry"));
      p.media_ssrc = be32(fci.data());  // the FIR names its stream in the FCI
    } else if (type == 206 && count == 15 && fci.size() >= 8 && fci[0] == 'R' && fci[1] == 'E' && fci[2] == 'M' &&
               fci[3] == 'B') {
      p.type = Parsed::Type::remb;
      const std::size_t n = fci[4];
      const std::uint8_t exponent = fci[5] >> 2;
      const std::uint64_t mantissa = (std::uint64_t{fci[5]} & 3) << 16 | std::uint64_t{fci[6]} << 8 | fci[7];
      // The mantissa has 18 bits, so a shift of up to 46 still fits in 64 bits.
      if (exponent > 46) return std::unexpected(bad("REMB bitrate out of range"));
      p.remb_bitrate = mantissa << exponent;
      if (fci.size() < 8 + 4 * n) return std::unexpected(bad("REMB SSRC list runs past the packet"));
      for (std::size_t i = 0; i < n; ++i) p.remb_ssrcs.push_back(be32(fci.data() + 8 + 4 * i));
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::uint8_t> build_pli(std::uint32_t sender_ssrc, std::uint32_t media_ssrc) {
  std::vector<std::uint8_t> out;
  header(out, 1, 206, 2);
  put32(out, sender_ssrc);
  put32(out, media_ssrc);
  return out;
}

std::vector<std::uint8_t> build_fir(std::uint32_t sender_ssrc, std::uint32_t media_ssrc, std::uint8_t sequence) {
  std::vector<std::uint8_t> out;
  header(out, 4, 206, 4);
  put32(out, sender_ssrc);
  // The common media SSRC stays zero; the target goes into the entry that follows, where parse
  // looks for it.
  put32(out, 0);
  put32(out, media_ssrc);
  out.push_back(sequence);
  out.insert(out.end(), {0, 0, 0});
  return out;
}

// Each pair covers a number and the 16 after it: 100, 101, 103, 120 become (100, 0b101) and (120,
// 0). Only the last pair is tried, so an ascending list packs best; a repeat of its first number
// or a step backwards opens a new pair.
std::vector<std::uint8_t> build_nack(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                     std::span<const std::uint16_t> lost) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> items;
  for (auto seq : lost) {
    if (!items.empty()) {
      // The cast keeps the distance right across a wrap: from 65535 to 1 it is 2.
      const std::uint16_t d = static_cast<std::uint16_t>(seq - items.back().first);
      if (d >= 1 && d <= 16) {
        items.back().second |= static_cast<std::uint16_t>(1u << (d - 1));
        continue;
      }
    }
    items.emplace_back(seq, 0);
  }
  std::vector<std::uint8_t> out;
  // Two words for the SSRCs and one for each pair.
  header(out, 1, 205, 2 + items.size());
  put32(out, sender_ssrc);
  put32(out, media_ssrc);
  for (auto [pid, blp] : items) {
    put16(out, pid);
    put16(out, blp);
  }
  return out;
}

namespace {
// Declared ahead because both report builders call it before its definition; the reopened unnamed
// namespace is the same one.
void put_blocks(std::vector<std::uint8_t>& out, std::span<const ReportBlock> blocks);
}

std::vector<std::uint8_t> build_sender_report(std::uint32_t ssrc, std::uint64_t ntp_time, std::uint32_t rtp_time,
                                             std::uint32_t packets, std::uint32_t octets,
                                             std::span<const ReportBlock> blocks) {
  std::vector<std::uint8_t> out;
  // Six words cover the SSRC, the two NTP halves, the RTP time and the two counts; each block adds
  // six more.
  header(out, static_cast<std::uint8_t>(blocks.size()), 200, 6 + 6 * blocks.size());
  put32(out, ssrc);
  put32(out, static_cast<std::uint32_t>(ntp_time >> 32));
  put32(out, static_cast<std::uint32_t>(ntp_time));
  put32(out, rtp_time);
  put32(out, packets);
  put32(out, octets);
  put_blocks(out, blocks);
  return out;
}

std::vector<std::uint8_t> build_remb(std::uint32_t sender_ssrc, std::uint64_t bitrate,
                                     std::span<const std::uint32_t> media_ssrcs) {
  // Finds the smallest exponent that brings the mantissa down to 18 bits: 1000000 is sent as
  // 250000 with exponent 2. Bits shifted out are lost, so the value sent may be slightly lower,
  // never higher.
  std::uint8_t exponent = 0;
  while ((bitrate >> exponent) > 0x3ffff && exponent < 63) ++exponent;
  const std::uint64_t mantissa = bitrate >> exponent;
  std::vector<std::uint8_t> out;
  // The four fixed words are the sender SSRC, the zero media SSRC, the REMB tag, and the SSRC
  // count with the bitrate.
  header(out, 15, 206, 4 + media_ssrcs.size());
  put32(out, sender_ssrc);
  put32(out, 0);
  out.insert(out.end(), {'R', 'E', 'M', 'B'});
  out.push_back(static_cast<std::uint8_t>(media_ssrcs.size()));
  out.push_back(static_cast<std::uint8_t>(exponent << 2 | (mantissa >> 16 & 3)));
  out.push_back(static_cast<std::uint8_t>(mantissa >> 8));
  out.push_back(static_cast<std::uint8_t>(mantissa));
  for (auto ssrc : media_ssrcs) put32(out, ssrc);
  return out;
}

std::vector<std::uint8_t> build_receiver_report(std::uint32_t sender_ssrc, std::span<const ReportBlock> blocks) {
  std::vector<std::uint8_t> out;
  header(out, static_cast<std::uint8_t>(blocks.size()), 201, 1 + 6 * blocks.size());
  put32(out, sender_ssrc);
  put_blocks(out, blocks);
  return out;
}

namespace {
void put_blocks(std::vector<std::uint8_t>& out, std::span<const ReportBlock> blocks) {
  for (const auto& b : blocks) {
    put32(out, b.ssrc);
    out.push_back(b.fraction_lost);
    // The mask keeps the low 24 bits of the two's complement value: -1 goes out as 0xffffff, which
    // read_blocks turns back into -1.
    const auto lost = static_cast<std::uint32_t>(b.cumulative_lost) & 0xffffff;
    out.push_back(static_cast<std::uint8_t>(lost >> 16));
    out.push_back(static_cast<std::uint8_t>(lost >> 8));
    out.push_back(static_cast<std::uint8_t>(lost));
    put32(out, b.highest_sequence);
    put32(out, b.jitter);
    put32(out, b.last_sr);
    put32(out, b.delay_since_last_sr);
  }
}
}  // namespace

}  // namespace talvenor::webrtc::detail::rtcp
