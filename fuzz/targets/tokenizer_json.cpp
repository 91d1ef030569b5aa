// tokenizer.json of the translation models: the file, then a text to encode (after a NUL byte).
#include "managers/translation/tokenizer/tokenizer.h"
#include "support.h"

using velmo_app_lib::managers::translation::tokenizer::Tokenizer;
using velmo_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [file, text] = velmo_fuzz::split_at_nul(velmo_fuzz::as_text(data, size));
  auto tokenizer = Tokenizer::from_json_text(file);
  if (!tokenizer) return 0;
  for (bool special : {false, true}) {
    auto ids = tokenizer->encode(text, special);
    if (!ids) continue;
    if (auto limit = tokenizer->truncation_length(); limit && special) {
      require(ids->size() <= *limit, "encode keeps to the truncation length");
    }
    (void)tokenizer->decode(*ids, true);
    (void)tokenizer->decode(*ids, false);
  }
  // Ids that no vocabulary holds.
  const std::uint32_t odd[] = {0, 1, 0xffffffffu, 0x7fffffffu, 250000};
  (void)tokenizer->decode(odd, true);
  (void)tokenizer->decode(odd, false);
  (void)tokenizer->token_to_id(text);
  return 0;
}
