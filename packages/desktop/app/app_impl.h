// Private parts of the application shared by its source files.
#pragma once

#include "desktop/app/app.h"
#include "desktop/app/color_scheme.h"
#include "desktop/assets/page_server.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace desktop {

struct Window::Impl {
  App* app = nullptr;
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;  // our reference, released with the window
  std::map<int, std::string> listeners;     // listen id -> event
  bool drag_inside = false;
  bool destroyed = false;
  // The first frame painted after the page loaded, and the first one after the page said its
  // content is rendered, are logged once each (start-up measurements).
  bool page_loaded = false;
  bool first_frame_logged = false;
  bool content_shown = false;
  bool content_frame_logged = false;
  gulong after_paint = 0;
  // A page waiting for another window's page (WindowOptions::load_after): its address, and its
  // place among the work waiting for that page (detail::wait_for_content).
  std::string pending_uri;
  guint pending_wait = 0;
};

struct AppBuilder::Impl {
  std::vector<Service> services;
  LaneSizes lane_sizes = LaneSizes::for_cores(0);
  Runtime::LaneRule lane_rule;
  std::shared_ptr<StateRegistry> state = std::make_shared<StateRegistry>();
  std::function<void(App&)> setup;
  WindowEventHandler window_event;
  InvokeHandler invoke;
  permissions::BaseFolders folders;
  std::filesystem::path webview_data, webview_cache;
  bool automation = false;
  Opener opener;
};

struct App::Impl {
  ApplicationContext context;
  std::shared_ptr<StateRegistry> state;
  std::unique_ptr<Runtime> runtime;
  std::vector<Service> services;
  std::map<std::string, ServiceCommand> service_commands;  // by full key
  std::function<void(App&)> setup;
  WindowEventHandler window_event;
  InvokeHandler invoke;
  permissions::BaseFolders folders;
  std::filesystem::path webview_data, webview_cache;
  bool automation = false;
  Opener opener;
  // The program file as started (links resolved): a restart starts what is at this path now,
  // which after an update is the new program.
  std::filesystem::path executable;
  std::unique_ptr<assets::PageServer> pages;
  std::unique_ptr<permissions::PathScope> fs_scope;
  std::unique_ptr<permissions::PathScope> asset_scope;

  WebKitWebContext* web_context = nullptr;
  WebKitWebView* automation_view = nullptr;
  std::vector<std::unique_ptr<Window>> windows;  // main thread only

  std::mutex listeners_mutex;
  int next_listener = 1;
  std::map<int, std::pair<std::string, std::function<void(const nlohmann::ordered_json&)>>> native;

  std::mutex exit_mutex;
  std::vector<std::function<void()>> exit_hooks;
  std::atomic<int> exit_code{0};
  bool running = false;
  std::unique_ptr<detail::ColorSchemeWatch> color_scheme;
  std::atomic<int> next_page_listener{1};
  // Work waiting for a window's page to show its content (detail::wait_for_content), by id.
  struct ContentWaiter {
    std::string label;
    std::function<void()> fn;
  };
  std::map<guint, ContentWaiter> content_waiters;
  guint next_content_waiter = 1;

  void run_exit_hooks();
  void dispatch(Window* window, InvokeRequest request, const ResponderPtr& responder);
  void deliver(Window& window, std::string_view event, const nlohmann::ordered_json& payload);
  void deliver(Window& window, std::string_view event, const std::vector<PacedEvent>& series);
};

// Pieces of the application that live in its other source files.
namespace detail {

// The window whose private part is `impl`, or null.
Window* find_window(App::Impl& app, const Window::Impl* impl);
// A value as a JavaScript literal.
std::string to_js(const nlohmann::ordered_json& value);
// webview_bridge.cpp: logs the first frame painted after the page loaded and the first one after
// its content was rendered (once realised).
void watch_first_frame(Window::Impl* impl);
// window.cpp: a page that waited for another window's page (WindowOptions::load_after) starts
// loading; nothing when none waits.
void load_pending_page(Window::Impl& impl);
// window.cpp: `fn` runs once the page of window `label` has shown its content, once the start-up
// work is done when that window is not shown by then, or at the limit (App::after_content_of);
// the id drops it.
guint wait_for_content(App& app, const std::string& label, std::function<void()> fn);
void drop_content_waiter(App::Impl& app, guint id);
// window.cpp: runs and forgets the work waiting under `id`, if still there.
void run_content_waiter(App::Impl& app, guint id);
// window.cpp: the page of window `label` has shown its content: the pages and the work waiting
// for it start.
void start_pages_waiting_for(App::Impl& app, const std::string& label);

// app.cpp: the monitor showing most of a window.
std::optional<MonitorInfo> monitor_of(GdkWindow* window);

// webview_bridge.cpp: the window's content manager with the bridge and the document-start script.
void attach_content_manager(Window::Impl& window);
// webview_bridge.cpp: the desktop's interface font family for the window's pages, as
// `window.__VELMO_FONT__` from their start (none when no font answers). After the load began.
void add_interface_font(Window::Impl& window);
// webview_bridge.cpp: the view's navigation policy and page reloads.
void connect_bridge(App::Impl& app, Window::Impl& window);
// scheme_handler.cpp: the "velmo" and "asset" schemes of the web context.
void register_schemes(App::Impl& app);
// scheme_handler.cpp: files dropped on the view reach the page as events.
void connect_file_drops(Window::Impl& window);

}  // namespace detail

// Ends the event loop on SIGTERM, SIGINT and SIGHUP (exit_signals.cpp). Main thread, once.
void watch_exit_signals(App& app);

}  // namespace desktop
