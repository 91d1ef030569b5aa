/*
 * Checks how the text of a Marian model configuration becomes a struct, and how bad texts are
 * refused. Most tests take a fresh valid object from base(), change one field, dump it to text and
 * parse that. A refusal is judged by pieces of its message, so the wording and the positions in it
 * are part of what is tested.
 */
#include "managers/translation/marian_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmo_app_lib::managers::translation {
namespace {

// Returned by value, so each test can alter its own copy. The ordered type keeps the fields in
// this order when dumped; the expected columns and lines further down depend on that.
nlohmann::ordered_json base() {
  return nlohmann::ordered_json::parse(R"({
    "vocab_size": 58101, "decoder_vocab_size": 58101, "max_position_embeddings": 512,
    "encoder_layers": 6, "encoder_ffn_dim": 2048, "encoder_attention_heads": 8,
    "decoder_layers": 6, "decoder_ffn_dim": 2048, "decoder_attention_heads": 8,
    "use_cache": true, "is_encoder_decoder": true, "activation_function": "swish",
    "d_model": 512, "decoder_start_token_id": 58100, "scale_embedding": true,
    "pad_token_id": 58100, "eos_token_id": 0, "forced_eos_token_id": 0,
    "share_encoder_decoder_embeddings": true})");
}

TEST(MarianConfig, ReadsEveryField) {
  auto j = base();
  // A key the struct does not need must be passed over, not refused.
  j["architectures"] = {"MarianMTModel"};
  auto c = parse_marian_config(j.dump(2));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->vocab_size, 58101u);
  EXPECT_EQ(c->decoder_vocab_size, 58101u);
  EXPECT_EQ(c->max_position_embeddings, 512u);
  EXPECT_EQ(c->encoder_layers, 6u);
  EXPECT_EQ(c->decoder_ffn_dim, 2048u);
  EXPECT_TRUE(c->use_cache);
  EXPECT_EQ(c->activation_function.kind, Activation::Kind::Swish);
  EXPECT_EQ(c->d_model, 512u);
  EXPECT_EQ(c->decoder_start_token_id, 58100u);
  EXPECT_EQ(c->eos_token_id, 0u);
  EXPECT_TRUE(c->share_encoder_decoder_embeddings);
}

TEST(MarianConfig, DecoderVocabSizeMayBeNullOrAbsent) {
  auto j = base();
  j["decoder_vocab_size"] = nullptr;
  auto c = parse_marian_config(j.dump());
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->decoder_vocab_size);
  // A missing key must give the same empty value as null, unlike d_model, whose absence is an
  // error.
  j.erase("decoder_vocab_size");
  c = parse_marian_config(j.dump());
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->decoder_vocab_size);
}

// Plain names are strings, while elu and leakyrelu are objects of one key that carries the
// parameter. Some kinds have two spellings, such as newgelu and gelu_new.
TEST(MarianConfig, ActivationNames) {
  const std::pair<nlohmann::json, Activation::Kind> ok[] = {
      {"gelu", Activation::Kind::Gelu},
      {"newgelu", Activation::Kind::NewGelu},
      {"gelu_new", Activation::Kind::NewGelu},
      {"relu", Activation::Kind::Relu},
      {"relu2", Activation::Kind::Relu2},
      {"relu6", Activation::Kind::Relu6},
      {"silu", Activation::Kind::Silu},
      {"sigmoid", Activation::Kind::Sigmoid},
      {"hardsigmoid", Activation::Kind::HardSigmoid},
      {"swiglu", Activation::Kind::Swiglu},
      {"swish", Activation::Kind::Swish},
      {"mish", Activation::Kind::Mish},
      {"hardswish", Activation::Kind::HardSwish},
      {"gelupytorchtanh", Activation::Kind::GeluPytorchTanh},
      {"gelu_pytorch_tanh", Activation::Kind::GeluPytorchTanh},
      {{{"elu", 0.5}}, Activation::Kind::Elu},
      {{{"leakyrelu", 0.1}}, Activation::Kind::LeakyRelu},
  };
  for (const auto& [name, kind] : ok) {
    auto j = base();
    j["activation_function"] = name;
    auto c = parse_marian_config(j.dump());
    ASSERT_TRUE(c) << name.dump() << ": " << c.error();
    EXPECT_EQ(c->activation_function.kind, kind) << name.dump();
  }
  auto j = base();
  j["activation_function"] = {{"elu", 0.5}};
  EXPECT_DOUBLE_EQ(parse_marian_config(j.dump())->activation_function.parameter, 0.5);
  // An unknown name, a wrong capital, an object for a name that takes no parameter, and a number
  // must all fail with a message naming the field.
  for (const auto& bad : {nlohmann::json("tanh"), nlohmann::json("Swish"),
                          nlohmann::json({{"relu", 1}}), nlohmann::json(3)}) {
    auto j2 = base();
    j2["activation_function"] = bad;
    auto c = parse_marian_config(j2.dump());
    ASSERT_FALSE(c) << bad.dump();
    EXPECT_NE(c.error().find("activation_function"), std::string::npos) << c.error();
  }
}

TEST(MarianConfig, RefusesBadTextsNamingFaultLineAndColumn) {
  struct Case {
    std::string what;
    std::string text;
    // Pieces that must each occur somewhere in the message, in whatever order.
    std::vector<std::string> parts;
  };
  auto without_d_model = base();
  without_d_model.erase("d_model");
  auto fraction = base();
  // The compact dump starts with {"vocab_size": which is 14 characters long, so the bad number
  // begins at column 15. This holds while vocab_size is the first field.
  fraction["vocab_size"] = 1.5;
  auto negative = base();
  negative["encoder_layers"] = -1;
  auto big_id = base();
  // One more than 4294967295, the largest value 32 bits can hold.
  big_id["eos_token_id"] = 4294967296ull;
  auto string_bool = base();
  string_bool["use_cache"] = "true";
  auto number_bool = base();
  number_bool["scale_embedding"] = 1;
  std::string duplicate = base().dump(1);
  duplicate.insert(duplicate.size() - 1, ",\n\"d_model\": 256\n");
  const Case cases[] = {
      {"missing d_model", without_d_model.dump(), {"missing field `d_model`", "line 1 column"}},
      {"fraction", fraction.dump(), {"vocab_size", "floating point", "line 1 column 15"}},
      {"negative", negative.dump(), {"encoder_layers", "line 1"}},
      {"id beyond u32", big_id.dump(), {"eos_token_id", "u32"}},
      {"string for bool", string_bool.dump(), {"use_cache", "string"}},
      {"number for bool", number_bool.dump(), {"scale_embedding"}},
      {"duplicate key", duplicate, {"duplicate field `d_model`", "line 22 column 1"}},
      {"trailing characters", base().dump() + " x", {"line 1"}},
      {"syntax", "{\n  \"vocab_size\": ,\n}", {"line 2, column 17"}},
      {"empty", "", {"line 1"}},
      {"number beyond a double", "{\"vocab_size\": 1e716}", {"number overflow"}},
      {"deep nesting",
       "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
       {"nested more than 64 levels"}},
      {"not an object", "[1, 2]", {"expected struct MarianConfig"}},
  };
  for (const auto& c : cases) {
    auto r = parse_marian_config(c.text);
    ASSERT_FALSE(r) << c.what;
    // Each piece is looked for separately, so a failure prints the case and the whole message.
    for (const auto& p : c.parts) {
      EXPECT_NE(r.error().find(p), std::string::npos) << c.what << ": " << r.error();
    }
  }
  // White space around the value is fine.
  EXPECT_TRUE(parse_marian_config("\n\t " + base().dump() + " \n"));
}

}  // namespace
}  // namespace velmo_app_lib::managers::translation
