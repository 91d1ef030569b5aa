// Normalizers of tokenizer.json: Precompiled, Replace, NFC, NFKC, NFD, NFKD, Strip, Lowercase and
// Sequence.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velmo_app_lib::managers::translation::tokenizer {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual std::string normalize(std::string_view text) const = 0;
};

// Builds a normalizer from its JSON object; an unknown type is an error.
std::expected<std::unique_ptr<Normalizer>, std::string> make_normalizer(const nlohmann::json& j);

}  // namespace velmo_app_lib::managers::translation::tokenizer
