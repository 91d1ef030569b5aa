/*
 * Each function probes the machine afresh and keeps nothing between calls. Adapters are read
 * through a Vulkan instance that exists only for the call, and the heaps of each are summed into
 * dedicated or shared memory. Whether OpenGL draws in software is judged from one variable and the
 * names in a directory, without creating a GL context.
 */
#include "platform/graphics_adapters.h"

#include <sys/sysinfo.h>
#include <vulkan/vulkan.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace velmo_app_lib::platform {

std::expected<std::vector<GraphicsAdapter>, std::string> list_graphics_adapters() {
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "Velmo hardware probe";
  app.apiVersion = VK_API_VERSION_1_0;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  if (VkResult r = vkCreateInstance(&info, nullptr, &instance); r != VK_SUCCESS) {
    return std::unexpected(fmt::format("vkCreateInstance failed ({})", static_cast<int>(r)));
  }
  std::vector<GraphicsAdapter> out;
  std::uint32_t count = 0;
  VkResult r = vkEnumeratePhysicalDevices(instance, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  if (r == VK_SUCCESS && count > 0)
    r = vkEnumeratePhysicalDevices(instance, &count, devices.data());
  // VK_INCOMPLETE means the number of devices grew between the two calls; those that fitted are
  // still listed.
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
    vkDestroyInstance(instance, nullptr);
    return std::unexpected(
        fmt::format("vkEnumeratePhysicalDevices failed ({})", static_cast<int>(r)));
  }
  // The second call writes back how many handles it filled; fewer than asked for would leave null
  // handles at the end, which must not be queried.
  devices.resize(count);
  for (VkPhysicalDevice device : devices) {
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(device, &props);
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(device, &memory);
    const bool own_memory = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU ||
                            props.deviceType == VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;
    GraphicsAdapter a;
    a.name.assign(props.deviceName, strnlen(props.deviceName, sizeof props.deviceName));
    for (std::uint32_t i = 0; i < memory.memoryHeapCount; ++i) {
      const auto& heap = memory.memoryHeaps[i];
      // A discrete card with an 8 GiB device-local heap and a 16 GiB host heap gives 8 dedicated
      // and 16 shared; an integrated one counts both heaps as shared.
      if (own_memory && (heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) {
        a.dedicated_bytes += heap.size;
      } else {
        a.shared_bytes += heap.size;
      }
    }
    out.push_back(std::move(a));
  }
  vkDestroyInstance(instance, nullptr);
  return out;
}

bool gl_draws_in_software(const std::filesystem::path& dri_dir, const char* always_software) {
  if (always_software && *always_software && std::string_view(always_software) != "0") return true;
  std::error_code ec;
  // A missing or unreadable directory sets ec, which ends the loop and counts as having no render
  // node.
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().native().starts_with("renderD")) return false;
  }
  return true;
}

std::expected<std::uint64_t, std::string> total_physical_memory_bytes() {
  struct sysinfo s {};
  if (sysinfo(&s) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // totalram counts units of mem_unit bytes; widening before the multiplication keeps the product
  // from overflowing a 32-bit long.
  return static_cast<std::uint64_t>(s.totalram) * s.mem_unit;
}

}  // namespace velmo_app_lib::platform
