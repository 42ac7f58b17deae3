// A data channel: one SCTP stream pair with the establishment protocol on top.
// Handlers run on the peer connection's executor, one at a time, in the order
// the events happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "talvenor/webrtc/error.h"

namespace talvenor::webrtc {

namespace detail {
class SctpTransport;
class EventQueue;
}  // namespace detail

struct DataChannelInit {
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;      // at most one of these two
  std::optional<std::uint16_t> max_packet_life_time; // milliseconds
  std::string protocol;
  bool negotiated = false;          // both sides create it with the same id
  std::optional<std::uint16_t> id;  // required when negotiated
};

enum class DataChannelState { connecting, open, closing, closed };
std::string_view state_name(DataChannelState state);

struct DataChannelMessage {
  bool binary = false;
  std::vector<std::uint8_t> data;

  std::string_view text() const {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
  }
};

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& label() const { return label_; }
  const std::string& protocol() const { return init_.protocol; }
  bool ordered() const { return init_.ordered; }
  std::optional<std::uint16_t> max_retransmits() const { return init_.max_retransmits; }
  std::optional<std::uint16_t> max_packet_life_time() const { return init_.max_packet_life_time; }
  bool negotiated() const { return init_.negotiated; }
  std::optional<std::uint16_t> id() const;
  DataChannelState state() const;

  std::expected<void, Error> send(std::string_view text);
  std::expected<void, Error> send(std::span<const std::uint8_t> binary);
  std::expected<void, Error> send(std::span<const std::uint8_t> data, bool binary);

  // Bytes accepted by send() that the SCTP association has not taken yet.
  std::size_t buffered_amount() const;
  std::size_t buffered_amount_low_threshold() const;
  void set_buffered_amount_low_threshold(std::size_t bytes);

  // Sends what is queued, then resets the stream; the remote side sees close.
  void close();

  void on_open(std::function<void()> handler);
  void on_message(std::function<void(DataChannelMessage)> handler);
  void on_close(std::function<void()> handler);
  void on_error(std::function<void(Error)> handler);
  // Buffered amount fell from above the threshold to at or below it.
  void on_buffered_amount_low(std::function<void()> handler);

  struct Private;

 private:
  friend class detail::SctpTransport;
  friend struct Private;
  DataChannel(std::string label, DataChannelInit init, std::weak_ptr<detail::SctpTransport> sctp,
              std::shared_ptr<detail::EventQueue> events);

  std::string label_;
  DataChannelInit init_;
  std::unique_ptr<Private> p_;
};

}  // namespace talvenor::webrtc
