/*
 * Reads key combinations from JSON, maps actions to their wire names and icons, and turns a
 * combination into chips for display. Both accepted JSON shapes pass through `check`, which holds
 * the rules for a valid hotkey, and valid_bindings applies the same reading to a whole map. The
 * lookups run over two constant tables, and no state is kept. Bad input gives an empty optional or
 * false, without a reason.
 */
#include "hotkey/hotkey.h"

#include "base/utf8.h"

#include <algorithm>
#include <array>
#include <utility>

namespace talvenor::hotkey {
namespace {

// Each action comes with its wire name, then its chip icon. The lookups scan this table in both
// directions, and an action without a row would get empty texts.
constexpr std::array<std::pair<KeyAction, std::pair<std::string_view, std::string_view>>, 5> kActions = {{
    {KeyAction::BrightnessDown, {"brightnessDown", "sunDim"}},
    {KeyAction::BrightnessUp, {"brightnessUp", "sun"}},
    {KeyAction::Mute, {"mute", "volumeX"}},
    {KeyAction::VolumeDown, {"volumeDown", "volume1"}},
    {KeyAction::VolumeUp, {"volumeUp", "volume2"}},
}};

// The ids on the left are the only modifiers `check` accepts; the labels on the right are shown on
// chips. A fifth row would also need the size limit in `check` raised.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kModifiers = {{
    {"alt", "Option"},
    {"ctrl", "Ctrl"},
    {"meta", "Cmd"},
    {"shift", "Shift"},
}};

// Handles both integer kinds, because a non-negative number may be stored as signed when the JSON
// value was built in code. Fractions, negatives and values above 32 bits give none; 36.0 is
// refused too.
std::optional<std::uint32_t> code_of(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= 0xffffffffu) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= 0xffffffffLL) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

// A null pointer means the field was absent, and `sys` and `mods` then keep their defaults. A JSON
// null is a present value of the wrong type and is refused.
std::optional<Hotkey> check(std::optional<std::uint32_t> code, const nlohmann::json* sys, const nlohmann::json* mods,
                            const nlohmann::json* name) {
  if (!code || name == nullptr || !name->is_string()) return std::nullopt;
  Hotkey h;
  h.code = *code;
  if (sys != nullptr) {
    if (!sys->is_boolean()) return std::nullopt;
    h.sys = sys->get<bool>();
  }
  if (mods != nullptr) {
    if (!mods->is_array() || mods->size() > 4) return std::nullopt;
    for (const auto& m : *mods) {
      if (!m.is_string()) return std::nullopt;
      const auto& text = m.get_ref<const std::string&>();
      const bool known = std::ranges::any_of(kModifiers, [&](const auto& k) { return k.first == text; });
      if (!known || std::ranges::find(h.mods, text) != h.mods.end()) return std::nullopt;
      h.mods.push_back(text);
    }
  }
  h.name = name->get<std::string>();
  // Counts characters rather than bytes, so a name of 16 multi-byte letters still fits.
  const std::size_t length = base::char_count(h.name);
  if (length < 1 || length > 16) return std::nullopt;
  if (h.sys && !h.mods.empty()) return std::nullopt;
  return h;
}

}  // namespace

// Sorting makes equality independent of the order in which the caller lists modifiers, since the
// vectors are compared element by element. The values are not checked here.
Hotkey Hotkey::key(std::uint32_t code, std::vector<std::string> mods, std::string name) {
  std::ranges::sort(mods);
  return Hotkey{code, false, std::move(mods), std::move(name)};
}

Hotkey Hotkey::system(std::uint32_t code, std::string name) { return Hotkey{code, true, {}, std::move(name)}; }

nlohmann::ordered_json Hotkey::to_json() const {
  nlohmann::ordered_json o;
  o["code"] = code;
  o["sys"] = sys;
  o["mods"] = mods;
  o["name"] = name;
  return o;
}

std::optional<KeyAction> action_from_wire(std::string_view name) {
  for (const auto& [action, texts] : kActions) {
    if (texts.first == name) return action;
  }
  return std::nullopt;
}

std::string_view wire_name(KeyAction action) {
  for (const auto& [a, texts] : kActions) {
    if (a == action) return texts.first;
  }
  return {};
}

std::string_view chip_icon(KeyAction action) {
  for (const auto& [a, texts] : kActions) {
    if (a == action) return texts.second;
  }
  return {};
}

std::optional<Hotkey> parse(const nlohmann::json& value) {
  if (value.is_array()) {
    if (value.size() != 4) return std::nullopt;
    return check(code_of(value[0]), &value[1], &value[2], &value[3]);
  }
  if (!value.is_object()) return std::nullopt;
  // The pointer leads into `value`, so nothing is copied and it is good only during this call.
  const auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  const nlohmann::json* code = field("code");
  if (code == nullptr) return std::nullopt;
  return check(code_of(*code), field("sys"), field("mods"), field("name"));
}

// An empty object counts as valid.
bool valid_bindings(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  for (const auto& [action, binding] : value.items()) {
    if (!action_from_wire(action) || !parse(binding)) return false;
  }
  return true;
}

nlohmann::ordered_json KeyChip::to_json() const {
  nlohmann::ordered_json o;
  o["text"] = text;
  if (icon) o["icon"] = *icon;
  return o;
}

// A system key becomes one chip with the action's icon. Otherwise the modifiers come first, in
// stored order, then the key: "meta" and "shift" with "K" give Cmd, Shift, K. A modifier missing
// from the table yields no chip.
std::vector<KeyChip> chips(KeyAction action, const Hotkey& hotkey) {
  if (hotkey.sys) return {KeyChip{hotkey.name, std::string(chip_icon(action))}};
  std::vector<KeyChip> out;
  for (const auto& m : hotkey.mods) {
    for (const auto& [id, text] : kModifiers) {
      if (id == m) out.push_back(KeyChip{std::string(text), std::nullopt});
    }
  }
  out.push_back(KeyChip{hotkey.name, std::nullopt});
  return out;
}

std::optional<std::string> conflict(const Hotkey&) { return std::nullopt; }

}  // namespace talvenor::hotkey
