// A small GTK window for the element-tree tests: a button, an entry (which
// takes the focus) and a label. Once shown it prints the button's screen
// rectangle ("ready X Y W H") and runs until killed.
#include <gtk/gtk.h>

#include <cstdio>

namespace {

GtkWidget* button = nullptr;

gboolean report(gpointer) {
  GtkAllocation a;
  gtk_widget_get_allocation(button, &a);
  gint x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(button), &x, &y);
  // A button without a window of its own is placed in its parent's.
  if (!gtk_widget_get_has_window(button)) {
    x += a.x;
    y += a.y;
  }
  std::printf("ready %d %d %d %d\n", x, y, a.width, a.height);
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  g_timeout_add(200, report, nullptr);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Probe Window");
  gtk_window_set_default_size(GTK_WINDOW(window), 360, 240);
  gtk_window_move(GTK_WINDOW(window), 40, 40);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  button = gtk_button_new_with_label("Press me");
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), "typed text");
  GtkWidget* label = gtk_label_new("Just a label");
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
