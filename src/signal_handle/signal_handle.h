// Second-launch hand-over: a later start of the program passes its arguments here.
#pragma once

#include <string>
#include <vector>

namespace desktop {
class App;
}

namespace velmo_app_lib::signal_handle {

// What the hand-over needs of the dictation road, registered in the state registry as
// std::shared_ptr<CoordinatorPort> (an adapter over the TranscriptionCoordinator's sender).
class CoordinatorPort {
 public:
  virtual ~CoordinatorPort() = default;
  virtual void send_input(const std::string& binding_id, const std::string& shortcut, bool pressed,
                          bool push_to_talk) = 0;
  virtual void cancel_current_operation() = 0;
};

// Acts on the first of "--toggle-transcription", "--toggle-post-process", "--cancel" found in
// the second process's arguments, else shows the main window. Main thread.
void handle_single_instance(desktop::App& app, const std::vector<std::string>& args,
                            const std::string& cwd);

}  // namespace velmo_app_lib::signal_handle
