/*
 * Runs small fixture models through the session wrapper and checks what goes in and comes out. A
 * test opens a Session from a file, builds typed tensors from plain arrays, runs them by name or
 * by position, and reads the outputs back through accessors for each element type. Opening,
 * building a tensor, running and reading data all return a result that may hold an error, so a
 * value is taken out only once success is expected. The last test provokes failures and checks
 * their kind.
 */
#include "sonvek/ort/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace sonvek::ort {
namespace {

const std::filesystem::path kFixtures = VELMO_FIXTURES_DIR;

// Moves the opened session out of the result, so the caller owns it. ASSERT macros work only in
// functions returning void, hence the EXPECT, which prints the error text with the failure.
Session open_fixture(const char* name) {
  auto s = Session::open(kFixtures / name, SessionOptions{});
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return std::move(*s);
}

// The one-node Add model runs from both file formats, bound by name and by position.
TEST(OrtSession, AddModelRunsFromOnnxAndOrtFiles) {
  for (const char* file : {"sonvek_add.onnx", "sonvek_add.ort"}) {
    SCOPED_TRACE(file);
    Session s = open_fixture(file);
    ASSERT_EQ(s.inputs().size(), 2u);
    EXPECT_EQ(s.inputs()[0].name, "a");
    EXPECT_EQ(s.inputs()[0].type, ElementType::Float);
    // A dimension of -1 is left open by the model, so the three-element tensors below fit it.
    EXPECT_EQ(s.inputs()[0].dims, (std::vector<std::int64_t>{-1}));
    const float av[] = {1, 2, 3}, bv[] = {10, 20, 30.5f};
    auto a = Tensor::f32({3}, av);
    auto b = Tensor::f32({3}, bv);
    ASSERT_TRUE(a && b);

    // The inputs are given as b, then a, the reverse of the model's own order, since binding goes
    // by name here.
    auto named = s.run({{"b", *b}, {"a", *a}});
    ASSERT_TRUE(named) << named.error().message;
    const Tensor* sum = named->find("sum");
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum->shape(), (std::vector<std::int64_t>{3}));
    auto values = sum->f32_data();
    ASSERT_TRUE(values);
    EXPECT_EQ(std::vector<float>(values->begin(), values->end()),
              (std::vector<float>{11, 22, 33.5f}));

    // Without names the order has to be that of inputs(): a, then b. The last element is then 3 +
    // 30.5 = 33.5, which a float holds exactly, so plain equality works.
    const Tensor* positional[] = {&*a, &*b};
    auto pos = s.run_positional(positional);
    ASSERT_TRUE(pos) << pos.error().message;
    EXPECT_EQ(pos->at(0).f32_data().value()[2], 33.5f);
  }
}

TEST(OrtSession, EveryElementTypeScalarsAndEmptyTensorsPassThrough) {
  Session s = open_fixture("sonvek_types.onnx");
  const ValueInfo* sr = s.find_input("sr");
  ASSERT_NE(sr, nullptr);
  // Empty dims mean a scalar, which holds one value. That differs from the shape {0} used for f
  // below, which holds none.
  EXPECT_TRUE(sr->dims.empty());
  EXPECT_EQ(sr->type, ElementType::Int64);
  // The first dimension is fixed at 2 and the second is open, so the {2, 3} tensor with its six
  // values is accepted.
  EXPECT_EQ(s.find_input("i64")->dims, (std::vector<std::int64_t>{2, -1}));
  EXPECT_EQ(s.find_input("b")->description, "tensor(bool)[-1]");

  // The largest 32-bit value has to come back unchanged, which a detour through float would not
  // manage.
  const std::int32_t i32v[] = {-7, 2147483647};
  const std::int64_t i64v[] = {1, 2, 3, 4, 5, -6};
  const bool bv[] = {true, false, true};
  const std::int64_t srv[] = {16000};
  auto f = Tensor::f32({0}, {});  // zero elements
  auto i32 = Tensor::i32({2}, i32v);
  auto i64 = Tensor::i64({2, 3}, i64v);
  auto b = Tensor::boolean({3}, bv);
  auto scalar = Tensor::i64({}, srv);
  ASSERT_TRUE(f && i32 && i64 && b && scalar);
  EXPECT_EQ(f->element_count(), 0u);

  // Outputs come back in the order asked for, so sr_out is at index 0 and the others are looked up
  // by name.
  const std::string wanted[] = {"sr_out", "f_out", "i32_out", "i64_out", "b_out"};
  auto out = s.run(
      std::vector<NamedInput>{{"f", *f}, {"i32", *i32}, {"i64", *i64}, {"b", *b}, {"sr", *scalar}},
      wanted);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->size(), 5u);
  EXPECT_EQ(out->names()[0], "sr_out");
  EXPECT_TRUE(out->at(0).shape().empty());
  EXPECT_EQ(out->at(0).i64_data().value()[0], 16000);
  EXPECT_EQ(out->find("f_out")->shape(), (std::vector<std::int64_t>{0}));
  EXPECT_TRUE(out->find("f_out")->f32_data().value().empty());
  EXPECT_EQ(out->find("i32_out")->i32_data().value()[1], 2147483647);
  EXPECT_EQ(out->find("i64_out")->shape(), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(out->find("i64_out")->i64_data().value()[5], -6);
  auto bools = out->find("b_out")->bool_data().value();
  EXPECT_EQ(std::vector<bool>(bools.begin(), bools.end()), (std::vector<bool>{true, false, true}));
  // Asking for the wrong element type is an error, not a reinterpretation.
  EXPECT_FALSE(out->find("i64_out")->f32_data().has_value());

  // Taking an output removes it from the result, so a later find returns null while the taken
  // tensor stays readable.
  auto taken = out->take("i32_out");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(out->find("i32_out"), nullptr);
  EXPECT_EQ(taken->i32_data().value()[0], -7);
}

TEST(OrtSession, MetadataByKey) {
  Session s = open_fixture("sonvek_types.onnx");
  EXPECT_EQ(s.metadata("vocab_size").value(), std::optional<std::string>("16"));
  EXPECT_EQ(s.metadata("model_type").value(), std::optional<std::string>("fixture"));
  // A missing key is not a failure: the outer result succeeds and holds an empty optional. An
  // error in the lookup itself would sit in the outer result.
  EXPECT_EQ(s.metadata("absent").value(), std::nullopt);
}

TEST(OrtSession, OptionsAreAccepted) {
  SessionOptions o;
  o.graph_optimization_level = 99;
  o.intra_op_threads = 2;
  o.inter_op_threads = 1;
  o.register_cpu_provider = true;
  o.cpu_arena = false;
  o.parallel_execution = true;
  auto s = Session::open(kFixtures / "sonvek_add.onnx", o);
  ASSERT_TRUE(s) << s.error().message;
  const float v[] = {1};
  auto a = Tensor::f32({1}, v);
  // The same tensor is bound to both inputs, so 1 + 1 = 2 shows that a session with these options
  // also computes.
  EXPECT_EQ(s->run({{"a", *a}, {"b", *a}}).value().at(0).f32_data().value()[0], 2.0f);
}

TEST(OrtSession, FailuresComeBackAsErrors) {
  auto missing = Session::open(kFixtures / "no_such_model.onnx", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Error::Kind::Ort);
  EXPECT_FALSE(missing.error().message.empty());

  const float v[] = {1, 2};
  // Shape {3} needs three values and the array has two, so the tensor is refused with the Shape
  // kind before a session is involved.
  auto mismatch = Tensor::f32({3}, v);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, Error::Kind::Shape);
  // A model may declare -1 for an open dimension, but a tensor has to have real sizes.
  EXPECT_FALSE(Tensor::f32({-1}, {}).has_value());

  Session s = open_fixture("sonvek_add.onnx");
  auto a = Tensor::f32({2}, v);
  // The model has no input called c. This failure comes from the run, so its kind is Ort and not
  // Shape.
  auto bad_name = s.run({{"a", *a}, {"c", *a}});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().kind, Error::Kind::Ort);
  auto missing_input = s.run({{"a", *a}});
  EXPECT_FALSE(missing_input);
  // The model takes two inputs, so a third pointer has to be refused and not ignored.
  const Tensor* three[] = {&*a, &*a, &*a};
  EXPECT_FALSE(s.run_positional(three));
}

}  // namespace
}  // namespace sonvek::ort
