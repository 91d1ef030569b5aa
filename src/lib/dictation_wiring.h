// The dictation in the running program: the coordinator thread with its senders for the
// shortcut handler, the second launch and the cancel paths; the actions, the pipeline and the
// paste bound to the real managers; the commands whose bodies belong to the dictation.
#pragma once

#include "lib/dispatcher.h"
#include "shortcut/handler.h"

namespace desktop {
class App;
}

namespace velmo_app_lib {

// Setup step 4: starts the coordinator thread and registers its sender, and the hand-over of
// a second launch's flags.
void start_dictation(desktop::App& app);

// What the shortcut handler reaches of the dictation: the coordinator, whether the recorder
// records, the action map.
void connect_dictation(shortcut::HandlerContext& context, desktop::App& app);

// The bodies of cancel_operation, initialize_input_simulator and get_available_typing_tools.
CommandResult cancel_operation(CommandCall& call);
CommandResult initialize_input_simulator(CommandCall& call);
CommandResult get_available_typing_tools(CommandCall& call);

}  // namespace velmo_app_lib
