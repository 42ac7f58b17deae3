/*
 * Carries datagrams over one libnice agent, from parsing server URLs and gathering local addresses
 * to reporting the selected pair and the connection state. The agent is set up, changed and torn
 * down on the GlibLoop thread, through run_sync() where the caller needs the outcome and post()
 * where it does not. Sending is the exception: it calls the agent on the caller's thread under a
 * shared lock on agent_mu_, which close() takes exclusively before it lets go of the agent. mu_
 * guards the flags, the selected pair and the liveness state, and is released before user
 * callbacks run.
 */
#include "ice_transport.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <nice/agent.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "glib_loop.h"
#include "server_names.h"
#include "talvenor/webrtc/gathering.h"
#include "talvenor/log/log.h"

TLOG_TARGET("talvenor_webrtc::ice");

namespace talvenor::webrtc::detail {

namespace {

// libnice numbers components from 1, and setup() adds a stream with just one. Callbacks for
// another number are ignored.
constexpr unsigned kComponent = 1;

// A keyframe leaves the encoder as one burst of a few hundred packets; the
// default buffers (about 200 KB, half of it bookkeeping) drop the tail of it
// before the loop thread gets to read. The kernel caps this at rmem_max and
// wmem_max.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

// Best effort: a refused option is only logged and the connection goes on with the buffers it has.
// The socket comes with a reference of its own, dropped at the end.
void enlarge_buffers(NiceAgent* agent, unsigned stream) {
  GSocket* socket = nice_agent_get_selected_socket(agent, stream, kComponent);
  if (!socket) return;  // relayed pairs have no socket of their own here
  const int fd = g_socket_get_fd(socket);
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    int want = kSocketBufferBytes;
    if (setsockopt(fd, SOL_SOCKET, option, &want, sizeof want) != 0) {
      LOG_DEBUG("[ICE] could not enlarge a socket buffer: {}", std::strerror(errno));
    }
  }
  // Read back because setsockopt succeeds even when the kernel grants less. Linux reports double
  // the value it stored: with rmem_max at 212992, the 4 MiB request is cut to that and 425984 is
  // logged.
  int got = 0;
  socklen_t len = sizeof got;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0) LOG_DEBUG("[ICE] receive buffer {} bytes", got);
  g_object_unref(socket);
}

// Fails by throwing, never with weaker characters. The constructor calls this, so the exception
// leaves through create().
std::string random_ice_chars(std::size_t n) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  std::string out;
  out.reserve(n);
  // The table holds 64 characters, so the low six bits pick each one equally often: 256 byte
  // values, four per character. Byte 200 gives 200 & 63 = 8, the letter I.
  for (unsigned char b : bytes) out.push_back(kChars[b & 63]);
  return out;
}

// These are the type names used in SDP candidate lines. same_host_pair() compares against "relay",
// so that spelling has to match there.
std::string_view candidate_type_name(NiceCandidateType type) {
  switch (type) {
    case NICE_CANDIDATE_TYPE_HOST: return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
  }
  return "host";
}

// Copies what is needed out of the candidate, which stays with the caller. If libnice yields no
// SDP line, info.candidate stays empty, and on_new_candidate() then reports nothing.
CandidateInfo describe(NiceAgent* agent, NiceCandidate* candidate) {
  CandidateInfo info;
  char text[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&candidate->addr, text);
  info.address = text;
  info.port = static_cast<std::uint16_t>(nice_address_get_port(&candidate->addr));
  info.type = std::string(candidate_type_name(candidate->type));
  if (gchar* line = nice_agent_generate_local_candidate_sdp(agent, candidate)) {
    std::string_view v(line);
    // Callers get "candidate:..." without the attribute prefix; add_remote_candidate() puts it
    // back for incoming lines.
    if (v.starts_with("a=")) v.remove_prefix(2);
    info.candidate = std::string(v);
    g_free(line);
  }
  return info;
}

}  // namespace

// Splits scheme, query, host and port in that order, refusing the URL at the first part that does
// not fit. "turn:relay:3479?transport=udp" gives scheme turn, transport udp, host relay and port
// 3479. Schemes are matched in lower case only.
std::expected<IceServerUrl, Error> parse_ice_server_url(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(Error{ErrorCode::invalid_argument,
                                 fmt::format("ICE server URL \"{}\": {}", url, why)});
  };
  IceServerUrl out;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return bad("no scheme");
  out.scheme = std::string(url.substr(0, colon));
  if (out.scheme != "stun" && out.scheme != "stuns" && out.scheme != "turn" && out.scheme != "turns") {
    return bad("unknown scheme");
  }
  std::string_view rest = url.substr(colon + 1);
  // The query is cut off before the host is looked at, so the port check below sees digits only.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (!query.starts_with("transport=")) return bad("unknown query");
    // 10 is the length of "transport=".
    out.transport = std::string(query.substr(10));
    if (out.transport != "udp" && out.transport != "tcp") return bad("unknown transport");
  }
  bool secure = out.scheme == "stuns" || out.scheme == "turns";
  // Default ports for the TLS and the plain schemes; an explicit port below replaces them.
  out.port = secure ? 5349 : 3478;
  std::string_view host = rest;
  // The colons inside an IPv6 literal must not be taken for the port separator. For "[::1]:3479"
  // the bracket closes at index 4, the host becomes "::1" and ":3479" is left for the port step.
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 literal");
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return bad("junk after host");
  } else if (auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    rest = rest.substr(c);
  } else {
    // No port given: host already holds the whole text, and clearing rest skips the port step so
    // the default stands.
    rest = {};
  }
  if (rest.starts_with(':')) {
    std::string_view port = rest.substr(1);
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so the ptr test is what refuses "3478x". Parsing
    // into an unsigned lets 70000 be seen as too large instead of wrapping to 4464. An empty port,
    // as in "host:", fails with an error code.
    if (ec != std::errc{} || ptr != port.data() + port.size() || value == 0 || value > 65535) {
      return bad("bad port");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  if (host.empty()) return bad("no host");
  out.host = std::string(host);
  return out;
}

// Shared by every agent of the process; read when gathering starts.
std::mutex g_default_filter_mu;
GatheringFilterSource g_default_filter;

// Lists the addresses of interfaces that are up and running, narrowed by the configuration. A
// failing getifaddrs gives an empty list, which do_gather() treats like a filter that left
// nothing.
std::vector<LocalAddress> gather_addresses(const Configuration& config) {
  std::vector<LocalAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // getifaddrs may list an interface without an address, so the null test has to come before the
    // family is read.
    if (!it->ifa_addr || !(it->ifa_flags & IFF_UP) || !(it->ifa_flags & IFF_RUNNING)) continue;
    int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (family == AF_INET6 && config.ipv4_only) continue;
    LocalAddress address;
    address.interface_name = it->ifa_name ? it->ifa_name : "";
    address.ipv6 = family == AF_INET6;
    address.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
      // Link-local IPv6 needs a scope that candidates cannot carry.
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    address.address = text;
    // Checked before the filter, so a filter sees loopback addresses only when the configuration
    // includes them.
    if (address.loopback && !config.include_loopback) continue;
    if (config.address_filter && !config.address_filter(address)) continue;
    out.push_back(std::move(address));
  }
  freeifaddrs(list);
  return out;
}

namespace {

// Every address of every interface that is up, unfiltered: the gathering
// filter says what to offer, not what belongs to this host.
std::vector<std::string> host_addresses() {
  // Loopback is included here, so a pair that runs over it is recognised as staying on this host.
  Configuration all;
  all.include_loopback = true;
  std::vector<std::string> out;
  for (auto& address : gather_addresses(all)) out.push_back(std::move(address.address));
  return out;
}

}  // namespace

// True only when both ends carry an address of this host. A relayed end never counts, since its
// address belongs to the TURN server and the traffic goes through there. A reflexive end showing a
// router's public address is not in the list either, so it gives false.
bool same_host_pair(const CandidatePair& pair, const std::vector<std::string>& host_addresses) {
  auto ours = [&](const CandidateInfo& end) {
    return end.type != "relay" && std::ranges::find(host_addresses, end.address) != host_addresses.end();
  };
  return ours(pair.local) && ours(pair.remote);
}

// Only stores its arguments and draws the credentials; the agent is made in setup(), after a
// shared_ptr owns the object. At six bits a character, the fragment has 48 random bits and the
// password 144, above the 24 and 128 that ICE asks for.
IceTransport::IceTransport(std::shared_ptr<GlibLoop> loop, Configuration config, Callbacks callbacks)
    : loop_(std::move(loop)), config_(std::move(config)), callbacks_(std::move(callbacks)),
      ufrag_(random_ice_chars(8)), pwd_(random_ice_chars(24)) {}

std::expected<std::shared_ptr<IceTransport>, Error> IceTransport::create(
    std::shared_ptr<GlibLoop> loop, const Configuration& config, Callbacks callbacks) {
  // All URLs are checked before anything is started, so one bad entry fails the call without side
  // effects.
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      if (auto parsed = parse_ice_server_url(url); !parsed) return std::unexpected(parsed.error());
    }
  }
  // Looked up while the offer and answer travel, so gathering rarely waits.
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      auto parsed = parse_ice_server_url(url);
      // The same servers that apply_servers() ignores are left out, so no lookup is spent on them.
      if (parsed && parsed->transport != "tcp" && parsed->scheme != "turns" && parsed->scheme != "stuns") {
        prefetch_server_name(parsed->host, config.ipv4_only);
      }
    }
  }
  std::shared_ptr<IceTransport> ice(new IceTransport(std::move(loop), config, std::move(callbacks)));
  // Stays false both when setup() fails and when a stopped loop refuses to run the closure.
  bool ok = false;
  ice->loop_->run_sync([&] {
    ice->setup();
    ok = ice->agent_ != nullptr;
  });
  if (!ok) return std::unexpected(Error{ErrorCode::internal, "could not create the ICE agent"});
  return ice;
}

// The last reference may be one that a posted closure took for a moment, so this can run on the
// loop thread; run_sync() then works inline instead of waiting for itself.
IceTransport::~IceTransport() { close(); }

// Leaves agent_ null on failure, which create() turns into an error.
void IceTransport::setup() {
  // With a quiet limit the liveness watch below stands in for the agent's
  // consent checks: a link that returns within it is used again.
  auto flags = static_cast<NiceAgentOption>(
      NICE_AGENT_OPTION_ICE_TRICKLE | (config_.quiet_limit ? 0 : NICE_AGENT_OPTION_CONSENT_FRESHNESS));
  NiceAgent* agent = nice_agent_new_full(loop_->context(), NICE_COMPATIBILITY_RFC5245, flags);
  if (!agent) return;
  // Only UDP candidates are wanted. The controlling role is a starting value that
  // set_controlling() can change.
  g_object_set(agent, "ice-tcp", FALSE, "ice-udp", TRUE, "upnp", FALSE, "controlling-mode", TRUE,
               nullptr);
  stream_ = nice_agent_add_stream(agent, 1);
  // Stream ids start at 1, so 0 means the stream could not be added.
  if (stream_ == 0) {
    g_object_unref(agent);
    return;
  }
  // Replaces the credentials libnice generated with the ones held in ufrag_ and pwd_.
  nice_agent_set_local_credentials(agent, stream_, ufrag_.c_str(), pwd_.c_str());
  // The handlers get a raw pointer to this object. That holds because close() disconnects them on
  // the loop thread, where they are also called, before the object goes away.
  g_signal_connect(agent, "new-candidate-full", G_CALLBACK(&IceTransport::on_new_candidate), this);
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(&IceTransport::on_gathering_done_cb),
                   this);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(&IceTransport::on_component_state),
                   this);
  g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(&IceTransport::on_selected_pair), this);
  nice_agent_attach_recv(agent, stream_, kComponent, loop_->context(),
                         reinterpret_cast<NiceAgentRecvFunc>(&IceTransport::on_recv), this);
  // Published last and under the exclusive lock, so send() finds either no agent or one fully set
  // up.
  std::unique_lock lock(agent_mu_);
  agent_ = agent;
}

void IceTransport::set_controlling(bool controlling) {
  loop_->run_sync([&] {
    if (agent_) g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
  });
}

bool IceTransport::gathering_started() const {
  std::lock_guard lock(mu_);
  return gathering_started_;
}

void IceTransport::start_gathering() {
  {
    std::lock_guard lock(mu_);
    if (gathering_started_ || closed_) return;
    // Set before posting and under the lock, so concurrent calls queue do_gather() once at most. A
    // closed transport does not start at all.
    gathering_started_ = true;
  }
  // The weak pointer keeps queued work from prolonging the transport's life; if it is gone by
  // then, nothing happens.
  loop_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->do_gather();
  });
}

// Hands the usable servers to the agent. A server whose name does not resolve is skipped and
// gathering goes on without it. stun_set changes only after a successful lookup, so a second STUN
// entry serves as a fallback for the first.
void IceTransport::apply_servers() {
  bool stun_set = false;
  // One bound for all the names of a session, not one each.
  const ServerNameTimes times;
  const auto deadline = std::chrono::steady_clock::now() + times.wait;
  for (const auto& server : config_.ice_servers) {
    for (const auto& text : server.urls) {
      auto url = parse_ice_server_url(text);
      if (!url) continue;
      if (url->transport == "tcp" || url->scheme == "turns" || url->scheme == "stuns") {
        LOG_WARN("[ICE] ignoring {}: only UDP servers are used", text);
        continue;
      }
      if (url->scheme == "stun" && stun_set) continue;  // libnice takes one STUN server
      // On the ICE thread, before gathering: the wait for a name is bounded.
      ServerNameTimes left = times;
      // Each name gets what is left of the common bound. With a wait of 3000 ms and 2000 ms spent
      // on the first name, the second has 1000 ms; past the deadline the clamp gives 0 instead of
      // a negative wait.
      left.wait = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             deadline - std::chrono::steady_clock::now()));
      auto address = resolve_server_name(url->host, config_.ipv4_only, left);
      if (!address) continue;
      if (url->scheme == "stun") {
        g_object_set(agent_, "stun-server", address->c_str(), "stun-server-port",
                     static_cast<guint>(url->port), nullptr);
        stun_set = true;
      } else {
        // Adds a relay to the component, so several TURN servers can be in use together, unlike
        // STUN.
        nice_agent_set_relay_info(agent_, stream_, kComponent, address->c_str(), url->port,
                                  server.username.c_str(), server.credential.c_str(),
                                  NICE_RELAY_TYPE_TURN_UDP);
      }
    }
  }
}

// Servers and local addresses must both be in place before nice_agent_gather_candidates(), which
// works from what the agent holds at that moment.
void IceTransport::do_gather() {
  if (!agent_) return;
  apply_servers();
  // A filter in the transport's own configuration wins; the process-wide source is asked only
  // without one.
  if (!config_.address_filter) {
    GatheringFilterSource source;
    {
      // Copied under the lock and called after it is released, so a source that calls
      // set_default_gathering_filter() does not deadlock.
      std::lock_guard lock(g_default_filter_mu);
      source = g_default_filter;
    }
    if (source) {
      GatheringFilter chosen = source();
      config_.address_filter = std::move(chosen.filter);
      // The failure hook is kept only along with a filter; on_component_state() calls it if the
      // connection fails.
      if (config_.address_filter) filtered_failure_ = std::move(chosen.on_failed);
    }
  }
  auto addresses = gather_addresses(config_);
  for (const auto& address : addresses) {
    NiceAddress nice_address;
    nice_address_init(&nice_address);
    if (!nice_address_set_from_string(&nice_address, address.address.c_str())) continue;
    nice_agent_add_local_address(agent_, &nice_address);
    LOG_DEBUG("[ICE] gathering on {} ({})", address.address, address.interface_name);
  }
  if (addresses.empty()) {
    // libnice would fall back to every interface; the filter left nothing.
    LOG_WARN("[ICE] no local address passes the filter; no candidates");
    // Gathering ends here with zero candidates, so the owner is told directly instead of through
    // the agent's signal.
    if (callbacks_.on_gathering_done) callbacks_.on_gathering_done();
    return;
  }
  if (!nice_agent_gather_candidates(agent_, stream_)) {
    LOG_WARN("[ICE] candidate gathering failed to start");
    if (callbacks_.on_gathering_done) callbacks_.on_gathering_done();
  }
}

std::expected<void, Error> IceTransport::set_remote_credentials(const std::string& ufrag,
                                                                const std::string& pwd) {
  // Remains false if the agent is closed or the loop refuses the work, so these cases give the
  // same error as refused credentials.
  bool ok = false;
  loop_->run_sync([&] {
    if (!agent_) return;
    ok = nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str());
  });
  if (!ok) return std::unexpected(Error{ErrorCode::invalid_sdp, "ICE credentials refused"});
  std::lock_guard lock(mu_);
  // From here on on_component_state() reports checking; without remote credentials there is
  // nothing to check against.
  remote_credentials_ = true;
  return {};
}

std::expected<void, Error> IceTransport::add_remote_candidate(std::string_view line) {
  {
    std::lock_guard lock(mu_);
    // Counted before parsing, so unparsable and skipped lines use up the allowance too. This
    // bounds the work a peer can cause with a flood of lines.
    if (remote_candidates_ >= kMaxRemoteCandidates) {
      return std::unexpected(Error{ErrorCode::invalid_candidate, "too many remote candidates"});
    }
    ++remote_candidates_;
  }
  std::string sdp(line);
  // The libnice parser expects the full attribute line, while callers may pass it with or without
  // the prefix.
  if (!sdp.starts_with("a=")) sdp = "a=" + sdp;
  std::optional<Error> error;
  loop_->run_sync([&] {
    if (!agent_) {
      error = Error{ErrorCode::closed, "ICE transport closed"};
      return;
    }
    NiceCandidate* candidate = nice_agent_parse_remote_candidate_sdp(agent_, stream_, sdp.c_str());
    if (!candidate) {
      error = Error{ErrorCode::invalid_candidate, fmt::format("unparsable candidate \"{}\"", line)};
      return;
    }
    if (candidate->transport != NICE_CANDIDATE_TRANSPORT_UDP ||
        (config_.ipv4_only && nice_address_ip_version(&candidate->addr) != 4)) {
      // Not usable under this configuration: accepted and left out, as a
      // browser does with candidates of a disabled transport.
      LOG_DEBUG("[ICE] skipping remote candidate {}", line);
      nice_candidate_free(candidate);
      return;
    }
    // Puts the candidate on the stream's single component, whatever number the line named.
    candidate->component_id = kComponent;
    GSList* list = g_slist_append(nullptr, candidate);
    int added = nice_agent_set_remote_candidates(agent_, stream_, kComponent, list);
    // The agent keeps copies of its own, so the list and the candidate in it are freed here on
    // success and failure alike.
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    // Only a negative count is an error; 0 means that nothing was added and is accepted.
    if (added < 0) {
      error = Error{ErrorCode::invalid_candidate, fmt::format("candidate refused \"{}\"", line)};
    }
  });
  if (error) return std::unexpected(*error);
  return {};
}

void IceTransport::remote_gathering_done() {
  // add_remote_candidate() finishes its work before returning, so candidates added before this
  // call have reached the agent when the end mark does.
  loop_->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->agent_) nice_agent_peer_candidate_gathering_done(self->agent_, self->stream_);
  });
}

// Only the first call does the teardown; a later one returns at once, even while the first is
// still busy.
void IceTransport::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  loop_->run_sync([&] {
    NiceAgent* agent = nullptr;
    {
      // Taking the lock exclusively waits for any send() in progress. Later sends find a null
      // agent and return closed, so the teardown below can work on the local pointer without the
      // lock.
      std::unique_lock lock(agent_mu_);
      agent = agent_;
      agent_ = nullptr;
    }
    if (!agent) return;
    // Signals and the receive callback are cut off first, so removing the stream cannot call back
    // into this object.
    g_signal_handlers_disconnect_by_data(agent, this);
    nice_agent_attach_recv(agent, stream_, kComponent, loop_->context(), nullptr, nullptr);
    nice_agent_remove_stream(agent, stream_);
    g_object_unref(agent);
  });
}

std::expected<void, Error> IceTransport::send(std::span<const std::uint8_t> datagram) {
  // Shared, so several threads can send together, while the agent cannot be released in the middle
  // of a call.
  std::shared_lock lock(agent_mu_);
  if (!agent_) return std::unexpected(Error{ErrorCode::closed, "ICE transport closed"});
  int sent = nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(datagram.size()),
                             reinterpret_cast<const gchar*>(datagram.data()));
  if (sent < 0) {
    send_failures_.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(Error{ErrorCode::not_connected, "no ICE pair to send on"});
  }
  // Relaxed order is enough, as the counters guard no other data.
  packets_sent_.fetch_add(1, std::memory_order_relaxed);
  bytes_sent_.fetch_add(datagram.size(), std::memory_order_relaxed);
  return {};
}

// Overwrites these fields instead of adding to them. Each counter is read on its own, so the
// figures may be a few packets apart while traffic flows.
void IceTransport::add_stats(TransportStats& stats) const {
  stats.packets_sent = packets_sent_.load(std::memory_order_relaxed);
  stats.bytes_sent = bytes_sent_.load(std::memory_order_relaxed);
  stats.packets_received = packets_received_.load(std::memory_order_relaxed);
  stats.bytes_received = bytes_received_.load(std::memory_order_relaxed);
  stats.send_failures = send_failures_.load(std::memory_order_relaxed);
}

// Empty until a pair has been selected; the caller gets a copy taken under the lock.
std::optional<CandidatePair> IceTransport::selected_pair() const {
  std::lock_guard lock(mu_);
  return selected_;
}

void IceTransport::on_new_candidate(NiceAgent* agent, void* candidate_ptr, void* self_ptr) {
  auto* self = static_cast<IceTransport*>(self_ptr);
  auto* candidate = static_cast<NiceCandidate*>(candidate_ptr);
  if (candidate->component_id != kComponent) return;
  auto info = describe(agent, candidate);
  LOG_DEBUG("[ICE] local candidate {}", info.candidate);
  if (self->callbacks_.on_candidate && !info.candidate.empty()) self->callbacks_.on_candidate(info.candidate);
}

void IceTransport::on_gathering_done_cb(NiceAgent*, unsigned, void* self_ptr) {
  auto* self = static_cast<IceTransport*>(self_ptr);
  if (self->callbacks_.on_gathering_done) self->callbacks_.on_gathering_done();
}

// Translates libnice component states into connection states. The decision is made under mu_, and
// the hooks, callbacks and the first liveness check follow once it is released.
void IceTransport::on_component_state(NiceAgent*, unsigned, unsigned component, unsigned state,
                                      void* self_ptr) {
  auto* self = static_cast<IceTransport*>(self_ptr);
  if (component != kComponent) return;
  std::optional<IceConnectionState> mapped;
  bool watch = false;
  {
    std::lock_guard lock(self->mu_);
    self->agent_connected_ = state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY;
    if (self->agent_connected_) {
      self->quiet_ = false;
      // Silence is measured from this moment, so time spent before connecting does not count
      // toward the limits.
      self->heard_at_ = std::chrono::steady_clock::now();
      // The exchange lets the watch start once only, although connected and ready both arrive
      // here. It is evaluated only if a limit is configured, so without one watching_ stays false.
      watch = (self->config_.disconnected_after || self->config_.quiet_limit) && !std::exchange(self->watching_, true);
    }
    switch (state) {
      case NICE_COMPONENT_STATE_GATHERING:
      case NICE_COMPONENT_STATE_CONNECTING:
        // The agent passes through these states while gathering, possibly before an answer has
        // come; nothing is reported then.
        if (self->remote_credentials_) mapped = IceConnectionState::checking;
        break;
      case NICE_COMPONENT_STATE_CONNECTED:
      case NICE_COMPONENT_STATE_READY:
        self->was_connected_ = true;
        mapped = IceConnectionState::connected;
        break;
      case NICE_COMPONENT_STATE_FAILED:
        mapped = IceConnectionState::failed;
        break;
      case NICE_COMPONENT_STATE_DISCONNECTED:
        // A component that never connected has no connection to lose, so the state is dropped.
        if (self->was_connected_) mapped = IceConnectionState::disconnected;
        break;
      default:
        break;
    }
  }
  LOG_DEBUG("[ICE] component state {}", nice_component_state_to_string(static_cast<NiceComponentState>(state)));
  if (mapped == IceConnectionState::failed && self->filtered_failure_) {
    // Emptied before the call, so the hook runs once at most, and ahead of the failed report.
    std::exchange(self->filtered_failure_, nullptr)();
  }
  if (mapped && self->callbacks_.on_state) self->callbacks_.on_state(*mapped);
  if (watch) self->watch_liveness();
}

// The agent notices a dead path only when its consent expires, about 10 s
// after the last answer, and then fails it for good; the packets that stop
// coming tell it sooner, and their return that the same path carries again.
void IceTransport::watch_liveness() {
  // Each call compares the packet counter with the last one seen, once per 200 ms. With
  // disconnected_after at 1000 ms, a packet arriving just after tick 0 is noticed at tick 200,
  // which sets heard_at_; the silence is then reported at tick 1200.
  const auto now = std::chrono::steady_clock::now();
  const auto heard = packets_received_.load(std::memory_order_relaxed);
  std::optional<IceConnectionState> report;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // After the failed report the timer armed below fires once more, and this return ends the
    // chain.
    if (expired_) return;
    if (heard != heard_packets_) {
      heard_packets_ = heard;
      heard_at_ = now;
      // Only a change back from quiet is reported; ordinary traffic just moves heard_at_ forward.
      if (std::exchange(quiet_, false) && agent_connected_) report = IceConnectionState::connected;
    } else if (agent_connected_ && config_.quiet_limit && now - heard_at_ >= *config_.quiet_limit) {
      expired_ = true;
      report = IceConnectionState::failed;
    } else if (agent_connected_ && !quiet_ && config_.disconnected_after &&
               now - heard_at_ >= *config_.disconnected_after) {
      quiet_ = true;
      report = IceConnectionState::disconnected;
    }
  }
  // Timers fire once, so each round arms the next. The weak pointer lets the chain end by itself
  // when the transport is gone.
  loop_->add_timeout(std::chrono::milliseconds(200), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->watch_liveness();
  });
  if (!report) return;
  if (*report == IceConnectionState::failed) {
    LOG_INFO("[ICE] nothing received for {} ms: failed", config_.quiet_limit->count());
  } else if (*report == IceConnectionState::disconnected) {
    LOG_INFO("[ICE] nothing received for {} ms: disconnected", config_.disconnected_after->count());
  } else {
    LOG_INFO("[ICE] packets arrive again: connected");
  }
  if (callbacks_.on_state) callbacks_.on_state(*report);
}

// Can run again when the agent moves to a better pair. The latest pair replaces the stored one,
// and the buffers are enlarged anew because the socket may be a different one.
void IceTransport::on_selected_pair(NiceAgent* agent, unsigned, unsigned component, void* local,
                                    void* remote, void* self_ptr) {
  auto* self = static_cast<IceTransport*>(self_ptr);
  if (component != kComponent) return;
  CandidatePair pair{describe(agent, static_cast<NiceCandidate*>(local)),
                     describe(agent, static_cast<NiceCandidate*>(remote))};
  LOG_INFO("[ICE] selected pair {}:{} ({}) <-> {}:{} ({})", pair.local.address, pair.local.port,
           pair.local.type, pair.remote.address, pair.remote.port, pair.remote.type);
  enlarge_buffers(agent, self->stream_);
  // Read on the ICE thread, which is in the namespace of the agent's sockets.
  const bool same_host = same_host_pair(pair, host_addresses());
  {
    std::lock_guard lock(self->mu_);
    self->selected_ = std::move(pair);
  }
  if (self->callbacks_.on_selected_pair) self->callbacks_.on_selected_pair(same_host);
}

void IceTransport::on_recv(NiceAgent*, unsigned, unsigned component, unsigned len, char* buf,
                           void* self_ptr) {
  auto* self = static_cast<IceTransport*>(self_ptr);
  if (component != kComponent) return;
  // Counted before the callback test, so the liveness watch sees traffic even when nobody takes
  // the packets.
  self->packets_received_.fetch_add(1, std::memory_order_relaxed);
  self->bytes_received_.fetch_add(len, std::memory_order_relaxed);
  if (!self->callbacks_.on_packet) return;
  // The span points into libnice's buffer and is good for this call only; a receiver that keeps
  // the data has to copy it.
  self->callbacks_.on_packet({reinterpret_cast<const std::uint8_t*>(buf), len});
}

}  // namespace talvenor::webrtc::detail

namespace talvenor::webrtc {

// Affects transports that start gathering afterwards; those that already did keep the filter they
// chose. An empty source removes the default.
void set_default_gathering_filter(GatheringFilterSource source) {
  std::lock_guard lock(detail::g_default_filter_mu);
  detail::g_default_filter = std::move(source);
}

}  // namespace talvenor::webrtc
