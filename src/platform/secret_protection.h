// Protection of stored secrets (API keys): a libsodium secretbox under a per-user 32-byte master
// key. The master key lives in the user's keyring (Secret Service, through libsecret); where the
// session has no keyring at all, in a key file of mode 0600 under the machine-local state folder.
// A keyring that is there but slow or locked leaves the secrets protected and unavailable.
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
// Gives the master key; called until it first succeeds (a failure is retried after a pause).
using MasterKeySource = std::function<std::expected<MasterKey, std::string>()>;

class SodiumSecretProtection final : public SecretProtection {
 public:
  struct Options {
    // Whether the calling thread may wait for the master key. A thread that may not (the main
    // thread) never runs the source: it starts it on a thread of its own and, until the key is
    // there, gets "the keyring has not answered yet".
    std::function<bool()> may_wait = [] { return true; };
    // After a failed source call, calls within this time get its error without trying again.
    std::chrono::milliseconds retry_pause{std::chrono::seconds(30)};
  };
  explicit SodiumSecretProtection(MasterKeySource source) : SodiumSecretProtection(source, {}) {}
  SodiumSecretProtection(MasterKeySource source, Options options);
  ~SodiumSecretProtection() override;

  std::expected<std::string, std::string> protect_secret(std::string_view plain) override;
  std::expected<std::string, std::string> decrypt_secret(std::string_view hex) override;

  // Starts looking the master key up on a thread of its own, unless it is known or being
  // looked up already.
  void prepare();

 private:
  std::expected<const MasterKey*, std::string> key();

  struct State;
  std::unique_ptr<State> state_;
};

// The user's keyring as the master key's home.
class Keyring {
 public:
  enum class Status {
    Found,
    NotFound,
    Absent,       // the session has no keyring at all (no bus, no secret service)
    Unavailable,  // there is one, but it did not answer in time, stays locked or failed
    Refused,      // (store only) it answered and would not keep the secret
  };
  struct Lookup {
    Status status = Status::Unavailable;
    std::string secret;  // when found
    std::string error;   // otherwise
  };
  struct Failure {
    Status status = Status::Unavailable;
    std::string error;
  };
  virtual ~Keyring() = default;
  virtual Lookup lookup() = 0;
  virtual std::expected<void, Failure> store(const std::string& secret) = 0;
};

// The Secret Service through libsecret; every call gives up after `timeout`. A service that owns
// the bus name but does not answer in time is unavailable, not absent. The item is the one whose
// "purpose" attribute is `purpose` (tests use items of their own).
class LibsecretKeyring final : public Keyring {
 public:
  explicit LibsecretKeyring(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                            std::string purpose = "settings-secrets");
  Lookup lookup() override;
  std::expected<void, Failure> store(const std::string& secret) override;

  // Removes the stored master key (tests).
  std::expected<void, std::string> clear();

 private:
  std::chrono::milliseconds timeout_;
  std::string purpose_;
};

// Where the master key is found: the keyring first. A keyring without one gets the key of
// `key_file` (so keys protected without a keyring stay readable; the file is removed once the
// keyring holds its key) or a new one. Only when the session has no keyring at all, or the
// keyring answered that it will not keep a key, is the key file used (created with mode 0600; a
// warning is logged once per process). A keyring that is slow, locked or failing gives an error:
// no other key is made in its place.
std::expected<MasterKey, std::string> resolve_master_key(Keyring& keyring,
                                                         const std::filesystem::path& key_file);

// The key file of this user: app_local_data_dir() / "settings-secret.key".
std::expected<std::filesystem::path, std::string> default_key_file();

// The process's protection: libsecret keyring with the default key file as fallback. The first
// call starts the key's look-up in the background; `may_wait` (taken from the first call) tells
// the threads that may wait for it.
std::shared_ptr<SecretProtection> default_secret_protection(std::function<bool()> may_wait = [] {
  return true;
});

std::string to_hex(std::string_view bytes);
// Accepts upper- and lower-case digits.
std::expected<std::string, std::string> from_hex(std::string_view hex);
bool is_valid_utf8(std::string_view bytes);

}  // namespace velmo_app_lib::platform
