// The host's side of a system sleep, run by the sleep watcher's handler.
#include "host_state/host_state.h"

#include "talvenor/log/log.h"

// The line keeps the target it had while the power module ran this step.
TLOG_TARGET("talvenor_desktop::power");

namespace talvenor::host_state {

using namespace std::chrono_literals;

void on_system_will_sleep(const std::function<void(std::string_view reason)>& stop_streams) {
  LOG_INFO("[Power] sistem uykuya giriyor - durum haberi + viewer'lara host_sleep");
  const rt::TimePoint deadline = rt::SteadyClock::now() + 1500ms;
  const Announce token = begin_sleep();
  if (stop_streams) stop_streams("host_sleep");
  wait_sleep_until(token, deadline);
}

}  // namespace talvenor::host_state
