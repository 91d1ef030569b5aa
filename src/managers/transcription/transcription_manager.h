// TranscriptionManager: the one speech engine the program has loaded. It loads a catalogue model
// into a fresh engine of the model's kind (directly, or in the background under the loading
// flag on which transcriptions wait), unloads it on request, right after a transcription or after
// an idle time measured by its watcher thread, and turns samples into filtered text.
//
// Locks, in the order they nest: loading flag, load slot (one load at a time), engine slot,
// current model id, published status. No lock is held while an engine loads or runs.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/app_error.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/speech_engine.h"
#include "settings/settings.h"

namespace velmo_app_lib::managers::transcription {

// The payload of "model-state-changed".
struct ModelStateEvent {
  std::string event_type;  // "loading_started", "loading_completed", "loading_failed", "unloaded"
  std::optional<std::string> model_id;
  std::optional<std::string> model_name;
  std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const ModelStateEvent& event);

inline constexpr const char* kModelStateChanged = "model-state-changed";

// The engine in the slot: a local engine of its kind, or the cloud kind's marker (no engine).
struct LoadedEngine {
  EngineType kind = EngineType::Whisper;
  std::unique_ptr<SpeechEngine> engine;  // null for GeminiApi
};

// The idle limit of a timeout in milliseconds; none for never and immediately.
std::optional<std::uint64_t> idle_limit_ms(settings::ModelUnloadTimeout timeout);
// The run parameters the settings give: Whisper's language and translation, SenseVoice's
// language by the index of `selected_language` ("zh" 1 ... "yue" 5, anything else automatic).
EngineRunParams run_params(std::string_view selected_language, bool translate_to_english);
sonvek::engines::sense_voice::SenseVoiceLanguage sense_voice_language(
    std::string_view selected_language);

using GeminiTranscribe = std::function<std::expected<std::string, AppError>(
    std::string_view api_key, std::string_view model, std::span<const float> samples)>;

struct TranscriptionDeps {
  std::shared_ptr<model::ModelManager> models;
  std::shared_ptr<EngineFactory> engines;  // sonvek_engine_factory() when null
  // The settings at the moment of the call; API keys need not be present.
  std::function<settings::AppSettings()> settings;
  // The Gemini API key in plain text; empty or absent counts as not configured.
  std::function<std::optional<std::string>()> gemini_api_key;
  // "model-state-changed" to every window; failures are the caller's to drop.
  std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> emit;
  // The cloud transcription (blocking); gemini_client::gemini_transcribe when null.
  GeminiTranscribe gemini_transcribe;
  // Wall-clock milliseconds since the Unix epoch; the system clock when null.
  std::function<std::uint64_t()> now_ms;
  // The idle watcher's period.
  std::chrono::milliseconds watcher_period{std::chrono::seconds(10)};
  // Starts the idle watcher; tests that drive check_idle() themselves turn it off.
  bool start_watcher = true;
};

// What get_model_load_status answers: whether an engine is in the slot and the current model id.
struct LoadStatus {
  bool is_loaded = false;
  std::optional<std::string> current_model;
};

class TranscriptionManager : public std::enable_shared_from_this<TranscriptionManager> {
 public:
  // Builds the manager (nothing loaded, last activity now) and starts its idle watcher; fails
  // with the thread's error when the watcher cannot be started.
  static std::expected<std::shared_ptr<TranscriptionManager>, AppError> create(
      TranscriptionDeps deps);
  // Stops and joins the idle watcher; a remaining engine is released.
  ~TranscriptionManager();
  TranscriptionManager(const TranscriptionManager&) = delete;
  TranscriptionManager& operator=(const TranscriptionManager&) = delete;

  // Loads the catalogue model `model_id` into a fresh engine and installs it in place of the
  // loaded one; blocks for the whole load. Every "loading_started" is followed by
  // "loading_completed" or "loading_failed". Loads run one at a time. A load whose model is
  // discarded meanwhile installs nothing and fails with "Model not available: {}".
  std::expected<void, AppError> load_model(const std::string& model_id);
  // Starts a background load of the selected model unless one is loaded, any load is running or
  // a transcription holds the engine; returns at once.
  void initiate_model_load();
  // Whether the slot holds an engine (the cloud marker included); false while a transcription
  // has taken the engine out.
  bool is_model_loaded();
  // Whether a load is running (a background one or a direct load_model).
  bool is_loading();
  // Waits until no load runs.
  void wait_for_background_load();
  std::optional<std::string> get_current_model_id();
  // The status as of the last change of the slot or the current id; takes no lock that is held
  // during a load, an unload or a transcription, so it answers at once.
  LoadStatus load_status() const;

  // Transcribes 16 kHz mono samples with the loaded engine and the three output filters. Waits
  // for a running background load, for a direct load when no engine is loaded, and for a
  // transcription that holds the engine.
  std::expected<std::string, AppError> transcribe(std::vector<float> samples);

  // Releases the engine, clears the current model id and sends "unloaded"; also when nothing is
  // loaded.
  void unload_model();
  // As unload_model without waiting: the slot is emptied and "unloaded" sent at once when the
  // slot is free, and the engine is released on a thread of its own (that can take long); while
  // the slot is busy the whole unload runs there.
  void unload_model_in_background();
  // The model's files are about to go or have gone: a load of it under way installs nothing, and
  // when it is the current model it is unloaded.
  void discard_model(const std::string& model_id);
  // Unloads when model_unload_timeout is immediately and a model is loaded.
  void maybe_unload_immediately(std::string_view reason);
  // One check of the idle watcher.
  void check_idle();
  // Milliseconds since the last transcription request (0 while the clock is behind it).
  std::uint64_t idle_ms() const;
  // Counts now as activity, so the idle watcher leaves the model loaded (long file work between
  // its transcriptions).
  void touch_activity();

  // Stops the idle watcher and waits for it; called by the destructor, harmless twice.
  void shutdown();

 private:
  explicit TranscriptionManager(TranscriptionDeps deps);
  void emit(ModelStateEvent event);
  settings::AppSettings settings() const;
  std::uint64_t now_ms() const;
  void watcher_loop();
  std::expected<void, AppError> load_one(const std::string& model_id);
  // Waits for a background load, and for a direct one while no engine is there to use.
  void wait_for_engine_or_load();
  // Installs `engine` for `model_id`, releasing the previous one; false (nothing installed) when
  // the model was discarded during the load.
  bool install(LoadedEngine engine, const std::string& model_id);
  // Copies the slot and the current id to the published status; the caller holds engine_mutex_.
  void publish_locked();
  // Empties the slot and the current id and releases the engine; the caller holds engine_mutex_.
  void release_slot_locked();
  std::expected<std::string, AppError> transcribe_local(std::vector<float> samples,
                                                        const settings::AppSettings& s,
                                                        std::chrono::steady_clock::time_point t0);
  std::expected<std::string, AppError> transcribe_cloud(std::vector<float> samples,
                                                        const settings::AppSettings& s,
                                                        std::chrono::steady_clock::time_point t0);
  std::string finish(std::string text, const settings::AppSettings& s);

  TranscriptionDeps deps_;

  std::mutex loading_mutex_;
  bool is_loading_ = false;
  int loads_running_ = 0;  // load_model calls under way, direct ones included
  std::condition_variable loading_condvar_;

  std::mutex load_mutex_;  // one load at a time

  std::mutex engine_mutex_;
  std::optional<LoadedEngine> engine_;
  bool engine_in_use_ = false;         // a transcription has the engine out of the slot
  std::uint64_t slot_generation_ = 0;  // changes with every install and unload
  std::condition_variable engine_returned_;
  std::optional<std::string> loading_model_id_;  // the model of the load under way
  bool load_discarded_ = false;                  // its model was discarded meanwhile

  mutable std::mutex current_model_mutex_;
  std::optional<std::string> current_model_id_;

  mutable std::mutex status_mutex_;
  LoadStatus status_;

  std::atomic<std::uint64_t> last_activity_{0};

  std::mutex watcher_mutex_;
  std::condition_variable watcher_wake_;
  bool shutdown_signal_ = false;
  std::thread watcher_;
};

}  // namespace velmo_app_lib::managers::transcription
