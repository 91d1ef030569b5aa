/*
 * Adapts the engines of the sonvek package to the SpeechEngine interface. The factory picks an
 * engine type by kind, loads the model into a local engine, and moves it with a small run lambda
 * into a Wrapped, so a caller gets either a loaded engine or an error text. The lambda hides how
 * the engines' run calls differ: Whisper and SenseVoice receive their part of the run parameters,
 * the others just the samples. The factory keeps no state between loads.
 */
#include "managers/transcription/speech_engine.h"

#include <utility>

namespace velmo_app_lib::managers::transcription {
namespace {

namespace eng = sonvek::engines;

// One engine record of the package behind the common interface.
template <class Engine, class Run>
class Wrapped final : public SpeechEngine {
 public:
  Wrapped(Engine engine, Run run) : engine_(std::move(engine)), run_(std::move(run)) {}
  void unload_model() override { engine_.unload_model(); }
  std::expected<sonvek::TranscriptionResult, std::string> transcribe_samples(
      std::span<const float> samples, const EngineRunParams& params) override {
    auto r = run_(engine_, samples, params);
    // The package's error type stops here; its message text is what crosses the interface.
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
  }

 private:
  Engine engine_;
  Run run_;
};

// Deduces both type arguments, because a lambda's type has no name that load could write out.
template <class Engine, class Run>
std::unique_ptr<SpeechEngine> wrap(Engine engine, Run run) {
  return std::make_unique<Wrapped<Engine, Run>>(std::move(engine), std::move(run));
}

class SonvekEngineFactory final : public EngineFactory {
 public:
  std::expected<std::unique_ptr<SpeechEngine>, std::string> load(
      EngineType kind, const std::filesystem::path& path) override {
    switch (kind) {
      case EngineType::Whisper: {
        // The engine stays a local until its load succeeds, so an early return destroys it and no
        // half-loaded engine reaches the caller.
        eng::whisper::WhisperEngine e;
        if (auto r = e.load_model(path); !r) return std::unexpected(r.error().message());
        return wrap(std::move(e), [](auto& engine, auto samples, const EngineRunParams& p) {
          return engine.transcribe_samples(samples, p.whisper);
        });
      }
      case EngineType::Parakeet: {
        eng::parakeet::ParakeetEngine e;
        if (auto r = e.load_model(path, true); !r) return std::unexpected(r.error().message());
        return wrap(std::move(e), [](auto& engine, auto samples, const EngineRunParams&) {
          return engine.transcribe_samples(samples);
        });
      }
      case EngineType::Moonshine: {
        eng::moonshine::MoonshineEngine e;
        if (auto r = e.load_model(path, eng::moonshine::MoonshineModelVariant::Base); !r) {
          return std::unexpected(r.error().message());
        }
        return wrap(std::move(e), [](auto& engine, auto samples, const EngineRunParams&) {
          return engine.transcribe_samples(samples);
        });
      }
      case EngineType::MoonshineStreaming: {
        eng::moonshine::MoonshineStreamingEngine e;
        if (auto r = e.load_model(path); !r) return std::unexpected(r.error().message());
        return wrap(std::move(e), [](auto& engine, auto samples, const EngineRunParams&) {
          return engine.transcribe_samples(samples);
        });
      }
      case EngineType::SenseVoice: {
        eng::sense_voice::SenseVoiceEngine e;
        if (auto r = e.load_model(path); !r) return std::unexpected(r.error().message());
        return wrap(std::move(e), [](auto& engine, auto samples, const EngineRunParams& p) {
          return engine.transcribe_samples(samples, p.sense_voice);
        });
      }
      // Leaves the switch for the error below, which also answers a value outside the enum.
      case EngineType::GeminiApi:
        break;
    }
    return std::unexpected(std::string("The cloud kind has no local engine"));
  }
};

}  // namespace

std::shared_ptr<EngineFactory> sonvek_engine_factory() {
  return std::make_shared<SonvekEngineFactory>();
}

}  // namespace velmo_app_lib::managers::transcription
