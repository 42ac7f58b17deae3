// Entry of the encoder probe child ("--encoder-probe <codec> <candidate>").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::encoder::selection::helper {

struct ProbeTarget {
  std::string family;     // "h264" or "h265" ("hevc" reads as "h265")
  std::string candidate;  // one of the family's candidate ids
};

// The probe's arguments, or nullopt when they call for the usage line.
std::optional<ProbeTarget> parse_args(const std::vector<std::string>& args);

[[noreturn]] void helper_main(const std::vector<std::string>& args);

}  // namespace talvenor::encoder::selection::helper
