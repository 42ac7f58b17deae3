// A native window for a Wayland desktop under test: full screen on one
// monitor, its left half and right half painted in given colours. It reports
// on stdout, one line each, what reaches it as a user's input:
//   ready W H                 shown full screen at this size
//   press X Y BUTTON          a button press, window coordinates
//   release X Y BUTTON
//   key NAME TEXT             a key press: its keysym name and the character
//   scroll DX DY STOP         a smooth scroll (STOP 1 for the end of a gesture)
//   scroll-dir up|down|left|right
//   clipboard TEXT            the answer to "paste"
// and takes commands on stdin:
//   paint RRGGBB RRGGBB       repaint the two halves
//   patch X Y W H RRGGBB      a rectangle in that colour over them, repainting
//                             only where it was and where it is now
//   copy TEXT                 puts TEXT on the clipboard
//   paste                     reads the clipboard
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct State {
  GtkWidget* window = nullptr;
  guint32 left = 0xff0000;
  guint32 right = 0x0000ff;
  int monitor = 0;
  bool fullscreen = false;
  bool ready_said = false;
  GdkRectangle patch{0, 0, 0, 0};
  guint32 patch_rgb = 0;
};

bool parse_rgb(const char* text, guint32& out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 16);
  if (end == text || *end != '\0' || v > 0xffffff) return false;
  out = static_cast<guint32>(v);
  return true;
}

void set_source(cairo_t* cr, guint32 rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0);
}

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* s = static_cast<State*>(data);
  const int w = gtk_widget_get_allocated_width(widget);
  const int h = gtk_widget_get_allocated_height(widget);
  set_source(cr, s->left);
  cairo_rectangle(cr, 0, 0, w / 2, h);
  cairo_fill(cr);
  set_source(cr, s->right);
  cairo_rectangle(cr, w / 2, 0, w - w / 2, h);
  cairo_fill(cr);
  if (s->patch.width > 0 && s->patch.height > 0) {
    set_source(cr, s->patch_rgb);
    cairo_rectangle(cr, s->patch.x, s->patch.y, s->patch.width, s->patch.height);
    cairo_fill(cr);
  }
  if (s->fullscreen && !s->ready_said) {
    s->ready_said = true;
    std::printf("ready %d %d\n", w, h);
  }
  return TRUE;
}

gboolean on_state(GtkWidget* widget, GdkEventWindowState* ev, gpointer data) {
  auto* s = static_cast<State*>(data);
  s->fullscreen = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (s->fullscreen) gtk_widget_queue_draw(widget);
  return FALSE;
}

gboolean on_button(GtkWidget*, GdkEventButton* ev, gpointer) {
  if (ev->type != GDK_BUTTON_PRESS && ev->type != GDK_BUTTON_RELEASE) return TRUE;
  std::printf("%s %d %d %u\n", ev->type == GDK_BUTTON_PRESS ? "press" : "release", static_cast<int>(ev->x),
              static_cast<int>(ev->y), ev->button);
  return TRUE;
}

gboolean on_key(GtkWidget*, GdkEventKey* ev, gpointer) {
  const char* name = gdk_keyval_name(ev->keyval);
  char text[8] = {0};
  const gunichar c = gdk_keyval_to_unicode(ev->keyval);
  if (c >= 0x20 && c != 0x7f) g_unichar_to_utf8(c, text);
  std::printf("key %s %s\n", name != nullptr ? name : "?", text);
  return TRUE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* ev, gpointer) {
  switch (ev->direction) {
    case GDK_SCROLL_SMOOTH:
      std::printf("scroll %g %g %d\n", ev->delta_x, ev->delta_y, ev->is_stop ? 1 : 0);
      break;
    case GDK_SCROLL_UP: std::printf("scroll-dir up\n"); break;
    case GDK_SCROLL_DOWN: std::printf("scroll-dir down\n"); break;
    case GDK_SCROLL_LEFT: std::printf("scroll-dir left\n"); break;
    case GDK_SCROLL_RIGHT: std::printf("scroll-dir right\n"); break;
  }
  return TRUE;
}

void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer) {
  std::printf("clipboard %s\n", text != nullptr ? text : "");
}

gboolean on_command(GIOChannel* channel, GIOCondition cond, gpointer data) {
  auto* s = static_cast<State*>(data);
  if ((cond & (G_IO_HUP | G_IO_ERR)) != 0 && (cond & G_IO_IN) == 0) {
    gtk_main_quit();
    return FALSE;
  }
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus st = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (st == G_IO_STATUS_EOF) {
    gtk_main_quit();
    return FALSE;
  }
  if (line == nullptr) return TRUE;
  std::string cmd(line);
  g_free(line);
  while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (cmd.rfind("paint ", 0) == 0) {
    char a[16] = {0}, b[16] = {0};
    guint32 l = 0, r = 0;
    if (std::sscanf(cmd.c_str() + 6, "%15s %15s", a, b) == 2 && parse_rgb(a, l) && parse_rgb(b, r)) {
      s->left = l;
      s->right = r;
      gtk_widget_queue_draw(s->window);
    }
  } else if (cmd.rfind("patch ", 0) == 0) {
    int x = 0, y = 0, w = 0, h = 0;
    char c[16] = {0};
    guint32 rgb = 0;
    if (std::sscanf(cmd.c_str() + 6, "%d %d %d %d %15s", &x, &y, &w, &h, c) == 5 && parse_rgb(c, rgb)) {
      const GdkRectangle old = s->patch;
      s->patch = GdkRectangle{x, y, w, h};
      s->patch_rgb = rgb;
      if (old.width > 0 && old.height > 0) gtk_widget_queue_draw_area(s->window, old.x, old.y, old.width, old.height);
      gtk_widget_queue_draw_area(s->window, x, y, w, h);
    }
  } else if (cmd.rfind("copy ", 0) == 0) {
    gtk_clipboard_set_text(clipboard, cmd.c_str() + 5, -1);
    gtk_clipboard_store(clipboard);
    std::printf("copied\n");
  } else if (cmd == "paste") {
    gtk_clipboard_request_text(clipboard, on_clipboard_text, nullptr);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  State s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--left" && parse_rgb(argv[i + 1], s.left)) continue;
    if (flag == "--right" && parse_rgb(argv[i + 1], s.right)) continue;
    if (flag == "--monitor") {
      s.monitor = std::atoi(argv[i + 1]);
      continue;
    }
    std::fprintf(stderr, "usage: %s [--left RRGGBB] [--right RRGGBB] [--monitor N]\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(s.window), "talvenor test window");
  gtk_widget_set_app_paintable(s.window, TRUE);
  gtk_widget_add_events(s.window, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_KEY_PRESS_MASK |
                                      GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
  g_signal_connect(s.window, "draw", G_CALLBACK(on_draw), &s);
  g_signal_connect(s.window, "window-state-event", G_CALLBACK(on_state), &s);
  g_signal_connect(s.window, "button-press-event", G_CALLBACK(on_button), &s);
  g_signal_connect(s.window, "button-release-event", G_CALLBACK(on_button), &s);
  g_signal_connect(s.window, "key-press-event", G_CALLBACK(on_key), &s);
  g_signal_connect(s.window, "scroll-event", G_CALLBACK(on_scroll), &s);
  g_signal_connect(s.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_command, &s);
  gtk_window_fullscreen_on_monitor(GTK_WINDOW(s.window), gdk_screen_get_default(), s.monitor);
  gtk_widget_show_all(s.window);
  gtk_main();
  g_io_channel_unref(in);
  return 0;
}
