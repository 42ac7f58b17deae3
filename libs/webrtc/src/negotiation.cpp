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
  // Each direction is seen from its own end, so sending here needs a remote that receives. Remote
  // sendonly with local sendrecv gives recvonly; remote sendonly with local sendonly gives
  // inactive.
  return make_direction(receives(remote) && sends(local), sends(remote) && receives(local));
}

std::string kind_name(MediaKind kind) { return kind == MediaKind::audio ? "audio" : "video"; }

// The remote offer's codecs that this side supports, with the remote's
// payload types and the feedback both sides know.
std::vector<RtpCodec> answer_codecs(const std::vector<RtpCodec>& remote, const std::vector<RtpCodec>& local) {
  std::vector<RtpCodec> out;
  // Walking the remote's list keeps its order. A codec without a local match is dropped, so the
  // result can be empty, which create_answer turns into a rejected section.
  for (const auto& r : remote) {
    auto match = std::find_if(local.begin(), local.end(), [&](const RtpCodec& l) { return detail::sdp::same_format(r, l); });
    if (match == local.end()) continue;
    RtpCodec codec = r;
    // The copy from the remote starts with no feedback, and only entries listed on both sides are
    // added back.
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

// Matches by URI alone and copies the remote's entry, not the local one.
// apply_answered_media_locked uses it too, with the extensions this side offered as `local`.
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
  // The applied description comes first because `sections` changes only when an answer is applied:
  // the new mids of a pending local offer are not in it yet.
  const auto& list = applied_local ? applied_local->sections : sections;
  for (const auto& s : list) {
    if (!s.rejected) out.push_back(s.mid);
  }
  return out;
}

// next_mid only moves forward here, so a number given to an offer that is never applied does not
// come back. The check against `taken` is needed because the remote picks mids as well: if it
// already uses "0" and next_mid is 0, the result is "1".
std::string PeerConnection::Impl::allocate_mid_locked(const std::vector<Section>& taken) {
  for (;;) {
    std::string mid = std::to_string(next_mid++);
    if (std::none_of(taken.begin(), taken.end(), [&](const Section& s) { return s.mid == mid; })) return mid;
  }
}

std::string PeerConnection::Impl::describe_local_locked() const {
  if (!applied_local) return {};
  // Works on a copy, so the current candidates appear in the text while the stored description
  // stays as it was created. The result can therefore differ from the text that set_local accepts.
  auto built = applied_local->built;
  built.candidates = local_candidates;
  built.end_of_candidates = local_gathering_done;
  return detail::sdp::build(built);
}

// Lock order for the whole state machine: ops_mu, then mu, then a transceiver's own mutex. ops_mu
// keeps whole operations apart, including the steps that run after mu is released.
std::expected<SessionDescription, Error> PeerConnection::Impl::create_offer() {
  std::lock_guard ops(ops_mu);
  std::lock_guard lock(mu);
  if (closed) return fail(ErrorCode::closed, "connection closed");
  if (signaling != SignalingState::stable && signaling != SignalingState::have_local_offer) {
    return fail(ErrorCode::invalid_state, fmt::format("create_offer in {}", state_name(signaling)));
  }
  // Starting from the agreed sections keeps the index and mid of existing m-lines; new ones are
  // only appended. This is a copy: `sections` itself stays unchanged until an answer is applied.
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
  // However many channels exist, they share one data section, and none is added before the first
  // channel.
  if (!has_data && sctp->has_channels()) {
    Section s;
    s.mid = allocate_mid_locked(offer);
    s.kind = "application";
    offer.push_back(std::move(s));
  }
  detail::sdp::LocalDescription d;
  d.session_id = session_id;
  // Rises with each description created, answers included, even if it is never applied.
  d.version = ++version;
  d.ice_ufrag = ice->local_ufrag();
  d.ice_pwd = ice->local_pwd();
  d.fingerprint_sha256 = certificate->sha256_fingerprint();
  // Without a role the choice is left to the remote. Once the role is settled it is stated from
  // this side's view: client is "active", server is "passive".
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
      m.max_sctp_packet = detail::kMaxSctpPacket;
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
  // Kept so that set_local can recognise the text and find the sections behind it. A later
  // create_offer replaces it, after which the earlier text is refused.
  last_offer = created;
  return created.description;
}

std::expected<SessionDescription, Error> PeerConnection::Impl::create_answer() {
  std::lock_guard ops(ops_mu);
  std::lock_guard lock(mu);
  if (closed) return fail(ErrorCode::closed, "connection closed");
  // Applying a remote offer fills pending_sections and remote_info together, with one entry per
  // m-line in the same order. The loop below relies on that when it uses one index for both.
  if (signaling != SignalingState::have_remote_offer || !pending_sections || !remote_info) {
    return fail(ErrorCode::invalid_state, fmt::format("create_answer in {}", state_name(signaling)));
  }
  detail::sdp::LocalDescription d;
  d.session_id = session_id;
  d.version = ++version;
  d.ice_ufrag = ice->local_ufrag();
  d.ice_pwd = ice->local_pwd();
  d.fingerprint_sha256 = certificate->sha256_fingerprint();
  // The role was chosen when the remote offer was applied, so the answer only reports it.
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
      m.max_sctp_packet = detail::kMaxSctpPacket;
    } else {
      std::lock_guard tlock(s.transceiver->mu);
      m.codecs = answer_codecs(remote.codecs, s.transceiver->codecs);
      m.extensions = answer_extensions(remote.extensions, s.transceiver->extensions);
      m.direction = answer_direction(remote.direction, s.transceiver->direction);
      m.ssrc = s.transceiver->ssrc;
      m.cname = cname;
      m.stream_id = s.transceiver->stream_id;
      m.track_id = s.transceiver->track_id;
      // Without a common codec the m-line is still written, as rejected, because an answer must
      // have as many m-lines as its offer. Marking `s` too makes apply_local_answer_locked stop
      // the transceiver. pending_sections is not touched, so another create_answer decides afresh.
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

std::expected<void, Error> PeerConnection::Impl::apply_local_offer_locked(const SessionDescription& description) {
  if (signaling != SignalingState::stable && signaling != SignalingState::have_local_offer) {
    return fail(ErrorCode::invalid_state, fmt::format("local offer in {}", state_name(signaling)));
  }
  // The texts must be identical, because the state applied below comes from last_offer and not
  // from parsing the text: an edit would otherwise be silently ignored.
  if (!last_offer || last_offer->description.sdp != description.sdp) {
    return fail(ErrorCode::invalid_sdp, "the offer was not made by create_offer of this connection");
  }
  // Only the offer is recorded as applied. `sections` keeps the last agreed state until the
  // remote's answer arrives.
  applied_local = *last_offer;
  pending_local = description;
  for (const auto& s : last_offer->sections) {
    if (!s.transceiver) continue;
    std::lock_guard tlock(s.transceiver->mu);
    // With a mid set, receiver_for_locked no longer picks this transceiver for a new section of a
    // remote offer.
    s.transceiver->mid = s.mid;
  }
  set_signaling_locked(SignalingState::have_local_offer);
  return {};
}

// The result tells set_local whether to start SCTP itself: true if this answer is the first to
// negotiate data and DTLS is already connected.
std::expected<bool, Error> PeerConnection::Impl::apply_local_answer_locked(const SessionDescription& description) {
  if (signaling != SignalingState::have_remote_offer) {
    return fail(ErrorCode::invalid_state, fmt::format("local answer in {}", state_name(signaling)));
  }
  if (!last_answer || last_answer->description.sdp != description.sdp) {
    return fail(ErrorCode::invalid_sdp, "the answer was not made by create_answer of this connection");
  }
  // Must be read before the loop sets data_negotiated, or the first negotiation of data would look
  // like a repeated one.
  const bool had_data = data_negotiated;
  sections = last_answer->sections;
  // One index serves `sections`, the built answer and remote_info, as create_answer made them in
  // m-line order.
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const auto& s = sections[i];
    const auto& m = last_answer->built.media[i];
    if (s.kind == "application" && !s.rejected) {
      data_negotiated = true;
      const auto& remote = remote_info->media[i];
      // Attributes the remote left out fall back to port 5000, a message size of 65536 and a
      // packet size of 0.
      sctp->set_remote(remote.sctp_port.value_or(5000), remote.max_message_size.value_or(65536),
                       remote.max_sctp_packet.value_or(0));
    }
    // Data sections have no transceiver, and neither do new sections that were turned down while
    // planning the offer.
    if (!s.transceiver) continue;
    std::lock_guard tlock(s.transceiver->mu);
    s.transceiver->mid = s.mid;
    // A stopped transceiver gets no new section: both create_offer and receiver_for_locked pass
    // over it.
    s.transceiver->stopped = s.rejected;
    s.transceiver->current_direction = s.rejected ? Direction::inactive : m.direction;
    s.transceiver->negotiated_codecs = m.codecs;
    s.transceiver->negotiated_extensions = m.extensions;
    s.transceiver->remote_ssrcs = remote_info->media[i].ssrcs;
  }
  applied_local = *last_answer;
  current_local = description;
  // The pending descriptions become the current ones before they are cleared. Clearing
  // pending_sections also ends the exchange for create_answer, which needs a new remote offer from
  // then on.
  current_remote = pending_remote;
  pending_local.reset();
  pending_remote.reset();
  pending_sections.reset();
  set_signaling_locked(SignalingState::stable);
  return data_negotiated && !had_data && dtls_state == detail::DtlsState::connected;
}

std::expected<void, Error> PeerConnection::Impl::set_local(const SessionDescription& description) {
  std::lock_guard ops(ops_mu);
  // Any type other than offer takes the answer path.
  const bool answer = description.type != SdpType::offer;
  bool start_sctp = false;
  {
    std::lock_guard lock(mu);
    if (closed) return fail(ErrorCode::closed, "connection closed");
    if (answer) {
      auto applied = apply_local_answer_locked(description);
      if (!applied) return std::unexpected(applied.error());
      start_sctp = *applied;
    } else if (auto applied = apply_local_offer_locked(description); !applied) {
      return applied;
    }
  }
  // Runs after the description is accepted and without mu, while ops_mu still keeps other
  // operations out.
  ice->start_gathering();
  {
    std::lock_guard lock(mu);
    // mu was free in between, so the state is read again: if gathering has already finished or
    // moved on, the change is not reported.
    if (gathering == IceGatheringState::new_ && !local_gathering_done) {
      gathering = IceGatheringState::gathering;
      emit(&Impl::on_gathering, gathering);
    }
  }
  // A local offer does not start DTLS here; start_remote_transport makes this call when the
  // remote's answer is applied.
  if (answer) maybe_start_dtls();
  // Applies when data joins a connection whose DTLS is already up. The side that is the DTLS
  // client passes true.
  if (start_sctp) sctp->start(dtls->role() == DtlsRole::client);
  return {};
}

std::expected<void, Error> PeerConnection::Impl::apply_remote_transport_locked(const detail::sdp::DescriptionInfo& info,
                                                                              bool is_offer) {
  const detail::sdp::MediaInfo* tag = nullptr;
  // The first accepted m-line in the BUNDLE group speaks for the shared transport; without a group
  // it is simply the first accepted one. If audio is rejected and video is accepted and bundled,
  // video supplies the credentials, fingerprint and role.
  for (const auto& m : info.media) {
    if (m.rejected) continue;
    if (info.bundle.empty() || std::find(info.bundle.begin(), info.bundle.end(), m.mid) != info.bundle.end()) {
      tag = &m;
      break;
    }
  }
  // With all m-lines rejected, or none of the accepted ones in the group, there is nothing to
  // learn, and the transport stays as it is.
  if (!tag) return {};
  // Credentials may be repeated in later descriptions but not changed, and a change of either one
  // is refused.
  if (!remote_ufrag.empty() && (tag->ice_ufrag != remote_ufrag || tag->ice_pwd != remote_pwd)) {
    return fail(ErrorCode::invalid_sdp, "ICE restart is not supported");
  }
  if (remote_fingerprint && (!detail::fingerprints_equal(remote_fingerprint->value, tag->fingerprint->value) ||
                             remote_fingerprint->algorithm != tag->fingerprint->algorithm)) {
    return fail(ErrorCode::invalid_sdp, "a new DTLS fingerprint would need a DTLS restart, which is not supported");
  }
  // The role is settled once and kept; a=setup in later descriptions is not consulted.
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
      // An answer has to choose: "actpass" or a missing value leaves the role open, and DTLS could
      // not start.
      return fail(ErrorCode::invalid_sdp, fmt::format("answer with a=setup:{}", tag->setup.empty() ? "(none)" : tag->setup));
    }
  }
  // Assigned after the last check that can fail, so a refused description leaves the credentials
  // untouched.
  remote_ufrag = tag->ice_ufrag;
  remote_pwd = tag->ice_pwd;
  if (!remote_fingerprint) {
    remote_fingerprint = tag->fingerprint;
    dtls->set_remote_fingerprint(tag->fingerprint->algorithm, tag->fingerprint->value);
  }
  return {};
}

// Finds a transceiver for a new remote section: the first unused one of the same kind, or else a
// new receive-only one. Returns null if no codecs are configured for the kind, and the section is
// then rejected. The caller must add the result to plan.used.
std::shared_ptr<Transceiver::State> PeerConnection::Impl::receiver_for_locked(MediaKind kind, RemoteOfferPlan& plan) {
  for (const auto& t : transceivers) {
    std::lock_guard tlock(t->mu);
    // A mid is set only when a local description is applied, so plan.used is what stops two new
    // video sections of one offer from sharing a transceiver. One created for an earlier, still
    // unanswered offer has no mid yet and is picked up again.
    if (t->kind == kind && !t->mid && !t->stopped && !plan.used.contains(t.get())) return t;
  }
  const auto& table = kind == MediaKind::audio ? config.audio_codecs : config.video_codecs;
  if (table.empty()) return nullptr;
  auto t = std::make_shared<Transceiver::State>();
  t->kind = kind;
  t->direction = Direction::recvonly;
  t->codecs = table;
  t->extensions = kind == MediaKind::audio ? config.audio_extensions : config.video_extensions;
  t->owner = weak_from_this();
  attach_media_locked(*t);
  // Goes into the plan, not into `transceivers`, so an offer refused later does not leave it in
  // the connection's list.
  plan.created.push_back(t);
  return t;
}

void PeerConnection::Impl::plan_new_section_locked(RemoteOfferPlan& plan, const detail::sdp::DescriptionInfo& info,
                                                   const detail::sdp::MediaInfo& m,
                                                   const std::vector<std::string>& formats) {
  Section s;
  s.mid = m.mid;
  s.kind = m.kind;
  s.protocol = m.protocol;
  // Everything runs over one transport. In a first offer of audio and video without a BUNDLE
  // group, audio takes the transport and video is rejected; with a group, a section must be listed
  // in it.
  const bool bundled = info.bundle.empty() ? !plan.transport_taken
                                           : std::find(info.bundle.begin(), info.bundle.end(), m.mid) != info.bundle.end();
  s.rejected = m.rejected || !bundled;
  if (!s.rejected && m.is_data()) {
    const bool have_data = std::any_of(plan.sections.begin(), plan.sections.end(),
                                       [](const Section& x) { return x.kind == "application" && !x.rejected; });
    // A rejected data section does not count, so a later one in the same offer can still be
    // accepted.
    if (have_data) s.rejected = true;  // one data section per session
  } else if (!s.rejected && m.is_rtp()) {
    s.transceiver = receiver_for_locked(m.kind == "audio" ? MediaKind::audio : MediaKind::video, plan);
    if (s.transceiver) {
      plan.used.insert(s.transceiver.get());
    } else {
      s.rejected = true;
    }
  } else {
    // Reached by sections already rejected above and by those that are neither data nor RTP.
    s.rejected = true;
  }
  // The offered formats are kept because the answer still writes an m-line for a rejected section.
  if (s.rejected) s.rejected_formats = formats;
  if (!s.rejected) plan.transport_taken = true;
  plan.sections.push_back(std::move(s));
}

// Builds the section list the answer will be based on, one section per m-line, without changing
// the connection's own lists. Known m-lines come first and must keep their position, mid and kind;
// additional ones are planned as new.
std::expected<PeerConnection::Impl::RemoteOfferPlan, Error> PeerConnection::Impl::plan_remote_offer_locked(
    const detail::sdp::Session& session, const detail::sdp::DescriptionInfo& info) {
  // An m-line can be rejected but not removed, since sections are matched by index across
  // descriptions.
  if (info.media.size() < sections.size()) return fail(ErrorCode::invalid_sdp, "the offer drops m-lines of the session");
  RemoteOfferPlan plan;
  for (std::size_t i = 0; i < info.media.size(); ++i) {
    const auto& m = info.media[i];
    if (i >= sections.size()) {
      plan_new_section_locked(plan, info, m, session.media[i].formats);
      continue;
    }
    if (sections[i].mid != m.mid || sections[i].kind != m.kind) {
      return fail(ErrorCode::invalid_sdp, fmt::format("m-line {} changed its mid or kind", i));
    }
    Section s = sections[i];
    // Rejection sticks: once the agreed section is rejected, a later offer cannot bring it back.
    s.rejected = s.rejected || m.rejected;
    if (s.transceiver) plan.used.insert(s.transceiver.get());
    plan.sections.push_back(std::move(s));
  }
  return plan;
}

// Puts role and fingerprint back if the transport part is refused. The ICE credentials need no
// copy, because they are assigned only after the last check.
std::expected<void, Error> PeerConnection::Impl::apply_remote_transport_or_restore_locked(
    const detail::sdp::DescriptionInfo& info, bool is_offer) {
  const auto saved_role = dtls_role;
  const auto saved_fingerprint = remote_fingerprint;
  auto ok = apply_remote_transport_locked(info, is_offer);
  if (!ok) {
    dtls_role = saved_role;
    remote_fingerprint = saved_fingerprint;
  }
  return ok;
}

std::expected<PeerConnection::Impl::RemoteApplied, Error> PeerConnection::Impl::apply_remote_offer_locked(
    const SessionDescription& description, const detail::sdp::Session& session,
    const detail::sdp::DescriptionInfo& info) {
  if (signaling != SignalingState::stable && signaling != SignalingState::have_remote_offer) {
    return fail(ErrorCode::invalid_state, fmt::format("remote offer in {}", state_name(signaling)));
  }
  // The steps that can fail, planning and transport, come before the lists and the signaling state
  // change, so a refused offer leaves those as they were.
  auto plan = plan_remote_offer_locked(session, info);
  if (!plan) return std::unexpected(plan.error());
  if (auto ok = apply_remote_transport_or_restore_locked(info, true); !ok) return std::unexpected(ok.error());
  transceivers.insert(transceivers.end(), plan->created.begin(), plan->created.end());
  // `sections` is not replaced yet; that happens when the local answer is applied. A second remote
  // offer before then is planned from the last agreed state again.
  pending_sections = std::move(plan->sections);
  pending_remote = description;
  remote_info = info;
  set_signaling_locked(SignalingState::have_remote_offer);
  RemoteApplied applied;
  // The offerer normally controls ICE. An ICE-lite offerer cannot, so this side takes over
  // although it is answering.
  applied.controlling = info.ice_lite;
  return applied;
}

std::expected<void, Error> PeerConnection::Impl::check_answer_matches_locked(
    const detail::sdp::DescriptionInfo& info) const {
  if (signaling != SignalingState::have_local_offer || !applied_local) {
    return fail(ErrorCode::invalid_state, fmt::format("remote answer in {}", state_name(signaling)));
  }
  // Compared with the offer that was applied, not the last one created, since create_offer may
  // have run again in the meantime.
  const auto& offered = applied_local->sections;
  if (info.media.size() != offered.size()) {
    return fail(ErrorCode::invalid_sdp,
                fmt::format("the answer has {} m-lines, the offer {}", info.media.size(), offered.size()));
  }
  for (std::size_t i = 0; i < offered.size(); ++i) {
    if (offered[i].mid != info.media[i].mid || offered[i].kind != info.media[i].kind) {
      return fail(ErrorCode::invalid_sdp, fmt::format("answer m-line {} does not match the offer", i));
    }
  }
  return {};
}

// Stores on the transceiver what the answer settled. `ours` is the media section as it was
// offered, so later changes to the transceiver's codec list do not affect the match.
void PeerConnection::Impl::apply_answered_media_locked(const Section& section, const detail::sdp::MediaInfo& m,
                                                       const detail::sdp::LocalMedia& ours) {
  auto& t = *section.transceiver;
  std::lock_guard tlock(t.mu);
  t.stopped = section.rejected;
  // The answer's entries that match what we offered under the same payload type.
  std::vector<RtpCodec> codecs;
  // The payload type must match as well as the format: if a codec was offered as 96 and comes back
  // as 98, it is dropped. What is stored is the answer's entry, with the answer's feedback.
  for (const auto& c : m.codecs) {
    auto it = std::find_if(ours.codecs.begin(), ours.codecs.end(), [&](const RtpCodec& o) {
      return o.payload_type == c.payload_type && detail::sdp::same_format(o, c);
    });
    if (it != ours.codecs.end()) codecs.push_back(c);
  }
  t.negotiated_codecs = std::move(codecs);
  t.negotiated_extensions = answer_extensions(m.extensions, ours.extensions);
  // Turned to this side's view: remote recvonly with local sendrecv gives sendonly.
  t.current_direction = section.rejected ? Direction::inactive : answer_direction(m.direction, t.direction);
  t.remote_ssrcs = m.ssrcs;
}

std::expected<PeerConnection::Impl::RemoteApplied, Error> PeerConnection::Impl::apply_remote_answer_locked(
    const SessionDescription& description, const detail::sdp::DescriptionInfo& info) {
  // Both checks come before any media is changed, so a mismatched answer or a refused transport
  // leaves the offer pending, and another answer can follow.
  if (auto ok = check_answer_matches_locked(info); !ok) return std::unexpected(ok.error());
  if (auto ok = apply_remote_transport_or_restore_locked(info, false); !ok) return std::unexpected(ok.error());
  const bool had_data = data_negotiated;
  // Works on a copy of the offered sections, which include those new in this offer; `sections`
  // takes it over once the whole answer has been applied.
  std::vector<Section> agreed = applied_local->sections;
  for (std::size_t i = 0; i < agreed.size(); ++i) {
    auto& s = agreed[i];
    const auto& m = info.media[i];
    // The answer can turn down an offered section but cannot revive one that was offered as
    // rejected.
    s.rejected = s.rejected || m.rejected;
    if (s.kind == "application" && !s.rejected) {
      data_negotiated = true;
      sctp->set_remote(m.sctp_port.value_or(5000), m.max_message_size.value_or(65536), m.max_sctp_packet.value_or(0));
    }
    if (s.transceiver) apply_answered_media_locked(s, m, applied_local->built.media[i]);
  }
  sections = std::move(agreed);
  remote_info = info;
  current_local = pending_local;
  current_remote = description;
  pending_local.reset();
  pending_remote.reset();
  set_signaling_locked(SignalingState::stable);
  RemoteApplied applied;
  // This side made the offer, so it takes the controlling role.
  applied.controlling = true;
  // True only if this answer brings in data for the first time while DTLS is already connected.
  applied.start_sctp = data_negotiated && !had_data && dtls_state == detail::DtlsState::connected;
  return applied;
}

void PeerConnection::Impl::collect_remote_candidates_locked(const detail::sdp::DescriptionInfo& info,
                                                            RemoteApplied& applied) const {
  for (const auto& m : info.media) {
    // Needs remote_ufrag from this description, so it runs after the transport is applied.
    // Candidates under other credentials belong to a transport that is not used.
    if (m.rejected || m.ice_ufrag != remote_ufrag) continue;
    applied.candidates.insert(applied.candidates.end(), m.candidates.begin(), m.candidates.end());
    // There is a single transport, so the mark in one matching section ends the list for all of
    // them.
    applied.end_of_candidates = applied.end_of_candidates || m.end_of_candidates;
  }
}

std::expected<void, Error> PeerConnection::Impl::start_remote_transport(const RemoteApplied& applied) {
  // Role and credentials are handed to ICE once, when the first ones arrive. Later descriptions
  // can only repeat them. If the first description had all m-lines rejected, remote_ufrag is still
  // empty and this waits for a later one.
  if (applied.ufrag_before.empty() && !remote_ufrag.empty()) {
    ice->set_controlling(applied.controlling);
    if (auto ok = ice->set_remote_credentials(remote_ufrag, remote_pwd); !ok) return std::unexpected(ok.error());
  }
  for (const auto& c : applied.candidates) {
    // One bad candidate is logged and skipped, as others may still connect; it does not fail the
    // description.
    if (auto ok = ice->add_remote_candidate(c); !ok) LOG_DEBUG("[SDP] candidate skipped: {}", ok.error().message);
  }
  // Comes after the loop, so that ICE has this description's candidates before it is told that no
  // more will follow.
  if (applied.end_of_candidates) ice->remote_gathering_done();
  maybe_start_dtls();
  if (applied.start_sctp) sctp->start(dtls->role() == DtlsRole::client);
  return {};
}

std::expected<void, Error> PeerConnection::Impl::set_remote(const SessionDescription& description) {
  std::lock_guard ops(ops_mu);
  // Parsing needs no connection state, so it happens before mu is taken, and malformed text
  // changes nothing.
  auto session = detail::sdp::parse(description.sdp);
  if (!session) return std::unexpected(session.error());
  auto info = detail::sdp::interpret(*session);
  if (!info) return std::unexpected(info.error());
  RemoteApplied applied;
  {
    std::lock_guard lock(mu);
    if (closed) return fail(ErrorCode::closed, "connection closed");
    // Taken before the description is applied, which overwrites remote_ufrag.
    // start_remote_transport uses it to tell the first credentials from repeated ones.
    const std::string ufrag_before = remote_ufrag;
    auto result = description.type == SdpType::offer ? apply_remote_offer_locked(description, *session, *info)
                                                     : apply_remote_answer_locked(description, *info);
    if (!result) return std::unexpected(result.error());
    applied = std::move(*result);
    applied.ufrag_before = ufrag_before;
    collect_remote_candidates_locked(*info, applied);
  }
  // Runs without mu but under ops_mu, so no other operation can slip in between the new state and
  // the transport calls.
  return start_remote_transport(applied);
}

std::expected<void, Error> PeerConnection::Impl::add_candidate(const IceCandidateInit& candidate) {
  std::lock_guard ops(ops_mu);
  {
    std::lock_guard lock(mu);
    if (closed) return fail(ErrorCode::closed, "connection closed");
    if (!remote_info) return fail(ErrorCode::invalid_state, "no remote description");
    // A missing or empty fragment is accepted as belonging to the current credentials. A different
    // one is refused.
    if (candidate.username_fragment && !candidate.username_fragment->empty() &&
        *candidate.username_fragment != remote_ufrag) {
      return fail(ErrorCode::invalid_candidate, "the candidate belongs to another ICE generation");
    }
    const auto& media = remote_info->media;
    const detail::sdp::MediaInfo* target = nullptr;
    // The mid wins if both are given, and the index is then ignored. The section only serves to
    // validate the candidate; the candidate itself goes to the one shared transport.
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
    // A candidate for a rejected section is dropped and reported as success, since the remote may
    // send it before it learns of the rejection.
    if (target->rejected) return {};
  }
  std::string_view line = candidate.candidate;
  if (line.starts_with("a=")) line.remove_prefix(2);
  // An empty candidate means the remote has no more. With one transport, this ends the list for
  // the whole connection, whichever section it named.
  if (line.empty()) {
    ice->remote_gathering_done();
    return {};
  }
  if (!line.starts_with("candidate:")) return fail(ErrorCode::invalid_candidate, "not a candidate line");
  return ice->add_remote_candidate(line);
}

}  // namespace talvenor::webrtc
