// Platform operations over the in-memory host.
#include <gtest/gtest.h>

#include "platform/keys.h"
#include "platform/platform.h"
#include "platform/recording.h"
#include "talvenor/log/testing.h"

namespace talvenor::platform {
namespace {

using Events = std::vector<std::string>;

class PlatformOps : public ::testing::Test {
 protected:
  RecordingPlatform host;
  Platform platform{host};
};

TEST(Keys, NamedAndPhysicalTables) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> named, physical;
  };
  const Case cases[] = {
      {"Enter", 36, 36},       {"Return", 36, std::nullopt}, {" ", 49, std::nullopt},
      {"Space", std::nullopt, 49}, {"f13", std::nullopt, std::nullopt}, {"F13", 105, std::nullopt},
      {"F20", 90, std::nullopt},   {"Insert", 114, std::nullopt}, {"KeyZ", std::nullopt, 6},
      {"Digit0", std::nullopt, 29}, {"Numpad8", std::nullopt, 91}, {"ShiftLeft", std::nullopt, std::nullopt},
      {"Shift", std::nullopt, std::nullopt}, {"IntlBackslash", std::nullopt, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys::named_key_code(c.name), c.named);
    EXPECT_EQ(keys::map_physical_code(c.name), c.physical);
  }
  // Every position a key message can name has an X keycode, and back.
  for (std::uint16_t code : {0, 6, 10, 16, 18, 36, 49, 53, 71, 90, 105, 114, 117, 122, 126}) {
    auto x = keys::x_keycode(code);
    ASSERT_TRUE(x) << code;
    EXPECT_EQ(keys::code_of_x_keycode(*x), code);
  }
  EXPECT_FALSE(keys::x_keycode(127));
}

TEST_F(PlatformOps, KeyPressSteps) {
  host.set_layout({{U'a', {0, false, false}},
                   {U'A', {0, true, false}},
                   {U'@', {12, false, true}},
                   {U'\u00e9', {19, true, true}}});
  struct Case {
    const char* key;
    const char* code;
    bool ctrl, alt, shift, meta;
    Events expect;
  };
  const Case cases[] = {
      // Characters go through the layout with its own modifiers only.
      {"A", "KeyA", false, false, true, false, {"key 0 shift"}},
      {"\u00e9", "", false, false, false, false, {"key 19 shift level3"}},
      {"@", "KeyQ", false, true, false, false, {"key 12 level3"}},
      // No key on the layout: typed as text.
      {"\u20ac", "", false, false, false, false, {"char U+20AC"}},
      // Alt with a letter stays a shortcut.
      {"a", "KeyA", false, true, false, false, {"key 0 alt"}},
      {"a", "KeyA", false, false, false, true, {"key 0 meta"}},
      {"c", "", true, false, false, false, {"key 8 ctrl"}},
      {"7", "", true, false, false, false, {"key 26 ctrl"}},
      {"\u03a9", "", true, false, false, false, {"char U+03A9"}},
      {"ArrowLeft", "", false, false, true, false, {"key 123 shift"}},
      {"Shift", "ShiftLeft", false, false, true, false, {}},
      {"Dead", "", false, false, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "/" + c.code);
    host.clear();
    log::testing::CaptureLogs logs;
    ASSERT_TRUE(platform.key_press(c.key, c.code, c.ctrl, c.alt, c.shift, c.meta, false));
    EXPECT_EQ(host.events(), c.expect);
    if (c.expect.empty()) {
      EXPECT_TRUE(logs.contains("bilinmeyen tus: key=\""));
    }
  }
}

TEST_F(PlatformOps, TextInputTypesEveryScalarValue) {
  ASSERT_TRUE(platform.text_input("a\xF0\x9F\x98\x80\xFF"));
  EXPECT_EQ(host.events(), (Events{"char U+0061", "char U+1F600", "char U+FFFD"}));
  host.clear();
  ASSERT_TRUE(platform.text_input(""));
  EXPECT_TRUE(host.events().empty());
  host.fail_next("char", "Failed to create keyboard event");
  EXPECT_EQ(platform.text_input("xy").error(), "Failed to create keyboard event");
}

TEST_F(PlatformOps, RelativeMovesStayInsideTheDisplays) {
  host.set_displays(std::vector<Rect>{{0, 0, 1000, 800}, {1000, 0, 600, 400}, {0, 0, 0, 50}});
  host.set_pointer(1599, 100);
  ASSERT_TRUE(platform.mouse_move(5, 0));  // clamped to no change: nothing posted
  ASSERT_TRUE(platform.mouse_move(0, 0));  // a zero move is still posted
  ASSERT_TRUE(platform.mouse_move(-2000, 5000));
  EXPECT_EQ(host.events(), (Events{"move 1599,100", "move 0,799"}));

  host.clear();
  host.set_displays(std::nullopt);
  host.set_pointer(1900, 10);
  ASSERT_TRUE(platform.mouse_move(100, -100));
  EXPECT_EQ(host.events(), (Events{"move 1920,0"}));
}

TEST_F(PlatformOps, MoveToFractionsOfADisplay) {
  host.set_display(7, {100, 50, 200, 100});
  log::testing::CaptureLogs logs;
  ASSERT_TRUE(platform.move_cursor_to(0, 0.5, 0.5));  // no bounds: dropped, not an error
  EXPECT_TRUE(logs.contains("sinirlari bos"));
  ASSERT_TRUE(platform.move_cursor_to(7, 1.0, 1.0));
  ASSERT_TRUE(platform.move_cursor_to(7, -3.0, 0.5));
  EXPECT_EQ(host.events(), (Events{"move 299,149", "move 100,100"}));
}

TEST_F(PlatformOps, ClicksAndDrags) {
  ASSERT_TRUE(platform.mouse_click("left", 5, true, false, false, false));
  ASSERT_TRUE(platform.mouse_click("right", 1, false, false, false, false));
  EXPECT_EQ(host.events(), (Events{"left down 1 ctrl", "hold 50", "left up 1 ctrl", "right down 1",
                                   "hold 150", "right up 1"}));
  host.clear();
  ASSERT_TRUE(platform.mouse_click("doubleClick", 1, false, false, false, false));
  EXPECT_EQ(host.events(), (Events{"left down 1", "hold 30", "left up 1", "left down 2",
                                   "hold 30", "left up 2"}));
  host.clear();
  ASSERT_TRUE(platform.mouse_click("leftDown", 1, false, false, false, false));
  ASSERT_TRUE(platform.mouse_move(3, 4));
  ASSERT_TRUE(platform.mouse_click("leftUp", 1, false, false, false, false));
  ASSERT_TRUE(platform.mouse_move(1, 0));
  EXPECT_EQ(host.events(), (Events{"left down 1", "drag 3,4", "left up 1", "move 4,4"}));
  host.clear();
  // The held second press of a double click starts no drag.
  ASSERT_TRUE(platform.mouse_click("leftDown", 2, false, false, false, false));
  EXPECT_FALSE(platform.drag_active());
  EXPECT_EQ(platform.mouse_click("middle", 1, false, false, false, false).error(),
            "bilinmeyen buton: middle");
  host.fail_next("button", "mouse down event olusturulamadi");
  EXPECT_EQ(platform.mouse_click("left", 1, false, false, false, false).error(),
            "mouse down event olusturulamadi");
}

TEST_F(PlatformOps, ReleaseDragOnlyWhileDragging) {
  ASSERT_TRUE(platform.release_drag());
  EXPECT_TRUE(host.events().empty());
  ASSERT_TRUE(platform.mouse_click("leftDown", 1, false, false, false, false));
  ASSERT_TRUE(platform.release_drag());
  EXPECT_FALSE(platform.drag_active());
  EXPECT_EQ(host.events(), (Events{"left down 1", "left up 1"}));
}

TEST_F(PlatformOps, ScrollPhasesOnlyInPixels) {
  ASSERT_TRUE(platform.scroll(0, 0, false, 0));
  ASSERT_TRUE(platform.scroll(0, 0, true, 3));
  ASSERT_TRUE(platform.scroll(0, 0, false, 3));
  ASSERT_TRUE(platform.scroll(-1, 4, true, 9));
  EXPECT_EQ(host.events(), (Events{"scroll 0,0 px phase 3", "scroll 0,0 lines phase 0",
                                   "scroll -1,4 px phase 6"}));
}

TEST_F(PlatformOps, MediaKeys) {
  ASSERT_TRUE(platform.media_key("next"));
  EXPECT_EQ(host.events(), (Events{"media 1"}));
  EXPECT_EQ(platform.media_key("mute").error(), "bilinmeyen media key: mute");
}

}  // namespace
}  // namespace talvenor::platform
