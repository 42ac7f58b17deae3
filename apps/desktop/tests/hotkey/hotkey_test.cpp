// The key-binding model: reading and checking bindings, their order and chips.
#include "hotkey/hotkey.h"

#include <gtest/gtest.h>

namespace talvenor::hotkey {
namespace {

using nlohmann::json;

TEST(Hotkeys, ReadingAndChecking) {
  struct Case {
    const char* json;
    bool parses;
  };
  // Names are limited by characters, not bytes: sixteen "ç" take 32 bytes and pass, seventeen
  // ASCII letters fail. Codes must be whole numbers that fit 32 unsigned bits, so 4294967295
  // passes and one more fails. "sys" and "mods" may be left out and unknown keys are ignored, but
  // a system key takes no modifiers. The array form gives code, sys, mods and name by position and
  // needs all four.
  const Case cases[] = {
      {R"({"code":40,"mods":["ctrl","meta"],"name":"K"})", true},
      {R"({"code":40,"mods":["ctrl","ctrl"],"name":"K"})", false},
      {R"({"code":40,"mods":["ctrl","hyper"],"name":"K"})", false},
      {R"({"code":1000,"sys":true,"name":"F12"})", true},
      {R"({"code":1000,"sys":true,"mods":["alt"],"name":"F12"})", false},
      {R"({"code":1,"name":"abcdefghijklmnopq"})", false},          // 17 characters
      {R"({"code":1,"name":""})", false},
      {R"({"code":1,"name":"çççççççççççççççç"})", true},            // 16 two-byte characters
      {R"({"code":1,"name":"K","extra":[1,2]})", true},
      {R"({"name":"K"})", false},
      {R"({"code":1})", false},
      {R"({"code":-1,"name":"K"})", false},
      {R"({"code":4294967296,"name":"K"})", false},
      {R"({"code":4294967295,"name":"K"})", true},
      {R"({"code":1.5,"name":"K"})", false},
      {R"({"code":"1","name":"K"})", false},
      {R"({"code":1,"sys":1,"name":"K"})", false},
      {R"({"code":1,"mods":"ctrl","name":"K"})", false},
      {R"({"code":1,"mods":["alt","ctrl","meta","shift"],"name":"K"})", true},
      {R"([40,false,["shift"],"K"])", true},
      {R"([40,false,["shift"]])", false},
      {R"("K")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(json::parse(c.json)).has_value(), c.parses) << c.json;

  auto k = parse(json::parse(R"({"code":40,"mods":["meta","ctrl"],"name":"K"})"));
  ASSERT_TRUE(k);
  // A missing "sys" reads as false, and is written out explicitly below.
  EXPECT_FALSE(k->sys);
  EXPECT_EQ(k->mods, (std::vector<std::string>{"meta", "ctrl"}));  // as given
  EXPECT_EQ(k->to_json().dump(), R"({"code":40,"sys":false,"mods":["meta","ctrl"],"name":"K"})");
}

TEST(Hotkeys, BindingsAndActions) {
  EXPECT_TRUE(valid_bindings(json::object()));
  EXPECT_FALSE(valid_bindings(json::array()));
  // Action names are case-sensitive, so "volumeup" is unknown although its binding is well formed.
  EXPECT_FALSE(valid_bindings(json{{"volumeup", {{"code", 1}, {"name", "K"}}}}));
  EXPECT_TRUE(valid_bindings(json{{"volumeUp", {{"code", 1}, {"name", "K"}}}, {"mute", {{"code", 2}, {"name", "M"}}}}));
  // A known action is not enough: the binding's empty name makes the whole map invalid.
  EXPECT_FALSE(valid_bindings(json{{"mute", {{"code", 2}, {"name", ""}}}}));
  for (auto a : {KeyAction::BrightnessDown, KeyAction::BrightnessUp, KeyAction::Mute, KeyAction::VolumeDown,
                 KeyAction::VolumeUp}) {
    // Each action must survive the trip to its wire name and back.
    EXPECT_EQ(action_from_wire(wire_name(a)), a);
  }
  EXPECT_EQ(action_from_wire("Mute"), std::nullopt);
}

TEST(Hotkeys, StoredOrderAndChips) {
  const Hotkey k = Hotkey::key(40, {"shift", "ctrl"}, "K");
  // Hotkey::key puts modifiers in a fixed order, whereas parse keeps them as given.
  EXPECT_EQ(k.mods, (std::vector<std::string>{"ctrl", "shift"}));
  // An ordered array keeps each chip's keys as to_json wrote them, so the text comparison is
  // exact.
  nlohmann::ordered_json shown = nlohmann::ordered_json::array();
  for (const auto& c : chips(KeyAction::VolumeUp, k)) shown.push_back(c.to_json());
  EXPECT_EQ(shown.dump(), R"([{"text":"Ctrl"},{"text":"Shift"},{"text":"K"}])");

  const auto sys = chips(KeyAction::BrightnessDown, Hotkey::system(1001, "F11"));
  // A system key is a single chip, and unlike the chips above it carries an icon.
  ASSERT_EQ(sys.size(), 1u);
  EXPECT_EQ(sys[0].to_json().dump(), R"({"text":"F11","icon":"sunDim"})");
  // A modifier outside the four gets no chip.
  EXPECT_EQ(chips(KeyAction::Mute, Hotkey{1, false, {"hyper", "alt"}, "X"}).size(), 2u);
  EXPECT_EQ(conflict(k), std::nullopt);
}

}  // namespace
}  // namespace talvenor::hotkey
