// Sends a viewer's DNS flows aimed outside the shared networks to the host's resolver.
#pragma once

#include "vpn/flow.h"

#include "talvenor/rt/clock.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace talvenor::vpn::dns_steer {

// The first usable IPv4 "nameserver" of a resolver configuration.
std::optional<std::uint32_t> parse_resolver(std::string_view text);

struct Target {
  std::uint32_t addr = 0;  // host order
  std::uint16_t port = 53;
  bool operator==(const Target&) const = default;
};

struct Decision {
  enum class Kind : std::uint8_t { Direct, Redirect, Drop };
  Kind kind = Kind::Direct;
  Target target;
};

class DnsSteer {
 public:
  // `in_shared`: the address lies in one of the gate's shared networks;
  // `internet`: the gate lets this viewer reach the internet.
  DnsSteer(std::function<bool(std::uint32_t)> in_shared, std::function<bool()> internet,
           std::filesystem::path config = "/etc/resolv.conf", rt::Clock* clock = nullptr)
      : in_shared_(std::move(in_shared)), internet_(std::move(internet)), config_(std::move(config)), clock_(clock) {}

  // Once per new flow. Only the host's own resolver is ever substituted; with
  // none configured the flow is dropped rather than sent to a public one.
  Decision redirect(const flow::FlowKey& key);
  // The resolver currently steered to, if any (cached for 60 s).
  std::optional<std::uint32_t> resolver();

 private:
  std::function<bool(std::uint32_t)> in_shared_;
  std::function<bool()> internet_;
  std::filesystem::path config_;
  rt::Clock* clock_;
  std::mutex mutex_;
  std::optional<rt::TimePoint> read_at_;
  std::optional<std::uint32_t> cached_;
};

}  // namespace talvenor::vpn::dns_steer
