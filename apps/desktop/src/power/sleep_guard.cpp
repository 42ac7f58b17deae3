// Display-sleep guards: a count of live sessions and the one assertion that
// exists while the count is above zero.
#include "power/sleep.h"

#include "capture/portal_session.h"
#include "capture/x11_errors.h"
#include "power/state_parts.h"
#include "talvenor/log/log.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include <atomic>
#include <fmt/format.h>
#include <mutex>

TLOG_TARGET("talvenor_desktop::power");

namespace talvenor::power {
namespace {

// Error codes of create, for the log line.
constexpr int kNoDisplay = 1;
constexpr int kNoExtension = 2;

class X11Assertions final : public DisplayAssertions {
 public:
  explicit X11Assertions(std::string display_name) : display_name_(std::move(display_name)) {}
  ~X11Assertions() override {
    std::lock_guard lock(mutex_);
    if (!display_) return;
    capture::x11::unwatch_errors(display_);
    XCloseDisplay(display_);
  }

  std::expected<std::uint32_t, int> create() override {
    std::lock_guard lock(mutex_);
    if (!display_) {
      display_ = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
      if (!display_) return std::unexpected(kNoDisplay);
      capture::x11::watch_errors(display_);
    }
    int event = 0, error = 0;
    const bool saver = XScreenSaverQueryExtension(display_, &event, &error) != 0;
    const bool dpms = DPMSQueryExtension(display_, &event, &error) != 0 && DPMSCapable(display_) != 0;
    if (!saver && !dpms) return std::unexpected(kNoExtension);
    if (saver) XScreenSaverSuspend(display_, True);
    dpms_was_on_ = false;
    if (dpms) {
      CARD16 level = 0;
      BOOL on = False;
      if (DPMSInfo(display_, &level, &on) && on) {
        dpms_was_on_ = true;
        DPMSDisable(display_);
        // Wakes a display that is already blanked.
        DPMSForceLevel(display_, DPMSModeOn);
      }
    }
    suspended_ = saver;
    capture::x11::take_error(display_);
    if (++next_id_ == 0) ++next_id_;
    return next_id_;
  }

  void release(std::uint32_t) override {
    std::lock_guard lock(mutex_);
    if (!display_) return;
    if (suspended_) XScreenSaverSuspend(display_, False);
    if (dpms_was_on_) DPMSEnable(display_);
    suspended_ = dpms_was_on_ = false;
    capture::x11::take_error(display_);
  }

 private:
  std::string display_name_;
  std::mutex mutex_;
  Display* display_ = nullptr;
  bool suspended_ = false;
  bool dpms_was_on_ = false;
  std::uint32_t next_id_ = 0;
};

std::shared_ptr<DisplayAssertions> assertions(State::Parts& s) {
  std::lock_guard lock(s.assertions_mutex);
  if (!s.assertions) {
    s.assertions = capture::portal::wayland_session() ? idle_inhibit_display_assertions() : x11_display_assertions();
  }
  return s.assertions;
}

}  // namespace

std::string DisplayAssertions::failure_text(int code) const {
  return fmt::format("XScreenSaverSuspend basarisiz: ret={}", code);
}

std::shared_ptr<DisplayAssertions> x11_display_assertions(std::string display_name) {
  return std::make_shared<X11Assertions>(std::move(display_name));
}

std::shared_ptr<DisplayAssertions> install_display_assertions(std::shared_ptr<DisplayAssertions> replacement) {
  auto held = state_parts();
  std::lock_guard lock(held->assertions_mutex);
  return std::exchange(held->assertions, std::move(replacement));
}

SleepGuard SleepGuard::acquire() {
  SleepGuard guard(state_parts());
  State::Parts& s = *guard.parts_;
  const std::uint32_t before = s.active_guards.fetch_add(1);
  if (before != 0) {
    LOG_DEBUG("[Power] sleep guard: aktif (oturum sayisi: {})", before + 1);
    return guard;
  }
  const auto held = assertions(s);
  const auto id = held->create();
  if (id && *id != 0) {
    s.assertion_id.store(*id);
    LOG_INFO("[Power] display sleep assertion aktif (id={})", *id);
  } else {
    LOG_WARN("[Power] {}", held->failure_text(id ? 0 : id.error()));
  }
  LOG_INFO("[Power] sleep guard: aktif (ilk oturum)");
  return guard;
}

SleepGuard& SleepGuard::operator=(SleepGuard&& other) noexcept {
  if (this != &other) {
    if (parts_) drop();
    parts_ = std::move(other.parts_);
  }
  return *this;
}

SleepGuard::~SleepGuard() {
  if (parts_) drop();
}

void SleepGuard::drop() {
  const auto held = std::move(parts_);
  State::Parts& s = *held;
  const std::uint32_t before = s.active_guards.fetch_sub(1);
  if (before != 1) {
    LOG_DEBUG("[Power] sleep guard: aktif (oturum sayisi: {})", before - 1);
    return;
  }
  if (const std::uint32_t old = s.assertion_id.exchange(0); old != 0) {
    assertions(s)->release(old);
    LOG_INFO("[Power] display sleep assertion release (id={})", old);
  }
  LOG_INFO("[Power] sleep guard: kapali (oturum kalmadi)");
}

std::uint32_t active_guards() { return state_parts()->active_guards.load(); }
std::uint32_t assertion_id() { return state_parts()->assertion_id.load(); }

}  // namespace talvenor::power
