/*
 * Runs data channels over a usrsctp socket whose packets enter through handle_packet and leave
 * through the send callback. create registers the transport under a number that usrsctp hands back
 * in its callbacks, and start connects once the peer's port is set. Outgoing messages, control
 * messages and stream resets share one queue, which pump_locked drains until the socket is full; a
 * write upcall then resumes it. mu_ guards the shared state and is taken before a channel's own
 * lock. Most events are collected under mu_ and raised after it is released. close is final and
 * undoes the registration.
 */
#include "sctp_transport.h"

#include <usrsctp.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include "crc32c.h"
#include "data_channel_private.h"
#include "dcep.h"
#include "event_queue.h"
#include "glib_loop.h"
#include "talvenor/log/log.h"

TLOG_TARGET("talvenor_webrtc::sctp");

namespace talvenor::webrtc::detail {

namespace {

// Requested in both directions when the association is set up, and the upper bound for ids in
// create_channel. The number of usable outbound streams is the one reported when the association
// comes up.
constexpr std::uint16_t kMaxStreams = 1024;
constexpr int kSocketBuffer = 4 * 1024 * 1024;
// Size of one read. A larger message is delivered by usrsctp in several pieces.
constexpr std::size_t kRecvChunk = 256 * 1024;
// A SACK per four packets rather than two: on a bulk transfer the SACKs were
// a third of all packets, each a DTLS record and a system call on both
// sides. Gaps are still acknowledged at once. The shorter delay keeps a
// burst of two or three packets from holding the window for 200 ms.
constexpr std::uint32_t kSackEvery = 4;
constexpr std::uint32_t kSackDelayMs = 40;
constexpr std::size_t kSpareBuffers = 4;
// Larger buffers are freed, so one transport keeps at most 4 x 256 KiB = 1 MiB of spare capacity.
constexpr std::size_t kSpareCapacity = 256 * 1024;
// The RFC 8841 default when the peer announces no a=max-message-size.
constexpr std::size_t kDefaultRemoteMax = 65536;

}  // namespace

// What usrsctp's output callback reaches; outlives nothing it points to.
struct SctpOutput {
  // Held shared while a packet is sent and exclusively when close clears `send`. Once close has
  // that lock, no send is running and none can begin.
  std::shared_mutex mu;
  std::function<void(std::span<const std::uint8_t>)> send;
  // Weak, because the transport owns this object and a strong reference back would keep both
  // alive.
  std::weak_ptr<SctpTransport> transport;
};

namespace {

std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}

std::unordered_map<std::uintptr_t, std::shared_ptr<SctpOutput>>& registry() {
  static std::unordered_map<std::uintptr_t, std::shared_ptr<SctpOutput>> map;
  return map;
}

// Returns a shared_ptr, so the entry stays alive for a callback already running while close erases
// it from the map. Ids already closed give null.
std::shared_ptr<SctpOutput> lookup(std::uintptr_t id) {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(id);
  return it == registry().end() ? nullptr : it->second;
}

bool g_checksum_offloaded = false;  // set once, before any socket exists

// usrsctp calls this for each outgoing packet, possibly from its own timer thread. `addr` is the
// transport's id, not a pointer to it. The result is 0 even when the packet is dropped, so to SCTP
// it looks like a loss on the network.
int conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  auto output = lookup(reinterpret_cast<std::uintptr_t>(addr));
  if (!output) return 0;
  // With the offload enabled usrsctp leaves the checksum to us, so it must be written before the
  // packet goes out.
  if (g_checksum_offloaded && !sctp_fill_checksum({static_cast<std::uint8_t*>(buffer), length})) return 0;
  std::shared_lock lock(output->mu);
  if (output->send) output->send({static_cast<const std::uint8_t*>(buffer), length});
  return 0;
}

void init_usrsctp() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Port 0 turns off UDP encapsulation; packets travel through conn_output instead. The settings
    // below are defaults that new sockets copy, so they must be in place before the first socket
    // is made.
    usrsctp_init(0, &conn_output, nullptr);
    // Neither side of WebRTC uses ECN on SCTP, and no peer negotiates ASCONF.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(kMaxStreams);
    usrsctp_sysctl_set_sctp_sack_freq_default(kSackEvery);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(kSackDelayMs);
    if (crc32c_hardware()) {
      usrsctp_enable_crc32c_offload();
      g_checksum_offloaded = true;
    }
  });
}

std::uintptr_t next_id() {
  // Starts at 1 because the id is passed as a void pointer, and 0 would be null. Ids are not
  // reused, so a late callback for a closed transport cannot reach a newer one.
  static std::atomic<std::uintptr_t> counter{1};
  return counter.fetch_add(1);
}

template <typename T>
bool set_option(struct socket* sock, int level, int name, const T& value) {
  return usrsctp_setsockopt(sock, level, name, &value, sizeof value) == 0;
}

}  // namespace

SctpTransport::SctpTransport(std::shared_ptr<GlibLoop> loop, std::shared_ptr<EventQueue> events,
                             Options options, Callbacks callbacks)
    : loop_(std::move(loop)), events_(std::move(events)), options_(options),
      callbacks_(std::move(callbacks)), recv_buffer_(kRecvChunk) {}

// A factory and not a public constructor, since weak_from_this works only once a shared_ptr owns
// the object. The id is registered before the socket opens, so that callbacks can be resolved from
// the start; on failure, close undoes it all.
std::expected<std::shared_ptr<SctpTransport>, Error> SctpTransport::create(std::shared_ptr<GlibLoop> loop,
                                                                          std::shared_ptr<EventQueue> events,
                                                                          Options options, Callbacks callbacks) {
  init_usrsctp();
  std::shared_ptr<SctpTransport> sctp(new SctpTransport(std::move(loop), std::move(events), options,
                                                        std::move(callbacks)));
  sctp->id_ = next_id();
  sctp->output_ = std::make_shared<SctpOutput>();
  sctp->output_->send = sctp->callbacks_.send_packet;
  sctp->output_->transport = sctp;
  {
    std::lock_guard lock(registry_mutex());
    registry()[sctp->id_] = sctp->output_;
  }
  usrsctp_register_address(reinterpret_cast<void*>(sctp->id_));
  if (auto ok = sctp->open_socket(); !ok) {
    sctp->close();
    return std::unexpected(ok.error());
  }
  return sctp;
}

// close does nothing the second time, so an explicit close beforehand is fine.
SctpTransport::~SctpTransport() { close(); }

std::expected<void, Error> SctpTransport::open_socket() {
  auto fail = [](std::string_view what) {
    return std::unexpected(Error{ErrorCode::internal, fmt::format("SCTP {}: {}", what, std::strerror(errno))});
  };
  struct socket* sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!sock) return fail("socket");
  {
    std::lock_guard lock(mu_);
    // Stored before any step that can fail, so that close releases the socket if a later one does.
    sock_ = sock;
  }
  if (usrsctp_set_non_blocking(sock, 1) != 0) return fail("non-blocking");
  // Linger with a timeout of 0 makes usrsctp_close abort the association at once and not wait for
  // a shutdown handshake.
  linger abort_on_close{1, 0};
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  int on = 1;
  int buffer = kSocketBuffer;
  sctp_initmsg init{};
  init.sinit_num_ostreams = kMaxStreams;
  init.sinit_max_instreams = kMaxStreams;
  // Three of these carry the rest of the class: stream resets are how channels close, explicit EOR
  // lets pump_locked hand over a message in parts, and RCVINFO gives read_all the stream id and
  // payload protocol of each message.
  if (!set_option(sock, SOL_SOCKET, SO_LINGER, abort_on_close) ||
      !set_option(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) ||
      !set_option(sock, IPPROTO_SCTP, SCTP_NODELAY, on) ||
      !set_option(sock, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, on) ||
      !set_option(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) ||
      !set_option(sock, IPPROTO_SCTP, SCTP_INITMSG, init) ||
      !set_option(sock, SOL_SOCKET, SO_SNDBUF, buffer) || !set_option(sock, SOL_SOCKET, SO_RCVBUF, buffer)) {
    return fail("socket options");
  }
  // The three notifications that handle_notification acts on.
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_STREAM_CHANGE_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_on = 1;
    event.se_type = type;
    if (!set_option(sock, IPPROTO_SCTP, SCTP_EVENT, event)) return fail("event subscription");
  }
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(options_.local_port);
  // The id serves as local and remote address alike. usrsctp passes it to conn_output, and
  // handle_packet gives it back with incoming packets.
  local.sconn_addr = reinterpret_cast<void*>(id_);
  if (usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail("bind");
  // Set last, so upcalls begin only when the socket is fully configured. They carry the id, which
  // upcall resolves through the registry.
  usrsctp_set_upcall(sock, &SctpTransport::upcall, reinterpret_cast<void*>(id_));
  return {};
}

void SctpTransport::set_remote(std::uint16_t port, std::size_t max_message_size, std::size_t max_packet) {
  std::lock_guard lock(mu_);
  // The port is fixed once start has used it; the size limits may still change afterwards.
  if (!started_) remote_port_ = port;
  // A max-message-size of 0 means the peer sets no limit, so it becomes the largest size and not a
  // ban on sending.
  remote_max_ = max_message_size == 0 ? SIZE_MAX : max_message_size;
  remote_max_packet_ = max_packet;
  retune_locked();
}

std::optional<std::size_t> SctpTransport::remote_max_message_size() const {
  std::lock_guard lock(mu_);
  return remote_max_;
}

// Takes effect once. dtls_client decides whether our channels get even or odd stream ids. The
// socket calls are made without mu_, because connecting may send a packet at once.
void SctpTransport::start(bool dtls_client) {
  struct socket* sock = nullptr;
  std::uint16_t port = 0;
  std::uint32_t mtu = kSctpMtu;
  {
    std::lock_guard lock(mu_);
    if (started_ || closed_) return;
    // Set before connecting, since handle_packet drops packets until then and the peer's answer
    // could come immediately.
    started_ = true;
    dtls_client_ = dtls_client;
    if (!remote_max_) remote_max_ = kDefaultRemoteMax;
    sock = sock_;
    port = remote_port_;
    mtu = path_mtu_;
  }
  // Before connect, so that the association is made with this size: a
  // later raise would not make its messages' fragments any larger.
  if (!apply_path_mtu(sock, mtu, false)) {
    LOG_DEBUG("[SCTP] could not set the path MTU: {}", std::strerror(errno));
  }
  sctp_paddrparams params{};
  params.spp_assoc_id = SCTP_FUTURE_ASSOC;
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = mtu;
  if (options_.heartbeat) {
    params.spp_flags |= SPP_HB_ENABLE;
    params.spp_hbinterval = static_cast<std::uint32_t>(options_.heartbeat->count());
    // A link that comes back is used again within a few seconds: resends
    // and heartbeats back off to at most 3 s, not the default minute. Ten
    // unanswered ones still take longer than the agent's consent expiry,
    // which ends a link that stays gone.
    sctp_rtoinfo rto{};
    // Options set for SCTP_FUTURE_ASSOC are inherited by the association that connect creates, so
    // they have to come before it.
    rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
    rto.srto_min = 400;
    rto.srto_max = 3000;
    if (!set_option(sock, IPPROTO_SCTP, SCTP_RTOINFO, rto)) {
      LOG_DEBUG("[SCTP] could not set the retransmission bounds: {}", std::strerror(errno));
    }
  }
  if (options_.max_retransmits) {
    sctp_assocparams assoc{};
    assoc.sasoc_assoc_id = SCTP_FUTURE_ASSOC;
    assoc.sasoc_asocmaxrxt = *options_.max_retransmits;
    if (!set_option(sock, IPPROTO_SCTP, SCTP_ASSOCINFO, assoc)) {
      LOG_DEBUG("[SCTP] could not set the association's retransmission limit: {}", std::strerror(errno));
    }
  }
  sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(port);
  remote.sconn_addr = reinterpret_cast<void*>(id_);
  // The socket is non-blocking, so EINPROGRESS is the normal result; success is reported later
  // through on_association_up.
  if (usrsctp_connect(sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
    LOG_WARN("[SCTP] connect failed: {}", std::strerror(errno));
    return;
  }
  // Applied again with the peer's address, which names the path that connect has just created.
  std::memcpy(&params.spp_address, &remote, sizeof remote);
  if (!set_option(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params)) {
    LOG_DEBUG("[SCTP] could not set the path parameters: {}", std::strerror(errno));
  }
  LOG_DEBUG("[SCTP] connecting to port {} with packets of up to {} bytes", port, mtu);
}

void SctpTransport::set_same_host_path(bool same_host) {
  std::lock_guard lock(mu_);
  same_host_ = same_host;
  retune_locked();
}

void SctpTransport::retune_locked() {
  // The larger size needs both a path on the same host and a peer that accepts packets of
  // kMaxSctpPacket or more.
  const std::uint32_t mtu = same_host_ && remote_max_packet_ >= kMaxSctpPacket ? kSameHostSctpMtu : kSctpMtu;
  if (closed_ || path_mtu_ == mtu) return;
  path_mtu_ = mtu;
  // Before the start it is enough to record the size. start reads path_mtu_ in the same locked
  // section that sets started_, so a change is either picked up there or posted below.
  if (!started_) return;
  LOG_DEBUG("[SCTP] path MTU now {} bytes", mtu);
  // Not under mu_: usrsctp may send at once, and its output takes locks
  // that other threads hold while waiting for mu_.
  loop_->post([weak = weak_from_this(), sock = sock_, mtu] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      // A later change, or close(), has overtaken this one.
      if (self->closed_ || self->path_mtu_ != mtu || self->sock_ != sock) return;
    }
    if (!self->apply_path_mtu(sock, mtu, true)) {
      LOG_DEBUG("[SCTP] could not change the path MTU: {}", std::strerror(errno));
    }
  });
}

// `connected` selects the target: false sets the default for the coming association, true names
// the peer's address and changes the live path. Path MTU discovery is off in both cases, so the
// given size stays in force. It takes mu_ itself, so callers must not hold it.
bool SctpTransport::apply_path_mtu(struct socket* sock, std::uint32_t mtu, bool connected) {
  sctp_paddrparams params{};
  params.spp_assoc_id = SCTP_FUTURE_ASSOC;
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = mtu;
  if (connected) {
    sockaddr_conn remote{};
    remote.sconn_family = AF_CONN;
    {
      std::lock_guard lock(mu_);
      remote.sconn_port = htons(remote_port_);
    }
    remote.sconn_addr = reinterpret_cast<void*>(id_);
    std::memcpy(&params.spp_address, &remote, sizeof remote);
  }
  return set_option(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);
}

void SctpTransport::handle_packet(std::span<const std::uint8_t> packet) {
  {
    std::lock_guard lock(mu_);
    // Packets that come before start are dropped; the peer's SCTP sends its handshake again.
    if (closed_ || !started_) return;
  }
  // With the checksum offloaded usrsctp trusts every packet it is given.
  if (g_checksum_offloaded && !sctp_checksum_valid(packet)) {
    LOG_DEBUG("[SCTP] dropped a packet of {} bytes with a bad checksum", packet.size());
    return;
  }
  // Called without mu_, because usrsctp may run the upcall or send a reply from within this call.
  usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
}

void SctpTransport::upcall(struct socket* sock, void* arg, int) {
  auto output = lookup(reinterpret_cast<std::uintptr_t>(arg));
  if (!output) return;
  // The strong reference keeps the transport alive through the upcall; if it is already being
  // destroyed, the lock fails and the event is ignored.
  auto self = output->transport.lock();
  if (self) self->on_upcall(usrsctp_get_events(sock));
}

void SctpTransport::on_upcall(int events) {
  // usrsctp calls this with its own locks held, and other threads hold mu_
  // while calling into usrsctp: only atomics here, and work for the loop.
  if (closed_flag_.load()) return;
  // The exchange lets only the first of several upcalls post a task. read_all clears the flag as
  // it begins, so later data posts a new one.
  if ((events & SCTP_EVENT_READ) && !read_scheduled_.exchange(true)) {
    loop_->post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->read_all();
    });
  }
  if ((events & SCTP_EVENT_WRITE) && !pump_scheduled_.exchange(true)) {
    loop_->post([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      // Cleared before pumping, so that room reported during the pump schedules another run.
      self->pump_scheduled_ = false;
      std::lock_guard lock(self->mu_);
      self->pump_locked();
    });
  }
}

void SctpTransport::schedule_pump() {
  loop_->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    self->pump_locked();
  });
}

std::optional<std::uint16_t> SctpTransport::allocate_sid_locked() const {
  // RFC 8832: the DTLS client takes even stream ids, the server odd ones.
  for (std::uint32_t sid = dtls_client_ ? 0 : 1; sid < outbound_streams_; sid += 2) {
    if (!channels_.contains(static_cast<std::uint16_t>(sid))) return static_cast<std::uint16_t>(sid);
  }
  return std::nullopt;
}

// Moves a channel from connecting to open, or closes it when no usable stream is left. It needs
// the association to be up, because the role and the stream count are unknown before. Opened
// channels are added to `opened`, and the caller raises their events after releasing mu_.
void SctpTransport::open_channel_locked(const std::shared_ptr<DataChannel>& channel,
                                        std::vector<std::shared_ptr<DataChannel>>& opened) {
  auto& p = *channel->p_;
  std::lock_guard channel_lock(p.mu);
  if (p.state != DataChannelState::connecting) return;
  if (!p.id) p.id = allocate_sid_locked();
  if (!p.id || *p.id >= outbound_streams_ || channels_.contains(*p.id)) {
    p.state = DataChannelState::closed;
    DataChannel::Private::raise_error(channel, Error{ErrorCode::unavailable, "no free SCTP stream for the channel"});
    DataChannel::Private::raise_close(channel);
    return;
  }
  channels_[*p.id] = channel;
  if (channel->negotiated()) {
    // Both sides agreed on a negotiated channel in advance, so no OPEN is sent and there is no ACK
    // to wait for.
    p.acked = true;
  } else {
    Outgoing open;
    open.channel = channel;
    open.sid = *p.id;
    open.ppid = dcep::kPpidControl;
    open.data = dcep::encode(dcep::open_for(channel->label(), channel->init_));
    // Queued before the state becomes open. send refuses messages until then, so user data always
    // lines up behind the OPEN.
    queue_.push_back(std::move(open));
  }
  p.state = DataChannelState::open;
  opened.push_back(channel);
}

void SctpTransport::on_association_up(std::uint16_t outbound_streams) {
  std::vector<std::shared_ptr<DataChannel>> opened;
  {
    std::lock_guard lock(mu_);
    // A restart of the association is reported the same way and is ignored while connected.
    if (connected_ || closed_) return;
    connected_ = true;
    outbound_streams_ = outbound_streams;
    LOG_INFO("[SCTP] association up ({} outbound streams)", outbound_streams);
    // Channels created before the association waited here without a stream, except where the
    // application chose one.
    auto pending = std::move(pending_);
    pending_.clear();
    for (const auto& channel : pending) open_channel_locked(channel, opened);
    pump_locked();
  }
  // The application hears of the association first and of its channels afterwards;
  // on_association_down uses the reverse order.
  if (callbacks_.on_association) callbacks_.on_association(true);
  for (const auto& channel : opened) DataChannel::Private::raise_open(channel);
}

void SctpTransport::on_association_down() {
  std::vector<std::shared_ptr<DataChannel>> closed;
  {
    std::lock_guard lock(mu_);
    // An association that never came up is not reported as ended, and its waiting channels stay in
    // pending_.
    if (!connected_) return;
    connected_ = false;
    LOG_INFO("[SCTP] association ended");
    closed = close_all_channels_locked();
  }
  for (const auto& channel : closed) DataChannel::Private::raise_close(channel);
  if (callbacks_.on_association) callbacks_.on_association(false);
}

// Returns true when the queue may move on, which includes a reset that failed for good, and false
// when the same item must be tried again.
bool SctpTransport::send_reset_locked(std::uint16_t sid) {
  // The stream list follows the fixed struct, so the buffer has room for one more 16-bit id.
  std::vector<std::uint8_t> buffer(sizeof(sctp_reset_streams) + sizeof(std::uint16_t));
  auto* reset = reinterpret_cast<sctp_reset_streams*>(buffer.data());
  reset->srs_assoc_id = SCTP_ALL_ASSOC;
  // Only our sending direction is reset. The peer resets the other one in reply, and
  // on_stream_reset then finishes the channel.
  reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  reset->srs_number_streams = 1;
  std::memcpy(buffer.data() + sizeof(sctp_reset_streams), &sid, sizeof sid);
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer.data(),
                         static_cast<socklen_t>(buffer.size())) == 0) {
    return true;
  }
  // EALREADY/EBUSY: another reset is in flight; try again when it completes.
  if (errno == EALREADY || errno == EBUSY || errno == EAGAIN || errno == EINPROGRESS) return false;
  LOG_DEBUG("[SCTP] stream reset of {} failed: {}", sid, std::strerror(errno));
  return true;
}

// Resets use the same queue as data, so messages sent before a channel was closed go out before
// its reset.
void SctpTransport::queue_reset_locked(std::uint16_t sid) {
  Outgoing reset;
  reset.sid = sid;
  reset.reset = true;
  queue_.push_back(std::move(reset));
}

// The caller must hold mu_ and raise the close events itself after releasing it. Queued messages
// are dropped, which is why the buffered counts return to zero.
std::vector<std::shared_ptr<DataChannel>> SctpTransport::close_all_channels_locked() {
  std::vector<std::shared_ptr<DataChannel>> closed;
  for (auto& [sid, channel] : channels_) closed.push_back(channel);
  for (auto& channel : pending_) closed.push_back(channel);
  channels_.clear();
  pending_.clear();
  queue_.clear();
  for (auto& channel : closed) {
    std::lock_guard channel_lock(channel->p_->mu);
    channel->p_->state = DataChannelState::closed;
    channel->p_->buffered = 0;
  }
  return closed;
}

// Takes the channel's lock, so the caller must not hold it. Doing it twice is harmless: a stream
// no longer in channels_ is skipped, so close is reported once.
void SctpTransport::finish_channel_locked(std::uint16_t sid, std::vector<std::shared_ptr<DataChannel>>& closed) {
  auto it = channels_.find(sid);
  if (it == channels_.end()) return;
  auto channel = it->second;
  channels_.erase(it);
  std::lock_guard channel_lock(channel->p_->mu);
  channel->p_->state = DataChannelState::closed;
  closed.push_back(channel);
}

// Sends from the front of the queue until it is empty, the socket is full or a reset has to wait.
// The order is strict, so a waiting item holds back all channels. It locks each message's channel
// in turn, so callers may hold mu_ but no channel lock.
void SctpTransport::pump_locked() {
  if (!connected_ || closed_ || !sock_) return;
  while (!queue_.empty()) {
    auto& item = queue_.front();
    if (item.reset) {
      if (!send_reset_locked(item.sid)) {
        // Retried when the stream-reset event of the earlier request arrives.
        loop_->add_timeout(std::chrono::milliseconds(50), [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->schedule_pump();
        });
        return;
      }
      queue_.pop_front();
      continue;
    }
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = item.sid;
    spa.sendv_sndinfo.snd_ppid = htonl(item.ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR;
    if (item.channel && item.ppid != dcep::kPpidControl) {
      std::lock_guard channel_lock(item.channel->p_->mu);
      // Before the ACK, user data stays ordered so it cannot pass the OPEN.
      if (item.channel->p_->acked && !item.channel->ordered()) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
      if (auto rtx = item.channel->max_retransmits()) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = *rtx;
      } else if (auto life = item.channel->max_packet_life_time()) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = *life;
      }
    }
    // offset remembers how much usrsctp took on earlier runs, so a large message resumes where it
    // stopped.
    std::size_t remaining = item.data.size() - item.offset;
    ssize_t n = usrsctp_sendv(sock_, item.data.data() + item.offset, remaining, nullptr, 0, &spa, sizeof spa,
                              SCTP_SENDV_SPA, 0);
    if (n < 0) {
      // The send buffer is full: a SACK must come while anything is in
      // flight, and the write upcall it raises resumes the pump.
      if (errno == EWOULDBLOCK || errno == EAGAIN) return;
      Error error{ErrorCode::internal, fmt::format("SCTP send failed: {}", std::strerror(errno))};
      LOG_WARN("[SCTP] {}", error.message);
      auto channel = item.channel;
      bool counted = item.counted;
      // Ends the lifetime of `item`, which is why channel and counted were copied out first. The
      // message is given up and the pump goes on with the next.
      recycle_front_locked();
      if (channel) {
        std::lock_guard channel_lock(channel->p_->mu);
        if (counted) channel->p_->buffered -= std::min(channel->p_->buffered, remaining);
        DataChannel::Private::raise_error(channel, error);
      }
      continue;
    }
    std::size_t taken = static_cast<std::size_t>(n);
    item.offset += taken;
    if (item.counted && item.channel) {
      auto& p = *item.channel->p_;
      std::lock_guard channel_lock(p.mu);
      // Empty messages travel as one byte but count as nothing.
      std::size_t counted_bytes = (item.ppid == dcep::kPpidStringEmpty || item.ppid == dcep::kPpidBinaryEmpty)
                                      ? 0
                                      : std::min(taken, p.buffered);
      std::size_t before = p.buffered;
      p.buffered -= counted_bytes;
      // Raised only on the way down through the threshold. With a threshold of 1000, going from
      // 1500 to 900 raises it, and going on from 900 to 300 does not.
      if (before > p.threshold && p.buffered <= p.threshold) DataChannel::Private::raise_low(item.channel);
    }
    if (item.offset < item.data.size()) {
      return;  // the rest goes when the write upcall reports room
    }
    recycle_front_locked();
  }
}

// Removes the front item for good, so references to it end here. clear keeps the capacity, which
// send then reuses for its copy.
void SctpTransport::recycle_front_locked() {
  // A fresh buffer per message cost more than copying it: the allocator
  // grew and trimmed its heap for every one. A few are kept for the next.
  auto& data = queue_.front().data;
  if (spare_.size() < kSpareBuffers && data.capacity() <= kSpareCapacity) {
    data.clear();
    spare_.push_back(std::move(data));
  }
  queue_.pop_front();
}

// Works before the association is up: the channel then waits in pending_ and is opened by
// on_association_up. Otherwise it is opened and its OPEN sent before this returns.
std::expected<std::shared_ptr<DataChannel>, Error> SctpTransport::create_channel(std::string label,
                                                                                DataChannelInit init) {
  if (init.max_retransmits && init.max_packet_life_time) {
    return std::unexpected(
        Error{ErrorCode::invalid_argument, "max_retransmits and max_packet_life_time are exclusive"});
  }
  if (init.negotiated && !init.id) return std::unexpected(Error{ErrorCode::invalid_argument, "negotiated without id"});
  if (init.id && *init.id >= kMaxStreams) {
    return std::unexpected(Error{ErrorCode::invalid_argument, fmt::format("stream id {} out of range", *init.id)});
  }
  // The OPEN message stores both lengths in 16-bit fields.
  if (label.size() > 65535 || init.protocol.size() > 65535) {
    return std::unexpected(Error{ErrorCode::invalid_argument, "label or protocol longer than 65535 bytes"});
  }
  std::vector<std::shared_ptr<DataChannel>> opened;
  std::shared_ptr<DataChannel> channel;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(Error{ErrorCode::closed, "connection closed"});
    if (init.id) {
      bool taken = channels_.contains(*init.id);
      // A pending channel holds no stream yet, but the id chosen for it counts as taken.
      for (const auto& p : pending_) taken = taken || p->id() == init.id;
      if (taken) return std::unexpected(Error{ErrorCode::unavailable, fmt::format("stream id {} in use", *init.id)});
    }
    // Copied out because init is moved into the channel on the next line.
    std::optional<std::uint16_t> id = init.id;
    channel = std::shared_ptr<DataChannel>(new DataChannel(std::move(label), std::move(init), weak_from_this(), events_));
    channel->p_->id = id;
    if (connected_) {
      open_channel_locked(channel, opened);
      pump_locked();
    } else {
      pending_.push_back(channel);
    }
  }
  for (const auto& c : opened) DataChannel::Private::raise_open(c);
  return channel;
}

bool SctpTransport::has_channels() const {
  std::lock_guard lock(mu_);
  return !channels_.empty() || !pending_.empty();
}

// Copies the data into the queue and returns; success means queued, not delivered. A refused
// message leaves the channel as it was.
std::expected<void, Error> SctpTransport::send(const std::shared_ptr<DataChannel>& channel, bool binary,
                                               std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  if (closed_) return std::unexpected(Error{ErrorCode::closed, "connection closed"});
  auto& p = *channel->p_;
  std::unique_lock channel_lock(p.mu);
  if (p.state != DataChannelState::open) {
    return std::unexpected(Error{ErrorCode::invalid_state,
                                 fmt::format("channel is {}", state_name(p.state))});
  }
  if (remote_max_ && data.size() > *remote_max_) {
    return std::unexpected(Error{ErrorCode::message_too_large,
                                 fmt::format("{} bytes, the peer accepts {}", data.size(), *remote_max_)});
  }
  // With 900 bytes buffered and a limit of 1000, a message of 100 bytes is accepted and one of 101
  // is refused.
  if (p.buffered + data.size() > options_.send_limit) {
    return std::unexpected(Error{ErrorCode::buffer_full,
                                 fmt::format("{} bytes buffered, limit {}", p.buffered, options_.send_limit)});
  }
  Outgoing item;
  item.channel = channel;
  // The id is set whenever the state is open, since both ways of opening a channel assign it
  // first.
  item.sid = *p.id;
  item.counted = true;
  if (data.empty()) {
    item.ppid = binary ? dcep::kPpidBinaryEmpty : dcep::kPpidStringEmpty;
    // SCTP has no empty messages, so one filler byte is sent and the payload protocol tells the
    // receiver to ignore it.
    item.data = {0};
  } else {
    item.ppid = binary ? dcep::kPpidBinary : dcep::kPpidString;
    if (!spare_.empty()) {
      item.data = std::move(spare_.back());
      spare_.pop_back();
    }
    item.data.assign(data.begin(), data.end());
    p.buffered += data.size();
  }
  // pump_locked locks the channel again, and the mutex is not recursive.
  channel_lock.unlock();
  // A non-empty queue is waiting for the write upcall already.
  bool was_empty = queue_.empty();
  queue_.push_back(std::move(item));
  if (was_empty) pump_locked();
  return {};
}

// A channel still connecting has no stream, so it closes at once. An open one only moves to
// closing here: its reset waits behind the data already queued, and the close event comes from
// on_stream_reset. Repeated calls do nothing.
void SctpTransport::close_channel(const std::shared_ptr<DataChannel>& channel) {
  std::vector<std::shared_ptr<DataChannel>> closed;
  {
    std::lock_guard lock(mu_);
    auto& p = *channel->p_;
    std::unique_lock channel_lock(p.mu);
    if (p.state == DataChannelState::closing || p.state == DataChannelState::closed) return;
    if (p.state == DataChannelState::connecting) {
      std::erase(pending_, channel);
      p.state = DataChannelState::closed;
      channel_lock.unlock();
      closed.push_back(channel);
    } else {
      p.state = DataChannelState::closing;
      p.reset_requested = true;
      queue_reset_locked(*p.id);
      channel_lock.unlock();
      pump_locked();
    }
  }
  for (const auto& c : closed) DataChannel::Private::raise_close(c);
}

// The order matters: mark closed, abort on the loop, then cut off the output, so that the abort
// can still be sent. close events come last, with no lock held.
void SctpTransport::close() {
  std::vector<std::shared_ptr<DataChannel>> closed;
  struct socket* sock = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // The atomic copy that on_upcall can read without taking mu_.
    closed_flag_ = true;
    closed = close_all_channels_locked();
    sock = sock_;
    sock_ = nullptr;
  }
  if (sock) {
    // Sends ABORT (linger 0) through the still-open DTLS transport.
    loop_->run_sync([&] {
      usrsctp_set_upcall(sock, nullptr, nullptr);
      usrsctp_close(sock);
    });
  }
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  {
    // Waits for packets being sent on other threads; after this the send callback is not called
    // again.
    std::unique_lock lock(output_->mu);
    output_->send = nullptr;
  }
  {
    std::lock_guard lock(registry_mutex());
    registry().erase(id_);
  }
  for (const auto& channel : closed) DataChannel::Private::raise_close(channel);
}

}  // namespace talvenor::webrtc::detail
