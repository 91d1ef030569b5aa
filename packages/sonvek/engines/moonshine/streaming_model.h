// The streaming Moonshine model: frontend, encoder, adapter, cross-attention and decoder graphs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sonvek/engine_error.h"
#include "sonvek/engines/moonshine/bin_tokenizer.h"
#include "sonvek/engines/moonshine/streaming_config.h"
#include "sonvek/ort/session.h"

namespace sonvek::engines::moonshine {

inline constexpr std::size_t kStreamingChunk = 1280;  // frontend samples per run
inline constexpr std::size_t kSampleBuffer = 79;

// What one utterance carries from run to run; all zero at the start.
struct StreamingState {
  std::vector<float> sample_buffer;
  std::int64_t sample_len = 0;
  std::vector<float> conv1_buffer;
  std::vector<float> conv2_buffer;
  std::int64_t frame_count = 0;
  std::vector<float> features;  // encoder_dim values per frame
  std::int32_t feature_frames = 0;
  std::int32_t encoded_frames = 0;
  std::int64_t pos_offset = 0;
  std::vector<float> memory;  // decoder_dim values per frame
  std::size_t memory_len = 0;
  std::optional<ort::Tensor> k_cross, v_cross;  // [depth, 1, nheads, cross_len, head_dim]
  std::size_t cross_len = 0;
  bool cross_valid = false;
};

class MoonshineStreamingModel {
 public:
  static std::expected<std::unique_ptr<MoonshineStreamingModel>, EngineError> load(
      const std::filesystem::path& model_dir);
  // "<name>.ort" when present, else "<name>.onnx".
  static std::expected<ort::Session, EngineError> load_session(
      const std::filesystem::path& model_dir, std::string_view name);

  MoonshineStreamingModel(const MoonshineStreamingModel&) = delete;
  MoonshineStreamingModel& operator=(const MoonshineStreamingModel&) = delete;

  // Token ids without the start and end ids; at most min(max_seq_len, ceil(rate x seconds)).
  std::expected<std::vector<std::int64_t>, EngineError> transcribe(std::span<const float> samples,
                                                                   float token_rate);

  // The stages of transcribe, for callers that feed audio themselves.
  StreamingState new_state() const;
  std::expected<void, EngineError> run_frontend(StreamingState& state,
                                                std::span<const float> chunk) const;
  std::expected<void, EngineError> encode(StreamingState& state) const;

  const StreamingConfig& config() const { return config_; }
  const BinTokenizer& tokenizer() const { return tokenizer_; }
  // frontend, encoder, adapter, cross_kv, decoder_kv
  const std::array<ort::Session, 5>& sessions() const { return sessions_; }

 private:
  friend std::expected<void, EngineError> compute_cross_kv(const MoonshineStreamingModel&,
                                                           StreamingState&);
  MoonshineStreamingModel(std::array<ort::Session, 5> sessions, BinTokenizer tokenizer,
                          StreamingConfig config);

  std::array<ort::Session, 5> sessions_;
  BinTokenizer tokenizer_;
  StreamingConfig config_;
};

// Runs the cross_kv graph over the memory and keeps its keys and values in the state.
std::expected<void, EngineError> compute_cross_kv(const MoonshineStreamingModel& model,
                                                  StreamingState& state);

// min(max_seq_len, ceil(rate x seconds)); 0 for negative or NaN.
std::uint64_t streaming_token_budget(std::uint64_t max_seq_len, float token_rate, float seconds);

}  // namespace sonvek::engines::moonshine
