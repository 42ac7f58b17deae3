// Pings on the host's behalf through the unprivileged ICMP socket. Linux
// replaces the echo identifier with the socket's own and delivers no IP
// header, so each send gets a sequence number of the socket's own and the
// reply is turned back into the asker's identifier and sequence.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace talvenor::vpn::probe {

using Clock = std::chrono::steady_clock;

struct ProbeKey {
  std::uint16_t id = 0, seq = 0;
  std::uint32_t target = 0;  // host order
  auto operator<=>(const ProbeKey&) const = default;
};

class SessionFilter {
 public:
  void register_key(const ProbeKey& key, Clock::time_point at) { entries_[key] = at; }
  bool accept(const ProbeKey& key) { return entries_.erase(key) > 0; }
  void prune(Clock::time_point now, Clock::duration max_age) {
    std::erase_if(entries_, [&](const auto& e) { return now - e.second >= max_age; });
  }
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<ProbeKey, Clock::time_point> entries_;
};

struct EchoReply {
  std::vector<std::uint8_t> payload;  // the ICMP message, with the asker's id and seq
  std::uint16_t id = 0, seq = 0;
  std::uint32_t from = 0;
};

struct ProbeError {
  std::error_code code;  // the OS error, or invalid data / other
  std::string text;
  bool timed_out() const { return code == std::errc::resource_unavailable_try_again || code == std::errc::operation_would_block; }
  std::string to_string() const { return text.empty() ? code.message() : text; }
};

class LinuxProbe {
 public:
  static std::expected<LinuxProbe, ProbeError> open(std::chrono::milliseconds receive_timeout = std::chrono::milliseconds(200));
  LinuxProbe share() const;
  std::expected<void, ProbeError> send(std::span<const std::uint8_t> message, std::uint32_t target, std::uint16_t id,
                                       std::uint16_t seq);
  std::expected<EchoReply, ProbeError> recv();
  void prune();

 private:
  struct Shared;
  explicit LinuxProbe(std::shared_ptr<Shared> shared) : shared_(std::move(shared)), buf_(2048) {}
  std::shared_ptr<Shared> shared_;
  std::vector<std::uint8_t> buf_;
};

// An echo reply for the viewer: the reply's id, seq and data under a fresh header.
std::vector<std::uint8_t> build_reply_packet(std::uint32_t from, std::uint32_t to, std::span<const std::uint8_t> icmp);
// ICMP "administratively prohibited" for a packet the host cannot relay.
std::vector<std::uint8_t> build_prohibited(std::uint32_t from, std::span<const std::uint8_t> packet);

}  // namespace talvenor::vpn::probe
