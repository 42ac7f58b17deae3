// Judging probe outcomes: which candidates may be used, in which order they
// are tried and which one is recommended. Pure functions.
#pragma once

#include "codec/types.h"
#include "encoder/selection/measure.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvenor::encoder::selection {

// One probed candidate of the selection.
struct Entry {
  codec::CodecFamily family = codec::CodecFamily::H264;
  std::string candidate;
  measure::ProbeOutcome outcome;
  bool operator==(const Entry&) const = default;
};

}  // namespace talvenor::encoder::selection

namespace talvenor::encoder::selection::verdict {

struct Reason {
  enum class Kind : std::uint8_t {
    Crashed,
    TimedOut,
    StepFailed,
    EmptyPicture,
    BudgetCollapse,
    RateIgnored,
    BitrateChangeStall,
    CorruptKeyframe,
    NotMeasured,
  };
  Kind kind = Kind::NotMeasured;
  std::optional<measure::Step> step;  // Crashed, TimedOut, StepFailed
  bool operator==(const Reason&) const = default;

  // "crashed:moving", "timed_out:-", "step_failed:open", "empty_picture", ...
  std::string code() const;
};

struct Unusable {
  Reason reason;
  bool operator==(const Unusable&) const = default;
};
struct Unavailable {
  bool operator==(const Unavailable&) const = default;
};
struct Usable {
  bool operator==(const Usable&) const = default;
};
using Verdict = std::variant<Unusable, Unavailable, Usable>;

struct Judged {
  Verdict verdict;
  const measure::ProbeOutcome* outcome = nullptr;  // the entry judged, if any
};

// The first entry of `family` and `candidate` decides.
Judged judge(std::string_view candidate, codec::CodecFamily family, std::span<const Entry> entries);
// The tests on a finished measure alone.
Verdict judge_measure(const measure::Measure& m);

struct Row {
  std::uint32_t candidate_kind = 0;
  std::uint32_t candidate_device = 0;
  Verdict verdict;
  bool hardware = false;
};

// Whether a row encodes in hardware: the measure's word when it opened,
// else every kind but software (3).
bool row_hardware(std::uint32_t kind, const measure::ProbeOutcome* outcome);

// Usable rows by (rank, index), then unavailable rows in order; unusable left out.
std::vector<std::size_t> order(std::span<const Row> rows, std::optional<std::uint32_t> preferred_device);
std::optional<std::size_t> recommend(std::span<const Row> rows, std::optional<std::uint32_t> preferred_device);

}  // namespace talvenor::encoder::selection::verdict
