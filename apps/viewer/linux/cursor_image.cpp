// The system's arrow cursor from the X cursor theme, kept apart because the
// X headers' macros clash with Qt's names.
#include "cursor_image.h"

#include <QGuiApplication>

#include <X11/Xcursor/Xcursor.h>

#include <cmath>
#include <cstdlib>

namespace talvenor::viewer_window {

QVariant arrow_cursor_image(double scale) {
  if (!(scale > 0)) return {};
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* dpy = x11 ? x11->display() : nullptr;
  // Without an X display (a Wayland window) the theme and size are the
  // environment's, as the compositor's own cursor reads them.
  int points = 24;
  const char* theme = std::getenv("XCURSOR_THEME");
  if (dpy != nullptr) {
    if (XcursorGetDefaultSize(dpy) > 0) points = XcursorGetDefaultSize(dpy);
    theme = XcursorGetTheme(dpy);
  } else if (const char* size = std::getenv("XCURSOR_SIZE"); size != nullptr && std::atoi(size) > 0) {
    points = std::atoi(size);
  }
  const int wanted = static_cast<int>(std::trunc(points * scale));
  // The theme's nearest size, shown as large as the X server shows its pointer.
  XcursorImage* image = XcursorLibraryLoadImage("left_ptr", theme, wanted);
  if (!image) return {};
  const int w = int(image->width), h = int(image->height);
  QByteArray rgba;
  if (w > 0 && h > 0) {
    rgba.resize(qsizetype(w) * h * 4);
    auto* out = reinterpret_cast<unsigned char*>(rgba.data());
    // Xcursor pixels are premultiplied ARGB; the interface reads straight RGBA.
    for (int i = 0; i < w * h; ++i) {
      const XcursorPixel p = image->pixels[i];
      const unsigned a = p >> 24;
      auto un = [a](unsigned c) { return a ? static_cast<unsigned char>(std::min(255u, (c * 255 + a / 2) / a)) : 0; };
      out[i * 4 + 0] = un((p >> 16) & 0xFF);
      out[i * 4 + 1] = un((p >> 8) & 0xFF);
      out[i * 4 + 2] = un(p & 0xFF);
      out[i * 4 + 3] = static_cast<unsigned char>(a);
    }
  }
  const QVariantMap reply{{"rgba", rgba}, {"width", w}, {"height", h}, {"hotX", double(image->xhot)},
                          {"hotY", double(image->yhot)}, {"scale", scale}};
  XcursorImageDestroy(image);
  if (w <= 0 || h <= 0) return {};
  return reply;
}

}  // namespace talvenor::viewer_window
