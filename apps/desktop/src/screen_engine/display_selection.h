// Which of the host's displays the engine streams: the selection and whether
// it was chosen automatically, when it was made, and who left last, so a
// returning viewer keeps its display. The host's display list and refresh
// rates come from the engine's environment.
//
// Each value is its own atomic; only the last viewer's id has a lock. Nothing
// here calls out while holding it.
#pragma once

#include "capture/display.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::screen_engine {

class DisplaySelection {
 public:
  static constexpr std::uint64_t kReconnectGraceMs = 30000;

  using RefreshRate = std::function<std::optional<double>(std::uint32_t display)>;

  DisplaySelection(std::shared_ptr<talvenor::capture::DisplayBackend> backend, RefreshRate refresh_rate);

  // None without a display backend.
  std::vector<talvenor::capture::DisplayInfo> displays() const;
  const std::shared_ptr<talvenor::capture::DisplayBackend>& backend() const { return backend_; }
  // Rounded Hz of a display, 0 when it has no mode.
  std::uint32_t refresh_rate(std::uint32_t display_id) const;
  // The selected display, or the first listed one (1 when none) when 0.
  std::uint32_t effective() const;
  // Refresh rate of the effective display, 0..255; 0 when unknown.
  std::uint8_t fps_cap() const;
  std::pair<std::uint32_t, std::uint32_t> selected_size() const;

  std::uint32_t selected() const { return selected_.load(); }
  void set_selected(std::uint32_t id) { selected_.store(id); }
  bool automatic() const { return automatic_.load(); }
  void set_automatic(bool value) { automatic_.store(value); }
  std::uint64_t selection_ms() const { return selection_ms_.load(); }
  void set_selection_ms(std::uint64_t ms) { selection_ms_.store(ms); }
  std::uint64_t last_disconnect_ms() const { return last_disconnect_ms_.load(); }
  std::optional<std::string> last_disconnected_id() const;

  // The automatic flag, the id, then the selection time.
  void select(std::uint32_t display_id, bool automatic, std::uint64_t now_ms);
  // Back to the primary display, chosen by nobody.
  void reset();
  // The last viewer left at `now_ms`.
  void note_last_disconnect(std::string_view client_id, std::uint64_t now_ms);
  // With no viewer left: a new connection goes back to the primary display
  // unless the selection was made after the last viewer left, or that same
  // viewer returns within the grace period.
  void reset_for_new_connection(std::string_view client_id, std::uint64_t now_ms);

 private:
  std::shared_ptr<talvenor::capture::DisplayBackend> backend_;
  RefreshRate refresh_rate_;
  std::atomic<std::uint32_t> selected_{0};
  std::atomic<bool> automatic_{false};
  std::atomic<std::uint64_t> selection_ms_{0};
  std::atomic<std::uint64_t> last_disconnect_ms_{0};
  mutable std::mutex last_id_mutex_;
  std::optional<std::string> last_disconnected_id_;
};

}  // namespace talvenor::screen_engine
