/*
 * Turns a second launch's arguments into one action: a press or a cancel sent to the coordinator
 * port, or the main window shown. A recognised flag ends the handling even without a port, with
 * just a warning logged.
 */
#include "signal_handle/signal_handle.h"

#include "desktop/app/app.h"
#include "desktop/log/log.h"
#include "lib/lib.h"

#include <algorithm>

namespace velmo_app_lib::signal_handle {
namespace {

constinit desktop::log::Target logger{"velmo_app_lib::signal_handle"};

bool has(const std::vector<std::string>& args, std::string_view flag) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == flag; });
}

void toggle(desktop::App& app, const char* binding) {
  auto port = app.state().try_get<CoordinatorPort>();
  if (!port) {
    logger().warn("TranscriptionCoordinator not initialized");
    return;
  }
  // A press alone, with push_to_talk false; no release is sent from here.
  port->send_input(binding, "CLI", true, false);
}

}  // namespace

void handle_single_instance(desktop::App& app, const std::vector<std::string>& args,
                            const std::string& /*cwd*/) {
  // The tests run in this order whatever the order of the arguments: with "--cancel
  // --toggle-transcription" the toggle wins.
  if (has(args, "--toggle-transcription")) return toggle(app, "transcribe");
  if (has(args, "--toggle-post-process")) return toggle(app, "transcribe_with_post_process");
  if (has(args, "--cancel")) {
    if (auto port = app.state().try_get<CoordinatorPort>()) {
      port->cancel_current_operation();
    } else {
      logger().warn("TranscriptionCoordinator not initialized");
    }
    return;
  }
  show_main_window(app);
}

}  // namespace velmo_app_lib::signal_handle
