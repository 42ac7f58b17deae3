// A window with a text entry and a button for text-focus tests: SIGUSR1
// gives the entry the keyboard focus, SIGUSR2 the button. It says "ready"
// on stderr once the window is shown and active.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>

namespace {

GtkWidget* g_entry = nullptr;
GtkWidget* g_button = nullptr;
bool g_told = false;

gboolean focus_entry(gpointer) {
  gtk_widget_grab_focus(g_entry);
  return G_SOURCE_CONTINUE;
}

gboolean focus_button(gpointer) {
  gtk_widget_grab_focus(g_button);
  return G_SOURCE_CONTINUE;
}

void on_active(GObject* window, GParamSpec*, gpointer) {
  if (g_told || !gtk_window_is_active(GTK_WINDOW(window))) return;
  g_told = true;
  std::fprintf(stderr, "ready\n");
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "focus-window");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  g_button = gtk_button_new_with_label("Button");
  g_entry = gtk_entry_new();
  gtk_box_pack_start(GTK_BOX(box), g_button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), g_entry, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), nullptr);
  g_unix_signal_add(SIGUSR1, focus_entry, nullptr);
  g_unix_signal_add(SIGUSR2, focus_button, nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(g_button);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
