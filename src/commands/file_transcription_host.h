// File transcription in the running program: the host over the transcription and translation
// managers, the settings and the application's events.
#pragma once

#include <memory>

#include "commands/file_transcription.h"
#include "managers/transcription/transcription_manager.h"
#include "managers/translation/translation_manager.h"
#include "settings/settings_store.h"

namespace desktop {
class App;
}

namespace velmo_app_lib::commands::file_transcription {

class ProgramHost final : public FileTranscriptionHost {
 public:
  // `app` may be null (no events then).
  ProgramHost(std::shared_ptr<managers::transcription::TranscriptionManager> transcription,
              std::shared_ptr<managers::translation::TranslationManager> translation,
              settings::SettingsAccess& settings, desktop::App* app);

  FileTranscriptionSettings settings() override;
  bool is_model_loaded() override;
  // The manager starts no load while a transcription holds its engine, so a load may always be
  // asked for.
  bool is_engine_busy() override { return false; }
  void initiate_model_load() override;
  void touch_last_activity() override;
  std::expected<std::string, std::string> transcribe(std::vector<float> samples) override;
  bool is_translation_loaded() override;
  std::expected<std::string, std::string> translate(const std::string& text) override;
  void emit_progress(const FileTranscriptionProgress& progress) override;

 private:
  std::shared_ptr<managers::transcription::TranscriptionManager> transcription_;
  std::shared_ptr<managers::translation::TranslationManager> translation_;
  settings::SettingsAccess& settings_;
  desktop::App* app_;
};

}  // namespace velmo_app_lib::commands::file_transcription
