// The display list, its sizes and the cursor follow over in-memory displays.
#include "capture/display.h"
#include "capture/memory_display.h"

#include "talvenor/log/testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace talvenor::capture {
namespace {

// A (main) 1000x800 at the origin, B 800x600 to its right.
MemoryDisplays two_displays() {
  return MemoryDisplays({{11, {0, 0, 1000, 800}}, {22, {1000, 0, 800, 600}}}, 11);
}

TEST(Displays, ListNamesPrimaryAndJson) {
  auto backend = two_displays();
  const auto list = get_displays(backend);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (DisplayInfo{11, "Ekran 1 (1000x800)", 1000, 800, true}));
  EXPECT_EQ(list[1], (DisplayInfo{22, "Ekran 2 (800x600)", 800, 600, false}));
  const std::string expected = R"js({"height":800,"id":11,"name":"Ekran 1 (1000x800)","primary":true,"width":1000})js";
  EXPECT_EQ(to_json(list[0]).dump(), expected);
}

TEST(Displays, SizesFallBack) {
  log::testing::CaptureLogs logs;
  const std::vector<DisplayInfo> list{{11, "a", 1000, 800, false}, {22, "b", 800, 600, true}};
  struct Case {
    std::vector<DisplayInfo> list;
    std::uint32_t id;
    std::pair<std::uint32_t, std::uint32_t> size;
  };
  const std::vector<Case> cases{
      {list, 0, {800, 600}},                             // id 0: the primary
      {list, 11, {1000, 800}},                           // listed
      {list, 99, {800, 600}},                            // unlisted: the primary
      {{{11, "a", 1000, 800, false}}, 99, {1000, 800}},  // no primary: the first
      {{}, 0, {1920, 1080}},                             // empty list
  };
  for (const auto& c : cases) EXPECT_EQ(selected_display_size(c.list, c.id), c.size) << c.id;
  EXPECT_EQ(logs.count("primary_display_size: ekran listesi bos, yedek 1920x1080 kullaniliyor"), 1u);
}

TEST(Displays, ClampKeepsTheLastRowAndColumn) {
  const DisplayRect r{10, 20, 100, 50};
  EXPECT_EQ(r.clamp(500, 500), (std::pair<double, double>{109, 69}));
  EXPECT_EQ(r.clamp(-5, -5), (std::pair<double, double>{10, 20}));
  const DisplayRect thin{7, 0, 1, 10};
  for (double x : {-100.0, 7.0, 7.5, 1000.0}) EXPECT_EQ(thin.clamp(x, 3).first, 7);
  auto backend = MemoryDisplays({{5, {0, 0, 0.5, 100}}}, 5);
  EXPECT_FALSE(display_rect_of(backend, 5));
  EXPECT_FALSE(display_rect_of(backend, 6));
}

TEST(CursorFollow, AutoHoldsVerticalEdgesAndSwitchesSideways) {
  auto backend = two_displays();
  std::optional<std::uint32_t> sticky;
  backend.move_pointer(500, 400);
  EXPECT_EQ(follow_cursor(backend, CaptureMode::automatic(), sticky), (FollowTarget{1, 11, {500, 400}}));
  EXPECT_EQ(sticky, 11u);

  // Below A but within its columns: pulled back onto its last row.
  backend.move_pointer(500, 900);
  EXPECT_EQ(follow_cursor(backend, CaptureMode::automatic(), sticky), (FollowTarget{1, 11, {500, 799}}));
  EXPECT_EQ(backend.pointer(), (std::pair<double, double>{500, 799}));
  EXPECT_EQ(sticky, 11u);

  // Past A's right edge: B takes over.
  backend.move_pointer(1200, 100);
  EXPECT_EQ(follow_cursor(backend, CaptureMode::automatic(), sticky), (FollowTarget{1, 22, {1200, 100}}));
  EXPECT_EQ(sticky, 22u);

  // Beyond every display sideways: the sticky one stays.
  backend.move_pointer(5000, 100);
  EXPECT_EQ(follow_cursor(backend, CaptureMode::automatic(), sticky).display, 22u);
  EXPECT_EQ(backend.warps(), 1u);
}

TEST(CursorFollow, LockedClampsFullScreenNeverMoves) {
  auto backend = two_displays();
  std::optional<std::uint32_t> sticky = 11;
  backend.move_pointer(500, 700);
  EXPECT_EQ(follow_cursor(backend, CaptureMode::locked(22), sticky), (FollowTarget{1, 22, {1000, 599}}));
  EXPECT_EQ(backend.pointer(), (std::pair<double, double>{1000, 599}));
  EXPECT_FALSE(sticky);

  backend.move_pointer(10, 10);
  sticky = 11;
  EXPECT_EQ(follow_cursor(backend, CaptureMode::full_screen(22), sticky), (FollowTarget{2, 22, {10, 10}}));
  EXPECT_EQ(backend.pointer(), (std::pair<double, double>{10, 10}));
  EXPECT_FALSE(sticky);
  EXPECT_EQ(backend.warps(), 1u);
}

TEST(CursorFollow, LogLinesAreBounded) {
  log::testing::CaptureLogs logs;
  FOLLOW_LOG_BUDGET = 2;
  auto backend = two_displays();
  std::optional<std::uint32_t> sticky;
  for (int i = 0; i < 3; ++i) follow_cursor(backend, CaptureMode::full_screen(22), sticky);
  EXPECT_EQ(logs.count("[CursorFollow] mode=FullScreen(22)"), 2u);
  FOLLOW_LOG_BUDGET = 40;
}

TEST(CursorLocus, RelativeToTheCapturedDisplay) {
  auto backend = two_displays();
  backend.move_pointer(500, 700);
  CAPTURED_DISPLAY = 22;
  EXPECT_EQ(cursor_locus(backend), (CursorLocus{0, 599, 800, 600, 22}));
  CAPTURED_DISPLAY = 0;
  EXPECT_EQ(cursor_locus(backend), (CursorLocus{500, 700, 1000, 800, 11}));
  backend.move_pointer(1500, 50);
  EXPECT_EQ(cursor_locus(backend), (CursorLocus{500, 50, 800, 600, 22}));
}

}  // namespace
}  // namespace talvenor::capture
