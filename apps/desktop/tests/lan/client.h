// A LAN viewer written against the protocol: a WebSocket client with
// bounded waits.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace talvenor::lan::testing {

class ViewerClient {
 public:
  struct Message {
    bool binary = false;
    std::string data;
    nlohmann::json json() const { return nlohmann::json::parse(data, nullptr, false); }
  };

  ViewerClient() = default;
  ViewerClient(const ViewerClient&) = delete;
  ViewerClient& operator=(const ViewerClient&) = delete;
  ~ViewerClient() {
    // A pending read ends here, while what it writes to still exists.
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(ws_).close(ec);
    if (reading_) run_until([&] { return read_done_; }, std::chrono::seconds(2));
  }

  bool connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    namespace asio = boost::asio;
    bool done = false;
    boost::system::error_code result = asio::error::timed_out;
    asio::ip::tcp::endpoint ep(asio::ip::make_address(host), port);
    ws_.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
      if (kind == boost::beast::websocket::frame_type::pong) ++pongs;
    });
    ws_.next_layer().async_connect(ep, [&](boost::system::error_code ec) {
      if (ec) {
        result = ec;
        done = true;
        return;
      }
      ws_.async_handshake(host, "/", [&](boost::system::error_code ec2) {
        result = ec2;
        done = true;
      });
    });
    run_until([&] { return done; }, timeout);
    if (!done) {
      // The handlers write to this frame: they must finish before it goes.
      boost::system::error_code ec;
      boost::beast::get_lowest_layer(ws_).close(ec);
      run_until([&] { return done; }, std::chrono::seconds(2));
      return false;
    }
    return !result;
  }

  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(text));
  }
  void send(const nlohmann::json& j) { send(j.dump()); }
  // A WebSocket ping; its pong is counted in `pongs` while messages are read.
  void ping() { ws_.ping({}); }

  // The next message; none at the deadline or when the host closed. A read
  // that outlives its deadline stays pending for the next call: cancelling
  // it would fail the stream for good and could lose half a message.
  std::optional<Message> next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (closed_) return std::nullopt;
    if (!reading_) {
      reading_ = true;
      read_done_ = false;
      buffer_.clear();
      ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
        read_result_ = ec;
        read_done_ = true;
      });
    }
    run_until([&] { return read_done_; }, timeout);
    if (!read_done_) return std::nullopt;
    reading_ = false;
    if (read_result_) {
      closed_ = true;
      return std::nullopt;
    }
    return Message{!ws_.got_text(), boost::beast::buffers_to_string(buffer_.data())};
  }

  // The next text message whose "type" is `type`, skipping others.
  std::optional<nlohmann::json> next_of(const std::string& type,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto m = next(left);
      if (!m) return std::nullopt;
      if (m->binary) {
        frames.push_back(std::move(m->data));
        continue;
      }
      auto j = m->json();
      if (j.is_object() && j.value("type", "") == type) return j;
      skipped.push_back(std::move(j));
    }
    return std::nullopt;
  }

  bool closed() const { return closed_; }

  std::vector<std::string> frames;
  std::vector<nlohmann::json> skipped;
  std::size_t pongs = 0;

 private:
  template <typename Pred>
  void run_until(Pred done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    io_.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) io_.run_for(std::chrono::milliseconds(20));
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  boost::beast::flat_buffer buffer_;
  bool reading_ = false;
  bool read_done_ = false;
  boost::system::error_code read_result_;
  bool closed_ = false;
};

}  // namespace talvenor::lan::testing
