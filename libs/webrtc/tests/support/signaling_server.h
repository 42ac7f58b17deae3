// A loopback WebSocket server that carries JSON signaling messages between a
// test and one external peer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace talvenor::webrtc::testing {

// The io thread alone touches the socket, the read buffer and the outbox; `mu_` guards what the
// test thread shares with it, namely the inbox and the two flags.
class SignalingServer {
 public:
  // Port 0 lets the system pick a free port, which `port()` then reports. Accepting happens once,
  // so each server takes a single connection.
  SignalingServer() : acceptor_(ctx_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      ws_.emplace(std::move(socket));
      ws_->async_accept([this](boost::system::error_code ec2) {
        if (ec2) return;
        {
          std::lock_guard lock(mu_);
          connected_ = true;
        }
        cv_.notify_all();
        read();
        // Sends whatever was queued before the handshake finished.
        write_next();
      });
    });
    thread_ = std::thread([this] { ctx_.run(); });
  }

  ~SignalingServer() {
    boost::asio::post(ctx_, [this] {
      boost::system::error_code ec;
      if (ws_) ws_->next_layer().close(ec);
      acceptor_.close(ec);
    });
    ctx_.stop();
    // The handlers use the members through `this`, so the thread must end before they are
    // destroyed.
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  bool wait_connected(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return connected_; });
  }

  void send(const nlohmann::json& message) {
    boost::asio::post(ctx_, [this, text = message.dump()] {
      outbox_.push_back(text);
      // Beast allows one write at a time. A write starts here only if the queue was empty;
      // otherwise the completion of the running write takes the next message.
      if (outbox_.size() == 1 && ws_ && connected_) write_next();
    });
  }

  // The next message, or none when the deadline passes or the peer left.
  std::optional<nlohmann::json> next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !inbox_.empty() || closed_; });
    // Messages received before the peer left are still handed out; none is returned only once the
    // inbox is empty.
    if (inbox_.empty()) return std::nullopt;
    auto m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

 private:
  void read() {
    ws_->async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
        return;
      }
      auto text = boost::beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      // With exceptions off, malformed text yields a discarded value, which is dropped while
      // reading goes on.
      auto json = nlohmann::json::parse(text, nullptr, false);
      {
        std::lock_guard lock(mu_);
        if (!json.is_discarded()) inbox_.push_back(std::move(json));
      }
      cv_.notify_all();
      read();
    });
  }

  void write_next() {
    if (outbox_.empty()) return;
    ws_->text(true);
    // The buffer refers to the string inside the deque, so the entry is popped only on completion.
    // Appending to a deque does not move its existing elements.
    ws_->async_write(boost::asio::buffer(outbox_.front()), [this](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      outbox_.pop_front();
      write_next();
    });
  }

  boost::asio::io_context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;  // io thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<nlohmann::json> inbox_;
  bool connected_ = false;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace talvenor::webrtc::testing
