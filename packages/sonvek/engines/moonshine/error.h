// Errors of the Moonshine engines (plain and streaming).
#pragma once

#include <optional>
#include <string>

#include "sonvek/ort/session.h"

namespace sonvek::engines::moonshine {

class MoonshineError {
 public:
  // `Other` carries a plain text as its whole message (misuse, ill-fitting model data).
  enum class Kind {
    Ort,
    Io,
    Shape,
    ModelNotFound,
    TokenizerNotFound,
    OutputNotFound,
    Tokenization,
    InvalidState,
    AudioDuration,
    ModelNotLoaded,
    Other,
  };

  static MoonshineError ort(std::string cause) { return {Kind::Ort, std::move(cause)}; }
  static MoonshineError io(std::string cause) { return {Kind::Io, std::move(cause)}; }
  static MoonshineError shape(std::string cause) { return {Kind::Shape, std::move(cause)}; }
  static MoonshineError from_ort(ort::Error e) {
    return e.kind == ort::Error::Kind::Shape ? shape(std::move(e.message))
                                             : ort(std::move(e.message));
  }
  static MoonshineError model_not_found(std::string path) {
    return {Kind::ModelNotFound, std::move(path)};
  }
  static MoonshineError tokenizer_not_found(std::string path) {
    return {Kind::TokenizerNotFound, std::move(path)};
  }
  static MoonshineError output_not_found(std::string name) {
    return {Kind::OutputNotFound, std::move(name)};
  }
  static MoonshineError tokenization(std::string text) {
    return {Kind::Tokenization, std::move(text)};
  }
  static MoonshineError invalid_state(std::string text) {
    return {Kind::InvalidState, std::move(text)};
  }
  static MoonshineError audio_duration(float seconds) {
    MoonshineError e{Kind::AudioDuration, {}};
    e.seconds_ = seconds;
    return e;
  }
  static MoonshineError model_not_loaded() { return {Kind::ModelNotLoaded, {}}; }
  static MoonshineError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The display text; for Ort, Io and Shape it ends with the inner error's text.
  std::string message() const;
  // The payload: the inner error's text, the path, name or text the variant carries.
  const std::string& payload() const { return payload_; }
  // The inner ONNX Runtime, I/O or array-shape error.
  std::optional<std::string> source() const;
  float seconds() const { return seconds_; }

 private:
  MoonshineError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;
  float seconds_ = 0;
};

}  // namespace sonvek::engines::moonshine
