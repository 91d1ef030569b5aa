// config.json of the translation models.
#include "managers/translation/marian_config.h"
#include "support.h"

// Hands the input to the parser and drops the result; only a crash counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)velmo_app_lib::managers::translation::parse_marian_config(velmo_fuzz::as_text(data, size));
  return 0;
}
