// Folder paths as the file addresses handed to the desktop's opener: nothing of the path can end
// the address early or be read as something else.
#include "lib/file_uri.h"

#include <gtest/gtest.h>

#include <string>

namespace velmo_app_lib {
namespace {

TEST(FileUri, EveryByteButTheUnreservedOnesIsPercentEncoded) {
  const struct {
    std::string path;
    std::string uri;
  } cases[] = {
      {"/home/u/Velmo-1.0_x~y.z", "file:///home/u/Velmo-1.0_x~y.z"},
      {"/home/u/a b", "file:///home/u/a%20b"},
      {"/tmp/line\nbreak", "file:///tmp/line%0Abreak"},
      {"/tmp/\r\t\x01\x1f\x7f", "file:///tmp/%0D%09%01%1F%7F"},
      {std::string("/tmp/nul\0after", 14), "file:///tmp/nul%00after"},
      {"/tmp/%41#frag?q=1&x;y", "file:///tmp/%2541%23frag%3Fq%3D1%26x%3By"},
      {"/tmp/quote\"'<>\\`", "file:///tmp/quote%22%27%3C%3E%5C%60"},
      {"/home/u/caf\xc3\xa9", "file:///home/u/caf%C3%A9"},
      {"/tmp/\xff\x80", "file:///tmp/%FF%80"},
      {"", "file://"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_uri(c.path), c.uri) << c.uri;
}

}  // namespace
}  // namespace velmo_app_lib
