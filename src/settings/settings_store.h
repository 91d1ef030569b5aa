// Settings access: the record kept under the key "settings" of "settings_store.json". Nothing is
// cached: every reader gets a fresh copy, every writer hands back a whole record.
#pragma once

#include "desktop/store/store.h"
#include "platform/secret_protection.h"
#include "settings/settings.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

namespace velmo_app_lib::settings {

inline constexpr const char* kSettingsStoreFile = "settings_store.json";
inline constexpr const char* kSettingsKey = "settings";

// app_data_dir() / "settings_store.json".
std::expected<std::filesystem::path, std::string> settings_store_path();

// Adds missing default providers (and their empty key and model entries) and aligns
// supports_structured_output of the default ones; true when anything changed.
bool ensure_post_process_provider_defaults(AppSettings& settings);

class SettingsAccess {
 public:
  // Opens the store of `store_file`; fails with "Failed to initialize store: {}".
  static std::expected<std::shared_ptr<SettingsAccess>, std::string> open(
      const std::filesystem::path& store_file,
      std::shared_ptr<platform::SecretProtection> protection);

  SettingsAccess(std::shared_ptr<desktop::store::Store> store,
                 std::shared_ptr<platform::SecretProtection> protection);
  virtual ~SettingsAccess() = default;

  // The record with plain-text keys. An absent record is replaced by the defaults; an
  // unreadable one too, after the store file has been kept as a dated backup and an error
  // logged. A record with single unreadable values keeps everything else: those values take
  // their defaults, each is logged with the reader's text, the file is backed up and the
  // repaired record stored. Default providers are merged in (and written back when that changed
  // anything).
  virtual AppSettings get_settings();
  // As get_settings, for the shortcut start-up: logs what it finds and adds missing default
  // bindings (written back when any was added).
  virtual AppSettings load_or_create_app_settings();
  // As get_settings without the API keys: every key is left empty (gemini_api_key absent), so
  // nothing is decrypted. Such a record is for reading only; changes go through update.
  virtual AppSettings get_settings_without_secrets();
  // Stores the whole record; its keys are protected in the stored copy only. Prefer update: a
  // whole record written back undoes the changes made since it was read.
  virtual void write_settings(AppSettings settings);

  // Reads the stored record, applies `change` and writes it back, all under one lock, so two
  // changes never lose one. The record handed to `change` holds the API keys in their stored
  // (protected) form; a key set in plain text is protected on the way back.
  void update(const std::function<void(AppSettings&)>& change);
  // As update, for a change that may refuse: `change` returns a std::expected; the record is
  // written back only when it holds a value. Returns what `change` returned.
  template <class Change>
  std::invoke_result_t<Change&, AppSettings&> try_update(Change&& change) {
    std::lock_guard lock(mutex_);
    AppSettings settings = stored_record(false);
    const AppSettings before = settings;
    auto result = change(settings);
    if (result) store_record(std::move(settings), [&] { return &before; });
    return result;
  }

  // The stored form of an API key ("" stays ""), for a change to set; the error ("The API key
  // was not saved: {}") when it cannot be protected now, so that no key is dropped silently.
  std::expected<std::string, std::string> protect_key(std::string_view plain);

  desktop::store::Store& store() { return *store_; }

 private:
  // The stored record with its keys as stored; repairs and default providers are written back.
  AppSettings stored_record(bool shortcut_start_up);
  // Protects the keys (`stored` gives the record whose keys this one may keep) and stores it.
  void store_record(AppSettings settings, const std::function<const AppSettings*()>& stored);
  AppSettings read(bool shortcut_start_up);

  // Held for every read and write of the record; recursive so a change may read.
  std::recursive_mutex mutex_;

  std::shared_ptr<desktop::store::Store> store_;
  std::shared_ptr<platform::SecretProtection> protection_;
};

// The settings of this user: the store file of settings_store_path(), keys protected by
// platform::default_secret_protection(). Fails with "Failed to initialize store: {}".
std::expected<std::shared_ptr<SettingsAccess>, std::string> open_default_settings_access();

}  // namespace velmo_app_lib::settings
