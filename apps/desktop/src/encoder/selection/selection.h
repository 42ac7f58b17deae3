// The encoder selection: per machine, which candidate of each video family is
// tried first, from stored verdicts or from probing every candidate in a
// child process.
#pragma once

#include "codec/types.h"
#include "encoder/priority.h"
#include "encoder/selection/candidates.h"
#include "encoder/selection/machine.h"
#include "encoder/selection/measure.h"
#include "encoder/selection/verdict.h"
#include "talvenor/rt/thread_set.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::encoder::selection {

using codec::CodecFamily;

struct Selection {
  std::string machine_key;
  std::vector<Entry> entries;
  std::optional<std::uint32_t> preferred_device;
  std::uint64_t probed_at_unix = 0;
  // Families with a candidate the probe could not measure (it never got the
  // CPU): created in the fixed order until the next probing.
  std::vector<CodecFamily> fixed_order;
  bool operator==(const Selection&) const = default;
};

enum class Phase : std::uint8_t { NotProbed, Probing, Ready };

struct Snapshot {
  Phase phase = Phase::NotProbed;
  std::optional<Selection> selection;  // with Ready
};

// The state in use (see encoder/selection/state.h), copied under its read
// lock.
Snapshot state();

inline constexpr std::string_view kSelectionFile = "encoder_selection.json";
inline constexpr auto kProbeLimit = std::chrono::seconds(20);

// What ensure needs from outside; the defaults run real children.
struct EnsureEnv {
  std::function<measure::ProbeOutcome(CodecFamily, std::string_view candidate)> probe;
  std::function<machine::Current()> machine = machine::current;
  std::function<std::uint64_t()> now_unix;  // default: the system clock
  // Once requested, no further candidate is probed and nothing is stored:
  // the state goes back to not probed.
  std::stop_token stop;
};

// Brings the state to ready, probing when the stored file cannot be reused
// (or `force`); returns at once when another caller is already probing.
void ensure(const std::filesystem::path& executable, const std::filesystem::path& file, bool force,
            std::stop_token stop = {});
void ensure_with(const std::filesystem::path& file, bool force, const EnsureEnv& env);

// Starts "encoder-selection" in `threads`, which runs ensure for the
// configuration directory's file until it is done or the set stops.
void warm_up(rt::ThreadSet& threads);

// Called by the program's entry: this executable answers "--encoder-probe".
// Other executables that link the selection (test binaries) are no probe
// child, and executable_path refuses them.
void mark_probe_capable();

// The running program's executable, from /proc/self/exe.
std::expected<std::filesystem::path, std::string> executable_path();

// Starts "encoder-selection-retest" in `threads`: ensure with force, then
// `changed` (the screen engine's selection-changed and groups-changed flags)
// unless the set stopped it first.
std::expected<void, std::string> start_retest(rt::ThreadSet& threads, std::filesystem::path executable,
                                              std::function<void()> changed);

std::vector<verdict::Row> rows_for(const Selection& selection, CodecFamily family);
// Usable candidates by rank, then unavailable ones; unusable left out.
std::vector<candidates::Candidate> order_for(const Selection& selection, CodecFamily family);
std::optional<std::string> recommended(const Selection& selection, CodecFamily family);

// The ready selection's order of the family; none for JPEG or while not ready.
std::optional<std::vector<candidates::Candidate>> creation_order(CodecFamily family);

// The H.265 candidates' speed-or-quality source for a given selection (none:
// no stored data).
priority::PrioritySource resolve_priority(std::uint8_t configured, std::uint8_t knob, const Selection* selection,
                                          CodecFamily family, std::string_view candidate_id);

// {"families":[],"status":"unknown"|"probing"} or the ready report.
nlohmann::json report();
nlohmann::json build_report(const Selection& selection);

// The log lines of a selection, each without the "[Secim] " tag.
std::vector<std::string> summary_lines(const Selection& selection);
std::optional<std::string> family_comparison(const Selection& selection);
std::string quality_cost_text(const std::vector<priority::CostPoint>& points);

}  // namespace talvenor::encoder::selection
