// tokenizer.bin of streaming Moonshine models, then ids to decode (eight bytes each).
#include "sonvek/engines/moonshine/bin_tokenizer.h"
#include "support.h"

#include <cstring>

// Parses the part before the first NUL as the token table, then decodes the tail's ids and the
// table's first indexes in one list.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [table, tail] = velmo_fuzz::split_at_nul(velmo_fuzz::as_text(data, size));
  auto tokenizer = sonvek::engines::moonshine::BinTokenizer::parse(table);
  std::vector<std::int64_t> ids(tail.size() / 8);
  if (!ids.empty()) std::memcpy(ids.data(), tail.data(), ids.size() * 8);
  // Adds up to 64 indexes that the table does hold, which ids from the tail seldom are.
  for (std::size_t i = 0; i < tokenizer.tokens().size() && i < 64; ++i)
    ids.push_back(static_cast<std::int64_t>(i));
  (void)tokenizer.decode(ids);
  return 0;
}
