// Files of a folder tree for tests: listing, contents and a snapshot that tells any change.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace velmo_test {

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

// Every entry below `root` with its type, mode and contents, to tell whether a tree changed.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const auto rel = e.path().lexically_relative(root).generic_string();
    const auto mode = std::to_string(static_cast<int>(e.symlink_status().permissions()));
    out[rel] = e.is_directory() ? "dir " + mode : mode + " " + read_file(e.path());
  }
  return out;
}

// The standard output of a shell command.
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
