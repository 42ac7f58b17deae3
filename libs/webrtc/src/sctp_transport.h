// SCTP over DTLS (RFC 8261) with usrsctp in AF_CONN mode, carrying the data
// channels of one peer connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "talvenor/webrtc/data_channel.h"
#include "talvenor/webrtc/error.h"

struct socket;

namespace talvenor::webrtc::detail {

class EventQueue;
class GlibLoop;
struct SctpOutput;

// The SCTP packet size for a path whose MTU is not known: a DTLS record of
// it fits the smallest MTU a WebRTC path is expected to carry unfragmented.
inline constexpr std::uint32_t kSctpMtu = 1200;
// For a path that is this host's loopback (MTU 65536), to a peer that takes
// packets of kMaxSctpPacket: each fills a DTLS record short of its 16 KiB
// limit, with room for SCTP's common header.
inline constexpr std::uint32_t kSameHostSctpMtu = 16000;
// The largest SCTP packet this end takes: one DTLS record's plaintext.
inline constexpr std::size_t kMaxSctpPacket = 16384;

class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
 public:
  struct Options {
    std::uint16_t local_port = 5000;
    std::size_t local_max_message_size = 0;
    std::size_t send_limit = 0;
    // None: the library's 30 s heartbeat and 1 s retransmission floor.
    std::optional<std::chrono::milliseconds> heartbeat;
    // Unanswered sends and heartbeats in a row that end the association;
    // none: the library's 10.
    std::optional<std::uint16_t> max_retransmits;
  };
  struct Callbacks {
    // Hands one SCTP packet to DTLS; any thread.
    std::function<void(std::span<const std::uint8_t>)> send_packet;
    // A channel the peer opened; loop thread, no locks held.
    std::function<void(std::shared_ptr<DataChannel>)> on_incoming_channel;
    // The association came up (true) or ended (false); loop thread.
    std::function<void(bool)> on_association;
  };

  static std::expected<std::shared_ptr<SctpTransport>, Error> create(std::shared_ptr<GlibLoop> loop,
                                                                    std::shared_ptr<EventQueue> events,
                                                                    Options options, Callbacks callbacks);
  ~SctpTransport();

  // `max_packet`: the largest SCTP packet the peer said it takes; 0 when it
  // said nothing.
  void set_remote(std::uint16_t port, std::size_t max_message_size, std::size_t max_packet = 0);
  std::optional<std::size_t> remote_max_message_size() const;
  // Connects once DTLS is up; the DTLS role picks the stream-id parity.
  void start(bool dtls_client);
  // Whether the path below is this host's loopback. With a peer that takes
  // kMaxSctpPacket, it sends packets of kSameHostSctpMtu, else of kSctpMtu.
  // Known before start(), it is also the size messages are cut into. Later,
  // a smaller size cuts queued messages anew (chunks already sent keep
  // theirs) and a larger one only packs more chunks into each packet.
  void set_same_host_path(bool same_host);
  // One decrypted SCTP packet; loop thread.
  void handle_packet(std::span<const std::uint8_t> packet);
  std::expected<std::shared_ptr<DataChannel>, Error> create_channel(std::string label, DataChannelInit init);
  bool has_channels() const;
  // Aborts the association; every channel closes.
  void close();

  // For DataChannel.
  std::expected<void, Error> send(const std::shared_ptr<DataChannel>& channel, bool binary,
                                  std::span<const std::uint8_t> data);
  void close_channel(const std::shared_ptr<DataChannel>& channel);

 private:
  struct Outgoing {
    std::shared_ptr<DataChannel> channel;
    std::uint16_t sid = 0;
    std::uint32_t ppid = 0;
    std::vector<std::uint8_t> data;
    std::size_t offset = 0;
    bool counted = false;  // part of the channel's buffered amount
    bool reset = false;    // a stream reset, not a message
  };

  SctpTransport(std::shared_ptr<GlibLoop> loop, std::shared_ptr<EventQueue> events, Options options,
                Callbacks callbacks);
  std::expected<void, Error> open_socket();
  // The path MTU for the association (after connect) or for the one to come.
  bool apply_path_mtu(struct socket* sock, std::uint32_t mtu, bool connected);
  // Applies a changed wish to the association, if there is one.
  void retune_locked();
  static void upcall(struct socket* sock, void* arg, int flags);
  void on_upcall(int events);
  void read_all();
  void handle_notification(std::span<const std::uint8_t> data);
  void on_association_up(std::uint16_t outbound_streams);
  void on_association_down();
  void on_stream_reset(std::uint16_t flags, std::span<const std::uint16_t> streams);
  void deliver(std::uint16_t sid, std::uint32_t ppid, std::vector<std::uint8_t> data);
  void deliver_control(std::uint16_t sid, std::vector<std::uint8_t> data);
  void pump_locked();
  // Drops the sent head of the queue, keeping its buffer for a later send.
  void recycle_front_locked();
  void schedule_pump();
  std::optional<std::uint16_t> allocate_sid_locked() const;
  void open_channel_locked(const std::shared_ptr<DataChannel>& channel,
                           std::vector<std::shared_ptr<DataChannel>>& opened);
  void finish_channel_locked(std::uint16_t sid, std::vector<std::shared_ptr<DataChannel>>& closed);
  bool send_reset_locked(std::uint16_t sid);
  void queue_reset_locked(std::uint16_t sid);
  // Closes every channel and drops what was queued; the channels are
  // returned for their close events, raised once the lock is released.
  std::vector<std::shared_ptr<DataChannel>> close_all_channels_locked();

  std::shared_ptr<GlibLoop> loop_;
  std::shared_ptr<EventQueue> events_;
  Options options_;
  Callbacks callbacks_;
  std::uintptr_t id_ = 0;
  std::shared_ptr<SctpOutput> output_;

  mutable std::mutex mu_;
  struct socket* sock_ = nullptr;
  bool started_ = false;
  bool connected_ = false;
  bool closed_ = false;
  bool dtls_client_ = false;
  std::uint16_t remote_port_ = 5000;
  std::uint32_t path_mtu_ = kSctpMtu;
  bool same_host_ = false;
  std::size_t remote_max_packet_ = 0;
  std::optional<std::size_t> remote_max_;
  std::uint16_t outbound_streams_ = 0;
  std::map<std::uint16_t, std::shared_ptr<DataChannel>> channels_;
  std::vector<std::shared_ptr<DataChannel>> pending_;  // created before the association
  std::deque<Outgoing> queue_;
  std::vector<std::vector<std::uint8_t>> spare_;  // emptied message buffers
  std::atomic<bool> pump_scheduled_{false};
  std::atomic<bool> read_scheduled_{false};
  std::atomic<bool> closed_flag_{false};

  // Loop thread only.
  struct Partial {
    std::uint32_t ppid = 0;
    std::vector<std::uint8_t> data;
    bool discarding = false;
  };
  std::unordered_map<std::uint16_t, Partial> partial_;
  std::vector<std::uint8_t> recv_buffer_;
};

}  // namespace talvenor::webrtc::detail
