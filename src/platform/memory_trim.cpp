#include "platform/memory_trim.h"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "desktop/log/log.h"

namespace velmo_app_lib::platform {
namespace {

constinit desktop::log::Target logger{"velmo_app_lib::platform"};

}  // namespace

std::vector<Mapping> parse_smaps(const std::string& text) {
  std::vector<Mapping> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    if (dash != std::string::npos && space != std::string::npos && dash < space &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      Mapping m;
      m.start = std::stoull(line.substr(0, dash), nullptr, 16);
      m.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      std::istringstream fields(line.substr(space + 1));
      std::string offset, device, inode;
      fields >> m.permissions >> offset >> device >> inode;
      std::getline(fields >> std::ws, m.path);
      out.push_back(std::move(m));
    } else if (!out.empty() && line.starts_with("Anonymous:")) {
      out.back().anonymous_kb = std::stoull(line.substr(10));
    }
  }
  return out;
}

std::vector<Mapping> droppable_mappings(const std::vector<Mapping>& mappings,
                                        const std::string& file) {
  std::vector<Mapping> out;
  for (const auto& m : mappings) {
    if (file.empty() || m.path != file || m.anonymous_kb != 0) continue;
    if (m.permissions != "r--p" && m.permissions != "r-xp") continue;
    out.push_back(m);
  }
  return out;
}

std::vector<std::string> idle_files(const std::vector<Mapping>& mappings, const std::string& self) {
  std::vector<std::string> out;
  if (!self.empty()) out.push_back(self);
  for (const auto& m : mappings) {
    const std::string_view path = m.path;
    const bool file = path.starts_with('/') && !path.ends_with(" (deleted)") &&
                      !path.starts_with("/dev/") && !path.starts_with("/memfd:") &&
                      !path.starts_with("/SYSV");
    if (file && std::ranges::find(out, m.path) == out.end()) out.push_back(m.path);
  }
  return out;
}

bool pin_loaded_library(const std::string& path) {
  // Finds the library among those loaded (by its file) without loading it, and keeps it loaded
  // from now on. The handle is never closed.
  return dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

namespace {

std::vector<Mapping> read_own_mappings() {
  std::ifstream smaps("/proc/self/smaps");
  if (!smaps) return {};
  std::stringstream text;
  text << smaps.rdbuf();
  return parse_smaps(text.str());
}

}  // namespace

void release_idle_memory() {
  malloc_trim(0);
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  // Only files that stay mapped as they are until the program ends: the program itself and the
  // loaded libraries, each pinned first, so that no range read below can be unmapped and reused
  // before its pages are dropped. Data files a library maps (and may unmap at any time) are left
  // alone.
  std::vector<std::string> files;
  for (const auto& file : idle_files(read_own_mappings(), self.string())) {
    if (file == self.string() || pin_loaded_library(file)) files.push_back(file);
  }
  const auto mappings = read_own_mappings();
  std::size_t dropped = 0;
  for (const auto& file : files) {
    for (const auto& m : droppable_mappings(mappings, file)) {
      if (madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) == 0) {
        dropped += m.end - m.start;
      }
    }
  }
  logger().debug("Released idle memory ({} KiB of program and library mappings dropped)",
                 dropped / 1024);
}

}  // namespace velmo_app_lib::platform
