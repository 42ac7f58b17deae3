/*
 * Gives the library's enums fixed text names, parses the SDP type back from text, and carries ICE
 * candidates to and from JSON. The name functions are plain switches over string literals, so the
 * views they return stay valid for the whole run of the program. The two parsers return
 * std::expected, so rejected input comes back as an Error whose message says what was wrong.
 * Nothing here keeps state between calls.
 */
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "talvenor/webrtc/error.h"
#include "talvenor/webrtc/types.h"

namespace talvenor::webrtc {

std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::invalid_state: return "invalid_state";
    case ErrorCode::invalid_argument: return "invalid_argument";
    case ErrorCode::invalid_sdp: return "invalid_sdp";
    case ErrorCode::invalid_candidate: return "invalid_candidate";
    case ErrorCode::not_connected: return "not_connected";
    case ErrorCode::message_too_large: return "message_too_large";
    case ErrorCode::buffer_full: return "buffer_full";
    case ErrorCode::closed: return "closed";
    case ErrorCode::unavailable: return "unavailable";
    case ErrorCode::crypto: return "crypto";
    case ErrorCode::internal: return "internal";
  }
  // Reached when the value is none of the listed enumerators, such as one cast from an integer.
  // The switch has no default, which lets a compiler warn when an enumerator is added without a
  // name.
  return "unknown";
}

// An Error with code closed and message "gone" prints as "closed: gone".
std::string Error::to_string() const { return fmt::format("{}: {}", error_code_name(code), message); }

std::string_view direction_name(Direction direction) {
  switch (direction) {
    case Direction::sendrecv: return "sendrecv";
    case Direction::sendonly: return "sendonly";
    case Direction::recvonly: return "recvonly";
    case Direction::inactive: return "inactive";
  }
  // Unlike the other name functions this falls back to a real direction, so the result is one of
  // the four SDP direction attributes even for a value outside the enum.
  return "inactive";
}

std::string_view sdp_type_name(SdpType type) { return type == SdpType::offer ? "offer" : "answer"; }

// The match is exact and case-sensitive: "Offer", "pranswer" and "rollback" all end in
// invalid_argument, with the text quoted in the message.
std::expected<SdpType, Error> parse_sdp_type(std::string_view text) {
  if (text == "offer") return SdpType::offer;
  if (text == "answer") return SdpType::answer;
  return std::unexpected(Error{ErrorCode::invalid_argument, fmt::format("unsupported SDP type \"{}\"", text)});
}

std::string_view state_name(SignalingState state) {
  switch (state) {
    case SignalingState::stable: return "stable";
    case SignalingState::have_local_offer: return "have-local-offer";
    case SignalingState::have_remote_offer: return "have-remote-offer";
    case SignalingState::closed: return "closed";
  }
  return "unknown";
}

std::string_view state_name(IceGatheringState state) {
  switch (state) {
    case IceGatheringState::new_: return "new";
    case IceGatheringState::gathering: return "gathering";
    case IceGatheringState::complete: return "complete";
  }
  return "unknown";
}

std::string_view state_name(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::new_: return "new";
    case IceConnectionState::checking: return "checking";
    case IceConnectionState::connected: return "connected";
    case IceConnectionState::completed: return "completed";
    case IceConnectionState::failed: return "failed";
    case IceConnectionState::disconnected: return "disconnected";
    case IceConnectionState::closed: return "closed";
  }
  return "unknown";
}

std::string_view state_name(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::new_: return "new";
    case PeerConnectionState::connecting: return "connecting";
    case PeerConnectionState::connected: return "connected";
    case PeerConnectionState::disconnected: return "disconnected";
    case PeerConnectionState::failed: return "failed";
    case PeerConnectionState::closed: return "closed";
  }
  return "unknown";
}

// ordered_json writes the keys in the order they are set here, where plain json would sort them.
// An absent optional is written as null, not left out, and candidate_from_json reads both forms as
// absent.
std::string candidate_to_json(const IceCandidateInit& c) {
  nlohmann::ordered_json j;
  j["candidate"] = c.candidate;
  j["sdpMid"] = c.sdp_mid ? nlohmann::ordered_json(*c.sdp_mid) : nlohmann::ordered_json(nullptr);
  j["sdpMLineIndex"] =
      c.sdp_mline_index ? nlohmann::ordered_json(*c.sdp_mline_index) : nlohmann::ordered_json(nullptr);
  j["usernameFragment"] =
      c.username_fragment ? nlohmann::ordered_json(*c.username_fragment) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

std::expected<IceCandidateInit, Error> candidate_from_json(std::string_view text) {
  auto bad = [](std::string why) { return std::unexpected(Error{ErrorCode::invalid_candidate, std::move(why)}); };
  // The false turns exceptions off: malformed text yields a discarded value, which the next line
  // tests.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bad("candidate text is not a JSON object");
  IceCandidateInit out;
  auto candidate = j.find("candidate");
  if (candidate == j.end() || !candidate->is_string()) return bad("\"candidate\" must be a string");
  out.candidate = candidate->get<std::string>();
  if (auto mid = j.find("sdpMid"); mid != j.end() && !mid->is_null()) {
    if (!mid->is_string()) return bad("\"sdpMid\" must be a string or null");
    out.sdp_mid = mid->get<std::string>();
  }
  if (auto index = j.find("sdpMLineIndex"); index != j.end() && !index->is_null()) {
    // The unsigned test turns away -1, 1.5 and "0". The range is checked on the 64-bit value
    // before narrowing, since 65536 cast to 16 bits would pass as index 0.
    if (!index->is_number_unsigned() || index->get<std::uint64_t>() > 65535) {
      return bad("\"sdpMLineIndex\" must be an unsigned 16-bit integer or null");
    }
    out.sdp_mline_index = static_cast<std::uint16_t>(index->get<std::uint64_t>());
  }
  if (auto ufrag = j.find("usernameFragment"); ufrag != j.end() && !ufrag->is_null()) {
    if (!ufrag->is_string()) return bad("\"usernameFragment\" must be a string or null");
    out.username_fragment = ufrag->get<std::string>();
  }
  return out;
}

}  // namespace talvenor::webrtc
