/*
 * Tests the hardware probe in three steps: choosing one graphics adapter and recommending a model
 * from it, writing the profile as JSON, and sharing one probe run among several requests. The
 * selection cases are a table fed through select_gpu and recommended_model. The last test holds
 * the probe at a gate, so it can look at the state before, during and after the run.
 */
#include "hardware/hardware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "commands/mod.h"

namespace velmo_app_lib::hardware {
namespace {

using platform::GraphicsAdapter;
// The 64-bit type matters: 8192 * MiB is 2^33, which does not fit in 32 bits.
constexpr std::uint64_t MiB = 1 << 20;

TEST(HardwareProbe, TheAdapterWithTheMostMemoryOfItsOwnIsChosen) {
  struct Case {
    const char* what;
    std::vector<GraphicsAdapter> adapters;
    std::optional<std::string> name;
    std::uint64_t vram_mb;
    const char* recommended;
  };
  const GraphicsAdapter discrete{"Discrete 8G", 8192 * MiB, 16000 * MiB};
  const GraphicsAdapter integrated{"Integrated", 128 * MiB, 8000 * MiB};
  // The second number of an adapter decides, and the third must not count: the software adapter
  // has 0 and 8000 MiB and is reported with 0. Sizes are cut to whole MiB before the model is
  // chosen, so one byte below 4096 MiB gives 4095 and "small", while exactly 4096 gives "turbo". A
  // tie keeps the earlier adapter.
  const std::vector<Case> cases = {
      {"discrete first", {discrete, integrated}, "Discrete 8G", 8192, "turbo"},
      {"discrete second", {integrated, discrete}, "Discrete 8G", 8192, "turbo"},
      {"4095 MiB", {{"A", 4095 * MiB, 0}}, "A", 4095, "small"},
      {"4096 MiB", {{"A", 4096 * MiB, 0}}, "A", 4096, "turbo"},
      {"fractions dropped", {{"A", 4096 * MiB - 1, 0}}, "A", 4095, "small"},
      {"software adapter only",
       {{"llvmpipe (LLVM 15.0.6, 256 bits)", 0, 8000 * MiB}},
       "llvmpipe (LLVM 15.0.6, 256 bits)",
       0,
       "small"},
      {"equal memory: the first stays",
       {{"First", 2048 * MiB, 0}, {"Second", 2048 * MiB, 0}},
       "First",
       2048,
       "small"},
      {"surrounding blanks trimmed", {{"  Card \t ", 512 * MiB, 0}}, "Card", 512, "small"},
      {"no adapter", {}, std::nullopt, 0, "small"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HardwareProfile p{16000, select_gpu(c.adapters)};
    // Fatal on a mismatch, because the block below dereferences c.name on the strength of p.gpu
    // alone.
    ASSERT_EQ(p.gpu.has_value(), c.name.has_value());
    if (p.gpu) {
      EXPECT_EQ(p.gpu->name, *c.name);
      EXPECT_EQ(p.gpu->dedicated_vram_mb, c.vram_mb);
    }
    EXPECT_EQ(recommended_model(p), c.recommended);
  }
}

TEST(HardwareProbe, JsonFormKeepsItsMembersInOrder) {
  EXPECT_EQ(to_json(HardwareProfile{15923, GpuInfo{"Card", 0}}).dump(),
            R"({"total_ram_mb":15923,"gpu":{"name":"Card","dedicated_vram_mb":0}})");
  // A missing adapter is written as an explicit null; the member is not dropped.
  EXPECT_EQ(to_json(HardwareProfile{0, std::nullopt}).dump(), R"({"total_ram_mb":0,"gpu":null})");
}

TEST(HardwareProbe, OneRunAnswersEveryRequestAndTheCommandAnswersOnceItHasRun) {
  // The probe function blocks on this gate until release is set, which keeps the run unfinished
  // for as long as the test needs.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> runs{0};
  ProbeOnce probe([&] {
    ++runs;
    gate.wait();
    return HardwareProfile{16000, GpuInfo{"Card", 8192}};
  });
  EXPECT_FALSE(probe.result().has_value());
  // A request while nothing has been probed starts the probe and is answered when it has run,
  // with the adapter; the caller's thread never waits for it.
  std::promise<std::string> first;
  commands::detect_hardware(probe, [&](nlohmann::ordered_json p) { first.set_value(p.dump()); });
  auto answer = first.get_future();
  // A timeout here shows that the callback has not fired while the probe is still held at the
  // gate.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // wait() blocks until the probe has run, so it is called on another thread; on this one it would
  // never reach the release below.
  auto waiter = std::async(std::launch::async, [&] { return probe.wait(); });
  release.set_value();
  const std::string expected =
      R"({"total_ram_mb":16000,"gpu":{"name":"Card","dedicated_vram_mb":8192}})";
  EXPECT_EQ(answer.get(), expected);
  EXPECT_EQ(waiter.get().gpu->name, "Card");
  // Later requests are answered at once, on the caller's thread.
  std::string later;
  // A plain string without locking is enough, because the callback has run by the time the call
  // returns.
  commands::detect_hardware(probe, [&](nlohmann::ordered_json p) { later = p.dump(); });
  EXPECT_EQ(later, expected);
  // Two commands and one wait() were served, yet the probe function was entered once.
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace velmo_app_lib::hardware
