#include "platform/secret_protection.h"

#include "desktop/files/atomic_file.h"
#include "desktop/log/log.h"
#include "platform/known_folders.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace velmo_app_lib::platform {
namespace {

constexpr const char* kTarget = "velmo_app_lib::platform::secret_protection";
constexpr const char* kPurpose = "settings-secrets";

const SecretSchema* master_key_schema() {
  static const SecretSchema schema = {
      "com.tarvikstudios.velmo.MasterKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

// Cancels a GCancellable when a deadline passes, unless finished first.
class CancelAtDeadline {
 public:
  explicit CancelAtDeadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this, timeout] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, timeout, [this] { return done_; })) {
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~CancelAtDeadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

std::optional<MasterKey> key_from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto bytes = from_hex(hex);
  if (!bytes) return std::nullopt;
  MasterKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string key_to_hex(const MasterKey& key) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// Reads a key file; none when it does not exist.
std::expected<std::optional<MasterKey>, std::string> read_key_file(
    const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<MasterKey>();
    return std::unexpected(fmt::format("cannot open '{}': {}", file.string(), errno_text(errno)));
  }
  char buffer[128];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  ::close(fd);
  if (n < 0) return std::unexpected(fmt::format("cannot read '{}'", file.string()));
  std::string_view text(buffer, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  auto key = key_from_hex(text);
  if (!key) return std::unexpected(fmt::format("'{}' does not hold a key", file.string()));
  return key;
}

// Creates the key file with mode 0600; fails when it already exists, so two processes never
// replace each other's key.
std::expected<void, std::string> write_key_file(const std::filesystem::path& file,
                                                const MasterKey& key) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec)
    return std::unexpected(
        fmt::format("cannot create '{}': {}", file.parent_path().string(), ec.message()));
  std::string text = key_to_hex(key) + "\n";
  auto written = desktop::files::write_file_atomically(file, text,
                                                       {.new_file_mode = 0600, .no_replace = true});
  sodium_memzero(text.data(), text.size());
  return written;
}

std::expected<MasterKey, std::string> key_file_key(const std::filesystem::path& file) {
  auto existing = read_key_file(file);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return **existing;
  MasterKey key{};
  randombytes_buf(key.data(), key.size());
  if (auto written = write_key_file(file, key); !written) {
    // Another process may have created it in between.
    auto again = read_key_file(file);
    if (again && *again) return **again;
    return std::unexpected(written.error());
  }
  return key;
}

void warn_no_keyring_once(const std::filesystem::path& file, const std::string& cause) {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    desktop::log::get(kTarget).warn(
        "No keyring available ({}); the key that protects stored API keys is kept in '{}'", cause,
        file.string());
  }
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

// ---- hexadecimal and UTF-8 ----

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0x0f];
  }
  return hex;
}

std::expected<std::string, std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      const std::size_t at = hi < 0 ? i : i + 1;
      return std::unexpected(fmt::format("Invalid character {:?} at position {}", hex[at], at));
    }
    bytes += static_cast<char>(hi << 4 | lo);
  }
  return bytes;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= n) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3f);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// ---- secretbox ----

struct SodiumSecretProtection::State {
  MasterKeySource source;
  std::mutex mutex;
  std::optional<MasterKey> key;
};

SodiumSecretProtection::SodiumSecretProtection(MasterKeySource source)
    : state_(std::make_unique<State>()) {
  state_->source = std::move(source);
}

SodiumSecretProtection::~SodiumSecretProtection() {
  if (state_ && state_->key) sodium_memzero(state_->key->data(), state_->key->size());
}

std::expected<const MasterKey*, std::string> SodiumSecretProtection::key() {
  std::lock_guard lock(state_->mutex);
  if (!state_->key) {
    auto key = state_->source();
    if (!key) return std::unexpected(fmt::format("master key unavailable: {}", key.error()));
    state_->key = *key;
  }
  return &*state_->key;
}

std::expected<std::string, std::string> SodiumSecretProtection::protect_secret(
    std::string_view plain) {
  if (!sodium_ready()) return std::unexpected(std::string("CryptProtectData failed: no libsodium"));
  auto k = key();
  if (!k) return std::unexpected(fmt::format("CryptProtectData failed: {}", k.error()));
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  if (crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                            reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                            nonce, (*k)->data()) != 0) {
    return std::unexpected(std::string("CryptProtectData failed: encryption failed"));
  }
  return to_hex(out);
}

std::expected<std::string, std::string> SodiumSecretProtection::decrypt_secret(
    std::string_view hex) {
  auto bytes = from_hex(hex);
  if (!bytes) return std::unexpected(fmt::format("Invalid hex: {}", bytes.error()));
  if (!sodium_ready()) {
    return std::unexpected(std::string("CryptUnprotectData failed: no libsodium"));
  }
  constexpr std::size_t overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  if (bytes->size() < overhead) {
    return std::unexpected(std::string("CryptUnprotectData failed: the data is too short"));
  }
  auto k = key();
  if (!k) return std::unexpected(fmt::format("CryptUnprotectData failed: {}", k.error()));
  const auto* nonce = reinterpret_cast<const unsigned char*>(bytes->data());
  std::string plain(bytes->size() - overhead, '\0');
  if (crypto_secretbox_open_easy(
          reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
          bytes->size() - crypto_secretbox_NONCEBYTES, nonce, (*k)->data()) != 0) {
    return std::unexpected(
        std::string("CryptUnprotectData failed: the data was not protected with this user's key"));
  }
  if (!is_valid_utf8(plain)) {
    sodium_memzero(plain.data(), plain.size());
    return std::unexpected(std::string("Invalid UTF-8: the protected bytes are not UTF-8 text"));
  }
  return plain;
}

// ---- keyring ----

LibsecretKeyring::LibsecretKeyring(std::chrono::milliseconds timeout) : timeout_(timeout) {}

Keyring::Lookup LibsecretKeyring::lookup() {
  CancelAtDeadline deadline(timeout_);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(master_key_schema(), deadline.get(), &error,
                                              "purpose", kPurpose, nullptr);
  if (error != nullptr) return {Status::Unavailable, {}, take_error(error)};
  if (secret == nullptr) return {Status::NotFound, {}, {}};
  Lookup found{Status::Found, secret, {}};
  secret_password_free(secret);
  return found;
}

std::expected<void, std::string> LibsecretKeyring::store(const std::string& secret) {
  CancelAtDeadline deadline(timeout_);
  GError* error = nullptr;
  const gboolean ok = secret_password_store_sync(
      master_key_schema(), SECRET_COLLECTION_DEFAULT, "Velmo settings protection key",
      secret.c_str(), deadline.get(), &error, "purpose", kPurpose, nullptr);
  if (!ok || error != nullptr) return std::unexpected(take_error(error));
  return {};
}

std::expected<void, std::string> LibsecretKeyring::clear() {
  CancelAtDeadline deadline(timeout_);
  GError* error = nullptr;
  secret_password_clear_sync(master_key_schema(), deadline.get(), &error, "purpose", kPurpose,
                             nullptr);
  if (error != nullptr) return std::unexpected(take_error(error));
  return {};
}

std::expected<MasterKey, std::string> resolve_master_key(Keyring& keyring,
                                                         const std::filesystem::path& key_file) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not be initialised"));
  auto lookup = keyring.lookup();
  if (lookup.status == Keyring::Status::Found) {
    auto key = key_from_hex(lookup.secret);
    sodium_memzero(lookup.secret.data(), lookup.secret.size());
    if (key) return *key;
    return std::unexpected(std::string("the keyring holds a damaged key"));
  }
  if (lookup.status == Keyring::Status::NotFound) {
    auto existing = read_key_file(key_file);
    MasterKey key{};
    if (existing && *existing) {
      key = **existing;
    } else {
      randombytes_buf(key.data(), key.size());
    }
    if (auto stored = keyring.store(key_to_hex(key)); stored)
      return key;
    else
      lookup.error = stored.error();
  }
  warn_no_keyring_once(key_file, lookup.error);
  return key_file_key(key_file);
}

std::expected<std::filesystem::path, std::string> default_key_file() {
  auto dir = app_local_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "settings-secret.key";
}

std::shared_ptr<SecretProtection> default_secret_protection() {
  static std::shared_ptr<SecretProtection> instance =
      std::make_shared<SodiumSecretProtection>([]() -> std::expected<MasterKey, std::string> {
        auto file = default_key_file();
        if (!file) return std::unexpected(file.error());
        LibsecretKeyring keyring;
        return resolve_master_key(keyring, *file);
      });
  return instance;
}

}  // namespace velmo_app_lib::platform
