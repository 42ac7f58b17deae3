// The native viewer's presentation rules give the page's answers, apart from
// the two documented differences (JSON numbers only, halves away from zero).
#include "viewer_session/presentation.h"

#include <gtest/gtest.h>

namespace talvenor::viewer_session::presentation {
namespace {

using nlohmann::json;

// Checks three sets of display rules against tables of inputs and expected results: the window
// size for a picture, the text of the statistics rows, and which keys go out as key messages. For
// the size, the extra height is taken off the screen before scaling and added back afterwards:
// 2560x1600 on 1680x1025 with 45 extra leaves 980 for the picture, a scale of 0.6125, and so 1568
// by 980 + 45. A screen of 0x0 sets no limit, and a source side of zero or less gives no size.
TEST(FitTarget, ShrinksToTheScreenNeverEnlargesKeepsTheToolbar) {
  struct Case {
    double sw, sh, aw, ah, extra;
    const char* want;
  } cases[] = {
      {1920, 1080, 1440, 875, 0, "1440x810"},  {1920, 1080, 1920, 1200, 45, "1920x1125"},
      {2560, 1600, 1680, 1025, 45, "1568x1025"}, {1280, 720, 1920, 1080, 0, "1280x720"},
      {3000, 1000, 0, 0, 45, "3000x1045"},     {1919, 1079, 1920, 1080, 0, "1919x1079"},
  };
  for (const auto& c : cases) {
    auto t = fit_target(c.sw, c.sh, c.aw, c.ah, c.extra);
    ASSERT_TRUE(t) << c.want;
    EXPECT_EQ(t->text(), c.want);
  }
  EXPECT_FALSE(fit_target(0, 1080, 1440, 875));
  EXPECT_FALSE(fit_target(1920, -1, 1440, 875));
  EXPECT_EQ(*fit_target(1920, 1080, 0, 0), (FitTarget{1920, 1080}));
}

TEST(HudRows, RowsOfAStatisticsMessage) {
  const json stats = {{"fps", 29.66}, {"kbps", 4012.5}, {"encodeAvgMs", 3.4}, {"captureAvgMs", 1.5},
                      {"keyframes", 2}, {"skipped", 0}, {"audioKbps", 64.2}, {"audioBufferMs", 40}};
  HudContext ctx{"h264", false, false, "Sessiz"};
  using Rows = std::vector<std::pair<std::string, std::string>>;
  // Halves round up here: 4012.5 gives 4013 and 1.5 gives 2. The Audio row is left out while
  // audio_available is false, although stats carries audio values.
  EXPECT_EQ(render_hud_rows(HUD_ROWS, stats, ctx),
            (Rows{{"Codec", "H264"}, {"FPS", "29.7"}, {"Bitrate", "4013 kbps"}, {"Encode", "3 ms"}, {"Capture", "2 ms"},
                  {"Keyframes", "2"}, {"Skipped", "0"}}));
  ctx.audio_available = true;
  EXPECT_EQ(render_hud_rows(HUD_ROWS, stats, ctx).back(), (std::pair<std::string, std::string>{"Audio", "64 kbps \u00b7 40 ms"}));
  ctx.audio_muted = true;
  // Muting replaces the audio numbers with the context's own text; the row itself stays.
  EXPECT_EQ(render_hud_rows(HUD_ROWS, stats, ctx).back().second, "Sessiz");

  ctx = HudContext{};
  // An empty message still yields the numeric rows, filled with zeros, while a fresh context drops
  // Codec and Audio.
  EXPECT_EQ(render_hud_rows(HUD_ROWS, json::object(), ctx),
            (Rows{{"FPS", "0.0"}, {"Bitrate", "0 kbps"}, {"Encode", "0 ms"}, {"Capture", "0 ms"}, {"Keyframes", "0"},
                  {"Skipped", "0"}}));
  const HudRow int_row{"N", "v", HudFormat::Int};
  EXPECT_EQ(hud_row_value(int_row, {{"v", "12"}}, ctx), "0");  // only JSON numbers count
  EXPECT_EQ(hud_row_value(int_row, {{"v", true}}, ctx), "0");
  EXPECT_EQ(hud_row_value(int_row, {{"v", -2.5}}, ctx), "-3");
  EXPECT_EQ(hud_row_value(int_row, {{"v", 2.5}}, ctx), "3");
  // A message that is not an object counts as one without the field.
  EXPECT_EQ(hud_row_value(int_row, json::array(), ctx), "0");
}

TEST(KeyRule, KeyPressOrTextAndDirectRepeats) {
  EXPECT_TRUE(sends_as_key("a", true, false, SPECIAL_KEYS));
  EXPECT_TRUE(sends_as_key("a", false, true, SPECIAL_KEYS));
  EXPECT_FALSE(sends_as_key("a", false, false, SPECIAL_KEYS));
  EXPECT_TRUE(sends_as_key("Enter", false, false, SPECIAL_KEYS));
  EXPECT_TRUE(sends_as_key("F20", false, false, SPECIAL_KEYS));
  // Special key names are matched with their case.
  EXPECT_FALSE(sends_as_key("enter", false, false, SPECIAL_KEYS));

  for (const char* ch : {"a", "\u00e9", "\U0001F600", "!"}) EXPECT_EQ(repeated_text(ch), ch);
  // Blanks, control characters, two code points (e plus a combining accent) and broken UTF-8 are
  // all refused.
  for (const char* ch : {" ", "\t", "", "\x7f", "e\u0301", "\xc3", "\xff"}) EXPECT_FALSE(repeated_text(ch)) << ch;
}

}  // namespace
}  // namespace talvenor::viewer_session::presentation
