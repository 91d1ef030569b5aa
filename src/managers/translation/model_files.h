// The files of one language's model folder, the test for a complete folder and their download.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/app_error.h"
#include "managers/translation/translation_http.h"

namespace velmo_app_lib::managers::translation {

// The files of a language lie at {base}/translation-models/{code}/{file} on the model storage
// (managers::model::default_model_base_url()).

inline constexpr std::array<std::string_view, 4> kTranslationModelFiles = {
    "model.safetensors", "config.json", "tokenizer-src.json", "tokenizer-tgt.json"};
inline constexpr std::string_view kDownloadMarker = ".downloading";

// No marker and all four files present (their size and kind are not looked at).
bool translation_model_files_present(const std::filesystem::path& folder);

// Downloads all four files into the folder, with the marker present meanwhile.
std::expected<void, AppError> download_translation_model(
    std::string_view code, const std::filesystem::path& folder, std::string_view base_url,
    const TranslationHttpClientFactory& make_client);

std::expected<void, AppError> download_translation_model_file(
    std::string_view code, std::string_view file, const std::filesystem::path& folder,
    std::string_view base_url, const TranslationHttpClientFactory& make_client);

}  // namespace velmo_app_lib::managers::translation
