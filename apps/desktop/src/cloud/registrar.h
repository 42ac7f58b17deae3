// Device registration: one cycle at a time announces this device (as a
// device of the signed-in account, or as a guest), stores what the cloud
// hands back and (re)starts signaling with the configuration's address and
// the answer's token. A supervisor keeps one signaling connection running and
// restarts it after failures with a growing pause.
#pragma once

#include "talvenor/rt/clock.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::cloud::registrar {

struct SignalingCredentials {
  std::string url;
  std::string token;
  std::string talvenor_id;
};

// One signaling connection. `run` returns when the connection has ended:
// success, or the error text ("session_kicked", "auth_failed", ...).
class SignalingClient {
 public:
  virtual ~SignalingClient() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> run() = 0;
};
// Makes the client for a set of credentials; nullptr: there is no signaling
// client in this program, the credentials are only recorded.
using ClientFactory = std::function<std::unique_ptr<SignalingClient>(const SignalingCredentials&)>;
void set_client_factory(ClientFactory factory);

// The credentials of every signaling start of this process, in order.
std::vector<SignalingCredentials> signaling_starts();
// Whether a supervisor is running now.
bool supervisor_running();

boost::asio::awaitable<void> refresh_and_connect();
boost::asio::awaitable<std::expected<void, std::string>> run_cycle();
bool try_begin();
void end();
// Returns once the first cycle of the process has ended.
boost::asio::awaitable<void> wait_loaded();
boost::asio::awaitable<void> start_signaling(SignalingCredentials credentials);
boost::asio::awaitable<void> stop();
void on_auth_failed();
boost::asio::awaitable<void> on_session_kicked();

// The pause after a connection that lived `lived_secs`, given the count of
// quick failures before it (updated): min(60, 5 * 2^min(n, 4)), or 5 after a
// connection of 30 seconds or more.
rt::Duration next_pause(std::uint64_t lived_secs, std::uint32_t& quick_failures);

}  // namespace talvenor::cloud::registrar
