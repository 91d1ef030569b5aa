/*
 * Carries each request of a file transcription to the managers, the settings store or the
 * application's events, and turns manager errors into plain text. The managers are held by shared
 * ownership, while the settings and the application are only borrowed and must outlive the host.
 */
#include "commands/file_transcription_host.h"

#include "desktop/app/app.h"

namespace velmo_app_lib::commands::file_transcription {

ProgramHost::ProgramHost(
    std::shared_ptr<managers::transcription::TranscriptionManager> transcription,
    std::shared_ptr<managers::translation::TranslationManager> translation,
    settings::SettingsAccess& settings, desktop::App* app)
    : transcription_(std::move(transcription)),
      translation_(std::move(translation)),
      settings_(settings),
      app_(app) {}

FileTranscriptionSettings ProgramHost::settings() {
  auto s = settings_.get_settings_without_secrets();
  return {std::move(s.custom_words), s.word_correction_threshold, s.translate_to_english};
}

bool ProgramHost::is_model_loaded() {
  return transcription_->is_model_loaded();
}

void ProgramHost::initiate_model_load() {
  transcription_->initiate_model_load();
}

void ProgramHost::touch_last_activity() {
  transcription_->touch_activity();
}

std::expected<std::string, std::string> ProgramHost::transcribe(std::vector<float> samples) {
  auto r = transcription_->transcribe(std::move(samples));
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

// A null translation manager counts as not loaded, so a program without translation needs no host
// of its own.
bool ProgramHost::is_translation_loaded() {
  return translation_ && translation_->is_loaded();
}

std::expected<std::string, std::string> ProgramHost::translate(const std::string& text) {
  // Tested here too, so a call made without asking is_translation_loaded first gets an error text
  // instead of a null dereference.
  if (!translation_) return std::unexpected(std::string("Translation model not loaded"));
  auto r = translation_->translate(text);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

void ProgramHost::emit_progress(const FileTranscriptionProgress& progress) {
  // Without an application the progress is dropped before any JSON is built.
  if (app_ != nullptr) app_->emit(kProgressEvent, to_json(progress));
}

}  // namespace velmo_app_lib::commands::file_transcription
