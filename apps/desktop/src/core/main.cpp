#include "audio/helper.h"
#include "child_modes.h"
#include "encoder/selection/helper.h"
#include "encoder/selection/selection.h"
#include "run.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace talvenor;
  auto choice = core::child_modes::choose(std::vector<std::string>(argv, argv + argc));
  switch (choice.mode) {
    case core::child_modes::Mode::AudioHelper:
      audio::helper::helper_main(choice.audio_mode);
    case core::child_modes::Mode::EncoderProbe:
      encoder::selection::helper::helper_main(choice.probe_args);
    case core::child_modes::Mode::Desktop:
      break;
  }
  choice = {};
  encoder::selection::mark_probe_capable();
  core::run::run(std::vector<std::string>(argv, argv + argc));
}
