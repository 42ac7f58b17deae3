// The one place that reads and changes display brightness and the audio
// output's volume and mute on behalf of others: remote viewers, the status
// pop-up, the monitor-control module and its keys. Where a control lives is
// hidden behind `Backend`; the first backend that reports readings for a
// display claims it.
//
// Threads: every operation may be called from any thread; the snapshot lock
// is always taken before the backend list lock, and neither is held while
// an announcement is made.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "input/host_messages.h"
#include "platform/backend.h"
#include "platform/displays.h"
#include "platform/host.h"
#include "platform/pulse_outputs.h"
#include "talvenor/rt/fwd.h"
#include "talvenor/rt/thread_set.h"

namespace talvenor::monitors {

inline constexpr const char* kModuleKey = "monitor-control";
inline constexpr const char* kModuleName = "Monitor Control";
inline constexpr float kBrightnessStep = 0.06f;
inline constexpr float kVolumeStep = 0.06f;
inline constexpr float kVolumeSetDefault = 0.5f;

enum class Control : std::uint8_t { Brightness, Volume };
std::string_view wire(Control control);
std::optional<Control> parse_control(std::string_view name);

struct Reading {
  Control control = Control::Brightness;
  float level = 0;
};

struct ControlState {
  enum class Kind : std::uint8_t { Value, Requires, Fixed };
  Kind kind = Kind::Fixed;
  float level = 0;       // Value
  std::string key, name; // Requires

  static ControlState value(float level) { return {Kind::Value, level, {}, {}}; }
  static ControlState requires_module() { return {Kind::Requires, 0, kModuleKey, kModuleName}; }
  static ControlState fixed() { return {}; }
  nlohmann::json wire() const;
};

struct Monitor {
  platform::Display display;
  std::vector<std::pair<Control, ControlState>> controls;
  std::optional<bool> muted;
};

// Same displays, controls, states, exact levels (a NaN never equals) and mute.
bool same_monitors(const std::vector<Monitor>& a, const std::vector<Monitor>& b);

class Backend {
 public:
  virtual ~Backend() = default;
  // Empty: this backend does not handle the display.
  virtual std::vector<Reading> controls(const platform::Display& display) = 0;
  // `level` is already clamped to 0..1.
  virtual platform::Result set(const platform::Display& display, Control control, float level) = 0;
  virtual std::optional<bool> muted(const platform::Display&) { return std::nullopt; }
  virtual platform::Result set_muted(const platform::Display&, bool) {
    return std::unexpected(std::string("bu ekranda sessiz yok"));
  }
};

enum class StepTarget : std::uint8_t { Cursor, All, Main, Focused };
std::string_view debug_name(StepTarget target);

struct Step {
  std::string id;
  double level = 0;
  bool operator==(const Step&) const = default;
};
using Plan = std::vector<Step>;

// What the layer asks of the host system.
class Host {
 public:
  virtual ~Host() = default;
  // The active displays in the system's order.
  virtual std::vector<platform::Display> displays() = 0;
  virtual std::expected<platform::VolumeStatus, std::string> volume_status() = 0;
  virtual std::optional<std::string> default_output_id() = 0;
  virtual std::optional<platform::Output> describe_output(const std::string& id) = 0;
  virtual std::vector<platform::Output> outputs() = 0;
  virtual platform::Result set_default_output(const std::string& id) = 0;
  // The system path: the default output's own volume and mute.
  virtual platform::Result system_volume_action(std::string_view action, std::optional<double> level) = 0;
  virtual std::optional<double> panel_brightness(const platform::Display& display) = 0;
  virtual platform::Result set_panel_brightness(const platform::Display& display, double level) = 0;
  // The display under the pointer, the main display when online, the
  // display of the front window.
  virtual std::optional<std::string> cursor_display() = 0;
  virtual std::optional<std::string> main_display() = 0;
  virtual std::optional<std::string> focused_display() = 0;
};

// The built-in panel: the display server's or the kernel's backlight.
class BuiltinPanel final : public Backend {
 public:
  explicit BuiltinPanel(Host& host) : host_(host) {}
  std::vector<Reading> controls(const platform::Display& display) override;
  platform::Result set(const platform::Display& display, Control control, float level) override;

 private:
  Host& host_;
};

struct Hooks {
  // Whether the monitor-control module is installed; false when unset.
  std::function<bool()> module_installed;
  // Sends "monitors:changed" (null payload) to the pages.
  std::function<void()> emit_changed;
};

// Notifying wakes every wait in progress; nothing is kept for later waits.
class WakeSignal {
 public:
  void notify();
  std::uint64_t generation() const;
  // True when notified after `since` was read, false at the deadline.
  bool wait_after(std::uint64_t since, std::chrono::milliseconds limit) const;
  // Called on every notify, on the notifying thread.
  void subscribe(std::function<void()> listener);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  std::vector<std::function<void()>> listeners_;
};

class Layer {
 public:
  // The backend list is the built-in panel, then `more` in order.
  Layer(std::shared_ptr<Host> host, Hooks hooks, std::vector<std::shared_ptr<Backend>> more = {});

  Host& host() { return *host_; }
  WakeSignal& wake() { return wake_; }

  std::vector<Monitor> controllable();
  std::vector<Monitor> cached_monitors();
  nlohmann::json monitors_json(const std::optional<platform::VolumeStatus>& status);
  nlohmann::json output_json(const std::optional<platform::VolumeStatus>& status);
  nlohmann::json outputs_json();
  platform::Result select_output(const std::string& id);
  platform::Result volume_action(std::string_view action, std::optional<double> level);
  platform::Result set(const std::string& id, const std::string& control, double level);
  void sync();
  void changed();
  std::optional<std::string> speaker_display_id();
  bool key_volume_is_ours(bool system_key);
  std::optional<Plan> plan_brightness_step(StepTarget target, bool up, bool system_key);
  void apply_steps(const Plan& plan);

 private:
  struct Current {
    std::vector<platform::Display> displays;
    std::optional<platform::VolumeStatus> status;  // none: could not be read
    std::optional<platform::Output> output;        // the default output
  };
  Current current();
  std::optional<std::string> speaker_id(const Current& c);
  std::optional<platform::Display> display_for_output(const std::vector<platform::Display>& displays,
                                                      const std::optional<platform::Output>& output);
  std::optional<std::pair<platform::Display, float>> display_volume(const Current& c);
  std::vector<Monitor> assemble(const std::vector<platform::Display>& displays, bool with_requirement,
                                const std::optional<std::string>& speaker);
  bool installed();
  void refresh_after_change();
  void announce();

  std::shared_ptr<Host> host_;
  Hooks hooks_;
  std::shared_mutex backends_mutex_;
  std::vector<std::shared_ptr<Backend>> backends_;
  std::mutex snapshot_mutex_;
  std::optional<std::vector<Monitor>> snapshot_;
  WakeSignal wake_;
};

std::vector<Control> wanted_controls_for(const platform::Display& display, const std::optional<std::string>& speaker);

// ---- The process's layer ---------------------------------------------------
// The layer of the State in use (see monitors/state.h), installed by
// start-up; before that, or without a State, the operations answer as if
// there were no display and no output, and changes fail with "monitor
// denetimi yok".

void install(std::shared_ptr<Layer> layer);
std::shared_ptr<Layer> installed_layer();

std::vector<Monitor> controllable();
std::vector<Monitor> cached_monitors();
platform::Result set(const std::string& id, const std::string& control, double level);
platform::Result volume_action(std::string_view action, std::optional<double> level);
platform::Result select_output(const std::string& id);
void sync();
void changed();
std::optional<std::string> speaker_display_id();
bool key_volume_is_ours(bool system_key);
std::optional<Plan> plan_brightness_step(StepTarget target, bool up, bool system_key);
void apply_steps(const Plan& plan);
// Wakes with every change the layer announces and every output change.
void notify_wake();
// Notified with every wake of the layer in use: the status loops of the
// viewers' connections send a fresh status at once. A waiter holds it for as
// long as it waits.
std::shared_ptr<rt::Notify> status_wake();

// Starts the thread "monitors-sync" in `threads`, which syncs every 3 s,
// calls `start_poller` with `sync` as its callback, and returns the output
// watch (none without a sound server) for the caller to keep.
std::unique_ptr<platform::OutputControlsWatch> start_change_watch(
    rt::ThreadSet& threads, const std::function<void(void (*)())>& start_poller);

// The status reply's parts and the viewer's display messages, served by one
// layer, or by the process's layer when none is given.
class ViewerControls final : public input::StatusSources, public input::MonitorControl {
 public:
  explicit ViewerControls(std::shared_ptr<Layer> layer = nullptr) : layer_(std::move(layer)) {}
  nlohmann::json monitors_json(const std::optional<platform::VolumeStatus>& status) override;
  nlohmann::json output_json(const std::optional<platform::VolumeStatus>& status) override;
  nlohmann::json outputs_json() override;
  nlohmann::json now_playing_json() override;
  platform::Result set(const std::string& id, const std::string& control, double level) override;
  platform::Result select_output(const std::string& id) override;
  std::optional<platform::Result> volume_action(std::string_view action, std::optional<double> level) override;

 private:
  std::shared_ptr<Layer> layer() const { return layer_ ? layer_ : installed_layer(); }
  std::shared_ptr<Layer> layer_;
};

// A host over these displays and outputs (none: no output; the caller keeps
// them alive), without a pointer or front window.
std::shared_ptr<Host> platform_host(std::shared_ptr<platform::Displays> displays, platform::OutputDevices* outputs);

// The host system of this machine: RandR displays with their backlights,
// the Pulse outputs, the pointer and the front window of the X display.
std::shared_ptr<Host> linux_host(std::shared_ptr<platform::Displays> displays, const std::string& display_name = {});

}  // namespace talvenor::monitors
