// Shared pieces of the settings tests: a temporary store, a reversible protection, fakes of the
// shortcut back ends, tray, overlay and events, and environment guards.
#pragma once

#include "platform/secret_protection.h"
#include "settings/settings_store.h"
#include "shortcut/settings_commands.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velmo_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Sets (or unsets, with nullopt) an environment variable for one scope.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Fixes the user's UI language for one scope.
class UiLanguage {
 public:
  explicit UiLanguage(std::optional<std::string> lc_all)
      : language_("LANGUAGE", std::nullopt),
        all_("LC_ALL", std::move(lc_all)),
        messages_("LC_MESSAGES", std::nullopt),
        lang_("LANG", std::nullopt) {}

 private:
  EnvGuard language_, all_, messages_, lang_;
};

// A reversible stand-in for the keyring-backed protection: the hex of "sealed:" + the text.
class FakeProtection : public velmo_app_lib::platform::SecretProtection {
 public:
  std::expected<std::string, std::string> protect_secret(std::string_view plain) override {
    ++protect_calls;
    if (fail_protect) return std::unexpected(std::string("CryptProtectData failed: test"));
    return velmo_app_lib::platform::to_hex("sealed:" + std::string(plain));
  }
  std::expected<std::string, std::string> decrypt_secret(std::string_view hex) override {
    ++decrypt_calls;
    auto bytes = velmo_app_lib::platform::from_hex(hex);
    if (!bytes) return std::unexpected("Invalid hex: " + bytes.error());
    if (!bytes->starts_with("sealed:")) {
      return std::unexpected(std::string("CryptUnprotectData failed: test"));
    }
    return bytes->substr(7);
  }
  bool fail_protect = false;
  int protect_calls = 0;
  std::atomic<int> decrypt_calls{0};
};

// The names of the dated backups of a store file in `dir`.
inline std::vector<std::string> backups(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().find(".unreadable-") != std::string::npos) {
      names.push_back(entry.path().filename().string());
    }
  }
  return names;
}

// A settings access over a store file in a temporary folder.
struct SettingsEnv {
  TempDir dir;
  std::shared_ptr<FakeProtection> protection = std::make_shared<FakeProtection>();
  fs::path file = dir.path() / "settings_store.json";
  std::shared_ptr<velmo_app_lib::settings::SettingsAccess> access =
      *velmo_app_lib::settings::SettingsAccess::open(file, protection);

  // The stored "settings" value as the store holds it.
  nlohmann::json stored() { return access->store().get("settings").value_or(nullptr); }
  void put(nlohmann::json value) { access->store().set("settings", std::move(value)); }
};

}  // namespace velmo_test
