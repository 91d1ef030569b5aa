#include "platform/secret_protection.h"

#include "settings/settings_store.h"
#include "settings/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmo_app_lib::platform {
namespace {

MasterKey key_of(unsigned char fill) {
  MasterKey key{};
  key.fill(fill);
  return key;
}

MasterKeySource fixed(MasterKey key, int* calls = nullptr) {
  return [key, calls]() -> std::expected<MasterKey, std::string> {
    if (calls != nullptr) ++*calls;
    return key;
  };
}

TEST(SecretProtection, HexAndUtf8) {
  EXPECT_EQ(to_hex(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(from_hex("000FabFF").value(), std::string("\x00\x0f\xab\xff", 4));
  EXPECT_EQ(from_hex("").value(), "");
  EXPECT_EQ(from_hex("abc").error(), "Odd number of digits");
  EXPECT_EQ(from_hex("0g").error(), "Invalid character 'g' at position 1");

  const std::pair<std::string, bool> texts[] = {
      {"plain", true},
      {"中文 кириллица", true},
      {std::string("a\0b", 3), true},
      {"\xff", false},
      {"\xc3", false},
      {"\xc0\x80", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xf0\x9f\x98\x80", true},
  };
  for (const auto& [text, valid] : texts)
    EXPECT_EQ(is_valid_utf8(text), valid) << to_hex(text);
}

TEST(SecretProtection, SecretboxRoundTripAndFailures) {
  int calls = 0;
  SodiumSecretProtection protection(fixed(key_of(7), &calls));
  const auto a = protection.protect_secret("sk-live-123").value();
  const auto b = protection.protect_secret("sk-live-123").value();
  EXPECT_NE(a, b);  // a random nonce per call
  EXPECT_EQ(a.size() % 2, 0u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.find(to_hex("sk-live-123")), std::string::npos);
  EXPECT_EQ(protection.decrypt_secret(a).value(), "sk-live-123");
  std::string upper = a;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(protection.decrypt_secret(upper).value(), "sk-live-123");
  EXPECT_EQ(protection.decrypt_secret(protection.protect_secret("").value()).value(), "");
  EXPECT_EQ(calls, 1);  // the key is resolved once

  std::string tampered = a;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  SodiumSecretProtection other_user(fixed(key_of(8)));
  const std::pair<std::string, std::string> failures[] = {
      {"abc", "Invalid hex: Odd number of digits"},
      {"zz", "Invalid hex: Invalid character 'z' at position 0"},
      {tampered, "CryptUnprotectData failed: the data was not protected with this user's key"},
      {"00", "CryptUnprotectData failed: the data is too short"},
      {protection.protect_secret("\xff\xfe").value(),
       "Invalid UTF-8: the protected bytes are not UTF-8 text"},
  };
  for (const auto& [hex, error] : failures)
    EXPECT_EQ(protection.decrypt_secret(hex).error(), error);
  EXPECT_EQ(other_user.decrypt_secret(a).error(),
            "CryptUnprotectData failed: the data was not protected with this user's key");

  SodiumSecretProtection no_key(
      []() -> std::expected<MasterKey, std::string> { return std::unexpected("locked"); });
  EXPECT_EQ(no_key.protect_secret("x").error(),
            "CryptProtectData failed: master key unavailable: locked");
  EXPECT_EQ(no_key.decrypt_secret(a).error(),
            "CryptUnprotectData failed: master key unavailable: locked");
}

class FakeKeyring : public Keyring {
 public:
  Lookup lookup() override {
    ++lookups;
    if (lookup_status) return {*lookup_status, {}, "test keyring"};
    if (!secret) return {Status::NotFound, {}, {}};
    return {Status::Found, *secret, {}};
  }
  std::expected<void, Failure> store(const std::string& value) override {
    if (store_status) return std::unexpected(Failure{*store_status, "test keyring"});
    secret = value;
    return {};
  }
  std::optional<Status> lookup_status;  // Absent or Unavailable
  std::optional<Status> store_status;   // Unavailable or Refused
  std::optional<std::string> secret;
  int lookups = 0;
};

std::string hex_of(const MasterKey& key) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

TEST(MasterKey, KeyFileFallbackWithoutAKeyring) {
  velmo_test::TempDir dir;
  const auto file = dir.path() / "state" / "settings-secret.key";
  FakeKeyring keyring;
  keyring.lookup_status = Keyring::Status::Absent;
  const auto key = resolve_master_key(keyring, file).value();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(resolve_master_key(keyring, file).value(), key);  // the same key next time

  // A key file the group or others can reach is narrowed to the owner.
  for (mode_t open_mode : {0644, 0640, 0660, 0604, 0670, 0606}) {
    ::chmod(file.c_str(), open_mode);
    EXPECT_EQ(resolve_master_key(keyring, file).value(), key) << std::oct << open_mode;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << open_mode;
  }

  // A keyring that appears later takes over the file's key, so old secrets stay readable, and
  // the file goes once the keyring is seen to hold it.
  keyring.lookup_status.reset();
  EXPECT_EQ(resolve_master_key(keyring, file).value(), key);
  EXPECT_EQ(keyring.secret, hex_of(key));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(resolve_master_key(keyring, file).value(), key);
}

TEST(MasterKey, OnlyAnAbsentKeyringFallsBackToTheKeyFile) {
  using S = Keyring::Status;
  const MasterKey file_key = key_of(5), ring_key = key_of(6);
  struct Case {
    const char* what;
    std::optional<S> lookup;  // none: answers from `in_keyring`
    std::optional<MasterKey> in_keyring;
    std::optional<S> store;  // none: stores
    bool with_file;
    std::optional<MasterKey> key;  // none: an error, any: a new key (when `fresh`)
    bool fresh;
    bool file_after;
  };
  const Case cases[] = {
      {"absent, no file: a new file", S::Absent, {}, {}, false, {}, true, true},
      {"absent, a file: its key", S::Absent, {}, {}, true, file_key, false, true},
      {"slow or locked: no key at all", S::Unavailable, {}, {}, false, {}, false, false},
      {"slow or locked beside a file: still none", S::Unavailable, {}, {}, true, {}, false, true},
      {"empty keyring takes the file's key", {}, {}, {}, true, file_key, false, false},
      {"empty keyring, store too slow", {}, {}, S::Unavailable, false, {}, false, false},
      {"empty keyring refusing to store: a file", {}, {}, S::Refused, false, {}, true, true},
      {"empty keyring refusing, a file: its key", {}, {}, S::Refused, true, file_key, false, true},
      {"found, same key in a file: file removed", {}, file_key, {}, true, file_key, false, false},
      {"found, another key in a file: file kept", {}, ring_key, {}, true, ring_key, false, true},
  };
  for (const auto& c : cases) {
    velmo_test::TempDir dir;
    const auto file = dir.path() / "settings-secret.key";
    if (c.with_file) velmo_test::write_file(file, hex_of(file_key) + "\n");
    FakeKeyring keyring;
    keyring.lookup_status = c.lookup;
    keyring.store_status = c.store;
    if (c.in_keyring) keyring.secret = hex_of(*c.in_keyring);
    auto key = resolve_master_key(keyring, file);
    if (c.key) {
      ASSERT_TRUE(key.has_value()) << c.what << ": " << key.error();
      EXPECT_EQ(*key, *c.key) << c.what;
    } else if (c.fresh) {
      ASSERT_TRUE(key.has_value()) << c.what << ": " << key.error();
    } else {
      EXPECT_FALSE(key.has_value()) << c.what;
    }
    EXPECT_EQ(std::filesystem::exists(file), c.file_after) << c.what;
    if (c.with_file && c.file_after && c.key == file_key) {
      EXPECT_EQ(velmo_test::read_file(file), hex_of(file_key) + "\n") << c.what;
    }
  }
  velmo_test::TempDir dir;
  FakeKeyring damaged;
  damaged.secret = "not a key";
  EXPECT_FALSE(resolve_master_key(damaged, dir.path() / "k").has_value());
  velmo_test::write_file(dir.path() / "bad.key", "short");
  FakeKeyring none;
  none.lookup_status = Keyring::Status::Absent;
  EXPECT_FALSE(resolve_master_key(none, dir.path() / "bad.key").has_value());
}

TEST(SecretProtection, TheMainThreadNeverWaitsForTheKeyring) {
  std::mutex mutex;
  std::condition_variable cv;
  bool answer = false;
  std::thread::id looked_up_on;
  const auto caller = std::this_thread::get_id();
  SodiumSecretProtection protection(
      [&]() -> std::expected<MasterKey, std::string> {
        std::unique_lock lock(mutex);
        looked_up_on = std::this_thread::get_id();
        cv.wait(lock, [&] { return answer; });
        return key_of(9);
      },
      {.may_wait = [&] { return std::this_thread::get_id() != caller; }});
  // The caller may not wait: it is told at once, and the look-up runs elsewhere.
  EXPECT_EQ(protection.protect_secret("x").error(),
            "CryptProtectData failed: master key unavailable: the keyring has not answered yet");
  EXPECT_EQ(protection.decrypt_secret(to_hex(std::string(40, '\0'))).error(),
            "CryptUnprotectData failed: master key unavailable: the keyring has not answered yet");
  {
    std::lock_guard lock(mutex);
    answer = true;
  }
  cv.notify_all();
  // A thread that may wait gets the key once the look-up ends.
  std::expected<std::string, std::string> sealed;
  std::thread([&] { sealed = protection.protect_secret("sk"); }).join();
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_NE(looked_up_on, caller);
  EXPECT_EQ(protection.decrypt_secret(*sealed).value(), "sk");

  // A failed look-up is not repeated at every call.
  int calls = 0;
  SodiumSecretProtection failing([&]() -> std::expected<MasterKey, std::string> {
    ++calls;
    return std::unexpected(std::string("the keyring is locked"));
  });
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(failing.protect_secret("x").has_value());
  EXPECT_EQ(calls, 1);
}

TEST(MasterKey, LibsecretWithoutASessionBusCountsAsNoKeyring) {
  velmo_test::TempDir dir;
  velmo_test::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS",
                           "unix:path=" + (dir.path() / "no-bus").string());
  velmo_test::EnvGuard display("DISPLAY", std::nullopt);
  LibsecretKeyring keyring(std::chrono::seconds(2));
  EXPECT_EQ(keyring.lookup().status, Keyring::Status::Absent);
  const auto file = dir.path() / "settings-secret.key";
  ASSERT_TRUE(resolve_master_key(keyring, file).has_value());
  EXPECT_TRUE(std::filesystem::exists(file));
}

// A private session bus on which a "secret service" owns the name and never answers a call.
class SilentSecretService {
 public:
  explicit SilentSecretService(const std::filesystem::path& dir)
      : address_("unix:path=" + (dir / "bus").string()) {
    bus_ = spawn(
        {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_});
    for (int i = 0; i < 500 && !std::filesystem::exists(dir / "bus"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string ready = (dir / "ready").string();
    static const char* kScript = R"py(
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
              "RequestName", GLib.Variant("(su)", ("org.freedesktop.secrets", 4)), None,
              Gio.DBusCallFlags.NONE, -1, None)
def drop_calls(connection, message, incoming):
    if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
        return None
    return message
bus.add_filter(drop_calls)
open(sys.argv[1], "w").close()
GLib.MainLoop().run()
)py";
    service_ = spawn({"/usr/bin/python3", "-c", kScript, ready}, address_);
    for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ok_ = std::filesystem::exists(ready);
  }
  ~SilentSecretService() {
    for (pid_t pid : {service_, bus_}) {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }

 private:
  static pid_t spawn(std::vector<std::string> argv, const std::string& bus = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!bus.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
      if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 2);
      std::vector<char*> args;
      for (auto& a : argv)
        args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    return pid;
  }
  std::string address_;
  pid_t bus_ = -1, service_ = -1;
  bool ok_ = false;
};

TEST(MasterKey, AKeyringThatNeverAnswersIsUnavailableNotAbsent) {
  velmo_test::TempDir dir;
  SilentSecretService service(dir.path());
  ASSERT_TRUE(service.ok());
  velmo_test::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", service.address());
  velmo_test::EnvGuard display("DISPLAY", std::nullopt);
  LibsecretKeyring keyring(std::chrono::milliseconds(500));
  const auto lookup = keyring.lookup();
  EXPECT_EQ(lookup.status, Keyring::Status::Unavailable);
  EXPECT_EQ(lookup.error, "the keyring did not answer within 0.5 s");
  // No key is made in the keyring's place: the keys it protects must stay readable later.
  const auto file = dir.path() / "settings-secret.key";
  auto key = resolve_master_key(keyring, file);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), "the keyring is unavailable: the keyring did not answer within 0.5 s");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(SecretProtection, ASettingsFileNeverHoldsAProtectedKeyInClear) {
  velmo_test::UiLanguage language("en_US.UTF-8");
  velmo_test::TempDir dir;
  const auto file = dir.path() / "settings_store.json";
  auto protection = std::make_shared<SodiumSecretProtection>(fixed(key_of(3)));
  auto access = settings::SettingsAccess::open(file, protection).value();
  auto s = access->get_settings();
  s.post_process_api_keys["anthropic"] = "sk-ant-very-secret";
  s.gemini_api_key = "AIza-secret";
  access->write_settings(s);
  ASSERT_TRUE(access->store().flush());
  const std::string text = velmo_test::read_file(file);
  EXPECT_EQ(text.find("very-secret"), std::string::npos);
  EXPECT_EQ(text.find("AIza"), std::string::npos);
  EXPECT_NE(text.find("\"anthropic\": \"dpapi:"), std::string::npos);
  const auto back = access->get_settings();
  EXPECT_EQ(back.post_process_api_keys.at("anthropic"), "sk-ant-very-secret");
  EXPECT_EQ(back.gemini_api_key, "AIza-secret");
}

}  // namespace
}  // namespace velmo_app_lib::platform
