// The program's IPC commands, registered by name. Each body lives with the module it serves.
//
// A body reads its camelCase arguments and its shared state through CommandCall, which gives the
// exact argument and state error texts:
//
//   dispatcher.add("set_active_model", CommandKind::Async, [](CommandCall& c) -> CommandResult {
//     auto id = c.arg<std::string>("modelId");
//     if (!id) return std::unexpected(id.error());
//     auto models = c.state<managers::model::ModelManager>("modelManager");
//     if (!models) return std::unexpected(models.error());
//     return (*models)->set_active_model(*id);  // std::expected<json, std::string>
//   });
//
// A plain function `std::expected<nlohmann::json, std::string> fn(const nlohmann::json& args)`
// is registered with json_body(fn). Synchronous commands run on the main thread, asynchronous
// ones on the task runtime.
#include "lib/lib.h"
#include "lib/settings_wiring.h"
#include "lib/shell_wiring.h"
#include "tray/tray.h"

namespace velmo_app_lib {

void build_command_list(CommandDispatcher& dispatcher) {
  register_settings_commands(dispatcher);
}

StartupDelegate default_startup() {
  StartupDelegate d;
  d.read_settings = read_startup_settings;
  d.initialize_core = [](desktop::App& app) -> std::expected<void, std::string> {
    create_tray_icon(app);
    create_recording_overlay(app);
    return {};
  };
  d.set_tray_visibility = [](desktop::App& app, bool visible) {
    tray::set_tray_visibility(app, visible);
  };
  d.theme_changed = tray::refresh_tray_theme;
  d.tray_host_available = tray::tray_host_available;
  return d;
}

}  // namespace velmo_app_lib
