#include "encoder/policy.h"

#include <fmt/format.h>

#include <algorithm>

namespace talvenor::encoder::policy {

std::optional<std::int32_t> min_qp_for_quality(std::uint8_t quality) {
  if (quality >= 90 && quality <= 100) return std::nullopt;
  if (quality >= 80 && quality <= 89) return 26;
  if (quality >= 65 && quality <= 79) return 29;
  if (quality >= 50 && quality <= 64) return 32;
  if (quality >= 35 && quality <= 49) return 37;
  if (quality >= 20 && quality <= 34) return 42;
  return 46;
}

EncodePolicy EncodePolicy::resolve(bool mobile, EncoderFlavor flavor, std::uint8_t quality, bool low_delay) {
  EncodePolicy p;
  p.qmin = min_qp_for_quality(quality);
  if (mobile) {
    p.modes.entries = {adaptive::ModeEntry{1.3, 0.5, 480}, {1.0, 0.3, 480}, {0.6, 0.25, 120}};
    p.rate_mode = 1;
    p.peak_numerator = 9;
    p.peak_denominator = 8;
    p.buffer_ms = 250;
  } else {
    p.modes.entries = {adaptive::ModeEntry{1.3, 0.5, 180}, {1.0, 0.3, 120}, {0.6, 0.25, 60}};
    p.rate_mode = 2;
  }
  p.mobile = mobile;
  p.low_delay = low_delay;
  p.flavor = flavor;
  return p;
}

std::optional<PeakLimit> EncodePolicy::peak_limit(std::uint32_t b) const {
  if (rate_mode == 2) return std::nullopt;
  const std::uint64_t peak = static_cast<std::uint64_t>(b) * peak_numerator / std::max<std::uint32_t>(peak_denominator, 1);
  std::uint64_t buffer = std::min<std::uint64_t>(static_cast<std::uint64_t>(b) * buffer_ms / 1000, 2147483647);
  if (rate_mode == 1) buffer = std::min<std::uint64_t>(buffer, buffer_ceiling);
  return PeakLimit{static_cast<std::uint32_t>(std::min<std::uint64_t>(peak, 4294967295u)),
                   static_cast<std::uint32_t>(buffer)};
}

PeakLimit EncodePolicy::encoder_cap(std::uint32_t b) const { return peak_limit(b).value_or(PeakLimit{b, b}); }

std::string EncodePolicy::summary(std::uint32_t kbps, bool encoder_caps) const {
  const std::uint32_t x = adaptive::saturate_bps(static_cast<double>(kbps) * 1000.0 * bitrate_scale);
  const auto limit = encoder_caps ? std::optional<PeakLimit>(encoder_cap(x)) : peak_limit(x);
  const std::string peak = limit ? fmt::format("{}kbps/{}kbit", limit->peak_bps / 1000, limit->buffer_bits / 1000)
                                 : std::string("yok");
  const auto number = [](const std::optional<std::int32_t>& v) { return v ? fmt::format("{}", *v) : std::string("-"); };
  return fmt::format("istemci={} tur={} hedef={}->{}kbps kip={} hiz_siniri={} qp={}..{} dusuk_gecikme={}",
                     mobile ? "mobil" : "masaustu", "Platform", kbps, x / 1000, rate_control.value_or("varsayilan"),
                     peak, number(qmin), number(qmax), low_delay ? "true" : "false");
}

}  // namespace talvenor::encoder::policy
