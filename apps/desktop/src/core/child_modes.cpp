#include "child_modes.h"

namespace talvenor::core::child_modes {

Choice choose(const std::vector<std::string>& args) {
  Choice choice;
  if (args.size() < 2) return choice;
  const std::string& first = args[1];
  if (first == "--audio-helper") {
    choice.mode = Mode::AudioHelper;
    if (args.size() >= 3) choice.audio_mode = args[2];
  } else if (first == "--encoder-probe") {
    choice.mode = Mode::EncoderProbe;
    choice.probe_args.assign(args.begin() + 2, args.end());
  }
  return choice;
}

}  // namespace talvenor::core::child_modes
