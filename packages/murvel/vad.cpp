/*
 * Runs the voice-activity model one frame at a time and carries its recurrent state from step to
 * step. Creation opens the session, builds the rate tensor and zeroes both state tensors; each
 * compute then feeds the frame with the current state and replaces that state with the model's
 * "hn" and "cn" outputs. Results depend on the frames that came before, so frames must be passed
 * in order.
 */
#include "murvel/vad.h"

#include <fmt/format.h>

#include <array>

#include "murvel/session.h"

namespace murvel {

namespace ort = sonvek::ort;

namespace {

const std::vector<std::int64_t> kStateShape = {2, 1, 64};

// A state output, checked and shaped [2, 1, 64] (used as it is when it already has that shape).
std::expected<ort::Tensor, std::string> take_state(ort::Outputs& outputs, std::string_view name) {
  // The tensor is moved out of the outputs, so a state that already has the right shape is handed
  // on without copying its data.
  std::optional<ort::Tensor> t = outputs.take(name);
  if (!t) return std::unexpected(fmt::format("missing output \"{}\"", name));
  auto data = t->f32_data();
  if (!data) return std::unexpected(data.error().message);
  // Only the element count has to match: [2, 64] holds 128 values and is reshaped below, while [1,
  // 1, 64] holds 64 and is an error.
  if (data->size() != Vad::kStateSize) {
    return std::unexpected(fmt::format(
        "output \"{}\" has {} elements, cannot reshape to [2, 1, 64]", name, data->size()));
  }
  if (t->shape() == kStateShape) return std::move(*t);
  auto copy = ort::Tensor::f32(kStateShape, *data);
  if (!copy) return std::unexpected(copy.error().message);
  return std::move(*copy);
}

}  // namespace

Vad::Vad(ort::Session session, ort::Tensor sr, ort::Tensor h, ort::Tensor c, bool feed_rate)
    : session_(std::move(session)),
      sr_(std::move(sr)),
      h_(std::move(h)),
      c_(std::move(c)),
      feed_rate_(feed_rate) {}

std::expected<Vad, std::string> Vad::create(const std::filesystem::path& model,
                                            std::int64_t sample_rate) {
  auto session = create_session(model, sample_rate);
  if (!session) return std::unexpected(std::move(session.error()));
  // A model given its rate as a constant has no "sr" input left.
  const ort::ValueInfo* sr_info = session->find_input("sr");
  // An empty shape means a scalar. It is kept only when the model declares "sr" without
  // dimensions; otherwise the tensor is [1].
  std::vector<std::int64_t> sr_shape;
  if (sr_info == nullptr || !sr_info->dims.empty()) sr_shape = {1};
  auto sr = ort::Tensor::i64(sr_shape, std::span<const std::int64_t>(&sample_rate, 1));
  if (!sr) return std::unexpected(sr.error().message);
  const std::vector<float> zeros(kStateSize, 0.0f);
  auto h = ort::Tensor::f32(kStateShape, zeros);
  if (!h) return std::unexpected(h.error().message);
  auto c = ort::Tensor::f32(kStateShape, zeros);
  if (!c) return std::unexpected(c.error().message);
  const bool feed_rate = sr_info != nullptr;
  return Vad(std::move(*session), std::move(*sr), std::move(*h), std::move(*c), feed_rate);
}

// Empty if the tensor's data cannot be read. The span does not own its data and compute replaces
// the tensor, so fetch it again after each step.
std::span<const float> Vad::h() const {
  return h_.f32_data().value_or(std::span<const float>());
}
std::span<const float> Vad::c() const {
  return c_.f32_data().value_or(std::span<const float>());
}

std::expected<float, std::string> Vad::compute(std::span<const float> frame) {
  auto input = ort::Tensor::f32({1, static_cast<std::int64_t>(frame.size())}, frame);
  if (!input) return std::unexpected(input.error().message);

  static const std::array<std::string, 3> kOutputs = {"output", "hn", "cn"};
  // "sr" must stay last: the call below passes only the first three inputs when the rate is built
  // into the model.
  const std::array<ort::NamedInput, 4> inputs = {ort::NamedInput{"input", *input},
                                                 ort::NamedInput{"h", h_}, ort::NamedInput{"c", c_},
                                                 ort::NamedInput{"sr", sr_}};
  auto outputs = session_.run(std::span(inputs).first(feed_rate_ ? 4 : 3), kOutputs);
  if (!outputs) return std::unexpected(outputs.error().message);

  const ort::Tensor* out = outputs->find("output");
  if (out == nullptr) return std::unexpected(std::string("missing output \"output\""));
  auto prob = out->f32_data();
  if (!prob) return std::unexpected(prob.error().message);
  if (prob->empty()) return std::unexpected(std::string("output \"output\" is empty"));
  // Copied out as a plain float before take_state starts removing tensors from the outputs.
  const float probability = (*prob)[0];

  auto hn = take_state(*outputs, "hn");
  if (!hn) return std::unexpected(std::move(hn.error()));
  auto cn = take_state(*outputs, "cn");
  if (!cn) return std::unexpected(std::move(cn.error()));
  // Both states are stored only after both have been checked, so a failed step leaves the old pair
  // in place and never mixes two steps.
  h_ = std::move(*hn);
  c_ = std::move(*cn);
  return probability;
}

}  // namespace murvel
