/*
 * Decides for each new flow to port 53 whether it goes out as addressed, is redirected to the
 * host's resolver or is dropped. redirect asks resolver, which reads the configuration through
 * parse_resolver and caches the result.
 */
#include "vpn/dns_steer.h"

#include "vpn/ip.h"

#include <fstream>
#include <sstream>

namespace talvenor::vpn::dns_steer {
namespace {

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::optional<std::uint32_t> parse_resolver(std::string_view text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    auto nl = text.find('\n', at);
    auto line = trim(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (line.size() >= 10 && line.starts_with("nameserver")) {
      if (auto addr = ip::parse_addr(trim(line.substr(10))); addr && ip::to_u32(*addr) != 0) return ip::to_u32(*addr);
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> DnsSteer::resolver() {
  auto& clock = clock_ ? *clock_ : rt::default_clock();
  const auto now = clock.now();
  std::lock_guard lock(mutex_);
  // A missing file or a file without a usable entry is cached as well, so a new resolver can take
  // up to 60 s to be noticed. The lock stays held during the read, so concurrent callers share one
  // result.
  if (read_at_ && now - *read_at_ < std::chrono::seconds(60)) return cached_;
  std::ifstream in(config_);
  std::optional<std::uint32_t> found;
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    found = parse_resolver(text.str());
  }
  cached_ = found;
  read_at_ = now;
  return cached_;
}

Decision DnsSteer::redirect(const flow::FlowKey& key) {
  if (key.dst_port != 53) return {};
  if (in_shared_ && in_shared_(key.dst)) return {};
  if (auto r = resolver()) {
    if (key.dst == *r) return {};
    return {Decision::Kind::Redirect, Target{*r, 53}};
  }
  // No resolver of the host's own: a flow the gate lets out goes as asked,
  // anything else has nowhere to go.
  if (internet_ && internet_()) return {};
  return {Decision::Kind::Drop, {}};
}

}  // namespace talvenor::vpn::dns_steer
