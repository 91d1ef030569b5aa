// Build settings of the update tests' programs: the version is built in, the update endpoint and
// key come from the environment, so that a test can point the program at a server of its own.
#include "lib/build_settings.h"

#include <cstdlib>
#include <string>

namespace velmo_app_lib {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

const BuildSettings& build_settings() {
  static const std::string endpoint = env("VELMO_TEST_UPDATE_ENDPOINT");
  static const std::string pubkey = env("VELMO_TEST_UPDATE_PUBKEY");
  static const BuildSettings settings{VELMO_TEST_VERSION, endpoint, pubkey};
  return settings;
}

}  // namespace velmo_app_lib
