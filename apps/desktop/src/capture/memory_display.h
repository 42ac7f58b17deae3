// Displays and a pointer held in memory: the backend for tests and for hosts
// without a windowing system.
#pragma once

#include "capture/display.h"

#include <mutex>

namespace talvenor::capture {

class MemoryDisplays final : public DisplayBackend {
 public:
  MemoryDisplays() = default;
  MemoryDisplays(std::vector<DisplayEntry> list, std::uint32_t main) : list_(std::move(list)), main_(main) {}

  std::vector<DisplayEntry> displays() const override {
    std::lock_guard lock(mutex_);
    return list_;
  }
  std::uint32_t main_display() const override {
    std::lock_guard lock(mutex_);
    return main_;
  }
  std::pair<double, double> pointer() const override {
    std::lock_guard lock(mutex_);
    return pointer_;
  }
  void warp_pointer(double x, double y) override {
    std::lock_guard lock(mutex_);
    pointer_ = {x, y};
    ++warps_;
  }

  void set_displays(std::vector<DisplayEntry> list, std::uint32_t main) {
    std::lock_guard lock(mutex_);
    list_ = std::move(list);
    main_ = main;
  }
  // Moves the pointer as the user would (not counted as a warp).
  void move_pointer(double x, double y) {
    std::lock_guard lock(mutex_);
    pointer_ = {x, y};
  }
  std::size_t warps() const {
    std::lock_guard lock(mutex_);
    return warps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DisplayEntry> list_;
  std::uint32_t main_ = 0;
  std::pair<double, double> pointer_{0, 0};
  std::size_t warps_ = 0;
};

}  // namespace talvenor::capture
