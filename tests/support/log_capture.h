// Captures the console log at every level while it lives; the targets go back to quiet after.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "desktop/log/log.h"
#include "support/temp_dir.h"

namespace velmo_test {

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
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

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
  TempDir dir_{"velmo-log"};
  std::FILE* file_;
};

}  // namespace velmo_test
