#include "utils/cancel_operation.h"

#include "actions/actions.h"
#include "desktop/log/log.h"

namespace velmo_app_lib::utils {

void cancel_current_operation(const actions::DictationServices& s) {
  auto& log = desktop::log::get("velmo_app_lib::utils");
  log.info("Initiating operation cancellation...");
  {
    // Counted under the state's lock, so a start either sees it or has registered its
    // shortcuts before they are removed here.
    std::lock_guard lock(s.state->mutex);
    s.state->cancels.fetch_add(1);
  }
  actions::unregister_recording_shortcuts(s);
  const bool recording_was_active = s.recorder->is_recording();
  s.recorder->cancel_recording();
  auto tray = s.tray_overlay();
  tray->change_tray_icon(actions::TrayIconState::Idle);
  tray->hide_recording_overlay();
  s.transcriber->maybe_unload_immediately("cancellation");
  if (auto coordinator = s.coordinator ? s.coordinator() : std::nullopt) {
    coordinator->notify_cancel(recording_was_active);
  }
  log.info("Operation cancellation completed - returned to idle state");
}

}  // namespace velmo_app_lib::utils
