// Which host messages are control messages for the viewer windows.
#pragma once

#include <string_view>

namespace talvenor::viewer_session {

bool routes_to_control(std::string_view type);

}  // namespace talvenor::viewer_session
