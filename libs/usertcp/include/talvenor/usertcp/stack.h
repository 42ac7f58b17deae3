// A user-space TCP endpoint over bare IPv4 packets: passive opens on any
// address, sliding windows with window scaling, RTO estimation, fast
// retransmit with SACK, MSS clamping, FIN/RST handling. No I/O and no
// threads: the owner feeds packets in and collects packets out, at times it
// gives in milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace talvenor::usertcp {

using Millis = std::uint64_t;
using Packet = std::vector<std::uint8_t>;

struct Endpoint {
  std::uint32_t addr = 0;  // host order
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

enum class State : std::uint8_t {
  Closed, Listen, SynReceived, Established, FinWait1, FinWait2, CloseWait, Closing, LastAck, TimeWait
};
const char* to_string(State s);

// Where the stack's packets go. `may_send` is asked before every segment that
// carries data, SYN or FIN; refusing keeps the data for a later poll. Pure
// acknowledgements and resets are never refused.
class Device {
 public:
  virtual ~Device() = default;
  virtual bool may_send(std::size_t /*length*/) { return true; }
  // `charged`: a segment that `may_send` allowed.
  virtual void emit(Packet packet, bool charged) = 0;
};

// Fixed-capacity byte ring. Its memory is taken at the first push and left
// uninitialised: most connections carry a few bytes in one direction only.
class Ring {
 public:
  explicit Ring(std::size_t capacity) : cap_(capacity) {}
  std::size_t size() const { return len_; }
  std::size_t capacity() const { return cap_; }
  std::size_t free() const { return cap_ - len_; }
  std::size_t push(std::span<const std::uint8_t> data);
  // Copies from `offset` into `out`; returns the bytes copied.
  std::size_t peek(std::size_t offset, std::span<std::uint8_t> out) const;
  void pop(std::size_t n);

 private:
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0, head_ = 0, len_ = 0;
};

struct Config {
  std::size_t mtu = 1340;
  std::uint64_t seed = 0x5EED;
  Millis min_rto = 200;
  Millis max_rto = 60000;
  Millis initial_rto = 1000;
  Millis delayed_ack = 20;
  Millis time_wait = 2000;
  unsigned max_retries = 12;
  unsigned initial_window_segments = 10;
};

class Stack;

class Socket {
 public:
  Socket(std::size_t rx_capacity, std::size_t tx_capacity);

  State state() const { return state_; }
  // Waits for one SYN to `local` from `remote` (any remote when none).
  bool listen(Endpoint local, std::optional<Endpoint> remote = std::nullopt);
  // Bytes taken from the receive buffer.
  std::size_t recv(std::span<std::uint8_t> out);
  // Bytes accepted into the send buffer.
  std::size_t send(std::span<const std::uint8_t> data);
  bool may_send() const { return state_ == State::Established || state_ == State::CloseWait; }
  // Starts the FIN exchange once everything queued has been sent.
  void close();
  // Resets the connection at the next poll.
  void abort();

  std::size_t recv_queue() const { return rx_.size(); }
  std::size_t send_queue() const { return tx_.size(); }
  std::size_t send_capacity() const { return tx_.capacity(); }
  std::uint32_t cwnd() const { return cwnd_; }
  std::optional<Millis> srtt() const {
    return have_rtt_ ? std::optional<Millis>(srtt_) : std::nullopt;
  }
  std::optional<std::uint32_t> last_ack() const { return last_ack_; }
  std::uint16_t mss() const { return mss_; }
  bool reset_seen() const { return reset_seen_; }
  Endpoint local() const { return local_; }
  Endpoint remote() const { return remote_; }

 private:
  friend class Stack;
  struct Segment;
  struct Range {
    std::uint32_t start, end;  // [start, end)
  };

  void process(Stack& stack, const Segment& seg, Millis now);
  bool acceptable(const Segment& seg) const;
  void on_ack(Stack& stack, const Segment& seg, Millis now);
  // Whether the segment reported bytes not sacked before.
  bool take_sacks(const Segment& seg);
  void on_new_ack(std::uint32_t ack, Millis now);
  void grow_cwnd(std::uint32_t ack, std::uint32_t acked);
  void on_dupack();
  void on_data(const Segment& seg, Millis now);
  void take_ooo();
  void dispatch(Stack& stack, Device& dev, Millis now);
  void send_data(Stack& stack, Device& dev, Millis now);
  // Each false when nothing more may go out in this poll.
  bool send_recovery_segment(Stack& stack, Device& dev, std::uint32_t seg_max, Millis now);
  bool send_next_segment(Stack& stack, Device& dev, std::uint32_t seg_max, Millis now);
  void probe_zero_window(Stack& stack, Device& dev, Millis now);
  bool send_segment(Stack& stack, Device& dev, std::uint32_t seq, std::size_t len, bool syn, bool fin, Millis now);
  void send_ack(Stack& stack, Device& dev, std::uint32_t seq);
  std::vector<std::uint8_t> sack_options() const;
  std::optional<Millis> next_timer() const;
  bool can_send_data() const;
  bool has_hole() const;
  std::uint32_t pipe() const;
  Millis backed_off() const;
  std::uint32_t rcv_window() const;
  std::uint32_t flight() const { return snd_max_ - snd_una_; }
  std::uint32_t fin_seq() const;
  std::uint32_t sacked_bytes() const;
  std::uint32_t sacked_end(std::uint32_t seq) const;
  std::uint32_t next_unsacked(std::uint32_t seq, std::uint32_t limit) const;
  void add_sack(std::uint32_t start, std::uint32_t end);
  void arm_rto(Millis now);
  void on_rto(Millis now);
  void rtt_sample(Millis rtt);
  void enter_closed();

  State state_ = State::Closed;
  Endpoint local_, remote_;
  std::optional<Endpoint> want_remote_;
  Ring rx_, tx_;
  bool reset_seen_ = false;

  // Send side.
  std::uint32_t iss_ = 0, snd_una_ = 0, snd_nxt_ = 0, snd_max_ = 0, snd_wnd_ = 0, snd_wl1_ = 0, snd_wl2_ = 0;
  std::uint8_t snd_shift_ = 0, rcv_shift_ = 0;
  bool wscale_ = false, sack_ok_ = false;
  std::uint16_t mss_ = 536;
  bool fin_queued_ = false, fin_acked_ = false, rst_pending_ = false, syn_ack_due_ = false;
  std::optional<std::uint32_t> fin_at_;     // sequence number of our FIN once sent
  std::optional<std::uint32_t> rst_reply_;  // a reset owed for an unacceptable ACK
  std::uint32_t cwnd_ = 0, ssthresh_ = 0xFFFFFFFFu, ca_acc_ = 0;
  unsigned dupacks_ = 0;
  bool in_recovery_ = false;
  std::uint32_t recover_ = 0, high_rxt_ = 0, high_sack_ = 0;
  bool rtx_una_ = false;
  std::vector<Range> sacked_;
  // RTT and timers.
  bool have_rtt_ = false, timing_ = false;
  Millis srtt_ = 0, rttvar_ = 0, rto_ = 1000, rtt_start_ = 0;
  Millis min_rto_ = 200, max_rto_ = 60000, time_wait_ = 2000, delayed_ack_ = 20;
  unsigned max_retries_ = 12;
  std::uint32_t rtt_seq_ = 0;
  std::optional<Millis> rto_at_, persist_at_, delack_at_, timewait_at_;
  unsigned retries_ = 0, backoff_ = 0;
  std::optional<std::uint32_t> last_ack_;

  // Receive side.
  std::uint32_t irs_ = 0, rcv_nxt_ = 0, rcv_adv_ = 0;  // rcv_adv_: right edge advertised
  struct Ooo {
    std::uint32_t seq;
    std::vector<std::uint8_t> data;
  };
  std::vector<Ooo> ooo_;
  std::optional<std::uint32_t> ooo_fin_;
  std::optional<std::uint32_t> last_ooo_;  // start of the latest out-of-order arrival
  bool ack_now_ = false;
  unsigned unacked_segs_ = 0;
  std::uint16_t ip_id_ = 0;
};

using Handle = std::size_t;

class Stack {
 public:
  explicit Stack(Config config = {});

  Handle add(Socket socket);
  Socket& socket(Handle h) { return *sockets_.at(h); }
  const Socket& socket(Handle h) const { return *sockets_.at(h); }
  void remove(Handle h);
  std::size_t size() const;

  // Hands every packet to the sockets (answering segments nobody owns with a
  // reset), then lets every socket send what it may.
  void poll(Millis now, std::deque<Packet>& rx, Device& dev);
  // The time of the next timer, if any socket has one.
  std::optional<Millis> poll_at() const;
  std::optional<Millis> poll_delay(Millis now) const;

  const Config& config() const { return config_; }
  std::uint64_t bad_checksums() const { return bad_checksums_; }

 private:
  friend class Socket;
  void input(std::span<const std::uint8_t> packet, Millis now, Device& dev);
  bool parse(std::span<const std::uint8_t> packet, Socket::Segment& seg);
  Socket* owner_of(const Socket::Segment& seg);
  void accept_syn(Socket& s, const Socket::Segment& seg);
  std::uint32_t next_iss();
  Packet build(const Endpoint& src, const Endpoint& dst, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
               std::uint16_t window, std::span<const std::uint8_t> options, std::span<const std::uint8_t> payload,
               std::uint16_t ip_id) const;
  // The headers of a packet whose `payload_len` bytes of payload the caller
  // appends before `seal` sets the checksums.
  Packet frame(const Endpoint& src, const Endpoint& dst, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
               std::uint16_t window, std::span<const std::uint8_t> options, std::size_t payload_len,
               std::uint16_t ip_id) const;
  static void seal(Packet& p);

  Config config_;
  std::uint64_t rng_;
  std::vector<std::unique_ptr<Socket>> sockets_;
  std::vector<Handle> free_;
  std::uint64_t bad_checksums_ = 0;
};

}  // namespace talvenor::usertcp
