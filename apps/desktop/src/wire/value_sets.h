// The value sets of the input and host-control messages, and the error texts
// with which the executing services refuse a value outside them. A message
// with such a value reads fine; nothing runs for it, and the text goes back
// on the command's reply channel.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor::wire {

// "mouseClick" button. Else "bilinmeyen buton: {}".
enum class MouseButton : std::uint8_t { Left, Right, DoubleClick, LeftDown, LeftUp };
std::expected<MouseButton, std::string> mouse_button_from_wire(std::string_view button);

// "mediaKey" key. Else "bilinmeyen media key: {}".
enum class MediaKeyCommand : std::uint8_t { PlayPause, Next, Previous };
std::expected<MediaKeyCommand, std::string> media_key_from_wire(std::string_view key);

// "power" action, in the order the host offers them. Else
// "desteklenmeyen eylem: {}".
enum class PowerAction : std::uint8_t {
  Sleep, Lock, Shutdown, Restart, Logout, Wake, ScreenOff, ScreenOn, CloseAll,
};
inline constexpr std::array<std::string_view, 9> kPowerActions = {
    "sleep", "lock", "shutdown", "restart", "logout", "wake", "screenOff", "screenOn", "closeAll",
};
std::expected<PowerAction, std::string> power_action_from_wire(std::string_view action);

// "systemAction" action, in the order the host offers them. Else
// "desteklenmeyen eylem: {}".
enum class SystemActionKind : std::uint8_t {
  MissionControl, AppExpose, ShowDesktop, SpacePrev, SpaceNext, Launchpad, Spotlight,
};
inline constexpr std::array<std::string_view, 7> kSystemActions = {
    "missionControl", "appExpose", "showDesktop", "spacePrev", "spaceNext", "launchpad", "spotlight",
};
std::expected<SystemActionKind, std::string> system_action_from_wire(std::string_view action);

// "brightness" action. Else "unknown brightness action: {}".
enum class BrightnessStep : std::uint8_t { Up, Down };
std::expected<BrightnessStep, std::string> brightness_from_wire(std::string_view action);

// "volume" action. Else "unknown volume action: {}".
enum class VolumeAction : std::uint8_t { Up, Down, Mute, Set };
std::expected<VolumeAction, std::string> volume_action_from_wire(std::string_view action);
inline constexpr double kVolumeStep = 0.06;
inline constexpr double kVolumeSetDefault = 0.5;  // "set" without a level

// "getApps" kind. Else "bilinmeyen app kind: {}".
enum class AppListKind : std::uint8_t { Installed, Running };
std::expected<AppListKind, std::string> app_list_kind_from_wire(std::string_view kind);

// "monitor" control. Else "bilinmeyen kontrol: {}".
enum class MonitorControlKind : std::uint8_t { Brightness, Volume };
std::expected<MonitorControlKind, std::string> monitor_control_from_wire(std::string_view control);

// Refusals whose set is the host's own state.
std::string no_such_display_error(std::string_view id);       // "ekran yok: {}"
std::string no_such_audio_output_error(std::string_view id);  // "ses cikisi yok: {}"
std::string invalid_store_item_error(std::string_view key);   // "gecersiz magaza ogesi: {}"

// "scroll" phase; every value above 5 counts as MomentumEnded.
enum class ScrollPhase : std::uint8_t {
  None = 0, Began = 1, Changed = 2, Ended = 3, MomentumBegan = 4, MomentumChanged = 5,
  MomentumEnded = 6,
};
ScrollPhase scroll_phase_from_wire(std::uint8_t phase);

// "mouseTapViewport" click: 0 moves, 1 moves then clicks, 2 and above arm a
// touch drag.
enum class TapAction : std::uint8_t { Move, Click, Drag };
TapAction tap_action_from_wire(std::uint8_t click);

// The named keys of "keyPress" key, with their further accepted spellings
// (case-sensitive). Any other key is a character or a physical key.
enum class NamedKey : std::uint8_t {
  Enter, Tab, Escape, Backspace, Delete, Insert,
  Home, End, PageUp, PageDown,
  ArrowUp, ArrowDown, ArrowLeft, ArrowRight,
  Space, CapsLock, NumLock,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20,
};
std::optional<NamedKey> named_key_from_wire(std::string_view key);

}  // namespace talvenor::wire
