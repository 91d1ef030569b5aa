// Token, word and sentence timing of Parakeet results.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace sonvek::engines::parakeet {

// What the greedy decoder yields for one input item.
struct DecoderResult {
  std::string text;
  std::vector<float> timestamps;    // seconds, one per emitted token
  std::vector<std::string> tokens;  // token texts, one per emitted token
};

struct TimestampedToken {
  std::string text;
  float start = 0;
  float end = 0;
  bool is_blank = false;  // empty after trimming white space
};

struct TimestampedWord {
  std::string text;
  float start = 0;
  float end = 0;
  std::vector<TimestampedToken> tokens;
};

struct SentenceSegment {
  std::string text;
  float start = 0;
  float end = 0;
  std::vector<TimestampedWord> words;
};

std::vector<TimestampedToken> timestamped_tokens(const DecoderResult& result);
TimestampedWord build_word(std::span<const TimestampedToken> tokens);
SentenceSegment build_segment(std::span<const TimestampedWord> words);
std::vector<TimestampedWord> group_words(std::span<const TimestampedToken> tokens);
// The sentence segments of a result (non-empty ones; see the fallbacks in the code).
std::vector<SentenceSegment> sentence_segments(const DecoderResult& result);

// Joined token texts with their white space normalised: leading white space and white space not
// followed by a word go; white space before a word becomes one space.
std::string normalize_text(const std::string& joined);

}  // namespace sonvek::engines::parakeet
