// Core initialisation: the long-lived managers built in their order and registered as shared
// state, the Parakeet upgrade with the first model load, the translation pre-load, the tray, the
// start-at-login entry and the hidden recording overlay.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "managers/audio/audio_recording_manager.h"
#include "managers/history/history_manager.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "managers/translation/translation_manager.h"
#include "settings/settings.h"

namespace velmo_app_lib {

struct CoreManagers {
  std::shared_ptr<managers::audio::AudioRecordingManager> audio;
  std::shared_ptr<managers::model::ModelManager> models;
  std::shared_ptr<managers::transcription::TranscriptionManager> transcription;
  std::shared_ptr<managers::history::HistoryManager> history;
  std::shared_ptr<managers::translation::TranslationManager> translation;
};

// The steps of core initialisation. The program's steps build the real managers on the
// application; tests record the order and make steps fail. An error is the cause's text.
class CoreSteps {
 public:
  template <class T>
  using Built = std::expected<std::shared_ptr<T>, std::string>;

  virtual ~CoreSteps() = default;
  virtual settings::AppSettings read_settings() = 0;
  // With the always-on microphone the stream opens here.
  virtual Built<managers::audio::AudioRecordingManager> build_recording_manager(
      const settings::AppSettings& settings) = 0;
  virtual Built<managers::model::ModelManager> build_model_manager() = 0;
  // Starts the idle watcher.
  virtual Built<managers::transcription::TranscriptionManager> build_transcription_manager(
      const std::shared_ptr<managers::model::ModelManager>& models) = 0;
  // Folders, database creation and migrations.
  virtual Built<managers::history::HistoryManager> build_history_manager() = 0;
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;
  virtual std::shared_ptr<managers::translation::TranslationManager> build_translation_manager(
      const std::filesystem::path& models_dir) = 0;
  // All five at once, in their order.
  virtual void register_managers(const CoreManagers& managers) = 0;
  // Ends by starting the load of the selected model.
  virtual void run_parakeet_upgrade(const CoreManagers& managers) = 0;
  // Starts a thread running preload_translation_model.
  virtual void start_translation_preload(
      std::shared_ptr<managers::translation::TranslationManager> translation, std::string code) = 0;
  virtual void create_tray() = 0;
  // "model-state-changed" rebuilds the tray menu in its idle form.
  virtual void subscribe_model_state() = 0;
  virtual void align_autostart(bool enabled) = 0;
  virtual void create_overlay() = 0;
};

// Runs the steps in their order. The first failing step ends it with "<step's message>: <cause>"
// ("Failed to initialize recording manager", "... model manager", "... transcription manager",
// "... history manager", "Failed to get app data dir"); nothing is registered before all five
// managers are built.
std::expected<void, std::string> initialize_core(CoreSteps& steps);

// The translation pre-load thread's body.
void preload_translation_model(managers::translation::TranslationManager& translation,
                               const std::string& code);

}  // namespace velmo_app_lib
