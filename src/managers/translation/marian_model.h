// The Marian encoder-decoder on Eigen: post-norm layers, sinusoidal positions, the output tied to
// the token embedding plus final_logits_bias, a key/value cache for the decoder's self-attention
// and cross-attention keys and values computed once per encoder output.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "managers/translation/marian_config.h"
#include "managers/translation/safetensors.h"

namespace velmo_app_lib::managers::translation {

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

class MarianModel {
 public:
  // Checks every tensor's presence and shape against the configuration, then copies the weights.
  static std::expected<MarianModel, std::string> build(const MarianConfig& config,
                                                       const SafeTensors& weights);

  MarianModel(MarianModel&&) noexcept;
  MarianModel& operator=(MarianModel&&) noexcept;
  ~MarianModel();

  // Empties the decoder's caches (self-attention and cross-attention).
  void reset_caches();

  // Encoder states (n × d_model) of the source ids at position offset 0.
  std::expected<RowMatrix, std::string> encode(std::span<const std::uint32_t> ids) const;

  // Runs the decoder over ids at positions start..start+k-1, appending to the caches, and returns
  // the logits of the last position. The cache must hold exactly `start` positions.
  std::expected<Eigen::VectorXf, std::string> decode(std::span<const std::uint32_t> ids,
                                                     const RowMatrix& encoder_states,
                                                     std::size_t start);

  std::size_t max_positions() const;
  std::size_t decoder_vocab_size() const;

 private:
  MarianModel();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo_app_lib::managers::translation
