// tokenizer.json of Moonshine models, then ids to decode (eight bytes each).
#include "sonvek/engines/moonshine/tokenizer.h"
#include "support.h"

#include <cstring>

// Builds a tokenizer from the part before the first NUL, then decodes the tail's ids followed by
// some of its own vocabulary.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [file, tail] = velmo_fuzz::split_at_nul(velmo_fuzz::as_text(data, size));
  auto tokenizer = sonvek::engines::moonshine::MoonshineTokenizer::from_json_text(file);
  if (!tokenizer) return 0;
  // Whole ids only: a tail of 20 bytes gives 2, and 4 bytes are left over.
  std::vector<std::int64_t> ids(tail.size() / 8);
  if (!ids.empty()) std::memcpy(ids.data(), tail.data(), ids.size() * 8);
  for (const auto& [id, token] : tokenizer->vocabulary()) {
    ids.push_back(id);
    if (ids.size() > 256) break;
  }
  (void)tokenizer->decode(ids);
  return 0;
}
