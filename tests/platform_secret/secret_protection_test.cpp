#include "platform/secret_protection.h"

#include "settings/settings_store.h"
#include "settings/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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
    if (!available) return {Status::Unavailable, {}, "no service"};
    if (!secret) return {Status::NotFound, {}, {}};
    return {Status::Found, *secret, {}};
  }
  std::expected<void, std::string> store(const std::string& value) override {
    if (refuse_store) return std::unexpected(std::string("locked collection"));
    secret = value;
    return {};
  }
  bool available = true, refuse_store = false;
  std::optional<std::string> secret;
  int lookups = 0;
};

TEST(MasterKey, KeyFileFallbackWithoutAKeyring) {
  velmo_test::TempDir dir;
  const auto file = dir.path() / "state" / "settings-secret.key";
  FakeKeyring keyring;
  keyring.available = false;
  const auto key = resolve_master_key(keyring, file).value();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(resolve_master_key(keyring, file).value(), key);  // the same key next time

  // A keyring that appears later takes over the file's key, so old secrets stay readable.
  keyring.available = true;
  EXPECT_EQ(resolve_master_key(keyring, file).value(), key);
  EXPECT_EQ(keyring.secret,
            to_hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));

  // A key file readable by others is narrowed to the owner.
  ::chmod(file.c_str(), 0644);
  keyring.available = false;
  EXPECT_EQ(resolve_master_key(keyring, file).value(), key);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MasterKey, KeyringCases) {
  velmo_test::TempDir dir;
  const auto file = dir.path() / "settings-secret.key";
  {
    FakeKeyring keyring;  // empty keyring: a new key is stored there, no file
    const auto key = resolve_master_key(keyring, file).value();
    ASSERT_TRUE(keyring.secret.has_value());
    EXPECT_EQ(keyring.secret->size(), 64u);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(resolve_master_key(keyring, file).value(), key);
  }
  {
    FakeKeyring keyring;  // the keyring refuses to store: the file holds the key
    keyring.refuse_store = true;
    const auto key = resolve_master_key(keyring, file).value();
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(resolve_master_key(keyring, file).value(), key);
  }
  {
    FakeKeyring keyring;
    keyring.secret = "not a key";
    EXPECT_FALSE(resolve_master_key(keyring, file).has_value());
  }
  {
    velmo_test::write_file(dir.path() / "bad.key", "short");
    FakeKeyring keyring;
    keyring.available = false;
    EXPECT_FALSE(resolve_master_key(keyring, dir.path() / "bad.key").has_value());
  }
}

TEST(MasterKey, LibsecretWithoutASessionBusCountsAsNoKeyring) {
  velmo_test::TempDir dir;
  velmo_test::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS",
                           "unix:path=" + (dir.path() / "no-bus").string());
  velmo_test::EnvGuard display("DISPLAY", std::nullopt);
  LibsecretKeyring keyring(std::chrono::seconds(2));
  EXPECT_EQ(keyring.lookup().status, Keyring::Status::Unavailable);
  const auto file = dir.path() / "settings-secret.key";
  ASSERT_TRUE(resolve_master_key(keyring, file).has_value());
  EXPECT_TRUE(std::filesystem::exists(file));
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
