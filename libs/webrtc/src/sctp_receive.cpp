// The receiving side of the SCTP transport: messages reassembled from
// usrsctp's reads, its notifications, stream resets and the data channel
// establishment protocol.
#include "sctp_transport.h"

#include <usrsctp.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include "data_channel_private.h"
#include "dcep.h"
#include "event_queue.h"
#include "talvenor/log/log.h"

TLOG_TARGET("talvenor_webrtc::sctp");

namespace talvenor::webrtc::detail {

// Runs on the loop, posted by on_upcall, and drains the socket until it would block. mu_ is not
// held while reading or delivering, because both notifications and messages lead to methods that
// take it.
void SctpTransport::read_all() {
  struct socket* sock = nullptr;
  // Cleared before the first read, so that data arriving during the drain schedules another run.
  // Clearing it afterwards could lose that wakeup.
  read_scheduled_ = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    sock = sock_;
  }
  for (;;) {
    sctp_rcvinfo info{};
    socklen_t info_length = sizeof info;
    unsigned info_type = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t from_length = sizeof from;
    ssize_t n = usrsctp_recvv(sock, recv_buffer_.data(), recv_buffer_.size(), reinterpret_cast<sockaddr*>(&from),
                              &from_length, &info, &info_length, &info_type, &flags);
    if (n < 0) {
      if (errno != EWOULDBLOCK && errno != EAGAIN) LOG_DEBUG("[SCTP] receive: {}", std::strerror(errno));
      return;
    }
    if (n == 0) return;
    std::span<const std::uint8_t> data(recv_buffer_.data(), static_cast<std::size_t>(n));
    if (flags & MSG_NOTIFICATION) {
      handle_notification(data);
      // The notification may have reached a callback that closed the transport, after which sock
      // must not be read again.
      std::lock_guard lock(mu_);
      if (closed_) return;
      continue;
    }
    if (info_type != SCTP_RECVV_RCVINFO) continue;
    std::uint16_t sid = info.rcv_sid;
    // One message can take several reads, when it exceeds recv_buffer_ or arrives in parts, so the
    // pieces gather per stream until MSG_EOR.
    auto& partial = partial_[sid];
    // The payload protocol is taken from the first piece and kept for the whole message.
    if (partial.data.empty() && !partial.discarding) partial.ppid = ntohl(info.rcv_ppid);
    if (!partial.discarding) {
      if (partial.data.size() + data.size() > options_.local_max_message_size) {
        LOG_WARN("[SCTP] message on stream {} is larger than {} bytes; discarded", sid,
                 options_.local_max_message_size);
        // The entry stays, marked as discarding, so that the remaining pieces are swallowed up to
        // MSG_EOR and not mistaken for the start of a new message.
        partial.discarding = true;
        partial.data.clear();
        partial.data.shrink_to_fit();
      } else {
        partial.data.insert(partial.data.end(), data.begin(), data.end());
      }
    }
    if (flags & MSG_EOR) {
      // Moved out and erased before delivery, so the stream starts afresh with its next message.
      Partial done = std::move(partial);
      partial_.erase(sid);
      if (!done.discarding) deliver(sid, done.ppid, std::move(done.data));
    }
  }
}

void SctpTransport::handle_notification(std::span<const std::uint8_t> data) {
  if (data.size() < sizeof(sctp_notification::sn_header)) return;
  sctp_notification notification{};
  // Copied into a zeroed union for alignment; fields beyond a short notification read as zero.
  std::memcpy(&notification, data.data(), std::min(data.size(), sizeof notification));
  switch (notification.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      const auto& change = notification.sn_assoc_change;
      if (change.sac_state == SCTP_COMM_UP || change.sac_state == SCTP_RESTART) {
        on_association_up(change.sac_outbound_streams);
      } else if (change.sac_state == SCTP_COMM_LOST || change.sac_state == SCTP_SHUTDOWN_COMP ||
                 change.sac_state == SCTP_CANT_STR_ASSOC) {
        on_association_down();
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      const auto& reset = notification.sn_strreset_event;
      std::size_t header = offsetof(sctp_stream_reset_event, strreset_stream_list);
      // The stream list has no count, so it follows from the length, capped at the bytes received.
      // With the 12-byte fixed part, a length of 16 gives ids at offsets 12 and 14. They are read
      // from data because a long list can exceed the union.
      std::size_t length = std::min<std::size_t>(reset.strreset_length, data.size());
      std::vector<std::uint16_t> streams;
      for (std::size_t at = header; at + 2 <= length; at += 2) {
        std::uint16_t sid;
        std::memcpy(&sid, data.data() + at, 2);
        streams.push_back(sid);
      }
      on_stream_reset(reset.strreset_flags, streams);
      break;
    }
    case SCTP_STREAM_CHANGE_EVENT: {
      std::lock_guard lock(mu_);
      // The new count bounds the ids that allocate_sid_locked and open_channel_locked accept from
      // now on.
      outbound_streams_ = notification.sn_strchange_event.strchange_outstrms;
      break;
    }
    default:
      break;
  }
}

// Ends the closing handshake that either side may have begun. A channel is finished when the peer
// resets its stream or when a reset is refused or fails; the success of our own outgoing reset
// alone leaves it waiting for the peer's. Close events are raised after mu_ is released.
void SctpTransport::on_stream_reset(std::uint16_t flags, std::span<const std::uint16_t> streams) {
  std::vector<std::shared_ptr<DataChannel>> closed;
  {
    std::lock_guard lock(mu_);
    bool failed = flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED);
    for (std::uint16_t sid : streams) {
      auto it = channels_.find(sid);
      if (it == channels_.end()) continue;
      auto channel = it->second;
      bool finish = failed;
      {
        std::lock_guard channel_lock(channel->p_->mu);
        auto& p = *channel->p_;
        if (flags & SCTP_STREAM_RESET_INCOMING_SSN) {
          p.incoming_reset = true;
          if (!p.reset_requested) {
            // The peer closed: answer with our own reset (RFC 8831 section 6.7).
            p.reset_requested = true;
            p.state = DataChannelState::closing;
            queue_reset_locked(sid);
          }
          finish = true;
        }
      }
      partial_.erase(sid);
      // The inner scope has released the channel's lock, which finish_channel_locked takes again.
      if (finish) finish_channel_locked(sid, closed);
    }
    // Sends the reset queued above, and retries one that waited for an earlier reset to complete.
    pump_locked();
  }
  for (const auto& channel : closed) DataChannel::Private::raise_close(channel);
}

void SctpTransport::deliver_control(std::uint16_t sid, std::vector<std::uint8_t> data) {
  if (data.empty()) return;
  if (data[0] == dcep::kMessageAck) {
    std::lock_guard lock(mu_);
    if (auto it = channels_.find(sid); it != channels_.end()) {
      std::lock_guard channel_lock(it->second->p_->mu);
      // From here pump_locked may send this channel's messages unordered.
      it->second->p_->acked = true;
    }
    return;
  }
  auto open = dcep::decode_open(data);
  if (!open) {
    LOG_WARN("[SCTP] bad control message on stream {}: {}", sid, open.error().message);
    return;
  }
  std::shared_ptr<DataChannel> channel;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (channels_.contains(sid)) {
      LOG_WARN("[SCTP] DATA_CHANNEL_OPEN for stream {} which is in use; ignored", sid);
      return;
    }
    channel = std::shared_ptr<DataChannel>(
        new DataChannel(open->label, dcep::init_for(*open), weak_from_this(), events_));
    {
      std::lock_guard channel_lock(channel->p_->mu);
      channel->p_->id = sid;
      // The peer's OPEN has already arrived, so there is no ACK to wait for before sending
      // unordered.
      channel->p_->acked = true;
      channel->p_->state = DataChannelState::open;
    }
    channels_[sid] = channel;
    Outgoing ack;
    ack.channel = channel;
    ack.sid = sid;
    ack.ppid = dcep::kPpidControl;
    ack.data = dcep::encode_ack();
    // Queued before the callback below sees the channel, so the ACK goes out ahead of anything the
    // application sends on it.
    queue_.push_back(std::move(ack));
    pump_locked();
  }
  LOG_DEBUG("[SCTP] peer opened \"{}\" on stream {}", channel->label(), sid);
  if (callbacks_.on_incoming_channel) callbacks_.on_incoming_channel(channel);
  // Raised after on_incoming_channel, which hands over the channel the event belongs to.
  DataChannel::Private::raise_open(channel);
}

void SctpTransport::deliver(std::uint16_t sid, std::uint32_t ppid, std::vector<std::uint8_t> data) {
  if (ppid == dcep::kPpidControl) return deliver_control(sid, std::move(data));
  DataChannelMessage message;
  switch (ppid) {
    case dcep::kPpidString: message.data = std::move(data); break;
    case dcep::kPpidBinary: message.binary = true; message.data = std::move(data); break;
    // SCTP cannot carry an empty message, so the sender adds a filler byte, which is dropped here
    // by leaving message.data empty.
    case dcep::kPpidStringEmpty: break;
    case dcep::kPpidBinaryEmpty: message.binary = true; break;
    default:
      LOG_WARN("[SCTP] message with payload protocol {} on stream {} dropped", ppid, sid);
      return;
  }
  std::shared_ptr<DataChannel> channel;
  {
    std::lock_guard lock(mu_);
    if (auto it = channels_.find(sid); it != channels_.end()) channel = it->second;
  }
  if (!channel) {
    LOG_DEBUG("[SCTP] message for stream {} without a channel dropped", sid);
    return;
  }
  DataChannel::Private::raise_message(channel, std::move(message));
}

}  // namespace talvenor::webrtc::detail
