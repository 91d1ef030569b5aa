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

  const std::vector<float>& h() const { return h_; }
  const std::vector<float>& c() const { return c_; }

 private:
  Vad(sonvek::ort::Session session, std::int64_t sample_rate);

  sonvek::ort::Session session_;
  std::vector<float> h_;
  std::vector<float> c_;
  std::int64_t sr_;
  std::vector<std::int64_t> sr_shape_;  // as the model declares `sr`: a scalar or [1]
};

}  // namespace murvel
