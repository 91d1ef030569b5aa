// The program's own work before the process ends (a quit, a restart or a termination signal).
#pragma once

namespace desktop {
class App;
}

namespace velmo_app_lib {

// Registers the exit work: an output muted for a recording is unmuted. (The settings store
// registers its own flush.)
void register_exit_work(desktop::App& app);

}  // namespace velmo_app_lib
