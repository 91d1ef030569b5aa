// Greedy CTC decoding of SenseVoice logits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sonvek::engines::sense_voice {

struct DecodedToken {
  std::int64_t id = 0;
  std::size_t frame = 0;
  bool operator==(const DecodedToken&) const = default;
};

// logits: `frames` rows of `vocab` values. Per frame the largest logit (the first on ties); a
// token is emitted when it is neither the blank nor the previous frame's token.
std::vector<DecodedToken> ctc_greedy_decode(std::span<const float> logits, std::size_t frames,
                                            std::size_t vocab, std::int64_t blank_id);

}  // namespace sonvek::engines::sense_voice
