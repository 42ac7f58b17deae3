// The host's power life tied to its sessions: while any session lives the
// display is kept from sleeping, and before the system sleeps everyone
// connected hears of it and gets a moment to answer.
#pragma once

#include "power/state.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace talvenor::power {

// What keeps the display awake. create gives a non-zero id or the failure
// code; release takes an id that create gave.
class DisplayAssertions {
 public:
  virtual ~DisplayAssertions() = default;
  virtual std::expected<std::uint32_t, int> create() = 0;
  virtual void release(std::uint32_t id) = 0;
  // The log text of a failed create.
  virtual std::string failure_text(int code) const;
};

// The X screen saver suspended and DPMS held off on the display named by
// `display_name` (DISPLAY when empty), through a connection of its own that
// is opened on first use.
std::shared_ptr<DisplayAssertions> x11_display_assertions(std::string display_name = {});

// In a Wayland session, where a client cannot suspend the screen saver: an
// idle inhibitor from the desktop portal's Inhibit, else from
// org.freedesktop.ScreenSaver, on the session bus (or the bus at
// `bus_address`). create fails when neither answers.
std::shared_ptr<DisplayAssertions> idle_inhibit_display_assertions(std::optional<std::string> bus_address = {});

// Installs the assertions in the power::State in use (until then the
// session's own: the idle inhibitor in a Wayland session, else the X ones); returns the previous ones. Guards alive at the time keep the id
// they made.
std::shared_ptr<DisplayAssertions> install_display_assertions(std::shared_ptr<DisplayAssertions> assertions);

// One per live session; the first creates the display assertion, dropping
// the last releases it. A guard counts in the power::State it was acquired
// from, which it keeps until it drops.
class SleepGuard {
 public:
  static SleepGuard acquire();
  SleepGuard(SleepGuard&& other) noexcept = default;
  SleepGuard& operator=(SleepGuard&& other) noexcept;
  SleepGuard(const SleepGuard&) = delete;
  SleepGuard& operator=(const SleepGuard&) = delete;
  ~SleepGuard();

 private:
  explicit SleepGuard(std::shared_ptr<State::Parts> parts) : parts_(std::move(parts)) {}
  void drop();
  std::shared_ptr<State::Parts> parts_;  // none once moved from or dropped
};

// Of the power::State in use.
std::uint32_t active_guards();
std::uint32_t assertion_id();

// What happens around a system sleep. will_sleep runs on a short thread of
// its own while the system waits (bounded by the watcher); did_wake runs on
// the watcher's thread.
struct SleepHandlers {
  std::function<void()> will_sleep;
  std::function<void()> did_wake;
};

// Holds a logind "sleep" inhibitor in delay mode and follows PrepareForSleep
// on the system bus (or the bus at `bus_address`). Before a sleep it runs
// will_sleep, waits for it at most `wait_ms`, then lets the inhibitor go so
// the system may sleep; after the wake it takes a new inhibitor.
class SleepWatcher {
 public:
  // None, with a warning, when the bus cannot be reached.
  static std::unique_ptr<SleepWatcher> start(std::optional<std::string> bus_address, SleepHandlers handlers,
                                             int wait_ms = 1500);
  ~SleepWatcher();
  SleepWatcher(const SleepWatcher&) = delete;
  SleepWatcher& operator=(const SleepWatcher&) = delete;

  struct Impl;

 private:
  explicit SleepWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvenor::power
