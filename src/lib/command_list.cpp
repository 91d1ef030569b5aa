// The start-up parts of the program's modules. The commands themselves are in command_table.cpp.
#include "lib/core_wiring.h"
#include "lib/dictation_wiring.h"
#include "lib/lib.h"
#include "lib/settings_wiring.h"
#include "lib/shell_wiring.h"
#include "tray/tray.h"

namespace velmo_app_lib {

// Binds each start-up step to the module function that carries it out. Nothing runs here: a step
// happens when the receiver of the delegate calls its slot. The lambdas capture nothing and take
// the app as a parameter, so the delegate may outlive this call.
StartupDelegate default_startup() {
  StartupDelegate d;
  d.read_settings = read_startup_settings;
  d.start_coordinator = start_dictation;
  d.initialize_core = initialize_program_core;
  d.create_tray = create_tray_icon;
  d.update_tray_menu = [](desktop::App& app) { tray::update_tray_menu(app); };
  d.create_overlay = create_recording_overlay;
  d.set_tray_visibility = [](desktop::App& app, bool visible) {
    tray::set_tray_visibility(app, visible);
  };
  d.theme_changed = tray::refresh_tray_theme;
  d.tray_host_available = tray::tray_host_available;
  return d;
}

}  // namespace velmo_app_lib
