// The stored form of API keys: "dpapi:" + the protected bytes in lower-case hexadecimal.
#pragma once

#include "platform/secret_protection.h"
#include "settings/settings.h"

#include <functional>
#include <string_view>

namespace velmo_app_lib::settings {

inline constexpr std::string_view kProtectedPrefix = "dpapi:";

// Replaces every protected key (API-key map values, gemini_api_key) by its plain text. A value
// that cannot be unprotected (the keyring is unavailable, or it was protected for another user)
// becomes empty: it is never shown or sent. Reports nothing.
void decrypt_settings_secrets(AppSettings& settings, platform::SecretProtection& protection);

// Replaces every plain non-empty key by its protected form. Where the stored record (given by
// `stored`, asked only when needed; it may give null) holds a protected value that this record
// cannot replace, that value is kept: for an empty key whose stored value cannot be unprotected
// (it was unavailable when read), and for a key that cannot be protected now. Otherwise a key
// that cannot be protected is stored empty (never in the clear). Failures are logged.
void protect_settings_secrets(AppSettings& settings, platform::SecretProtection& protection,
                              const std::function<const AppSettings*()>& stored = {});

}  // namespace velmo_app_lib::settings
