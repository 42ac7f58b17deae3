// The shared model of a key binding: one key combination, its reading and
// checking from JSON, the actions a binding can be given, and the labelled
// chips in which the pages show a combination. It holds no bindings itself.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::hotkey {

struct Hotkey {
  std::uint32_t code = 0;
  bool sys = false;  // a system key (brightness, volume, mute), never with modifiers
  std::vector<std::string> mods;
  std::string name;

  // Modifiers sorted in ascending byte order: "alt", "ctrl", "meta", "shift".
  static Hotkey key(std::uint32_t code, std::vector<std::string> mods, std::string name);
  static Hotkey system(std::uint32_t code, std::string name);
  // {code, sys, mods, name}, all four always written.
  nlohmann::ordered_json to_json() const;
  bool operator==(const Hotkey&) const = default;
};

enum class KeyAction { BrightnessDown, BrightnessUp, Mute, VolumeDown, VolumeUp };
std::optional<KeyAction> action_from_wire(std::string_view name);
std::string_view wire_name(KeyAction action);
std::string_view chip_icon(KeyAction action);

// An object {code, sys?, mods?, name} (other keys ignored) or an array of
// exactly [code, sys, mods, name]; none when the shape, a type, the name
// (1 to 16 characters), the modifiers (known, at most four, none twice) or a
// system key with modifiers is wrong. Modifiers stay in the order given.
std::optional<Hotkey> parse(const nlohmann::json& value);
// An object from action wire names to hotkeys that all parse.
bool valid_bindings(const nlohmann::json& value);

struct KeyChip {
  std::string text;
  std::optional<std::string> icon;
  nlohmann::ordered_json to_json() const;  // {text, icon?}
};
std::vector<KeyChip> chips(KeyAction action, const Hotkey& hotkey);

// A system shortcut that already takes the combination; none known here.
std::optional<std::string> conflict(const Hotkey& hotkey);

}  // namespace talvenor::hotkey
