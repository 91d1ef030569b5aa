// Errors of the SenseVoice engine.
#pragma once

#include <optional>
#include <string>

#include "sonvek/ort/session.h"

namespace sonvek::engines::sense_voice {

class SenseVoiceError {
 public:
  // `InvalidModel`: model data that cannot be run (too few inputs, too few output frames ...).
  enum class Kind {
    Ort,
    Io,
    Shape,
    ModelNotFound,
    TokensNotFound,
    OutputNotFound,
    ModelNotLoaded,
    Metadata,
    UnknownLanguage,
    InvalidModel,
  };

  static SenseVoiceError ort(std::string cause) { return {Kind::Ort, std::move(cause)}; }
  static SenseVoiceError io(std::string cause) { return {Kind::Io, std::move(cause)}; }
  static SenseVoiceError shape(std::string cause) { return {Kind::Shape, std::move(cause)}; }
  static SenseVoiceError from_ort(ort::Error e) {
    return e.kind == ort::Error::Kind::Shape ? shape(std::move(e.message))
                                             : ort(std::move(e.message));
  }
  static SenseVoiceError model_not_found(std::string path) {
    return {Kind::ModelNotFound, std::move(path)};
  }
  static SenseVoiceError tokens_not_found(std::string path) {
    return {Kind::TokensNotFound, std::move(path)};
  }
  static SenseVoiceError output_not_found(std::string name) {
    return {Kind::OutputNotFound, std::move(name)};
  }
  static SenseVoiceError model_not_loaded() { return {Kind::ModelNotLoaded, {}}; }
  static SenseVoiceError metadata(std::string text) { return {Kind::Metadata, std::move(text)}; }
  static SenseVoiceError unknown_language(std::string key) {
    return {Kind::UnknownLanguage, std::move(key)};
  }
  static SenseVoiceError invalid_model(std::string text) {
    return {Kind::InvalidModel, std::move(text)};
  }

  Kind kind() const { return kind_; }
  // The display text; for Ort, Io and Shape it ends with the inner error's text.
  std::string message() const;
  const std::string& payload() const { return payload_; }
  // The inner ONNX Runtime, I/O or array-shape error.
  std::optional<std::string> source() const;

 private:
  SenseVoiceError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;
};

}  // namespace sonvek::engines::sense_voice
