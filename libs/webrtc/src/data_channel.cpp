/*
 * Passes sends and closes on to the SCTP transport while it exists, and delivers channel events to
 * the user's handlers. The mutex in Private guards id, state, counters and handlers. Events take
 * one path: a raise_* function posts a task to the event queue, and that task looks up the handler
 * when it runs.
 */
#include "data_channel_private.h"
#include "sctp_transport.h"

namespace talvenor::webrtc {

std::string_view state_name(DataChannelState state) {
  switch (state) {
    case DataChannelState::connecting: return "connecting";
    case DataChannelState::open: return "open";
    case DataChannelState::closing: return "closing";
    case DataChannelState::closed: return "closed";
  }
  return "unknown";
}

DataChannel::DataChannel(std::string label, DataChannelInit init, std::weak_ptr<detail::SctpTransport> sctp,
                         std::shared_ptr<detail::EventQueue> events)
    : label_(std::move(label)), init_(std::move(init)), p_(std::make_unique<Private>()) {
  // Held weakly, so a channel the user keeps does not keep the transport alive; send() and close()
  // lock it for each call.
  p_->sctp = std::move(sctp);
  p_->events = std::move(events);
}

DataChannel::~DataChannel() = default;

std::optional<std::uint16_t> DataChannel::id() const {
  std::lock_guard lock(p_->mu);
  return p_->id;
}

DataChannelState DataChannel::state() const {
  std::lock_guard lock(p_->mu);
  return p_->state;
}

std::expected<void, Error> DataChannel::send(std::string_view text) {
  return send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), false);
}

std::expected<void, Error> DataChannel::send(std::span<const std::uint8_t> binary) { return send(binary, true); }

std::expected<void, Error> DataChannel::send(std::span<const std::uint8_t> data, bool binary) {
  // The locked pointer keeps the transport alive until the send returns. The channel's mutex is
  // not held across that call.
  auto sctp = p_->sctp.lock();
  if (!sctp) return std::unexpected(Error{ErrorCode::closed, "connection closed"});
  return sctp->send(shared_from_this(), binary, data);
}

std::size_t DataChannel::buffered_amount() const {
  std::lock_guard lock(p_->mu);
  return p_->buffered;
}

std::size_t DataChannel::buffered_amount_low_threshold() const {
  std::lock_guard lock(p_->mu);
  return p_->threshold;
}

// Only stores the value: no event is raised here, even if the buffered amount is already below it.
void DataChannel::set_buffered_amount_low_threshold(std::size_t bytes) {
  std::lock_guard lock(p_->mu);
  p_->threshold = bytes;
}

void DataChannel::close() {
  if (auto sctp = p_->sctp.lock()) {
    sctp->close_channel(shared_from_this());
    return;
  }
  // With the transport gone, the channel closes itself. Only the call that changes the state
  // reports it, so a second close() posts nothing.
  bool report = false;
  {
    std::lock_guard lock(p_->mu);
    report = p_->state != DataChannelState::closed;
    p_->state = DataChannelState::closed;
  }
  if (report) Private::raise_close(shared_from_this());
}

void DataChannel::on_open(std::function<void()> handler) {
  std::lock_guard lock(p_->mu);
  p_->on_open = std::move(handler);
}

// A replacement also applies to events already queued whose task has not yet fetched its handler.
void DataChannel::on_message(std::function<void(DataChannelMessage)> handler) {
  std::lock_guard lock(p_->mu);
  p_->on_message = std::move(handler);
}

void DataChannel::on_close(std::function<void()> handler) {
  std::lock_guard lock(p_->mu);
  p_->on_close = std::move(handler);
}

void DataChannel::on_error(std::function<void(Error)> handler) {
  std::lock_guard lock(p_->mu);
  p_->on_error = std::move(handler);
}

void DataChannel::on_buffered_amount_low(std::function<void()> handler) {
  std::lock_guard lock(p_->mu);
  p_->on_low = std::move(handler);
}

namespace {

template <typename Member, typename... Args>
void raise(const std::shared_ptr<DataChannel>& channel, DataChannel::Private& p, Member member, Args... args) {
  // Capturing the shared_ptr keeps the channel, and with it p, alive until the task has run. The
  // lambda is mutable so that the arguments can be moved out to the handler.
  p.events->post([channel, &p, member, ... args = std::move(args)]() mutable {
    decltype(std::function(p.*member)) handler;
    {
      std::lock_guard lock(p.mu);
      // Copied under the lock but called after its release, so a handler may call
      // buffered_amount(), replace itself or use other methods that take the same mutex.
      handler = p.*member;
    }
    // With no handler set by now, the event is dropped, not kept for a later one.
    if (handler) handler(std::move(args)...);
  });
}

}  // namespace

void DataChannel::Private::raise_open(const std::shared_ptr<DataChannel>& channel) {
  raise(channel, *channel->p_, &Private::on_open);
}

// The message is moved into the queued task and from there into the handler.
void DataChannel::Private::raise_message(const std::shared_ptr<DataChannel>& channel, DataChannelMessage message) {
  raise(channel, *channel->p_, &Private::on_message, std::move(message));
}

void DataChannel::Private::raise_close(const std::shared_ptr<DataChannel>& channel) {
  raise(channel, *channel->p_, &Private::on_close);
}

void DataChannel::Private::raise_error(const std::shared_ptr<DataChannel>& channel, Error error) {
  raise(channel, *channel->p_, &Private::on_error, std::move(error));
}

void DataChannel::Private::raise_low(const std::shared_ptr<DataChannel>& channel) {
  raise(channel, *channel->p_, &Private::on_low);
}

}  // namespace talvenor::webrtc
