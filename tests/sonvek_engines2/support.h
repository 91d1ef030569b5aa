// Helpers of the engine tests: temporary folders, files and a capture of the log.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/log/log.h"

namespace engines2_test {

namespace fs = std::filesystem;
inline const fs::path kFixtures = VELMO_FIXTURES_DIR;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/velmo-engines2-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A copy of a fixture directory that a test may change.
inline void copy_dir(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Captures what the engines log, at every level.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    desktop::log::Options o;
    o.console = *desktop::log::ConsoleFilter::parse("trace");
    o.folder = dir_.path();
    o.console_stream = file_;
    EXPECT_TRUE(desktop::log::start(o).has_value());
  }
  ~LogCapture() {
    desktop::log::Options o;
    o.folder = dir_.path();
    (void)desktop::log::start(o);
    std::fclose(file_);
  }
  std::string text() {
    desktop::log::flush();
    std::fflush(file_);
    std::rewind(file_);
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
      s.append(buf, n);
    return s;
  }

 private:
  TempDir dir_;
  std::FILE* file_;
};

}  // namespace engines2_test
