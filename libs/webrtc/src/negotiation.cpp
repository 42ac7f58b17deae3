// The offer/answer state machine (RFC 8829) over one BUNDLE transport.
#include <algorithm>
#include <set>

#include "peer_connection_impl.h"
#include "talvenor/log/log.h"

TLOG_TARGET("talvenor_webrtc::sdp");

namespace talvenor::webrtc {

using detail::Created;
using detail::DtlsRole;
using detail::Section;

namespace {

std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected(Error{code, std::move(message)});
}

bool sends(Direction d) { return d == Direction::sendrecv || d == Direction::sendonly; }
bool receives(Direction d) { return d == Direction::sendrecv || d == Direction::recvonly; }

Direction make_direction(bool send, bool receive) {
  if (send && receive) return Direction::sendrecv;
  if (send) return Direction::sendonly;
  if (receive) return Direction::recvonly;
  return Direction::inactive;
}

// What this side may do given the remote's direction and its own wish.
Direction answer_direction(Direction remote, Direction local) {
  return make_direction(receives(remote) && sends(local), sends(remote) && receives(local));
}

std::string kind_name(MediaKind kind) { return kind == MediaKind::audio ? "audio" : "video"; }

// The remote offer's codecs that this side supports, with the remote's
// payload types and the feedback both sides know.
std::vector<RtpCodec> answer_codecs(const std::vector<RtpCodec>& remote, const std::vector<RtpCodec>& local) {
  std::vector<RtpCodec> out;
  for (const auto& r : remote) {
    auto match = std::find_if(local.begin(), local.end(), [&](const RtpCodec& l) { return detail::sdp::same_format(r, l); });
    if (match == local.end()) continue;
    RtpCodec codec = r;
    codec.rtcp_feedback.clear();
    for (const auto& fb : r.rtcp_feedback) {
      if (std::find(match->rtcp_feedback.begin(), match->rtcp_feedback.end(), fb) != match->rtcp_feedback.end()) {
        codec.rtcp_feedback.push_back(fb);
      }
    }
    out.push_back(std::move(codec));
  }
  return out;
}

std::vector<HeaderExtension> answer_extensions(const std::vector<HeaderExtension>& remote,
                                               const std::vector<HeaderExtension>& local) {
  std::vector<HeaderExtension> out;
  for (const auto& r : remote) {
    if (std::any_of(local.begin(), local.end(), [&](const HeaderExtension& l) { return l.uri == r.uri; })) {
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> PeerConnection::Impl::bundled_mids_locked() const {
  std::vector<std::string> out;
  const auto& list = applied_local ? applied_local->sections : sections;
  for (const auto& s : list) {
    if (!s.rejected) out.push_back(s.mid);
  }
  return out;
}

std::string PeerConnection::Impl::allocate_mid_locked(const std::vector<Section>& taken) {
  for (;;) {
    std::string mid = std::to_string(next_mid++);
    if (std::none_of(taken.begin(), taken.end(), [&](const Section& s) { return s.mid == mid; })) return mid;
  }
}

std::string PeerConnection::Impl::describe_local_locked() const {
  if (!applied_local) return {};
  auto built = applied_local->built;
  built.candidates = local_candidates;
  built.end_of_candidates = local_gathering_done;
  return detail::sdp::build(built);
}

std::expected<SessionDescription, Error> PeerConnection::Impl::create_offer() {
  std::lock_guard ops(ops_mu);
  std::lock_guard lock(mu);
  if (closed) return fail(ErrorCode::closed, "connection closed");
  if (signaling != SignalingState::stable && signaling != SignalingState::have_local_offer) {
    return fail(ErrorCode::invalid_state, fmt::format("create_offer in {}", state_name(signaling)));
  }
  std::vector<Section> offer = sections;
  for (const auto& t : transceivers) {
    bool placed = std::any_of(offer.begin(), offer.end(), [&](const Section& s) { return s.transceiver == t; });
    if (placed || t->stopped) continue;
    Section s;
    s.mid = allocate_mid_locked(offer);
    s.kind = kind_name(t->kind);
    s.transceiver = t;
    offer.push_back(std::move(s));
  }
  bool has_data = std::any_of(offer.begin(), offer.end(), [](const Section& s) { return s.kind == "application"; });
  if (!has_data && sctp->has_channels()) {
    Section s;
    s.mid = allocate_mid_locked(offer);
    s.kind = "application";
    offer.push_back(std::move(s));
  }
  detail::sdp::LocalDescription d;
  d.session_id = session_id;
  d.version = ++version;
  d.ice_ufrag = ice->local_ufrag();
  d.ice_pwd = ice->local_pwd();
  d.fingerprint_sha256 = certificate->sha256_fingerprint();
  d.setup = !dtls_role ? "actpass" : (*dtls_role == DtlsRole::client ? "active" : "passive");
  for (const auto& s : offer) {
    detail::sdp::LocalMedia m;
    m.kind = s.kind;
    m.mid = s.mid;
    m.rejected = s.rejected;
    m.protocol = s.protocol;
    m.rejected_formats = s.rejected_formats;
    if (s.kind == "application") {
      m.sctp_port = config.sctp_port;
      m.max_message_size = config.max_message_size;
    } else if (s.transceiver) {
      std::lock_guard tlock(s.transceiver->mu);
      m.direction = s.transceiver->direction;
      m.codecs = s.transceiver->codecs;
      m.extensions = s.transceiver->extensions;
      m.ssrc = s.transceiver->ssrc;
      m.cname = cname;
      m.stream_id = s.transceiver->stream_id;
      m.track_id = s.transceiver->track_id;
    }
    d.media.push_back(std::move(m));
  }
  Created created{{SdpType::offer, detail::sdp::build(d)}, std::move(offer), d};
  last_offer = created;
  return created.description;
}

std::expected<SessionDescription, Error> PeerConnection::Impl::create_answer() {
  std::lock_guard ops(ops_mu);
  std::lock_guard lock(mu);
  if (closed) return fail(ErrorCode::closed, "connection closed");
  if (signaling != SignalingState::have_remote_offer || !pending_sections || !remote_info) {
    return fail(ErrorCode::invalid_state, fmt::format("create_answer in {}", state_name(signaling)));
  }
  detail::sdp::LocalDescription d;
  d.session_id = session_id;
  d.version = ++version;
  d.ice_ufrag = ice->local_ufrag();
  d.ice_pwd = ice->local_pwd();
  d.fingerprint_sha256 = certificate->sha256_fingerprint();
  d.setup = dtls_role == DtlsRole::server ? "passive" : "active";
  std::vector<Section> answer = *pending_sections;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    auto& s = answer[i];
    const auto& remote = remote_info->media[i];
    detail::sdp::LocalMedia m;
    m.kind = s.kind;
    m.mid = s.mid;
    m.protocol = remote.protocol;
    if (s.rejected) {
      m.rejected = true;
      m.rejected_formats = s.rejected_formats;
    } else if (s.kind == "application") {
      m.sctp_port = config.sctp_port;
      m.max_message_size = config.max_message_size;
    } else {
      std::lock_guard tlock(s.transceiver->mu);
      m.codecs = answer_codecs(remote.codecs, s.transceiver->codecs);
      m.extensions = answer_extensions(remote.extensions, s.transceiver->extensions);
      m.direction = answer_direction(remote.direction, s.transceiver->direction);
      m.ssrc = s.transceiver->ssrc;
      m.cname = cname;
      m.stream_id = s.transceiver->stream_id;
      m.track_id = s.transceiver->track_id;
      if (m.codecs.empty()) {
        m.rejected = true;
        s.rejected = true;
        m.rejected_formats = {"0"};
      }
    }
    d.media.push_back(std::move(m));
  }
  Created created{{SdpType::answer, detail::sdp::build(d)}, std::move(answer), d};
  last_answer = created;
  return created.description;
}

std::expected<void, Error> PeerConnection::Impl::set_local(const SessionDescription& description) {
  std::lock_guard ops(ops_mu);
  bool start_dtls = false;
  bool start_sctp = false;
  {
    std::lock_guard lock(mu);
    if (closed) return fail(ErrorCode::closed, "connection closed");
    if (description.type == SdpType::offer) {
      if (signaling != SignalingState::stable && signaling != SignalingState::have_local_offer) {
        return fail(ErrorCode::invalid_state, fmt::format("local offer in {}", state_name(signaling)));
      }
      if (!last_offer || last_offer->description.sdp != description.sdp) {
        return fail(ErrorCode::invalid_sdp, "the offer was not made by create_offer of this connection");
      }
      applied_local = *last_offer;
      pending_local = description;
      for (const auto& s : last_offer->sections) {
        if (!s.transceiver) continue;
        std::lock_guard tlock(s.transceiver->mu);
        s.transceiver->mid = s.mid;
      }
      set_signaling_locked(SignalingState::have_local_offer);
    } else {
      if (signaling != SignalingState::have_remote_offer) {
        return fail(ErrorCode::invalid_state, fmt::format("local answer in {}", state_name(signaling)));
      }
      if (!last_answer || last_answer->description.sdp != description.sdp) {
        return fail(ErrorCode::invalid_sdp, "the answer was not made by create_answer of this connection");
      }
      bool had_data = data_negotiated;
      sections = last_answer->sections;
      for (std::size_t i = 0; i < sections.size(); ++i) {
        const auto& s = sections[i];
        const auto& m = last_answer->built.media[i];
        if (s.kind == "application" && !s.rejected) {
          data_negotiated = true;
          const auto& remote = remote_info->media[i];
          sctp->set_remote(remote.sctp_port.value_or(5000), remote.max_message_size.value_or(65536));
        }
        if (!s.transceiver) continue;
        std::lock_guard tlock(s.transceiver->mu);
        s.transceiver->mid = s.mid;
        s.transceiver->stopped = s.rejected;
        s.transceiver->current_direction = s.rejected ? Direction::inactive : m.direction;
        s.transceiver->negotiated_codecs = m.codecs;
        s.transceiver->negotiated_extensions = m.extensions;
        s.transceiver->remote_ssrcs = remote_info->media[i].ssrcs;
      }
      applied_local = *last_answer;
      current_local = description;
      current_remote = pending_remote;
      pending_local.reset();
      pending_remote.reset();
      pending_sections.reset();
      set_signaling_locked(SignalingState::stable);
      start_dtls = true;
      start_sctp = data_negotiated && !had_data && dtls_state == detail::DtlsState::connected;
    }
  }
  ice->start_gathering();
  {
    std::lock_guard lock(mu);
    if (gathering == IceGatheringState::new_ && !local_gathering_done) {
      gathering = IceGatheringState::gathering;
      emit(&Impl::on_gathering, gathering);
    }
  }
  if (start_dtls) maybe_start_dtls();
  if (start_sctp) sctp->start(dtls->role() == DtlsRole::client);
  return {};
}

std::expected<void, Error> PeerConnection::Impl::apply_remote_transport_locked(const detail::sdp::DescriptionInfo& info,
                                                                              bool is_offer) {
  const detail::sdp::MediaInfo* tag = nullptr;
  for (const auto& m : info.media) {
    if (m.rejected) continue;
    if (info.bundle.empty() || std::find(info.bundle.begin(), info.bundle.end(), m.mid) != info.bundle.end()) {
      tag = &m;
      break;
    }
  }
  if (!tag) return {};
  if (!remote_ufrag.empty() && (tag->ice_ufrag != remote_ufrag || tag->ice_pwd != remote_pwd)) {
    return fail(ErrorCode::invalid_sdp, "ICE restart is not supported");
  }
  if (remote_fingerprint && (!detail::fingerprints_equal(remote_fingerprint->value, tag->fingerprint->value) ||
                             remote_fingerprint->algorithm != tag->fingerprint->algorithm)) {
    return fail(ErrorCode::invalid_sdp, "a new DTLS fingerprint would need a DTLS restart, which is not supported");
  }
  if (!dtls_role) {
    if (is_offer) {
      // We answer as the DTLS client unless the offerer insists on being it.
      if (tag->setup == "active") {
        dtls_role = DtlsRole::server;
      } else {
        dtls_role = DtlsRole::client;
      }
    } else if (tag->setup == "active") {
      dtls_role = DtlsRole::server;
    } else if (tag->setup == "passive") {
      dtls_role = DtlsRole::client;
    } else {
      return fail(ErrorCode::invalid_sdp, fmt::format("answer with a=setup:{}", tag->setup.empty() ? "(none)" : tag->setup));
    }
  }
  remote_ufrag = tag->ice_ufrag;
  remote_pwd = tag->ice_pwd;
  if (!remote_fingerprint) {
    remote_fingerprint = tag->fingerprint;
    dtls->set_remote_fingerprint(tag->fingerprint->algorithm, tag->fingerprint->value);
  }
  return {};
}

std::expected<void, Error> PeerConnection::Impl::set_remote(const SessionDescription& description) {
  std::lock_guard ops(ops_mu);
  auto session = detail::sdp::parse(description.sdp);
  if (!session) return std::unexpected(session.error());
  auto info = detail::sdp::interpret(*session);
  if (!info) return std::unexpected(info.error());

  std::string ufrag_before;
  bool start_sctp = false;
  std::vector<std::string> candidates;
  bool end_of_candidates = false;
  bool controlling = false;
  {
    std::lock_guard lock(mu);
    if (closed) return fail(ErrorCode::closed, "connection closed");
    ufrag_before = remote_ufrag;
    auto saved_role = dtls_role;
    auto saved_fp = remote_fingerprint;
    if (description.type == SdpType::offer) {
      if (signaling != SignalingState::stable && signaling != SignalingState::have_remote_offer) {
        return fail(ErrorCode::invalid_state, fmt::format("remote offer in {}", state_name(signaling)));
      }
      if (info->media.size() < sections.size()) {
        return fail(ErrorCode::invalid_sdp, "the offer drops m-lines of the session");
      }
      std::vector<Section> next;
      std::vector<std::shared_ptr<Transceiver::State>> created;
      std::set<Transceiver::State*> used;
      bool transport_taken = false;
      for (std::size_t i = 0; i < info->media.size(); ++i) {
        const auto& m = info->media[i];
        if (i < sections.size()) {
          if (sections[i].mid != m.mid || sections[i].kind != m.kind) {
            return fail(ErrorCode::invalid_sdp, fmt::format("m-line {} changed its mid or kind", i));
          }
          Section s = sections[i];
          s.rejected = s.rejected || m.rejected;
          if (s.transceiver) used.insert(s.transceiver.get());
          next.push_back(std::move(s));
          continue;
        }
        Section s;
        s.mid = m.mid;
        s.kind = m.kind;
        s.protocol = m.protocol;
        bool bundled = info->bundle.empty() ? !transport_taken
                                            : std::find(info->bundle.begin(), info->bundle.end(), m.mid) != info->bundle.end();
        s.rejected = m.rejected || !bundled;
        if (!s.rejected && m.is_data()) {
          if (std::any_of(next.begin(), next.end(), [](const Section& x) { return x.kind == "application" && !x.rejected; })) {
            s.rejected = true;  // one data section per session
          }
        } else if (!s.rejected && m.is_rtp()) {
          MediaKind kind = m.kind == "audio" ? MediaKind::audio : MediaKind::video;
          for (const auto& t : transceivers) {
            std::lock_guard tlock(t->mu);
            if (t->kind == kind && !t->mid && !t->stopped && !used.contains(t.get())) {
              s.transceiver = t;
              break;
            }
          }
          if (!s.transceiver) {
            const auto& table = kind == MediaKind::audio ? config.audio_codecs : config.video_codecs;
            if (table.empty()) {
              s.rejected = true;
            } else {
              auto t = std::make_shared<Transceiver::State>();
              t->kind = kind;
              t->direction = Direction::recvonly;
              t->codecs = table;
              t->extensions = kind == MediaKind::audio ? config.audio_extensions : config.video_extensions;
              t->owner = weak_from_this();
              attach_media_locked(*t);
              created.push_back(t);
              s.transceiver = t;
            }
          }
          if (s.transceiver) used.insert(s.transceiver.get());
        } else {
          s.rejected = true;
        }
        if (s.rejected) s.rejected_formats = session->media[i].formats;
        if (!s.rejected) transport_taken = true;
        next.push_back(std::move(s));
      }
      if (auto ok = apply_remote_transport_locked(*info, true); !ok) {
        dtls_role = saved_role;
        return std::unexpected(ok.error());
      }
      transceivers.insert(transceivers.end(), created.begin(), created.end());
      pending_sections = std::move(next);
      pending_remote = description;
      remote_info = *info;
      controlling = info->ice_lite;
      set_signaling_locked(SignalingState::have_remote_offer);
    } else {
      if (signaling != SignalingState::have_local_offer || !applied_local) {
        return fail(ErrorCode::invalid_state, fmt::format("remote answer in {}", state_name(signaling)));
      }
      const auto& offered = applied_local->sections;
      if (info->media.size() != offered.size()) {
        return fail(ErrorCode::invalid_sdp, fmt::format("the answer has {} m-lines, the offer {}", info->media.size(),
                                                        offered.size()));
      }
      for (std::size_t i = 0; i < offered.size(); ++i) {
        if (offered[i].mid != info->media[i].mid || offered[i].kind != info->media[i].kind) {
          return fail(ErrorCode::invalid_sdp, fmt::format("answer m-line {} does not match the offer", i));
        }
      }
      if (auto ok = apply_remote_transport_locked(*info, false); !ok) {
        dtls_role = saved_role;
        remote_fingerprint = saved_fp;
        return std::unexpected(ok.error());
      }
      bool had_data = data_negotiated;
      std::vector<Section> agreed = offered;
      for (std::size_t i = 0; i < agreed.size(); ++i) {
        auto& s = agreed[i];
        const auto& m = info->media[i];
        s.rejected = s.rejected || m.rejected;
        if (s.kind == "application" && !s.rejected) {
          data_negotiated = true;
          sctp->set_remote(m.sctp_port.value_or(5000), m.max_message_size.value_or(65536));
        }
        if (!s.transceiver) continue;
        const auto& ours = applied_local->built.media[i];
        std::lock_guard tlock(s.transceiver->mu);
        s.transceiver->stopped = s.rejected;
        std::vector<RtpCodec> codecs;
        for (const auto& c : m.codecs) {
          auto it = std::find_if(ours.codecs.begin(), ours.codecs.end(), [&](const RtpCodec& o) {
            return o.payload_type == c.payload_type && detail::sdp::same_format(o, c);
          });
          if (it != ours.codecs.end()) codecs.push_back(c);
        }
        s.transceiver->negotiated_codecs = std::move(codecs);
        s.transceiver->negotiated_extensions = answer_extensions(m.extensions, ours.extensions);
        s.transceiver->current_direction =
            s.rejected ? Direction::inactive : answer_direction(m.direction, s.transceiver->direction);
        s.transceiver->remote_ssrcs = m.ssrcs;
      }
      sections = std::move(agreed);
      remote_info = *info;
      current_local = pending_local;
      current_remote = description;
      pending_local.reset();
      pending_remote.reset();
      controlling = true;
      set_signaling_locked(SignalingState::stable);
      start_sctp = data_negotiated && !had_data && dtls_state == detail::DtlsState::connected;
    }
    for (const auto& m : info->media) {
      if (m.rejected || m.ice_ufrag != remote_ufrag) continue;
      candidates.insert(candidates.end(), m.candidates.begin(), m.candidates.end());
      end_of_candidates = end_of_candidates || m.end_of_candidates;
    }
  }
  if (ufrag_before.empty() && !remote_ufrag.empty()) {
    ice->set_controlling(controlling);
    if (auto ok = ice->set_remote_credentials(remote_ufrag, remote_pwd); !ok) return std::unexpected(ok.error());
  }
  for (const auto& c : candidates) {
    if (auto ok = ice->add_remote_candidate(c); !ok) LOG_DEBUG("[SDP] candidate skipped: {}", ok.error().message);
  }
  if (end_of_candidates) ice->remote_gathering_done();
  maybe_start_dtls();
  if (start_sctp) sctp->start(dtls->role() == DtlsRole::client);
  return {};
}

std::expected<void, Error> PeerConnection::Impl::add_candidate(const IceCandidateInit& candidate) {
  std::lock_guard ops(ops_mu);
  {
    std::lock_guard lock(mu);
    if (closed) return fail(ErrorCode::closed, "connection closed");
    if (!remote_info) return fail(ErrorCode::invalid_state, "no remote description");
    if (candidate.username_fragment && !candidate.username_fragment->empty() &&
        *candidate.username_fragment != remote_ufrag) {
      return fail(ErrorCode::invalid_candidate, "the candidate belongs to another ICE generation");
    }
    const auto& media = remote_info->media;
    const detail::sdp::MediaInfo* target = nullptr;
    if (candidate.sdp_mid) {
      for (const auto& m : media) {
        if (m.mid == *candidate.sdp_mid) target = &m;
      }
      if (!target) return fail(ErrorCode::invalid_candidate, fmt::format("unknown sdpMid \"{}\"", *candidate.sdp_mid));
    } else if (candidate.sdp_mline_index) {
      if (*candidate.sdp_mline_index >= media.size()) {
        return fail(ErrorCode::invalid_candidate, fmt::format("sdpMLineIndex {} out of range", *candidate.sdp_mline_index));
      }
      target = &media[*candidate.sdp_mline_index];
    } else {
      return fail(ErrorCode::invalid_candidate, "neither sdpMid nor sdpMLineIndex");
    }
    if (target->rejected) return {};
  }
  std::string_view line = candidate.candidate;
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (line.empty()) {
    ice->remote_gathering_done();
    return {};
  }
  if (!line.starts_with("candidate:")) return fail(ErrorCode::invalid_candidate, "not a candidate line");
  return ice->add_remote_candidate(line);
}

}  // namespace talvenor::webrtc
