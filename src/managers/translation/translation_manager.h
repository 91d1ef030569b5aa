// TranslationManager: the single owner of the one loaded translation model.
//
// Locks: `mutex_` guards `loaded_model_` only and is held just to read or swap it, so the queries
// and an unload never wait for a translation; `run_mutex_` makes translations take turns, and a
// running one keeps its model alive until it ends. Loading and deleting a language also hold that
// language's folder lock for their file work; the folder lock is always taken before `mutex_`.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/app_error.h"
#include "managers/model/model_manager.h"
#include "managers/translation/marian_config.h"
#include "managers/translation/marian_model.h"
#include "managers/translation/model_files.h"
#include "managers/translation/tokenizer/tokenizer.h"
#include "managers/translation/translation_http.h"

namespace velmo_app_lib::managers::translation {

enum class Device { Cpu };

struct TranslationLoadedModel {
  MarianModel model;
  MarianConfig config;
  tokenizer::Tokenizer source_tokenizer;
  tokenizer::Tokenizer target_tokenizer;
  std::string language_code;
  Device device = Device::Cpu;
};

class TranslationManager {
 public:
  // models_dir: the application-data folder joined with "translation_models" (not created here).
  TranslationManager(std::filesystem::path models_dir, TranslationHttpClientFactory make_client,
                     std::string base_url = model::default_model_base_url());

  const std::filesystem::path& models_dir() const { return models_dir_; }

  // Downloads the language's files when incomplete, builds the model and its tokenizers, then
  // replaces whatever was loaded. A failure leaves the loaded model as it was.
  std::expected<void, AppError> load_model(std::string_view code);
  // The transfer half of load_model: fetches the language's files when incomplete (nothing when
  // they are there), so that a caller can wait for it apart from the load.
  std::expected<void, AppError> download_model_files(std::string_view code);
  bool has_model_files(std::string_view code) const;
  void unload_model();
  // Unloads any model and removes the language's folder; a download of that language is stopped
  // first.
  std::expected<void, AppError> delete_model(std::string_view code);

  bool is_loaded() const;
  std::optional<std::string> loaded_language() const;

  std::expected<std::string, AppError> translate(std::string_view text);

 private:
  struct Piece;
  std::mutex& language_lock(const std::string& code);
  // With the language's lock held.
  std::expected<void, AppError> fetch_missing_files(const std::string& code);
  std::expected<std::string, AppError> translate_text(TranslationLoadedModel& m,
                                                      std::string_view text, int depth);
  std::expected<Piece, AppError> translate_piece(TranslationLoadedModel& m, std::string_view text);

  std::filesystem::path models_dir_;
  TranslationHttpClientFactory make_client_;
  std::string base_url_;

  mutable std::mutex mutex_;
  std::shared_ptr<TranslationLoadedModel> loaded_model_;
  std::mutex run_mutex_;

  std::mutex language_locks_mutex_;
  std::map<std::string, std::unique_ptr<std::mutex>> language_locks_;

  // The running downloads by language, so that a delete can stop its own.
  std::mutex downloads_mutex_;
  std::map<std::string, std::stop_source> downloads_;
};

// The clean-up of a decoded text: trim, remove "</s>", remove "<pad>", trim.
std::string clean_translation(std::string_view text);

// Splits a text after sentence ends (. ! ? … and their CJK forms, followed by white space or
// not) and at line breaks; the parts keep their punctuation.
std::vector<std::string> split_sentences(std::string_view text);

}  // namespace velmo_app_lib::managers::translation
