/*
 * Turns shortcut presses into dictation steps. A start loads the model, opens the recording and
 * registers the shortcuts that live only as long as it does; the matching stop removes them and
 * queues the transcription pipeline as a task, so the caller does not wait for the transcription.
 * Starts, stops and cancels may overlap, so they meet in DictationState: its counter reveals a
 * cancel during a start, and its mutex orders registration against removal. Both dictation
 * bindings run the same code and differ in one flag.
 */
#include "actions/actions.h"

#include <fmt/format.h>

#include "actions/pipeline.h"
#include "desktop/log/log.h"
#include "utils/cancel_operation.h"

namespace velmo_app_lib::actions {
namespace {

using std::chrono::milliseconds;

constinit desktop::log::Target logger{"velmo_app_lib::actions"};

constexpr milliseconds kFeedbackDelay{100};

double ms_since(const Clock& now, std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double, std::milli>(now() - from).count();
}

// The recording's shortcuts (cancel and actions), registered after a start that began
// recording unless a cancel came first; false when a cancel came first.
bool register_recording_shortcuts(const DictationServices& s, std::uint64_t cancels_before) {
  std::lock_guard lock(s.state->mutex);
  // Checked under the lock that unregister_recording_shortcuts also takes, so a removal runs
  // either before this check or after the last registration, never between two of them.
  if (s.state->cancels.load() != cancels_before) return false;
  s.shortcuts->register_cancel_shortcut();
  s.state->action_shortcuts.clear();
  for (const auto& a : s.settings().post_process_actions) {
    // Only keys 1 to 9 get a shortcut; an action with key 0 or 12 is skipped without an error.
    if (a.key < 1 || a.key > 9) continue;
    auto binding = action_binding(a);
    s.shortcuts->register_action_shortcut(binding);
    // Remembered exactly as registered, because the removal walks this list and not the settings,
    // which may have changed by then.
    s.state->action_shortcuts.push_back(std::move(binding));
  }
  return true;
}

}  // namespace

settings::ShortcutBinding action_binding(const settings::PostProcessAction& action) {
  const std::string shortcut = fmt::format("ctrl+{}", action.key);
  return {fmt::format("action_{}", action.key), action.name, fmt::format("Action {}", action.key),
          shortcut, shortcut};
}

// Removes the shortcuts that exist only while recording; under the state's lock, so that a
// start registering them and a stop or cancel removing them queue their tasks in order.
void unregister_recording_shortcuts(const DictationServices& s) {
  std::lock_guard lock(s.state->mutex);
  s.shortcuts->unregister_cancel_shortcut();
  for (const auto& b : s.state->action_shortcuts)
    s.shortcuts->unregister_action_shortcut(b);
  s.state->action_shortcuts.clear();
}

void TranscribeAction::start(const std::string& binding_id, const std::string&) {
  const DictationServices& s = *services_;
  const auto started = s.now();
  // Read before any other work, so that a cancel arriving during the model load or while the
  // microphone opens makes the counter differ later.
  const std::uint64_t cancels_before = s.state->cancels.load();
  logger().debug("TranscribeAction::start called for binding: {}", binding_id);
  s.transcriber->initiate_model_load();
  auto tray = s.tray_overlay();
  tray->change_tray_icon(TrayIconState::Recording);
  tray->show_recording_overlay("recording");
  const bool always_on = s.settings().always_on_microphone;
  logger().debug("Microphone mode - always_on: {}", always_on);

  // The feedback threads can outlive this call, so they capture their own shared owners and not
  // the reference s.
  auto feedback = s.feedback;
  auto recorder = s.recorder;
  bool recording = false;
  if (always_on) {
    logger().debug("Always-on mode: Playing audio feedback immediately");
    // The sound gets its own thread because play_start_feedback returns only once it has played,
    // and recording should not wait for it. The mute comes after it, or it would silence the
    // sound.
    s.spawn_thread([feedback, recorder] {
      feedback->play_start_feedback();
      recorder->apply_mute();
    });
    recording = recorder->try_start_recording(binding_id);
    logger().debug("Recording started: {}", recording);
  } else {
    logger().debug("On-demand mode: Starting recording first, then audio feedback");
    const auto opening = s.now();
    recording = recorder->try_start_recording(binding_id);
    if (recording) {
      logger().debug("Recording started in {:.3f}ms", ms_since(s.now, opening));
    } else {
      logger().debug("Failed to start recording");
    }
  }
  // Shortcuts are registered only once a recording exists. After a failed start the left side is
  // false and nothing is registered.
  if (recording && !register_recording_shortcuts(s, cancels_before)) {
    // A cancel arrived while this start ran: it must not leave a recording behind.
    logger().debug("Cancelled while starting; recording dropped");
    recorder->cancel_recording();
    // Sends the cancelled start through the same branch as a failed one, which resets the tray
    // icon and hides the overlay.
    recording = false;
  }
  if (!recording) {
    tray->change_tray_icon(TrayIconState::Idle);
    tray->hide_recording_overlay();
  } else if (!always_on) {
    // Started only after the cancel check, so in on-demand mode a failed or cancelled start plays
    // no sound and applies no mute.
    s.spawn_thread([feedback, recorder, sleep = s.sleep] {
      sleep(kFeedbackDelay);
      logger().debug("Handling delayed audio feedback/mute sequence");
      feedback->play_start_feedback();
      recorder->apply_mute();
    });
  }
  logger().debug("TranscribeAction::start completed in {:.3f}ms", ms_since(s.now, started));
}

void TranscribeAction::stop(const std::string& binding_id, const std::string&) {
  const DictationServices& s = *services_;
  // Comes first, so that the cancel and action shortcuts are withdrawn before the tray, the sound
  // and the pipeline are dealt with.
  unregister_recording_shortcuts(s);
  const auto started = s.now();
  logger().debug("TranscribeAction::stop called for binding: {}", binding_id);
  auto tray = s.tray_overlay();
  tray->change_tray_icon(TrayIconState::Transcribing);
  tray->show_recording_overlay("transcribing");
  // The mute must go before the stop sound is played, or the sound could not be heard.
  s.recorder->remove_mute();
  s.feedback->play_stop_feedback();

  std::optional<std::uint8_t> action;
  // The action stays empty when no selection state is registered or nothing was selected. It is
  // taken here, before the task is queued, so the pipeline gets a fixed value that a later
  // recording cannot change.
  if (s.active_action) {
    const ActionSelection selection = s.active_action->take();
    if (selection.action_selected) action = selection.action_key;
  }
  const auto queued = s.now();
  // The task holds its own share of the services and a copy of the input, so it depends on neither
  // this action object nor the caller's strings.
  s.spawn_task([services = services_, input = PipelineInput{binding_id, action, post_process_},
                queued] {
    // The monotonic stamp lets a benchmark in another process time release to pipeline start.
    const auto begun = services->now();
    logger().debug(
        "Pipeline started {:.3f}ms after the stop (monotonic {} us)",
        std::chrono::duration<double, std::milli>(begun - queued).count(),
        std::chrono::duration_cast<std::chrono::microseconds>(begun.time_since_epoch()).count());
    // The pipeline puts the tray, the overlay and the coordinator back on its way out.
    try {
      run_transcription_pipeline(*services, input);
    } catch (const std::exception& e) {
      logger().error("Transcription pipeline failed: {}", e.what());
    } catch (...) {
      logger().error("Transcription pipeline failed: {}", "unknown failure");
    }
  });
  logger().debug("TranscribeAction::stop completed in {:.3f}ms", ms_since(s.now, started));
}

void CancelAction::start(const std::string&, const std::string&) {
  utils::cancel_current_operation(*services_);
}

void TestAction::start(const std::string& binding_id, const std::string& hotkey) {
  logger().info("Shortcut ID '{}': Started - {} (App: {})", binding_id, hotkey, package_name_);
}

void TestAction::stop(const std::string& binding_id, const std::string& hotkey) {
  logger().info("Shortcut ID '{}': Stopped - {} (App: {})", binding_id, hotkey, package_name_);
}

ActionMap build_action_map(std::shared_ptr<const DictationServices> services) {
  ActionMap map;
  // The two dictation entries share one services object, and through it one DictationState, so the
  // shortcuts registered by one can be removed by the other.
  map["transcribe"] = std::make_shared<TranscribeAction>(services, false);
  map["transcribe_with_post_process"] = std::make_shared<TranscribeAction>(services, true);
  map["cancel"] = std::make_shared<CancelAction>(services);
  map["test"] = std::make_shared<TestAction>(services->package_name);
  return map;
}

}  // namespace velmo_app_lib::actions
