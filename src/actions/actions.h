// The shortcut actions: the two dictation bindings start and stop a recording and hand it to the
// pipeline, "cancel" cancels whatever runs, "test" only logs.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "actions/dictation.h"
#include "transcription_coordinator/transcription_coordinator.h"

namespace velmo_app_lib::actions {

using transcription_coordinator::ShortcutAction;

class TranscribeAction final : public ShortcutAction {
 public:
  TranscribeAction(std::shared_ptr<const DictationServices> services, bool post_process)
      : services_(std::move(services)), post_process_(post_process) {}
  void start(const std::string& binding_id, const std::string& hotkey) override;
  void stop(const std::string& binding_id, const std::string& hotkey) override;

 private:
  std::shared_ptr<const DictationServices> services_;
  bool post_process_;
};

class CancelAction final : public ShortcutAction {
 public:
  explicit CancelAction(std::shared_ptr<const DictationServices> services)
      : services_(std::move(services)) {}
  void start(const std::string& binding_id, const std::string& hotkey) override;
  void stop(const std::string&, const std::string&) override {}

 private:
  std::shared_ptr<const DictationServices> services_;
};

class TestAction final : public ShortcutAction {
 public:
  explicit TestAction(std::string package_name) : package_name_(std::move(package_name)) {}
  void start(const std::string& binding_id, const std::string& hotkey) override;
  void stop(const std::string& binding_id, const std::string& hotkey) override;

 private:
  std::string package_name_;
};

// "transcribe", "transcribe_with_post_process", "cancel" and "test".
using ActionMap = std::map<std::string, std::shared_ptr<ShortcutAction>, std::less<>>;
ActionMap build_action_map(std::shared_ptr<const DictationServices> services);

// The binding of a post-processing action's shortcut while recording: id "action_{key}",
// shortcut "ctrl+{key}".
settings::ShortcutBinding action_binding(const settings::PostProcessAction& action);

// Removes the cancel shortcut and the action shortcuts registered for the running recording.
void unregister_recording_shortcuts(const DictationServices& services);

}  // namespace velmo_app_lib::actions
