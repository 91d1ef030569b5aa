// Helpers of the engine tests: temporary folders, files and a capture of the log.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/log/log.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace engines2_test {

namespace fs = std::filesystem;
inline const fs::path kFixtures = VELMO_FIXTURES_DIR;

using velmo_test::LogCapture;
using velmo_test::TempDir;

// A copy of a fixture directory that a test may change.
inline void copy_dir(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

using velmo_test::write_file;

}  // namespace engines2_test
