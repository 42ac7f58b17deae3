// Entry of the audio capture child ("--audio-helper [mode]").
#pragma once

#include <string>

namespace talvenor::audio::helper {

[[noreturn]] void helper_main(const std::string& mode);

}  // namespace talvenor::audio::helper
