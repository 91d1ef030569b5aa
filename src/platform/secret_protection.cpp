/*
 * Encrypts and decrypts text with a libsodium secretbox under one 32-byte master key, and finds or
 * creates that key. Both directions ask key(), which returns the cached key or obtains it through
 * the source: on the calling thread if that may wait, else on a background thread. The default
 * source is resolve_master_key(), which tries the keyring first and turns to a key file only when
 * there is no keyring or it refuses to keep a key. State's mutex guards the cached key, last error
 * and running flag, and is released while the source runs.
 */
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

#include <pthread.h>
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
constinit desktop::log::Target logger{kTarget};

// Libsecret matches items by the schema name as well as by "purpose", so changing either would
// leave keys that are already stored unfound. The null entry ends the attribute list.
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
  // The thread starts in the body, after the mutex, condition variable and flag it uses have been
  // constructed.
  explicit CancelAtDeadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this, timeout] {
      pthread_setname_np(pthread_self(), "secret-deadline");
      std::unique_lock lock(mutex_);
      // The predicate covers spurious wake-ups and a destructor that set `done_` before this wait
      // began; false means that the time ran out first.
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
    // The join comes before the unref because the thread may still be cancelling the object.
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

// Takes ownership of `error` and frees it, so callers must not touch it afterwards. Null, or an
// error without a message, gives "unknown".
std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

std::optional<MasterKey> key_from_hex(std::string_view hex) {
  // Two digits for each of the 32 bytes; the exact length also keeps the copy below within `key`.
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
  // O_NOFOLLOW makes a symbolic link in the file's place an error. Only ENOENT counts as "no key
  // yet"; other failures must not look like that, or the caller would go on to create a new key.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<MasterKey>();
    return std::unexpected(fmt::format("cannot open '{}': {}", file.string(), errno_text(errno)));
  }
  char buffer[128];
  // A key file holds 64 digits and a newline, 65 bytes, so the buffer leaves room to notice extra
  // text, which key_from_hex() then refuses by its length.
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  struct stat st {};
  // Takes away access for group and others: mode 0644 & 077 is 044, not zero, so the file becomes
  // 0600.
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
  // With no_replace, an existing file makes this fail, which key_file_key() relies on to detect
  // that another process was faster.
  auto written = desktop::files::write_file_atomically(file, text,
                                                       {.new_file_mode = 0600, .no_replace = true});
  sodium_memzero(text.data(), text.size());
  return written;
}

// Returns the key in the file, or makes a random one and writes it. A damaged or unreadable file
// is an error and is never overwritten, since values may depend on the key it held.
std::expected<MasterKey, std::string> key_file_key(const std::filesystem::path& file) {
  auto existing = read_key_file(file);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return **existing;
  MasterKey key{};
  randombytes_buf(key.data(), key.size());
  if (auto written = write_key_file(file, key); !written) {
    // Another process may have created it in between.
    auto again = read_key_file(file);
    // The file's key wins over the one generated here, so both processes end up using the same
    // key. If there is still no readable key, the write error is the one reported.
    if (again && *again) return **again;
    return std::unexpected(written.error());
  }
  return key;
}

void warn_no_keyring_once(const std::filesystem::path& file, const std::string& cause) {
  static std::atomic<bool> warned{false};
  // exchange() lets exactly one thread see false, so the warning appears once per process even
  // when look-ups run at the same time.
  if (!warned.exchange(true)) {
    logger().warn(
        "No keyring available ({}); the key that protects stored API keys is kept in '{}'", cause,
        file.string());
  }
}

bool sodium_ready() {
  // sodium_init() returns 0 the first time, 1 when already initialised and -1 on failure. The
  // static keeps the first answer, so a failure is not retried.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

// ---- hexadecimal and UTF-8 ----

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would shift to a negative index into kDigits. Byte 0xAF
  // gives 10 and 15, hence "af".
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
      // Names the first bad digit of the pair: for "1g" the high digit is fine, so position 1 is
      // reported.
      const std::size_t at = hi < 0 ? i : i + 1;
      return std::unexpected(fmt::format("Invalid character {:?} at position {}", hex[at], at));
    }
    // For "4f" this is 4 << 4 | 15 = 79, the letter 'O'.
    bytes += static_cast<char>(hi << 4 | lo);
  }
  return bytes;
}

// Strict check that walks one sequence at a time: the lead byte gives the number of continuation
// bytes, and the decoded code point is then tested for range. Lead bytes 0xC0 and 0xC1 are refused
// at once, as they could only start overlong forms. Empty input is valid.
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
    // The last continuation byte would be at i + extra, so a sequence cut off by the end of the
    // text is refused before anything is read past it.
    if (i + extra >= n) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3f);
    }
    // Refuses overlong forms, values above U+10FFFF and surrogates. ED A0 80, for example, decodes
    // to 0xD, then 0x360, then 0xD800, which is a surrogate.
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
  Options options;
  std::mutex mutex;
  std::condition_variable changed;
  // Set at most once and never replaced, which is why key() can hand out a pointer that outlives
  // the lock.
  std::optional<MasterKey> key;
  // True while one thread runs the source or is about to; others wait for it or report that the
  // answer is pending, so the source never runs twice at once.
  bool resolving = false;
  std::string last_error;
  // The default value lies in the past, so the first look-up is not held back.
  std::chrono::steady_clock::time_point retry_after{};
  std::thread background;

  // Runs the source with `lock` released; stores its result.
  void resolve(std::unique_lock<std::mutex>& lock) {
    resolving = true;
    // The source can take seconds. With the mutex free, threads that may not wait get their answer
    // at once instead of blocking here.
    lock.unlock();
    auto found = source();
    lock.lock();
    resolving = false;
    if (found) {
      key = *found;
      sodium_memzero(found->data(), found->size());
    } else {
      // Logs only when the cause changes, so a keyring that keeps failing in the same way does not
      // repeat the warning on every retry.
      if (found.error() != last_error) {
        logger().warn(
            "The key that protects stored API keys is unavailable ({}); they stay protected and "
            "cannot be used until it is found",
            found.error());
      }
      last_error = found.error();
      retry_after = std::chrono::steady_clock::now() + options.retry_pause;
    }
    // Sent after failure too: waiters in key() wait for `resolving` to clear and then check
    // whether a key is there.
    changed.notify_all();
  }

  // Starts a look-up on the background thread (called with the lock held).
  void start_background() {
    if (key || resolving || std::chrono::steady_clock::now() < retry_after) return;
    // Cannot deadlock although the lock is held: the earlier thread keeps the mutex from clearing
    // `resolving` until its last use of it, so it needs the mutex no more. Assigning to a joinable
    // std::thread would terminate the program.
    if (background.joinable()) background.join();  // a finished earlier look-up
    // Set before the thread runs, so a caller that takes the mutex first already sees a look-up in
    // progress and does not start a second one.
    resolving = true;
    background = std::thread([this] {
      pthread_setname_np(pthread_self(), "secret-key");
      std::unique_lock lock(mutex);
      resolve(lock);
    });
  }
};

SodiumSecretProtection::SodiumSecretProtection(MasterKeySource source, Options options)
    : state_(std::make_unique<State>()) {
  state_->source = std::move(source);
  state_->options = std::move(options);
}

SodiumSecretProtection::~SodiumSecretProtection() {
  // The thread is moved out under the lock but joined without it, because it needs the mutex to
  // store its result. Destruction can therefore last as long as a running source call. The key is
  // wiped only after the join, when nothing can set it any more.
  std::thread background;
  {
    std::lock_guard lock(state_->mutex);
    background = std::move(state_->background);
  }
  if (background.joinable()) background.join();
  if (state_->key) sodium_memzero(state_->key->data(), state_->key->size());
}

void SodiumSecretProtection::prepare() {
  std::lock_guard lock(state_->mutex);
  state_->start_background();
}

// The pointer refers into `state_` and stays valid as long as this object lives.
std::expected<const MasterKey*, std::string> SodiumSecretProtection::key() {
  auto& st = *state_;
  std::unique_lock lock(st.mutex);
  if (st.key) return &*st.key;
  // may_wait() is called with the mutex held, so it must not call back into this object.
  if (!st.options.may_wait()) {
    st.start_background();
    // Start_background() does nothing during the retry pause. `resolving` then stays false and the
    // last error is returned instead.
    if (st.resolving) return std::unexpected(std::string("the keyring has not answered yet"));
    return std::unexpected(st.last_error);
  }
  if (st.resolving) {
    // Shares the result of the look-up already running, its error included, rather than starting
    // another straight after it.
    st.changed.wait(lock, [&] { return !st.resolving; });
    if (st.key) return &*st.key;
    return std::unexpected(st.last_error);
  }
  if (std::chrono::steady_clock::now() < st.retry_after) return std::unexpected(st.last_error);
  st.resolve(lock);
  if (st.key) return &*st.key;
  return std::unexpected(st.last_error);
}

// The result is the nonce, then the authentication tag, then the ciphertext, all in hexadecimal.
// With a 24-byte nonce and a 16-byte tag, 5 bytes of text become 45 bytes, or 90 digits.
std::expected<std::string, std::string> SodiumSecretProtection::protect_secret(
    std::string_view plain) {
  if (!sodium_ready()) return std::unexpected(std::string("CryptProtectData failed: no libsodium"));
  auto k = key();
  if (!k) {
    return std::unexpected(
        fmt::format("CryptProtectData failed: master key unavailable: {}", k.error()));
  }
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // A secretbox nonce must not repeat under the same key. A random one for each call also makes
  // equal texts give different results.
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
  // Must come before the subtraction below, which would wrap around for shorter input. Exactly
  // `overhead` bytes is allowed: that is an encrypted empty text. Malformed data is also turned
  // away before it can start a key look-up.
  if (bytes->size() < overhead) {
    return std::unexpected(std::string("CryptUnprotectData failed: the data is too short"));
  }
  auto k = key();
  if (!k) {
    return std::unexpected(
        fmt::format("CryptUnprotectData failed: master key unavailable: {}", k.error()));
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(bytes->data());
  std::string plain(bytes->size() - overhead, '\0');
  // Checks the tag before giving out any text, so another key and altered data both end here and
  // cannot be told apart.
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

namespace {

// True only for D-Bus errors saying that no secret service is running or can be started. Anything
// else counts as a keyring that exists but failed, which keeps resolve_master_key() from using the
// key file. `error` must not be null.
bool is_absent_service_error(const GError* error) {
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

// What a failed call says about the keyring; takes the error.
Keyring::Failure classify(GError* error, std::chrono::milliseconds timeout) {
  Keyring::Failure failure;
  // Only CancelAtDeadline cancels these calls, so a cancelled call means the time ran out; 5000 ms
  // reads as "5 s". LibsecretKeyring::store() looks for "did not answer" in this text, so the two
  // must change together.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    failure = {Keyring::Status::Unavailable,
               fmt::format("the keyring did not answer within {:g} s",
                           static_cast<double>(timeout.count()) / 1000.0)};
    g_error_free(error);
  } else if (is_absent_service_error(error)) {
    failure = {Keyring::Status::Absent, take_error(error)};
  } else {
    failure = {Keyring::Status::Unavailable, take_error(error)};
  }
  return failure;
}

// None when the session bus can be reached; else why not (cancelled counts as slow).
std::optional<Keyring::Failure> session_bus_missing(GCancellable* cancellable,
                                                    std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
  if (bus != nullptr) {
    g_object_unref(bus);
    return std::nullopt;
  }
  // A bus that was merely slow must not pass for an absent one, as that would lead to the key
  // file.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return classify(error, timeout);
  return Keyring::Failure{Keyring::Status::Absent, "no session bus: " + take_error(error)};
}

}  // namespace

LibsecretKeyring::LibsecretKeyring(std::chrono::milliseconds timeout, std::string purpose)
    : timeout_(timeout), purpose_(std::move(purpose)) {}

// Searches first and reads second, because a read that returns nothing cannot tell a missing item
// from a locked one. The bus check, search and read share a single deadline.
Keyring::Lookup LibsecretKeyring::lookup() {
  CancelAtDeadline deadline(timeout_);
  if (auto missing = session_bus_missing(deadline.get(), timeout_)) {
    return {missing->status, {}, missing->error};
  }
  // The search sees locked items too (without unlocking them), so "not found" is reliable.
  GError* error = nullptr;
  GList* items = secret_password_search_sync(master_key_schema(), SECRET_SEARCH_ALL, deadline.get(),
                                             &error, "purpose", purpose_.c_str(), nullptr);
  if (error != nullptr) {
    auto failure = classify(error, timeout_);
    return {failure.status, {}, failure.error};
  }
  const bool any = items != nullptr;
  g_list_free_full(items, g_object_unref);
  if (!any) return {Status::NotFound, {}, {}};
  // Reading it may need an unlock prompt, answered within the same time limit.
  gchar* secret = secret_password_lookup_sync(master_key_schema(), deadline.get(), &error,
                                              "purpose", purpose_.c_str(), nullptr);
  if (error != nullptr) {
    auto failure = classify(error, timeout_);
    return {failure.status, {}, failure.error};
  }
  // The search has just seen an item, so this is not NotFound; reporting it as such would make
  // resolve_master_key() store a new key over the one in use.
  if (secret == nullptr) return {Status::Unavailable, {}, "the keyring is locked"};
  // Copies the text before libsecret frees its own buffer. The caller wipes the copy.
  Lookup found{Status::Found, secret, {}};
  secret_password_free(secret);
  return found;
}

// The status decides what resolve_master_key() does next: Absent and Refused let it use a key
// file, while Unavailable stops it with an error.
std::expected<void, Keyring::Failure> LibsecretKeyring::store(const std::string& secret) {
  CancelAtDeadline deadline(timeout_);
  if (auto missing = session_bus_missing(deadline.get(), timeout_)) {
    return std::unexpected(std::move(*missing));
  }
  GError* error = nullptr;
  const gboolean ok = secret_password_store_sync(
      master_key_schema(), SECRET_COLLECTION_DEFAULT, "Velmo settings protection key",
      secret.c_str(), deadline.get(), &error, "purpose", purpose_.c_str(), nullptr);
  if (error != nullptr) {
    auto failure = classify(error, timeout_);
    // An answer that refuses (a locked or missing collection) is not a slow keyring.
    if (failure.status == Status::Unavailable &&
        failure.error.find("did not answer") == std::string::npos) {
      failure.status = Status::Refused;
    }
    return std::unexpected(std::move(failure));
  }
  if (!ok) return std::unexpected(Failure{Status::Refused, "the keyring did not keep the key"});
  return {};
}

std::expected<void, std::string> LibsecretKeyring::clear() {
  CancelAtDeadline deadline(timeout_);
  GError* error = nullptr;
  // The return value is ignored because false without an error only means that there was nothing
  // to remove.
  secret_password_clear_sync(master_key_schema(), deadline.get(), &error, "purpose",
                             purpose_.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(take_error(error));
  return {};
}

namespace {

// Removes the key file once the keyring is seen to hold the same key.
void remove_moved_key_file(Keyring& keyring, const std::filesystem::path& key_file,
                           const MasterKey& key) {
  // Reads the key back instead of relying on the store call, since the file may be the only other
  // copy. On a failed look-up or a different key the file stays.
  auto check = keyring.lookup();
  auto held = check.status == Keyring::Status::Found ? key_from_hex(check.secret) : std::nullopt;
  sodium_memzero(check.secret.data(), check.secret.size());
  if (!held || *held != key) return;
  // If the removal fails, the file remains and the next look-up that finds the key in the keyring
  // tries again.
  if (::unlink(key_file.c_str()) == 0) {
    logger().info("The key of '{}' is now kept in the keyring; removed the file",
                  key_file.string());
  }
}

}  // namespace

std::expected<MasterKey, std::string> resolve_master_key(Keyring& keyring,
                                                         const std::filesystem::path& key_file) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not be initialised"));
  auto lookup = keyring.lookup();
  switch (lookup.status) {
    case Keyring::Status::Found: {
      auto key = key_from_hex(lookup.secret);
      sodium_memzero(lookup.secret.data(), lookup.secret.size());
      // A damaged entry is reported and left alone; replacing it would make everything encrypted
      // under the old key unreadable for good.
      if (!key) return std::unexpected(std::string("the keyring holds a damaged key"));
      // A file left from before the keyring took its key over goes; a file with another key
      // may still protect some values and stays.
      if (auto file = read_key_file(key_file); file && *file) {
        if (**file == *key) {
          remove_moved_key_file(keyring, key_file, *key);
        } else {
          logger().warn(
              "'{}' holds another key than the keyring; values it protects stay unreadable",
              key_file.string());
        }
      }
      return *key;
    }
    case Keyring::Status::NotFound: {
      auto existing = read_key_file(key_file);
      // An unreadable key file stops here, before a new key can reach the keyring and take the
      // place of the one in the file.
      if (!existing) return std::unexpected(existing.error());
      const bool from_file = existing->has_value();
      MasterKey key{};
      if (from_file) {
        key = **existing;
      } else {
        randombytes_buf(key.data(), key.size());
      }
      auto stored = keyring.store(key_to_hex(key));
      if (stored) {
        if (from_file) remove_moved_key_file(keyring, key_file, key);
        return key;
      }
      // After a timeout it is unknown whether the keyring kept the key, so no second key is put
      // into a file.
      if (stored.error().status == Keyring::Status::Unavailable) {
        return std::unexpected("the keyring could not keep the key: " + stored.error().error);
      }
      if (from_file) return key;
      // Refused or absent, with no file yet: the key made above is dropped, and key_file_key()
      // creates the one that lasts. The warning below then gives the reason for the refusal.
      lookup.error = stored.error().error;
      break;
    }
    case Keyring::Status::Absent:
      break;
    case Keyring::Status::Unavailable:
    case Keyring::Status::Refused:
      return std::unexpected("the keyring is unavailable: " + lookup.error);
  }
  warn_no_keyring_once(key_file, lookup.error);
  return key_file_key(key_file);
}

std::expected<std::filesystem::path, std::string> default_key_file() {
  auto dir = app_local_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "settings-secret.key";
}

std::shared_ptr<SecretProtection> default_secret_protection(std::function<bool()> may_wait) {
  // Initialised once even when threads race to the first call, so the process has one cached key,
  // and prepare() runs only then.
  static std::shared_ptr<SodiumSecretProtection> instance = [&] {
    auto protection = std::make_shared<SodiumSecretProtection>(
        []() -> std::expected<MasterKey, std::string> {
          // Worked out anew on each attempt, so a folder that could not be determined earlier gets
          // another chance after the retry pause.
          auto file = default_key_file();
          if (!file) return std::unexpected(file.error());
          LibsecretKeyring keyring;
          return resolve_master_key(keyring, *file);
        },
        SodiumSecretProtection::Options{.may_wait = std::move(may_wait)});
    protection->prepare();
    return protection;
  }();
  return instance;
}

}  // namespace velmo_app_lib::platform
