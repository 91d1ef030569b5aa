/*
 * Loads a Unigram vocabulary from JSON and splits a piece of text into the vocabulary entries with
 * the highest total score. from_json assigns ids by position and derives the score of an unknown
 * character from the lowest score in the vocabulary. encode then fills a table of best scores by
 * byte position, walks it back from the end, and turns the path into ids, resolving unknown
 * characters through byte tokens or the unknown id. Excluded ids are skipped in the table search
 * only; id_of still finds them.
 */
#include "managers/translation/tokenizer/unigram.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "managers/translation/tokenizer/unicode.h"

namespace velmo_app_lib::managers::translation::tokenizer {

namespace {
constexpr double kUnkPenalty = 10.0;
}

std::expected<Unigram, std::string> Unigram::from_json(const nlohmann::json& j) {
  Unigram u;
  const auto vocab = j.find("vocab");
  if (vocab == j.end() || !vocab->is_array()) {
    return std::unexpected(std::string("Unigram: missing `vocab`"));
  }
  if (vocab->size() > kMaxVocabularySize) {
    return std::unexpected(
        fmt::format("Unigram: vocabulary has more than {} entries", kMaxVocabularySize));
  }
  double min_score = std::numeric_limits<double>::max();
  for (const auto& entry : *vocab) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
      return std::unexpected(
          fmt::format("Unigram: vocabulary entry {} is not [piece, score]", u.pieces_.size()));
    }
    // The id is the position in the array, so duplicates must still take a slot in pieces_ and
    // scores_ or the later ids would shift.
    const auto id = static_cast<std::uint32_t>(u.pieces_.size());
    std::string piece = entry[0].get<std::string>();
    const double score = entry[1].get<double>();
    u.ids_.emplace(piece, id);  // the first of duplicate pieces wins
    u.max_piece_bytes_ = std::max(u.max_piece_bytes_, piece.size());
    u.pieces_.push_back(std::move(piece));
    u.scores_.push_back(score);
    min_score = std::min(min_score, score);
  }
  if (u.pieces_.empty()) return std::unexpected(std::string("Unigram: empty vocabulary"));
  // Keeps an unknown character worse than any single vocabulary entry: with a lowest score of
  // -15.5 it scores -25.5.
  u.unk_score_ = min_score - kUnkPenalty;
  if (const auto it = j.find("unk_id"); it != j.end() && !it->is_null()) {
    // The unsigned test refuses negative and fractional ids, and the comparison is made in 64 bits
    // so that a huge value is rejected before it is narrowed to 32.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() >= u.pieces_.size()) {
      return std::unexpected(fmt::format("Unigram: unk_id {} outside the vocabulary", it->dump()));
    }
    u.unk_id_ = it->get<std::uint32_t>();
  }
  if (const auto it = j.find("byte_fallback"); it != j.end() && it->is_boolean()) {
    u.byte_fallback_ = it->get<bool>();
  }
  return u;
}

std::optional<std::uint32_t> Unigram::id_of(std::string_view piece) const {
  const auto it = ids_.find(std::string(piece));
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::expected<std::vector<std::uint32_t>, std::string> Unigram::encode(
    std::string_view piece) const {
  const std::size_t n = piece.size();
  if (n == 0) return std::vector<std::uint32_t>{};
  // Cannot collide with a real id, because the vocabulary size is capped far below this value.
  constexpr std::uint32_t kUnkNode = std::numeric_limits<std::uint32_t>::max();
  struct Best {
    double score = -std::numeric_limits<double>::infinity();
    std::size_t from = 0;
    std::uint32_t id = 0;
    bool reached = false;
  };
  std::vector<Best> best(n + 1);
  best[0].reached = true;
  best[0].score = 0.0;
  std::string key;
  for (std::size_t i = 0; i < n; ++i) {
    // Positions inside a multi-byte character are never reached, so no segment starts there.
    if (!best[i].reached) continue;
    std::size_t clen = utf8_char_length(piece, i);
    if (clen == 0) clen = 1;
    bool single = false;
    // Every vocabulary piece that starts here, ending at a character boundary.
    std::size_t e = i;
    while (e < n && e - i < max_piece_bytes_) {
      // An invalid byte counts as a character of length one, so the scan moves forward on
      // malformed input too.
      std::size_t l = utf8_char_length(piece, e);
      e += l == 0 ? 1 : l;
      if (e - i > max_piece_bytes_) break;
      key.assign(piece.substr(i, e - i));
      const auto it = ids_.find(key);
      if (it == ids_.end() || excluded_.contains(it->second)) continue;
      if (e == i + clen) single = true;
      const double s = best[i].score + scores_[it->second];
      // The strict comparison keeps the earlier start on a tie. With a = -1, b = -2 and ab = -2.5,
      // the text "ab" first reaches position 2 at -2.5, and the route through "a" at -3 does not
      // replace it.
      if (!best[e].reached || s > best[e].score) best[e] = {s, i, it->second, true};
    }
    // When no entry covers exactly this character, an unknown step does. Every reached position
    // thus leads to the next character, so position n is always reached and the walk back has a
    // full path.
    if (!single) {
      const double s = best[i].score + unk_score_;
      const std::size_t end = i + clen;
      if (!best[end].reached || s > best[end].score) best[end] = {s, i, kUnkNode, true};
    }
  }
  // Walk back the best path.
  struct Token {
    std::size_t begin;
    std::size_t end;
    std::uint32_t id;
  };
  std::vector<Token> path;
  // Each from lies before its position, so the walk ends at 0; it yields the segments last to
  // first, hence the reverse.
  for (std::size_t pos = n; pos > 0;) {
    const Best& b = best[pos];
    path.push_back({b.from, pos, b.id});
    pos = b.from;
  }
  std::reverse(path.begin(), path.end());
  std::vector<std::uint32_t> ids;
  bool previous_unk = false;
  for (const auto& t : path) {
    if (t.id != kUnkNode) {
      ids.push_back(t.id);
      previous_unk = false;
      continue;
    }
    if (byte_fallback_) {
      std::vector<std::uint32_t> bytes;
      // Byte tokens are used only if every byte of the character has one: "é" needs both <0xC3>
      // and <0xA9>. Otherwise none are added and the character falls through to the unknown id.
      bool all = true;
      for (std::size_t k = t.begin; k < t.end; ++k) {
        const auto id = id_of(fmt::format("<0x{:02X}>", static_cast<unsigned char>(piece[k])));
        if (!id) {
          all = false;
          break;
        }
        bytes.push_back(*id);
      }
      if (all) {
        ids.insert(ids.end(), bytes.begin(), bytes.end());
        previous_unk = false;
        continue;
      }
    }
    if (!unk_id_) {
      return std::unexpected(std::string("Encountered an unknown token but `unk_id` is missing"));
    }
    if (!previous_unk) ids.push_back(*unk_id_);  // consecutive unknowns fuse into one
    previous_unk = true;
  }
  return ids;
}

}  // namespace velmo_app_lib::managers::translation::tokenizer
