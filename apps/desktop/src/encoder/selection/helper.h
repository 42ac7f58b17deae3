// The encoder probe child ("--encoder-probe <codec> <candidate>") and the
// parent side that runs one child and follows its output.
#pragma once

#include "codec/types.h"
#include "encoder/selection/measure.h"
#include "talvenor/log/log.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvenor::encoder::selection::helper {

struct ProbeTarget {
  std::string family;     // "h264" or "h265" ("hevc" reads as "h265")
  std::string candidate;  // one of the family's candidate ids
};

// The probe's arguments, or nullopt when they call for the usage line.
std::optional<ProbeTarget> parse_args(const std::vector<std::string>& args);

[[noreturn]] void helper_main(const std::vector<std::string>& args);

// The child's logger with TALVENOR_PROBE_LOG=1: "[LEVEL] message" on
// standard error, Error to Info.
class StderrLogger final : public log::Sink {
 public:
  void write(std::string_view record) override;
  void flush() override {}
  void record(log::Level level, std::string_view target, std::string_view message,
              std::string_view formatted) override;
};

// One understood line of the child's standard output.
using Line = std::variant<measure::Step, measure::Measure>;
std::optional<Line> parse_line(std::string_view text);

// Variables the child never inherits: they would override what it measures.
inline constexpr const char* kHwEncoderVariable = "TALVENOR_HW_ENCODER";

// Runs one child of `executable` with "--encoder-probe", the family word and
// the candidate, and waits at most `limit` for its measure line. The child is
// always killed (if still there) and reaped, and the reader thread joined,
// before this returns. A stop kills the child at once; what it returns then
// says nothing of the candidate.
measure::ProbeOutcome probe(const std::filesystem::path& executable, codec::CodecFamily family,
                            std::string_view candidate, std::chrono::nanoseconds limit, std::stop_token stop = {});

// Same, with the child's arguments given whole (tests drive scripted children).
measure::ProbeOutcome probe_command(const std::filesystem::path& executable, const std::vector<std::string>& args,
                                    std::chrono::nanoseconds limit, std::stop_token stop = {});

}  // namespace talvenor::encoder::selection::helper
