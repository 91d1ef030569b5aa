// The floor of the start-up benchmark: a bare GTK window of the main window's size with one
// WebKitGTK view showing a blank page. Prints the monotonic time of its first frame after the
// page loaded, in the same form as the program's own log line, then keeps running.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

namespace {

bool loaded = false;
gulong after_paint = 0;

void on_after_paint(GdkFrameClock* clock, gpointer) {
  if (!loaded) return;
  g_signal_handler_disconnect(clock, after_paint);
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  std::printf("First frame of 'main' at %.1f ms (monotonic)\n",
              std::chrono::duration<double, std::milli>(now).count());
  std::fflush(stdout);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) loaded = true;
}

void on_realize(GtkWidget* window, gpointer) {
  after_paint = g_signal_connect(gtk_widget_get_frame_clock(window), "after-paint",
                                 G_CALLBACK(on_after_paint), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 680, 570);
  g_signal_connect(window, "realize", G_CALLBACK(on_realize), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>",
                            nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
