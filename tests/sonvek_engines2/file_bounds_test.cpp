// Model files we read are bounded in size well above the largest real ones: an oversized file is
// refused before it is read.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sonvek/engines/moonshine/bin_tokenizer.h"
#include "sonvek/engines/moonshine/streaming_model.h"
#include "sonvek/engines/moonshine/tokenizer.h"
#include "sonvek/engines/sense_voice/tokens.h"
#include "support.h"

namespace engines2_test {
namespace {

using namespace sonvek::engines;

TEST(ModelFileBounds, OversizedFilesAreRefusedUnread) {
  struct Case {
    std::string file;
    std::uint64_t bound;
    std::function<std::string(const fs::path& dir)> load;  // the error text
  };
  const Case cases[] = {
      {"tokenizer.json", 64ull << 20,
       [](const fs::path& dir) {
         return moonshine::MoonshineTokenizer::from_file(dir / "tokenizer.json").error().message();
       }},
      {"tokenizer.bin", 64ull << 20,
       [](const fs::path& dir) { return moonshine::load_bin_tokenizer(dir).error().message(); }},
      {"streaming_config.json", 1ull << 20,
       [](const fs::path& dir) {
         return moonshine::MoonshineStreamingModel::load(dir).error().message();
       }},
      {"tokens.txt", 16ull << 20,
       [](const fs::path& dir) {
         return sense_voice::load_tokens(dir / "tokens.txt").error().message();
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.path() / c.file;
    write_file(path, "");
    fs::resize_file(path, c.bound + 1);  // sparse: nothing is written
    const std::string error = c.load(dir.path());
    EXPECT_NE(error.find("the file is larger than " + std::to_string(c.bound) + " bytes"),
              std::string::npos)
        << c.file << ": " << error;
  }
}

}  // namespace
}  // namespace engines2_test
