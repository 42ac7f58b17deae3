// The periodic line with which a tunnel writer tells how busy its channel was.
#pragma once

#include "talvenor/rt/clock.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace talvenor::vpn::chanstat {

struct Delivery {
  std::uint64_t accepted = 0, highest = 0;
};
struct Diag {
  std::uint64_t sealed = 0, sealed_large = 0, endpoint_dropped = 0, opened = 0, opened_large = 0;
};
struct Sample {
  std::optional<Delivery> delivery;
  std::optional<Diag> diag;
  std::uint64_t datagram_frames = 0, sent_frames = 0, inbox_dropped = 0;
};

struct ChannelStat {
  explicit ChannelStat(rt::TimePoint start) : last(start) {}
  std::optional<Sample> prev;
  rt::Duration busy{0};
  rt::TimePoint last;
  std::uint64_t packets = 0;

  std::string render(std::string_view label, rt::TimePoint now, const Sample& sample);
  // More than 4 whole seconds since the previous line.
  bool due(rt::TimePoint now) const { return now - last >= std::chrono::seconds(5); }
};

}  // namespace talvenor::vpn::chanstat
