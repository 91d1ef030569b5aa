// The configuration of a streaming Moonshine model ("streaming_config.json").
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sonvek/engine_error.h"

namespace sonvek::engines::moonshine {

struct StreamingConfig {
  std::uint64_t encoder_dim = 0;  // values per feature frame and per encoded frame
  std::uint64_t decoder_dim = 0;  // values per memory frame
  std::uint64_t depth = 0;        // decoder layers
  std::uint64_t nheads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t vocab_size = 0;  // logits searched for the next token
  std::int64_t bos_id = 0;
  std::int64_t eos_id = 0;
  std::uint64_t frame_len = 0;         // not used
  std::uint64_t total_lookahead = 0;   // not used
  std::uint64_t d_model_frontend = 0;  // channels of the frontend's first convolution buffer
  std::uint64_t c1 = 0;                // channels of its second convolution buffer
  std::uint64_t c2 = 0;                // not used
  std::uint64_t max_seq_len = 448;     // most tokens generated

  bool operator==(const StreamingConfig&) const = default;
};

// Every field is the key's integer value, 0 when the key is missing or not an integer (448 for
// a missing or zero max_seq_len). Counts that are negative, zero where they size a buffer, or
// beyond any real model are a Tokenization error.
std::expected<StreamingConfig, EngineError> parse_streaming_config(std::string_view json);

// "StreamingConfig { encoder_dim: 320, ... }", every field by name.
std::string describe(const StreamingConfig& config);

}  // namespace sonvek::engines::moonshine
