// The files of one language's model folder, the test for a complete folder and their download.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/app_error.h"
#include "managers/model/model_manager.h"
#include "managers/translation/translation_http.h"

namespace velmo_app_lib::managers::translation {

// The files of a language lie at {base}/translation-models/{code}/{file} on the model storage
// (managers::model::default_model_base_url()).

inline constexpr std::array<std::string_view, 4> kTranslationModelFiles = {
    "model.safetensors", "config.json", "tokenizer-src.json", "tokenizer-tgt.json"};
inline constexpr std::string_view kDownloadMarker = ".downloading";

// No marker and all four files present (their size and kind are not looked at).
bool translation_model_files_present(const std::filesystem::path& folder);

// How a download is checked and stopped: what is known of each file (by its path on the storage,
// "translation-models/fr/config.json"; the manifest built into the program by default) and a
// stop request.
struct TranslationDownloadChecks {
  std::stop_token cancel;
  std::function<model::ManifestFile(std::string_view path)> known = model::manifest_file;
};

// Downloads all four files into the folder, with the marker present meanwhile. Each file goes
// through the checked download: "<file>.partial" first, its size and digest checked where known,
// renamed to its name once complete.
std::expected<void, AppError> download_translation_model(
    std::string_view code, const std::filesystem::path& folder, std::string_view base_url,
    const TranslationHttpClientFactory& make_client, const TranslationDownloadChecks& checks = {});

std::expected<void, AppError> download_translation_model_file(
    std::string_view code, std::string_view file, const std::filesystem::path& folder,
    std::string_view base_url, const TranslationHttpClientFactory& make_client,
    const TranslationDownloadChecks& checks = {});

}  // namespace velmo_app_lib::managers::translation
