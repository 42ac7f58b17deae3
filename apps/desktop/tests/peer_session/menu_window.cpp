// A window with a menu bar for menu tests: "File" (New, a separator, Quit)
// and "Edit" (Copy, Mark). Choosing an item writes "activated <item>" on
// stderr. It says "ready" once the window is shown.
#include <gtk/gtk.h>

#include <cstdio>
#include <initializer_list>

namespace {

void on_activate(GtkMenuItem* item, gpointer) {
  std::fprintf(stderr, "activated %s\n", gtk_menu_item_get_label(item));
  std::fflush(stderr);
}

void menu(GtkWidget* bar, const char* title, std::initializer_list<const char*> items) {
  GtkWidget* top = gtk_menu_item_new_with_mnemonic(title);
  GtkWidget* sub = gtk_menu_new();
  for (const char* label : items) {
    GtkWidget* entry = label ? gtk_menu_item_new_with_label(label) : gtk_separator_menu_item_new();
    if (label) g_signal_connect(entry, "activate", G_CALLBACK(on_activate), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(sub), entry);
  }
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
}

gboolean say_ready(gpointer) {
  std::fprintf(stderr, "ready\n");
  std::fflush(stderr);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  // The name on the accessibility bus differs from the one its window shows.
  g_set_prgname("menu-fixture");
  gtk_init(&argc, &argv);
  gdk_set_program_class("Menu Fixture");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "menu-window");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* bar = gtk_menu_bar_new();
  menu(bar, "_File", {"New", nullptr, "Quit"});
  menu(bar, "_Edit", {"Copy", "Mark"});
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new("menus"), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  g_idle_add(say_ready, nullptr);
  gtk_main();
  return 0;
}
