// Pre-tokenizers of tokenizer.json: Metaspace, WhitespaceSplit, Split and Sequence.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmo_app_lib::managers::translation::tokenizer {

// One piece of the text under pre-tokenization; `first` marks the piece that begins the text.
struct Piece {
  std::string text;
  bool first = false;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual std::vector<Piece> split(std::vector<Piece> pieces) const = 0;
};

std::expected<std::unique_ptr<PreTokenizer>, std::string> make_pre_tokenizer(
    const nlohmann::json& j);

// How the prepend of Metaspace applies.
enum class PrependScheme { Always, First, Never };
std::expected<PrependScheme, std::string> read_prepend_scheme(const nlohmann::json& j);

}  // namespace velmo_app_lib::managers::translation::tokenizer
