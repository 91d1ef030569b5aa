/*
 * Picks the best token of each frame and collapses runs, keeping the frame where each run began.
 */
#include "sonvek/engines/sense_voice/decoder.h"

namespace sonvek::engines::sense_voice {

std::vector<DecodedToken> ctc_greedy_decode(std::span<const float> logits, std::size_t frames,
                                            std::size_t vocab, std::int64_t blank_id) {
  std::vector<DecodedToken> out;
  if (vocab == 0) return out;
  std::int64_t previous = -1;
  // Stops before a row that the logits do not fully cover.
  for (std::size_t t = 0; t < frames && (t + 1) * vocab <= logits.size(); ++t) {
    const float* row = logits.data() + t * vocab;
    std::size_t best = 0;
    for (std::size_t v = 1; v < vocab; ++v) {
      if (row[v] > row[best]) best = v;
    }
    const auto token = static_cast<std::int64_t>(best);
    if (token != blank_id && token != previous) out.push_back({token, t});
    // Blanks are remembered too, so with blank 0 the frames 5 5 0 5 emit 5 twice, at frames 0 and
    // 3.
    previous = token;
  }
  return out;
}

}  // namespace sonvek::engines::sense_voice
