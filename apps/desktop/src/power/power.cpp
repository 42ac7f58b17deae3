#include "power/power.h"

#include <mutex>
#include <utility>

namespace talvenor::desktop::power {
namespace {

struct Mark {
  std::uint64_t monotonic = 0;
  std::uint64_t continuous = 0;
};

struct Service {
  std::mutex mutex;
  std::shared_ptr<SystemQueries> queries;
  std::optional<Mark> mark;
};

Service& service() {
  static Service s;
  return s;
}

std::shared_ptr<SystemQueries> queries() {
  auto& s = service();
  std::lock_guard lock(s.mutex);
  if (!s.queries) s.queries = linux_queries();
  return s.queries;
}

std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

std::shared_ptr<SystemQueries> install_queries(std::shared_ptr<SystemQueries> replacement) {
  auto& s = service();
  std::lock_guard lock(s.mutex);
  s.mark.reset();
  return std::exchange(s.queries, std::move(replacement));
}

void mark_sleep_clocks() {
  auto q = queries();
  // Monotonic first: a machine that does not sleep then never looks as if
  // it had (see slept_since_mark).
  Mark mark;
  mark.monotonic = q->monotonic_ns();
  mark.continuous = q->continuous_ns();
  auto& s = service();
  std::lock_guard lock(s.mutex);
  s.mark = mark;
}

bool slept_since_mark() {
  auto q = queries();
  std::optional<Mark> mark;
  {
    auto& s = service();
    std::lock_guard lock(s.mutex);
    mark = s.mark;
  }
  if (!mark) return true;
  const std::uint64_t continuous = q->continuous_ns();
  const std::uint64_t monotonic = q->monotonic_ns();
  return elapsed(monotonic, mark->monotonic) < elapsed(continuous, mark->continuous);
}

Awake system_fully_awake() { return queries()->fully_awake(); }

bool reachable_while_asleep() { return queries()->wake_on_lan(); }

}  // namespace talvenor::desktop::power
