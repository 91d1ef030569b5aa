// Values fixed when the program is built (CMake cache variables).
#pragma once

#include <string_view>

namespace velmo_app_lib {

struct BuildSettings {
  std::string_view version;          // the program's version, "major.minor.patch"
  std::string_view update_endpoint;  // update address with its placeholders; empty: no updates
  std::string_view update_pubkey;    // Base64 of the minisign public key file; empty: no updates
};

const BuildSettings& build_settings();

}  // namespace velmo_app_lib
