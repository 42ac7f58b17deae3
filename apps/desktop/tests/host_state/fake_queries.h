// Power queries with values the test sets, installed for one test.
#pragma once

#include <atomic>
#include <memory>

#include "power/power.h"
#include "power/state.h"

namespace talvenor::power::testing {

class FakeQueries final : public SystemQueries {
 public:
  std::atomic<std::uint64_t> monotonic{1'000};
  std::atomic<std::uint64_t> continuous{5'000};
  std::atomic<Awake> awake{Awake::unknown};
  std::atomic<bool> wol{false};

  std::uint64_t monotonic_ns() override { return monotonic.load(); }
  std::uint64_t continuous_ns() override { return continuous.load(); }
  Awake fully_awake() override { return awake.load(); }
  bool wake_on_lan() override { return wol.load(); }

  // Time passing while the machine runs, or while it is suspended.
  void run_for(std::uint64_t ns) {
    monotonic += ns;
    continuous += ns;
  }
  void suspend_for(std::uint64_t ns) { continuous += ns; }
};

// A power state of its own, for the scope, holding fake queries.
class ScopedFakeQueries {
 public:
  ScopedFakeQueries() : fake(std::make_shared<FakeQueries>()) { install_queries(fake); }
  FakeQueries* operator->() const { return fake.get(); }

  std::shared_ptr<FakeQueries> fake;

 private:
  State state_;
};

}  // namespace talvenor::power::testing
