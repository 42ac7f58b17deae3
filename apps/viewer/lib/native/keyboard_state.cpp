// Kept apart: the X headers' macros clash with the interface's own names.
#include "ui/screen_input.h"

#include <QGuiApplication>

#include <X11/XKBlib.h>

namespace talvenor::viewer {

bool caps_lock_on() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->display()) return false;
  XkbStateRec state{};
  if (XkbGetState(x11->display(), XkbUseCoreKbd, &state) != Success) return false;
  return (state.locked_mods & LockMask) != 0;
}

}  // namespace talvenor::viewer
