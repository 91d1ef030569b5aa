/*
 * Tests how the presence of a GPU render node and the override variable's value decide whether GL
 * is drawn in software. A temporary folder stands in for the device directory, filled with
 * empty-looking files, since only their names matter here. The override is passed as an argument,
 * so the process environment plays no part.
 */
#include "platform/graphics_adapters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

namespace {

using velmo_app_lib::platform::gl_draws_in_software;

struct DriFolder {
  std::filesystem::path dir;
  explicit DriFolder(std::initializer_list<const char*> nodes) {
    dir = std::filesystem::temp_directory_path() /
          ("velmo-dri-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    // The subfolder exists even when no nodes are listed, so the first case tests a directory
    // without devices. The missing directory is tested separately after the loop.
    std::filesystem::create_directories(dir / "by-path");
    for (const char* n : nodes)
      std::ofstream(dir / n).put('\n');
  }
  ~DriFolder() { std::filesystem::remove_all(dir); }
};

TEST(SoftwareGl, OnlyARenderNodeOffersHardwareUnlessSoftwareIsForced) {
  struct Case {
    std::initializer_list<const char*> nodes;
    const char* always_software;
    bool software;
  };
  const Case cases[] = {
      {{}, nullptr, true},                        // no GPU driver at all
      {{"card0"}, nullptr, true},                 // display-only (KMS) driver
      {{"card0", "renderD128"}, nullptr, false},  // a GPU
      {{"renderD129"}, "", false},                // empty means unset
      {{"renderD128"}, "0", false},               //
      {{"card0", "renderD128"}, "1", true},       // forced by the user
      {{"renderD128"}, "true", true},             //
      {{"renderer"}, nullptr, true},              // only the "renderD" prefix counts
  };
  for (const auto& c : cases) {
    DriFolder dri(c.nodes);
    EXPECT_EQ(gl_draws_in_software(dri.dir, c.always_software), c.software)
        << (c.always_software ? c.always_software : "(unset)") << " with " << c.nodes.size()
        << " nodes";
  }
  EXPECT_TRUE(gl_draws_in_software("/nonexistent/velmo/dri", nullptr));
}

}  // namespace
