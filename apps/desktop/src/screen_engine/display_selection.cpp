#include "screen_engine/display_selection.h"

#include "talvenor/log/log.h"

#include <algorithm>
#include <cmath>
#include <limits>

TLOG_TARGET("talvenor_desktop::screen_engine");

namespace talvenor::screen_engine {

DisplaySelection::DisplaySelection(std::shared_ptr<talvenor::capture::DisplayBackend> backend,
                                   RefreshRate refresh_rate)
    : backend_(std::move(backend)), refresh_rate_(std::move(refresh_rate)) {}

std::vector<talvenor::capture::DisplayInfo> DisplaySelection::displays() const {
  return backend_ ? talvenor::capture::get_displays(*backend_) : std::vector<talvenor::capture::DisplayInfo>{};
}

std::uint32_t DisplaySelection::refresh_rate(std::uint32_t display_id) const {
  if (!refresh_rate_) return 0;
  const auto hz = refresh_rate_(display_id);
  if (!hz || !(*hz > 0)) return 0;
  const double rounded = std::round(*hz);
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(rounded);
}

std::uint32_t DisplaySelection::effective() const {
  const std::uint32_t id = selected_.load();
  if (id != 0) return id;
  const auto list = displays();
  return list.empty() ? 1 : list.front().id;
}

std::uint8_t DisplaySelection::fps_cap() const {
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(refresh_rate(effective()), 255));
}

std::pair<std::uint32_t, std::uint32_t> DisplaySelection::selected_size() const {
  return talvenor::capture::selected_display_size(displays(), selected_.load());
}

std::optional<std::string> DisplaySelection::last_disconnected_id() const {
  std::lock_guard lock(last_id_mutex_);
  return last_disconnected_id_;
}

void DisplaySelection::select(std::uint32_t display_id, bool automatic, std::uint64_t now_ms) {
  automatic_.store(automatic);
  selected_.store(display_id);
  selection_ms_.store(now_ms);
}

void DisplaySelection::reset() {
  selected_.store(0);
  automatic_.store(false);
}

void DisplaySelection::note_last_disconnect(std::string_view client_id, std::uint64_t now_ms) {
  last_disconnect_ms_.store(now_ms);
  std::lock_guard lock(last_id_mutex_);
  last_disconnected_id_ = std::string(client_id);
}

void DisplaySelection::reset_for_new_connection(std::string_view client_id, std::uint64_t now_ms) {
  const std::uint64_t left = last_disconnect_ms_.load();
  if (selection_ms_.load() > left) return;
  const std::uint64_t elapsed = now_ms > left ? now_ms - left : 0;
  {
    std::lock_guard lock(last_id_mutex_);
    if (last_disconnected_id_ == client_id && elapsed <= kReconnectGraceMs) return;
  }
  const std::uint32_t old = selected_.exchange(0);
  automatic_.store(false);
  if (old != 0) {
    LOG_INFO(
        "yeni baglanti niyeti (kopustan bu yana {}ms > {}ms, secim kopustan once), selected_display {} -> 0 "
        "(primary reset)",
        elapsed, kReconnectGraceMs, old);
  }
}

}  // namespace talvenor::screen_engine
