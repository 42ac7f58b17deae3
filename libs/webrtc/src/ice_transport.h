// The ICE transport: one libnice agent with one stream and one component
// (BUNDLE and rtcp-mux put everything on it). Lives on its GLib loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "talvenor/webrtc/error.h"
#include "talvenor/webrtc/media.h"
#include "talvenor/webrtc/types.h"

typedef struct _NiceAgent NiceAgent;

namespace talvenor::webrtc::detail {

class GlibLoop;

struct IceServerUrl {
  std::string scheme;  // "stun", "turn", "turns"
  std::string host;
  std::uint16_t port = 0;
  std::string transport;  // "udp" or "tcp"; empty when not given
};
std::expected<IceServerUrl, Error> parse_ice_server_url(std::string_view url);

// The local addresses that pass the configuration's filter, in system order.
std::vector<LocalAddress> gather_addresses(const Configuration& config);

// Whether both ends of `pair` are among `host_addresses` (this host's, in
// the ICE thread's network namespace) and neither end is a relay.
bool same_host_pair(const CandidatePair& pair, const std::vector<std::string>& host_addresses);

class IceTransport : public std::enable_shared_from_this<IceTransport> {
 public:
  // Called on the loop thread.
  struct Callbacks {
    std::function<void(std::string candidate_line)> on_candidate;
    std::function<void()> on_gathering_done;
    std::function<void(IceConnectionState)> on_state;
    std::function<void(std::span<const std::uint8_t>)> on_packet;
    // The agent chose a pair; `same_host` when both of its ends are
    // addresses of this host and neither is relayed, so that the path is
    // this host's loopback.
    std::function<void(bool same_host)> on_selected_pair;
  };

  static std::expected<std::shared_ptr<IceTransport>, Error> create(std::shared_ptr<GlibLoop> loop,
                                                                   const Configuration& config,
                                                                   Callbacks callbacks);
  ~IceTransport();

  const std::string& local_ufrag() const { return ufrag_; }
  const std::string& local_pwd() const { return pwd_; }

  // All of these hop onto the loop thread.
  void set_controlling(bool controlling);
  void start_gathering();
  std::expected<void, Error> set_remote_credentials(const std::string& ufrag, const std::string& pwd);
  // `line` is "candidate:..." (with or without "a=").
  std::expected<void, Error> add_remote_candidate(std::string_view line);
  void remote_gathering_done();
  void close();

  // Any thread.
  std::expected<void, Error> send(std::span<const std::uint8_t> datagram);
  std::optional<CandidatePair> selected_pair() const;
  bool gathering_started() const;
  // Datagrams and bytes through the agent, both ways; fills those fields.
  void add_stats(TransportStats& stats) const;

 private:
  IceTransport(std::shared_ptr<GlibLoop> loop, Configuration config, Callbacks callbacks);
  void setup();
  void do_gather();
  void apply_servers();
  // Watches for packets while the agent holds a pair (disconnected_after).
  void watch_liveness();
  std::function<void()> filtered_failure_;  // loop thread only

  static void on_new_candidate(NiceAgent*, void* candidate, void* self);
  static void on_gathering_done_cb(NiceAgent*, unsigned stream, void* self);
  static void on_component_state(NiceAgent*, unsigned stream, unsigned component, unsigned state,
                                 void* self);
  static void on_selected_pair(NiceAgent*, unsigned stream, unsigned component, void* local,
                               void* remote, void* self);
  static void on_recv(NiceAgent*, unsigned stream, unsigned component, unsigned len, char* buf,
                      void* self);

  std::shared_ptr<GlibLoop> loop_;
  Configuration config_;
  Callbacks callbacks_;
  std::string ufrag_;
  std::string pwd_;

  mutable std::shared_mutex agent_mu_;  // guards agent_ against close() during send()
  NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;

  mutable std::mutex mu_;
  std::optional<CandidatePair> selected_;
  bool gathering_started_ = false;
  bool was_connected_ = false;
  bool agent_connected_ = false;  // the agent's own state is connected or ready
  bool quiet_ = false;            // reported disconnected for want of packets
  bool watching_ = false;
  bool expired_ = false;          // failed by the quiet limit, for good
  std::uint64_t heard_packets_ = 0;
  std::chrono::steady_clock::time_point heard_at_{};
  bool remote_credentials_ = false;
  // A peer's candidates are checks and state for libnice: a bounded number.
  static constexpr std::size_t kMaxRemoteCandidates = 64;
  std::size_t remote_candidates_ = 0;
  bool closed_ = false;

  std::atomic<std::uint64_t> packets_sent_{0};
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::atomic<std::uint64_t> packets_received_{0};
  std::atomic<std::uint64_t> bytes_received_{0};
  std::atomic<std::uint64_t> send_failures_{0};
};

}  // namespace talvenor::webrtc::detail
