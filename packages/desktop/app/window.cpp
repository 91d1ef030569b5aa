// Windows: a GTK toplevel holding one WebKitGTK view, and the window operations.
#include "desktop/app/app.h"
#include "desktop/app/app_impl.h"

#include <gdk/gdkx.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace desktop {
namespace {

// GTK destroys the window when this returns FALSE, which leads on to on_destroy; TRUE keeps it
// open. The handler decides by setting close_prevented on the event, so with no handler, or no
// matching window, the close goes ahead.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer user_data) {
  auto* impl = static_cast<Window::Impl*>(user_data);
  auto& app = impl->app->impl();
  Window* window = detail::find_window(app, impl);
  WindowEvent ev{WindowEvent::Kind::CloseRequested, {}};
  if (window && app.window_event) app.window_event(*window, ev);
  return ev.close_prevented ? TRUE : FALSE;
}

// Drops the window's object once the main loop is back at its top, where no signal handler of
// the window is running any more.
gboolean release_window(gpointer user_data) {
  auto* impl = static_cast<Window::Impl*>(user_data);
  auto& windows = impl->app->impl().windows;
  // The erase frees impl itself, so the app is reached through it first and nothing may touch it
  // afterwards.
  std::erase_if(windows, [impl](const std::unique_ptr<Window>& w) { return &w->impl() == impl; });
  return G_SOURCE_REMOVE;
}

// The longest a page, or work, waits for the page it comes after.
constexpr guint kLongestPageWaitSeconds = 3;

// Forgets the waiter this window registered, if it still has one; a pending_wait of 0 means there
// is none. The URI itself stays in pending_uri.
void end_page_wait(Window::Impl& impl) {
  if (impl.pending_wait) detail::drop_content_waiter(impl.app->impl(), impl.pending_wait);
  impl.pending_wait = 0;
}

// The main-loop sources of one wait for a page's content (detail::wait_for_content).
struct WaiterSource {
  // Each source gets an object of its own, freed by its destroy notify. It carries the waiter's id
  // rather than a pointer to it, since the waiter may have run or been dropped before the source
  // fires.
  App* app;
  guint id;
};

void free_waiter_source(gpointer data) {
  delete static_cast<WaiterSource*>(data);
}

// Once the start-up work is done: a window that is not shown (or has already shown its content)
// has nothing to wait for.
gboolean check_content_wait(gpointer data) {
  auto* source = static_cast<WaiterSource*>(data);
  auto& impl = source->app->impl();
  auto it = impl.content_waiters.find(source->id);
  if (it == impl.content_waiters.end()) return G_SOURCE_REMOVE;
  Window* window = source->app->get_window(it->second.label);
  // A window that is visible but has not shown its content keeps the waiter in the map;
  // start_pages_waiting_for or the time limit then ends the wait.
  if (!window || !window->is_visible() || window->impl().content_shown) {
    detail::run_content_waiter(impl, source->id);
  }
  return G_SOURCE_REMOVE;
}

// Ends the wait after kLongestPageWaitSeconds whatever the other window is doing. If the waiter
// has already run or been dropped, its id is no longer found and nothing happens.
gboolean end_content_wait_at_limit(gpointer data) {
  auto* source = static_cast<WaiterSource*>(data);
  detail::run_content_waiter(source->app->impl(), source->id);
  return G_SOURCE_REMOVE;
}

void on_destroy(GtkWidget* widget, gpointer user_data) {
  auto* impl = static_cast<Window::Impl*>(user_data);
  // From here get_window and windows() pass over this window, so its label can be used again at
  // once, although the object lives on until release_window runs.
  impl->destroyed = true;
  // The waiter's callback holds a bare pointer to this object, so it must be gone before the
  // object is freed.
  end_page_wait(*impl);
  // The screen outlives the window, and a transparent window listens to its composited-changed
  // signal.
  g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(widget), impl);
  // The view and its content manager may outlive the window for a while (the web process lets
  // go of them later): nothing of theirs may call back into the window's object after this.
  if (impl->view) g_signal_handlers_disconnect_by_data(impl->view, impl);
  if (impl->ucm) {
    g_signal_handlers_disconnect_by_data(impl->ucm, impl);
    g_object_unref(impl->ucm);
    impl->ucm = nullptr;
  }
  // The Window methods test these pointers and do nothing, or return an empty value, once they are
  // null. Code still holding a Window pointer can therefore call them until the idle source frees
  // the object.
  impl->window = nullptr;
  impl->view = nullptr;
  g_idle_add(release_window, impl);
}

// A transparent window is see-through where its page paints nothing. That needs a compositing
// manager; without one the see-through parts come out black, so the window then gets an opaque
// dark background and the shape of a rounded bar of its own size.
void apply_backdrop(Window::Impl& impl) {
  if (!impl.window || !impl.view) return;
  const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(impl.window));
  GdkRGBA background = composited ? GdkRGBA{0, 0, 0, 0} : GdkRGBA{0.11, 0.11, 0.12, 1};
  webkit_web_view_set_background_color(impl.view, &background);
  if (composited) {
    // Takes off a shape set earlier, for the case where a compositing manager starts while the
    // window is open.
    gtk_widget_shape_combine_region(impl.window, nullptr);
    return;
  }
  const int width = impl.options.width, height = impl.options.height;
  // The ends are half circles with a radius of half the height. For a window 200 wide and 40 high,
  // r is 20; row 0 has dy 19.5, so its inset is 20 - sqrt(19.75), rounded up to 16, and the row is
  // 168 pixels wide.
  const double r = height / 2.0;
  cairo_region_t* shape = cairo_region_create();
  for (int y = 0; y < height; ++y) {
    // The inset of this row at the rounded ends.
    double dy = std::abs(y + 0.5 - r);
    int inset = static_cast<int>(std::ceil(r - std::sqrt(std::max(0.0, r * r - dy * dy))));
    cairo_rectangle_int_t row{inset, y, std::max(0, width - 2 * inset), 1};
    cairo_region_union_rectangle(shape, &row);
  }
  gtk_widget_shape_combine_region(impl.window, shape);
  cairo_region_destroy(shape);
}

void on_composited_changed(GdkScreen*, gpointer user_data) {
  apply_backdrop(*static_cast<Window::Impl*>(user_data));
}

void on_realize(GtkWidget* widget, gpointer user_data) {
  auto* impl = static_cast<Window::Impl*>(user_data);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk) return;
  // The GdkWindow exists only from realize on, so whatever needs it is set up here and not in
  // create_window.
  detail::watch_first_frame(impl);
  if (!impl->options.maximizable || !impl->options.minimizable || !impl->options.closable ||
      !impl->options.resizable) {
    // Once functions are set, only those listed are offered, so the list starts from moving and
    // adds each one the options allow. A window with all four options on is left at the window
    // manager's defaults.
    int functions = GDK_FUNC_MOVE;
    if (impl->options.resizable) functions |= GDK_FUNC_RESIZE;
    if (impl->options.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (impl->options.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (impl->options.closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
  }
}

// Connected to the automation view alone, and with the App::Impl as its data, unlike the window
// handlers, which get a Window::Impl.
void on_view_close(WebKitWebView*, gpointer user_data) {
  // A WebDriver session ended: the program ends with it.
  static_cast<App::Impl*>(user_data)->exit_code = 0;
  gtk_main_quit();
}

}  // namespace

namespace detail {

// Matches by the address of the Impl, so a signal handler can get from its user data back to the
// Window. Unlike App::get_window, this also finds a window that is already destroyed but not yet
// released.
Window* find_window(App::Impl& app, const Window::Impl* impl) {
  for (auto& w : app.windows) {
    if (w && &w->impl() == impl) return w.get();
  }
  return nullptr;
}

}  // namespace detail

// ---- Window ----

namespace detail {

// Registers fn to run once the window with this label has shown its content. Three things can end
// the wait: the idle check, the time limit and start_pages_waiting_for. The first to come removes
// the waiter, so fn runs at most once, and never from within this call. The id returned lets the
// caller drop the wait.
guint wait_for_content(App& app, const std::string& label, std::function<void()> fn) {
  auto& impl = app.impl();
  const guint id = impl.next_content_waiter++;
  impl.content_waiters.emplace(id, App::Impl::ContentWaiter{label, std::move(fn)});
  // The low priority lets the work already queued in the main loop go first, so a window about to
  // be shown is visible by the time of the check.
  g_idle_add_full(G_PRIORITY_LOW, check_content_wait, new WaiterSource{&app, id},
                  free_waiter_source);
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kLongestPageWaitSeconds, end_content_wait_at_limit,
                             new WaiterSource{&app, id}, free_waiter_source);
  return id;
}

void drop_content_waiter(App::Impl& app, guint id) {
  app.content_waiters.erase(id);
}

void run_content_waiter(App::Impl& app, guint id) {
  auto it = app.content_waiters.find(id);
  if (it == app.content_waiters.end()) return;
  // The callback is moved out and its entry erased before the call, because the callback may
  // itself add or drop waiters, which would upset an entry still in use.
  auto fn = std::move(it->second.fn);
  app.content_waiters.erase(it);
  if (fn) fn();
}

// Starts the held-back page now and cancels its wait. It is called both when the wait ends and
// when the window is shown; whichever comes second finds pending_uri empty and loads nothing, so
// the page is not loaded twice.
void load_pending_page(Window::Impl& impl) {
  end_page_wait(impl);
  if (impl.pending_uri.empty() || !impl.view) return;
  const std::string uri = std::move(impl.pending_uri);
  // A moved-from string has no guaranteed value, and an empty one is what marks the page as
  // started.
  impl.pending_uri.clear();
  webkit_web_view_load_uri(impl.view, uri.c_str());
}

void start_pages_waiting_for(App::Impl& app, const std::string& label) {
  // The ids are collected first because running a waiter erases it from the map being walked. A
  // waiter dropped by an earlier callback is simply not found.
  std::vector<guint> due;
  for (const auto& [id, waiter] : app.content_waiters) {
    if (waiter.label == label) due.push_back(id);
  }
  for (guint id : due)
    run_content_waiter(app, id);
}

}  // namespace detail

// The id is not handed out, so work queued here cannot be cancelled; it runs at the time limit at
// the latest, as long as the main loop runs.
void App::after_content_of(const std::string& label, std::function<void()> fn) {
  detail::wait_for_content(*this, label, std::move(fn));
}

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
  // A window being shown cannot wait for another one's page any longer, so its own load starts
  // before it appears.
  detail::load_pending_page(*impl_);
  gtk_widget_show(impl_->window);
}

void Window::show_inactive() {
  if (!impl_->window) return;
  detail::load_pending_page(*impl_);
  auto* w = GTK_WINDOW(impl_->window);
  // Must be set before the window is mapped, as the window manager reads it at that moment.
  // Raising the window afterwards brings it to the front without asking for focus.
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
  // Asks for a close as the title bar's button would, through on_delete_event, so the handler can
  // still prevent it.
  if (impl_->window) gtk_window_close(GTK_WINDOW(impl_->window));
}

bool Window::is_visible() const {
  return impl_->window && gtk_widget_get_visible(impl_->window);
}

bool Window::is_minimized() const {
  if (!impl_->window) return false;
  GdkWindow* g = gtk_widget_get_window(impl_->window);
  // The state belongs to the GdkWindow, so a window not yet realized counts as not minimized.
  return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
}

void Window::unminimize() {
  if (impl_->window) gtk_window_deiconify(GTK_WINDOW(impl_->window));
}

// Centres the window in the work area of its monitor, which leaves out panels. A window not yet
// realized has no monitor of its own, so the primary one is used, or the first where no primary is
// set. With a work area of 1920 by 1053 at (0, 27), a window of 800 by 600 goes to (560, 253).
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
  // X11 ids exist only on the X11 backend; under Wayland, or before the window is realized, the
  // result is 0.
  if (!g || !GDK_IS_X11_WINDOW(g)) return 0;
  return gdk_x11_window_get_xid(g);
}

void Window::raise() {
  if (!impl_->window) return;
  if (GdkWindow* g = gtk_widget_get_window(impl_->window)) gdk_window_raise(g);
}

std::optional<MonitorInfo> Window::current_monitor() const {
  if (!impl_->window) return std::nullopt;
  return detail::monitor_of(gtk_widget_get_window(impl_->window));
}

std::string Window::theme() const {
  const auto& scheme = impl_->app->impl().color_scheme;
  return scheme ? scheme->current() : "Light";
}

void Window::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  impl_->app->impl().deliver(*this, event, payload);
}

void Window::emit_paced(std::string_view event, const std::vector<PacedEvent>& series) {
  impl_->app->impl().deliver(*this, event, series);
}

void Window::eval(const std::string& script) {
  if (!impl_->view) return;
  // Runs without waiting: with no callback given, the script's result and any error in it go
  // unreported. The length is passed explicitly, so the script need not end at its first zero
  // byte.
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

Window* App::get_window(std::string_view label) {
  for (auto& w : impl_->windows) {
    // Destroyed windows stay in the list until the main loop is idle, and must not be found by
    // their label in the meantime.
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
  // The signal handlers and the wait callback keep this pointer. It stays good when wimpl is moved
  // into the Window and the Window into the list, since those moves pass on ownership and leave
  // the Impl where it is.
  Window::Impl* wi = wimpl.get();

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  wi->window = win;
  auto* gw = GTK_WINDOW(win);
  gtk_window_set_title(gw, options.title.c_str());
  gtk_window_set_default_size(gw, options.width, options.height);
  // GTK gives a window that cannot be resized the natural size of its content, which a web
  // view reports as it likes: a fixed size is kept with equal size limits instead (and the
  // window manager offers no resizing, see on_realize).
  auto min_size = options.min_size, max_size = options.max_size;
  if (!options.resizable) min_size = max_size = std::pair{options.width, options.height};
  if (min_size || max_size) {
    GdkGeometry geometry{};
    int hints = 0;
    if (min_size) {
      geometry.min_width = min_size->first;
      geometry.min_height = min_size->second;
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (max_size) {
      geometry.max_width = max_size->first;
      geometry.max_height = max_size->second;
      hints |= GDK_HINT_MAX_SIZE;
    }
    // GTK reads only the fields whose bits are in hints, so a limit that was not given stays open.
    // A fixed window of 400 by 300 gets both limits at 400 by 300.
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
    // The visual with an alpha channel has to be chosen before the window is realized. Being
    // app-paintable keeps GTK from drawing the theme's background over the see-through parts.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(win, visual);
    }
    gtk_widget_set_app_paintable(win, TRUE);
  }
  if (options.position) gtk_window_move(gw, options.position->first, options.position->second);
  if (options.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  // Raw RGBA, 16 by 16 pixels at 4 bytes each, so exactly 1024 bytes; any other size leaves the
  // window without this icon. The pixbuf points at these bytes without copying them, so they must
  // outlive it.
  if (a.context.default_window_icon.size() == 16 * 16 * 4) {
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_data(a.context.default_window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                 16, 16, 16 * 4, nullptr, nullptr);
    gtk_window_set_icon(gw, icon);
    g_object_unref(icon);
  }

  // Comes before the view is made, because the view takes its content manager at construction and
  // cannot change it later.
  detail::attach_content_manager(*wi);

  // WebDriver controls one view, the first created while automation is on. Its page is not loaded
  // below, which leaves navigation to the session.
  const bool automation_view = a.automation && a.automation_view == nullptr;
  // A view related to another one shares its web process (and so its web context).
  WebKitWebView* related = nullptr;
  if (!options.web_process_of.empty()) {
    if (Window* other = get_window(options.web_process_of)) {
      related = static_cast<WebKitWebView*>(other->web_view());
    }
  }
  // Settings of its own when they differ: a related view otherwise shares the other's.
  WebKitSettings* own = nullptr;
  if (options.unaccelerated) {
    own = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(own,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // These properties can be set only at construction. A related view gets its context from the
  // other view, so web-context is passed only when there is none, which includes a web_process_of
  // label that matches no open window.
  wi->view = WEBKIT_WEB_VIEW(
      related && own ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                    "user-content-manager", wi->ucm, "is-controlled-by-automation",
                                    automation_view, "settings", own, nullptr)
      : related
          ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                         wi->ucm, "is-controlled-by-automation", automation_view, nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", a.web_context, "user-content-manager",
                         wi->ucm, "is-controlled-by-automation", automation_view, nullptr));
  // The view holds its own reference to the settings by now.
  if (own) g_object_unref(own);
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
    // Applied once for the present state; the signal repeats it when a compositing manager starts
    // or stops.
    apply_backdrop(*wi);
    g_signal_connect(gtk_widget_get_screen(win), "composited-changed",
                     G_CALLBACK(on_composited_changed), wi);
  }
  detail::connect_bridge(a, *wi);
  if (options.file_drops) detail::connect_file_drops(*wi);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), wi);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), wi);
  g_signal_connect(win, "realize", G_CALLBACK(on_realize), wi);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(wi->view));
  gtk_widget_show(GTK_WIDGET(wi->view));

  if (!automation_view) {
    std::string page = options.page;
    // The origin is joined with a slash of its own, so "/index.html" becomes "index.html" first
    // and the URI has a single slash there.
    while (page.starts_with('/'))
      page.erase(0, 1);
    auto uri = fmt::format("{}/{}", kOrigin, page);
    Window* first = options.load_after.empty() ? nullptr : get_window(options.load_after);
    // A load_after window that does not exist or has already shown its content gives nothing to
    // wait for, so the page loads at once.
    if (first && !first->impl().content_shown) {
      // The page that shows first has the shared web process to itself until its content is up.
      wi->pending_uri = std::move(uri);
      wi->pending_wait = detail::wait_for_content(*this, options.load_after, [wi] {
        // The waiter is already out of the map when this runs, so its id is cleared before
        // load_pending_page would try to drop it.
        wi->pending_wait = 0;
        detail::load_pending_page(*wi);
      });
    } else {
      webkit_web_view_load_uri(wi->view, uri.c_str());
    }
  }
  detail::add_interface_font(*wi);
  auto window = std::make_unique<Window>(std::move(wimpl));
  Window* raw = window.get();
  // Listed before it is shown, so handlers that run during show() can already find the window.
  a.windows.push_back(std::move(window));
  if (options.visible) {
    // show() starts a page held back above, so load_after delays only windows created hidden.
    raw->show();
    if (options.focus) raw->focus();
  }
  return raw;
}

}  // namespace desktop
