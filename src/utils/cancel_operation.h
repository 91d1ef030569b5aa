// The one routine every cancel path ends in: the cancel shortcut, the tray menu, a second
// launch's cancel flag and the cancel_operation command.
#pragma once

#include "actions/dictation.h"

namespace velmo_app_lib::utils {

// Cancels whatever runs: the recording (its samples dropped; the microphone closed in
// on-demand mode), the shortcuts that exist only while recording, the tray and overlay state;
// unloads the model when set to unload at once; tells the coordinator. A running pipeline goes
// on. Any thread; never fails.
void cancel_current_operation(const actions::DictationServices& services);

}  // namespace velmo_app_lib::utils
