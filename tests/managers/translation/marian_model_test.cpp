/*
 * Compares the translation model with reference numbers stored in JSON fixtures, from the encoder
 * states up to whole greedy translations. The tests parse the fixture config, build a model from a
 * weights file, then run encode, decode and greedy_decode on it. Decoding keeps state: the model
 * caches the positions it has seen, so a new sequence needs empty caches and position 0, and each
 * later call passes the number of positions already fed. The remaining tests bend one thing at a
 * time, such as the config, the weights or the input, and expect an error or an early stop.
 */
#include "managers/translation/marian_model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "managers/translation/greedy_decode.h"
#include "test_support.h"

namespace velmo_app_lib::managers::translation {
namespace {

using nlohmann::json;

struct Fixture {
  MarianConfig config;
  json expected;
};

// Uses EXPECT rather than ASSERT because a fatal gtest assertion can only stand in a function that
// returns void.
Fixture load_fixture() {
  Fixture f;
  auto c = parse_marian_config(
      velmo_test::read_file(velmo_test::fixture("translation_marian/config.json")));
  EXPECT_TRUE(c) << c.error();
  f.config = *c;
  f.expected = velmo_test::read_json(velmo_test::fixture("translation_marian/expected.json"));
  return f;
}

// Opens the weights only for the duration of the build: the SafeTensors object ends with this
// function, so the returned model must not depend on it staying alive. The model is moved out of
// the result, not copied.
MarianModel build(const MarianConfig& config, const std::string& file = "model.safetensors") {
  auto w = SafeTensors::open(velmo_test::fixture("translation_marian/" + file));
  EXPECT_TRUE(w) << w.error();
  auto m = MarianModel::build(config, *w);
  EXPECT_TRUE(m) << m.error();
  return std::move(*m);
}

// A failed ASSERT leaves only this helper, not the test that called it, so the calling test runs
// on. Sizes are compared first because the loop indexes both sides by the wanted length.
void expect_close(const Eigen::VectorXf& got, const json& want, float tol,
                  const std::string& what) {
  ASSERT_EQ(static_cast<std::size_t>(got.size()), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_NEAR(got[static_cast<Eigen::Index>(i)], want[i].get<float>(), tol)
        << what << " at " << i;
  }
}

TEST(MarianModel, MatchesNumpyForwardPass) {
  auto f = load_fixture();
  auto model = build(f.config);
  const auto src = f.expected["src"].get<std::vector<std::uint32_t>>();
  auto enc = model.encode(src);
  ASSERT_TRUE(enc) << enc.error();
  const auto& want_enc = f.expected["encoder_states"];
  // One row of encoder states belongs to one source token.
  ASSERT_EQ(static_cast<std::size_t>(enc->rows()), want_enc.size());
  for (std::size_t r = 0; r < want_enc.size(); ++r) {
    for (std::size_t c = 0; c < want_enc[r].size(); ++c) {
      ASSERT_NEAR((*enc)(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)),
                  want_enc[r][c].get<float>(), 1e-4f);
    }
  }
  // The decode below starts at position 0, which has to match the number of cached positions.
  model.reset_caches();
  const std::uint32_t start = f.config.decoder_start_token_id;
  auto first = model.decode(std::span(&start, 1), *enc, 0);
  ASSERT_TRUE(first) << first.error();
  expect_close(*first, f.expected["first_logits"], 1e-4f, "first step");

  // Later steps feed one token each over the cache; numpy recomputes the whole prefix.
  const auto prefix = f.expected["prefix"].get<std::vector<std::uint32_t>>();
  // Holds the logits of the latest step; only those after the last prefix token have a reference
  // to compare with.
  Eigen::VectorXf last;
  // Starts at 1 because the start token was already decoded at position 0. For a prefix of three
  // tokens the calls are for positions 1 and 2, each equal to the cache length at that moment.
  for (std::size_t p = 1; p < prefix.size(); ++p) {
    auto l = model.decode(std::span(&prefix[p], 1), *enc, p);
    ASSERT_TRUE(l) << l.error();
    last = *l;
  }
  // With a one-token prefix the loop never runs and `last` stays empty, so there would be nothing
  // to compare.
  if (prefix.size() > 1) expect_close(last, f.expected["prefix_logits"], 1e-4f, "cached step");

  // Feeding the whole prefix at once gives the same last logits.
  model.reset_caches();
  auto all = model.decode(prefix, *enc, 0);
  ASSERT_TRUE(all);
  expect_close(*all, f.expected["prefix_logits"], 1e-4f, "whole prefix");
}

TEST(MarianModel, GreedyTokensMatchNumpyAndRepeat) {
  auto f = load_fixture();
  auto model = build(f.config);
  const auto src = f.expected["src"].get<std::vector<std::uint32_t>>();
  const auto want = f.expected["tokens"].get<std::vector<std::uint32_t>>();
  // The second run uses the same model, so anything the first run left in the caches would show up
  // as different tokens.
  for (int run = 0; run < 2; ++run) {
    auto r = greedy_decode(model, f.config, src);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->generated, want) << "run " << run;
    // The reference may itself have been cut off by a limit, so the end flag is derived from its
    // last token instead of being assumed true.
    EXPECT_EQ(r->ended, want.back() == f.config.eos_token_id);
  }
  for (const auto& s : f.expected["sentences"]) {
    auto r = greedy_decode(model, f.config, s["src"].get<std::vector<std::uint32_t>>());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->generated, s["tokens"].get<std::vector<std::uint32_t>>()) << s["text"];
    EXPECT_TRUE(r->ended);
  }
}

TEST(MarianModel, StopsAtStepLimitAndAtForcedEos) {
  auto f = load_fixture();
  // These weights do not lead to an end token for this source, which leaves the step limit as the
  // only way out of the loop.
  auto never = build(f.config, "model_no_eos.safetensors");
  const auto src = f.expected["src"].get<std::vector<std::uint32_t>>();
  auto r = greedy_decode(never, f.config, src);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->ended);
  // The smaller of the two limits decides, and the result holds one token more than it: a limit of
  // 64 would give 65 tokens. The explicit template argument brings both limits to one type.
  EXPECT_EQ(r->generated.size(),
            std::min<std::size_t>(kMaxDecodeSteps, f.config.max_position_embeddings) + 1);

  // A forced end token that differs from eos ends the loop too.
  const auto want = f.expected["tokens"].get<std::vector<std::uint32_t>>();
  // With three or more reference tokens, stopping after the second is clearly earlier than the
  // normal end.
  ASSERT_GE(want.size(), 3u);
  MarianConfig forced = f.config;
  // The second reference token becomes the forced end, while eos_token_id stays as it was. The
  // loop should therefore emit want[0], then want[1], keep that token in the output and report a
  // proper end.
  forced.forced_eos_token_id = want[1];
  auto model = build(forced);
  auto stopped = greedy_decode(model, forced, src);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->generated, (std::vector<std::uint32_t>{want[0], want[1]}));
  EXPECT_TRUE(stopped->ended);
}

TEST(MarianModel, ActivationsMatchNumpy) {
  auto f = load_fixture();
  const auto src = f.expected["src"].get<std::vector<std::uint32_t>>();
  for (const auto& c : f.expected["activations"]) {
    // Changes the JSON and parses it again instead of setting a field, so the parser's handling of
    // the activation name is tested along with the computation. The weights stay the same for each
    // activation.
    json cfg = velmo_test::read_json(velmo_test::fixture("translation_marian/config.json"));
    cfg["activation_function"] = c["activation"];
    auto config = parse_marian_config(cfg.dump());
    ASSERT_TRUE(config) << config.error();
    auto model = build(*config);
    auto enc = model.encode(src);
    ASSERT_TRUE(enc);
    const std::uint32_t start = config->decoder_start_token_id;
    // No cache reset is needed here, as the model was just built and has decoded nothing yet.
    auto logits = model.decode(std::span(&start, 1), *enc, 0);
    ASSERT_TRUE(logits);
    expect_close(*logits, c["first_logits"], 1e-4f, c["activation"].dump());
  }
}

TEST(MarianModel, HalfPrecisionWeightsLoadAsF32) {
  auto f = load_fixture();
  auto full = build(f.config);
  auto half = build(f.config, "model_f16.safetensors");
  const auto src = f.expected["src"].get<std::vector<std::uint32_t>>();
  auto a = full.encode(src);
  auto b = half.encode(src);
  ASSERT_TRUE(a && b);
  // The tolerance is far wider than the 1e-4 used elsewhere because rounding the weights to 16
  // bits shifts the results themselves.
  EXPECT_LT((*a - *b).cwiseAbs().maxCoeff(), 0.05f);
}

TEST(MarianModel, RefusesWeightsThatDisagreeWithTheConfig) {
  auto f = load_fixture();
  auto w = SafeTensors::open(velmo_test::fixture("translation_marian/model.safetensors"));
  ASSERT_TRUE(w);
  // `change` damages a valid config in one respect, and `part` is the piece of text the resulting
  // error has to contain.
  struct Case {
    std::string what;
    std::function<void(MarianConfig&)> change;
    std::string part;
  };
  // Layers count from 0, so asking for three encoder layers makes layers.2 the missing one. The
  // million decoder layers must also fail at layers.2, which means stopping at the first gap. The
  // ffn size of 2^60 guards against comparing element counts: multiplied by 16 it already wraps to
  // 0 in 64 bits.
  const Case cases[] = {
      {"wider model", [](MarianConfig& c) { c.d_model = 32; }, "shape mismatch"},
      {"more layers", [](MarianConfig& c) { c.encoder_layers = 3; }, "model.encoder.layers.2"},
      {"more decoder layers", [](MarianConfig& c) { c.decoder_layers = 1000000; },
       "model.decoder.layers.2"},
      {"larger vocabulary",
       [](MarianConfig& c) {
         c.vocab_size += 1;
         // Clears the separate decoder size so that it cannot keep the old value beside the
         // enlarged vocab_size.
         c.decoder_vocab_size.reset();
       },
       "shape mismatch"},
      {"heads do not divide", [](MarianConfig& c) { c.encoder_attention_heads = 3; }, "heads"},
      {"no heads", [](MarianConfig& c) { c.decoder_attention_heads = 0; }, "heads"},
      {"wider ffn", [](MarianConfig& c) { c.decoder_ffn_dim = 64; }, "fc1"},
      {"huge ffn", [](MarianConfig& c) { c.encoder_ffn_dim = 1ull << 60; }, "shape mismatch"},
      {"zero vocabulary", [](MarianConfig& c) { c.vocab_size = 0; }, "vocab_size"},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so the damage of one does not carry over into the next.
    MarianConfig cfg = f.config;
    c.change(cfg);
    auto m = MarianModel::build(cfg, *w);
    ASSERT_FALSE(m) << c.what;
    EXPECT_NE(m.error().find(c.part), std::string::npos) << c.what << ": " << m.error();
  }
}

TEST(MarianModel, RefusesOutOfRangeTokensAndPositions) {
  auto f = load_fixture();
  auto model = build(f.config);
  // Ids run from 0 to vocab_size - 1, which makes vocab_size itself the smallest invalid id. The
  // valid 1 before it shows that later tokens are checked too.
  const std::vector<std::uint32_t> bad{1, static_cast<std::uint32_t>(f.config.vocab_size)};
  auto enc = model.encode(bad);
  ASSERT_FALSE(enc);
  EXPECT_NE(enc.error().find("outside the vocabulary"), std::string::npos);
  EXPECT_FALSE(model.encode({}));
  // One token more than there are positions, with an id that is valid, so the length is the only
  // reason to refuse.
  std::vector<std::uint32_t> too_long(f.config.max_position_embeddings + 1, 5);
  auto long_enc = model.encode(too_long);
  ASSERT_FALSE(long_enc);
  EXPECT_NE(long_enc.error().find("position table"), std::string::npos);
  auto ok = model.encode(std::vector<std::uint32_t>{5, 0});
  ASSERT_TRUE(ok);
  model.reset_caches();
  const std::uint32_t start = f.config.decoder_start_token_id;
  // The cache holds 0 positions; a call for position 3 is refused.
  EXPECT_FALSE(model.decode(std::span(&start, 1), *ok, 3));
}

}  // namespace
}  // namespace velmo_app_lib::managers::translation
