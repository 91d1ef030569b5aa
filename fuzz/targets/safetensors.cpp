// Safetensors weight files of the translation models.
#include "managers/translation/safetensors.h"
#include "support.h"

#include <numeric>

using velmo_app_lib::managers::translation::SafeTensors;
using velmo_fuzz::require;

// Parses the input as a weight file, then reads each listed tensor and compares its number of
// values with its shape.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = SafeTensors::from_bytes(std::vector<std::uint8_t>(data, data + size));
  if (!file) return 0;
  for (const auto& [name, entry] : file->entries()) {
    require(entry.begin <= entry.end, "a tensor's range is ordered");
    auto tensor = file->tensor(name);
    if (!tensor) continue;
    // Shape {2, 3} gives 6; starting at 1, an empty shape counts as one value. The 64-bit start
    // keeps the product in 64 bits.
    const auto count = std::accumulate(tensor->shape.begin(), tensor->shape.end(), std::uint64_t{1},
                                       std::multiplies<>());
    require(tensor->data.size() == count, "a tensor holds as many values as its shape");
  }
  return 0;
}
