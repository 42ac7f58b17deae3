/*
 * Routes each received datagram by its first byte to the DTLS handler, the RTP handler or the
 * custom endpoint that claimed the byte, and counts what nobody takes. An endpoint passes its
 * datagrams to a handler if one is set, or else queues them for receive() and try_receive(). The
 * demultiplexer and its endpoints hold each other weakly, so either may go first. Targets are
 * picked under a lock but called after it is released, so that they can call back in.
 */
#include "demux.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "talvenor/log/log.h"

TLOG_TARGET(talvenor::log::kMuxTarget);

namespace talvenor::webrtc {

using detail::Demux;

using DatagramChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::vector<std::uint8_t>)>;

// State behind an endpoint: a bounded queue for readers, and a handler that takes its place once
// set.
struct MuxEndpoint::Private {
  Private(boost::asio::any_io_executor executor, std::size_t capacity)
      : channel(std::move(executor), capacity) {}
  DatagramChannel channel;
  std::weak_ptr<Demux> demux;
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<bool> closed{false};
  std::mutex handler_mu;
  // Shared and const, so that deliver() can copy the pointer under handler_mu and call the
  // function unlocked, even while it is being replaced.
  std::shared_ptr<const std::function<void(std::span<const std::uint8_t>)>> handler;
};

}  // namespace talvenor::webrtc

namespace talvenor::webrtc::detail {

// What falls between the ranges is "other": 4-19, 80-127 and 192-255. Without 16-19, which
// endpoint_byte_allowed() removes, these are the bytes an endpoint can claim.
PacketClass classify(std::uint8_t b) {
  if (b <= 3) return PacketClass::stun;
  if (b >= 20 && b <= 63) return PacketClass::dtls;
  if (b >= 64 && b <= 79) return PacketClass::turn_channel;
  if (b >= 128 && b <= 191) return PacketClass::rtp_rtcp;
  return PacketClass::other;
}

bool endpoint_byte_allowed(std::uint8_t b) {
  // 16-19 belong to ZRTP in RFC 7983; nothing of ours may shadow them either.
  return classify(b) == PacketClass::other && !(b >= 16 && b <= 19);
}

Demux::Demux(boost::asio::any_io_executor executor, Sender send_raw)
    : executor_(std::move(executor)), send_raw_(std::move(send_raw)) {}

Demux::~Demux() { close(); }

void Demux::set_dtls_handler(Handler handler) {
  std::lock_guard lock(mu_);
  dtls_ = std::move(handler);
}

void Demux::set_rtp_handler(Handler handler) {
  std::lock_guard lock(mu_);
  rtp_ = std::move(handler);
}

void Demux::on_packet(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return;
  std::uint8_t first = datagram[0];
  Handler handler;
  std::shared_ptr<MuxEndpoint> endpoint;
  {
    // After close(), or when nobody has registered for the class, both targets stay empty and the
    // datagram is counted as unclaimed below.
    std::lock_guard lock(mu_);
    if (!closed_) {
      switch (classify(first)) {
        case PacketClass::dtls: handler = dtls_; break;
        case PacketClass::rtp_rtcp: handler = rtp_; break;
        case PacketClass::other: endpoint = endpoints_[first].lock(); break;
        default: break;
      }
    }
  }
  if (handler) {
    handler(datagram);
  } else if (endpoint) {
    endpoint->deliver(datagram);
  } else {
    // Logs numbers 1, 2, 3, 1000, 2000 and so on, so that a stream of stray packets cannot flood
    // the log.
    auto n = unclaimed_.fetch_add(1) + 1;
    // STUN is answered inside libnice; what reaches here is stray.
    if (n <= 3 || n % 1000 == 0) {
      LOG_DEBUG("[Mux] dropping unclaimed datagram (first byte {:#04x}, {} bytes, #{})", first,
                datagram.size(), n);
    }
  }
}

std::expected<std::shared_ptr<MuxEndpoint>, Error> Demux::create_endpoint(std::uint8_t first_byte,
                                                                         std::size_t capacity) {
  if (!endpoint_byte_allowed(first_byte)) {
    return std::unexpected(Error{ErrorCode::unavailable,
                                 fmt::format("first byte {:#04x} belongs to the transport", first_byte)});
  }
  if (capacity == 0) return std::unexpected(Error{ErrorCode::invalid_argument, "queue capacity 0"});
  std::lock_guard lock(mu_);
  if (closed_) return std::unexpected(Error{ErrorCode::closed, "transport closed"});
  // The byte is free again once its endpoint has been destroyed or closed, even if somebody still
  // holds the closed object.
  if (auto existing = endpoints_[first_byte].lock(); existing && !existing->is_closed()) {
    return std::unexpected(
        Error{ErrorCode::unavailable, fmt::format("first byte {:#04x} already has an endpoint", first_byte)});
  }
  std::shared_ptr<MuxEndpoint> endpoint(new MuxEndpoint(first_byte, capacity, weak_from_this()));
  // The constructor stores just the byte. p_ has to be in place before the endpoint enters the
  // table, because deliver() uses it unchecked.
  endpoint->p_ = std::make_unique<MuxEndpoint::Private>(executor_, capacity);
  endpoint->p_->demux = weak_from_this();
  endpoints_[first_byte] = endpoint;
  LOG_DEBUG("[Mux] endpoint opened for first byte {:#04x}", first_byte);
  return endpoint;
}

void Demux::remove_endpoint(std::uint8_t first_byte, const MuxEndpoint* endpoint) {
  std::lock_guard lock(mu_);
  auto current = endpoints_[first_byte].lock();
  // Called from the endpoint's destructor, the weak pointer has already expired and the slot is
  // cleared. A different live endpoint that has since claimed the byte is left alone.
  if (!current || current.get() == endpoint) endpoints_[first_byte].reset();
}

std::expected<void, Error> Demux::send_raw(std::span<const std::uint8_t> datagram) {
  return send_raw_(datagram);
}

void Demux::close() {
  std::array<std::weak_ptr<MuxEndpoint>, 256> endpoints;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // The table is emptied under the lock and the endpoints are shut after it, so shut() never
    // runs with mu_ held.
    endpoints.swap(endpoints_);
    dtls_ = nullptr;
    rtp_ = nullptr;
  }
  for (auto& weak : endpoints) {
    if (auto endpoint = weak.lock()) endpoint->shut();
  }
}

}  // namespace talvenor::webrtc::detail

namespace talvenor::webrtc {

MuxEndpoint::MuxEndpoint(std::uint8_t first_byte, std::size_t, std::weak_ptr<detail::Demux>)
    : first_byte_(first_byte) {}

MuxEndpoint::~MuxEndpoint() { close(); }

std::expected<void, Error> MuxEndpoint::send(std::span<const std::uint8_t> datagram) {
  if (p_->closed) return std::unexpected(Error{ErrorCode::closed, "endpoint closed"});
  // The receiving side sorts by this byte too, so a datagram with another one would reach the
  // wrong consumer.
  if (datagram.empty() || datagram[0] != first_byte_) {
    return std::unexpected(Error{ErrorCode::invalid_argument, "datagram does not start with the endpoint's byte"});
  }
  auto demux = p_->demux.lock();
  if (!demux) return std::unexpected(Error{ErrorCode::closed, "transport closed"});
  return demux->send_raw(datagram);
}

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>> MuxEndpoint::receive() {
  // as_tuple returns the error code as a value, so cancellation and closing become results and not
  // exceptions.
  auto [ec, datagram] = co_await p_->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) {
    if (ec == boost::asio::error::operation_aborted) {
      co_return std::unexpected(Error{ErrorCode::closed, "receive cancelled"});
    }
    co_return std::unexpected(Error{ErrorCode::closed, "endpoint closed"});
  }
  co_return std::move(datagram);
}

std::optional<std::vector<std::uint8_t>> MuxEndpoint::try_receive() {
  std::optional<std::vector<std::uint8_t>> out;
  // The callback runs only if the queue has something to give; otherwise out stays empty and the
  // call returns at once.
  p_->channel.try_receive([&](boost::system::error_code ec, std::vector<std::uint8_t> datagram) {
    if (!ec) out = std::move(datagram);
  });
  return out;
}

void MuxEndpoint::set_handler(std::function<void(std::span<const std::uint8_t>)> handler) {
  std::lock_guard lock(p_->handler_mu);
  // shut() sets closed before it takes handler_mu. Either this check sees the flag, or shut()
  // comes later and clears the handler stored here.
  if (p_->closed) return;
  p_->handler = std::make_shared<const std::function<void(std::span<const std::uint8_t>)>>(std::move(handler));
}

void MuxEndpoint::deliver(std::span<const std::uint8_t> datagram) {
  if (p_->closed) return;
  std::shared_ptr<const std::function<void(std::span<const std::uint8_t>)>> handler;
  {
    std::lock_guard lock(p_->handler_mu);
    handler = p_->handler;
  }
  // Runs without the lock, so a handler may replace itself or close the endpoint. For the same
  // reason a call can still be in progress when shut() returns.
  if (handler) {
    (*handler)(datagram);
    return;
  }
  // The span is the caller's, so the queue gets a copy. When the queue is full the new datagram is
  // lost and the older ones stay.
  if (!p_->channel.try_send(boost::system::error_code{}, std::vector<std::uint8_t>(datagram.begin(), datagram.end()))) {
    auto n = p_->dropped.fetch_add(1) + 1;
    if (n <= 3 || n % 1000 == 0) {
      LOG_WARN("[Mux] endpoint {:#04x} queue full, datagram dropped (#{})", first_byte_, n);
    }
  }
}

void MuxEndpoint::shut() {
  // The exchange lets one caller through, whether closing starts at the endpoint or at the
  // demultiplexer.
  if (p_->closed.exchange(true)) return;
  {
    std::lock_guard lock(p_->handler_mu);
    p_->handler.reset();
  }
  p_->channel.close();
}

void MuxEndpoint::close() {
  // p_ is still null if the endpoint is destroyed before create_endpoint() has filled it in.
  if (!p_ || p_->closed) return;
  if (auto demux = p_->demux.lock()) demux->remove_endpoint(first_byte_, this);
  shut();
}

bool MuxEndpoint::is_closed() const { return p_->closed; }

std::uint64_t MuxEndpoint::dropped() const { return p_->dropped.load(); }

}  // namespace talvenor::webrtc
