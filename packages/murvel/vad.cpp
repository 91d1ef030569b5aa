#include "murvel/vad.h"

#include <fmt/format.h>

#include <array>

#include "murvel/session.h"

namespace murvel {

namespace ort = sonvek::ort;

Vad::Vad(ort::Session session, std::int64_t sample_rate)
    : session_(std::move(session)), h_(kStateSize, 0.0f), c_(kStateSize, 0.0f), sr_(sample_rate) {
  const ort::ValueInfo* sr = session_.find_input("sr");
  if (sr == nullptr || !sr->dims.empty()) sr_shape_ = {1};
}

std::expected<Vad, std::string> Vad::create(const std::filesystem::path& model,
                                            std::int64_t sample_rate) {
  auto session = create_session(model);
  if (!session) return std::unexpected(std::move(session.error()));
  return Vad(std::move(*session), sample_rate);
}

namespace {

std::expected<std::vector<float>, std::string> take_state(ort::Outputs& outputs,
                                                          std::string_view name) {
  const ort::Tensor* t = outputs.find(name);
  if (t == nullptr) return std::unexpected(fmt::format("missing output \"{}\"", name));
  auto data = t->f32_data();
  if (!data) return std::unexpected(data.error().message);
  if (data->size() != Vad::kStateSize) {
    return std::unexpected(fmt::format(
        "output \"{}\" has {} elements, cannot reshape to [2, 1, 64]", name, data->size()));
  }
  return std::vector<float>(data->begin(), data->end());
}

}  // namespace

std::expected<float, std::string> Vad::compute(std::span<const float> frame) {
  auto input = ort::Tensor::f32({1, static_cast<std::int64_t>(frame.size())}, frame);
  if (!input) return std::unexpected(input.error().message);
  auto sr = ort::Tensor::i64(sr_shape_, std::span<const std::int64_t>(&sr_, 1));
  if (!sr) return std::unexpected(sr.error().message);
  auto h = ort::Tensor::f32({2, 1, 64}, h_);
  if (!h) return std::unexpected(h.error().message);
  auto c = ort::Tensor::f32({2, 1, 64}, c_);
  if (!c) return std::unexpected(c.error().message);

  static const std::array<std::string, 3> kOutputs = {"output", "hn", "cn"};
  const std::array<ort::NamedInput, 4> inputs = {
      ort::NamedInput{"input", *input}, ort::NamedInput{"sr", *sr}, ort::NamedInput{"h", *h},
      ort::NamedInput{"c", *c}};
  auto outputs = session_.run(inputs, kOutputs);
  if (!outputs) return std::unexpected(outputs.error().message);

  auto hn = take_state(*outputs, "hn");
  if (!hn) return std::unexpected(std::move(hn.error()));
  auto cn = take_state(*outputs, "cn");
  if (!cn) return std::unexpected(std::move(cn.error()));
  const ort::Tensor* out = outputs->find("output");
  if (out == nullptr) return std::unexpected(std::string("missing output \"output\""));
  auto prob = out->f32_data();
  if (!prob) return std::unexpected(prob.error().message);
  if (prob->empty()) return std::unexpected(std::string("output \"output\" is empty"));
  h_ = std::move(*hn);
  c_ = std::move(*cn);
  return (*prob)[0];
}

}  // namespace murvel
