#include "settings/secrets.h"

#include "desktop/log/log.h"

#include <string>

namespace velmo_app_lib::settings {
namespace {

constexpr const char* kTarget = "velmo_app_lib::settings";

void decrypt_one(std::string& value, platform::SecretProtection& protection) {
  if (value.size() < kProtectedPrefix.size() || !value.starts_with(kProtectedPrefix)) return;
  auto plain = protection.decrypt_secret(std::string_view(value).substr(kProtectedPrefix.size()));
  if (plain) value = std::move(*plain);
}

void protect_one(std::string& value, platform::SecretProtection& protection) {
  if (value.empty() || value.starts_with(kProtectedPrefix)) return;
  auto hex = protection.protect_secret(value);
  if (hex) {
    value = std::string(kProtectedPrefix) + *hex;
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

void protect_settings_secrets(AppSettings& settings, platform::SecretProtection& protection) {
  for (auto& [provider, key] : settings.post_process_api_keys)
    protect_one(key, protection);
  if (settings.gemini_api_key) protect_one(*settings.gemini_api_key, protection);
}

}  // namespace velmo_app_lib::settings
