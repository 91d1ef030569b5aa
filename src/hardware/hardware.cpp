/*
 * Measures total memory and picks a graphics adapter, then derives a model recommendation from
 * them. `ProbeOnce` runs such a measurement at most once and shares the result with callers that
 * poll, block or leave a callback. Its mutex guards the started flag, the result and the waiting
 * callbacks, while the probe and the callbacks run with the mutex released. The start-up instance
 * looks up which probe to run only when its run begins, so a replacement has to be set before
 * that.
 */
#include "hardware/hardware.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "desktop/log/log.h"

namespace velmo_app_lib::hardware {
namespace {

constinit desktop::log::Target logger{"velmo_app_lib::hardware"};

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  // Text of white space alone has no first character to keep; without this return the arithmetic
  // below would work on `npos`.
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

}  // namespace

nlohmann::ordered_json to_json(const HardwareProfile& profile) {
  nlohmann::ordered_json j;
  j["total_ram_mb"] = profile.total_ram_mb;
  if (profile.gpu) {
    nlohmann::ordered_json gpu;
    gpu["name"] = profile.gpu->name;
    gpu["dedicated_vram_mb"] = profile.gpu->dedicated_vram_mb;
    j["gpu"] = std::move(gpu);
  } else {
    j["gpu"] = nullptr;
  }
  return j;
}

std::optional<GpuInfo> select_gpu(const std::vector<platform::GraphicsAdapter>& adapters) {
  std::optional<GpuInfo> best;
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    const auto& a = adapters[i];
    // Bytes to whole MiB, rounded down: 8589934592 becomes 8192.
    const std::uint64_t dedicated = a.dedicated_bytes >> 20;
    logger().debug("GPU {}: {} (VRAM: {}MB, Shared: {}MB)", i, a.name, dedicated,
                   a.shared_bytes >> 20);
    // The strict comparison keeps the earlier adapter on a tie, and `!best` admits a first adapter
    // that reports 0. An empty list yields none.
    if (!best || dedicated > best->dedicated_vram_mb) best = GpuInfo{trim(a.name), dedicated};
  }
  return best;
}

std::string recommended_model(const HardwareProfile& profile) {
  // 4095 still gives "small" and 4096 gives "turbo"; no adapter also gives "small".
  return profile.gpu && profile.gpu->dedicated_vram_mb > 4095 ? "turbo" : "small";
}

HardwareProfile memory_profile() {
  HardwareProfile profile;
  if (auto bytes = platform::total_physical_memory_bytes()) profile.total_ram_mb = *bytes >> 20;
  return profile;
}

HardwareProfile detect_hardware_profile() {
  HardwareProfile profile;
  if (auto bytes = platform::total_physical_memory_bytes()) {
    profile.total_ram_mb = *bytes >> 20;
    logger().debug("RAM detected: {}MB", profile.total_ram_mb);
  } else {
    // The total stays 0 and the adapters are still probed, so one failure does not cost the other
    // result.
    logger().warn("Failed to detect RAM: {}", bytes.error());
  }
  if (auto adapters = platform::list_graphics_adapters()) {
    profile.gpu = select_gpu(*adapters);
  } else {
    logger().warn("Failed to enumerate graphics adapters: {}", adapters.error());
  }
  logger().info("Hardware detected: RAM={}MB, VRAM={}MB, recommended={}", profile.total_ram_mb,
                profile.gpu ? profile.gpu->dedicated_vram_mb : 0, recommended_model(profile));
  return profile;
}

ProbeOnce::ProbeOnce(std::function<HardwareProfile()> probe) : shared_(std::make_shared<Shared>()) {
  shared_->probe = std::move(probe);
}

void ProbeOnce::start() {
  {
    std::lock_guard lock(shared_->mutex);
    // The flag is tested and set under one lock, so of several simultaneous callers just one goes
    // on to run the probe.
    if (shared_->started) return;
    shared_->started = true;
  }
  // Captures the shared state, not `this`, because the detached thread may outlive the object.
  auto run = [shared = shared_] {
    HardwareProfile profile = shared->probe();
    std::vector<std::function<void(const HardwareProfile&)>> waiting;
    {
      std::lock_guard lock(shared->mutex);
      shared->result = profile;
      // Storing the result and taking the callbacks happen under one lock. A callback registered
      // at the same time is either in this list or finds the result, so none is lost or called
      // twice.
      waiting.swap(shared->waiting);
    }
    shared->done.notify_all();
    // Called without the mutex, so a callback may itself use `result()` or `when_done()`.
    for (auto& fn : waiting)
      fn(profile);
  };
  try {
    std::thread([run] {
      pthread_setname_np(pthread_self(), "hw-probe");
      run();
    }).detach();
  } catch (const std::system_error& e) {
    logger().warn("Failed to start the hardware probe thread: {}", e.what());
    // Without a thread the probe runs on the caller's, so `start()` blocks this once but waiters
    // still get their result.
    run();
  }
}

std::optional<HardwareProfile> ProbeOnce::result() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->result;
}

void ProbeOnce::when_done(std::function<void(const HardwareProfile&)> fn) {
  std::optional<HardwareProfile> now;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->result) {
      now = shared_->result;
    } else {
      shared_->waiting.push_back(std::move(fn));
    }
  }
  // `fn` was moved away only when there was no result, so it is still usable here. Both this call
  // and `start()` come after the lock is released, since `start()` takes the same mutex.
  if (now) {
    fn(*now);
    return;
  }
  start();
}

HardwareProfile ProbeOnce::wait() {
  start();
  std::unique_lock lock(shared_->mutex);
  // The predicate covers a run that ended before the wait began, as well as spurious wake-ups.
  shared_->done.wait(lock, [this] { return shared_->result.has_value(); });
  return *shared_->result;
}

namespace {
std::mutex probe_choice_mutex;
std::function<HardwareProfile()>& probe_choice() {
  // A function-local static, so the default is in place on first use whatever the order of static
  // initialization.
  static std::function<HardwareProfile()> probe = detect_hardware_profile;
  return probe;
}
}  // namespace

void set_startup_probe(std::function<HardwareProfile()> probe) {
  std::lock_guard lock(probe_choice_mutex);
  probe_choice() = std::move(probe);
}

ProbeOnce& startup_probe() {
  static ProbeOnce probe([] {
    std::function<HardwareProfile()> chosen;
    {
      std::lock_guard lock(probe_choice_mutex);
      // Copies the choice under the lock and runs it outside, so a long probe does not block
      // `set_startup_probe`.
      chosen = probe_choice();
    }
    return chosen();
  });
  return probe;
}

}  // namespace velmo_app_lib::hardware
