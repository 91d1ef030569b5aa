// streaming_config.json of streaming Moonshine models.
#include "sonvek/engines/moonshine/streaming_config.h"
#include "support.h"

using velmo_fuzz::require;

// Parses the input as a configuration and, if it is accepted, checks its sizes before describing
// it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = sonvek::engines::moonshine::parse_streaming_config(velmo_fuzz::as_text(data, size));
  if (!config) return 0;
  // Refusing an input is a normal outcome; accepting one with a size of zero or less is the
  // failure.
  require(config->max_seq_len > 0, "a read configuration generates at least one token");
  require(config->encoder_dim > 0 && config->decoder_dim > 0 && config->vocab_size > 0,
          "a read configuration sizes its buffers");
  (void)sonvek::engines::moonshine::describe(*config);
  return 0;
}
