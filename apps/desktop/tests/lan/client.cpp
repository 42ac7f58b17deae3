/*
 * Drives an asynchronous WebSocket client from blocking calls: each operation sets a flag in its
 * handler, and the io_context runs on the caller's thread until that flag is set or the deadline
 * passes. Nothing is received between calls, so pongs are counted only while a call is running the
 * context. A connection must be made before sending, pinging or reading. At most one read is
 * outstanding; its state lives in the heap-allocated stream, so a later call or the destructor can
 * finish it. A failed read marks the client closed for good.
 */
#include "client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace talvenor::lan::testing {

struct ViewerClient::Stream {
  template <typename Pred>
  void run_until(Pred done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // this.
    io.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(20));
  }

  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};
  boost::beast::flat_buffer buffer;
  bool reading = false;
  bool read_done = false;
  boost::system::error_code read_result;
  bool closed = false;
};

ViewerClient::ViewerClient() : stream_(std::make_unique<Stream>()) {}

ViewerClient::~ViewerClient() {
  // A pending read ends here, while what it writes to still exists.
  boost::system::error_code ec;
  boost::beast::get_lowest_layer(stream_->ws).close(ec);
  if (stream_->reading) stream_->run_until([&] { return stream_->read_done; }, std::chrono::seconds(2));
}

bool ViewerClient::connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  namespace asio = boost::asio;
  auto& s = *stream_;
  bool done = false;
  boost::system::error_code result = asio::error::timed_out;
  // make_address takes numeric addresses only and throws on a host name.
  asio::ip::tcp::endpoint ep(asio::ip::make_address(host), port);
  s.ws.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
    if (kind == boost::beast::websocket::frame_type::pong) ++pongs;
  });
  s.ws.next_layer().async_connect(ep, [&](boost::system::error_code ec) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    s.ws.async_handshake(host, "/", [&](boost::system::error_code ec2) {
      result = ec2;
      done = true;
    });
  });
  s.run_until([&] { return done; }, timeout);
  if (!done) {
    // The handlers write to this frame: they must finish before it goes.
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(s.ws).close(ec);
    s.run_until([&] { return done; }, std::chrono::seconds(2));
    return false;
  }
  return !result;
}

void ViewerClient::send(const std::string& text) {
  stream_->ws.text(true);
  stream_->ws.write(boost::asio::buffer(text));
}

void ViewerClient::ping() { stream_->ws.ping({}); }

std::optional<ViewerClient::Message> ViewerClient::next(std::chrono::milliseconds timeout) {
  auto& s = *stream_;
  if (s.closed) return std::nullopt;
  if (!s.reading) {
    s.reading = true;
    s.read_done = false;
    // async_read appends to the buffer, so the message before would otherwise be returned again in
    // front of this one.
    s.buffer.clear();
    s.ws.async_read(s.buffer, [&s](boost::system::error_code ec, std::size_t) {
      s.read_result = ec;
      s.read_done = true;
    });
  }
  s.run_until([&] { return s.read_done; }, timeout);
  if (!s.read_done) return std::nullopt;
  s.reading = false;
  if (s.read_result) {
    // Every read error counts as closed, not just an orderly close by the host.
    s.closed = true;
    return std::nullopt;
  }
  return Message{!s.ws.got_text(), boost::beast::buffers_to_string(s.buffer.data())};
}

bool ViewerClient::closed() const { return stream_->closed; }

}  // namespace talvenor::lan::testing
