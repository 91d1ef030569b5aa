// One step of the Silero voice-activity model (version 4) with its recurrent state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "sonvek/ort/session.h"

namespace murvel {

class Vad {
 public:
  static constexpr std::size_t kStateSize = 2 * 1 * 64;

  // Opens the model; the state starts at zero. The error is the session's.
  static std::expected<Vad, std::string> create(const std::filesystem::path& model,
                                                std::int64_t sample_rate);

  // Runs the model on one frame and keeps the new state; returns the speech probability.
  std::expected<float, std::string> compute(std::span<const float> frame);

  // The recurrent state, [2, 1, 64] each.
  std::span<const float> h() const;
  std::span<const float> c() const;

 private:
  Vad(sonvek::ort::Session session, sonvek::ort::Tensor sr, sonvek::ort::Tensor h,
      sonvek::ort::Tensor c, bool feed_rate);

  // The state and the rate stay tensors: a step's outputs are the next step's inputs.
  sonvek::ort::Session session_;
  sonvek::ort::Tensor sr_;  // shaped as the model declares `sr`: a scalar or [1]
  sonvek::ort::Tensor h_;
  sonvek::ort::Tensor c_;
  bool feed_rate_ = true;  // the model still takes `sr` as an input
};

}  // namespace murvel
