// The shortcut actions and the cancel routine, against fakes of the managers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "actions/actions.h"
#include "actions/dictation_rig.h"
#include "support/log_capture.h"
#include "utils/cancel_operation.h"

namespace velmo_app_lib::actions {
namespace {

using transcription_coordinator::Cancel;
using velmo_test::DictationRig;
using Events = std::vector<std::string>;

// Drives the actions the way the shortcut layer would, through start and stop, and compares what
// the fakes wrote into the rig's journal, in order. A start leaves its tray, recorder and shortcut
// calls there; a stop queues the pipeline as a task that runs when run_tasks is called. Since take
// empties the journal, each comparison covers just the calls since the last one. Cancels are also
// checked through the commands sent to the coordinator. The helper here builds a post-processing
// action without a provider or model of its own, so the settings decide both.
settings::PostProcessAction action(std::uint8_t key, std::string name = "Summarise",
                                   std::string prompt = "Summarise: ${output}") {
  return {key, std::move(name), std::move(prompt), std::nullopt, std::nullopt};
}

// The start sound follows a successful try_start and a 100 ms pause. The rig runs threads inline
// and only notes sleeps, so the delayed part lands in the journal at a fixed place and the test
// does not wait. The shortcut's description comes from the key ("Action 3"), not from the action's
// name "Summarise".
TEST(TranscribeAction, OnDemandStartOpensTheMicrophoneFirstAndSoundsAndMutes100msLater) {
  DictationRig rig;
  rig.settings.post_process_actions = {action(3), action(12, "Too big")};
  TranscribeAction(rig.services, false).start("transcribe", "ctrl+space");
  EXPECT_EQ(rig.journal.take(),
            (Events{"initiate_model_load", "tray Recording", "overlay recording",
                    "try_start transcribe", "register cancel",
                    "register action_3 ctrl+3 Action 3",  // key 12 is no digit shortcut
                    "sleep 100ms", "start_sound", "apply_mute"}));
}

TEST(TranscribeAction, EveryDigitKeyFromOneToNineGetsItsShortcutWhileRecording) {
  DictationRig rig;
  // Keys 0 to 10 step one past the digit range 1 to 9 at both ends, so an off-by-one in either
  // bound changes the lists below.
  for (std::uint8_t key = 0; key <= 10; ++key)
    rig.settings.post_process_actions.push_back(action(key));
  TranscribeAction transcribe(rig.services, false);
  transcribe.start("transcribe", "ctrl+space");
  Events registered, unregistered;
  for (const auto& e : rig.journal.take()) {
    // The prefix leaves out "register cancel", and as it is matched from the start of the event it
    // does not catch "unregister action_..." either.
    if (e.starts_with("register action")) registered.push_back(e);
  }
  transcribe.stop("transcribe", "ctrl+space");
  for (const auto& e : rig.journal.take()) {
    if (e.starts_with("unregister action")) unregistered.push_back(e);
  }
  Events want_registered, want_unregistered;
  for (int key = 1; key <= 9; ++key) {
    want_registered.push_back(fmt::format("register action_{0} ctrl+{0} Action {0}", key));
    want_unregistered.push_back(fmt::format("unregister action_{0} ctrl+{0}", key));
  }
  EXPECT_EQ(registered, want_registered);  // 0 and 10 are no digit shortcuts
  EXPECT_EQ(unregistered, want_unregistered);
}

// With the microphone always on, the sound does not wait for the recorder: it comes before
// try_start and without a sleep. The mute is noted as "(not recording)" because the fake's flag is
// still false at that moment. No register event follows the failed start.
TEST(TranscribeAction, AlwaysOnPlaysTheSoundAtOnceAlsoWhenTheRecordingFailsToStart) {
  DictationRig rig;
  rig.settings.always_on_microphone = true;
  rig.recorder->start_succeeds = false;
  TranscribeAction(rig.services, false).start("transcribe", "ctrl+space");
  EXPECT_EQ(rig.journal.take(),
            (Events{"initiate_model_load", "tray Recording", "overlay recording", "start_sound",
                    "apply_mute (not recording)", "try_start transcribe",
                    // A failed start puts the tray and the overlay back.
                    "tray Idle", "overlay hidden"}));
}

TEST(TranscribeAction, AFailedOnDemandStartRegistersNothingAndSoundsNothing) {
  DictationRig rig;
  rig.recorder->start_succeeds = false;
  // A valid digit action is configured, so a missing "register action_3" can be put down to the
  // failed start and not to an empty list.
  rig.settings.post_process_actions = {action(3)};
  TranscribeAction(rig.services, false).start("transcribe", "ctrl+space");
  EXPECT_EQ(rig.journal.take(),
            (Events{"initiate_model_load", "tray Recording", "overlay recording",
                    "try_start transcribe", "tray Idle", "overlay hidden"}));
}

// Post-processing is on and a model is set, which leaves the chosen key as the sole reason for the
// pipeline to skip the language model. Both shortcuts must go, although key 5 is dropped from the
// settings between start and stop.
TEST(TranscribeAction, StopRemovesTheRecordingsShortcutsAndHandsTheSelectionToThePipeline) {
  DictationRig rig;
  rig.settings.post_process_enabled = true;
  rig.settings.post_process_actions = {action(3), action(5)};
  rig.settings.post_process_models["openai"] = "gpt";
  TranscribeAction transcribe(rig.services, false);
  transcribe.start("transcribe", "ctrl+space");
  // Actions changed while recording: what was registered is what goes.
  rig.settings.post_process_actions = {action(3)};
  // Discards what start wrote, so that the next comparison begins with the stop.
  rig.journal.take();
  // Stands in for pressing the shortcut of action 5 during the recording: a selection was made,
  // and its key is 5.
  rig.services->active_action->store({true, 5});
  transcribe.stop("transcribe", "ctrl+space");
  EXPECT_EQ(rig.journal.take(),
            (Events{"unregister cancel", "unregister action_3 ctrl+3", "unregister action_5 ctrl+5",
                    "tray Transcribing", "overlay transcribing", "remove_mute", "stop_sound",
                    "spawn task"}));
  // Stop takes the selection out of the shared state as it hands it over; left there, it would
  // apply to the next dictation too.
  EXPECT_FALSE(rig.services->active_action->get().action_selected);

  // The pipeline got key 5, which no longer names an action: no processing.
  rig.language_model->replies.push_back(std::string("rewritten"));
  rig.run_tasks();
  EXPECT_TRUE(rig.language_model->requests.empty());
  ASSERT_EQ(rig.pastes.size(), 1u);
  EXPECT_EQ(rig.pastes[0].text, "hello world");

  // The next dictation without a choice gets none.
  transcribe.start("transcribe", "ctrl+space");
  // The reply queued earlier is still unused, so a request made by this second run would succeed
  // and show up in the list of requests.
  transcribe.stop("transcribe", "ctrl+space");
  rig.settings.post_process_actions = {action(3)};
  rig.run_tasks();
  EXPECT_TRUE(rig.language_model->requests.empty());
}

// The whole way of a choice: the stored key 3 finds the action, its prompt "Summarise: ${output}"
// takes in the transcript "hello world", and the model's reply is pasted in place of the
// transcript.
TEST(TranscribeAction, TheChosenActionReachesThePipeline) {
  DictationRig rig;
  rig.settings.post_process_enabled = true;
  rig.settings.post_process_actions = {action(3)};
  rig.settings.post_process_models["openai"] = "gpt";
  rig.language_model->replies.push_back(std::string("summary"));
  TranscribeAction transcribe(rig.services, false);
  transcribe.start("transcribe", "ctrl+space");
  rig.services->active_action->store({true, 3});
  transcribe.stop("transcribe", "ctrl+space");
  rig.run_tasks();
  ASSERT_EQ(rig.language_model->requests.size(), 1u);
  EXPECT_EQ(rig.language_model->requests[0].user, "Summarise: hello world");
  EXPECT_EQ(rig.pastes.at(0).text, "summary");
}

// Even with nothing to cancel, the tray, overlay and cancel shortcut are put back and the recorder
// is told, so the routine may be called in any state. What differs while idle is the flag in the
// command.
TEST(CancelCurrentOperation, WhileIdleOnlyResetsTheShowAndTellsTheCoordinator) {
  DictationRig rig;
  utils::cancel_current_operation(*rig.services);
  EXPECT_EQ(rig.journal.take(), (Events{"unregister cancel", "cancel_recording", "tray Idle",
                                        "overlay hidden", "maybe_unload cancellation"}));
  auto commands = rig.commands();
  ASSERT_EQ(commands.size(), 1u);
  // std::get throws when the command is of another kind, so this line checks the kind as well as
  // the flag.
  EXPECT_FALSE(std::get<Cancel>(commands[0]).recording_was_active);
}

TEST(CancelCurrentOperation, WhileRecordingDropsTheRecordingAndTheActionShortcuts) {
  DictationRig rig;
  rig.settings.post_process_actions = {action(2)};
  TranscribeAction(rig.services, false).start("transcribe", "ctrl+space");
  rig.journal.take();
  // Starting the cancel action is what cancels; no stop is needed.
  CancelAction(rig.services).start("cancel", "escape");
  EXPECT_EQ(rig.journal.take(),
            (Events{"unregister cancel", "unregister action_2 ctrl+2", "cancel_recording",
                    "tray Idle", "overlay hidden", "maybe_unload cancellation"}));
  EXPECT_FALSE(rig.recorder->recording);
  auto commands = rig.commands();
  ASSERT_EQ(commands.size(), 1u);
  // The fake recorder clears its flag in cancel_recording, so a state read from it after that call
  // would give false here. The routine has to know the state before it drops the recording.
  EXPECT_TRUE(std::get<Cancel>(commands[0]).recording_was_active);
}

// Both hooks run inside start, on the same thread. The one in the recorder fires before the fake
// marks itself as recording, so the cancel finds an idle recorder and the recording begins
// afterwards all the same; start has to notice the cancel and drop it.
TEST(CancelCurrentOperation, ACancelDuringAStartLeavesNoRecordingAndNoShortcuts) {
  // The cancel arrives while the model load is asked for, or while the microphone opens.
  for (bool during_load : {true, false}) {
    SCOPED_TRACE(during_load ? "during the model load" : "while the microphone opens");
    DictationRig rig;
    rig.settings.post_process_actions = {action(4)};
    auto cancel = [&rig] { utils::cancel_current_operation(*rig.services); };
    if (during_load) {
      rig.transcriber->during_load = cancel;
    } else {
      rig.recorder->during_start = cancel;
    }
    TranscribeAction(rig.services, false).start("transcribe", "ctrl+space");
    EXPECT_FALSE(rig.recorder->recording);
    const auto events = rig.journal.take();
    // The whole event is compared, so the "unregister cancel" that the cancel itself writes is not
    // counted.
    EXPECT_EQ(std::count(events.begin(), events.end(), "register cancel"), 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), "start_sound"), 0);
    // The last event must hide the overlay; a start that went on showing things after the cancel
    // would end differently.
    EXPECT_EQ(events.back(), "overlay hidden");
  }
}

TEST(TestAction, OnlyLogs) {
  velmo_test::LogCapture log;
  DictationRig rig;
  // The actions are looked up by the id of their shortcut. The app name in the log lines below is
  // the rig's package_name.
  auto map = build_action_map(rig.services);
  EXPECT_EQ(map.size(), 4u);
  map.at("test")->start("test", "ctrl+t");
  map.at("test")->stop("test", "ctrl+t");
  // An empty journal shows that neither call reached a fake that writes to it.
  EXPECT_TRUE(rig.journal.take().empty());
  const auto text = log.text();
  EXPECT_NE(text.find("Shortcut ID 'test': Started - ctrl+t (App: velmo)"), std::string::npos);
  EXPECT_NE(text.find("Shortcut ID 'test': Stopped - ctrl+t (App: velmo)"), std::string::npos);
}

}  // namespace
}  // namespace velmo_app_lib::actions
