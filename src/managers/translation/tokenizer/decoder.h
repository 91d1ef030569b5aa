// Decoders of tokenizer.json: Metaspace, Replace, Strip, Fuse, ByteFallback and Sequence. Each
// turns a list of token texts into another; the final list is joined.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmo_app_lib::managers::translation::tokenizer {

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual std::vector<std::string> decode_chain(std::vector<std::string> tokens) const = 0;
};

std::expected<std::unique_ptr<Decoder>, std::string> make_decoder(const nlohmann::json& j);

}  // namespace velmo_app_lib::managers::translation::tokenizer
