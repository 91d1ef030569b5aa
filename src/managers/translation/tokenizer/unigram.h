// The Unigram model: the most probable segmentation of a piece (Viterbi over the vocabulary's
// log probabilities), unknown characters fused into one unknown token, optional byte fallback.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmo_app_lib::managers::translation::tokenizer {

// The largest vocabulary read: real ones hold up to about 250000 pieces.
inline constexpr std::size_t kMaxVocabularySize = 1'000'000;

class Unigram {
 public:
  static std::expected<Unigram, std::string> from_json(const nlohmann::json& j);

  // Ids of one pre-tokenized piece. `excluded` ids are never matched inside text.
  std::expected<std::vector<std::uint32_t>, std::string> encode(std::string_view piece) const;

  std::size_t vocab_size() const { return pieces_.size(); }
  const std::string& piece(std::uint32_t id) const { return pieces_[id]; }
  std::optional<std::uint32_t> id_of(std::string_view piece) const;
  void exclude(std::uint32_t id) { excluded_.insert(id); }

 private:
  std::vector<std::string> pieces_;
  std::vector<double> scores_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::unordered_set<std::uint32_t> excluded_;
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_ = false;
  std::size_t max_piece_bytes_ = 0;
  double unk_score_ = 0.0;
};

}  // namespace velmo_app_lib::managers::translation::tokenizer
