// The machine's memory and graphics adapters, for the hardware probe: total physical memory from
// sysinfo, adapters through the Vulkan loader.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velmo_app_lib::platform {

struct GraphicsAdapter {
  std::string name;
  // Memory of the adapter's own; 0 for an integrated, CPU or software adapter, whose
  // device-local memory is system memory.
  std::uint64_t dedicated_bytes = 0;
  // System memory the adapter can use.
  std::uint64_t shared_bytes = 0;
};

// The adapters in the loader's order; an error when no Vulkan instance can be created.
std::expected<std::vector<GraphicsAdapter>, std::string> list_graphics_adapters();

// Whether OpenGL can only be drawn in software here: no GPU render node ("renderD*") in dri_dir
// (normally /dev/dri), or always_software (LIBGL_ALWAYS_SOFTWARE's value, may be null) set to
// anything but "" or "0".
bool gl_draws_in_software(const std::filesystem::path& dri_dir, const char* always_software);

// Total physical memory in bytes.
std::expected<std::uint64_t, std::string> total_physical_memory_bytes();

}  // namespace velmo_app_lib::platform
