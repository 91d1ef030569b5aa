/*
 * Answers language questions by scanning the fixed table from the top, comparing codes byte for
 * byte. A code that is in no row falls back to a default instead of failing, so callers need no
 * error path.
 */
#include "managers/translation/languages.h"

#include "desktop/log/log.h"

namespace velmo_app_lib::managers::translation {

namespace {
constexpr std::string_view kTarget = "velmo_app_lib::managers::translation";
constinit desktop::log::Target logger{kTarget};
}  // namespace

bool is_supported_translation_language(std::string_view code) {
  for (const auto& row : TRANSLATION_LANGUAGES) {
    if (row.code == code) return true;
  }
  return false;
}

std::string translation_target_language(std::string_view code) {
  for (const auto& row : TRANSLATION_LANGUAGES) {
    if (row.code == code) return std::string(row.target_code);
  }
  return "en";
}

// "pt-BR" is cut to "pt" and kept; "en-US" is cut to "en", which is no row's code, and gives "fr".
// An empty tag gives "fr" too.
std::string normalize_translation_language(std::string_view tag) {
  // "-" and "_" are ASCII, so a byte scan cuts UTF-8 text at a character boundary.
  const auto cut = tag.find_first_of("-_");
  const std::string_view prefix = cut == std::string_view::npos ? tag : tag.substr(0, cut);
  if (is_supported_translation_language(prefix)) return std::string(prefix);
  logger().info("Language '{}' not supported for translation, defaulting to 'fr'", prefix);
  return "fr";
}

}  // namespace velmo_app_lib::managers::translation
