// A viewer's proof, on a peer connection, that it holds the pairing token
// this host issued to it: an HMAC under the token over what makes this
// connection unique (the host's fresh ICE credentials and both DTLS
// fingerprints), so the token itself never travels and a proof seen once
// is worth nothing on another connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvenor::devices::pair_proof {

// What a proof is bound to, read from the two session descriptions.
struct Binding {
  std::string host_ufrag;
  std::string host_pwd;
  std::string host_fingerprint;
  std::string viewer_fingerprint;
};

// None when either description lacks one of the attributes.
std::optional<Binding> binding_of(std::string_view host_sdp, std::string_view viewer_sdp);

// The proof as 64 lowercase hex digits.
std::string make(std::string_view token, const Binding& binding);
// Constant-time in the proof's contents.
bool verify(std::string_view token, const Binding& binding, std::string_view proof);

// {"type":"pairProof","proof":...}: the viewer's first text on "control".
std::string message(std::string_view proof);
// The proof a text carries when it is such a message; none otherwise.
std::optional<std::string> read_message(std::string_view text);

}  // namespace talvenor::devices::pair_proof
