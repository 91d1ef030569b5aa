// The fixed table of translation languages and the functions that map language codes.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace velmo_app_lib::managers::translation {

struct TranslationLanguage {
  std::string_view code;
  std::string_view native_name;
  std::string_view target_code;
};

inline constexpr std::array<TranslationLanguage, 12> TRANSLATION_LANGUAGES = {{
    {"fr", "Français", "en"},
    {"de", "Deutsch", "en"},
    {"es", "Español", "en"},
    {"it", "Italiano", "en"},
    {"ru", "Русский", "en"},
    {"zh", "中文", "en"},
    {"ja", "日本語", "en"},
    {"ar", "العربية", "en"},
    {"nl", "Nederlands", "en"},
    {"ko", "한국어", "en"},
    {"pt", "Português", "en"},
    {"en-fr", "English \u2192 Français", "fr"},
}};

// True exactly when the code is one of the table's codes (byte for byte).
bool is_supported_translation_language(std::string_view code);

// The target language of a code; "en" for a code that is in no row.
std::string translation_target_language(std::string_view code);

// The tag up to its first "-" or "_" when that prefix is supported, else "fr" (logged).
std::string normalize_translation_language(std::string_view tag);

}  // namespace velmo_app_lib::managers::translation
