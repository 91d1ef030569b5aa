// Installs the build into a temporary prefix with `cmake --install`, for the tests of the
// installed program.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace velmo_test {

// Runs `cmake --install` of this build into `prefix`; true on success.
inline bool install_into(const std::filesystem::path& prefix) {
  const std::string cmd = std::string("'") + VELMO_CMAKE_COMMAND + "' --install '" +
                          VELMO_BINARY_DIR + "' --prefix '" + prefix.string() + "' >/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// The files (not folders) below `root`, relative, "/"-separated.
inline std::set<std::string> files_below(const std::filesystem::path& root) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_directory()) out.insert(e.path().lexically_relative(root).generic_string());
  }
  return out;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file below `root` with its contents and mode, to tell whether a tree changed at all.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const auto rel = e.path().lexically_relative(root).generic_string();
    const auto mode = std::to_string(static_cast<int>(e.symlink_status().permissions()));
    out[rel] = e.is_directory() ? "dir " + mode : mode + " " + read_file(e.path());
  }
  return out;
}

// The standard output of a command.
inline std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace velmo_test
