#include "screen_engine/viewer_feedback.h"

#include "screen_engine/engine.h"

namespace talvenor::screen_engine::viewer_feedback {

bool handle(ScreenEngine& engine, std::string_view client_id, const wire::ClientMessage& message) {
  if (std::holds_alternative<wire::RequestKeyframe>(message)) {
    engine.request_keyframe_from(client_id);
    return true;
  }
  if (std::holds_alternative<wire::DecoderError>(message)) {
    engine.note_decoder_error(client_id);
    return true;
  }
  return false;
}

}  // namespace talvenor::screen_engine::viewer_feedback
