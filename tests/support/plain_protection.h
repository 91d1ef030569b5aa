// A stand-in for the keyring-backed secret protection that keeps every key as its hexadecimal
// form, for tests and fuzz targets whose records hold no real keys.
#pragma once

#include "platform/secret_protection.h"

namespace velmo_test {

class PlainProtection final : public velmo_app_lib::platform::SecretProtection {
 public:
  std::expected<std::string, std::string> protect_secret(std::string_view plain) override {
    return velmo_app_lib::platform::to_hex(plain);
  }
  std::expected<std::string, std::string> decrypt_secret(std::string_view hex) override {
    return velmo_app_lib::platform::from_hex(hex);
  }
};

}  // namespace velmo_test
