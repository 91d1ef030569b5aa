// The Marian model configuration read from config.json: strict types, no defaults except
// decoder_vocab_size, duplicate keys refused; errors name the fault with its line and column.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmo_app_lib::managers::translation {

struct Activation {
  enum class Kind {
    Gelu,
    NewGelu,
    Relu,
    Relu2,
    Relu6,
    Silu,
    Sigmoid,
    HardSigmoid,
    Swiglu,
    Swish,
    Mish,
    HardSwish,
    GeluPytorchTanh,
    Elu,
    LeakyRelu,
  };
  Kind kind = Kind::Gelu;
  double parameter = 0.0;  // alpha of elu, slope of leakyrelu
};

struct MarianConfig {
  std::uint64_t vocab_size = 0;
  std::optional<std::uint64_t> decoder_vocab_size;
  std::uint64_t max_position_embeddings = 0;
  std::uint64_t encoder_layers = 0;
  std::uint64_t encoder_ffn_dim = 0;
  std::uint64_t encoder_attention_heads = 0;
  std::uint64_t decoder_layers = 0;
  std::uint64_t decoder_ffn_dim = 0;
  std::uint64_t decoder_attention_heads = 0;
  bool use_cache = false;
  bool is_encoder_decoder = false;
  Activation activation_function;
  std::uint64_t d_model = 0;
  std::uint32_t decoder_start_token_id = 0;
  bool scale_embedding = false;
  std::uint32_t pad_token_id = 0;
  std::uint32_t eos_token_id = 0;
  std::uint32_t forced_eos_token_id = 0;
  bool share_encoder_decoder_embeddings = false;
};

// Parses the whole text as one JSON value into a MarianConfig.
std::expected<MarianConfig, std::string> parse_marian_config(std::string_view text);

}  // namespace velmo_app_lib::managers::translation
