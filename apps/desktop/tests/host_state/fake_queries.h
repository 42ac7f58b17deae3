// Power queries with values the test sets, installed for one test.
#pragma once

#include <atomic>
#include <memory>

#include "power/power.h"

namespace talvenor::desktop::power::testing {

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

class ScopedFakeQueries {
 public:
  ScopedFakeQueries() : fake(std::make_shared<FakeQueries>()), previous_(install_queries(fake)) {}
  ~ScopedFakeQueries() { install_queries(previous_); }
  FakeQueries* operator->() const { return fake.get(); }

  std::shared_ptr<FakeQueries> fake;

 private:
  std::shared_ptr<SystemQueries> previous_;
};

}  // namespace talvenor::desktop::power::testing
