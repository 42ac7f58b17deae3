#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vpn/udp_host.h"

#include "vpn/ip.h"

#include "talvenor/log/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include <unistd.h>

TLOG_TARGET("talvenor_desktop::vpn::udp_host");

namespace talvenor::vpn::udp_host {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

std::string addr_text(std::uint32_t a) { return ip::to_text(ip::from_u32(a)); }

asio::awaitable<void> read_flow(std::string label, udp::socket socket, link::WireTx wire, flow::FlowKey key,
                                std::shared_ptr<std::atomic<bool>> ended) {
  std::vector<std::uint8_t> buf(kMaxPayload);
  while (true) {
    auto [ec, n] = co_await socket.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // A port-unreachable answer to one datagram says nothing about the next.
    if (ec == asio::error::connection_refused) continue;
    if (ec) {
      LOG_DEBUG("[VPN] UDP okuma bitti ({}): {}", label, ec.message());
      break;
    }
    auto reply = build_reply(key, std::span(buf).first(n));
    if (!reply) continue;
    if (!co_await wire.send(std::move(*reply))) break;
  }
  ended->store(true);
}

}  // namespace

void UdpFlow::close() {
  reader.abort();
  if (socket) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
  socket.reset();
}

std::optional<std::vector<std::uint8_t>> build_reply(const flow::FlowKey& key, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayload) return std::nullopt;
  std::vector<std::uint8_t> segment(8 + payload.size());
  segment[0] = static_cast<std::uint8_t>(key.dst_port >> 8);
  segment[1] = static_cast<std::uint8_t>(key.dst_port);
  segment[2] = static_cast<std::uint8_t>(key.src_port >> 8);
  segment[3] = static_cast<std::uint8_t>(key.src_port);
  segment[4] = static_cast<std::uint8_t>(segment.size() >> 8);
  segment[5] = static_cast<std::uint8_t>(segment.size());
  std::copy(payload.begin(), payload.end(), segment.begin() + 8);
  const auto src = ip::from_u32(key.dst), dst = ip::from_u32(key.src);
  auto sum = ip::transport_checksum(src, dst, 17, segment);
  if (sum == 0) sum = 0xFFFF;
  segment[6] = static_cast<std::uint8_t>(sum >> 8);
  segment[7] = static_cast<std::uint8_t>(sum);
  return ip::build_ipv4(src, dst, 17, segment);
}

asio::awaitable<std::expected<UdpFlow*, std::string>> UdpRouter::open(const flow::FlowKey& key, rt::TimePoint now) {
  dns_steer::Target target{key.dst, key.dst_port};
  if (steer_) {
    auto decision = steer_->redirect(key);
    if (decision.kind == dns_steer::Decision::Kind::Drop) co_return std::unexpected(std::string("DNS sunucusu yok"));
    if (decision.kind == dns_steer::Decision::Kind::Redirect) target = decision.target;
  }
  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<udp::socket>(executor);
  boost::system::error_code ec;
  socket->open(udp::v4(), ec);
  if (!ec) socket->bind(udp::endpoint(udp::v4(), 0), ec);
  if (!ec) socket->connect(udp::endpoint(asio::ip::address_v4(target.addr), target.port), ec);
  if (ec) co_return std::unexpected(ec.message());
  // The reader runs on a strand of its own, so it gets a descriptor of its own:
  // the router's sends and closes then never touch the socket object it waits on.
  const int rfd = ::dup(socket->native_handle());
  if (rfd < 0) co_return std::unexpected(std::string(std::strerror(errno)));
  udp::socket reading(executor);
  reading.assign(udp::v4(), rfd, ec);
  if (ec) {
    ::close(rfd);
    co_return std::unexpected(ec.message());
  }
  UdpFlow f;
  f.socket = socket;
  f.ended = std::make_shared<std::atomic<bool>>(false);
  f.reader = rt::spawn(executor, read_flow(label_, std::move(reading), wire_, key, f.ended));
  if (auto inserted = flows_.insert(key, std::move(f), now); !inserted) {
    inserted.error().close();
    ++refused_;
    co_return std::unexpected(fmt::format("akis tavani dolu ({})", flows_.limit()));
  }
  ++opened_;
  if (opened_ <= 3 || opened_ % 200 == 0) {
    LOG_INFO("[VPN] UDP akisi acildi (#{}, {}): {}:{} -> {}:{}", opened_, label_, addr_text(key.src), key.src_port,
             addr_text(key.dst), key.dst_port);
  }
  co_return &flows_.find(key)->item;
}

asio::awaitable<void> UdpRouter::forward(rt::TimePoint now, std::span<const std::uint8_t> payload,
                                         const flow::FlowKey& key) {
  if (payload.size() > kMaxPayload) {
    LOG_WARN("[VPN] UDP govdesi cok buyuk ({}): {} bayt", label_, payload.size());
    co_return;
  }
  UdpFlow* f = nullptr;
  if (auto* row = flows_.find(key)) {
    // A flow whose reader ended would never answer again: start it afresh.
    if (row->item.ended->load()) {
      row->item.close();
      flows_.rows().erase(key);
    } else {
      row->last = now;
      f = &row->item;
    }
  }
  if (!f) {
    auto opened = co_await open(key, now);
    if (!opened) {
      LOG_WARN("[VPN] UDP akisi acilamadi ({}): {}", label_, opened.error());
      co_return;
    }
    f = *opened;
  }
  auto socket = f->socket;
  auto [ec, n] = co_await socket->async_send(asio::buffer(payload.data(), payload.size()), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::connection_refused) {
    // The refusal belongs to an earlier datagram; this one is worth a retry.
    std::tie(ec, n) = co_await socket->async_send(asio::buffer(payload.data(), payload.size()), asio::as_tuple(asio::use_awaitable));
  }
  if (ec) LOG_WARN("[VPN] UDP gonderilemedi ({}): {}", label_, ec.message());
}

void UdpRouter::prune(rt::TimePoint now) {
  auto& rows = flows_.rows();
  for (auto it = rows.begin(); it != rows.end();) {
    if (now - it->second.last >= idle_) {
      it->second.item.close();
      it = rows.erase(it);
    } else {
      ++it;
    }
  }
}

void UdpRouter::shutdown() {
  for (auto& [key, row] : flows_.rows()) row.item.close();
  flows_.rows().clear();
}

}  // namespace talvenor::vpn::udp_host
