/*
 * Turns JSON text into a checked StreamingConfig and formats one as a line for the log.
 * parse_streaming_config is driven by a table that ties a key to its member and upper limit: a
 * first pass reads the counts and refuses negative ones, a second refuses zeros and values over
 * the limit. The two ids are read on their own, between the passes.
 */
#include "sonvek/engines/moonshine/streaming_config.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace sonvek::engines::moonshine {
namespace {

// Within these limits depth * nheads * head_dim is at most 2^10 * 2^16 * 2^16 = 2^42, which leaves
// room in 64 bits for the sequence length that the cache sizes multiply in.
constexpr std::int64_t kMaxDim = 1 << 16;
constexpr std::int64_t kMaxDepth = 1 << 10;
constexpr std::int64_t kMaxVocab = 1 << 24;

std::int64_t field(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return 0;
  auto it = doc.find(key);
  if (it == doc.end()) return 0;
  // nlohmann::json stores non-negative integers as unsigned, and is_number_integer matches them
  // too, so this test comes first. A value above the int64 maximum reads as 0, where a plain cast
  // would make it negative. A number written as 3.0 is a float and reads as 0.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

EngineError invalid(std::string text) {
  return EngineError::tokenization(fmt::format("Invalid streaming config: {}", text));
}

}  // namespace

std::expected<StreamingConfig, EngineError> parse_streaming_config(std::string_view json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(EngineError::tokenization(
        fmt::format("Failed to parse streaming_config.json: {}", e.what())));
  }
  struct Count {
    const char* name;
    std::uint64_t StreamingConfig::*member;
    std::int64_t max;  // 0: not a size, only refused when negative
  };
  static constexpr Count kCounts[] = {
      {"encoder_dim", &StreamingConfig::encoder_dim, kMaxDim},
      {"decoder_dim", &StreamingConfig::decoder_dim, kMaxDim},
      {"depth", &StreamingConfig::depth, kMaxDepth},
      {"nheads", &StreamingConfig::nheads, kMaxDim},
      {"head_dim", &StreamingConfig::head_dim, kMaxDim},
      {"vocab_size", &StreamingConfig::vocab_size, kMaxVocab},
      {"frame_len", &StreamingConfig::frame_len, 0},
      {"total_lookahead", &StreamingConfig::total_lookahead, 0},
      {"d_model_frontend", &StreamingConfig::d_model_frontend, kMaxDim},
      {"c1", &StreamingConfig::c1, kMaxDim},
      {"c2", &StreamingConfig::c2, 0},
      {"max_seq_len", &StreamingConfig::max_seq_len, 0},
  };
  StreamingConfig c;
  std::int64_t raw[std::size(kCounts)];
  for (std::size_t i = 0; i < std::size(kCounts); ++i) {
    raw[i] = field(doc, kCounts[i].name);
    // This must come before the cast below, which would turn -1 into 2^64 - 1.
    if (raw[i] < 0)
      return std::unexpected(invalid(fmt::format("{} is negative ({})", kCounts[i].name, raw[i])));
    c.*kCounts[i].member = static_cast<std::uint64_t>(raw[i]);
  }
  c.bos_id = field(doc, "bos_id");
  c.eos_id = field(doc, "eos_id");
  if (c.max_seq_len == 0) c.max_seq_len = 448;
  // Tested ahead of the table, so an empty object gets this message and not one about encoder_dim.
  if (c.depth == 0 || c.decoder_dim == 0 || c.vocab_size == 0)
    return std::unexpected(invalid("depth, decoder_dim, and vocab_size must be > 0"));
  for (std::size_t i = 0; i < std::size(kCounts); ++i) {
    if (kCounts[i].max == 0) continue;
    if (raw[i] == 0)
      return std::unexpected(invalid(fmt::format("{} must be > 0", kCounts[i].name)));
    if (raw[i] > kCounts[i].max) {
      return std::unexpected(
          invalid(fmt::format("{} is {}, more than {}", kCounts[i].name, raw[i], kCounts[i].max)));
    }
  }
  return c;
}

std::string describe(const StreamingConfig& c) {
  // Doubled braces are fmt's escape for single literal ones.
  return fmt::format(
      "StreamingConfig {{ encoder_dim: {}, decoder_dim: {}, depth: {}, nheads: {}, head_dim: {}, "
      "vocab_size: {}, bos_id: {}, eos_id: {}, frame_len: {}, total_lookahead: {}, "
      "d_model_frontend: {}, c1: {}, c2: {}, max_seq_len: {} }}",
      c.encoder_dim, c.decoder_dim, c.depth, c.nheads, c.head_dim, c.vocab_size, c.bos_id, c.eos_id,
      c.frame_len, c.total_lookahead, c.d_model_frontend, c.c1, c.c2, c.max_seq_len);
}

}  // namespace sonvek::engines::moonshine
