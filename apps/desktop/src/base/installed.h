// The instance of a module's state that the module's free functions reach:
// its owner (the program's state, or a test) holds it and installs it for
// its own lifetime. The newest installation that still lives is the one in
// use; installations end in the reverse order of their making, and each
// outlives every caller that reaches it.
#pragma once

#include <atomic>
#include <memory>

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

// A folder's process state: the owner of its parts, which makes them and
// installs them for its own lifetime. A folder's header declares
//   struct Parts;
//   using State = base::Owner<Parts>;
// and the one file that completes `Parts` includes "base/owner.h" and
// instantiates the owner there, outside the folder's namespace:
//   template class talvenor::base::Owner<talvenor::audio::Parts>;
// so the program and the tests hold a State without seeing its parts.
template <class P>
class Owner {
 public:
  using Parts = P;

  Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

 private:
  std::shared_ptr<Parts> parts_;
  Installed<Parts> installed_;
};

// The parts in use, or fresh ones that keep nothing. `Parts` derives from
// std::enable_shared_from_this.
template <class Parts>
std::shared_ptr<Parts> installed_or_fresh() {
  if (Parts* p = Installed<Parts>::current()) {
    if (auto owned = p->weak_from_this().lock()) return owned;
  }
  return std::make_shared<Parts>();
}

}  // namespace talvenor::base
