// Errors of the Parakeet engine.
#pragma once

#include <optional>
#include <string>

namespace sonvek::engines::parakeet {

class ParakeetError {
 public:
  // `Other` carries a plain text as its message (misuse, invalid model data).
  enum class Kind { Ort, Io, Shape, InputNotFound, OutputNotFound, TensorShape, Other };

  static ParakeetError ort(std::string cause) { return {Kind::Ort, {}, std::move(cause)}; }
  static ParakeetError io(std::string cause) { return {Kind::Io, {}, std::move(cause)}; }
  static ParakeetError shape(std::string cause) { return {Kind::Shape, {}, std::move(cause)}; }
  static ParakeetError input_not_found(std::string name) {
    return {Kind::InputNotFound, std::move(name), std::nullopt};
  }
  static ParakeetError output_not_found(std::string name) {
    return {Kind::OutputNotFound, std::move(name), std::nullopt};
  }
  static ParakeetError tensor_shape(std::string name) {
    return {Kind::TensorShape, std::move(name), std::nullopt};
  }
  static ParakeetError other(std::string text) {
    return {Kind::Other, std::move(text), std::nullopt};
  }

  Kind kind() const { return kind_; }
  // The display text: fixed per kind, with ONNX Runtime's text after "ORT error: ".
  std::string message() const;
  // The text of the inner ONNX Runtime, I/O or array-shape error.
  const std::optional<std::string>& source() const { return source_; }

 private:
  ParakeetError(Kind kind, std::string payload, std::optional<std::string> source)
      : kind_(kind), payload_(std::move(payload)), source_(std::move(source)) {}

  Kind kind_;
  std::string payload_;
  std::optional<std::string> source_;
};

}  // namespace sonvek::engines::parakeet
