// The hardware probe: total memory and the graphics adapter with the most memory of its own, for
// the model recommendation of the onboarding and the Parakeet upgrade. The adapter enumeration
// creates a Vulkan instance (tens to hundreds of milliseconds), so the program probes once at
// start-up on a thread of its own and answers every later request from that result.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

// The total memory alone (a system call; no adapter is probed).
HardwareProfile memory_profile();

// One run of a probe on a thread of its own, shared by every request.
class ProbeOnce {
 public:
  explicit ProbeOnce(std::function<HardwareProfile()> probe);
  // Starts the run unless it has started; returns at once.
  void start();
  // The result; none until the run has ended. Never waits.
  std::optional<HardwareProfile> result() const;
  // Starts the run if needed and waits for its result.
  HardwareProfile wait();
  // Starts the run if needed; `fn` gets the result at once when there is one (on this thread),
  // else on the probe's thread when the run ends. Never waits.
  void when_done(std::function<void(const HardwareProfile&)> fn);

 private:
  struct Shared {
    std::function<HardwareProfile()> probe;
    mutable std::mutex mutex;
    std::condition_variable done;
    bool started = false;
    std::optional<HardwareProfile> result;
    std::vector<std::function<void(const HardwareProfile&)>> waiting;
  };
  // The thread keeps the state alive, so it may outlive this object at process exit.
  std::shared_ptr<Shared> shared_;
};

// The program's start-up probe of detect_hardware_profile.
ProbeOnce& startup_probe();
// Replaces what the start-up probe runs, before it has started (a benchmark's stand-in).
void set_startup_probe(std::function<HardwareProfile()> probe);

}  // namespace velmo_app_lib::hardware
