// Runs inside the test desktop, whose session bus has an unlocked keyring.
#include "platform/secret_protection.h"

#include "settings/test_support.h"

#include <gtest/gtest.h>

namespace velmo_app_lib::platform {
namespace {

// Each test works on a master-key item of its own, so tests and programs that run beside it on
// the same test desktop never see or replace it.
std::string own_purpose() {
  return std::string("test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST(Keyring, MasterKeyRoundTripThroughTheSecretService) {
  LibsecretKeyring keyring(std::chrono::seconds(5), own_purpose());
  ASSERT_TRUE(keyring.clear().has_value());
  ASSERT_EQ(keyring.lookup().status, Keyring::Status::NotFound);

  velmo_test::TempDir dir;
  const auto file = dir.path() / "settings-secret.key";
  const auto key = resolve_master_key(keyring, file);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_FALSE(std::filesystem::exists(file));  // the keyring holds it, no file
  const auto found = keyring.lookup();
  ASSERT_EQ(found.status, Keyring::Status::Found);
  EXPECT_EQ(found.secret.size(), 64u);

  // Two protections that each look the key up (as two processes would) share it.
  auto source = [&] {
    return [&file, purpose = own_purpose()]() -> std::expected<MasterKey, std::string> {
      LibsecretKeyring own(std::chrono::seconds(5), purpose);
      return resolve_master_key(own, file);
    };
  };
  SodiumSecretProtection first(source());
  SodiumSecretProtection second(source());
  const auto sealed = first.protect_secret("sk-keyring-test");
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_EQ(second.decrypt_secret(*sealed).value(), "sk-keyring-test");
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_TRUE(keyring.clear().has_value());
  EXPECT_EQ(keyring.lookup().status, Keyring::Status::NotFound);
}

TEST(Keyring, AKeyFileMovedIntoTheKeyringIsRemoved) {
  LibsecretKeyring keyring(std::chrono::seconds(5), own_purpose());
  ASSERT_TRUE(keyring.clear().has_value());
  velmo_test::TempDir dir;
  const auto file = dir.path() / "settings-secret.key";
  const std::string hex(64, 'a');
  velmo_test::write_file(file, hex + "\n");
  const auto key = resolve_master_key(keyring, file);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(to_hex(std::string_view(reinterpret_cast<const char*>(key->data()), key->size())), hex);
  EXPECT_FALSE(std::filesystem::exists(file));
  const auto found = keyring.lookup();
  ASSERT_EQ(found.status, Keyring::Status::Found);
  EXPECT_EQ(found.secret, hex);
  ASSERT_TRUE(keyring.clear().has_value());
}

}  // namespace
}  // namespace velmo_app_lib::platform
