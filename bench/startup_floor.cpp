// The floor of the start-up benchmark: a bare GTK window of the main window's size with one
// WebKitGTK view, in a sandboxed web context, showing a small page; beside it, as the program
// holds its overlay, a hidden window whose view is related to the first (one web process) and
// loads its small page once the first page's content is shown. Like the program's pages, the
// page tells the native side once its content is rendered (two animation frames after it wrote
// it), and the next frame the window paints after that is the first one showing the content.
// Prints the monotonic times of the first frame after the page loaded and of that first content
// frame, in the same form as the program's own log lines, then keeps running.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

namespace {

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Floor</title></head>
<body><div id="root"></div><script>
document.getElementById("root").innerHTML =
  "<main><h1>Settings</h1><p>A small local page.</p></main>";
requestAnimationFrame(() => requestAnimationFrame(() =>
  window.webkit.messageHandlers.velmo.postMessage("content-shown")));
</script></body></html>)";

constexpr const char* kSecondPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Overlay</title></head>"
    "<body><div>A small local page.</div></body></html>";

bool loaded = false;
bool content_shown = false;
gulong after_paint = 0;
GtkWidget* window = nullptr;
GtkWidget* second = nullptr;

double now_ms() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double, std::milli>(now).count();
}

void on_after_paint(GdkFrameClock*, gpointer) {
  static bool first_logged = false;
  if (loaded && !first_logged) {
    first_logged = true;
    std::printf("First frame of 'main' at %.1f ms (monotonic)\n", now_ms());
  }
  if (content_shown) {
    g_signal_handler_disconnect(gtk_widget_get_frame_clock(window), after_paint);
    std::printf("First content frame of 'main' at %.1f ms (monotonic)\n", now_ms());
  }
  std::fflush(stdout);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) loaded = true;
}

void on_content_shown(WebKitUserContentManager*, gpointer, gpointer) {
  if (!content_shown) webkit_web_view_load_html(WEBKIT_WEB_VIEW(second), kSecondPage, nullptr);
  content_shown = true;
  gtk_widget_queue_draw(window);
}

void on_realize(GtkWidget* widget, gpointer) {
  after_paint = g_signal_connect(gtk_widget_get_frame_clock(widget), "after-paint",
                                 G_CALLBACK(on_after_paint), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 680, 570);
  g_signal_connect(window, "realize", G_CALLBACK(on_realize), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::velmo", G_CALLBACK(on_content_shown), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "velmo");
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", ucm, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
  GtkWidget* hidden = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(hidden), 210, 38);
  second = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view, nullptr));
  gtk_container_add(GTK_CONTAINER(hidden), second);
  gtk_widget_show(second);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
