// The hardware probe: total memory and the graphics adapter with the most memory of its own, for
// the model recommendation of the onboarding and the Parakeet upgrade. Runs afresh every time.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics_adapters.h"

namespace velmo_app_lib::hardware {

struct GpuInfo {
  std::string name;  // trimmed of surrounding white space
  std::uint64_t dedicated_vram_mb = 0;
};

struct HardwareProfile {
  std::uint64_t total_ram_mb = 0;  // 0 when the memory cannot be read
  std::optional<GpuInfo> gpu;      // none when no adapter can be read
};

// {"total_ram_mb": n, "gpu": null or {"name": s, "dedicated_vram_mb": n}}.
nlohmann::ordered_json to_json(const HardwareProfile& profile);

// The adapter with the most dedicated memory; the first one on ties, and the first one when all
// have none. Logs each adapter at debug level.
std::optional<GpuInfo> select_gpu(const std::vector<platform::GraphicsAdapter>& adapters);

// "turbo" with an adapter of more than 4095 MiB of its own, else "small".
std::string recommended_model(const HardwareProfile& profile);

// Probes the machine; never fails (every failure degrades the result and is logged).
HardwareProfile detect_hardware_profile();

}  // namespace velmo_app_lib::hardware
