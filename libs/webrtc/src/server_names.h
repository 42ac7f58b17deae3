// The addresses of the STUN and TURN servers, looked up once for the whole
// process. A session waits on a lookup for a short bound only: where DNS is
// slow or silent (a network without a reachable resolver), every session
// would otherwise stall its ICE loop for the resolver's full timeout before
// gathering even its host candidates.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace talvenor::webrtc::detail {

struct ServerNameTimes {
  // How long a caller waits for a lookup that is still running.
  std::chrono::milliseconds wait{1500};
  // How long an answer is used before the name is asked again; a failure is
  // asked again sooner.
  std::chrono::seconds keep_found{600};
  std::chrono::seconds keep_failed{30};
};

// Starts looking `host` up, if no lookup of it is running or fresh.
void prefetch_server_name(const std::string& host, bool ipv4_only, const ServerNameTimes& times = {});

// The address of `host` as text, or nullopt when it is unknown or did not
// resolve within `times.wait`. A lookup that outlives the wait carries on and
// serves the next caller. While a stale answer is being refreshed it is used.
std::optional<std::string> resolve_server_name(const std::string& host, bool ipv4_only,
                                               const ServerNameTimes& times = {});

}  // namespace talvenor::webrtc::detail
