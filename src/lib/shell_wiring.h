// The tray icon and the recording overlay of the running program: what they act on, built from
// the program's shared state, and their start-up steps.
#pragma once

namespace desktop {
class App;
}

namespace velmo_app_lib {

// Builds the tray icon with its menu and registers it (tray::Tray). Main thread, once.
void create_tray_icon(desktop::App& app);
// Creates the recording overlay window hidden and registers overlay::Overlay. Main thread, once.
void create_recording_overlay(desktop::App& app);

}  // namespace velmo_app_lib
