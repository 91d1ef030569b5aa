#include "lib/lib.h"

#include "desktop/app/single_instance_service.h"
#include "desktop/core/runtime.h"
#include "desktop/desktop.h"
#include "desktop/log/log.h"
#include "lib/application_context.h"
#include "lib/command_table.h"
#include "lib/exit_work.h"
#include "lib/install_tree.h"
#include "lib/lanes.h"
#include "lib/shared_state.h"
#include "lib/updater_wiring.h"
#include "platform/graphics_adapters.h"
#include "platform/known_folders.h"
#include "platform/memory_trim.h"
#include "signal_handle/signal_handle.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

namespace velmo_app_lib {
namespace {

constexpr const char* kTarget = "velmo_app_lib";
constinit desktop::log::Target logger{kTarget};

// Builds the context on a thread with an 8 MiB stack and waits for it.
ApplicationContext build_context_on_big_stack(const desktop::assets::EmbeddedAssetTable* assets) {
  struct Job {
    const desktop::assets::EmbeddedAssetTable* assets;
    std::optional<ApplicationContext> result;
  } job{assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "app-config");
        auto* j = static_cast<Job*>(data);
        try {
          j->result = build_application_context(j->assets);
        } catch (...) {
          j->result.reset();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) desktop::fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fputs("velmo: the generated application configuration failed during its creation\n",
               stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.result);
}

desktop::Service logging_service(desktop::log::ConsoleFilter console) {
  desktop::Service s;
  s.name = "log";
  s.phase = desktop::Service::Phase::BeforeDisplay;
  s.init = [console](desktop::App&) -> std::expected<void, std::string> {
    auto folder = platform::app_log_dir();
    if (!folder) return std::unexpected("cannot resolve the log folder: " + folder.error());
    desktop::log::Options options;
    options.console = console;
    options.folder = *folder;
    return desktop::log::start(options);
  };
  return s;
}

desktop::permissions::BaseFolders base_folders() {
  desktop::permissions::BaseFolders f;
  f["RESOURCE"] = resource_dir();
  if (auto d = platform::app_data_dir()) f["APPDATA"] = *d;
  if (auto d = platform::desktop_dir()) f["DESKTOP"] = *d;
  for (auto& [k, v] : desktop::user_folders())
    f.try_emplace(k, v);
  return f;
}

}  // namespace

int run(cli::CliArgs args) {
  RunHooks hooks;
  hooks.startup = default_startup();
  run_with(args, std::move(hooks));
}

int run_with(cli::CliArgs args, RunHooks hooks) {
  // Before any thread starts: a few allocator arenas serve the program's threads.
  mallopt(M_ARENA_MAX, 4);
  prepare_environment();
  // 1. Console filter (the log starts with its service, step 9).
  auto console = desktop::log::ConsoleFilter::from_env(kLogFilterVariable);

  // 2. Commands.
  desktop::App* app_ptr = nullptr;
  desktop::AppBuilder builder;
  if (hooks.opener) builder.opener(std::move(hooks.opener));
  auto dispatcher = std::make_shared<CommandDispatcher>(
      builder.state(), [&app_ptr](std::string_view command, std::function<void()> task) {
        app_ptr->runtime().spawn(command, std::move(task));
      });
  // The typed catalogue is built once beside the dispatcher; nothing reads it later, so it goes.
  {
    TypeDescriptionMap types;
    const auto catalogue = build_command_list(types);
    logger().debug("{} commands, {} described types", catalogue.size(), types.size());
  }
  register_commands(*dispatcher);
  if (hooks.commands) hooks.commands(*dispatcher);

  // 3. Services, in start-up order within their phase: the hand-over to a running instance comes
  // before the log file is touched, so a second launch never rotates the running one's log.
  builder.plugin(desktop::dialog_service())
      .plugin(logging_service(console))
      .plugin(desktop::single_instance_service(
          [](desktop::App& app, std::vector<std::string> argv, std::string cwd) {
            signal_handle::handle_single_instance(app, argv, cwd);
          }))
      .plugin(desktop::fs_service())
      .plugin(desktop::process_service())
      .plugin(updater_service())
      .plugin(desktop::opener_service())
      .plugin(desktop::app_service())
      .plugin(desktop::event_service());

  // 4. Shared state.
  builder.manage(std::make_shared<cli::CliArgs>(args));

  // 5-7. Setup step, window events, IPC.
  StartupDelegate startup = hooks.startup;
  auto after_setup = hooks.after_setup;
  builder.setup([args, startup, after_setup](desktop::App& app) {
    setup_app(app, args.start_hidden, args.no_tray, args.debug, startup);
    if (after_setup) after_setup(app);
    // Once the start-up work is over, what it left mapped or free goes back to the system: on a
    // worker, as reading the process's mappings and trimming the heap take a while.
    desktop::post_to_main_after(std::chrono::seconds(20), [&app] {
      app.runtime().spawn(desktop::Lane::Quick, [] { platform::release_idle_memory(); });
    });
  });
  builder.on_window_event([startup](desktop::Window& w, desktop::WindowEvent& e) {
    handle_window_event(w, e, startup);
  });
  builder.invoke_handler([dispatcher](desktop::InvokeRequest& r, const desktop::ResponderPtr& p) {
    return dispatcher->handle_invoke(r, p);
  });
  builder.runtime_lanes(lane_sizes_from_environment(), lane_for);
  builder.base_folders(base_folders());
  if (auto data = platform::app_data_dir()) {
    auto cache = platform::app_local_data_dir();
    builder.webview_folders(*data / "webview", (cache ? *cache : *data) / "webview-cache");
  }
  if (const char* a = std::getenv(kAutomationVariable); a && std::string_view(a) == "1") {
    builder.automation(true);
  }

  // 8. Application configuration on an 8 MiB stack.
  auto context = build_context_on_big_stack(hooks.assets);

  // 9. Build: services start, the display opens, "main" is created hidden.
  auto app = builder.build(std::move(context));
  app_ptr = app.get();
  logger().info("Velmo {} starting (start_hidden={}, no_tray={}, debug={})",
                app->context().package.version(), args.start_hidden, args.no_tray, args.debug);
  logger().info("Resources in {}", resource_dir().string());

  // 10. Run until exit is requested; the process ends without tearing anything down.
  int code = app->run();
  logger().info("Exiting with code {}", code);
  desktop::log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void prepare_environment(const std::filesystem::path& dri) {
  // Mesa's software renderer (where it draws the windows) gets a small pool instead of one thread
  // per core, in this process and in the web process, which inherits the environment.
  setenv("LP_NUM_THREADS", "2", 0);
  // The pages' script engine compiles a function after 100 runs instead of 500 (20 instead of
  // 100 for one that loops): the settings page's first render runs much code a few times each,
  // and was drawn about 30 ms sooner so.
  setenv("JSC_thresholdForJITAfterWarmUp", "100", 0);
  setenv("JSC_thresholdForJITSoon", "20", 0);
  // Where GL can only be drawn in software, WebKit paints the pages faster on the CPU than
  // through the software GL driver, and composites nothing: setting up the software driver for
  // the compositor alone took 150 ms of a start and 8 MB of the web process (the pages look
  // the same, to a rounding step in a few blended pixels).
  if (platform::gl_draws_in_software(dri, std::getenv("LIBGL_ALWAYS_SOFTWARE"))) {
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  }
  // The speech engine's CPU back end sets this (to this value, unless it is set) when it first
  // loads a model, on the loading thread: added then, the variable could move the environment
  // while the start-up hardware probe was reading it, and the program crashed.
  setenv("KMP_BLOCKTIME", "200", 0);
}

bool main_window_stays_hidden(bool first_run, bool show_tray_icon, bool no_tray_flag,
                              bool start_hidden_setting, bool start_hidden_flag, bool tray_host) {
  return !first_run && show_tray_icon && !no_tray_flag &&
         (start_hidden_setting || start_hidden_flag) && tray_host;
}

std::uint8_t startup_file_level(int log_level_index, bool debug) {
  if (debug) return 5;
  return static_cast<std::uint8_t>(5 - std::clamp(log_level_index, 0, 4));
}

void setup_app(desktop::App& app, bool start_hidden, bool no_tray, bool debug,
               const StartupDelegate& startup) {
  // 1. First run: no settings store yet (tested before anything reads the settings).
  bool first_run = true;
  if (auto dir = platform::app_data_dir()) {
    std::error_code ec;
    first_run = !std::filesystem::exists(*dir / "settings_store.json", ec);
  }
  // 2. Settings.
  StartupSettings settings = startup.read_settings ? startup.read_settings(app) : StartupSettings{};
  // 3. Live file level.
  desktop::log::set_file_level(startup_file_level(settings.log_level_index, debug));
  register_exit_work(app);
  // 4-6. Coordinator and the small shared states.
  if (startup.start_coordinator) startup.start_coordinator(app);
  app.state().manage(std::make_shared<ActiveActionState>());
  app.state().manage(std::make_shared<LastTranscript>());
  // 7. Core initialisation.
  if (startup.initialize_core) {
    if (auto r = startup.initialize_core(app, startup); !r) desktop::fatal(r.error());
  }
  // 8. No tray.
  if (no_tray && startup.set_tray_visibility) startup.set_tray_visibility(app, false);
  // 9. Main window. Without a tray host the icon cannot be seen, and a hidden window could not
  // be reached at all.
  const bool tray_host = !startup.tray_host_available || startup.tray_host_available(app);
  if (!main_window_stays_hidden(first_run, settings.show_tray_icon, no_tray, settings.start_hidden,
                                start_hidden, tray_host)) {
    if (!tray_host && main_window_stays_hidden(first_run, settings.show_tray_icon, no_tray,
                                               settings.start_hidden, start_hidden)) {
      logger().warn(
          "No tray host (StatusNotifierWatcher) on the session bus: showing the main window "
          "although start-hidden is set, so that the program can be reached");
    }
    if (auto* w = app.get_window(kMainWindow)) {
      w->show();
      w->focus();
    }
  }
}

void handle_window_event(desktop::Window& window, desktop::WindowEvent& event,
                         const StartupDelegate& startup) {
  switch (event.kind) {
    case desktop::WindowEvent::Kind::CloseRequested:
      event.prevent_close();
      window.hide();
      break;
    case desktop::WindowEvent::Kind::ThemeChanged:
      logger().info("Theme changed to: {}", event.theme);
      if (startup.theme_changed) startup.theme_changed(window.app());
      break;
  }
}

void show_main_window(desktop::App& app) {
  auto* w = app.get_window(kMainWindow);
  if (!w) {
    logger().error("Main window not found.");
    return;
  }
  if (w->is_minimized()) w->unminimize();
  if (!w->is_visible()) w->center();
  w->show();
  w->request_user_attention();
  w->focus();
}

}  // namespace velmo_app_lib
