/*
 * Looks up server host names without blocking on the resolver, through glibc's getaddrinfo_a, and
 * keeps the answers in one process-wide table. Each pair of host and ipv4_only has its own entry,
 * guarded by the table's single mutex. Nothing is told when a lookup completes: settle() polls it
 * and moves the result into the entry, so resolve() and prefetch() both call it before judging
 * whether the entry is fresh. prefetch() only starts lookups, while resolve() may also wait for
 * one.
 */
#include "server_names.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "talvenor/log/log.h"

TLOG_TARGET("talvenor_webrtc::ice");

namespace talvenor::webrtc::detail {

namespace {

using Clock = std::chrono::steady_clock;

// One asynchronous lookup; glibc's resolver threads own the request until it
// completes, so it lives as long as the table that points at it.
struct Lookup {
  // The lookup's own copy, since the request outlives the call whose string it came from.
  std::string host;
  addrinfo hints{};
  gaicb request{};
};

// `running` and `address` can both be set: the old address stays usable while a refresh is under
// way.
struct Entry {
  std::unique_ptr<Lookup> running;
  std::optional<std::string> address;
  bool answered = false;
  Clock::time_point answered_at{};
};

// Keeps the resolver's order and takes the first IPv4 or IPv6 entry. A list with neither gives
// nullopt, which settle() records as a failure.
std::optional<std::string> first_address(const addrinfo* list) {
  char text[INET6_ADDRSTRLEN] = {};
  for (const addrinfo* it = list; it; it = it->ai_next) {
    if (it->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr, text, sizeof text);
      return std::string(text);
    }
    if (it->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(it->ai_addr)->sin6_addr, text, sizeof text);
      return std::string(text);
    }
  }
  return std::nullopt;
}

class Table {
 public:
  std::optional<std::string> resolve(const std::string& host, bool ipv4_only, const ServerNameTimes& times) {
    std::unique_lock lock(mu_);
    Entry& e = entries_[{host, ipv4_only}];
    settle(e, host);
    if (fresh(e, times)) return e.address;
    // An expired failure is not stale in this sense: it has no old address to hand out, so the
    // caller waits for the new lookup.
    const bool stale = e.answered && e.address;
    if (!e.running) start(e, host, ipv4_only);
    // With nothing running, start() has just failed and cleared the address, so this returns
    // nullopt.
    if (!e.running || stale) return e.address;
    // Waited on without the lock: gai_suspend wakes on completion.
    gaicb* request = &e.running->request;
    lock.unlock();
    // Fixed before the loop, so an early wake of gai_suspend does not lengthen the wait.
    const auto deadline = Clock::now() + times.wait;
    for (;;) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero() || gai_error(request) != EAI_INPROGRESS) break;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // A wait of 1500 ms becomes 1 s and 500'000'000 ns, as tv_nsec must stay below one second.
      const timespec span{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      const gaicb* list[] = {request};
      (void)gai_suspend(list, 1, &span);
    }
    lock.lock();
    Entry& again = entries_[{host, ipv4_only}];
    settle(again, host);
    // An expired failure still counts as answered, so a timeout then returns its empty address
    // here. The warning below is for names that never had an answer.
    if (again.answered) return again.address;
    LOG_WARN("[ICE] the lookup of {} is still running after {} ms; this session goes without it", host,
             times.wait.count());
    return std::nullopt;
  }

  void prefetch(const std::string& host, bool ipv4_only, const ServerNameTimes& times) {
    std::lock_guard lock(mu_);
    Entry& e = entries_[{host, ipv4_only}];
    settle(e, host);
    if (!e.running && !fresh(e, times)) start(e, host, ipv4_only);
  }

 private:
  // With the default times, an address taken in 400 s ago is fresh, but a failure 31 s old is not.
  static bool fresh(const Entry& e, const ServerNameTimes& times) {
    if (!e.answered) return false;
    const auto keep = e.address ? std::chrono::duration_cast<Clock::duration>(times.keep_found)
                                : std::chrono::duration_cast<Clock::duration>(times.keep_failed);
    return Clock::now() - e.answered_at < keep;
  }

  static void start(Entry& e, const std::string& host, bool ipv4_only) {
    auto lookup = std::make_unique<Lookup>();
    lookup->host = host;
    lookup->hints.ai_family = ipv4_only ? AF_INET : AF_UNSPEC;
    // One socket type keeps getaddrinfo from listing each address once per type.
    lookup->hints.ai_socktype = SOCK_DGRAM;
    // Both pointers lead into the heap object itself, so moving the unique_ptr into the entry
    // leaves them valid.
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* list[] = {&lookup->request};
    if (const int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
      LOG_WARN("[ICE] cannot start the lookup of {}: {}", host, gai_strerror(rc));
      // Recorded as a failed answer, so the name is not tried again until keep_failed has passed.
      e.answered = true;
      e.address.reset();
      e.answered_at = Clock::now();
      return;
    }
    e.running = std::move(lookup);
  }

  // Takes a finished lookup's answer into the entry. A running lookup is
  // only dropped once done: glibc writes into it until then.
  static void settle(Entry& e, const std::string& host) {
    if (!e.running) return;
    const int rc = gai_error(&e.running->request);
    if (rc == EAI_INPROGRESS) return;
    addrinfo* result = e.running->request.ar_result;
    e.address = rc == 0 ? first_address(result) : std::nullopt;
    // The list belongs to the caller once the lookup is done; first_address() has already copied
    // the text out.
    if (result) freeaddrinfo(result);
    if (!e.address) LOG_WARN("[ICE] cannot resolve ICE server {}", host);
    e.answered = true;
    e.answered_at = Clock::now();
    e.running.reset();
  }

  std::mutex mu_;
  std::map<std::pair<std::string, bool>, Entry> entries_;
};

// Process-wide on purpose: the answers serve every peer connection, and the
// table is never destroyed because glibc may still write into a lookup
// that outlived its caller when the process exits.
Table& table() {
  static auto* t = new Table;
  return *t;
}

}  // namespace

void prefetch_server_name(const std::string& host, bool ipv4_only, const ServerNameTimes& times) {
  table().prefetch(host, ipv4_only, times);
}

std::optional<std::string> resolve_server_name(const std::string& host, bool ipv4_only, const ServerNameTimes& times) {
  return table().resolve(host, ipv4_only, times);
}

}  // namespace talvenor::webrtc::detail
