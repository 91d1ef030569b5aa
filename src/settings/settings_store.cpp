/*
 * Reads and writes the settings record under one key of a store. Reads of the settings go through
 * stored_record, which also creates a missing record, repairs an unreadable one and adds missing
 * providers, so a read may write. Changes go through store_record, which protects the API keys
 * first. Both expect the caller to hold the mutex. Inside update the keys are in their stored
 * form, while get_settings returns them as plain text and write_settings accepts them so.
 */
#include "settings/settings_store.h"

#include "desktop/core/main_loop.h"
#include "desktop/log/log.h"
#include "platform/known_folders.h"
#include "settings/json_forms.h"
#include "settings/reader.h"
#include "settings/secrets.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmo_app_lib::settings {
namespace {
constexpr const char* kTarget = "velmo_app_lib::settings";
constinit desktop::log::Target logger{kTarget};
}  // namespace

std::expected<std::filesystem::path, std::string> settings_store_path() {
  auto dir = platform::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kSettingsStoreFile;
}

// Brings a stored record up to the built-in provider table and tells whether anything changed, so
// that the caller knows to save. Missing providers are appended, which keeps the existing order.
// In a provider already there only supports_structured_output is forced to the built-in value; its
// label and base URL stay as stored.
bool ensure_post_process_provider_defaults(AppSettings& settings) {
  bool changed = false;
  for (auto& fallback : default_post_process_providers()) {
    auto& providers = settings.post_process_providers;
    auto it = std::find_if(providers.begin(), providers.end(),
                           [&](const PostProcessProvider& p) { return p.id == fallback.id; });
    if (it != providers.end()) {
      if (it->supports_structured_output != fallback.supports_structured_output) {
        logger().debug("Updating supports_structured_output for provider '{}' from {} to {}",
                       it->id, it->supports_structured_output, fallback.supports_structured_output);
        it->supports_structured_output = fallback.supports_structured_output;
        changed = true;
      }
    } else {
      providers.push_back(fallback);
      changed = true;
    }
    // try_emplace leaves an existing entry alone and reports true only for a new, empty one. The
    // |= evaluates its right side even when changed is already true; a short-circuiting || would
    // skip the insertion.
    changed |= settings.post_process_api_keys.try_emplace(fallback.id).second;
    changed |= settings.post_process_models.try_emplace(fallback.id).second;
  }
  return changed;
}

std::expected<std::shared_ptr<SettingsAccess>, std::string> SettingsAccess::open(
    const std::filesystem::path& store_file,
    std::shared_ptr<platform::SecretProtection> protection) {
  auto store = desktop::store::Store::open(store_file);
  if (!store) return std::unexpected("Failed to initialize store: " + store.error());
  return std::make_shared<SettingsAccess>(std::move(*store), std::move(protection));
}

SettingsAccess::SettingsAccess(std::shared_ptr<desktop::store::Store> store,
                               std::shared_ptr<platform::SecretProtection> protection)
    : store_(std::move(store)), protection_(std::move(protection)) {}

std::expected<std::shared_ptr<SettingsAccess>, std::string> open_default_settings_access() {
  auto path = settings_store_path();
  if (!path) return std::unexpected("Failed to initialize store: " + path.error());
  // The main thread never waits for the keyring: until it has answered, keys read there are
  // unavailable (and kept as stored).
  return SettingsAccess::open(
      *path, platform::default_secret_protection([] { return !desktop::on_main_thread(); }));
}

AppSettings SettingsAccess::get_settings() {
  return read(false);
}

AppSettings SettingsAccess::load_or_create_app_settings() {
  return read(true);
}

AppSettings SettingsAccess::read(bool shortcut_start_up) {
  AppSettings settings;
  {
    std::lock_guard lock(mutex_);
    settings = stored_record(shortcut_start_up);
  }
  // Works on the copy after the lock is released, so a slow unprotect call does not hold up other
  // users of the record.
  decrypt_settings_secrets(settings, *protection_);
  return settings;
}

// Needs no call to the secret protection. The map keeps its provider ids with empty values, while
// the Gemini key becomes absent. The result is for reading: passing it to write_settings would
// drop stored keys.
AppSettings SettingsAccess::get_settings_without_secrets() {
  AppSettings settings;
  {
    std::lock_guard lock(mutex_);
    settings = stored_record(false);
  }
  for (auto& [provider, key] : settings.post_process_api_keys)
    key.clear();
  settings.gemini_api_key.reset();
  return settings;
}

// Reading, changing and storing happen under one lock, so no other write through this object falls
// in between. Protected keys that the callback leaves alone are stored unchanged; it may set a new
// key as plain text or as a result of protect_key.
void SettingsAccess::update(const std::function<void(AppSettings&)>& change) {
  std::lock_guard lock(mutex_);
  AppSettings settings = stored_record(false);
  // Must be copied before the callback runs, as it supplies the old key when a new one cannot be
  // protected.
  const AppSettings before = settings;
  change(settings);
  store_record(std::move(settings), [&] { return &before; });
}

// An empty key stays empty. Any other result carries the prefix, so store_record does not protect
// it again. Here a failure reaches the caller, whereas store_record only has it logged.
std::expected<std::string, std::string> SettingsAccess::protect_key(std::string_view plain) {
  if (plain.empty()) return std::string();
  auto hex = protection_->protect_secret(plain);
  if (!hex) return std::unexpected(fmt::format("The API key was not saved: {}", hex.error()));
  return std::string(kProtectedPrefix) + *hex;
}

void SettingsAccess::store_record(AppSettings settings,
                                  const std::function<const AppSettings*()>& stored) {
  protect_settings_secrets(settings, *protection_, stored);
  store_->set(kSettingsKey, settings_to_json_value(settings));
}

AppSettings SettingsAccess::stored_record(bool shortcut_start_up) {
  auto& log = logger();
  AppSettings settings;
  auto stored = store_->get(kSettingsKey);
  bool parsed = false;
  if (!stored) {
    settings = default_settings();
    store_->set(kSettingsKey, settings_to_json_value(settings));
  } else if (auto record = read_settings_leniently(std::move(*stored)); record) {
    settings = std::move(record->settings);
    parsed = true;
    if (!record->issues.empty()) {
      // One unreadable value costs only itself: the rest is kept, the file as it was is backed
      // up, and the repaired record replaces the stored one.
      auto backup = store_->backup_file();
      for (const auto& issue : record->issues) {
        if (shortcut_start_up)
          log.warn("Failed to parse settings: {}: {}", issue.field, issue.error);
        log.error("Unreadable setting {} ({}) replaced by its default", issue.field, issue.error);
      }
      if (backup) {
        log.error("Kept the store file as it was as '{}'", backup->string());
      } else {
        log.error("Could not keep the store file as it was ({})", backup.error());
      }
      store_->set(kSettingsKey, settings_to_json_value(settings));
    }
  } else {
    if (shortcut_start_up) log.warn("Failed to parse settings: {}", record.error());
    // Keep what was stored before the defaults replace it.
    if (auto backup = store_->backup_file(); backup) {
      log.error(
          "Unreadable settings record ({}); kept the store file as '{}' and continued "
          "with the defaults",
          record.error(), backup->string());
    } else {
      log.error(
          "Unreadable settings record ({}); could not keep the store file ({}); continued "
          "with the defaults",
          record.error(), backup.error());
    }
    settings = default_settings();
    store_->set(kSettingsKey, settings_to_json_value(settings));
  }

  if (parsed && shortcut_start_up) {
    const auto configured =
        std::count_if(settings.post_process_api_keys.begin(), settings.post_process_api_keys.end(),
                      [](const auto& entry) { return !entry.second.empty(); });
    log.debug("Found existing settings (keys configured: {})", configured);
    bool added = false;
    // Only absent ids are added, so a shortcut the user changed keeps its keys. Ordinary reads
    // skip this step, and so does a record just built from the defaults, which already holds these
    // ids.
    for (auto& [id, binding] : default_bindings()) {
      if (settings.bindings.contains(id)) continue;
      log.debug("Adding missing binding: {}", id);
      settings.bindings.emplace(id, binding);
      added = true;
    }
    if (added) {
      log.debug("Settings updated with new bindings");
      store_->set(kSettingsKey, settings_to_json_value(settings));
    }
  }

  // Runs on ordinary reads too. A fresh default record already satisfies it, so no second write
  // follows.
  if (ensure_post_process_provider_defaults(settings)) {
    store_->set(kSettingsKey, settings_to_json_value(settings));
  }
  return settings;
}

void SettingsAccess::write_settings(AppSettings settings) {
  std::lock_guard lock(mutex_);
  // The stored record (keys in their stored form), for keys this record cannot replace.
  std::optional<AppSettings> stored;
  // Reads the store directly rather than through stored_record, so looking up an old key neither
  // repairs nor creates a record. The returned pointer refers to the optional outside the lambda,
  // which has to outlive the store_record call. After a null answer, a key that cannot be
  // protected is stored empty.
  store_record(std::move(settings), [&]() -> const AppSettings* {
    auto value = store_->get(kSettingsKey);
    if (!value) return nullptr;
    auto read = read_settings_leniently(std::move(*value));
    if (!read) return nullptr;
    stored = std::move(read->settings);
    return &*stored;
  });
}

}  // namespace velmo_app_lib::settings
