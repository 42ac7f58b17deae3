// Keeps the long-lived pages alive: a page whose web content stopped answering
// "ui:ping" is reloaded after three missed checks in a row.
#pragma once

#include "talvenor/rt/clock.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor::webview {
class App;
}

namespace talvenor::ui_watchdog {

using namespace std::chrono_literals;

inline constexpr rt::Duration kCheckPeriod = 60s;
inline constexpr rt::Duration kAnswerLimit = 90s;
inline constexpr rt::Duration kStartGrace = 180s;
inline constexpr std::uint32_t kReloadAfterMisses = 3;

inline constexpr std::string_view kPingEvent = "ui:ping";
// In the order they are checked.
inline constexpr std::string_view kWatchedLabels[] = {"main", "tray-popup"};

struct PageState {
  std::optional<rt::TimePoint> last_pong;
  std::uint32_t misses = 0;
  bool operator==(const PageState&) const = default;
};

enum class Action { none, log_miss, reload };

struct Decision {
  PageState state;
  Action action = Action::none;
};

// One check of one page at `now`, for a watchdog started at `start`.
Decision decide(const PageState& state, rt::TimePoint now, rt::TimePoint start);

// The page states of the ui_watchdog::State in use (see ui_watchdog/state.h);
// labels other than the watched two are never kept.
std::optional<PageState> state_of(std::string_view label);

// A page's answer, from the window `label` that called "ui_pong".
void ui_pong(std::string_view label, const rt::Clock& clock = rt::default_clock());

// What the watchdog needs of the windows. Called from the watchdog's task.
class Pages {
 public:
  virtual ~Pages() = default;
  virtual bool exists(std::string_view label) = 0;
  // Errors are ignored.
  virtual void ping(std::string_view label) = 0;
  virtual std::expected<void, std::string> reload(std::string_view label) = 0;
};

// The application's windows. Reloads run on the main thread; a window that
// has gone by then is logged as a failed reload there.
class AppPages final : public Pages {
 public:
  explicit AppPages(webview::App& app) : app_(app) {}
  bool exists(std::string_view label) override;
  void ping(std::string_view label) override;
  std::expected<void, std::string> reload(std::string_view label) override;

 private:
  webview::App& app_;
};

// One round: ping, decide and act for each watched page that exists.
void check_pages(Pages& pages, rt::TimePoint start, const rt::Clock& clock);

// The endless task: a round every 60 s, the first 60 s after `start`.
boost::asio::awaitable<void> start(Pages& pages, rt::TimePoint start, rt::Clock& clock = rt::default_clock());

// A window's web process died: the page stays blank until the checks reload it.
void note_web_process_terminated(std::string_view label, std::string_view reason);

}  // namespace talvenor::ui_watchdog
