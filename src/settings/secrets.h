// The stored form of API keys: "dpapi:" + the protected bytes in lower-case hexadecimal.
#pragma once

#include "platform/secret_protection.h"
#include "settings/settings.h"

#include <string_view>

namespace velmo_app_lib::settings {

inline constexpr std::string_view kProtectedPrefix = "dpapi:";

// Replaces every protected key (API-key map values, gemini_api_key) by its plain text; a value
// that cannot be unprotected keeps its stored text. Reports nothing.
void decrypt_settings_secrets(AppSettings& settings, platform::SecretProtection& protection);

// Replaces every plain non-empty key by its protected form; a key that cannot be protected is
// stored empty (never in the clear) and the failure logged.
void protect_settings_secrets(AppSettings& settings, platform::SecretProtection& protection);

}  // namespace velmo_app_lib::settings
