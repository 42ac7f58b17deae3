// The one executable's three modes, chosen from the first argument alone.
#pragma once

#include <string>
#include <vector>

namespace talvenor::core::child_modes {

enum class Mode { Desktop, AudioHelper, EncoderProbe };

struct Choice {
  Mode mode = Mode::Desktop;
  std::string audio_mode;                // with AudioHelper: the argument after the switch, or ""
  std::vector<std::string> probe_args;   // with EncoderProbe: every argument after the switch
};

// `args` holds every process argument, the program path first.
Choice choose(const std::vector<std::string>& args);

}  // namespace talvenor::core::child_modes
