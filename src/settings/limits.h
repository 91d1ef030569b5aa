// The largest values the settings hold, each bounded by what its use needs. The commands refuse
// larger ones; the reader treats a larger stored one as unreadable and repairs it.
#pragma once

#include <cstddef>

namespace velmo_app_lib::settings::limits {

// Bytes of text.
inline constexpr std::size_t kLanguageCode = 32;     // "zh-Hans", "auto"
inline constexpr std::size_t kIdentifier = 256;      // binding, prompt, provider and model ids
inline constexpr std::size_t kBinding = 256;         // "ctrl+shift+space"
inline constexpr std::size_t kName = 1024;           // names, labels, model and device names
inline constexpr std::size_t kUrl = 2048;            // a provider's base address
inline constexpr std::size_t kPath = 4096;           // a file path
inline constexpr std::size_t kApiKey = 4096;         // an API key as the user enters it
inline constexpr std::size_t kStoredSecret = 16384;  // a protected key as the store keeps it
inline constexpr std::size_t kPrompt = 64 * 1024;    // a prompt's text
inline constexpr std::size_t kWord = 256;            // one custom word or phrase
// A saved model's id, "<provider id>:<model id>".
inline constexpr std::size_t kSavedModelId = kIdentifier + 1 + kName;
inline constexpr std::size_t kText = 4096;  // any other text
// Entries of a list.
inline constexpr std::size_t kWords = 10000;       // custom words
inline constexpr std::size_t kPrompts = 1000;      // post-processing prompts
inline constexpr std::size_t kSavedModels = 1000;  // saved processing models

}  // namespace velmo_app_lib::settings::limits
