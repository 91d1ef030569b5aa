// The start-up parts of the program's modules. The commands themselves are in command_table.cpp.
#include "lib/core_wiring.h"
#include "lib/dictation_wiring.h"
#include "lib/lib.h"
#include "lib/settings_wiring.h"

namespace velmo_app_lib {

StartupDelegate default_startup() {
  StartupDelegate d;
  d.read_settings = read_startup_settings;
  d.start_coordinator = start_dictation;
  d.initialize_core = initialize_program_core;
  return d;
}

}  // namespace velmo_app_lib
