// The program's IPC commands, registered by name. Each body lives with the module it serves.
#include "lib/lib.h"

namespace velmo_app_lib {

void build_command_list(CommandDispatcher& dispatcher) {
  (void)dispatcher;
  // dispatcher.add("get_app_settings", CommandKind::Sync, json_body(commands::get_app_settings));
}

StartupDelegate default_startup() {
  return {};
}

}  // namespace velmo_app_lib
