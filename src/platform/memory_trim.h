// Giving back memory the program holds but does not use while it waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmo_app_lib::platform {

// A mapping of the process, as /proc/self/smaps describes it.
struct Mapping {
  std::uintptr_t start = 0, end = 0;
  std::string permissions;  // "r-xp"
  std::string path;         // empty for anonymous memory
  std::size_t anonymous_kb = 0;
};

// The mappings in the text of /proc/<pid>/smaps.
std::vector<Mapping> parse_smaps(const std::string& text);

// The mappings of `file` that may be dropped from the page tables: read-only, private and with
// no page of their own (no copy made by a write, such as a relocated one), so that every page
// comes back unchanged from the file when it is touched again.
std::vector<Mapping> droppable_mappings(const std::vector<Mapping>& mappings,
                                        const std::string& file);

// The files whose untouched pages are given back while the program waits: the program's own
// file `self` first, then every other file mapped (libraries, data files), once each. Devices,
// shared-memory objects and deleted files are left alone.
std::vector<std::string> idle_files(const std::vector<Mapping>& mappings, const std::string& self);

// Whether `path` is a shared library loaded in this process; if so it stays loaded until the
// process ends. Never loads anything.
bool pin_loaded_library(const std::string& path);

// Returns the free memory of the allocator to the system and drops the pages of the program's
// file and of its loaded libraries (of the idle files) that are mapped but have no page of their
// own: the kernel maps the neighbours of every page touched at start-up, and much of a library's
// code runs only then; what is used later comes back from the page cache, unchanged. Any thread.
void release_idle_memory();

}  // namespace velmo_app_lib::platform
