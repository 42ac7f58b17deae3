// The viewer's UDP datagrams leave the host from ordinary sockets; the
// answers go back as IPv4 packets from the address the viewer used.
#pragma once

#include "vpn/dns_steer.h"
#include "vpn/flow.h"
#include "vpn/link.h"

#include "talvenor/rt/task.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace talvenor::vpn::udp_host {

inline constexpr std::size_t kMaxPayload = 1472;

struct UdpFlow {
  std::shared_ptr<boost::asio::ip::udp::socket> socket;
  rt::JoinHandle<void> reader;
  std::shared_ptr<std::atomic<bool>> ended;
  void close();
};

std::optional<std::vector<std::uint8_t>> build_reply(const flow::FlowKey& key, std::span<const std::uint8_t> payload);

class UdpRouter {
 public:
  UdpRouter(std::string label, std::size_t limit, rt::Duration idle, link::WireTx wire,
            std::shared_ptr<dns_steer::DnsSteer> steer)
      : label_(std::move(label)), flows_(limit), idle_(idle), wire_(std::move(wire)), steer_(std::move(steer)) {}
  ~UdpRouter() { shutdown(); }

  boost::asio::awaitable<void> forward(rt::TimePoint now, std::span<const std::uint8_t> payload, const flow::FlowKey& key);
  void prune(rt::TimePoint now);
  void shutdown();

  std::uint64_t opened() const { return opened_; }
  std::uint64_t refused() const { return refused_; }
  std::size_t size() const { return flows_.size(); }

 private:
  boost::asio::awaitable<std::expected<UdpFlow*, std::string>> open(const flow::FlowKey& key, rt::TimePoint now);

  std::string label_;
  flow::FlowTable<UdpFlow> flows_;
  rt::Duration idle_;
  link::WireTx wire_;
  std::shared_ptr<dns_steer::DnsSteer> steer_;
  std::uint64_t opened_ = 0, refused_ = 0;
};

}  // namespace talvenor::vpn::udp_host
