// The error of every speech engine: a kind with what it carries (a path, a name, a text or a
// number). Ort, Io and Shape errors also keep the inner error's text as their source.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "sonvek/ort/session.h"

namespace sonvek {

class EngineError {
 public:
  enum class Kind {
    // The ONNX Runtime engines.
    Ort,
    Io,
    Shape,
    ModelNotFound,
    TokenizerNotFound,
    TokensNotFound,
    InputNotFound,
    OutputNotFound,
    TensorShape,
    Tokenization,
    InvalidState,
    AudioDuration,
    ModelNotLoaded,
    Metadata,
    UnknownLanguage,
    InvalidModel,  // model data that cannot be run (too few inputs, too few output frames ...)
    // whisper.cpp calls.
    InitError,
    NullByteInString,
    NullPointer,
    InvalidUtf8,
    UnableToCalculateSpectrogram,
    FailedToEncode,
    FailedToDecode,
    GenericError,
    NoSamples,
    // A plain text as the whole message (misuse, model data that does not fit).
    Other,
  };

  // Whether the message of an Ort, Io or Shape error goes on with ": " and the cause; the cause is
  // the error's source either way.
  enum class Cause { Shown, Hidden };

  static EngineError ort(std::string cause, Cause c = Cause::Shown) {
    return caused(Kind::Ort, std::move(cause), c);
  }
  static EngineError io(std::string cause, Cause c = Cause::Shown) {
    return caused(Kind::Io, std::move(cause), c);
  }
  static EngineError shape(std::string cause, Cause c = Cause::Shown) {
    return caused(Kind::Shape, std::move(cause), c);
  }
  // A failed runtime call as Ort, a tensor that does not fit its data as Shape.
  static EngineError from_ort(ort::Error e) {
    return e.kind == ort::Error::Kind::Shape ? shape(std::move(e.message))
                                             : ort(std::move(e.message));
  }
  static EngineError model_not_found(std::string path) {
    return {Kind::ModelNotFound, std::move(path)};
  }
  static EngineError tokenizer_not_found(std::string path) {
    return {Kind::TokenizerNotFound, std::move(path)};
  }
  static EngineError tokens_not_found(std::string path) {
    return {Kind::TokensNotFound, std::move(path)};
  }
  static EngineError input_not_found(std::string name) {
    return {Kind::InputNotFound, std::move(name)};
  }
  static EngineError output_not_found(std::string name) {
    return {Kind::OutputNotFound, std::move(name)};
  }
  static EngineError tensor_shape(std::string input_name) {
    return {Kind::TensorShape, std::move(input_name)};
  }
  static EngineError tokenization(std::string text) {
    return {Kind::Tokenization, std::move(text)};
  }
  static EngineError invalid_state(std::string text) {
    return {Kind::InvalidState, std::move(text)};
  }
  static EngineError audio_duration(float seconds) {
    EngineError e{Kind::AudioDuration};
    e.seconds_ = seconds;
    return e;
  }
  static EngineError model_not_loaded() { return {Kind::ModelNotLoaded}; }
  static EngineError metadata(std::string text) { return {Kind::Metadata, std::move(text)}; }
  static EngineError unknown_language(std::string key) {
    return {Kind::UnknownLanguage, std::move(key)};
  }
  static EngineError invalid_model(std::string text) {
    return {Kind::InvalidModel, std::move(text)};
  }

  static EngineError init_error() { return {Kind::InitError}; }
  static EngineError null_byte_in_string(std::size_t index) {
    EngineError e{Kind::NullByteInString};
    e.index_ = index;
    return e;
  }
  static EngineError null_pointer() { return {Kind::NullPointer}; }
  // `length`: of the bad sequence, when known.
  static EngineError invalid_utf8(std::size_t index, std::optional<std::size_t> length = {}) {
    EngineError e{Kind::InvalidUtf8};
    e.index_ = index;
    e.length_ = length;
    return e;
  }
  static EngineError unable_to_calculate_spectrogram() {
    return {Kind::UnableToCalculateSpectrogram};
  }
  static EngineError failed_to_encode() { return {Kind::FailedToEncode}; }
  static EngineError failed_to_decode() { return {Kind::FailedToDecode}; }
  static EngineError generic_error(int code) {
    EngineError e{Kind::GenericError};
    e.code_ = code;
    return e;
  }
  static EngineError no_samples() { return {Kind::NoSamples}; }

  static EngineError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The display text.
  std::string message() const;
  // The inner ONNX Runtime, I/O or array-shape error.
  std::optional<std::string> source() const;
  // The whisper.cpp result code of a GenericError.
  int code() const { return code_; }

 private:
  EngineError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  static EngineError caused(Kind kind, std::string cause, Cause c) {
    EngineError e{kind, std::move(cause)};
    e.cause_shown_ = c == Cause::Shown;
    return e;
  }

  Kind kind_;
  std::string text_;  // the cause, path, name or text
  bool cause_shown_ = true;
  float seconds_ = 0;                  // AudioDuration
  std::size_t index_ = 0;              // NullByteInString, InvalidUtf8
  std::optional<std::size_t> length_;  // InvalidUtf8
  int code_ = 0;                       // GenericError
};

}  // namespace sonvek
