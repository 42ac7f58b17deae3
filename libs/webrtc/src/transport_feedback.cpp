/*
 * Reports to a sender when each of its packets arrived, and reads such reports.
 * ArrivalRecord::record() stores arrival times under unwrapped sequence numbers, and take() drains
 * them into TransportFeedback messages. build_transport_feedback() turns a message into RTCP
 * bytes, and parse_transport_feedback() does the reverse. Arrivals inside a message are
 * microseconds after its reference time, in steps of 250; on the wire they become differences
 * between successive received packets, so writer and reader must keep the same running sum.
 */
#include "transport_feedback.h"

#include <algorithm>
#include <cmath>

namespace talvenor::webrtc::detail::rtcp {
namespace {

constexpr std::int64_t kTickUs = 250;
constexpr std::int64_t kReferenceUnitUs = 64'000;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
Error bad(std::string message) {
  return Error{ErrorCode::invalid_argument, "RTCP transport feedback: " + std::move(message)};
}

// Packet status symbols.
constexpr std::uint8_t kNotReceived = 0;
constexpr std::uint8_t kSmallDelta = 1;
constexpr std::uint8_t kLargeDelta = 2;

}  // namespace

// Two passes: the first gives every packet a status symbol and every received one a delta, the
// second packs the symbols into 16-bit chunks. The deltas must fit 16 signed bits, which take()
// sees to by splitting messages.
std::vector<std::uint8_t> build_transport_feedback(const TransportFeedback& feedback) {
  std::vector<std::uint8_t> symbols;
  std::vector<std::int64_t> deltas;  // in ticks
  std::int64_t previous = 0;         // ticks after the reference time
  for (const auto& a : feedback.arrivals) {
    if (!a) {
      symbols.push_back(kNotReceived);
      continue;
    }
    const std::int64_t at = *a / kTickUs;
    const std::int64_t delta = at - previous;
    previous = at;
    // A small delta is one unsigned byte. Arrivals at 500 and 64'500 us are ticks 2 and 258, so
    // the deltas are 2 (small) and 256 (large). A negative delta, from reordering, is always
    // large.
    symbols.push_back(delta >= 0 && delta <= 255 ? kSmallDelta : kLargeDelta);
    deltas.push_back(delta);
  }
  std::vector<std::uint8_t> out;
  // Version 2 with feedback format 15; 205 is the packet type for transport-layer feedback.
  out.push_back(0x80 | 15);
  out.push_back(205);
  put16(out, 0);  // length, set below
  put32(out, feedback.sender_ssrc);
  put32(out, feedback.media_ssrc);
  put16(out, feedback.base_sequence);
  put16(out, static_cast<std::uint16_t>(symbols.size()));
  const auto reference = static_cast<std::uint32_t>(feedback.reference_time) & 0xffffff;
  // The reference time takes the upper 24 bits of the word, the feedback count the low 8.
  put32(out, reference << 8 | feedback.feedback_count);
  for (std::size_t i = 0; i < symbols.size();) {
    std::size_t run = 1;
    while (i + run < symbols.size() && symbols[i + run] == symbols[i] && run < 0x1fff) ++run;
    const std::size_t rest = symbols.size() - i;
    // A run chunk pays off from 14 equal symbols, the most a vector chunk holds, or when the run
    // reaches the end. Twenty small deltas give 1 << 13 | 20 = 0x2014.
    if (run >= 14 || run == rest) {
      put16(out, static_cast<std::uint16_t>(symbols[i] << 13 | run));
      i += run;
      continue;
    }
    // One bit per symbol, which works only without large deltas. Received, lost, received sets
    // bits 13 and 11: 0xa800. Unused low bits stay zero, as the packet count tells the reader
    // where to stop.
    const std::size_t n14 = std::min<std::size_t>(14, rest);
    if (std::all_of(symbols.begin() + static_cast<std::ptrdiff_t>(i), symbols.begin() + static_cast<std::ptrdiff_t>(i + n14),
                    [](std::uint8_t s) { return s <= kSmallDelta; })) {
      std::uint16_t chunk = 0x8000;
      for (std::size_t k = 0; k < n14; ++k) chunk |= static_cast<std::uint16_t>(symbols[i + k] << (13 - k));
      put16(out, chunk);
      i += n14;
      continue;
    }
    // Two bits per symbol, first one highest. Small then large gives 0xc000 | 1 << 12 | 2 << 10 =
    // 0xd800.
    const std::size_t n7 = std::min<std::size_t>(7, rest);
    std::uint16_t chunk = 0xc000;
    for (std::size_t k = 0; k < n7; ++k) chunk |= static_cast<std::uint16_t>(symbols[i + k] << (12 - 2 * k));
    put16(out, chunk);
    i += n7;
  }
  // `d` advances only for received packets, since lost ones have no delta.
  for (std::size_t i = 0, d = 0; i < symbols.size(); ++i) {
    if (symbols[i] == kSmallDelta) out.push_back(static_cast<std::uint8_t>(deltas[d++]));
    if (symbols[i] == kLargeDelta) put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(deltas[d++])));
  }
  while (out.size() % 4 != 0) out.push_back(0);
  // RTCP counts its length in 32-bit words minus one. A single small delta makes 20 + 2 + 1 bytes,
  // padded to 24, so the length is 5.
  const auto words = out.size() / 4 - 1;
  out[2] = static_cast<std::uint8_t>(words >> 8);
  out[3] = static_cast<std::uint8_t>(words);
  return out;
}

// `fci` starts at the base sequence number, after the RTCP header and both SSRCs, so the SSRC
// fields of the result are not filled in here.
std::expected<TransportFeedback, Error> parse_transport_feedback(std::span<const std::uint8_t> fci) {
  if (fci.size() < 8) return std::unexpected(bad("shorter than its fixed part"));
  TransportFeedback f;
  f.base_sequence = be16(fci.data());
  const std::size_t count = be16(fci.data() + 2);
  std::uint32_t reference = std::uint32_t{fci[4]} << 16 | std::uint32_t{fci[5]} << 8 | fci[6];
  // Extends the sign of the 24-bit value: 0xffffff reads as -1.
  f.reference_time = (reference & 0x800000) ? static_cast<std::int32_t>(reference | 0xff000000u)
                                            : static_cast<std::int32_t>(reference);
  f.feedback_count = fci[7];
  std::vector<std::uint8_t> symbols;
  std::size_t pos = 8;
  while (symbols.size() < count) {
    if (pos + 2 > fci.size()) return std::unexpected(bad("packet chunks run past the packet"));
    const std::uint16_t chunk = be16(fci.data() + pos);
    pos += 2;
    if ((chunk & 0x8000) == 0) {
      const std::size_t run = chunk & 0x1fff;
      // An empty run adds no symbols, so no valid message has a use for it.
      if (run == 0) return std::unexpected(bad("empty run"));
      // A run may claim more packets than the message has; the surplus is cut so symbols and count
      // agree.
      symbols.insert(symbols.end(), std::min(run, count - symbols.size()), static_cast<std::uint8_t>(chunk >> 13 & 3));
    } else if ((chunk & 0x4000) == 0) {
      for (int k = 0; k < 14 && symbols.size() < count; ++k) symbols.push_back(chunk >> (13 - k) & 1);
    } else {
      for (int k = 0; k < 7 && symbols.size() < count; ++k) symbols.push_back(chunk >> (12 - 2 * k) & 3);
    }
  }
  // The deltas start where the chunks ended. `at` sums them in ticks, and lost packets leave it
  // unchanged.
  std::int64_t at = 0;
  for (auto s : symbols) {
    if (s == kNotReceived) {
      f.arrivals.push_back(std::nullopt);
      continue;
    }
    if (s == kSmallDelta) {
      if (pos + 1 > fci.size()) return std::unexpected(bad("receive deltas run past the packet"));
      at += fci[pos++];
    } else if (s == kLargeDelta) {
      if (pos + 2 > fci.size()) return std::unexpected(bad("receive deltas run past the packet"));
      // Signed, as a packet may have arrived before the one numbered ahead of it.
      at += static_cast<std::int16_t>(be16(fci.data() + pos));
      pos += 2;
    } else {
      // Symbol 3 can come from a run or a two-bit vector. Its delta size is unknown, so the rest
      // could not be read.
      return std::unexpected(bad("reserved packet status"));
    }
    f.arrivals.push_back(at * kTickUs);
  }
  return f;
}

}  // namespace talvenor::webrtc::detail::rtcp

namespace talvenor::webrtc::detail {

void ArrivalRecord::record(std::uint16_t sequence, std::chrono::steady_clock::time_point arrival) {
  std::int64_t extended = sequence;
  if (highest_) {
    // The extended number nearest to the highest one seen.
    const auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - (*highest_ & 0xffff)));
    // Carries the number across the 16-bit wrap. With 65535 as the highest, sequence 2 is 3 ahead
    // and becomes 65538; a late 65535 after that is 3 behind and becomes 65535 again.
    extended = *highest_ + delta;
  }
  if (next_base_ && extended < *next_base_) return;  // reported as lost already
  if (!highest_ || extended > *highest_) highest_ = extended;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(arrival.time_since_epoch()).count();
  // emplace keeps the first arrival when a packet comes twice.
  arrivals_.emplace(extended, us);
  // A gap this wide is a restart, not loss: keep the record bounded.
  while (!arrivals_.empty() && *highest_ - arrivals_.begin()->first > 0x7fff) arrivals_.erase(arrivals_.begin());
}

std::vector<rtcp::TransportFeedback> ArrivalRecord::take(std::uint32_t sender_ssrc, std::uint32_t media_ssrc) {
  std::vector<rtcp::TransportFeedback> out;
  if (arrivals_.empty()) return out;
  // Starts where the last report ended, so packets lost in between are reported too; the first
  // report starts at the first arrival. A jump in the numbers limits the look back to 0x7fff.
  std::int64_t base = next_base_ ? std::max(*next_base_, highest_.value() - 0x7fff) : arrivals_.begin()->first;
  while (!arrivals_.empty()) {
    rtcp::TransportFeedback f;
    f.sender_ssrc = sender_ssrc;
    f.media_ssrc = media_ssrc;
    f.base_sequence = static_cast<std::uint16_t>(base);
    f.feedback_count = feedback_count_++;
    const std::int64_t first_arrival = arrivals_.begin()->second;
    // Rounds down to a multiple of 64 ms, also for negative times. An arrival at 130'000 us gives
    // 128'000, reference time 2 and tick 8. The first arrival thus always fits, so every pass
    // removes at least one entry and the loop ends.
    const std::int64_t reference_us = first_arrival - first_arrival % 64'000 - (first_arrival < 0 ? 64'000 : 0);
    f.reference_time = static_cast<std::int32_t>((reference_us / 64'000) & 0xffffff);
    // Same sign extension as in the parser, so a message reads back with the value it was built
    // from.
    if (f.reference_time & 0x800000) f.reference_time |= static_cast<std::int32_t>(0xff000000u);
    std::int64_t previous = 0;  // ticks after the reference, as the receiver of the message will sum them
    std::int64_t seq = base;
    for (; seq <= *highest_ && f.arrivals.size() < 0xffff; ++seq) {
      auto it = arrivals_.find(seq);
      if (it == arrivals_.end()) {
        f.arrivals.push_back(std::nullopt);
        continue;
      }
      // Measured from the reference, not from the previous packet, so rounding does not add up.
      const std::int64_t ticks = (it->second - reference_us) / 250;
      // The limits of a signed 16-bit delta: 32'767 ticks, about 8.19 s.
      if (ticks - previous > 0x7fff || ticks - previous < -0x8000) break;  // the rest goes in the next message
      previous = ticks;
      f.arrivals.push_back(ticks * 250);
      arrivals_.erase(it);
    }
    while (!f.arrivals.empty() && !f.arrivals.back()) f.arrivals.pop_back();
    base = seq;
    if (!f.arrivals.empty()) out.push_back(std::move(f));
  }
  // After a report up to 104 this is 105. If 107 arrives next, the following report starts at 105
  // with two lost packets, and record() drops a 104 that comes later.
  next_base_ = base;
  return out;
}

}  // namespace talvenor::webrtc::detail
