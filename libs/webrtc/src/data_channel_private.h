// State of a data channel shared with the SCTP transport that serves it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "event_queue.h"
#include "talvenor/webrtc/data_channel.h"

namespace talvenor::webrtc {

struct DataChannel::Private {
  std::weak_ptr<detail::SctpTransport> sctp;
  std::shared_ptr<detail::EventQueue> events;

  // Lock order: the transport's lock before this one.
  mutable std::mutex mu;
  DataChannelState state = DataChannelState::connecting;
  std::optional<std::uint16_t> id;
  std::size_t buffered = 0;
  std::size_t threshold = 0;
  bool acked = false;            // the peer acknowledged, or opened it itself
  bool reset_requested = false;  // our outgoing stream reset is queued or done
  bool incoming_reset = false;   // the peer reset its outgoing stream

  std::function<void()> on_open;
  std::function<void(DataChannelMessage)> on_message;
  std::function<void()> on_close;
  std::function<void(Error)> on_error;
  std::function<void()> on_low;

  // Each posts the event; the handler is looked up when it runs.
  static void raise_open(const std::shared_ptr<DataChannel>& channel);
  static void raise_message(const std::shared_ptr<DataChannel>& channel, DataChannelMessage message);
  static void raise_close(const std::shared_ptr<DataChannel>& channel);
  static void raise_error(const std::shared_ptr<DataChannel>& channel, Error error);
  static void raise_low(const std::shared_ptr<DataChannel>& channel);
};

}  // namespace talvenor::webrtc
