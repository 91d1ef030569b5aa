// The application builder: services, the display, the web context and the declared windows.
#include "desktop/app/app.h"
#include "desktop/app/app_impl.h"
#include "desktop/core/main_loop.h"

#include <fmt/format.h>

#include <algorithm>

namespace desktop {
namespace {

// Gives each open window its own event object, so whatever a handler sets on one event does not
// carry over to the next window. Empty slots in the list are skipped, and without a handler
// nothing is sent.
void on_theme_changed(App::Impl& app, const std::string& theme) {
  for (auto& w : app.windows) {
    if (!w) continue;
    WindowEvent ev{WindowEvent::Kind::ThemeChanged, theme};
    if (app.window_event) app.window_event(*w, ev);
  }
}

// The session gets the view already held in the application's private part; no view is made for it
// here.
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
  // The session keeps its own hold on the info, so the reference made above is dropped here.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), app);
}

}  // namespace

// ---- AppBuilder ----

AppBuilder::AppBuilder() : impl_(std::make_unique<Impl>()) {}
// Defaulted here because app.h only declares Impl, and the unique_ptr needs the complete type to
// delete it.
AppBuilder::~AppBuilder() = default;
// The builder moved from is left with a null impl_, so none of its methods may be called
// afterwards.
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
// Holds a single handler: a second call replaces the first, as with the other setters that take a
// function. Only plugin() adds to a list.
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

AppBuilder& AppBuilder::runtime_lanes(LaneSizes sizes, Runtime::LaneRule rule) {
  impl_->lane_sizes = sizes;
  impl_->lane_rule = std::move(rule);
  return *this;
}

AppBuilder& AppBuilder::opener(Opener fn) {
  impl_->opener = std::move(fn);
  return *this;
}

// Moves the builder's parts into the application, so a builder is good for one build. The order of
// the steps matters: early services, display, runtime, web context, theme watch, late services,
// windows. The setup function is only handed over here, not run.
std::unique_ptr<App> AppBuilder::build(ApplicationContext context) {
  mark_main_thread();
  auto impl = std::make_unique<App::Impl>();
  impl->context = std::move(context);
  // Shared rather than moved: values registered through the builder and those the application sees
  // live in the same registry.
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
  {
    std::error_code ec;
    // Read at start-up because Linux marks this link as deleted once the running file has been
    // replaced. With the error code overload a failure does not throw and leaves the path empty.
    impl->executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  }
  for (const auto& s : impl->services) {
    for (const auto& [name, fn] : s.commands) {
      // A service "dialog" with a command "open" is stored under "plugin:dialog|open". If two
      // services yield the same key, the one added later wins.
      impl->service_commands[fmt::format("plugin:{}|{}", s.name, name)] = fn;
    }
  }
  auto app = std::make_unique<App>(std::move(impl));
  // The private part is on the heap and owned by the application, so this reference and the
  // pointers to it given to callbacks below stay valid when the returned unique_ptr is moved.
  auto& a = app->impl();

  // Goes through the whole list once per phase, so the phase decides first and the order of adding
  // only within it. A service without a start-up step is passed over, and the first failure ends
  // the start.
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
  // In these two phases GTK is not initialised, and the runtime, page server, scopes and web
  // context are still null, so a start-up step must not use them.
  start_phase(Service::Phase::BeforeDisplay);

  // X11 only (key grabs, input simulation, window placement): a Wayland session is served
  // through XWayland, also when the environment asks GTK for another back end.
  gdk_set_allowed_backends("x11");
  // "wayland" becomes "x11", since no back end would be both requested and allowed otherwise.
  // "wayland,x11" is left as it is, because the allowed list already narrows it to x11. Both
  // settings must come before gtk_init_check, which picks the back end.
  if (const char* backend = g_getenv("GDK_BACKEND");
      backend && !std::string_view(backend).contains("x11")) {
    g_setenv("GDK_BACKEND", "x11", TRUE);
  }
  if (!gtk_init_check(nullptr, nullptr)) exit_on_startup_failure("cannot open the display");
  a.runtime = std::make_unique<Runtime>(impl_->lane_sizes, std::move(impl_->lane_rule));
  if (a.context.assets) {
    a.pages = std::make_unique<assets::PageServer>(*a.context.assets, a.context.config.csp,
                                                   std::string(kOrigin));
  }
  // Without a global "fs" scope in the permissions, fs_scope stays null.
  if (auto it = a.context.permissions.global_scopes.find("fs");
      it != a.context.permissions.global_scopes.end()) {
    a.fs_scope = std::make_unique<permissions::PathScope>(it->second, a.folders);
  }

  WebKitWebsiteDataManager* data = nullptr;
  // The cache folder counts only together with a data folder; with an empty data folder WebKit's
  // default context is used.
  if (!a.webview_data.empty()) {
    data =
        webkit_website_data_manager_new("base-data-directory", a.webview_data.c_str(),
                                        "base-cache-directory", a.webview_cache.c_str(), nullptr);
  }
  a.web_context =
      data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  // The context holds its own reference to the data manager.
  if (data) g_object_unref(data);
  detail::register_schemes(a);
  // Has to happen before the first view starts a web process, as WebKit does not allow the sandbox
  // setting to change after that.
  webkit_web_context_set_sandbox_enabled(a.web_context, TRUE);
  if (a.automation) {
    webkit_web_context_set_automation_allowed(a.web_context, TRUE);
    g_signal_connect(a.web_context, "automation-started", G_CALLBACK(on_automation_started), &a);
  }

  // Needs GTK initialised, because the watch reads GTK's settings as it is constructed.
  a.color_scheme = std::make_unique<detail::ColorSchemeWatch>(
      [&a](const std::string& theme) { on_theme_changed(a, theme); });

  // These services find the display, runtime and web context ready, but the declared windows do
  // not exist yet.
  start_phase(Service::Phase::AfterDisplay);

  for (const auto& w : a.context.config.windows) {
    // Such a window stays in the configuration only and is not opened at start-up.
    if (!w.create) continue;
    if (auto r = app->create_window(w); !r) fatal(r.error());
  }
  return app;
}

}  // namespace desktop
