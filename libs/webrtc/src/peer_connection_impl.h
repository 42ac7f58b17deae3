// Internals of PeerConnection: the transport chain and the offer/answer state.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "certificate.h"
#include "demux.h"
#include "dtls_transport.h"
#include "event_queue.h"
#include "glib_loop.h"
#include "ice_transport.h"
#include "nack.h"
#include "receive_sequence.h"
#include "remb.h"
#include "reports.h"
#include "sctp_transport.h"
#include "sdp.h"
#include "talvenor/rt/clock.h"
#include "talvenor/webrtc/media.h"
#include "talvenor/webrtc/peer_connection.h"

namespace talvenor::webrtc {

namespace detail {
class MediaTransport;
}

struct Transceiver::State {
  mutable std::mutex mu;
  MediaKind kind = MediaKind::video;
  std::optional<std::string> mid;
  Direction direction = Direction::sendrecv;
  std::optional<Direction> current_direction;
  std::vector<RtpCodec> codecs;  // what this side offers or accepts
  std::vector<HeaderExtension> extensions;
  std::vector<RtpCodec> negotiated_codecs;
  std::vector<HeaderExtension> negotiated_extensions;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> remote_ssrcs;
  std::string stream_id;
  std::string track_id;
  bool stopped = false;
  std::weak_ptr<PeerConnection::Impl> owner;  // for negotiation-needed on a direction change

  // Media: the transport it sends on, where received packets go, counters
  // and the sending side's RTP state.
  std::weak_ptr<detail::MediaTransport> media;
  std::shared_ptr<detail::EventQueue> events;
  std::function<void(RtpPacket)> on_rtp;
  TrackStats stats;
  std::optional<std::uint8_t> send_payload_type;  // none: the first negotiated codec
  std::uint16_t next_sequence = 0;
  std::uint32_t timestamp_base = 0;
  std::uint64_t sample_time_us = 0;  // sum of the durations of samples sent
  std::function<void(RtcpFeedback)> on_rtcp;
  std::uint8_t fir_sequence = 0;
  // The media handlers of this track, each with its own state.
  detail::ReceiveSequence received;  // the remote stream's sequence numbers
  detail::NackGenerator nack_generator;
  detail::NackResponder nack_responder;
  detail::ReportScheduler reports;
  detail::RembEstimator remb;
};

namespace detail {

// One m-line in the order the session fixed.
struct Section {
  std::string mid;
  std::string kind;  // "audio", "video", "application"
  std::shared_ptr<Transceiver::State> transceiver;  // media sections
  bool rejected = false;
  std::string protocol;                      // of a rejected remote section
  std::vector<std::string> rejected_formats; // echoed on a port-0 line
};

// A description this side created, kept until it is applied.
struct Created {
  SessionDescription description;
  std::vector<Section> sections;
  sdp::LocalDescription built;  // rebuilt with candidates for local_description()
};

}  // namespace detail

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  Configuration config;
  std::shared_ptr<detail::EventQueue> events;
  std::shared_ptr<detail::GlibLoop> loop;
  std::shared_ptr<detail::Certificate> certificate;
  std::shared_ptr<detail::IceTransport> ice;
  std::shared_ptr<detail::Demux> demux;
  std::shared_ptr<detail::DtlsTransport> dtls;
  std::shared_ptr<detail::SctpTransport> sctp;
  std::shared_ptr<detail::MediaTransport> media;

  mutable std::mutex mu;
  bool closed = false;
  SignalingState signaling = SignalingState::stable;
  IceGatheringState gathering = IceGatheringState::new_;
  IceConnectionState ice_state = IceConnectionState::new_;
  PeerConnectionState pc_state = PeerConnectionState::new_;
  detail::DtlsState dtls_state = detail::DtlsState::new_;
  std::uint64_t session_id = 0;
  std::uint64_t version = 0;
  std::string cname;

  std::vector<detail::Section> sections;  // as last agreed
  std::vector<std::shared_ptr<Transceiver::State>> transceivers;
  std::mutex ops_mu;  // one signaling operation at a time; never taken by the loop thread
  std::optional<detail::Created> last_offer;
  std::optional<detail::Created> last_answer;
  std::optional<detail::Created> applied_local;  // the local description in force or pending
  std::optional<SessionDescription> current_local;
  std::optional<SessionDescription> pending_local;
  std::optional<SessionDescription> current_remote;
  std::optional<SessionDescription> pending_remote;
  std::optional<detail::sdp::DescriptionInfo> remote_info;          // of the applied remote description
  std::optional<std::vector<detail::Section>> pending_sections;  // from a remote offer
  std::vector<std::string> local_candidates;
  bool local_gathering_done = false;
  std::string remote_ufrag;
  std::string remote_pwd;
  std::optional<detail::sdp::Fingerprint> remote_fingerprint;
  std::optional<detail::DtlsRole> dtls_role;
  bool data_negotiated = false;
  bool ice_connected_once = false;
  bool negotiation_needed = false;
  std::uint16_t next_mid = 0;

  std::function<void(std::optional<IceCandidateInit>)> on_ice_candidate;
  std::function<void(IceGatheringState)> on_gathering;
  std::function<void(IceConnectionState)> on_ice_state;
  std::function<void(PeerConnectionState)> on_pc_state;
  std::function<void(SignalingState)> on_signaling;
  std::function<void(std::shared_ptr<DataChannel>)> on_data_channel;
  std::function<void()> on_negotiation_needed;

  // Wiring of the transports (peer_connection.cpp): build() makes the demux
  // and then each transport in turn, each told of the ones beneath it.
  std::expected<void, Error> build();
  std::expected<void, Error> build_ice();
  std::expected<void, Error> build_dtls();
  void build_media();
  std::expected<void, Error> build_sctp();
  void handle_ice_candidate(std::string line);
  void handle_gathering_done();
  void handle_ice_state(IceConnectionState state);
  void handle_dtls_state(detail::DtlsState state);
  void maybe_start_dtls();
  void update_pc_state_locked();
  void set_signaling_locked(SignalingState state);
  void raise_negotiation_needed_locked();
  // Posts an event to the handler in `member`, looked up when it runs.
  // Called with mu held, so that events keep the order of the changes.
  template <typename Member, typename... Value>
  void emit(Member member, Value... value);
  void shutdown();
  void start_srtp();
  void start_media_timers();
  void spawn_periodic(rt::Duration period,
                      void (*tick)(Impl&, const std::vector<std::shared_ptr<Transceiver::State>>&));
  std::shared_ptr<Transceiver::State> route_rtp(std::uint32_t ssrc, std::uint8_t payload_type);
  std::shared_ptr<Transceiver::State> route_local(std::uint32_t ssrc);
  void attach_media_locked(Transceiver::State& state);

  // Offer/answer (negotiation.cpp).
  std::expected<SessionDescription, Error> create_offer();
  std::expected<SessionDescription, Error> create_answer();
  std::expected<void, Error> set_local(const SessionDescription& description);
  std::expected<void, Error> set_remote(const SessionDescription& description);
  // Steps of set_local; the answer's result: whether SCTP starts now.
  std::expected<void, Error> apply_local_offer_locked(const SessionDescription& description);
  std::expected<bool, Error> apply_local_answer_locked(const SessionDescription& description);
  std::expected<void, Error> add_candidate(const IceCandidateInit& candidate);
  std::expected<void, Error> apply_remote_transport_locked(const detail::sdp::DescriptionInfo& info, bool is_offer);

  // Steps of set_remote. What applying a remote description leaves to do
  // once the lock is released: ICE and the transports to start.
  struct RemoteApplied {
    bool controlling = false;
    bool start_sctp = false;
    std::string ufrag_before;  // the remote ICE ufrag before this description
    std::vector<std::string> candidates;
    bool end_of_candidates = false;
  };
  // The sections a remote offer asks for, and the receiving transceivers
  // made for its new m-lines, before anything is committed.
  struct RemoteOfferPlan {
    std::vector<detail::Section> sections;
    std::vector<std::shared_ptr<Transceiver::State>> created;
    std::set<Transceiver::State*> used;
    bool transport_taken = false;  // without BUNDLE, the first accepted m-line carries the transport
  };
  std::expected<RemoteApplied, Error> apply_remote_offer_locked(const SessionDescription& description,
                                                                const detail::sdp::Session& session,
                                                                const detail::sdp::DescriptionInfo& info);
  std::expected<RemoteOfferPlan, Error> plan_remote_offer_locked(const detail::sdp::Session& session,
                                                                 const detail::sdp::DescriptionInfo& info);
  void plan_new_section_locked(RemoteOfferPlan& plan, const detail::sdp::DescriptionInfo& info,
                               const detail::sdp::MediaInfo& m, const std::vector<std::string>& formats);
  std::shared_ptr<Transceiver::State> receiver_for_locked(MediaKind kind, RemoteOfferPlan& plan);
  std::expected<RemoteApplied, Error> apply_remote_answer_locked(const SessionDescription& description,
                                                                 const detail::sdp::DescriptionInfo& info);
  std::expected<void, Error> check_answer_matches_locked(const detail::sdp::DescriptionInfo& info) const;
  void apply_answered_media_locked(const detail::Section& section, const detail::sdp::MediaInfo& m,
                                   const detail::sdp::LocalMedia& ours);
  // Puts the DTLS role and fingerprint back when the description is refused.
  std::expected<void, Error> apply_remote_transport_or_restore_locked(const detail::sdp::DescriptionInfo& info,
                                                                      bool is_offer);
  void collect_remote_candidates_locked(const detail::sdp::DescriptionInfo& info, RemoteApplied& applied) const;
  std::expected<void, Error> start_remote_transport(const RemoteApplied& applied);
  std::vector<std::string> bundled_mids_locked() const;
  std::string describe_local_locked() const;
  std::string allocate_mid_locked(const std::vector<detail::Section>& taken);
};

template <typename Member, typename... Value>
void PeerConnection::Impl::emit(Member member, Value... value) {
  events->post([weak = weak_from_this(), member, ... value = std::move(value)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    decltype(std::function(self.get()->*member)) handler;
    {
      std::lock_guard lock(self->mu);
      handler = self.get()->*member;
    }
    if (handler) handler(std::move(value)...);
  });
}

}  // namespace talvenor::webrtc
