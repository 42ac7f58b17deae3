// A small X application for the window tests: one top-level window with the
// class, title, pid and machine it is given; it says "ready <window>" on
// stderr once mapped and "closed" when asked to close, then exits.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t a = r ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}

void set(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, int format,
         const void* data, std::size_t count) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, prop, type, format, count, data);
}

}  // namespace

int main(int argc, char** argv) {
  std::string display, instance = "fixture", cls = "Fixture", title = "Fixture", type, machine;
  bool with_pid = true, short_pid = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--display") display = v, ++i;
    else if (a == "--instance") instance = v, ++i;
    else if (a == "--class") cls = v, ++i;
    else if (a == "--title") title = v, ++i;
    else if (a == "--type") type = v, ++i;
    else if (a == "--machine") machine = v, ++i;
    else if (a == "--no-pid") with_pid = false;
    else if (a == "--short-pid") short_pid = true;
  }
  xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) return 2;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  const std::uint32_t mask_values[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 200, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, mask_values);
  const std::string class_value = instance + '\0' + cls + '\0';
  set(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, class_value.data(), class_value.size());
  set(c, w, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8, title.data(), title.size());
  set(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.data(), title.size());
  if (machine.empty()) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    machine = host;
  }
  set(c, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8, machine.data(), machine.size());
  if (with_pid) {
    const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    set(c, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, &pid, 1);
  } else if (short_pid) {
    // A malformed pid: one 16-bit item, shorter than the word it should be.
    const std::uint16_t pid = static_cast<std::uint16_t>(getpid());
    set(c, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 16, &pid, 1);
  }
  if (!type.empty()) {
    const xcb_atom_t t = atom(c, ("_NET_WM_WINDOW_TYPE_" + type).c_str());
    set(c, w, atom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, &t, 1);
  }
  const xcb_atom_t protocols = atom(c, "WM_PROTOCOLS");
  const xcb_atom_t delete_window = atom(c, "WM_DELETE_WINDOW");
  set(c, w, protocols, XCB_ATOM_ATOM, 32, &delete_window, 1);
  xcb_map_window(c, w);
  xcb_flush(c);
  bool announced = false;
  while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) {
    const int kind = ev->response_type & 0x7f;
    if (kind == XCB_MAP_NOTIFY && !announced) {
      std::fprintf(stderr, "ready %u\n", w);
      announced = true;
    } else if (kind == XCB_CLIENT_MESSAGE) {
      auto* cm = reinterpret_cast<xcb_client_message_event_t*>(ev);
      if (cm->type == protocols && cm->data.data32[0] == delete_window) {
        std::fprintf(stderr, "closed\n");
        std::free(ev);
        xcb_disconnect(c);
        return 0;
      }
    }
    std::free(ev);
  }
  return 1;
}
