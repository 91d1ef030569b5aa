// The key-value store's file: what the store reads at open, and what it writes back.
#include "desktop/store/store.h"
#include "support.h"

using velmo_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto contents = desktop::store::Store::parse_contents(velmo_fuzz::as_text(data, size));
  if (!contents) return 0;
  require(contents->is_object(), "a readable store file is a JSON object");
  const std::string saved = desktop::store::Store::file_text(*contents);
  auto again = desktop::store::Store::parse_contents(saved);
  require(again.has_value(), "what the store writes it reads again");
  require(again->size() == contents->size(), "every key survives a save");
  return 0;
}
