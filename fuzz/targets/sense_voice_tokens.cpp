// tokens.txt of SenseVoice models.
#include "sonvek/engines/sense_voice/tokens.h"
#include "support.h"

using velmo_fuzz::require;
namespace sv = sonvek::engines::sense_voice;

// Uses the input twice: as a token table that then goes through Base64 decoding, and whole as one
// Base64 text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velmo_fuzz::as_text(data, size);
  auto tokens = sv::parse_tokens(text);
  sv::decode_base64_tokens(tokens);
  if (auto decoded = sv::decode_base64(text)) {
    // Multiplied out to avoid rounding: 8 characters allow 6 bytes, as 24 <= 24.
    require(decoded->size() * 4 <= text.size() * 3, "Base64 decodes to at most 3/4 of its size");
  }
  return 0;
}
