// A thin wrapper over ONNX Runtime for the engines and the voice-activity model.
//
// Nothing here throws: every ONNX Runtime call is made inside the wrapper and its failure comes
// back as an `Error` holding the message of the failed call. Sessions are cheap to copy (they
// share one runtime session); one session must not run on two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Ort {
struct Value;
struct Session;
}  // namespace Ort

namespace sonvek::ort {

// A failed runtime call (`Ort`) or a shape that does not fit its data (`Shape`).
struct Error {
  enum class Kind { Ort, Shape };
  Kind kind = Kind::Ort;
  std::string message;
};

enum class ElementType { Float, Int32, Int64, Bool, Other };

// "float32", "int32", "int64", "bool" or "other".
std::string_view element_type_name(ElementType type);

struct SessionOptions {
  int graph_optimization_level = 99;    // 0 none, 1 basic, 2 extended, 99 all
  std::optional<int> intra_op_threads;  // runtime default when absent
  std::optional<int> inter_op_threads;
  bool register_cpu_provider = false;  // append the CPU provider explicitly ...
  bool cpu_arena = true;               // ... with or without its memory arena
  bool parallel_execution = false;
};

// A tensor owning its data (inputs built here) or a run's output.
class Tensor {
 public:
  // Builds a tensor from a shape and row-major data; the element count must match the shape's
  // product (1 for the empty shape, a scalar; 0 when a dimension is 0). Negative dimensions are
  // rejected.
  static std::expected<Tensor, Error> f32(std::vector<std::int64_t> shape,
                                          std::span<const float> data);
  static std::expected<Tensor, Error> i32(std::vector<std::int64_t> shape,
                                          std::span<const std::int32_t> data);
  static std::expected<Tensor, Error> i64(std::vector<std::int64_t> shape,
                                          std::span<const std::int64_t> data);
  static std::expected<Tensor, Error> boolean(std::vector<std::int64_t> shape,
                                              std::span<const bool> data);

  Tensor(Tensor&&) noexcept;
  Tensor& operator=(Tensor&&) noexcept;
  ~Tensor();

  ElementType element_type() const { return type_; }
  const std::vector<std::int64_t>& shape() const { return shape_; }
  std::size_t element_count() const { return count_; }

  // The elements, when the tensor holds that type (else a Shape error naming both types).
  std::expected<std::span<const float>, Error> f32_data() const;
  std::expected<std::span<const std::int32_t>, Error> i32_data() const;
  std::expected<std::span<const std::int64_t>, Error> i64_data() const;
  std::expected<std::span<const bool>, Error> bool_data() const;

  // The runtime value, for code that talks to ONNX Runtime directly.
  const Ort::Value& value() const { return *value_; }
  // Takes over a runtime value (which must be a tensor).
  static std::expected<Tensor, Error> from_value(std::unique_ptr<Ort::Value> value);

 private:
  friend class Session;
  friend class Outputs;
  explicit Tensor(std::unique_ptr<Ort::Value> value);
  const void* raw() const;

  std::unique_ptr<Ort::Value> value_;
  ElementType type_ = ElementType::Other;
  std::vector<std::int64_t> shape_;
  std::size_t count_ = 0;
};

// An input or output as the model declares it.
struct ValueInfo {
  std::string name;
  bool is_tensor = false;
  ElementType type = ElementType::Other;
  std::vector<std::int64_t> dims;  // -1 for a dynamic dimension; empty for a scalar
  std::string description;         // e.g. "tensor(float32)[1,-1]"
};

// One input bound by name.
struct NamedInput {
  std::string_view name;
  const Tensor& tensor;
};

// The outputs of one run, in the order they were asked for.
class Outputs {
 public:
  std::size_t size() const { return tensors_.size(); }
  const Tensor& at(std::size_t index) const { return tensors_.at(index); }
  // The output of that name, or null.
  const Tensor* find(std::string_view name) const;
  const std::vector<std::string>& names() const { return names_; }
  // Moves the output of that name out (so it can be fed to the next run); none when absent.
  std::optional<Tensor> take(std::string_view name);

 private:
  friend class Session;
  std::vector<std::string> names_;
  std::vector<Tensor> tensors_;
};

class Session {
 public:
  // Opens a model from a ".onnx" file or from a file in ONNX Runtime's ".ort" format (chosen by
  // the extension).
  static std::expected<Session, Error> open(const std::filesystem::path& model,
                                            const SessionOptions& options);
  // Opens an ONNX model held in memory (the runtime copies what it needs).
  static std::expected<Session, Error> open_bytes(std::span<const char> model,
                                                  const SessionOptions& options);

  const std::vector<ValueInfo>& inputs() const { return inputs_; }
  const std::vector<ValueInfo>& outputs() const { return outputs_; }
  const ValueInfo* find_input(std::string_view name) const;
  const ValueInfo* find_output(std::string_view name) const;

  // Runs with inputs bound by name; returns every output of the model, or those named.
  std::expected<Outputs, Error> run(std::span<const NamedInput> inputs,
                                    std::span<const std::string> output_names = {}) const;
  std::expected<Outputs, Error> run(std::initializer_list<NamedInput> inputs) const {
    return run(std::span<const NamedInput>(inputs.begin(), inputs.size()));
  }
  // Runs with the tensors bound to the model's inputs by position (the first tensor to the
  // first declared input ...). More tensors than inputs is an error.
  std::expected<Outputs, Error> run_positional(std::span<const Tensor* const> inputs) const;

  // A custom metadata entry of the model, absent when the model has no such key.
  std::expected<std::optional<std::string>, Error> metadata(std::string_view key) const;

 private:
  // The session with its inputs and outputs described.
  static Session described(std::shared_ptr<Ort::Session> session);
  std::expected<Outputs, Error> run_raw(const std::vector<const char*>& input_names,
                                        const std::vector<const Tensor*>& tensors,
                                        std::span<const std::string> output_names) const;

  std::shared_ptr<Ort::Session> session_;
  std::vector<ValueInfo> inputs_;
  std::vector<ValueInfo> outputs_;
};

// The runtime's version text, e.g. "1.22.0".
std::string runtime_version();

}  // namespace sonvek::ort
