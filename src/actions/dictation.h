// What the shortcut actions and the dictation pipeline work with: small views of the recording
// manager, the transcription manager, the feedback sounds, the shortcut back ends, translation,
// and the language-model clients, bound to the real managers in one wiring place and to fakes in
// tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/tray_overlay.h"
#include "settings/settings.h"
#include "transcription_coordinator/transcription_coordinator.h"

namespace velmo_app_lib::actions {

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual bool try_start_recording(const std::string& binding_id) = 0;
  // The samples (16 kHz mono, short recordings padded), or none when this binding is not
  // recording.
  virtual std::optional<std::vector<float>> stop_recording(const std::string& binding_id) = 0;
  virtual void cancel_recording() = 0;
  virtual bool is_recording() = 0;
  // Mutes the output when the setting asks for it and a recording runs; remove_mute undoes
  // only a mute applied so.
  virtual void apply_mute() = 0;
  virtual void remove_mute() = 0;
};

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // Starts loading the selected model in the background unless one is loaded or loading.
  virtual void initiate_model_load() = 0;
  // Blocks while the engine runs; the text has passed the transcription filters.
  virtual std::expected<std::string, std::string> transcribe(std::vector<float> samples) = 0;
  virtual void maybe_unload_immediately(std::string_view reason) = 0;
};

class Feedback {
 public:
  virtual ~Feedback() = default;
  // The start sound when feedback is on; returns when it has played.
  virtual void play_start_feedback() = 0;
  // The stop sound on a thread of its own, when feedback is on and the sound exists.
  virtual void play_stop_feedback() = 0;
};

// The shortcut back end that `keyboard_implementation` names. Each call queues a background
// task; the tasks run in the order queued and log their own failures.
class DictationShortcuts {
 public:
  virtual ~DictationShortcuts() = default;
  virtual void register_cancel_shortcut() = 0;
  virtual void unregister_cancel_shortcut() = 0;
  virtual void register_action_shortcut(const settings::ShortcutBinding& binding) = 0;
  virtual void unregister_action_shortcut(const settings::ShortcutBinding& binding) = 0;
};

class Translator {
 public:
  virtual ~Translator() = default;
  virtual bool is_loaded() = 0;
  virtual std::expected<std::string, std::string> translate(std::string_view text) = 0;
};

class LanguageModel {
 public:
  virtual ~LanguageModel() = default;
  // One chat request; the first choice's content (none when the reply has none). Blocks.
  virtual std::expected<std::optional<std::string>, std::string> send_chat_completion(
      const settings::PostProcessProvider& provider, std::string_view api_key,
      std::string_view model, std::string_view user_message,
      const std::optional<std::string>& system_prompt,
      const std::optional<nlohmann::ordered_json>& schema) = 0;
};

// State the actions share between a start and the stop or cancel that follows it.
struct DictationState {
  // Counts cancels; a start that sees it change while it runs undoes its recording.
  std::atomic<std::uint64_t> cancels{0};
  // The action shortcuts registered for the running recording.
  std::mutex mutex;
  std::vector<settings::ShortcutBinding> action_shortcuts;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct DictationServices {
  // The record at the moment of use; only the pipeline's snapshot needs the API keys.
  std::function<settings::AppSettings()> settings;  // keys left empty
  std::function<settings::AppSettings()> settings_with_keys;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<Transcriber> transcriber;
  std::shared_ptr<Feedback> feedback;
  std::shared_ptr<DictationShortcuts> shortcuts;
  // Never null (a do-nothing one until the tray and overlay exist).
  std::function<std::shared_ptr<TrayOverlay>()> tray_overlay;
  // Null when no translation manager is registered.
  std::function<std::shared_ptr<Translator>()> translator;
  std::shared_ptr<LanguageModel> language_model;
  // Null when not registered.
  std::shared_ptr<ActiveActionState> active_action;
  std::shared_ptr<LastTranscript> last_transcript;
  std::function<std::optional<transcription_coordinator::TranscriptionCoordinator>()> coordinator;
  std::shared_ptr<DictationState> state = std::make_shared<DictationState>();
  // A task on the async runtime, and a plain detached thread.
  std::function<void(std::function<void()>)> spawn_task;
  std::function<void(std::function<void()>)> spawn_thread;
  // Used on the feedback thread before the start sound.
  std::function<void(std::chrono::milliseconds)> sleep;
  Clock now;
  // Runs the paste of `text` on the main thread; `finished` runs once it has ended. False when
  // it could not be handed over.
  std::function<bool(std::string text, std::chrono::steady_clock::time_point posted,
                     std::function<void()> finished)>
      post_paste;
  std::string package_name;
};

}  // namespace velmo_app_lib::actions
