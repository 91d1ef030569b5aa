// The pages' schemes ("velmo" for the embedded assets, "asset" for local files inside the asset
// scope) and files dropped on a window.
#include "desktop/app/app.h"
#include "desktop/app/app_impl.h"
#include "desktop/log/log.h"

namespace desktop {
namespace {

using json = nlohmann::json;

// Answers one request for the program's own scheme. Each path finishes the request exactly once,
// and a missing URI becomes an empty string, which fails the origin test.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* app = static_cast<App::Impl*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string address = uri ? uri : "";
  // The test also covers the time before `pages` is set, so the call to serve() below needs no
  // null check.
  if (!is_own_origin(address) || !app->pages) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto response = app->pages->serve(address);
  // g_bytes_new copies the body, so the stream does not depend on `response`, which dies when this
  // function returns.
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* r =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(r, response.content_type.c_str());
  // The headers object passes to the response in set_http_headers, which is why it has no unref
  // below, unlike the response, stream and bytes.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (response.csp) {
    soup_message_headers_append(headers, "Content-Security-Policy", response.csp->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(r, headers);
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  GError* err = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

// Reads a local file for a page. The path is decoded first and the scope is asked about the
// decoded path, the same value that is then opened.
void on_asset_request(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* app = static_cast<App::Impl*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = asset_path(uri ? uri : "");
  // Without a scope object every asset is refused.
  if (!path || !app->asset_scope || !app->asset_scope->allows(*path)) {
    log::get("desktop::assets").warn("Refused an asset outside the asset scope");
    return finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "Forbidden");
  }
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path->c_str(), &contents, &length, nullptr)) {
    return finish_error(request, G_IO_ERROR_NOT_FOUND, "Not found");
  }
  // The stream takes over `contents` without copying it and releases it with g_free, so it must
  // not be freed here as well.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_content_type(r, assets::content_type_for(path->string()).c_str());
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(stream);
}

// Dropped files: the page gets their paths as events; the webview's own handling is bypassed.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time,
                        gpointer user_data) {
  // GTK sends this for each pointer move. `drag_inside` reduces the series to one drag-enter
  // event, with an empty path list because the data is requested only on the drop.
  auto* impl = static_cast<Window::Impl*>(user_data);
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  if (!impl->drag_inside) {
    impl->drag_inside = true;
    if (auto* w = detail::find_window(impl->app->impl(), impl))
      w->emit("velmo://drag-enter", {{"paths", json::array()}, {"position", {{"x", x}, {"y", y}}}});
  }
  return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer user_data) {
  auto* impl = static_cast<Window::Impl*>(user_data);
  if (!impl->drag_inside) return;
  impl->drag_inside = false;
  if (auto* w = detail::find_window(impl->app->impl(), impl))
    w->emit("velmo://drag-leave", nullptr);
}

// Only asks for the dropped data; the paths arrive later in on_drag_data_received, which also
// finishes the drag.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  GdkAtom target = gdk_atom_intern_static_string("text/uri-list");
  gtk_drag_get_data(widget, ctx, target, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y,
                           GtkSelectionData* data, guint, guint time, gpointer user_data) {
  auto* impl = static_cast<Window::Impl*>(user_data);
  impl->drag_inside = false;
  json paths = json::array();
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.push_back(file);
        g_free(file);
      }
    }
    g_strfreev(uris);
  }
  // Handlers connected with g_signal_connect run before the widget's own last-stage handler, so
  // stopping the emission here keeps the webview from processing the same data.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  // The drop counts as successful when at least one path was found. The FALSE says the source must
  // not delete its data, since this is a copy.
  gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
  if (auto* w = detail::find_window(impl->app->impl(), impl))
    w->emit("velmo://drag-drop", {{"paths", paths}, {"position", {{"x", x}, {"y", y}}}});
}

}  // namespace

// Turns an asset URI into an absolute path, or nothing when it is not one. The origin must end the
// text or be followed by a slash: the origin plus "/a" passes, the origin plus "x/a" does not.
std::optional<std::filesystem::path> asset_path(std::string_view uri) {
  if (!uri.starts_with(kAssetOrigin) ||
      (uri.size() > kAssetOrigin.size() && uri[kAssetOrigin.size()] != '/')) {
    return std::nullopt;
  }
  auto path = assets::request_path(uri, kAssetOrigin);
  if (path.empty()) return std::nullopt;
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  return std::filesystem::path(path);
}

// The slash after the prefix matters: a longer host name that merely begins with kOrigin is not
// accepted. Navigation, command dispatch and the reply format in the bridge rest on this test too.
bool is_own_origin(std::string_view uri) {
  return uri == kOrigin ||
         (uri.starts_with(kOrigin) && uri.size() > kOrigin.size() && uri[kOrigin.size()] == '/');
}

namespace detail {

// Both handlers receive `app` as a raw pointer with no destroy callback, so it has to outlive the
// web context's use of them.
void register_schemes(App::Impl& app) {
  auto& a = app;
  webkit_web_context_register_uri_scheme(a.web_context, std::string(kScheme).c_str(),
                                         on_scheme_request, &a, nullptr);
  webkit_web_context_register_uri_scheme(a.web_context, "asset", on_asset_request, &a, nullptr);
  a.asset_scope =
      std::make_unique<permissions::PathScope>(a.context.config.asset_protocol_scope, a.folders);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(a.web_context);
  for (const char* scheme : {"velmo", "asset"}) {
    // Secure keeps these schemes from counting as insecure content on a page; CORS-enabled lets
    // pages make cross-origin requests to them.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

// All four handlers get the same Window::Impl, whose `drag_inside` they share, and look the Window
// up again before each event, so nothing is emitted once it is no longer found.
void connect_file_drops(Window::Impl& window) {
  auto* wi = &window;
  g_signal_connect(wi->view, "drag-motion", G_CALLBACK(on_drag_motion), wi);
  g_signal_connect(wi->view, "drag-leave", G_CALLBACK(on_drag_leave), wi);
  g_signal_connect(wi->view, "drag-drop", G_CALLBACK(on_drag_drop), wi);
  g_signal_connect(wi->view, "drag-data-received", G_CALLBACK(on_drag_data_received), wi);
}

}  // namespace detail
}  // namespace desktop
