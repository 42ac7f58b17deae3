// The instance of a module's state that the module's free functions reach:
// its owner (the program's state, or a test) holds it and installs it for
// its own lifetime. The newest installation that still lives is the one in
// use; installations end in the reverse order of their making, and each
// outlives every caller that reaches it.
#pragma once

#include <atomic>

namespace talvenor::base {

template <class T>
class Installed {
 public:
  explicit Installed(T& value) : self_(&value), previous_(slot_.exchange(&value, std::memory_order_acq_rel)) {}
  ~Installed() {
    T* self = self_;
    slot_.compare_exchange_strong(self, previous_, std::memory_order_acq_rel);
  }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

  // None before the first installation and after the last one ended.
  static T* current() { return slot_.load(std::memory_order_acquire); }

 private:
  T* self_;
  T* previous_;
  inline static std::atomic<T*> slot_{nullptr};
};

}  // namespace talvenor::base
