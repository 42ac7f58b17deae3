#include "power/power.h"

#include "base/owner.h"
#include "power/state_parts.h"

#include <mutex>
#include <utility>

namespace talvenor::power {

std::shared_ptr<State::Parts> state_parts() { return base::installed_or_fresh<State::Parts>(); }

namespace {

using Mark = State::Parts::Mark;

std::shared_ptr<SystemQueries> queries(State::Parts& s) {
  std::lock_guard lock(s.queries_mutex);
  if (!s.queries) s.queries = linux_queries();
  return s.queries;
}

std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

std::shared_ptr<SystemQueries> install_queries(std::shared_ptr<SystemQueries> replacement) {
  auto held = state_parts();
  std::lock_guard lock(held->queries_mutex);
  held->mark.reset();
  return std::exchange(held->queries, std::move(replacement));
}

void mark_sleep_clocks() {
  auto held = state_parts();
  auto q = queries(*held);
  // Monotonic first: a machine that does not sleep then never looks as if
  // it had (see slept_since_mark).
  Mark mark;
  mark.monotonic = q->monotonic_ns();
  mark.continuous = q->continuous_ns();
  std::lock_guard lock(held->queries_mutex);
  held->mark = mark;
}

bool slept_since_mark() {
  auto held = state_parts();
  auto q = queries(*held);
  std::optional<Mark> mark;
  {
    std::lock_guard lock(held->queries_mutex);
    mark = held->mark;
  }
  if (!mark) return true;
  const std::uint64_t continuous = q->continuous_ns();
  const std::uint64_t monotonic = q->monotonic_ns();
  return elapsed(monotonic, mark->monotonic) < elapsed(continuous, mark->continuous);
}

Awake system_fully_awake() { return queries(*state_parts())->fully_awake(); }

bool reachable_while_asleep() { return queries(*state_parts())->wake_on_lan(); }

}  // namespace talvenor::power

template class talvenor::base::Owner<talvenor::power::Parts>;
