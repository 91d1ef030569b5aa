// Installs the build into a temporary prefix with `cmake --install`, for the tests of the
// installed program.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/tree.h"

namespace velmo_test {

// Runs `cmake --install` of this build into `prefix`; true on success.
inline bool install_into(const std::filesystem::path& prefix) {
  const std::string cmd = std::string("'") + VELMO_CMAKE_COMMAND + "' --install '" +
                          VELMO_BINARY_DIR + "' --prefix '" + prefix.string() + "' >/dev/null";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace velmo_test
