// The monitor-control module's five key actions: the global key tap, the
// decision on its thread whether a key is ours, the worker that does the
// work, recording a new binding, and the rows of the "hotkeys" setting.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "talvenor/rt/thread_set.h"
#include "modules/views.h"
#include "monitors/monitors.h"
#include "platform/key_tap.h"

namespace talvenor::modules::monitor_control::hotkeys {

using Hotkey = platform::keys_tap::Hotkey;

enum class KeyAction : std::uint8_t { BrightnessDown, BrightnessUp, Mute, VolumeDown, VolumeUp };
inline constexpr KeyAction kActions[] = {KeyAction::BrightnessDown, KeyAction::BrightnessUp, KeyAction::Mute,
                                         KeyAction::VolumeDown, KeyAction::VolumeUp};
std::string_view wire(KeyAction action);
std::optional<KeyAction> from_wire(std::string_view name);

// Same code, same system flag, as many modifiers, each of the binding's
// among the key's; the name does not count.
bool matches(const Hotkey& binding, const Hotkey& key);
nlohmann::ordered_json to_json(const Hotkey& key);
std::optional<Hotkey> parse(const nlohmann::json& value);
std::vector<views::SettingRow::Chip> chips(KeyAction action, const Hotkey& binding);

using Bindings = std::vector<std::pair<KeyAction, Hotkey>>;
Bindings defaults();
// The members that name an action and hold a valid binding, in order.
Bindings overrides_of(const nlohmann::json& value);
Bindings effective(const Bindings& overrides, const Bindings& defaults);

void record_binding(nlohmann::json& object, KeyAction action, const Hotkey& key, const Bindings& defaults);
std::vector<views::SettingRow> rows(const Bindings& overrides, const Bindings& defaults,
                                    std::optional<KeyAction> recording);

struct Job {
  struct Brightness {
    monitors::Plan plan;
  };
  struct Volume {
    std::string action;
  };
  struct Record {
    KeyAction action;
    Hotkey key;
  };
  struct Cancel {};
  std::variant<Brightness, Volume, Record, Cancel> what;
};

// Where the component meets the rest of the program; tests put in their own.
struct Env {
  // Arms a tap for `bindings`, or for the whole keyboard while recording.
  std::function<std::unique_ptr<platform::keys_tap::Watch>(platform::keys_tap::Handler, platform::keys_tap::Lost,
                                                           const std::vector<Hotkey>& bindings, bool whole_keyboard)>
      watch;
  // Runs a job; the worker thread of the program unless set.
  std::function<void(Job)> submit;
};
void set_env(Env env);

void reload();
void rearm();
void start_recording(KeyAction action);
void cancel_recording();
bool on_key(const Hotkey& key);
void on_permission_lost();
// To the worker when one runs, else on the calling thread.
void submit(Job job);
void run_job(Job job);
// The worker that runs submitted jobs, in `threads` until they stop; once.
void start_worker(rt::ThreadSet& threads);
// Ends the key tap and its thread; the program's end calls it.
void stop_tap();
std::vector<views::SettingRow> setting_rows(const nlohmann::json& value);
std::vector<views::PreconditionCheck> health_checks();
std::optional<KeyAction> recording();

// What the modules' state keeps of the hotkeys.
struct Held {
  struct Keys {
    Bindings bindings;
    std::unique_ptr<platform::keys_tap::Watch> tap;
    bool enabled = true;
    monitors::StepTarget target = monitors::StepTarget::Cursor;
    std::optional<KeyAction> recording;
    // What the running tap was armed for: X grabs the keys it is given.
    std::vector<Hotkey> armed_keys;
    bool armed_whole = false;
    bool tap_failed = false;
  };
  // The program's worker takes one job at a time, the latest; a tap dropped
  // on the tap's own thread is ended there too, since that thread cannot
  // wait for itself.
  struct Slot {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::optional<Job> job;
    std::vector<std::unique_ptr<platform::keys_tap::Watch>> dropped;
    bool running = false;
  };
  std::mutex env_mutex;
  Env env;
  Slot slot;
  // Last: a tap that goes ends its thread, which may still reach the rest.
  std::mutex keys_mutex;
  Keys keys;
};

}  // namespace talvenor::modules::monitor_control::hotkeys
