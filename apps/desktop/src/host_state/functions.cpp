// The process-wide coordinator and what its callers use of it.
#include "host_state/host_state.h"

#include <atomic>

#include "power/wake.h"
#include "talvenor/json/write.h"
#include "talvenor/log/log.h"

TLOG_TARGET("talvenor_desktop::host_state");

namespace talvenor::host_state {
namespace {

std::atomic<std::uint64_t> g_next_session{1};

// A deadline already passed gives zero rather than a negative timeout. With 1.2 ms left the result
// is 2 ms.
std::chrono::milliseconds until(rt::TimePoint deadline) {
  const auto left = deadline - rt::SteadyClock::now();
  if (left <= rt::Duration::zero()) return std::chrono::milliseconds::zero();
  // Rounded up: a deadline is never cut short.
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

nlohmann::json viewer_message(const Announce& a) {
  nlohmann::json m;
  // Asked when the message is built, and left out for the other states.
  if (a.state == PowerState::sleeping) m["reachable"] = power::reachable_while_asleep();
  m["seq"] = a.seq;
  m["state"] = wire_name(a.state);
  m["type"] = "hostState";
  return m;
}

}  // namespace

// The static local is created once, even when several threads call first, and the reference stays
// valid until the process's statics are destroyed.
const std::shared_ptr<Core>& core() {
  static const std::shared_ptr<Core> instance = Core::create();
  return instance;
}

// The atomic counter gives two sessions of one device different names, so they subscribe and
// acknowledge separately: "session:abc:1", then "session:abc:2".
std::string session_id(std::string_view device_id) {
  const std::uint64_t n = g_next_session.fetch_add(1);
  return fmt::format("session:{}:{}", device_id, n);
}

void ack_client(std::string_view device_id, std::uint64_t seq) { core()->ack_client(device_id, seq); }

// Counts only if the signaling connection subscribed under this very name, as the core ignores
// unknown ones.
void ack_signaling(std::uint64_t seq) { core()->ack("signaling", seq); }

Announce begin_sleep() {
  // Must come before the announcement: once the state is sleeping, on_activity may ask at once how
  // long ago this mark was set and whether the machine slept since.
  power::mark_sleep_clocks();
  const Announce a = core()->on_will_sleep();
  LOG_INFO("[HostDurum] uykuda yerel agdan ulasilir: {}", power::reachable_while_asleep());
  return a;
}

// Waits in sleep mode, so subscribers that must close first also hold it up. It awaits the given
// announcement's number, and later acknowledgements count too.
WaitStats wait_sleep_until(const Announce& announce, rt::TimePoint deadline) {
  const WaitStats s = core()->wait(announce.seq, until(deadline), true);
  LOG_INFO("[HostDurum] uyku haberi {} (sira {}): {} alici, {} aldim, {} izleyici kapanmadi, {} ms",
           wire_name(announce.state), announce.seq, s.subscribers, s.acked, s.unclosed, s.waited_ms);
  return s;
}

// Waits for acknowledgements alone, which is why the log line leaves out the unclosed count.
WaitStats wait_acks_until(const Announce& announce, rt::TimePoint deadline, std::string_view label) {
  const WaitStats s = core()->wait(announce.seq, until(deadline), false);
  LOG_INFO("[HostDurum] {} haberi {} (sira {}): {} alici, {} aldim, {} ms", label, wire_name(announce.state),
           announce.seq, s.subscribers, s.acked, s.waited_ms);
  return s;
}

Announce on_activity() {
  const Announce before = core()->current();
  // Only a sleeping host needs to know whether the machine really slept.
  const bool slept = before.state == PowerState::sleeping ? power::slept_since_mark() : true;
  const Announce after = core()->on_activity(slept);
  // Each change raises the sequence number, so comparing numbers shows whether there is anything
  // to log.
  if (after.seq != before.seq) {
    LOG_INFO("[HostDurum] uyaniklik belirtisi -> {} (sira {})", wire_name(after.state), after.seq);
  }
  return after;
}

void on_did_wake() {
  const Announce a = core()->on_did_wake();
  LOG_INFO("[HostDurum] sistem uyandi -> {} (sira {})", wire_name(a.state), a.seq);
}

// Both power questions are answered before the core is called, and the core decides from them
// whether the state changes. The earlier number serves only to keep the log quiet when nothing
// moved.
Announce refresh_from_system() {
  const std::uint64_t before = core()->current().seq;
  const power::Awake awake = power::system_fully_awake();
  const bool slept = power::slept_since_mark();
  const Announce after = core()->apply_query(awake, slept);
  if (after.seq != before) {
    LOG_INFO("[HostDurum] sistem sorgusu -> {} (sira {})", wire_name(after.state), after.seq);
  }
  return after;
}

std::string message_with(const Announce& announce, bool initial) {
  nlohmann::json m = viewer_message(announce);
  // Written only when true; viewers otherwise get no such key.
  if (initial) m["initial"] = true;
  return json::write_compact(m);
}

// Builds on the viewer message and adds the wake description, nested under "info".
std::string message_for_signaling(const Announce& announce) {
  nlohmann::json m = viewer_message(announce);
  nlohmann::json info;
  info["wake"] = power::wake::current().wire_json();
  m["info"] = std::move(info);
  return json::write_compact(m);
}

}  // namespace talvenor::host_state
