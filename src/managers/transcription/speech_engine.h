// The speech engine as the transcription manager holds it: one loaded model of one engine kind,
// built by an engine factory. The program's factory wraps the engines of the sonvek package;
// tests hand the manager factories of their own.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "sonvek/sonvek.h"

namespace velmo_app_lib::managers::transcription {

using sonvek::EngineType;

// What one run takes from the settings; each engine reads the part of its kind.
struct EngineRunParams {
  sonvek::engines::whisper::WhisperInferenceParams whisper;
  sonvek::engines::sense_voice::SenseVoiceInferenceParams sense_voice;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // Releases the model; the engine is then empty. Also done when the engine is destroyed.
  virtual void unload_model() = 0;
  // Runs on the calling thread; an error is the engine error's own message.
  virtual std::expected<sonvek::TranscriptionResult, std::string> transcribe_samples(
      std::span<const float> samples, const EngineRunParams& params) = 0;
};

class EngineFactory {
 public:
  virtual ~EngineFactory() = default;
  // A fresh engine of `kind` (a local kind, not GeminiApi) with the model at `path` loaded; an
  // error is the engine error's own message. Called with no lock of the manager held.
  virtual std::expected<std::unique_ptr<SpeechEngine>, std::string> load(
      EngineType kind, const std::filesystem::path& path) = 0;
};

// The engines of the sonvek package, loaded with the program's parameters: Whisper with
// whisper.cpp's defaults, Parakeet quantized, Moonshine as the Base variant, streaming Moonshine
// at 6.5 tokens per second, SenseVoice as it is.
std::shared_ptr<EngineFactory> sonvek_engine_factory();

}  // namespace velmo_app_lib::managers::transcription
