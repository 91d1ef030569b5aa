// The output filters, the custom-word correction and the clean-up on synthetic transcripts.
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_toolkit/text/custom_words.h"
#include "audio_toolkit/text/filters.h"
#include "transcription_cleaner/transcription_cleaner.h"

namespace {

namespace text = velmo_app_lib::audio_toolkit::text;

// Builds repeatable pseudo-random transcripts and times the text steps on them, first chained as a
// whole and then one by one. The custom words serve twice: the generator plants misspelt copies of
// them in the text, and the correction step gets the same list to match against. This threshold is
// shared too, so the chain and the single step do the same kind of matching.
constexpr double kThreshold = 0.18;

// A small deterministic generator, so every run measures the same text.
struct Random {
  std::uint64_t state;
  std::uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the upper 31 bits, because the low bits of a generator that wraps at a power of two
    // repeat after short periods.
    return static_cast<std::uint32_t>(state >> 33);
  }
  // n must not be zero.
  std::size_t below(std::size_t n) { return next() % n; }
};

const std::vector<std::string>& custom_words() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid and later calls cost almost nothing.
  static const std::vector<std::string> words = [] {
    const char* first[] = {"Kor", "Zen", "Vel", "Tra", "Mir", "Qua", "Bel", "Dor", "Fen", "Gal",
                           "Hex", "Jun", "Lum", "Nex", "Orb", "Pyr", "Rho", "Syl", "Tor", "Wex"};
    const char* second[] = {"avex",   "ilon",   "umbra", "etrix", "adyne",
                            "oscope", "ington", "arium", "odex",  "ython"};
    std::vector<std::string> w;
    // Each of the 20 beginnings is joined to each of the 10 endings, starting with "Koravex".
    for (const char* a : first) {
      for (const char* b : second)
        w.push_back(std::string(a) + b);
    }
    return w;  // 200 words
  }();
  return words;
}

// Plain English words with some fillers, stutters, false starts, misspelt custom words and
// sentence punctuation.
std::string transcript(std::size_t word_count) {
  static const char* vocabulary[] = {
      "the",     "we",       "should", "deploy",   "service", "today",   "because", "it",
      "is",      "ready",    "and",    "then",     "maybe",   "check",   "logs",    "after",
      "lunch",   "meeting",  "with",   "team",     "about",   "numbers", "for",     "next",
      "quarter", "please",   "send",   "report",   "to",      "manager", "I",       "think",
      "that",    "works",    "really", "well",     "when",    "users",   "open",    "window",
      "project", "timeline", "budget", "question", "answer",  "simple",  "fast",    "build"};
  // The seed is fixed on each call and word_count does not influence the draws, so a shorter
  // transcript is an exact prefix of a longer one.
  Random random{42};
  const auto& customs = custom_words();
  std::string out;
  out.reserve(word_count * 7);
  for (std::size_t i = 0; i < word_count; ++i) {
    if (i > 0) out.push_back(' ');
    // Out of 100 rolls, 3 give a filler, 2 a misspelt custom word, 1 a stutter, 1 a false start
    // and 93 a vocabulary word. Stutters and false starts add three words in one pass, so the text
    // holds somewhat more than word_count words.
    const std::size_t roll = random.below(100);
    if (roll < 3) {
      out += random.below(2) == 0 ? "uh" : "um,";
    } else if (roll < 5) {
      // A custom word with one letter changed.
      std::string w = customs[random.below(customs.size())];
      // Changes the last letter but one: with a drawn 'q', "Koravex" ends up as "koravqx". The
      // draw can also hit the letter already there, leaving only the case different.
      w[w.size() - 2] = static_cast<char>('a' + random.below(26));
      for (char& c : w)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out += w;
    } else if (roll < 6) {
      out += "so so so";
    } else if (roll < 7) {
      out += "want to... want";
    } else {
      out += vocabulary[random.below(std::size(vocabulary))];
    }
    // One pass in twelve on average adds punctuation, a full stop twice as often as a comma.
    if (random.below(12) == 0) out += random.below(3) == 0 ? "," : ".";
  }
  return out;
}

// An empty result here would leave the later steps of the chain nothing to do and make its times
// meaningless, so the program aborts instead.
void check_not_filtered(const std::string& s) {
  if (text::filter_hallucinations(s).empty()) {
    std::fprintf(stderr, "the synthetic transcript was judged a hallucination\n");
    std::abort();
  }
}

void BM_WholeChain(benchmark::State& state) {
  const std::string input = transcript(static_cast<std::size_t>(state.range(0)));
  check_not_filtered(input);
  const auto& customs = custom_words();
  for (auto _ : state) {
    // Each step works on the output of the one before, so the order affects both the result and
    // the time.
    std::string s = text::filter_hallucinations(input);
    s = text::apply_custom_words(s, customs, kThreshold);
    s = text::remove_filler_words(s);
    s = velmo_app_lib::transcription_cleaner::clean_transcription(s, "en");
    benchmark::DoNotOptimize(s);
  }
  state.SetComplexityN(state.range(0));
  // Counts the bytes of the input, not of the cleaned text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
// Three sizes, each ten times the last, give the linear fit points to work with.
BENCHMARK(BM_WholeChain)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Gives the step the raw transcript rather than an earlier step's output, so the single times need
// not add up to the time of the whole chain.
template <typename F>
void run_step(benchmark::State& state, F step) {
  const std::string input = transcript(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string s = step(input);
    benchmark::DoNotOptimize(s);
  }
  state.SetComplexityN(state.range(0));
}

void BM_FilterHallucinations(benchmark::State& state) {
  run_step(state, [](const std::string& s) { return text::filter_hallucinations(s); });
}
void BM_ApplyCustomWords(benchmark::State& state) {
  run_step(state, [](const std::string& s) {
    return text::apply_custom_words(s, custom_words(), kThreshold);
  });
}
void BM_RemoveFillerWords(benchmark::State& state) {
  run_step(state, [](const std::string& s) { return text::remove_filler_words(s); });
}
void BM_CleanTranscription(benchmark::State& state) {
  run_step(state, [](const std::string& s) {
    return velmo_app_lib::transcription_cleaner::clean_transcription(s, "en");
  });
}
BENCHMARK(BM_FilterHallucinations)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyCustomWords)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveFillerWords)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanTranscription)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
