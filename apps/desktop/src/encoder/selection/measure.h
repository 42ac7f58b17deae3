// What one encoder probe measured and how its child ended, in the two JSON
// forms they travel in: the stored file (declared order, 32-bit floats in
// their own shortest digits) and the child's output lines (sorted keys,
// floats widened to 64 bits).
#pragma once

#include "encoder/priority.h"
#include "talvenor/json/error.h"
#include "talvenor/json/value.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvenor::encoder::selection::measure {

enum class Step : std::uint8_t { Open, Fidelity, Moving, Rebitrate, CappedKeyframe, QualityCost };

inline constexpr std::array<std::string_view, 6> kStepTexts = {"open",      "fidelity",        "moving",
                                                               "rebitrate", "capped_keyframe", "quality_cost"};

std::string_view step_text(Step step);
// Exact, case-sensitive, untrimmed.
std::optional<Step> step_from_str(std::string_view text);

struct StepFailure {
  Step step = Step::Open;
  std::string error;
  bool operator==(const StepFailure&) const = default;
};

struct Measure {
  bool opened = false;
  bool hardware = false;
  bool gpu_input = false;
  std::uint32_t open_ms = 0;
  std::optional<float> fidelity_psnr_db;
  std::uint32_t fidelity_keyframe_bytes = 0;
  std::uint32_t target_kbps = 0;
  std::uint32_t moving_kbps = 0;
  std::optional<float> moving_psnr_db;
  std::uint32_t moving_psnr_frames = 0;
  float encode_avg_ms = 0;
  std::uint32_t encode_max_ms = 0;
  std::uint32_t rebitrate_max_ms = 0;
  std::uint32_t capped_keyframe_bytes = 0;
  std::optional<bool> capped_keyframe_decodes;
  std::uint32_t capped_table_kbps = 0;
  std::uint32_t capped_moving_kbps = 0;
  std::vector<priority::CostPoint> quality_cost;
  std::optional<StepFailure> failed;
  bool operator==(const Measure&) const = default;
};

struct Finished {
  Measure measure;
  bool operator==(const Finished&) const = default;
};
struct Crashed {
  std::optional<Step> step;
  std::optional<std::int32_t> exit_code;
  bool operator==(const Crashed&) const = default;
};
struct TimedOut {
  std::optional<Step> step;
  std::uint32_t limit_ms = 0;
  // The child was still waiting for a core, short of its limit's CPU: that
  // says nothing of the encoder. Never stored.
  bool starved = false;
  bool operator==(const TimedOut&) const = default;
};
struct SpawnFailed {
  std::string error;
  bool operator==(const SpawnFailed&) const = default;
};
using ProbeOutcome = std::variant<Finished, Crashed, TimedOut, SpawnFailed>;

// The stored file's form: declared order, floats in their 32-bit digits,
// non-finite values as null.
nlohmann::ordered_json to_stored_json(const Measure& m);
nlohmann::ordered_json to_stored_json(const ProbeOutcome& outcome);

// The child's and the report's form: a generic value with sorted keys.
nlohmann::json to_value(const Measure& m);

// Readers over a parsed document: any key order, unknown keys ignored,
// defaults for a Measure's missing keys, exact integer widths.
std::expected<Measure, json::Error> read_measure(const json::Value& v);
std::expected<ProbeOutcome, json::Error> read_outcome(const json::Value& v);

// The child's two line shapes, compact, without the line feed.
std::string step_line(Step step);
std::string measure_line(const Measure& m);

}  // namespace talvenor::encoder::selection::measure
