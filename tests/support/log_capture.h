// Captures the console log at every level while it lives; the targets go back to quiet after.
// `text()` is the whole console output; the other readers give the records of one target (the
// one given at construction, or any when none was).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  explicit LogCapture(std::string target) : LogCapture() { target_ = std::move(target); }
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

  // "LEVEL message" of each record of the target.
  std::vector<std::string> lines() { return records(true); }
  // The message of each record of the target.
  std::vector<std::string> messages() { return records(false); }

  // Whether a record reads exactly "LEVEL message".
  bool contains(std::string_view line) {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // Whether a message begins with `prefix` (with `with_level`, the "LEVEL message" form).
  bool contains_prefix(std::string_view prefix, bool with_level = false) {
    for (const auto& m : records(with_level)) {
      if (m.starts_with(prefix)) return true;
    }
    return false;
  }
  std::size_t count(std::string_view message) {
    const auto all = messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
  }

 private:
  // Lines are "[date][time][target][LEVEL] message".
  std::vector<std::string> records(bool with_level) {
    std::vector<std::string> out;
    const std::string all = text();
    std::size_t pos = 0;
    while (pos < all.size()) {
      std::size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      const std::string_view line(all.data() + pos, end - pos);
      pos = end + 1;
      std::size_t open = 0;
      for (int skip = 0; skip < 2 && open != std::string_view::npos; ++skip)
        open = line.find("][", open + 1);
      if (open == std::string_view::npos) continue;
      const std::size_t target_end = line.find("][", open + 2);
      const std::size_t level_end = line.find(
          "] ", target_end == std::string_view::npos ? std::string_view::npos : target_end + 2);
      if (target_end == std::string_view::npos || level_end == std::string_view::npos) continue;
      const std::string_view target = line.substr(open + 2, target_end - open - 2);
      if (target_ && target != *target_) continue;
      const std::string_view level = line.substr(target_end + 2, level_end - target_end - 2);
      const std::string_view message = line.substr(level_end + 2);
      out.push_back(with_level ? std::string(level) + " " + std::string(message)
                               : std::string(message));
    }
    return out;
  }

  TempDir dir_{"velmo-log"};
  std::FILE* file_;
  std::optional<std::string> target_;
};

}  // namespace velmo_test
