// Mobile crop windows around the cursor, the stable viewport, edge panning
// during a drag, taps through the letterbox, and the drag phases.
#include "screen_engine/mobile_touch.h"

#include "capture/memory_display.h"
#include "talvenor/rt/clock.h"

#include <gtest/gtest.h>

namespace talvenor::screen_engine::mobile_touch {
namespace {

using namespace std::chrono_literals;
using talvenor::capture::CursorLocus;
using touch_drag::Event;
using touch_drag::Phase;
using Point = std::pair<double, double>;

constexpr Point kFrame{1920, 1080};
constexpr Point kWindow{800, 600};

CursorLocus at(double x, double y, std::uint32_t display = 1) { return {x, y, 1920, 1080, display}; }

struct Fixture : ::testing::Test {
  rt::ManualClock clock;
  std::shared_ptr<talvenor::capture::MemoryDisplays> displays = std::make_shared<talvenor::capture::MemoryDisplays>(
      std::vector<talvenor::capture::DisplayEntry>{{1, {0, 0, 1920, 1080}}}, 1);
  std::vector<std::tuple<std::uint32_t, double, double>> moves;
  Registry reg;

  Fixture() {
    reg.configure(
        displays,
        [this](std::uint32_t d, double x, double y) -> std::expected<void, std::string> {
          moves.emplace_back(d, x, y);
          return {};
        },
        &clock);
  }
  Point crop(CursorLocus cursor) { return reg.crop_for_group(800, 600, cursor, kFrame, kWindow); }
};

TEST_F(Fixture, CentredOnTheCursorWithinTheFrame) {
  reg.register_client("a", 800, 600, 800, 600, false);
  EXPECT_EQ(crop(at(100, 100)), (Point{0, 0}));
  EXPECT_EQ(crop(at(1900, 1000)), (Point{1120, 480}));
  EXPECT_EQ(crop(at(960, 540)), (Point{560, 240}));
  EXPECT_FALSE(reg.crop(800, 600));  // nothing is stored without a stable client
  // A window larger than the frame sits at the origin.
  EXPECT_EQ(reg.crop_for_group(800, 600, at(500, 500), {400, 300}, {400, 300}), (Point{0, 0}));
}

TEST_F(Fixture, StableViewportHoldsUntilTheCursorNearsAnEdge) {
  reg.register_client("a", 800, 600, 800, 600, true);
  EXPECT_EQ(crop(at(960, 540)), (Point{560, 240}));
  struct Step {
    CursorLocus cursor;
    Point want;
  };
  for (const Step& s : {Step{at(700, 400), {560, 240}}, Step{at(600, 400), {480, 240}},
                        Step{at(1300, 400), {620, 240}}, Step{at(700, 300), {560, 210}}}) {
    // Each step starts from the stored (560, 240).
    reg.register_client("a", 800, 600, 800, 600, false);
    reg.register_client("a", 800, 600, 800, 600, true);
    EXPECT_EQ(crop(at(960, 540)), (Point{560, 240}));
    EXPECT_EQ(crop(s.cursor), s.want) << s.cursor.x << "," << s.cursor.y;
  }
  // On another display the stored origin does not apply.
  EXPECT_EQ(crop(at(100, 100, 2)), (Point{0, 0}));
}

TEST_F(Fixture, ActiveDragPansAtTheEdgeAndMovesThePointer) {
  reg.register_client("a", 800, 600, 800, 600, false);
  reg.apply("a", Event::tap(0.05, 0.5, 2));
  reg.apply("a", Event::left_down());
  ASSERT_EQ(reg.client("a")->phase, Phase::active(0.05, 0.5));
  EXPECT_EQ(PAN_LOG_BUDGET.load(), 12);

  // First step: no pan time yet, so nothing moves; only the time is kept.
  EXPECT_EQ(crop(at(960, 540)), (Point{560, 240}));
  EXPECT_TRUE(moves.empty());
  clock.advance(50ms);
  const Point after = crop(at(960, 540));
  EXPECT_NEAR(after.first, 560 - 640 * 0.05, 1e-9);
  EXPECT_EQ(after.second, 240);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(std::get<0>(moves[0]), 1u);
  EXPECT_NEAR(std::get<1>(moves[0]), (800 * 0.05 + after.first) / 1920, 1e-9);
  // dt is capped at 0.1 s.
  clock.advance(5s);
  EXPECT_NEAR(crop(at(960, 540)).first, after.first - 64, 1e-9);

  // A step under half a point does not move the pointer.
  reg.apply("a", Event::tap(0.1499, 0.5, 0));
  clock.advance(10ms);
  crop(at(960, 540));
  EXPECT_EQ(moves.size(), 2u);
  // The middle of the window does not pan.
  reg.apply("a", Event::tap(0.5, 0.5, 0));
  clock.advance(50ms);
  const Point still = crop(at(960, 540));
  clock.advance(50ms);
  EXPECT_EQ(crop(at(960, 540)), still);
}

TEST_F(Fixture, TapsMapThroughTheLetterboxAndTheCrop) {
  displays->move_pointer(960, 540);
  reg.register_client("a", 1000, 500, 800, 600, false);
  // Shown 666.7x500 at x offset 166.7: a tap left of the picture clamps to 0.
  auto t = reg.tap_to_display("a", 0.1, 0.5);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->u, 0);
  EXPECT_DOUBLE_EQ(t->v, 0.5);
  EXPECT_DOUBLE_EQ(t->x, 560.0 / 1920);
  EXPECT_DOUBLE_EQ(t->y, (240 + 300) / 1080.0);
  EXPECT_EQ(t->display, 1u);
  t = reg.tap_to_display("a", 0.5, 0.5);
  ASSERT_TRUE(t);
  EXPECT_NEAR(t->u, 0.5, 1e-9);

  EXPECT_FALSE(reg.tap_to_display("nobody", 0.5, 0.5));
  reg.register_client("b", 0, 500, 800, 600, false);
  EXPECT_FALSE(reg.tap_to_display("b", 0.5, 0.5));
}

TEST_F(Fixture, RemovingTheLastClientOfAGroupForgetsItsCrop) {
  reg.register_client("a", 800, 600, 800, 600, true);
  reg.register_client("b", 800, 600, 800, 600, false);
  crop(at(960, 540));
  ASSERT_TRUE(reg.crop(800, 600));
  reg.remove("a");
  EXPECT_TRUE(reg.crop(800, 600));
  reg.remove("b");
  EXPECT_FALSE(reg.crop(800, 600));
  reg.remove("b");  // unknown ids are ignored
  // A change of the group's stable status forgets the stored origin.
  reg.register_client("a", 800, 600, 800, 600, true);
  crop(at(960, 540));
  reg.register_client("a", 800, 600, 800, 600, false);
  EXPECT_FALSE(reg.crop(800, 600));
}

TEST(TouchDrag, PhaseTable) {
  const Phase idle = Phase::idle(), armed = Phase::armed(0.1, 0.2), active = Phase::active(0.3, 0.4);
  struct Row {
    Event event;
    Phase from_idle, from_armed, from_active;
  };
  const Row rows[] = {
      {Event::tap(0.7, 0.8, 0), idle, armed, Phase::active(0.7, 0.8)},
      {Event::tap(0.7, 0.8, 1), idle, idle, idle},
      {Event::tap(0.7, 0.8, 2), Phase::armed(0.7, 0.8), Phase::armed(0.7, 0.8), Phase::active(0.7, 0.8)},
      {Event::tap(0.7, 0.8, 3), idle, armed, active},
      {Event::left_down(), idle, Phase::active(0.1, 0.2), active},
      {Event::left_up(), idle, idle, idle},
      {Event::other(), idle, idle, idle},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(touch_drag::debug_string(r.event));
    EXPECT_EQ(touch_drag::next(idle, r.event), r.from_idle);
    EXPECT_EQ(touch_drag::next(armed, r.event), r.from_armed);
    EXPECT_EQ(touch_drag::next(active, r.event), r.from_active);
  }
}

}  // namespace
}  // namespace talvenor::screen_engine::mobile_touch
