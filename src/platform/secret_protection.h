// Protection of stored secrets (API keys): a libsodium secretbox under a per-user 32-byte master
// key. The master key lives in the user's keyring (Secret Service, through libsecret); where no
// keyring answers, in a key file of mode 0600 under the machine-local state folder.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmo_app_lib::platform {

class SecretProtection {
 public:
  virtual ~SecretProtection() = default;
  // The protected bytes of `plain` as lower-case hexadecimal, or
  // "CryptProtectData failed: {}".
  virtual std::expected<std::string, std::string> protect_secret(std::string_view plain) = 0;
  // The plain text of hexadecimal protected bytes (either letter case), or "Invalid hex: {}",
  // "CryptUnprotectData failed: {}", "Invalid UTF-8: {}".
  virtual std::expected<std::string, std::string> decrypt_secret(std::string_view hex) = 0;
};

using MasterKey = std::array<unsigned char, 32>;
// Gives the master key; called at most until it first succeeds.
using MasterKeySource = std::function<std::expected<MasterKey, std::string>()>;

class SodiumSecretProtection final : public SecretProtection {
 public:
  explicit SodiumSecretProtection(MasterKeySource source);
  ~SodiumSecretProtection() override;

  std::expected<std::string, std::string> protect_secret(std::string_view plain) override;
  std::expected<std::string, std::string> decrypt_secret(std::string_view hex) override;

 private:
  std::expected<const MasterKey*, std::string> key();

  struct State;
  std::unique_ptr<State> state_;
};

// The user's keyring as the master key's home.
class Keyring {
 public:
  enum class Status { Found, NotFound, Unavailable };
  struct Lookup {
    Status status = Status::Unavailable;
    std::string secret;  // when found
    std::string error;   // when unavailable
  };
  virtual ~Keyring() = default;
  virtual Lookup lookup() = 0;
  virtual std::expected<void, std::string> store(const std::string& secret) = 0;
};

// The Secret Service through libsecret; every call gives up after `timeout` (a service that
// owns the bus name but never answers counts as no keyring).
class LibsecretKeyring final : public Keyring {
 public:
  explicit LibsecretKeyring(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  Lookup lookup() override;
  std::expected<void, std::string> store(const std::string& secret) override;

  // Removes the stored master key (tests).
  std::expected<void, std::string> clear();

 private:
  std::chrono::milliseconds timeout_;
};

// Where the master key is found: the keyring first; a key already in `key_file` is moved into a
// keyring that lacks one (so keys protected without a keyring stay readable); without a keyring
// the key file is used (created with mode 0600) and a warning is logged once per process.
std::expected<MasterKey, std::string> resolve_master_key(Keyring& keyring,
                                                         const std::filesystem::path& key_file);

// The key file of this user: app_local_data_dir() / "settings-secret.key".
std::expected<std::filesystem::path, std::string> default_key_file();

// The process's protection: libsecret keyring with the default key file as fallback.
std::shared_ptr<SecretProtection> default_secret_protection();

std::string to_hex(std::string_view bytes);
// Accepts upper- and lower-case digits.
std::expected<std::string, std::string> from_hex(std::string_view hex);
bool is_valid_utf8(std::string_view bytes);

}  // namespace velmo_app_lib::platform
