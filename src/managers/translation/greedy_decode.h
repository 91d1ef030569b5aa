// Greedy decoding with the Marian model: the encoder once, then one token per decoder step over
// the key/value caches, until an end token or the step limit.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "managers/translation/marian_config.h"
#include "managers/translation/marian_model.h"

namespace velmo_app_lib::managers::translation {

inline constexpr std::size_t kMaxDecodeSteps = 512;

struct GreedyResult {
  std::vector<std::uint32_t> generated;  // begins with decoder_start_token_id
  bool ended = false;                    // an end token stopped the loop
};

// Decodes at most min(kMaxDecodeSteps, the model's position table) steps.
std::expected<GreedyResult, std::string> greedy_decode(MarianModel& model,
                                                       const MarianConfig& config,
                                                       std::span<const std::uint32_t> source);

}  // namespace velmo_app_lib::managers::translation
