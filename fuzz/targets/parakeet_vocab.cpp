// vocab.txt of Parakeet models.
#include "sonvek/engines/parakeet/model.h"
#include "support.h"

using velmo_fuzz::require;

// Parses the input as a vocabulary and checks that its blank id indexes the token list.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto vocab = sonvek::engines::parakeet::parse_vocabulary(velmo_fuzz::as_text(data, size));
  if (!vocab) return 0;
  // A blank id of 4 needs at least 5 tokens.
  require(vocab->blank_id >= 0 && static_cast<std::size_t>(vocab->blank_id) < vocab->tokens.size(),
          "the blank id is a token of the vocabulary");
  return 0;
}
