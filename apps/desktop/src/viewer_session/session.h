// This device's end of one WebRTC connection in which it watches and controls
// a remote host: the host offers, opens "control", "file" and "vpn" and sends
// the media; the session answers, reassembles the video into whole frames on
// the target's frame bus and publishes what the windows must know.
#pragma once

#include "clipboard/viewer.h"
#include "viewer_session/frame_bus.h"

#include "talvenor/rt/channel.h"
#include "talvenor/rt/clock.h"
#include "talvenor/rt/task.h"

#include <nlohmann/json_fwd.hpp>
#include <talvenor/webrtc/data_channel.h>
#include <talvenor/webrtc/peer_connection.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::vpn::link {
class VpnLink;
}
namespace talvenor::vpn::viewer::client {
class VpnClient;
}

namespace talvenor::viewer_session {

class ViewerSessions;

// The remote address of the connection's selected candidate pair, when it is an IP address.
std::optional<std::string> transport_peer_addr(const webrtc::PeerConnection& pc);

struct SessionOptions {
  std::vector<webrtc::IceServer> ice_servers;
  // Tests connect over loopback; the program never gathers there.
  bool include_loopback = false;
  webrtc::AddressFilter address_filter;
  // A text or frame assembled from "control" pieces larger than this is dropped.
  std::size_t max_assembled_bytes = 32u << 20;
  std::chrono::milliseconds pli_interval{500};
  std::chrono::milliseconds stats_period{1000};
  // Nothing received from the host for this long makes the connection
  // "disconnected"; packets that come again make it "connected".
  std::chrono::milliseconds disconnected_after{2500};
  // A "disconnected" connection that has not recovered within this time is
  // torn down; "failed" and "closed" are at once.
  std::chrono::milliseconds disconnected_grace{5000};
  // Nothing received for this long fails the connection (consent's own
  // bound): a shorter cut comes back, which a tunnel held by its kill switch
  // waits for.
  std::chrono::milliseconds quiet_limit{30000};
  // The pairing token the host issued to this device: its proof goes to the
  // host as the first text on "control". None: the host asks its user.
  std::optional<std::string> pair_token;
};

// One local ICE candidate as JSON text, on its way to the host.
using SignalingOut = std::function<void(std::string candidate_json)>;

class ViewerSession : public std::enable_shared_from_this<ViewerSession> {
 public:
  // Process-wide serial; the first session is 1.
  static std::atomic<std::uint64_t> SESSION_COUNTER;

  static std::expected<std::shared_ptr<ViewerSession>, webrtc::Error> create(std::shared_ptr<ViewerSessions> sessions,
                                                                             std::string target, SessionOptions options,
                                                                             SignalingOut signaling_out, FrameBus frame_bus);
  ~ViewerSession();
  ViewerSession(const ViewerSession&) = delete;
  ViewerSession& operator=(const ViewerSession&) = delete;

  // Applies the host's offer (first or renegotiated) and returns the answer
  // applied as the local description.
  std::expected<std::string, webrtc::Error> set_remote_offer(std::string_view sdp);
  // Candidates that come before the remote description are held and applied
  // right after it.
  std::expected<void, webrtc::Error> add_remote_candidate(const webrtc::IceCandidateInit& candidate);
  std::size_t pending_candidates() const;

  // One message to the host on "control", in call order.
  std::expected<void, std::string> send_input(std::string_view text);
  // Marks our own close and closes the peer connection.
  void close();

  // One host text message after reassembly.
  void handle_dc_text(const std::shared_ptr<webrtc::DataChannel>& channel, std::string_view text);
  // One message of a "control" channel as it arrived.
  void handle_control_message(const std::shared_ptr<webrtc::DataChannel>& channel, const webrtc::DataChannelMessage& message);

  void set_recent_hint(std::string hint);
  std::optional<std::string> recent_hint() const;
  // The host started its share: this device viewed it, one more recent connection.
  void record_outgoing(const nlohmann::json& message);

  std::uint64_t sid() const { return sid_; }
  const std::string& target() const { return target_; }
  const std::string& window_label() const { return label_; }
  bool closing() const { return closing_->load(); }
  const std::shared_ptr<webrtc::PeerConnection>& pc() const { return pc_; }
  std::uint64_t sent_count() const { return sent_count_.load(); }
  std::uint64_t pli_sent() const;
  // Pieces of "control" thrown away: overflow, or no "first" before them.
  std::uint64_t pieces_dropped() const { return pieces_dropped_.load(); }

  struct TrackReader;
  struct Assembly;
  // What the "vpn" channel's handlers share.
  struct VpnChannel {
    std::mutex mutex;
    std::shared_ptr<vpn::link::VpnLink> link;
    std::optional<rt::Receiver<std::vector<std::uint8_t>>> packets;
    std::shared_ptr<vpn::viewer::client::VpnClient> client;
    std::atomic<std::uint64_t> unprocessed{0};
  };
  std::shared_ptr<vpn::viewer::client::VpnClient> vpn_client() const;

 private:
  ViewerSession(std::shared_ptr<ViewerSessions> sessions, std::string target, SessionOptions options,
                SignalingOut signaling_out, FrameBus frame_bus);
  void install_handlers();
  void on_data_channel(std::shared_ptr<webrtc::DataChannel> channel);
  void on_connection_state(webrtc::PeerConnectionState state);
  void announce_tracks();
  void on_rtp(TrackReader& reader, const webrtc::RtpPacket& packet);
  void publish_frame(std::vector<std::uint8_t> bytes, bool keyframe);
  void start_stats_reporter();
  // Sends local copies to the host until the session closes.
  void start_clipboard_push();
  void decide_teardown(std::string_view state);
  void tear_down_if_current();
  // "viewer:disconnected" once for each loss of the connection.
  void tell_lost(std::string_view state);
  void stop_disconnect_timer();
  void start_vpn_client(const std::shared_ptr<webrtc::DataChannel>& channel);
  void send_pair_proof(webrtc::DataChannel& channel);

  std::weak_ptr<ViewerSessions> sessions_;
  std::string target_;
  std::string label_;
  SessionOptions options_;
  SignalingOut signaling_out_;
  FrameBus frame_bus_;
  rt::Clock& clock_;
  rt::Executor executor_;
  std::uint64_t sid_;
  std::shared_ptr<webrtc::PeerConnection> pc_;
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);

  mutable std::mutex control_mutex_;
  std::shared_ptr<webrtc::DataChannel> control_;
  std::atomic<std::uint64_t> sent_count_{0};
  std::atomic<bool> first_sent_{false};

  mutable std::mutex hint_mutex_;
  std::optional<std::string> recent_hint_;

  mutable std::mutex candidates_mutex_;
  bool have_remote_ = false;
  std::vector<webrtc::IceCandidateInit> pending_candidates_;

  mutable std::mutex tracks_mutex_;
  std::vector<std::shared_ptr<TrackReader>> readers_;
  std::shared_ptr<Assembly> assembly_;  // of the latest "control" channel
  std::atomic<std::uint64_t> pieces_dropped_{0};
  std::atomic<std::uint64_t> file_messages_{0};

  rt::JoinHandle<void> stats_task_;
  rt::JoinHandle<void> clipboard_task_;
  // Made at set-up: what the clipboard held before is never pushed.
  std::shared_ptr<clipboard::ViewerClipboardLink> clipboard_link_ =
      std::make_shared<clipboard::ViewerClipboardLink>(clipboard::ViewerClipboardLink::starting_now());
  // Set on the connection's event strand, stopped from whichever thread closes.
  std::mutex disconnect_timer_mutex_;
  rt::JoinHandle<void> disconnect_timer_;
  // The window was told of a loss that the connection may still recover from.
  std::atomic<bool> told_lost_{false};
  mutable std::mutex vpn_mutex_;
  std::shared_ptr<VpnChannel> vpn_;
  struct Guard;
  std::unique_ptr<Guard> sleep_guard_;
};

}  // namespace talvenor::viewer_session
