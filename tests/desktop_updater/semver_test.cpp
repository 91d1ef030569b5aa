#include "desktop/updater/semver.h"

#include <gtest/gtest.h>

namespace desktop::updater {
namespace {

TEST(SemVer, ParsesVersionsAndRefusesWhatIsNone) {
  auto v = parse_semver("v1.4.0-rc.1+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 4u);
  EXPECT_EQ(v->patch, 0u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "build.7");
  EXPECT_EQ(v->to_string(), "1.4.0-rc.1+build.7");
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01",
                          "1.2.3-a..b", "1.2.3+", "1.2.3-rc_1", "a.b.c", " 1.2.3", "1.2.3 ",
                          "V1.2.3", "99999999999999999999.0.0", "-1.2.3"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(SemVer, OrdersByPrecedence) {
  // Each is below the next.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                         "1.0.0-rc.1",  "1.0.0",         "1.3.9",
                         "1.3.11",      "1.3.12-rc.1",   "1.3.12",
                         "1.4.0",       "1.10.0",        "2.0.0"};
  for (std::size_t i = 0; i < std::size(chain); ++i) {
    for (std::size_t j = 0; j < std::size(chain); ++j) {
      auto c = compare(*parse_semver(chain[i]), *parse_semver(chain[j]));
      EXPECT_EQ(c, i <=> j) << chain[i] << " vs " << chain[j];
    }
  }
  EXPECT_EQ(compare(*parse_semver("1.3.11+a"), *parse_semver("1.3.11+b")),
            std::strong_ordering::equal);
}

}  // namespace
}  // namespace desktop::updater
