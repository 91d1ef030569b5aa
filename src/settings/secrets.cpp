/*
 * Rewrites the API keys of a settings record in place, between plain text and their prefixed
 * stored form. Both directions visit the entries of the key map and then the optional Gemini key.
 * The prefix alone tells the two forms apart. Reading turns a key that cannot be unprotected into
 * an empty string, and writing consults the previously stored record to tell such an empty value
 * from a key that was removed.
 */
#include "settings/secrets.h"

#include "desktop/log/log.h"

#include <string>

namespace velmo_app_lib::settings {
namespace {

constexpr const char* kTarget = "velmo_app_lib::settings";

bool is_protected(std::string_view value) {
  return value.starts_with(kProtectedPrefix);
}

// The value must start with the prefix: substr throws std::out_of_range on a text shorter than it.
std::expected<std::string, std::string> unprotect(std::string_view value,
                                                  platform::SecretProtection& protection) {
  return protection.decrypt_secret(value.substr(kProtectedPrefix.size()));
}

void decrypt_one(std::string& value, platform::SecretProtection& protection) {
  if (!is_protected(value)) return;
  auto plain = unprotect(value, protection);
  value = plain ? std::move(*plain) : std::string();
}

// `previous`: the stored value of the same key, if any.
void protect_one(std::string& value, const std::string* previous, std::string_view field,
                 platform::SecretProtection& protection) {
  // A stored value without the prefix does not qualify, so the fallbacks below cannot bring back
  // plain text.
  const bool keep_previous_possible = previous != nullptr && is_protected(*previous);
  // If the stored key can be unprotected now, the empty value counts as a removal and stays empty.
  if (value.empty()) {
    // Empty in a record read while the stored key could not be unprotected: keep that key.
    if (keep_previous_possible && !unprotect(*previous, protection)) value = *previous;
    return;
  }
  // Protecting a second time would wrap one prefixed text inside another, and decrypt_one strips
  // only one layer.
  if (is_protected(value)) return;
  auto hex = protection.protect_secret(value);
  if (hex) {
    value = std::string(kProtectedPrefix) + *hex;
    return;
  }
  if (keep_previous_possible) {
    value = *previous;
    desktop::log::get(kTarget).error("{}; the stored {} is kept", hex.error(), field);
  } else {
    value.clear();
    desktop::log::get(kTarget).error("{}", hex.error());
  }
}

}  // namespace

void decrypt_settings_secrets(AppSettings& settings, platform::SecretProtection& protection) {
  for (auto& [provider, key] : settings.post_process_api_keys)
    decrypt_one(key, protection);
  if (settings.gemini_api_key) decrypt_one(*settings.gemini_api_key, protection);
}

void protect_settings_secrets(AppSettings& settings, platform::SecretProtection& protection,
                              const std::function<const AppSettings*()>& stored) {
  // Kept apart from the pointer because the callback may answer null; that answer counts too, so
  // the callback runs at most once.
  bool asked = false;
  const AppSettings* before = nullptr;
  auto previous_record = [&]() -> const AppSettings* {
    if (!asked && stored) before = stored();
    asked = true;
    return before;
  };
  // Only keys that may need the stored value look it up.
  auto needs_previous = [&](const std::string& value) {
    return value.empty() || !is_protected(value);
  };
  for (auto& [provider, key] : settings.post_process_api_keys) {
    const std::string* previous = nullptr;
    if (needs_previous(key)) {
      if (const AppSettings* b = previous_record()) {
        if (auto it = b->post_process_api_keys.find(provider); it != b->post_process_api_keys.end())
          previous = &it->second;
      }
    }
    protect_one(key, previous, "API key of " + provider, protection);
  }
  if (settings.gemini_api_key) {
    const std::string* previous = nullptr;
    if (needs_previous(*settings.gemini_api_key)) {
      if (const AppSettings* b = previous_record(); b && b->gemini_api_key)
        previous = &*b->gemini_api_key;
    }
    protect_one(*settings.gemini_api_key, previous, "Gemini API key", protection);
  }
}

}  // namespace velmo_app_lib::settings
