/*
 * Builds one connection as a stack of transports and keeps its state machine. Datagrams arrive
 * from ICE at the demux, which hands DTLS records to DTLS, whose data goes on to SCTP, and RTP and
 * RTCP to the media transport; sending runs the other way. ICE reaching connected starts DTLS, and
 * DTLS reaching connected installs the SRTP keys and starts the media timers, then SCTP if data
 * was negotiated. State and handlers are shared under one mutex, and events leave through a queue.
 * PeerConnection is a thin front that owns this machinery and takes it down in its destructor.
 */
#include "talvenor/webrtc/peer_connection.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include "media_transport.h"
#include "peer_connection_impl.h"
#include "srtp_transport.h"
#include "talvenor/log/log.h"
#include "talvenor/rt/timer.h"

TLOG_TARGET("talvenor_webrtc::pc");

namespace talvenor::webrtc {

using detail::DtlsRole;
using detail::DtlsState;

namespace {

// Fails by exception, not by Error, so callers of create() and add_transceiver() can see a throw
// when the random source fails.
std::uint64_t random_u64() {
  std::uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return value;
}

}  // namespace

// Wiring --------------------------------------------------------------------

std::expected<void, Error> PeerConnection::Impl::build() {
  auto cert = detail::Certificate::generate();
  if (!cert) return std::unexpected(cert.error());
  certificate = *cert;
  // The shift leaves 62 bits, so even an all-ones draw becomes 0x3fffffffffffffff and stays
  // positive in a signed 64-bit reader.
  session_id = random_u64() >> 2;  // positive in 63 bits, as o= wants
  cname = fmt::format("{:016x}", random_u64());
  loop = std::make_shared<detail::GlibLoop>();
  // Callbacks hold weak references throughout the wiring. Impl owns the transports and they own
  // their callbacks, so a strong capture would form a cycle and nothing would be freed.
  std::weak_ptr<Impl> weak = weak_from_this();

  // The demux comes first because build_ice() captures it and build_dtls() and build_media()
  // register handlers on it. Its send function looks up `ice` at call time, since that pointer is
  // filled in only by build_ice().
  demux = std::make_shared<detail::Demux>(events->strand().get_inner_executor(),
                                          [weak](std::span<const std::uint8_t> datagram)
                                              -> std::expected<void, Error> {
                                            auto self = weak.lock();
                                            if (!self) return std::unexpected(Error{ErrorCode::closed, "closed"});
                                            return self->ice->send(datagram);
                                          });
  // The order matters: DTLS captures `ice`, and SCTP captures `dtls`; a weak pointer taken too
  // early would stay empty for good. An early return leaves the later pointers null, which
  // shutdown() allows for.
  if (auto made = build_ice(); !made) return made;
  if (auto made = build_dtls(); !made) return made;
  build_media();
  return build_sctp();
}

// The demux takes what ICE receives.
std::expected<void, Error> PeerConnection::Impl::build_ice() {
  std::weak_ptr<Impl> weak = weak_from_this();
  detail::IceTransport::Callbacks ice_callbacks;
  ice_callbacks.on_candidate = [weak](std::string line) {
    if (auto self = weak.lock()) self->handle_ice_candidate(std::move(line));
  };
  ice_callbacks.on_gathering_done = [weak] {
    if (auto self = weak.lock()) self->handle_gathering_done();
  };
  ice_callbacks.on_state = [weak](IceConnectionState state) {
    if (auto self = weak.lock()) self->handle_ice_state(state);
  };
  std::weak_ptr<detail::Demux> weak_demux = demux;
  // Goes straight to the demux without locking Impl, so the path of each received datagram does
  // not touch `mu`.
  ice_callbacks.on_packet = [weak_demux](std::span<const std::uint8_t> datagram) {
    if (auto d = weak_demux.lock()) d->on_packet(datagram);
  };
  // Larger SCTP packets only where the path is this host's loopback: an IP
  // fragment of one lost on a real network would lose the whole packet.
  ice_callbacks.on_selected_pair = [weak](bool same_host) {
    auto self = weak.lock();
    // The null check is needed because SCTP is built last, while ICE already has this callback.
    if (self && self->sctp) self->sctp->set_same_host_path(same_host);
  };
  auto ice_result = detail::IceTransport::create(loop, config, std::move(ice_callbacks));
  if (!ice_result) return std::unexpected(ice_result.error());
  ice = *ice_result;
  return {};
}

// DTLS sends over ICE, hands its data to SCTP, and gets its records from the demux.
std::expected<void, Error> PeerConnection::Impl::build_dtls() {
  std::weak_ptr<Impl> weak = weak_from_this();
  detail::DtlsTransport::Callbacks dtls_callbacks;
  std::weak_ptr<detail::IceTransport> weak_ice = ice;
  dtls_callbacks.send_datagram = [weak_ice](std::span<const std::uint8_t> datagram) {
    // The result is dropped on purpose: DTLS runs over a lossy path anyway, so a datagram that
    // could not be sent counts as one lost on the way.
    if (auto i = weak_ice.lock()) (void)i->send(datagram);
  };
  dtls_callbacks.on_state = [weak](DtlsState state) {
    if (auto self = weak.lock()) self->handle_dtls_state(state);
  };
  dtls_callbacks.on_data = [weak](std::span<const std::uint8_t> data) {
    auto self = weak.lock();
    if (self && self->sctp) self->sctp->handle_packet(data);
  };
  auto dtls_result = detail::DtlsTransport::create(loop, certificate, std::move(dtls_callbacks));
  if (!dtls_result) return std::unexpected(dtls_result.error());
  dtls = *dtls_result;
  std::weak_ptr<detail::DtlsTransport> weak_dtls = dtls;
  demux->set_dtls_handler([weak_dtls](std::span<const std::uint8_t> datagram) {
    if (auto d = weak_dtls.lock()) d->handle_datagram(datagram);
  });
  return {};
}

// The media transport sends through the demux and gets the RTP and RTCP
// packets from it.
void PeerConnection::Impl::build_media() {
  std::weak_ptr<Impl> weak = weak_from_this();
  std::weak_ptr<detail::Demux> weak_demux_send = demux;
  // The two lookup functions let the media transport find a transceiver by SSRC without knowing
  // Impl. Both take `mu`, so code that holds `mu` must not call into anything that may run them on
  // the same thread.
  media = std::make_shared<detail::MediaTransport>(
      [weak_demux_send](std::span<const std::uint8_t> datagram) -> std::expected<void, Error> {
        auto d = weak_demux_send.lock();
        if (!d) return std::unexpected(Error{ErrorCode::closed, "closed"});
        return d->send_raw(datagram);
      },
      [weak](std::uint32_t ssrc, std::uint8_t payload_type) -> std::shared_ptr<Transceiver::State> {
        auto self = weak.lock();
        return self ? self->route_rtp(ssrc, payload_type) : nullptr;
      },
      [weak](std::uint32_t ssrc) -> std::shared_ptr<Transceiver::State> {
        auto self = weak.lock();
        return self ? self->route_local(ssrc) : nullptr;
      },
      detail::MediaTransport::Options{config.nack_generator, config.nack_responder, config.transport_cc_feedback,
                                      config.clock ? config.clock : &rt::default_clock(), config.pacing,
                                      events->strand()});
  std::weak_ptr<detail::MediaTransport> weak_media = media;
  demux->set_rtp_handler([weak_media](std::span<const std::uint8_t> datagram) {
    if (auto m = weak_media.lock()) m->handle_datagram(datagram);
  });
}

// SCTP sends through DTLS.
std::expected<void, Error> PeerConnection::Impl::build_sctp() {
  std::weak_ptr<detail::DtlsTransport> weak_dtls = dtls;
  std::weak_ptr<Impl> weak = weak_from_this();
  detail::SctpTransport::Options options;
  options.local_port = config.sctp_port;
  // Heartbeats keep packets coming on a connection that has nothing else to
  // say; they go out after the interval and up to one and a half times the
  // retransmission time-out, which a floor of 400 ms keeps short.
  if (config.disconnected_after || config.quiet_limit) options.heartbeat = std::chrono::milliseconds(500);
  // Heartbeats answered by nobody would end the association within seconds
  // (each waits at most 3 s): the quiet limit, not they, ends a cut link.
  if (config.quiet_limit) {
    // Whole thousands of the limit's count plus ten, held between 10 and 600: a count of 30000
    // gives 30 + 10 = 40, a count of 0 gives 10, and 590000 or more gives 600. The bounds also
    // keep the cast to 16 bits from losing anything.
    options.max_retransmits = static_cast<std::uint16_t>(std::clamp<std::int64_t>(config.quiet_limit->count() / 1000 + 10, 10, 600));
  }
  options.local_max_message_size = config.max_message_size;
  options.send_limit = config.data_channel_send_limit;
  detail::SctpTransport::Callbacks sctp_callbacks;
  sctp_callbacks.send_packet = [weak_dtls](std::span<const std::uint8_t> packet) {
    if (auto d = weak_dtls.lock()) (void)d->send(packet);
  };
  sctp_callbacks.on_incoming_channel = [weak](std::shared_ptr<DataChannel> channel) {
    auto self = weak.lock();
    if (!self) return;
    // The on_* setters replace handlers under `mu`, so it is held while emit() is given one of
    // them.
    std::lock_guard lock(self->mu);
    self->emit(&Impl::on_data_channel, std::move(channel));
  };
  auto sctp_result = detail::SctpTransport::create(loop, events, options, std::move(sctp_callbacks));
  if (!sctp_result) return std::unexpected(sctp_result.error());
  sctp = *sctp_result;
  return {};
}

void PeerConnection::Impl::handle_ice_candidate(std::string line) {
  std::lock_guard lock(mu);
  if (closed) return;
  // Stored by copy first, because the same string is moved into the event just below.
  local_candidates.push_back(line);
  IceCandidateInit init;
  init.candidate = std::move(line);
  // Candidates belong to the BUNDLE transport, named by its first m-line.
  const auto& list = applied_local ? applied_local->sections : sections;
  // Finds the first section that is not rejected. With section 0 rejected and section 1 accepted,
  // the candidate carries the mid of section 1 and index 1. If there is no such section, both
  // fields keep their defaults.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].rejected) continue;
    init.sdp_mid = list[i].mid;
    init.sdp_mline_index = static_cast<std::uint16_t>(i);
    break;
  }
  init.username_fragment = ice->local_ufrag();
  emit(&Impl::on_ice_candidate, std::optional<IceCandidateInit>(std::move(init)));
}

// Takes effect once; a repeated call returns at the flag. The empty candidate that marks the end
// of the list is emitted before the change to complete, so a handler for the state sees the list
// already finished.
void PeerConnection::Impl::handle_gathering_done() {
  std::lock_guard lock(mu);
  if (closed || local_gathering_done) return;
  local_gathering_done = true;
  gathering = IceGatheringState::complete;
  emit(&Impl::on_ice_candidate, std::optional<IceCandidateInit>());
  emit(&Impl::on_gathering, gathering);
}

// Runs on each ICE state change and ignores repeats. The decision to start DTLS is taken under the
// lock but carried out after it, because maybe_start_dtls() locks `mu` itself.
void PeerConnection::Impl::handle_ice_state(IceConnectionState state) {
  bool start_dtls = false;
  {
    std::lock_guard lock(mu);
    if (closed || ice_state == state) return;
    LOG_INFO("[WebRTC] ICE {} -> {}", state_name(ice_state), state_name(state));
    ice_state = state;
    emit(&Impl::on_ice_state, state);
    if (state == IceConnectionState::connected) {
      // True for the first connection only. If ICE goes connected, disconnected, connected, the
      // second arrival finds the flag set and leaves the existing DTLS session alone.
      start_dtls = !ice_connected_once;
      ice_connected_once = true;
    }
    update_pc_state_locked();
  }
  if (start_dtls) maybe_start_dtls();
}

// DTLS needs three things: ICE connected at least once, a negotiated role and the peer's
// fingerprint. While one is missing this returns quietly, so it has to be called again once the
// missing part is there.
void PeerConnection::Impl::maybe_start_dtls() {
  std::optional<DtlsRole> role;
  {
    std::lock_guard lock(mu);
    if (closed || !ice_connected_once || !dtls_role || !remote_fingerprint) return;
    role = dtls_role;
  }
  // The role is copied into the closure, so the posted start does not need `mu`. If the connection
  // is gone by the time the loop gets to it, nothing happens.
  loop->post([weak = weak_from_this(), role] {
    if (auto self = weak.lock()) self->dtls->start(*role);
  });
}

// Reacts to DTLS progress in three steps: keys, state, SCTP. SCTP is started after `mu` is
// released, because its on_incoming_channel callback locks `mu` and must not find it held by the
// same thread.
void PeerConnection::Impl::handle_dtls_state(DtlsState state) {
  bool start_sctp = false;
  // Keys first, so that media can flow as soon as "connected" is seen.
  if (state == DtlsState::connected) start_srtp();
  {
    std::lock_guard lock(mu);
    if (closed) return;
    dtls_state = state;
    // Without a negotiated data section SCTP is not started from here, and DTLS serves only to key
    // the media.
    start_sctp = state == DtlsState::connected && data_negotiated;
    update_pc_state_locked();
  }
  if (start_sctp) sctp->start(dtls->role() == DtlsRole::client);
}

// Turns the finished handshake into SRTP keys for the media transport. A failure at any step is
// logged and ends the function, but not the connection: handle_dtls_state() goes on, so data
// channels can work with media off.
void PeerConnection::Impl::start_srtp() {
  TLOG_TARGET(talvenor::log::kSrtpTarget);
  auto name = dtls->srtp_profile();
  if (!name) {
    LOG_WARN("[SRTP] DTLS agreed no SRTP profile; media stays off");
    return;
  }
  auto profile = detail::srtp_profile_from_name(*name);
  if (!profile) {
    LOG_WARN("[SRTP] {}", profile.error().message);
    return;
  }
  // The label and the absent context are those of RFC 5764; both peers must use the same ones or
  // their keys differ. The length covers a key and a salt for each direction: with 16-byte keys
  // and 14-byte salts that is 2 * (16 + 14) = 60 bytes.
  auto material = dtls->export_keying_material("EXTRACTOR-dtls_srtp", std::nullopt,
                                               detail::srtp_keying_material_length(*profile));
  if (!material) {
    LOG_WARN("[SRTP] keying material export failed: {}", material.error().message);
    return;
  }
  // Both sides export the same bytes, so the DTLS role decides which part protects outgoing
  // packets and which opens incoming ones.
  auto srtp = detail::SrtpTransport::create(*profile, *material, dtls->role() == DtlsRole::client);
  if (!srtp) {
    LOG_WARN("[SRTP] {}", srtp.error().message);
    return;
  }
  if (auto started = media->start(std::move(*srtp)); !started) {
    LOG_WARN("[SRTP] {}", started.error().message);
    return;
  }
  // Reached only after the media transport has accepted the keys, so no report or feedback timer
  // runs for a transport that did not start.
  start_media_timers();
}

void PeerConnection::Impl::start_media_timers() {
  // About one report a second per stream, well inside the RTCP share of a video session.
  spawn_periodic(std::chrono::seconds(1), [](Impl& self, const std::vector<std::shared_ptr<Transceiver::State>>& list) {
    self.media->send_reports(list);
  });
  // An unset nack_generator means no timer at all, not one that ticks idly.
  if (config.nack_generator) {
    spawn_periodic(config.nack_generator->interval,
                   [](Impl& self, const std::vector<std::shared_ptr<Transceiver::State>>& list) {
                     self.media->repeat_nacks(list);
                   });
  }
  if (config.transport_cc_feedback) {
    // Ten messages a second keep a sender's congestion control fed without
    // costing much of the return path.
    spawn_periodic(std::chrono::milliseconds(100),
                   [](Impl& self, const std::vector<std::shared_ptr<Transceiver::State>>& list) {
                     // The message needs a sender SSRC. The first transceiver's is used, and 1
                     // when there are no transceivers.
                     self.media->send_transport_feedback(list.empty() ? 1 : list.front()->ssrc);
                   });
  }
}

// Runs `tick` on the event strand until the connection closes or is destroyed. `tick` is a plain
// function pointer, so it cannot capture; what it needs comes in as arguments. The closure is
// given to co_spawn uncalled, which keeps its captures alive as long as the coroutine. The clock
// is held by reference and must outlive the last sleep, which may end after Impl is gone.
void PeerConnection::Impl::spawn_periodic(
    rt::Duration period, void (*tick)(Impl&, const std::vector<std::shared_ptr<Transceiver::State>>&)) {
  auto& clock = media->clock();
  boost::asio::co_spawn(
      events->strand(),
      [weak = weak_from_this(), &clock, period, tick]() -> boost::asio::awaitable<void> {
        // The first tick comes one period from now. With a period of 100 ms from time 0, a tick
        // that finishes at 130 ms sets the next to 200 ms, which keeps the rhythm free of drift;
        // one that finishes at 450 ms sets it to 450 ms.
        auto next = clock.now() + period;
        for (;;) {
          co_await rt::sleep_until(next, clock);
          // Locked after the sleep and released at the end of each round, so a sleeping timer does
          // not keep the connection alive.
          auto self = weak.lock();
          if (!self) co_return;
          std::vector<std::shared_ptr<Transceiver::State>> list;
          {
            std::lock_guard lock(self->mu);
            if (self->closed) co_return;
            // The list is copied so that `tick` runs without `mu`; the media transport's lookup
            // functions lock it.
            list = self->transceivers;
          }
          tick(*self, list);
          // After a stall, go on from now rather than firing the missed ticks at once.
          next = std::max(next + period, clock.now());
        }
      },
      boost::asio::detached);
}

// Finds the transceiver for a received packet, or null when none fits. The exact SSRC match is
// tried over all transceivers before the payload type is considered, so a known stream is not
// taken by an earlier m-line that shares its payload type. Lock order is `mu`, then the
// transceiver's own mutex; taking them the other way round elsewhere could deadlock.
std::shared_ptr<Transceiver::State> PeerConnection::Impl::route_rtp(std::uint32_t ssrc, std::uint8_t payload_type) {
  std::lock_guard lock(mu);
  for (const auto& t : transceivers) {
    std::lock_guard tlock(t->mu);
    if (t->stopped) continue;
    if (std::find(t->remote_ssrcs.begin(), t->remote_ssrcs.end(), ssrc) != t->remote_ssrcs.end() ||
        (t->received.receiving() && t->received.ssrc() == ssrc)) {
      return t;
    }
  }
  // A stream the remote did not announce: the receiving m-line whose
  // negotiated codecs hold the payload type.
  for (const auto& t : transceivers) {
    std::lock_guard tlock(t->mu);
    // An unset current_direction means nothing has been negotiated yet, so there are no agreed
    // codecs to match.
    if (t->stopped || !t->current_direction) continue;
    if (*t->current_direction == Direction::sendonly || *t->current_direction == Direction::inactive) continue;
    for (const auto& c : t->negotiated_codecs) {
      // The first match wins: if two receiving transceivers both negotiated payload type 96, an
      // unannounced stream goes to the one added earlier.
      if (c.payload_type == payload_type) return t;
    }
  }
  return nullptr;
}

// Finds the transceiver that sends with this SSRC. The SSRC recorded by its reports counts too,
// since it is compared separately from the configured one; 0 there means none, and is excluded so
// that a lookup of 0 does not match an idle sender.
std::shared_ptr<Transceiver::State> PeerConnection::Impl::route_local(std::uint32_t ssrc) {
  std::lock_guard lock(mu);
  for (const auto& t : transceivers) {
    std::lock_guard tlock(t->mu);
    if (!t->stopped && (t->ssrc == ssrc || (t->reports.sent_ssrc() != 0 && t->reports.sent_ssrc() == ssrc))) return t;
  }
  return nullptr;
}

// Gives a transceiver its transport, event queue and starting numbers; `mu` must be held. An SSRC
// that is already set is kept, so the one drawn in add_transceiver() survives.
void PeerConnection::Impl::attach_media_locked(Transceiver::State& state) {
  state.media = media;
  state.events = events;
  while (state.ssrc == 0) state.ssrc = static_cast<std::uint32_t>(random_u64());
  // Random starting points make known-plaintext attacks on SRTP harder (RFC 3550).
  const std::uint64_t r = random_u64();
  // One draw serves both values, from bits that do not overlap: 0x1122334455667788 gives sequence
  // 0x7788 and timestamp base 0x11223344.
  state.next_sequence = static_cast<std::uint16_t>(r);
  state.timestamp_base = static_cast<std::uint32_t>(r >> 32);
}

// Derives the overall state from the ICE and DTLS states; `mu` must be held. The order of the
// tests is the priority: a failure on either side outranks everything but closing, and a lost ICE
// path shows as disconnected even while DTLS is still connected. ICE connected with DTLS
// unfinished counts as connecting.
void PeerConnection::Impl::update_pc_state_locked() {
  PeerConnectionState next = PeerConnectionState::new_;
  if (closed) {
    next = PeerConnectionState::closed;
  } else if (ice_state == IceConnectionState::failed || dtls_state == DtlsState::failed) {
    next = PeerConnectionState::failed;
  } else if (dtls_state == DtlsState::closed) {
    next = PeerConnectionState::closed;  // the peer closed its side
  } else if (ice_state == IceConnectionState::disconnected) {
    next = PeerConnectionState::disconnected;
  } else if (ice_state == IceConnectionState::connected && dtls_state == DtlsState::connected) {
    next = PeerConnectionState::connected;
  } else if (ice_state == IceConnectionState::checking || ice_state == IceConnectionState::connected) {
    next = PeerConnectionState::connecting;
  }
  if (next == pc_state) return;
  // Terminal states stay.
  if (pc_state == PeerConnectionState::closed || pc_state == PeerConnectionState::failed) return;
  LOG_INFO("[WebRTC] connection {} -> {}", state_name(pc_state), state_name(next));
  pc_state = next;
  emit(&Impl::on_pc_state, next);
}

// Changes the signaling state and, on return to stable, releases a negotiation event that was held
// back. `mu` must be held.
void PeerConnection::Impl::set_signaling_locked(SignalingState state) {
  if (signaling == state) return;
  signaling = state;
  emit(&Impl::on_signaling, state);
  if (state == SignalingState::stable && negotiation_needed) raise_negotiation_needed_locked();
}

// Emits now if signaling is stable, or else leaves the flag for set_signaling_locked(). Being a
// flag and not a count, it merges requests: two changes made during an open offer give one event
// once the state is stable again.
void PeerConnection::Impl::raise_negotiation_needed_locked() {
  negotiation_needed = true;
  if (signaling != SignalingState::stable || closed) return;
  negotiation_needed = false;
  emit(&Impl::on_negotiation_needed);
}

// Closes once; later calls return at the flag. `closed` is set before the transports are touched,
// so state callbacks they raise while closing return early instead of emitting more events.
void PeerConnection::Impl::shutdown() {
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    signaling = SignalingState::closed;
    ice_state = IceConnectionState::closed;
    pc_state = PeerConnectionState::closed;
    // Emitted directly because update_pc_state_locked() does not leave the failed state, while
    // closing must work from there too. The signaling and ICE states change without an event.
    emit(&Impl::on_pc_state, PeerConnectionState::closed);
  }
  // From here on `mu` is free, since the transports' callbacks lock it. The null checks serve
  // create(), which calls this after a build that stopped halfway.
  if (media) media->stop_pacing();
  // Top down, so that SCTP's ABORT and DTLS's close_notify still go out.
  if (sctp) sctp->close();
  if (dtls) dtls->close();
  if (demux) demux->close();
  if (ice) ice->close();
  // Last, because ICE, DTLS and SCTP were all created on this loop.
  if (loop) loop->stop();
}

// PeerConnection ------------------------------------------------------------

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() {
  // Handlers capture what their owner frees after this; none may start now,
  // and one that runs is waited for once the transports are down.
  impl_->events->stop_delivery();
  // With delivery already stopped, the closed event raised in here does not start a handler; an
  // owner who wants to see it calls close() first.
  impl_->shutdown();
  impl_->events->wait_idle();
}

std::expected<std::shared_ptr<PeerConnection>, Error> PeerConnection::create(boost::asio::any_io_executor executor,
                                                                            Configuration configuration) {
  // Wiring is a separate step from construction because build() uses weak_from_this(), which is
  // empty until a shared_ptr owns the object.
  auto impl = std::make_shared<Impl>();
  impl->config = std::move(configuration);
  impl->events = std::make_shared<detail::EventQueue>(std::move(executor));
  if (auto ok = impl->build(); !ok) {
    impl->shutdown();
    return std::unexpected(ok.error());
  }
  // A PeerConnection exists only after a complete build, which is why its methods use the
  // transports without null checks.
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

std::expected<SessionDescription, Error> PeerConnection::create_offer() { return impl_->create_offer(); }
std::expected<SessionDescription, Error> PeerConnection::create_answer() { return impl_->create_answer(); }
std::expected<void, Error> PeerConnection::set_local_description(const SessionDescription& d) {
  return impl_->set_local(d);
}
std::expected<void, Error> PeerConnection::set_remote_description(const SessionDescription& d) {
  return impl_->set_remote(d);
}
std::expected<void, Error> PeerConnection::add_ice_candidate(const IceCandidateInit& c) {
  return impl_->add_candidate(c);
}

std::optional<SessionDescription> PeerConnection::local_description() const {
  std::lock_guard lock(impl_->mu);
  // A copy, so the text rebuilt on the next line does not alter the stored description. A pending
  // description takes precedence over the current one.
  auto d = impl_->pending_local ? impl_->pending_local : impl_->current_local;
  if (d) d->sdp = impl_->describe_local_locked();
  return d;
}

std::optional<SessionDescription> PeerConnection::remote_description() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pending_remote ? impl_->pending_remote : impl_->current_remote;
}

std::expected<std::shared_ptr<DataChannel>, Error> PeerConnection::create_data_channel(std::string label,
                                                                                      DataChannelInit init) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return std::unexpected(Error{ErrorCode::closed, "connection closed"});
  }
  // Called without `mu`, which is taken again afterwards to look at the sections.
  auto channel = impl_->sctp->create_channel(std::move(label), std::move(init));
  if (!channel) return channel;
  std::lock_guard lock(impl_->mu);
  bool has_section = false;
  // A rejected application section does not count, so a channel created after a rejection asks for
  // negotiation again. With a live section, further channels need none.
  for (const auto& s : impl_->sections) has_section = has_section || (s.kind == "application" && !s.rejected);
  if (!has_section) impl_->raise_negotiation_needed_locked();
  return channel;
}

std::expected<std::shared_ptr<Transceiver>, Error> PeerConnection::add_transceiver(MediaKind kind,
                                                                                   TransceiverInit init) {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return std::unexpected(Error{ErrorCode::closed, "connection closed"});
  auto state = std::make_shared<Transceiver::State>();
  state->kind = kind;
  state->direction = init.direction;
  const auto& table = kind == MediaKind::audio ? impl_->config.audio_codecs : impl_->config.video_codecs;
  // An empty codec list means the configured table for the kind. Only when that is empty as well
  // does the next check refuse the call.
  state->codecs = init.codecs.empty() ? table : init.codecs;
  if (state->codecs.empty()) {
    return std::unexpected(Error{ErrorCode::invalid_argument, "no codecs for the transceiver"});
  }
  // Unlike codecs, extensions tell unset from empty: unset takes the configured defaults, an empty
  // list means no extensions.
  state->extensions = init.header_extensions.value_or(kind == MediaKind::audio ? impl_->config.audio_extensions
                                                                               : impl_->config.video_extensions);
  // Zero is redrawn because attach_media_locked() reads it as not yet assigned.
  do {
    state->ssrc = static_cast<std::uint32_t>(random_u64());
  } while (state->ssrc == 0);
  state->stream_id = init.stream_id;
  // Without a given id the SSRC in eight hex digits is used: 0x1a2b becomes "00001a2b".
  state->track_id = init.track_id.empty() ? fmt::format("{:08x}", state->ssrc) : init.track_id;
  state->owner = impl_;
  impl_->attach_media_locked(*state);
  // Added only once its fields are filled in, so routing does not find a half-built transceiver.
  impl_->transceivers.push_back(state);
  impl_->raise_negotiation_needed_locked();
  return std::make_shared<Transceiver>(state);
}

// Makes new wrappers around the shared states on each call, so two results for the same
// transceiver are different pointers.
std::vector<std::shared_ptr<Transceiver>> PeerConnection::transceivers() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::shared_ptr<Transceiver>> out;
  for (const auto& t : impl_->transceivers) out.push_back(std::make_shared<Transceiver>(t));
  return out;
}

SignalingState PeerConnection::signaling_state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->signaling;
}
IceGatheringState PeerConnection::ice_gathering_state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->gathering;
}
IceConnectionState PeerConnection::ice_connection_state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ice_state;
}
PeerConnectionState PeerConnection::connection_state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pc_state;
}

std::optional<CandidatePair> PeerConnection::selected_candidate_pair() const { return impl_->ice->selected_pair(); }

TransportStats PeerConnection::transport_stats() const {
  TransportStats stats;
  impl_->ice->add_stats(stats);
  impl_->media->add_stats(stats);
  std::vector<std::shared_ptr<Transceiver::State>> list;
  {
    std::lock_guard lock(impl_->mu);
    // Copied so that each transceiver is locked without holding `mu` during the sums.
    list = impl_->transceivers;
  }
  for (const auto& t : list) {
    std::lock_guard lock(t->mu);
    stats.packets_lost += t->stats.packets_lost;
    stats.remote_packets_lost += t->stats.remote_packets_lost;
  }
  return stats;
}

std::string PeerConnection::local_fingerprint() const {
  // The hash name, a space and the digest, as in the value of an SDP fingerprint attribute.
  return "sha-256 " + impl_->certificate->sha256_fingerprint();
}

std::expected<std::vector<std::uint8_t>, Error> PeerConnection::export_keying_material(
    std::string_view label, std::optional<std::span<const std::uint8_t>> context, std::size_t length) const {
  return impl_->dtls->export_keying_material(label, context, length);
}

std::expected<std::shared_ptr<MuxEndpoint>, Error> PeerConnection::create_endpoint(std::uint8_t first_byte,
                                                                                  std::size_t queue_capacity) {
  return impl_->demux->create_endpoint(first_byte, queue_capacity);
}

std::optional<std::size_t> PeerConnection::remote_max_message_size() const {
  return impl_->sctp->remote_max_message_size();
}

// Does not stop delivery or wait for running handlers, as the destructor does.
void PeerConnection::close() { impl_->shutdown(); }

void PeerConnection::on_ice_candidate(std::function<void(std::optional<IceCandidateInit>)> h) {
  // Here and in the setters below, the lock keeps a handler from being replaced while a transport
  // thread is emitting.
  std::lock_guard lock(impl_->mu);
  impl_->on_ice_candidate = std::move(h);
}
void PeerConnection::on_ice_gathering_state_change(std::function<void(IceGatheringState)> h) {
  std::lock_guard lock(impl_->mu);
  impl_->on_gathering = std::move(h);
}
void PeerConnection::on_ice_connection_state_change(std::function<void(IceConnectionState)> h) {
  std::lock_guard lock(impl_->mu);
  impl_->on_ice_state = std::move(h);
}
void PeerConnection::on_connection_state_change(std::function<void(PeerConnectionState)> h) {
  std::lock_guard lock(impl_->mu);
  impl_->on_pc_state = std::move(h);
}
void PeerConnection::on_signaling_state_change(std::function<void(SignalingState)> h) {
  std::lock_guard lock(impl_->mu);
  impl_->on_signaling = std::move(h);
}
void PeerConnection::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> h) {
  std::lock_guard lock(impl_->mu);
  impl_->on_data_channel = std::move(h);
}
void PeerConnection::on_negotiation_needed(std::function<void()> h) {
  std::lock_guard lock(impl_->mu);
  impl_->on_negotiation_needed = std::move(h);
}

}  // namespace talvenor::webrtc
