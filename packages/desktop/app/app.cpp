#include "desktop/app/app.h"

#include "desktop/app/app_impl.h"
#include "desktop/app/color_scheme.h"
#include "desktop/core/main_loop.h"
#include "desktop/log/log.h"

#include <gdk/gdkx.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace desktop {
namespace {

auto& logger() {
  return log::get("desktop");
}

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

std::string to_js(const ordered_json& value) {
  // ASCII-only JSON is valid JavaScript (no raw U+2028/U+2029).
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string machine() {
  struct utsname u {};
  if (uname(&u) == 0) return u.machine;
  return "unknown";
}

std::string document_start_script(const std::string& label) {
  json platform = {{"os", "linux"}, {"arch", machine()}, {"label", label}};
  return fmt::format(R"JS((() => {{
  const platform = Object.freeze({0});
  Object.defineProperty(window, "__VELMO_PLATFORM__", {{ value: platform, enumerable: true }});
  // Answers arrive as JSON text, so their objects keep the member order they were written in
  // (an object handed over as a value loses it on the way between the processes).
  const handler = window.webkit.messageHandlers.velmo;
  const send = handler.postMessage.bind(handler);
  handler.postMessage = (message) =>
    send(message).then((r) => (typeof r === "string" ? JSON.parse(r) : r));
  const post = (cmd, args) => handler.postMessage({{ cmd, args }});
  if (typeof window.__velmo_event !== "function") {{
    window.__velmo_event = (name, payload) => {{
      window.dispatchEvent(new CustomEvent("velmo:event", {{ detail: {{ name, payload }} }}));
    }};
  }}
  document.addEventListener("securitypolicyviolation", (e) => {{
    post("__velmo_csp_violation", {{
      directive: e.violatedDirective, blocked: e.blockedURI, source: e.sourceFile,
      line: e.lineNumber, sample: e.sample,
    }}).catch(() => {{}});
  }});
  const schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (e) => {{
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target && e.target.closest ? e.target.closest("a") : null;
    if (!a || !a.href) return;
    let url;
    try {{ url = new URL(a.href); }} catch (_) {{ return; }}
    if (!schemes.includes(url.protocol)) return;
    if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    e.preventDefault();
    post("plugin:opener|open_url", {{ url: url.href }});
  }}, true);
}})();)JS",
                     to_js(platform));
}

Window* find_window(App::Impl& app, const Window::Impl* impl) {
  for (auto& w : app.windows) {
    if (w && &w->impl() == impl) return w.get();
  }
  return nullptr;
}

json jsc_to_json(JSCValue* value, bool& bytes) {
  bytes = false;
  if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return nullptr;
  if (jsc_value_is_typed_array(value) || jsc_value_is_array_buffer(value)) {
    bytes = true;
    return nullptr;
  }
  char* text = jsc_value_to_json(value, 0);
  if (!text) return nullptr;
  json out = json::parse(text, nullptr, false);
  g_free(text);
  return out.is_discarded() ? json(nullptr) : out;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer user_data) {
  auto* window_impl = static_cast<Window::Impl*>(user_data);
  auto& app = window_impl->app->impl();
  JSCContext* ctx = jsc_value_get_context(message);
  g_object_ref(ctx);
  webkit_script_message_reply_ref(reply);
  // Own pages parse the answer's text themselves (their document-start script does), which keeps
  // the member order; other pages get it as a value.
  const char* page = window_impl->view ? webkit_web_view_get_uri(window_impl->view) : nullptr;
  const bool as_text = page && is_own_origin(page);
  auto sink = [ctx, reply, as_text](bool ok, ordered_json value) {
    auto deliver = [ctx, reply, ok, as_text, value = std::move(value)] {
      ordered_json msg = ok ? ordered_json{{"ok", true}, {"data", value}}
                            : ordered_json{{"ok", false}, {"error", value}};
      auto text = msg.dump(-1, ' ', false, json::error_handler_t::replace);
      JSCValue* v = as_text ? jsc_value_new_string(ctx, text.c_str())
                            : jsc_value_new_from_json(ctx, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    };
    if (on_main_thread()) {
      deliver();
    } else {
      post_to_main(std::move(deliver));
    }
  };
  InvokeRequest request;
  if (jsc_value_is_object(message)) {
    JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
    if (cmd && jsc_value_is_string(cmd)) {
      char* s = jsc_value_to_string(cmd);
      request.cmd = s;
      g_free(s);
    }
    if (cmd) g_object_unref(cmd);
    JSCValue* args = jsc_value_object_get_property(message, "args");
    request.args = jsc_to_json(args, request.bytes_payload);
    if (args) g_object_unref(args);
  }
  auto responder = std::make_shared<Responder>(request.cmd, std::move(sink));
  if (request.cmd.empty()) {
    responder->reject("Invalid message: expected {cmd, args}");
    return TRUE;
  }
  Window* window = find_window(app, window_impl);
  const char* uri = window_impl->view ? webkit_web_view_get_uri(window_impl->view) : nullptr;
  request.uri = uri ? uri : "";
  request.window = window_impl->options.label;
  request.app = window_impl->app;
  app.dispatch(window, std::move(request), responder);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer user_data) {
  auto* app = static_cast<App::Impl*>(user_data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    logger().warn("Refused to open a new window for {}", target);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (is_own_origin(target) || target == "about:blank" || app->automation) return FALSE;
  logger().warn("Refused navigation to {}", target);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_after_paint(GdkFrameClock* clock, gpointer user_data) {
  auto* impl = static_cast<Window::Impl*>(user_data);
  if (!impl->page_loaded || impl->first_frame_logged) return;
  impl->first_frame_logged = true;
  g_signal_handler_disconnect(clock, impl->after_paint);
  impl->after_paint = 0;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  logger().debug("First frame of '{}' at {:.1f} ms (monotonic)", impl->options.label,
                 std::chrono::duration<double, std::milli>(now).count());
}

// Watches the window's frame clock for the first frame after the page loaded.
void watch_first_frame(Window::Impl* impl) {
  if (impl->first_frame_logged || impl->after_paint || !impl->window) return;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(impl->window);
  if (!clock) return;  // not realised yet: on_realize comes back here
  impl->after_paint = g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), impl);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer user_data) {
  auto* impl = static_cast<Window::Impl*>(user_data);
  if (event == WEBKIT_LOAD_COMMITTED) impl->listeners.clear();
  if (event == WEBKIT_LOAD_FINISHED && !impl->page_loaded) {
    impl->page_loaded = true;
    watch_first_frame(impl);
  }
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* app = static_cast<App::Impl*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string address = uri ? uri : "";
  if (!is_own_origin(address) || !app->pages) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto response = app->pages->serve(address);
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* r =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(r, response.content_type.c_str());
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

void on_asset_request(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* app = static_cast<App::Impl*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = asset_path(uri ? uri : "");
  if (!path || !app->asset_scope || !app->asset_scope->allows(*path)) {
    log::get("desktop::assets").warn("Refused an asset outside the asset scope");
    return finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "Forbidden");
  }
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path->c_str(), &contents, &length, nullptr)) {
    return finish_error(request, G_IO_ERROR_NOT_FOUND, "Not found");
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_content_type(r, assets::content_type_for(path->string()).c_str());
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(stream);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer user_data) {
  auto* impl = static_cast<Window::Impl*>(user_data);
  auto& app = impl->app->impl();
  Window* window = find_window(app, impl);
  WindowEvent ev{WindowEvent::Kind::CloseRequested, {}};
  if (window && app.window_event) app.window_event(*window, ev);
  return ev.close_prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer user_data) {
  auto* impl = static_cast<Window::Impl*>(user_data);
  impl->destroyed = true;
  impl->window = nullptr;
  impl->view = nullptr;
}

void on_realize(GtkWidget* widget, gpointer user_data) {
  auto* impl = static_cast<Window::Impl*>(user_data);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk) return;
  watch_first_frame(impl);
  if (!impl->options.maximizable || !impl->options.minimizable || !impl->options.closable ||
      !impl->options.resizable) {
    int functions = GDK_FUNC_MOVE;
    if (impl->options.resizable) functions |= GDK_FUNC_RESIZE;
    if (impl->options.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (impl->options.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (impl->options.closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
  }
}

// Dropped files: the page gets their paths as events; the webview's own handling is bypassed.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time,
                        gpointer user_data) {
  auto* impl = static_cast<Window::Impl*>(user_data);
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  if (!impl->drag_inside) {
    impl->drag_inside = true;
    if (auto* w = find_window(impl->app->impl(), impl))
      w->emit("velmo://drag-enter", {{"paths", json::array()}, {"position", {{"x", x}, {"y", y}}}});
  }
  return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer user_data) {
  auto* impl = static_cast<Window::Impl*>(user_data);
  if (!impl->drag_inside) return;
  impl->drag_inside = false;
  if (auto* w = find_window(impl->app->impl(), impl)) w->emit("velmo://drag-leave", nullptr);
}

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
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
  if (auto* w = find_window(impl->app->impl(), impl))
    w->emit("velmo://drag-drop", {{"paths", paths}, {"position", {{"x", x}, {"y", y}}}});
}

void on_theme_changed(App::Impl& app, const std::string& theme) {
  for (auto& w : app.windows) {
    if (!w) continue;
    WindowEvent ev{WindowEvent::Kind::ThemeChanged, theme};
    if (app.window_event) app.window_event(*w, ev);
  }
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer user_data) {
  return static_cast<App::Impl*>(user_data)->automation_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                           gpointer user_data) {
  auto* app = static_cast<App::Impl*>(user_data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context.config.product_name.c_str());
  webkit_application_info_set_version(info, app->context.package.major, app->context.package.minor,
                                      app->context.package.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), app);
}

void on_view_close(WebKitWebView*, gpointer user_data) {
  // A WebDriver session ended: the program ends with it.
  static_cast<App::Impl*>(user_data)->exit_code = 0;
  gtk_main_quit();
}

}  // namespace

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

bool is_own_origin(std::string_view uri) {
  return uri == kOrigin ||
         (uri.starts_with(kOrigin) && uri.size() > kOrigin.size() && uri[kOrigin.size()] == '/');
}

permissions::BaseFolders user_folders() {
  permissions::BaseFolders out;
  const std::filesystem::path home = g_get_home_dir();
  struct Entry {
    const char* name;
    GUserDirectory dir;
    const char* fallback;
  };
  const Entry entries[] = {{"DOWNLOAD", G_USER_DIRECTORY_DOWNLOAD, "Downloads"},
                           {"DOCUMENT", G_USER_DIRECTORY_DOCUMENTS, "Documents"},
                           {"DESKTOP", G_USER_DIRECTORY_DESKTOP, "Desktop"}};
  for (const auto& e : entries) {
    const char* d = g_get_user_special_dir(e.dir);
    out[e.name] = d ? std::filesystem::path(d) : home / e.fallback;
  }
  return out;
}

std::string not_available(std::string_view key) {
  return fmt::format("{} is not available on this platform", key);
}

std::string PackageInfo::version() const {
  return fmt::format("{}.{}.{}", major, minor, patch);
}

// ---- Window ----

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;
const std::string& Window::label() const {
  return impl_->options.label;
}
App& Window::app() const {
  return *impl_->app;
}
void* Window::gtk_window() const {
  return impl_->window;
}
void* Window::web_view() const {
  return impl_->view;
}

void Window::show() {
  if (!impl_->window) return;
  gtk_widget_show(impl_->window);
}

void Window::show_inactive() {
  if (!impl_->window) return;
  auto* w = GTK_WINDOW(impl_->window);
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_widget_show(impl_->window);
  if (GdkWindow* g = gtk_widget_get_window(impl_->window)) gdk_window_raise(g);
}

void Window::hide() {
  if (impl_->window) gtk_widget_hide(impl_->window);
}

void Window::focus() {
  if (impl_->window) gtk_window_present(GTK_WINDOW(impl_->window));
}

void Window::close() {
  if (impl_->window) gtk_window_close(GTK_WINDOW(impl_->window));
}

bool Window::is_visible() const {
  return impl_->window && gtk_widget_get_visible(impl_->window);
}

bool Window::is_minimized() const {
  if (!impl_->window) return false;
  GdkWindow* g = gtk_widget_get_window(impl_->window);
  return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
}

void Window::unminimize() {
  if (impl_->window) gtk_window_deiconify(GTK_WINDOW(impl_->window));
}

void Window::center() {
  if (!impl_->window) return;
  auto* w = GTK_WINDOW(impl_->window);
  GdkDisplay* display = gtk_widget_get_display(impl_->window);
  GdkMonitor* m = nullptr;
  if (GdkWindow* g = gtk_widget_get_window(impl_->window)) {
    m = gdk_display_get_monitor_at_window(display, g);
  }
  if (!m) m = gdk_display_get_primary_monitor(display);
  if (!m) m = gdk_display_get_monitor(display, 0);
  if (!m) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(m, &area);
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

void Window::request_user_attention() {
  if (impl_->window) gtk_window_set_urgency_hint(GTK_WINDOW(impl_->window), TRUE);
}

void Window::set_position(int x, int y) {
  if (impl_->window) gtk_window_move(GTK_WINDOW(impl_->window), x, y);
}

void Window::set_size(int width, int height) {
  if (impl_->window) gtk_window_resize(GTK_WINDOW(impl_->window), width, height);
}

void Window::set_always_on_top(bool on) {
  if (impl_->window) gtk_window_set_keep_above(GTK_WINDOW(impl_->window), on);
}

std::pair<int, int> Window::size() const {
  int w = 0, h = 0;
  if (impl_->window) gtk_window_get_size(GTK_WINDOW(impl_->window), &w, &h);
  return {w, h};
}

std::pair<int, int> Window::position() const {
  int x = 0, y = 0;
  if (impl_->window) gtk_window_get_position(GTK_WINDOW(impl_->window), &x, &y);
  return {x, y};
}

unsigned long Window::xid() const {
  if (!impl_->window) return 0;
  GdkWindow* g = gtk_widget_get_window(impl_->window);
  if (!g || !GDK_IS_X11_WINDOW(g)) return 0;
  return gdk_x11_window_get_xid(g);
}

void Window::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  impl_->app->impl().deliver(*this, event, payload);
}

void Window::eval(const std::string& script) {
  if (!impl_->view) return;
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// ---- App::Impl ----

void App::Impl::run_exit_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(exit_mutex);
    hooks.swap(exit_hooks);
  }
  for (auto& h : hooks) {
    try {
      h();
    } catch (const std::exception& e) {
      logger().error("Exit hook failed: {}", e.what());
    }
  }
}

void App::Impl::deliver(Window& window, std::string_view event,
                        const nlohmann::ordered_json& payload) {
  // Only pages that declared interest get the event.
  const auto& listeners = window.impl().listeners;
  bool listening = std::any_of(listeners.begin(), listeners.end(),
                               [&](const auto& entry) { return entry.second == event; });
  if (!listening || !window.web_view()) return;
  window.eval(fmt::format("window.__velmo_event && window.__velmo_event({}, {});",
                          to_js(ordered_json(std::string(event))), to_js(payload)));
}

}  // namespace desktop

namespace desktop {

void App::Impl::dispatch(Window* window, InvokeRequest request, const ResponderPtr& responder) {
  if (!is_own_origin(request.uri)) {
    logger().warn("Refused command {} from a page outside the application ({})", request.cmd,
                  request.uri);
    responder->reject(fmt::format("Command {} not allowed from origin {}", request.cmd,
                                  request.uri.empty() ? "unknown" : request.uri));
    return;
  }
  if (request.cmd == "__velmo_csp_violation") {
    log::get("desktop::webview")
        .warn("Content-Security-Policy violation in window {}: {}", request.window,
              request.args.dump(-1, ' ', false, json::error_handler_t::replace));
    responder->resolve(nullptr);
    return;
  }
  if (request.cmd.starts_with("plugin:")) {
    permissions::Origin origin{request.window, request.window, true};
    auto granted = permissions::check(context.permissions, request.cmd, origin);
    if (!granted) {
      responder->reject(granted.error());
      return;
    }
    auto it = service_commands.find(request.cmd);
    if (it == service_commands.end()) {
      responder->reject(not_available(request.cmd));
      return;
    }
    ServiceCall call{*request.app, window, request, responder};
    try {
      it->second(call);
    } catch (const std::exception& e) {
      responder->reject(e.what());
    }
    return;
  }
  if (!invoke || !invoke(request, responder)) responder->reject(command_not_found(request.cmd));
}

// ---- AppBuilder ----

AppBuilder::AppBuilder() : impl_(std::make_unique<Impl>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::plugin(Service service) {
  impl_->services.push_back(std::move(service));
  return *this;
}
StateRegistry& AppBuilder::state() {
  return *impl_->state;
}
AppBuilder& AppBuilder::setup(std::function<void(App&)> fn) {
  impl_->setup = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler fn) {
  impl_->window_event = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler fn) {
  impl_->invoke = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::base_folders(permissions::BaseFolders folders) {
  impl_->folders = std::move(folders);
  return *this;
}
AppBuilder& AppBuilder::webview_folders(std::filesystem::path data, std::filesystem::path cache) {
  impl_->webview_data = std::move(data);
  impl_->webview_cache = std::move(cache);
  return *this;
}
AppBuilder& AppBuilder::automation(bool on) {
  impl_->automation = on;
  return *this;
}
AppBuilder& AppBuilder::opener(Opener fn) {
  impl_->opener = std::move(fn);
  return *this;
}

std::unique_ptr<App> AppBuilder::build(ApplicationContext context) {
  mark_main_thread();
  auto impl = std::make_unique<App::Impl>();
  impl->context = std::move(context);
  impl->state = impl_->state;
  impl->setup = std::move(impl_->setup);
  impl->window_event = std::move(impl_->window_event);
  impl->invoke = std::move(impl_->invoke);
  impl->folders = std::move(impl_->folders);
  impl->webview_data = std::move(impl_->webview_data);
  impl->webview_cache = std::move(impl_->webview_cache);
  impl->automation = impl_->automation;
  impl->opener = std::move(impl_->opener);
  impl->services = std::move(impl_->services);
  for (const auto& s : impl->services) {
    for (const auto& [name, fn] : s.commands) {
      impl->service_commands[fmt::format("plugin:{}|{}", s.name, name)] = fn;
    }
  }
  auto app = std::make_unique<App>(std::move(impl));
  auto& a = app->impl();

  auto start_phase = [&](Service::Phase phase) {
    for (auto& s : a.services) {
      if (s.phase != phase || !s.init) continue;
      if (auto r = s.init(*app); !r) {
        exit_on_startup_failure(
            fmt::format("failed to start the {} service: {}", s.name, r.error()));
      }
    }
  };
  start_phase(Service::Phase::BeforeEverything);
  start_phase(Service::Phase::BeforeDisplay);

  if (!gtk_init_check(nullptr, nullptr)) exit_on_startup_failure("cannot open the display");
  a.runtime = std::make_unique<Runtime>();
  if (a.context.assets) {
    a.pages = std::make_unique<assets::PageServer>(*a.context.assets, a.context.config.csp,
                                                   std::string(kOrigin));
  }
  if (auto it = a.context.permissions.global_scopes.find("fs");
      it != a.context.permissions.global_scopes.end()) {
    a.fs_scope = std::make_unique<permissions::PathScope>(it->second, a.folders);
  }

  WebKitWebsiteDataManager* data = nullptr;
  if (!a.webview_data.empty()) {
    data =
        webkit_website_data_manager_new("base-data-directory", a.webview_data.c_str(),
                                        "base-cache-directory", a.webview_cache.c_str(), nullptr);
  }
  a.web_context =
      data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  if (data) g_object_unref(data);
  webkit_web_context_register_uri_scheme(a.web_context, std::string(kScheme).c_str(),
                                         on_scheme_request, &a, nullptr);
  webkit_web_context_register_uri_scheme(a.web_context, "asset", on_asset_request, &a, nullptr);
  a.asset_scope =
      std::make_unique<permissions::PathScope>(a.context.config.asset_protocol_scope, a.folders);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(a.web_context);
  for (const char* scheme : {"velmo", "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_set_sandbox_enabled(a.web_context, TRUE);
  if (a.automation) {
    webkit_web_context_set_automation_allowed(a.web_context, TRUE);
    g_signal_connect(a.web_context, "automation-started", G_CALLBACK(on_automation_started), &a);
  }

  a.color_scheme = std::make_unique<detail::ColorSchemeWatch>(
      [&a](const std::string& theme) { on_theme_changed(a, theme); });

  start_phase(Service::Phase::AfterDisplay);

  for (const auto& w : a.context.config.windows) {
    if (!w.create) continue;
    if (auto r = app->create_window(w); !r) fatal(r.error());
  }
  return app;
}

// ---- App ----

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::~App() = default;
const ApplicationContext& App::context() const {
  return impl_->context;
}
StateRegistry& App::state() {
  return *impl_->state;
}
Runtime& App::runtime() {
  return *impl_->runtime;
}
const permissions::BaseFolders& App::base_folders() const {
  return impl_->folders;
}

Window* App::get_window(std::string_view label) {
  for (auto& w : impl_->windows) {
    if (w && w->label() == label && !w->impl().destroyed) return w.get();
  }
  return nullptr;
}

std::vector<Window*> App::windows() {
  std::vector<Window*> out;
  for (auto& w : impl_->windows) {
    if (w && !w->impl().destroyed) out.push_back(w.get());
  }
  return out;
}

std::expected<Window*, std::string> App::create_window(WindowOptions options) {
  if (options.label.empty()) return std::unexpected("a window needs a label");
  if (get_window(options.label)) {
    return std::unexpected(fmt::format("a window labelled '{}' already exists", options.label));
  }
  auto& a = *impl_;
  auto wimpl = std::make_unique<Window::Impl>();
  wimpl->app = this;
  wimpl->options = options;
  Window::Impl* wi = wimpl.get();

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  wi->window = win;
  auto* gw = GTK_WINDOW(win);
  gtk_window_set_title(gw, options.title.c_str());
  gtk_window_set_default_size(gw, options.width, options.height);
  gtk_window_set_resizable(gw, options.resizable);
  if (options.min_size || options.max_size) {
    GdkGeometry geometry{};
    int hints = 0;
    if (options.min_size) {
      geometry.min_width = options.min_size->first;
      geometry.min_height = options.min_size->second;
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (options.max_size) {
      geometry.max_width = options.max_size->first;
      geometry.max_height = options.max_size->second;
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(gw, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  gtk_window_set_decorated(gw, options.decorations);
  gtk_window_set_deletable(gw, options.closable);
  gtk_window_set_keep_above(gw, options.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, options.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, options.skip_taskbar);
  if (!options.focus) {
    gtk_window_set_accept_focus(gw, FALSE);
    gtk_window_set_focus_on_map(gw, FALSE);
  }
  if (options.notification) gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  if (options.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(win, visual);
    }
    gtk_widget_set_app_paintable(win, TRUE);
  }
  if (options.position) gtk_window_move(gw, options.position->first, options.position->second);
  if (options.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (a.context.default_window_icon.size() == 16 * 16 * 4) {
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_data(a.context.default_window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                 16, 16, 16 * 4, nullptr, nullptr);
    gtk_window_set_icon(gw, icon);
    g_object_unref(icon);
  }

  wi->ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(wi->ucm, "velmo", nullptr);
  g_signal_connect(wi->ucm, "script-message-with-reply-received::velmo",
                   G_CALLBACK(on_script_message), wi);
  const std::string allow = std::string(kOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  auto script = document_start_script(options.label);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(wi->ucm, user_script);
  webkit_user_script_unref(user_script);

  const bool automation_view = a.automation && a.automation_view == nullptr;
  wi->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", a.web_context,
                                          "user-content-manager", wi->ucm,
                                          "is-controlled-by-automation", automation_view, nullptr));
  if (automation_view) {
    a.automation_view = wi->view;
    g_signal_connect(wi->view, "close", G_CALLBACK(on_view_close), &a);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(wi->view);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(wi->view, &clear);
  }
  g_signal_connect(wi->view, "decide-policy", G_CALLBACK(on_decide_policy), &a);
  g_signal_connect(wi->view, "load-changed", G_CALLBACK(on_load_changed), wi);
  if (options.file_drops) {
    g_signal_connect(wi->view, "drag-motion", G_CALLBACK(on_drag_motion), wi);
    g_signal_connect(wi->view, "drag-leave", G_CALLBACK(on_drag_leave), wi);
    g_signal_connect(wi->view, "drag-drop", G_CALLBACK(on_drag_drop), wi);
    g_signal_connect(wi->view, "drag-data-received", G_CALLBACK(on_drag_data_received), wi);
  }
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), wi);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), wi);
  g_signal_connect(win, "realize", G_CALLBACK(on_realize), wi);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(wi->view));
  gtk_widget_show(GTK_WIDGET(wi->view));

  if (!automation_view) {
    std::string page = options.page;
    while (page.starts_with('/'))
      page.erase(0, 1);
    auto uri = fmt::format("{}/{}", kOrigin, page);
    webkit_web_view_load_uri(wi->view, uri.c_str());
  }
  auto window = std::make_unique<Window>(std::move(wimpl));
  Window* raw = window.get();
  a.windows.push_back(std::move(window));
  if (options.visible) {
    raw->show();
    if (options.focus) raw->focus();
  }
  return raw;
}

std::vector<MonitorInfo> App::monitors() const {
  std::vector<MonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g, w;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &w);
    out.push_back({g.x, g.y, g.width, g.height, w.x, w.y, w.width, w.height,
                   gdk_monitor_get_scale_factor(m), gdk_monitor_is_primary(m) != FALSE});
  }
  return out;
}

std::optional<MonitorInfo> App::monitor_at_cursor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
  if (!m) return std::nullopt;
  GdkRectangle g, w;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  return MonitorInfo{g.x,
                     g.y,
                     g.width,
                     g.height,
                     w.x,
                     w.y,
                     w.width,
                     w.height,
                     gdk_monitor_get_scale_factor(m),
                     gdk_monitor_is_primary(m) != FALSE};
}

void App::emit(std::string event, nlohmann::ordered_json payload) {
  post_to_main([this, event = std::move(event), payload = std::move(payload)] {
    std::vector<std::function<void(const ordered_json&)>> natives;
    {
      std::lock_guard lock(impl_->listeners_mutex);
      for (auto& [id, entry] : impl_->native) {
        if (entry.first == event) natives.push_back(entry.second);
      }
    }
    for (auto& fn : natives)
      fn(payload);
    for (auto* w : windows())
      w->emit(event, payload);
  });
}

void App::emit_to(std::string label, std::string event, nlohmann::ordered_json payload) {
  post_to_main(
      [this, label = std::move(label), event = std::move(event), payload = std::move(payload)] {
        if (auto* w = get_window(label)) w->emit(event, payload);
      });
}

int App::listen(std::string event, std::function<void(const nlohmann::ordered_json&)> fn) {
  std::lock_guard lock(impl_->listeners_mutex);
  int id = impl_->next_listener++;
  impl_->native[id] = {std::move(event), std::move(fn)};
  return id;
}

void App::unlisten(int id) {
  std::lock_guard lock(impl_->listeners_mutex);
  impl_->native.erase(id);
}

std::expected<void, std::string> App::open_uri(const std::string& uri) {
  if (impl_->opener) return impl_->opener(uri);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  return {};
}

void App::on_exit(std::function<void()> fn) {
  std::lock_guard lock(impl_->exit_mutex);
  impl_->exit_hooks.push_back(std::move(fn));
}

void App::exit(int code) {
  impl_->exit_code = code;
  post_to_main([] { gtk_main_quit(); });
}

bool App::fs_allows_write(const std::filesystem::path& path) const {
  return impl_->fs_scope && impl_->fs_scope->allows(path);
}

int App::run() {
  state().set_running();
  if (impl_->setup) {
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          auto* app = static_cast<App*>(data);
          app->impl_->setup(*app);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
  impl_->running = true;
  watch_exit_signals(*this);
  gtk_main();
  impl_->running = false;
  impl_->run_exit_hooks();
  return impl_->exit_code;
}

}  // namespace desktop
