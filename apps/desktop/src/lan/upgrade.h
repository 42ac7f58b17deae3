// The WebRTC upgrade of a LAN session: after a pairing or a full reconnect
// the connection asks for a peer session whose offer and candidates travel
// over the WebSocket. What builds the session is installed by start-up, so
// this folder knows only the seam.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "input/input.h"
#include "talvenor/rt/channel.h"
#include "wire/capabilities.h"

namespace talvenor::lan {

// The connection's handle on its peer session.
class RtcSession {
 public:
  virtual ~RtcSession() = default;
  virtual bool apply_answer(const std::string& sdp) = 0;
  // `candidate_json`: an RTCIceCandidateInit as JSON text.
  virtual bool add_ice_candidate(std::string_view candidate_json) = 0;
  virtual void set_slot_generation(std::uint64_t generation) = 0;
  virtual void close() = 0;
};

struct UpgradeRequest {
  std::optional<std::uint64_t> account_id;
  std::optional<wire::WireCapabilities> capabilities;
  std::string device_id;
  // Set by the session when its "control" opens: the WebSocket then only
  // carries signaling, pairing and kicks.
  std::shared_ptr<std::atomic<bool>> rtc_active;
  // Ready-made signaling texts for the viewer ({"type":"offer"|"ice",...}).
  rt::Sender<std::string> signaling = rt::unbounded<std::string>().first;
  bool audio = false;
  bool audio_on_demand = false;
  rt::Sender<input::InputCommand> input_tx = rt::unbounded<input::InputCommand>().first;
};

using Upgrader =
    std::function<boost::asio::awaitable<std::expected<std::shared_ptr<RtcSession>, std::string>>(UpgradeRequest)>;

// {"type":"offer","sdp":...} and {"type":"ice","candidate":"<the candidate's JSON text>"}.
std::string offer_text(std::string_view sdp);
std::string ice_text(std::string_view candidate_json);

}  // namespace talvenor::lan
