// The application: its shared parts, monitors, events to the pages and native listeners, exit and
// the event loop.
#include "desktop/app/app.h"

#include "desktop/app/app_impl.h"
#include "desktop/core/main_loop.h"
#include "desktop/log/log.h"

#include <fmt/format.h>

namespace desktop {
namespace {

// Ties the application's shared state to the GTK main loop. Events and the request to quit are
// posted to that loop, while listeners and exit hooks are kept in the Impl, each group under its
// own mutex. Callbacks are copied or swapped out under the lock and called after it is released,
// so they may register others without a deadlock. run() queues the setup, stays in the loop until
// exit() ends it, then runs the hooks and returns the code. Monitor and pointer queries call GDK
// directly, so they belong on the main thread.
constinit desktop::log::Target logger{"desktop"};

using json = nlohmann::json;

}  // namespace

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
    // GLib returns null for a folder the user has not configured; DOWNLOAD then becomes Downloads
    // below the home folder. The string belongs to GLib and is copied into the path.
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

// ---- App::Impl ----

void App::Impl::run_exit_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(exit_mutex);
    // Emptying the list means a second call does not run the same hooks again. A hook that calls
    // on_exit now adds to the new list, which this pass does not run.
    hooks.swap(exit_hooks);
  }
  for (auto& h : hooks) {
    // A std::exception from one hook is logged, and the hooks after it still run.
    try {
      h();
    } catch (const std::exception& e) {
      logger().error("Exit hook failed: {}", e.what());
    }
  }
}

// ---- App ----

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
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

namespace {

// The values follow the order of MonitorInfo's fields: the whole monitor, then its work area
// without panels, both in logical pixels.
MonitorInfo describe(GdkMonitor* m) {
  GdkRectangle g, w;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  return {g.x,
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

}  // namespace

// Gives nothing for a null window or when GDK finds no monitor for it.
std::optional<MonitorInfo> detail::monitor_of(GdkWindow* window) {
  if (!window) return std::nullopt;
  GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(window), window);
  if (!m) return std::nullopt;
  return describe(m);
}

std::optional<std::pair<double, double>> App::cursor_position() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  double x = 0, y = 0;
  gdk_device_get_position_double(pointer, nullptr, &x, &y);
  // GDK counts in logical pixels; under X11 one scale serves the whole screen.
  GdkMonitor* any = gdk_display_get_monitor(display, 0);
  // At scale 2 a pointer at (100.5, 40) is reported as (201, 80). Without a monitor the scale is
  // 1.
  int scale = any ? gdk_monitor_get_scale_factor(any) : 1;
  return std::pair{x * scale, y * scale};
}

std::vector<MonitorInfo> App::monitors() const {
  std::vector<MonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    out.push_back(describe(gdk_display_get_monitor(display, i)));
  }
  return out;
}

namespace {

// The native listeners of `event`, copied: one may listen or unlisten while they run.
std::vector<std::function<void(const nlohmann::ordered_json&)>> native_listeners(
    App::Impl& impl, const std::string& event) {
  std::vector<std::function<void(const nlohmann::ordered_json&)>> natives;
  std::lock_guard lock(impl.listeners_mutex);
  for (auto& [id, entry] : impl.native) {
    if (entry.first == event) natives.push_back(entry.second);
  }
  return natives;
}

}  // namespace

// Native listeners run before the windows get the event. The posted call keeps this, so the App
// must outlive it.
void App::emit(std::string event, nlohmann::ordered_json payload) {
  post_to_main([this, event = std::move(event), payload = std::move(payload)] {
    for (auto& fn : native_listeners(*impl_, event))
      fn(payload);
    for (auto* w : windows())
      w->emit(event, payload);
  });
}

void App::emit_paced(std::string event, std::vector<PacedEvent> series) {
  if (series.empty()) return;
  post_to_main([this, event = std::move(event), series = std::move(series)] {
    // Copied once for the whole series, so listening or unlistening midway counts only from the
    // next one. Native listeners get all payloads at once; the windows receive the series itself.
    const auto natives = native_listeners(*impl_, event);
    for (const auto& e : series) {
      for (const auto& fn : natives)
        fn(e.payload);
    }
    for (auto* w : windows())
      w->emit_paced(event, series);
  });
}

void App::emit_to(std::string label, std::string event, nlohmann::ordered_json payload) {
  post_to_main(
      [this, label = std::move(label), event = std::move(event), payload = std::move(payload)] {
        // The label is looked up when the posted call runs; if no window has it by then, the event
        // is dropped. Native listeners are not told.
        if (auto* w = get_window(label)) w->emit(event, payload);
      });
}

int App::listen(std::string event, std::function<void(const nlohmann::ordered_json&)> fn) {
  std::lock_guard lock(impl_->listeners_mutex);
  // Counted under the lock, so two threads cannot get the same id; unlisten needs it.
  int id = impl_->next_listener++;
  impl_->native[id] = {std::move(event), std::move(fn)};
  return id;
}

void App::unlisten(int id) {
  std::lock_guard lock(impl_->listeners_mutex);
  // An unknown id is ignored. An emit that has already copied the listeners may still call this
  // one afterwards.
  impl_->native.erase(id);
}

std::expected<void, std::string> App::open_uri(const std::string& uri) {
  // An opener, when set, replaces the desktop's default handler entirely, errors included.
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
  // Stored before the quit is posted, so run() finds it once the loop ends.
  impl_->exit_code = code;
  post_to_main([] { gtk_main_quit(); });
}

bool App::fs_allows_write(const std::filesystem::path& path) const {
  // Without a scope every path is refused.
  return impl_->fs_scope && impl_->fs_scope->allows(path);
}

int App::run() {
  state().set_running();
  if (impl_->setup) {
    // Queued rather than called, so setup runs inside the loop, and G_SOURCE_REMOVE keeps it to
    // one run.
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
  // The loop has ended by now, so a hook cannot count on calls it posts to it.
  impl_->run_exit_hooks();
  return impl_->exit_code;
}

}  // namespace desktop
