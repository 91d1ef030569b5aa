/*
 * Picks the highest-scoring token at each decoder step and feeds it back as the next input. The
 * caches are cleared first, so nothing of an earlier sentence reaches this one, and a failure in
 * the model ends the run with its message.
 */
#include "managers/translation/greedy_decode.h"

#include <algorithm>

namespace velmo_app_lib::managers::translation {

std::expected<GreedyResult, std::string> greedy_decode(MarianModel& model,
                                                       const MarianConfig& config,
                                                       std::span<const std::uint32_t> source) {
  model.reset_caches();
  auto enc = model.encode(source);
  if (!enc) return std::unexpected(enc.error());
  GreedyResult r;
  r.generated.push_back(config.decoder_start_token_id);
  const std::size_t steps = std::min(kMaxDecodeSteps, model.max_positions());
  for (std::size_t step = 1; step <= steps; ++step) {
    // Step 1 feeds the start token at position 0; step 2 finds two tokens and feeds just the
    // second, at position 1.
    const std::size_t p = step == 1 ? 0 : r.generated.size() - 1;
    const std::span<const std::uint32_t> input(r.generated.data() + p, r.generated.size() - p);
    auto logits = model.decode(input, *enc, p);
    if (!logits) return std::unexpected(logits.error());
    if (logits->size() == 0) return std::unexpected(std::string("empty logits"));
    // Lowest index among equal largest values.
    Eigen::Index best = 0;
    for (Eigen::Index i = 1; i < logits->size(); ++i) {
      if ((*logits)[i] > (*logits)[best]) best = i;
    }
    const auto token = static_cast<std::uint32_t>(best);
    // Stored before the test, so an end token stays in the result.
    r.generated.push_back(token);
    if (token == config.eos_token_id || token == config.forced_eos_token_id) {
      r.ended = true;
      break;
    }
  }
  return r;
}

}  // namespace velmo_app_lib::managers::translation
