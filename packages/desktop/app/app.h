// The application: the GTK main loop on the main thread, the state registry, the task runtime,
// windows hosting a WebKitGTK view, the page server of the "velmo" scheme, the IPC bridge with the
// permission check, events to the pages and the framework services.
//
// Threads: every Window method and App::get_window/create_window must be called on the main
// thread. App::emit, emit_to, exit and post_to_main may be called from any thread.
#pragma once

#include "desktop/assets/asset_table.h"
#include "desktop/core/runtime.h"
#include "desktop/core/state_registry.h"
#include "desktop/ipc/ipc.h"
#include "desktop/permissions/permissions.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop {

inline constexpr std::string_view kScheme = "velmo";
inline constexpr std::string_view kOrigin = "velmo://app";
// Local files for the pages: asset://localhost/<percent-encoded absolute path>, inside the
// asset protocol's scope only.
inline constexpr std::string_view kAssetOrigin = "asset://localhost";

// The file path an asset address names, or none for an address of another origin.
std::optional<std::filesystem::path> asset_path(std::string_view uri);

// True for an address of a page served from the application's own assets.
bool is_own_origin(std::string_view uri);

// The user's Downloads, Documents and Desktop folders as folder variables of the file scope
// ("DOWNLOAD", "DOCUMENT", "DESKTOP"), from the XDG user directories, else below the home folder.
permissions::BaseFolders user_folders();

// Events the framework itself sends to a window's page (when it listens):
//   "velmo://drag-enter" {paths: [], position: {x, y}}, "velmo://drag-leave" null,
//   "velmo://drag-drop" {paths: [absolute paths], position: {x, y}}.
struct WindowOptions {
  std::string label;
  std::string page = "index.html";  // below the application's origin
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  std::optional<std::pair<int, int>> max_size;
  std::optional<std::pair<int, int>> position;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;  // takes the focus when shown
  bool decorations = true;
  bool transparent = false;  // see-through page background (an opaque bar without compositing)
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool notification = false;  // notification type hint (overlays)
  bool file_drops = true;     // dropped files are reported to the page
  bool create = true;         // declared windows: created when the application is built
  // The label of a window whose web process this window's page shares (memory); empty: its own.
  std::string web_process_of;
  // The page is drawn without the accelerated compositor: far cheaper per frame for a small page
  // that animates while the graphics are rendered in software.
  bool unaccelerated = false;
  // The label of a window whose page goes first (they share one web process): this page starts
  // loading once that window's page has shown its content, or at once when that window is
  // still hidden once the start-up work is done, or when this window is shown; a few seconds
  // at most. Empty: at once.
  std::string load_after;
};

struct PackageInfo {
  std::string name;
  unsigned major = 0, minor = 0, patch = 0;
  std::string authors;
  std::string description;
  std::string short_name;
  std::string version() const;
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowOptions> windows;
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  permissions::ScopeLists asset_protocol_scope;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  nlohmann::json plugins = nlohmann::json::object();
};

// What the application is built from; read-only once built.
struct ApplicationContext {
  AppConfiguration config;
  const assets::EmbeddedAssetTable* assets = nullptr;
  std::vector<std::uint8_t> default_window_icon;  // 16 x 16 RGBA
  PackageInfo package;
  permissions::PermissionSet permissions;
};

struct WindowEvent {
  enum class Kind { CloseRequested, ThemeChanged };
  Kind kind;
  std::string theme;  // "Light" or "Dark" for ThemeChanged
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

// A monitor in logical pixels; physical pixels are logical ones times the scale.
struct MonitorInfo {
  int x, y, width, height;
  int work_x, work_y, work_width, work_height;
  int scale;
  bool primary;
};

class App;

// One event of a paced series: its payload and when the page gets it, after the series' first.
struct PacedEvent {
  std::chrono::milliseconds after{0};
  nlohmann::ordered_json payload;
};

class Window {
 public:
  ~Window();
  const std::string& label() const;
  App& app() const;

  void show();
  void show_inactive();  // shows and raises without taking the focus
  void hide();
  void focus();
  void close();  // a close request, as from the window manager
  bool is_visible() const;
  bool is_minimized() const;
  void unminimize();
  void center();
  void request_user_attention();
  void set_position(int x, int y);
  void set_size(int width, int height);
  void set_always_on_top(bool on);
  // Puts the window at the top of its stacking band without activating it.
  void raise();
  std::pair<int, int> size() const;
  std::pair<int, int> position() const;
  unsigned long xid() const;  // 0 before the window is realised
  // "Light" or "Dark": the desktop theme the window is drawn with.
  std::string theme() const;
  // The monitor showing most of the window; none while it was never shown.
  std::optional<MonitorInfo> current_monitor() const;

  // Sends an event to this window's page (if it listens). Main thread.
  void emit(std::string_view event, const nlohmann::ordered_json& payload);
  // Sends a series of the event in one message: the page gets each payload as an event of its
  // own at its time. Main thread.
  void emit_paced(std::string_view event, const std::vector<PacedEvent>& series);
  // Runs a script in the page. Main thread.
  void eval(const std::string& script);

  void* gtk_window() const;  // GtkWindow*
  void* web_view() const;    // WebKitWebView*

  struct Impl;
  explicit Window(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// One framework call from a page, handed to a service command.
struct ServiceCall {
  App& app;
  Window* window;  // null when the window closed meanwhile
  InvokeRequest& request;
  const ResponderPtr& responder;
};
using ServiceCommand = std::function<void(ServiceCall&)>;

// A framework service: its name ("dialog"), its start-up step and the commands pages may call.
struct Service {
  enum class Phase { BeforeEverything, BeforeDisplay, AfterDisplay };
  std::string name;
  Phase phase = Phase::AfterDisplay;
  std::function<std::expected<void, std::string>(App&)> init;
  std::map<std::string, ServiceCommand> commands;
};

using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using SecondInstanceHandler =
    std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
using Opener = std::function<std::expected<void, std::string>(const std::string& uri)>;

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;

  // Services start in the order added within their phase (see Service::Phase).
  AppBuilder& plugin(Service service);
  StateRegistry& state();
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    state().manage<T>(std::move(value));
    return *this;
  }
  AppBuilder& setup(std::function<void(App&)> fn);
  AppBuilder& on_window_event(WindowEventHandler fn);
  AppBuilder& invoke_handler(InvokeHandler fn);
  AppBuilder& base_folders(permissions::BaseFolders folders);
  // Where the webview keeps its data (local storage) and its cache.
  AppBuilder& webview_folders(std::filesystem::path data, std::filesystem::path cache);
  // Allows WebDriver sessions (tests only); the main view is then handed to the session.
  AppBuilder& automation(bool on);
  AppBuilder& opener(Opener fn);
  // The task runtime's lane sizes and lane rule (default: sized for this machine, no rule).
  AppBuilder& runtime_lanes(LaneSizes sizes, Runtime::LaneRule rule);

  // Builds the application: starts the services, opens the display, creates the declared
  // windows. Fatal on failure.
  std::unique_ptr<App> build(ApplicationContext context);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class App {
 public:
  ~App();
  const ApplicationContext& context() const;
  StateRegistry& state();
  Runtime& runtime();
  const permissions::BaseFolders& base_folders() const;

  Window* get_window(std::string_view label);
  std::vector<Window*> windows();
  std::expected<Window*, std::string> create_window(WindowOptions options);
  std::vector<MonitorInfo> monitors() const;
  // The pointer's position on the screen in physical pixels; none without a pointer.
  std::optional<std::pair<double, double>> cursor_position() const;

  // Events to every window (and to native listeners), or to one window. Any thread.
  // Payload objects keep their member order.
  void emit(std::string event, nlohmann::ordered_json payload);
  void emit_to(std::string label, std::string event, nlohmann::ordered_json payload);
  // A series of one event to every window, one message to each page, which gets every payload
  // as an event of its own at its time (an event sent after the series may reach the page before
  // its later members); native listeners get them all at once. For a steady stream of small
  // events: each page wakes for one message instead of one per event. Any thread.
  void emit_paced(std::string event, std::vector<PacedEvent> series);
  // Native listeners run on the main thread. Any thread.
  int listen(std::string event, std::function<void(const nlohmann::ordered_json&)> fn);
  void unlisten(int id);

  // Opens an address or a folder with the system's default handler.
  std::expected<void, std::string> open_uri(const std::string& uri);

  // Runs before the process ends (exit and restart); used to flush stores. Any thread.
  void on_exit(std::function<void()> fn);
  // Ends the event loop with `code`. Any thread.
  void exit(int code);
  // Replaces the process with a fresh start of the program file found at the path the program
  // was started from (after an update: the new program). Main thread.
  void restart();

  // Runs `fn` on the main thread once the page of window `label` has shown its content, or once
  // the start-up work is done when that window is not shown by then, and after a few seconds
  // at most: for work that would otherwise slow the first page down. Main thread.
  void after_content_of(const std::string& label, std::function<void()> fn);

  // Whether the file service may write `path`: inside the file scope.
  bool fs_allows_write(const std::filesystem::path& path) const;

  // Runs the event loop until exit is requested (SIGTERM, SIGINT and SIGHUP request it with
  // 128 + the signal's number), then the exit hooks; returns the exit code.
  int run();

  struct Impl;
  explicit App(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The built-in services: "app", "event", "opener", "dialog", "fs", "process".
Service app_service();
Service event_service();
Service opener_service();
Service dialog_service();
Service fs_service();
Service process_service();
// The text of a granted command that this build does not provide.
std::string not_available(std::string_view key);

}  // namespace desktop
