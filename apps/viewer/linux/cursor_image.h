// The system's arrow cursor as the "cursorImage" reply: straight RGBA, top
// row first, with its hot spot and scale; null when there is none.
#pragma once

#include <QVariant>

namespace talvenor::viewer_window {

QVariant arrow_cursor_image(double scale);

}  // namespace talvenor::viewer_window
