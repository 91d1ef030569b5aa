// The program's start-up routine, the setup step, the window events and the main window.
#pragma once

#include "cli/cli.h"
#include "lib/dispatcher.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace desktop {
class App;
class Window;
struct WindowEvent;
namespace assets {
struct EmbeddedAssetTable;
}
}  // namespace desktop

namespace velmo_app_lib {

// The environment variable that sets the console log filter.
inline constexpr const char* kLogFilterVariable = "VELMO_LOG";
// Set to 1 to allow WebDriver sessions (real-application interface tests).
inline constexpr const char* kAutomationVariable = "VELMO_AUTOMATION";

// What the setup step reads of the settings.
struct StartupSettings {
  int log_level_index = 2;  // trace 0 … error 4
  bool show_tray_icon = true;
  bool start_hidden = true;
};

// The parts of start-up that other modules provide. Absent parts are skipped.
struct StartupDelegate {
  std::function<StartupSettings(desktop::App&)> read_settings;  // setup step 2
  // Step 4: creates the coordinator's channel, starts its thread and registers the sender.
  std::function<void(desktop::App&)> start_coordinator;
  // Step 7, given this delegate for the hooks below.
  std::function<std::expected<void, std::string>(desktop::App&, const StartupDelegate&)>
      initialize_core;
  std::function<void(desktop::App&, bool visible)> set_tray_visibility;  // step 8
  std::function<void(desktop::App&)> theme_changed;  // the tray icon for the new theme
  // Whether the desktop has a tray host (absent: assumed present).
  std::function<bool(desktop::App&)> tray_host_available;  // step 9

  // Core initialisation's hooks for the tray and the overlay (main thread):
  // builds the tray icon and its idle menu, registers it, hides it when show_tray_icon is off;
  std::function<void(desktop::App&)> create_tray;
  // rebuilds the tray menu (on every "model-state-changed"; it keeps the current state);
  std::function<void(desktop::App&)> update_tray_menu;
  // creates the recording overlay window, hidden.
  std::function<void(desktop::App&)> create_overlay;
};

// Adjustments of one run (the test host uses them).
struct RunHooks {
  const desktop::assets::EmbeddedAssetTable* assets = nullptr;  // default: the embedded pages
  std::function<void(CommandDispatcher&)> commands;             // more commands
  std::function<void(desktop::App&)> after_setup;
  StartupDelegate startup;
  // Opens an address; default: the desktop's handler for it.
  std::function<std::expected<void, std::string>(const std::string&)> opener;
};

// Registers the program's IPC commands, from the one command table.
void register_commands(CommandDispatcher& dispatcher);
// The start-up parts of the program's modules.
StartupDelegate default_startup();

// Sets up logging and runs the program until exit is requested; ends the process.
[[noreturn]] int run(cli::CliArgs args);
[[noreturn]] int run_with(cli::CliArgs args, RunHooks hooks);

// The process's environment as the libraries are to find it, set before any thread starts (a
// later change of the environment races with every thread reading it). `dri` is the folder of
// the render nodes.
void prepare_environment(const std::filesystem::path& dri = "/dev/dri");

// Whether the setup step leaves the main window hidden: only on a later run with the tray icon
// shown and start-hidden asked for (by setting or flag), and a tray host to show the icon.
bool main_window_stays_hidden(bool first_run, bool show_tray_icon, bool no_tray_flag,
                              bool start_hidden_setting, bool start_hidden_flag,
                              bool tray_host = true);
// The live file level the setup step sets: trace with the debug flag, else 5 - the level index.
std::uint8_t startup_file_level(int log_level_index, bool debug);

void setup_app(desktop::App& app, bool start_hidden, bool no_tray, bool debug,
               const StartupDelegate& startup);
void handle_window_event(desktop::Window& window, desktop::WindowEvent& event,
                         const StartupDelegate& startup);
void show_main_window(desktop::App& app);

}  // namespace velmo_app_lib
