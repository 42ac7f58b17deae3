// Errors of the WebRTC stack: a stable code for callers to branch on and a
// message for the log.
#pragma once

#include <string>
#include <string_view>

namespace talvenor::webrtc {

enum class ErrorCode {
  invalid_state,       // the call does not fit the current signaling or channel state
  invalid_argument,    // a malformed argument given by the caller
  invalid_sdp,         // a session description that does not parse or cannot be applied
  invalid_candidate,   // a candidate that does not parse or cannot be added
  not_connected,       // the transport the call needs is not up (yet)
  message_too_large,   // larger than the remote side accepts
  buffer_full,         // the send buffer limit would be passed
  closed,              // the object was closed
  unavailable,         // a resource (first byte, stream id) is taken or reserved
  crypto,              // OpenSSL refused an operation
  internal,            // a library call failed unexpectedly
};

std::string_view error_code_name(ErrorCode code);

struct Error {
  ErrorCode code;
  std::string message;

  std::string to_string() const;
};

}  // namespace talvenor::webrtc
