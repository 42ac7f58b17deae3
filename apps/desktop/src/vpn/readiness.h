// Whether the tunnel can be used on this device, as the tunnel feature
// judges it. The feature installs its check when it is present; until then
// the tunnel counts as not installed.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace talvenor::vpn::readiness {

// None when the tunnel may be used, else a problem code such as
// "vpn_not_installed", "vpn_helper_outdated", "vpn_helper_busy" or
// "vpn_helper_broken". It may block: callers run it on the blocking pool.
using LocalReason = std::function<std::optional<std::string>()>;

namespace detail {
struct Cell {
  std::mutex mutex;
  LocalReason check;
};
inline Cell& cell() {
  static Cell c;
  return c;
}
}  // namespace detail

inline void install(LocalReason check) {
  std::lock_guard lock(detail::cell().mutex);
  detail::cell().check = std::move(check);
}

inline bool installed() {
  std::lock_guard lock(detail::cell().mutex);
  return static_cast<bool>(detail::cell().check);
}

// The installed check's answer; "vpn_not_installed" while none is installed.
inline std::optional<std::string> local_reason() {
  LocalReason check;
  {
    std::lock_guard lock(detail::cell().mutex);
    check = detail::cell().check;
  }
  if (!check) return std::string("vpn_not_installed");
  return check();
}

}  // namespace talvenor::vpn::readiness
