#include "encoder/selection/helper.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace talvenor::encoder::selection::helper {

namespace {

// Candidate ids per family, in their fixed order.
constexpr std::array<std::string_view, 2> kH264Candidates = {"x264-ffmpeg", "x264"};
constexpr std::array<std::string_view, 2> kH265Candidates = {"x265-ffmpeg", "x265"};

}  // namespace

std::optional<ProbeTarget> parse_args(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  const std::string& codec = args[0];
  const std::array<std::string_view, 2>* candidates = nullptr;
  std::string family;
  if (codec == "h264") {
    candidates = &kH264Candidates;
    family = "h264";
  } else if (codec == "h265" || codec == "hevc") {
    candidates = &kH265Candidates;
    family = "h265";
  } else {
    return std::nullopt;
  }
  for (std::string_view id : *candidates) {
    if (args[1] == id) return ProbeTarget{family, args[1]};
  }
  return std::nullopt;
}

void helper_main(const std::vector<std::string>& args) {
  const auto target = parse_args(args);
  if (!target) {
    std::fprintf(stderr, "kullanim: %s <h264|h265> <aday>\n", "--encoder-probe");
    std::fflush(stderr);
    std::_Exit(2);
  }
  // The probe steps need the encoders, which this build does not have yet.
  std::fprintf(stderr, "[EncoderProbe] not available in this build (%s %s)\n", target->family.c_str(),
               target->candidate.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace talvenor::encoder::selection::helper
