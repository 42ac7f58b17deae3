// The viewer messages that feed the encoders rather than the session.
#pragma once

#include "wire/client_message.h"

#include <string_view>

namespace talvenor::screen_engine {
class ScreenEngine;
}

namespace talvenor::screen_engine::viewer_feedback {

// "requestKeyframe" and "decoderError": handled (true); anything else is the
// caller's.
bool handle(ScreenEngine& engine, std::string_view client_id, const wire::ClientMessage& message);

}  // namespace talvenor::screen_engine::viewer_feedback
