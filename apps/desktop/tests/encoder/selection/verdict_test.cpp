// Verdicts on probe outcomes, the order they give and the recommendation.
#include "encoder/selection/verdict.h"

#include <gtest/gtest.h>

namespace talvenor::encoder::selection::verdict {
namespace {

using measure::Measure;
using measure::Step;
using codec::CodecFamily;

// Passes every check, so each case below can change a field or two and know that the verdict comes
// from that change. The ratios start at 3000/4000 = 0.75 and 2000/2000 = 1. moving_psnr_db is left
// unset, and the verdict is usable all the same.
Measure good() {
  Measure m;
  m.opened = true;
  m.fidelity_psnr_db = 40.0f;
  m.capped_keyframe_decodes = true;
  m.rebitrate_max_ms = 10;
  m.target_kbps = 4000;
  m.moving_kbps = 3000;
  m.capped_table_kbps = 2000;
  m.capped_moving_kbps = 2000;
  return m;
}

// Flattens the three kinds of verdict into one string for comparison. The last line relies on the
// two checks above it, as std::get throws if the variant holds another kind.
std::string code_of(const Verdict& v) {
  if (std::holds_alternative<Usable>(v)) return "usable";
  if (std::holds_alternative<Unavailable>(v)) return "unavailable";
  return std::get<Unusable>(v).reason.code();
}

// Values come in pairs, one exactly at a limit and one just past it, which pins down that the
// limit itself still passes.
TEST(Verdict, MeasureTestsAtAndPastEachLimit) {
  struct Case {
    std::string name;
    std::function<void(Measure&)> change;
    std::string expected;
  };
  // The moving ratio is taken against 4000: 1000 gives 0.25 and passes, 999 gives 0.24975 and
  // fails. The capped ratio is taken against 2000: 12000 gives 6 and passes, 12001 fails. Zero is
  // treated differently in the two tests: a target of 0 fails, while a capped table of 0 skips the
  // check.
  const std::vector<Case> cases = {
      {"good", [](Measure&) {}, "usable"},
      {"not opened wins over a failure",
       [](Measure& m) {
         m.opened = false;
         m.failed = measure::StepFailure{Step::Moving, "x"};
       },
       "unavailable"},
      {"failed step", [](Measure& m) { m.failed = measure::StepFailure{Step::Rebitrate, "x"}; }, "step_failed:rebitrate"},
      {"psnr exactly 20", [](Measure& m) { m.fidelity_psnr_db = 20.0f; }, "usable"},
      {"psnr below 20", [](Measure& m) { m.fidelity_psnr_db = 19.99f; }, "empty_picture"},
      {"psnr missing", [](Measure& m) { m.fidelity_psnr_db.reset(); }, "empty_picture"},
      {"keyframe not tried", [](Measure& m) { m.capped_keyframe_decodes.reset(); }, "corrupt_keyframe"},
      {"keyframe broken", [](Measure& m) { m.capped_keyframe_decodes = false; }, "corrupt_keyframe"},
      {"rebitrate exactly 1000", [](Measure& m) { m.rebitrate_max_ms = 1000; }, "usable"},
      {"rebitrate 1001", [](Measure& m) { m.rebitrate_max_ms = 1001; }, "bitrate_change_stall"},
      {"ratio exactly 0.25", [](Measure& m) { m.moving_kbps = 1000; }, "usable"},
      {"ratio below 0.25", [](Measure& m) { m.moving_kbps = 999; }, "budget_collapse"},
      {"no target",
       [](Measure& m) {
         m.target_kbps = 0;
         m.moving_kbps = 5000;
       },
       "budget_collapse"},
      {"capped ratio exactly 6", [](Measure& m) { m.capped_moving_kbps = 12000; }, "usable"},
      {"capped ratio past 6", [](Measure& m) { m.capped_moving_kbps = 12001; }, "rate_ignored"},
      {"no capped table skips the test",
       [](Measure& m) {
         m.capped_table_kbps = 0;
         m.capped_moving_kbps = 90000;
       },
       "usable"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so no change carries over to the next.
    Measure m = good();
    c.change(m);
    EXPECT_EQ(code_of(judge_measure(m)), c.expected) << c.name;
  }
}

TEST(Verdict, OutcomeKindsAndTheFirstEntryCounts) {
  // Always asks about x264 for H.264, so each list below shows which entries count as a match for
  // that pair.
  const auto verdict_of = [](std::vector<Entry> entries) {
    return code_of(judge("x264", CodecFamily::H264, entries).verdict);
  };
  EXPECT_EQ(verdict_of({}), "not_measured");
  EXPECT_EQ(verdict_of({{CodecFamily::H264, "x264", measure::SpawnFailed{"no"}}}), "not_measured");
  // A crash before any known step is written with a dash in place of the step.
  EXPECT_EQ(verdict_of({{CodecFamily::H264, "x264", measure::Crashed{std::nullopt, 2}}}), "crashed:-");
  EXPECT_EQ(verdict_of({{CodecFamily::H264, "x264", measure::TimedOut{Step::Moving, 20000}}}), "timed_out:moving");
  // The id alone is not enough: the same candidate under another family is no match.
  EXPECT_EQ(verdict_of({{CodecFamily::H265, "x264", measure::Finished{good()}}}), "not_measured");
  // The first matching entry decides, so the crash listed after it has no effect.
  EXPECT_EQ(verdict_of({{CodecFamily::H264, "x264", measure::Finished{good()}},
                        {CodecFamily::H264, "x264", measure::Crashed{Step::Open, std::nullopt}}}),
            "usable");
}

Row row(Verdict v, bool hardware = true, std::uint32_t kind = 0, std::uint32_t device = 0) {
  return Row{kind, device, std::move(v), hardware};
}

TEST(Verdict, OrderAndRecommendation) {
  // The reason makes no difference here, since any unusable row is left out of the order.
  const Unusable bad{Reason{Reason::Kind::NotMeasured, std::nullopt}};
  struct Case {
    std::string name;
    std::vector<Row> rows;
    std::optional<std::uint32_t> device;
    // Positions in rows, not ranks: {2, 1} means that the third row is tried first and then the
    // second.
    std::vector<std::size_t> order;
    std::optional<std::size_t> recommended;
  };
  // Kind 2 moves to the front only when its device is the preferred one. With device 7 preferred,
  // row 1 (kind 2, device 7) comes first, then row 2 (kind 0), then row 0 (kind 3). With its
  // device at 5, or with none preferred, kind 2 falls behind kind 0.
  const std::vector<Case> cases = {
      {"no rows", {}, std::nullopt, {}, std::nullopt},
      {"unusable, unavailable, usable", {row(bad), row(Unavailable{}), row(Usable{})}, std::nullopt, {2, 1}, 2},
      {"unavailable, unusable", {row(Unavailable{}), row(bad)}, std::nullopt, {0}, std::nullopt},
      {"two hardware keep table order", {row(Usable{}), row(Usable{})}, std::nullopt, {0, 1}, 0},
      {"software after hardware", {row(Usable{}, false), row(Usable{})}, std::nullopt, {1, 0}, 1},
      {"kind 2 on the preferred device", {row(Usable{}, true, 3), row(Usable{}, true, 2, 7), row(Usable{})}, 7u,
       {1, 2, 0}, 1},
      {"kind 2 on another device", {row(Usable{}, true, 2, 5), row(Usable{})}, 7u, {1, 0}, 1},
      {"kind 2 without a preferred device", {row(Usable{}, true, 2, 5), row(Usable{})}, std::nullopt, {1, 0}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order(c.rows, c.device), c.order) << c.name;
    // Only a usable row can be recommended, so an order that holds just an unavailable row still
    // gives no recommendation.
    EXPECT_EQ(recommend(c.rows, c.device), c.recommended) << c.name;
  }
}

}  // namespace
}  // namespace talvenor::encoder::selection::verdict
