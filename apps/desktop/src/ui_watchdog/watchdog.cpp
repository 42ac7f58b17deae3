#include "ui_watchdog/watchdog.h"

#include "base/owner.h"
#include "ui_watchdog/state.h"

#include "talvenor/log/log.h"
#include "talvenor/rt/timer.h"
#include "talvenor/webview/app.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>

TLOG_TARGET("talvenor_desktop::ui_watchdog");

namespace talvenor::ui_watchdog {

struct Parts : std::enable_shared_from_this<Parts> {
  std::mutex mutex;
  std::map<std::string, PageState, std::less<>> pages;
};

namespace {

std::shared_ptr<State::Parts> states() { return base::installed_or_fresh<State::Parts>(); }

bool is_watched(std::string_view label) {
  for (auto watched : kWatchedLabels) {
    if (label == watched) return true;
  }
  return false;
}

}  // namespace

Decision decide(const PageState& state, rt::TimePoint now, rt::TimePoint start) {
  Decision d{state, Action::none};
  if (!state.last_pong && now - start < kStartGrace) return d;
  const rt::TimePoint reference = state.last_pong.value_or(start);
  if (now - reference > kAnswerLimit) {
    d.state.misses += 1;
    if (d.state.misses >= kReloadAfterMisses) {
      d.state.misses = 0;
      // The reloaded page gets the full answer limit before a miss counts again.
      d.state.last_pong = now;
      d.action = Action::reload;
    } else {
      d.action = Action::log_miss;
    }
  } else {
    d.state.misses = 0;
  }
  return d;
}

std::optional<PageState> state_of(std::string_view label) {
  auto held = states();
  std::lock_guard lock(held->mutex);
  auto it = held->pages.find(label);
  if (it == held->pages.end()) return std::nullopt;
  return it->second;
}

void ui_pong(std::string_view label, const rt::Clock& clock) {
  if (!is_watched(label)) return;
  const rt::TimePoint now = clock.now();
  auto held = states();
  std::lock_guard lock(held->mutex);
  held->pages.insert_or_assign(std::string(label), PageState{now, 0});
}

bool AppPages::exists(std::string_view label) { return app_.has_window(label); }

void AppPages::ping(std::string_view label) { app_.emit_to(label, kPingEvent, nullptr); }

std::expected<void, std::string> AppPages::reload(std::string_view label) {
  webview::post_to_main([label = std::string(label)] {
    webview::App* app = webview::App::current();
    webview::Window* window = app ? app->window(label) : nullptr;
    if (!window) {
      LOG_ERROR("[UIWatchdog] {}: yeniden yukleme basarisiz: {}", label, "pencere yok");
      return;
    }
    window->reload();
  });
  return {};
}

void check_pages(Pages& pages, rt::TimePoint start, const rt::Clock& clock) {
  auto held = states();
  for (std::string_view label : kWatchedLabels) {
    if (!pages.exists(label)) continue;
    pages.ping(label);
    const rt::TimePoint now = clock.now();
    Decision d;
    {
      std::lock_guard lock(held->mutex);
      auto it = held->pages.find(label);
      d = decide(it == held->pages.end() ? PageState{} : it->second, now, start);
      held->pages.insert_or_assign(std::string(label), d.state);
    }
    switch (d.action) {
      case Action::none:
        break;
      case Action::log_miss:
        LOG_WARN("[UIWatchdog] {}: {}. kacirma (pong yok)", label, d.state.misses);
        break;
      case Action::reload:
        LOG_WARN("[UIWatchdog] {}: {} kacirma, sayfa yeniden yukleniyor", label, kReloadAfterMisses);
        if (auto r = pages.reload(label); !r) LOG_ERROR("[UIWatchdog] {}: yeniden yukleme basarisiz: {}", label, r.error());
        break;
    }
  }
}

boost::asio::awaitable<void> start(Pages& pages, rt::TimePoint start, rt::Clock& clock) {
  for (;;) {
    co_await rt::sleep_for(kCheckPeriod, clock);
    check_pages(pages, start, clock);
  }
}

void note_web_process_terminated(std::string_view label, std::string_view reason) {
  if (!is_watched(label)) return;
  LOG_WARN("[UIWatchdog] {}: sayfa sureci sonlandi ({}), yanit gelmezse yeniden yuklenecek", label, reason);
}

}  // namespace talvenor::ui_watchdog

template class talvenor::base::Owner<talvenor::ui_watchdog::Parts>;
