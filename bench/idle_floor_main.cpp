// The floor of the idle benchmark: a bare GTK + WebKitGTK program laid out as the program holds
// its main window and its overlay: two hidden windows, each with a view on a small local page,
// in one sandboxed web context, the second view related to the first so that both share one web
// process. It runs until it is ended.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Floor</title></head>"
    "<body><main><h1>Settings</h1><p>A small local page.</p></main></body></html>";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  WebKitWebView* first = nullptr;
  for (int i = 0; i < 2; ++i) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = first ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first,
                                                      "user-content-manager",
                                                      webkit_user_content_manager_new(), nullptr))
                            : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                      "user-content-manager",
                                                      webkit_user_content_manager_new(), nullptr));
    if (!first) first = WEBKIT_WEB_VIEW(view);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
  }
  gtk_main();
  return 0;
}
