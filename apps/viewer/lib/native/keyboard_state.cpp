// Kept apart: the X headers' macros clash with the interface's own names.
#include "ui/screen_input.h"

#include <QGuiApplication>

#include <X11/XKBlib.h>
#include <X11/keysym.h>

namespace talvenor::viewer {

bool caps_lock_on(quint32 last_native_modifiers) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  // On Wayland a key event's native modifiers are the keymap's depressed,
  // latched and locked modifiers, Lock among them at the X mask's place.
  if (!x11 || !x11->display()) return (last_native_modifiers & LockMask) != 0;
  XkbStateRec state{};
  if (XkbGetState(x11->display(), XkbUseCoreKbd, &state) != Success) return false;
  return (state.locked_mods & LockMask) != 0;
}

bool alt_gr_in(quint32 native_modifiers) {
  // The keyboard map says which modifier AltGr sets; Mod5 in every common one.
  unsigned mask = Mod5Mask;
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 && x11->display()) {
    if (const unsigned mapped = XkbKeysymToModifiers(x11->display(), XK_ISO_Level3_Shift)) mask = mapped;
  }
  return (native_modifiers & mask) != 0;
}

}  // namespace talvenor::viewer
