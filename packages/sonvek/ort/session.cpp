/*
 * Loads ONNX models, feeds them tensors and hands back their outputs, turning the runtime's
 * exceptions into returned errors. Opening a session records its declared inputs and outputs once;
 * later lookups, positional binding and the default output list work from that record. Both ways
 * of running end in one raw call that borrows the input tensors and takes ownership of the
 * results. Input data is copied into memory owned by the runtime value, while reading a tensor
 * gives a view that lasts only as long as the tensor.
 */
#include "sonvek/ort/session.h"

#include <cpu_provider_factory.h>
#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include <cstring>
#include <mutex>

#include "desktop/log/log.h"

namespace sonvek::ort {
namespace {

constinit desktop::log::Target logger{"sonvek::ort"};

// Takes the standard base class, so other exceptions caught around a runtime call, such as a
// failed allocation, are also reported with kind Ort.
Error ort_error(const std::exception& e) {
  return {Error::Kind::Ort, e.what()};
}

// The runtime's own messages go to the log rather than to standard error.
void forward_log(void*, OrtLoggingLevel severity, const char*, const char*,
                 const char* code_location, const char* message) {
  // Errors and fatal messages come out as warnings with their code location; lower severities go
  // to debug. Null texts are replaced by empty ones before formatting.
  auto& log = logger();
  const char* text = message ? message : "";
  if (severity >= ORT_LOGGING_LEVEL_ERROR) {
    log.warn("{} ({})", text, code_location ? code_location : "");
  } else {
    log.debug("{}", text);
  }
}

// One runtime environment for the whole process, made on first use.
Ort::Env& environment() {
  // Initialization of a local static is thread-safe. If the constructor throws, the open call in
  // progress returns the error and the next one tries again.
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "velmo", forward_log, nullptr);
  return env;
}

// Types without a counterpart become Other. Such a tensor can still be passed on to a run, but the
// typed accessors refuse it.
ElementType from_onnx(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return ElementType::Float;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return ElementType::Int32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return ElementType::Int64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return ElementType::Bool;
    default:
      return ElementType::Other;
  }
}

ONNXTensorElementDataType to_onnx(ElementType t) {
  switch (t) {
    case ElementType::Float:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case ElementType::Int32:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    case ElementType::Int64:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    case ElementType::Bool:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
    case ElementType::Other:
      break;
  }
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}

// Starting from 1 makes the empty shape a scalar with one element: [] gives 1, [2,3] gives 6 and
// [2,0] gives 0. The sign is tested before the cast, which would turn -1 into a huge count.
std::expected<std::size_t, Error> element_count(const std::vector<std::int64_t>& shape) {
  std::size_t n = 1;
  for (auto d : shape) {
    if (d < 0)
      return std::unexpected(Error{Error::Kind::Shape, fmt::format("negative dimension {}", d)});
    n *= static_cast<std::size_t>(d);
  }
  return n;
}

std::string shape_text(const std::vector<std::int64_t>& dims) {
  return fmt::format("[{}]", fmt::join(dims, ","));
}

// Checks the count before anything is allocated or copied: shape [2,3] with 5 values is a Shape
// error. T must be the C++ type that matches the element type, because the copy size comes from
// sizeof(T). The data is copied, so the caller's buffer need not outlive the call.
template <typename T>
std::expected<Tensor, Error> make(
    ElementType type, std::vector<std::int64_t> shape, std::span<const T> data,
    std::unique_ptr<Ort::Value> (*create)(const std::vector<std::int64_t>&, ElementType)) {
  auto n = element_count(shape);
  if (!n) return std::unexpected(n.error());
  if (*n != data.size()) {
    return std::unexpected(
        Error{Error::Kind::Shape, fmt::format("shape {} holds {} elements but {} were given",
                                              shape_text(shape), *n, data.size())});
  }
  std::unique_ptr<Ort::Value> value;
  try {
    value = create(shape, type);
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (*n > 0) std::memcpy(value->GetTensorMutableRawData(), data.data(), *n * sizeof(T));
  } catch (const std::exception& e) {
    return std::unexpected(ort_error(e));
  }
  return Tensor::from_value(std::move(value));
}

// The returned value owns its buffer, but the contents are not set; make fills them in.
std::unique_ptr<Ort::Value> allocate(const std::vector<std::int64_t>& shape, ElementType type) {
  Ort::AllocatorWithDefaultOptions allocator;
  return std::make_unique<Ort::Value>(
      Ort::Value::CreateTensor(allocator, shape.data(), shape.size(), to_onnx(type)));
}

// Element type and shape exist only for tensors, so for sequences and maps the type stays Other
// and the dimensions stay empty.
ValueInfo describe(std::string name, const Ort::TypeInfo& info) {
  ValueInfo v;
  v.name = std::move(name);
  v.is_tensor = info.GetONNXType() == ONNX_TYPE_TENSOR;
  if (v.is_tensor) {
    auto t = info.GetTensorTypeAndShapeInfo();
    v.type = from_onnx(t.GetElementType());
    v.dims = t.GetShape();
    v.description = fmt::format("tensor({}){}", element_type_name(v.type), shape_text(v.dims));
  } else {
    v.description = "not a tensor";
  }
  return v;
}

}  // namespace

std::string_view element_type_name(ElementType type) {
  switch (type) {
    case ElementType::Float:
      return "float32";
    case ElementType::Int32:
      return "int32";
    case ElementType::Int64:
      return "int64";
    case ElementType::Bool:
      return "bool";
    case ElementType::Other:
      break;
  }
  return "other";
}

// --- Tensor ---

Tensor::Tensor(std::unique_ptr<Ort::Value> value) : value_(std::move(value)) {
  // Type, shape and count are read once and cached, so the plain accessors need no runtime call.
  // These queries can throw, which is why from_value constructs the tensor inside its try block.
  auto info = value_->GetTensorTypeAndShapeInfo();
  type_ = from_onnx(info.GetElementType());
  shape_ = info.GetShape();
  count_ = info.GetElementCount();
}
// The header only declares Ort::Value, so the members that may destroy one are defined here, where
// the type is complete. A moved-from tensor keeps its type and count but no value; only assign to
// it or destroy it.
Tensor::Tensor(Tensor&&) noexcept = default;
Tensor& Tensor::operator=(Tensor&&) noexcept = default;
Tensor::~Tensor() = default;

// The pointer itself must not be null, as it is dereferenced at once. A value that is not a tensor
// is refused and freed.
std::expected<Tensor, Error> Tensor::from_value(std::unique_ptr<Ort::Value> value) {
  try {
    if (!value->IsTensor())
      return std::unexpected(Error{Error::Kind::Ort, "value is not a tensor"});
    return Tensor(std::move(value));
  } catch (const std::exception& e) {
    return std::unexpected(ort_error(e));
  }
}

std::expected<Tensor, Error> Tensor::f32(std::vector<std::int64_t> shape,
                                         std::span<const float> data) {
  return make(ElementType::Float, std::move(shape), data, allocate);
}
std::expected<Tensor, Error> Tensor::i32(std::vector<std::int64_t> shape,
                                         std::span<const std::int32_t> data) {
  return make(ElementType::Int32, std::move(shape), data, allocate);
}
std::expected<Tensor, Error> Tensor::i64(std::vector<std::int64_t> shape,
                                         std::span<const std::int64_t> data) {
  return make(ElementType::Int64, std::move(shape), data, allocate);
}
std::expected<Tensor, Error> Tensor::boolean(std::vector<std::int64_t> shape,
                                             std::span<const bool> data) {
  // The copy in make works in bytes, so bool has to be as wide as the runtime's one-byte boolean
  // elements.
  static_assert(sizeof(bool) == 1);
  return make(ElementType::Bool, std::move(shape), data, allocate);
}

const void* Tensor::raw() const {
  if (count_ == 0) return nullptr;
  return value_->GetTensorRawData();
}

namespace {
// The raw pointer is cast only after the stored type matches the wanted one. The span points into
// the tensor's own memory, so it must not be used after the tensor is gone.
template <typename T>
std::expected<std::span<const T>, Error> typed(const Tensor& t, ElementType want, const void* p) {
  if (t.element_type() != want) {
    return std::unexpected(
        Error{Error::Kind::Shape,
              fmt::format("tensor holds {}, not {}", element_type_name(t.element_type()),
                          element_type_name(want))});
  }
  if (t.element_count() == 0) return std::span<const T>();
  return std::span<const T>(static_cast<const T*>(p), t.element_count());
}
}  // namespace

std::expected<std::span<const float>, Error> Tensor::f32_data() const {
  return typed<float>(*this, ElementType::Float, raw());
}
std::expected<std::span<const std::int32_t>, Error> Tensor::i32_data() const {
  return typed<std::int32_t>(*this, ElementType::Int32, raw());
}
std::expected<std::span<const std::int64_t>, Error> Tensor::i64_data() const {
  return typed<std::int64_t>(*this, ElementType::Int64, raw());
}
std::expected<std::span<const bool>, Error> Tensor::bool_data() const {
  return typed<bool>(*this, ElementType::Bool, raw());
}

// --- Outputs ---

const Tensor* Outputs::find(std::string_view name) const {
  // Names and tensors are parallel lists, so a name's index is also its tensor's index. The
  // returned pointer stops being valid once take removes an entry.
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return &tensors_[i];
  }
  return nullptr;
}

std::optional<Tensor> Outputs::take(std::string_view name) {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) {
      // The tensor is moved out before its slot is erased, and both lists lose the same index to
      // stay aligned. Taking b from a, b, c leaves c at index 1, so positions used with at shift
      // after a take.
      Tensor t = std::move(tensors_[i]);
      names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(i));
      tensors_.erase(tensors_.begin() + static_cast<std::ptrdiff_t>(i));
      return t;
    }
  }
  return std::nullopt;
}

// --- Session ---

namespace {

Ort::SessionOptions runtime_options(const SessionOptions& options) {
  Ort::SessionOptions so;
  // The option's numbers are those of the runtime's own enum, which makes the plain cast valid.
  so.SetGraphOptimizationLevel(
      static_cast<GraphOptimizationLevel>(options.graph_optimization_level));
  if (options.intra_op_threads) so.SetIntraOpNumThreads(*options.intra_op_threads);
  if (options.inter_op_threads) so.SetInterOpNumThreads(*options.inter_op_threads);
  if (options.register_cpu_provider) {
    // A provider that cannot be registered leaves the default one in place.
    if (OrtStatus* st =
            OrtSessionOptionsAppendExecutionProvider_CPU(so, options.cpu_arena ? 1 : 0)) {
      // The caller owns a returned status, so it must be released even though the failure is
      // ignored.
      Ort::GetApi().ReleaseStatus(st);
    }
  }
  // Set on the session as well, so switching the arena off also works when the CPU provider is not
  // registered explicitly.
  if (!options.cpu_arena) so.DisableCpuMemArena();
  so.SetExecutionMode(options.parallel_execution ? ORT_PARALLEL : ORT_SEQUENTIAL);
  return so;
}

}  // namespace

std::expected<Session, Error> Session::open(const std::filesystem::path& model,
                                            const SessionOptions& options) {
  try {
    Ort::SessionOptions so = runtime_options(options);
    // The comparison is case-sensitive, so only a lower-case extension sets the load format.
    if (model.extension() == ".ort") so.AddConfigEntry("session.load_model_format", "ORT");
    // Describing the session also calls the runtime and may throw, so it belongs inside the try
    // block.
    return Session::described(std::make_shared<Ort::Session>(environment(), model.c_str(), so));
  } catch (const std::exception& e) {
    return std::unexpected(ort_error(e));
  }
}

std::expected<Session, Error> Session::open_bytes(std::span<const char> model,
                                                  const SessionOptions& options) {
  try {
    Ort::SessionOptions so = runtime_options(options);
    return Session::described(
        std::make_shared<Ort::Session>(environment(), model.data(), model.size(), so));
  } catch (const std::exception& e) {
    return std::unexpected(ort_error(e));
  }
}

// Keeps the model's declaration order: entry i of inputs_ is runtime input i, which run_positional
// depends on. Each name is copied into its ValueInfo before the runtime's allocated string is
// freed at the end of the iteration. Exceptions pass to the open function that called it.
Session Session::described(std::shared_ptr<Ort::Session> session) {
  Session s;
  s.session_ = std::move(session);
  Ort::AllocatorWithDefaultOptions allocator;
  for (std::size_t i = 0; i < s.session_->GetInputCount(); ++i) {
    auto name = s.session_->GetInputNameAllocated(i, allocator);
    s.inputs_.push_back(describe(name.get(), s.session_->GetInputTypeInfo(i)));
  }
  for (std::size_t i = 0; i < s.session_->GetOutputCount(); ++i) {
    auto name = s.session_->GetOutputNameAllocated(i, allocator);
    s.outputs_.push_back(describe(name.get(), s.session_->GetOutputTypeInfo(i)));
  }
  return s;
}

// The pointer refers to this object's own list; a copied Session has a separate one.
const ValueInfo* Session::find_input(std::string_view name) const {
  for (const auto& i : inputs_) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

const ValueInfo* Session::find_output(std::string_view name) const {
  for (const auto& o : outputs_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::expected<Outputs, Error> Session::run(std::span<const NamedInput> inputs,
                                           std::span<const std::string> output_names) const {
  // Names must be NUL-terminated for the runtime; keep copies for the call.
  std::vector<std::string> names;
  names.reserve(inputs.size());
  std::vector<const Tensor*> tensors;
  tensors.reserve(inputs.size());
  for (const auto& in : inputs) {
    names.emplace_back(in.name);
    tensors.push_back(&in.tensor);
  }
  // Pointers are collected only once names is complete, because a string that moves as the vector
  // grows can change its c_str address.
  std::vector<const char*> cnames;
  cnames.reserve(names.size());
  for (const auto& n : names)
    cnames.push_back(n.c_str());
  return run_raw(cnames, tensors, output_names);
}

std::expected<Outputs, Error> Session::run_positional(std::span<const Tensor* const> inputs) const {
  // Guards the indexing of inputs_ below. Fewer tensors than inputs pass this test, and the
  // runtime then decides whether the missing ones matter.
  if (inputs.size() > inputs_.size()) {
    return std::unexpected(
        Error{Error::Kind::Ort,
              fmt::format("{} inputs given but the model has {}", inputs.size(), inputs_.size())});
  }
  std::vector<const char*> cnames;
  std::vector<const Tensor*> tensors(inputs.begin(), inputs.end());
  // These names live in inputs_ and are already NUL-terminated, so no copies are needed as in run.
  for (std::size_t i = 0; i < inputs.size(); ++i)
    cnames.push_back(inputs_[i].name.c_str());
  return run_raw(cnames, tensors, {});
}

std::expected<Outputs, Error> Session::run_raw(const std::vector<const char*>& input_names,
                                               const std::vector<const Tensor*>& tensors,
                                               std::span<const std::string> output_names) const {
  Outputs out;
  // An empty list stands for the model's declared outputs in their order. The chosen names are
  // stored in the result first, since the pointers handed to the runtime refer to those strings
  // and they must not change before the call returns.
  if (output_names.empty()) {
    for (const auto& o : outputs_)
      out.names_.push_back(o.name);
  } else {
    out.names_.assign(output_names.begin(), output_names.end());
  }
  std::vector<const char*> onames;
  onames.reserve(out.names_.size());
  for (const auto& n : out.names_)
    onames.push_back(n.c_str());

  // The runtime takes an array of values; Ort::Value is a handle of one pointer, so build
  // non-owning views of the input values.
  std::vector<const OrtValue*> values;
  values.reserve(tensors.size());
  for (const Tensor* t : tensors)
    values.push_back(static_cast<const OrtValue*>(t->value()));

  try {
    // Null entries tell the runtime to allocate the outputs itself; ThrowOnError turns a failed
    // status into an exception for the handler below.
    std::vector<OrtValue*> results(onames.size(), nullptr);
    Ort::ThrowOnError(Ort::GetApi().Run(*session_, nullptr, input_names.data(), values.data(),
                                        values.size(), onames.data(), onames.size(),
                                        results.data()));
    // The raw results are wrapped before the first one is examined, so when one is rejected the
    // remaining ones are freed on return.
    std::vector<std::unique_ptr<Ort::Value>> owned;
    owned.reserve(results.size());
    for (OrtValue* r : results)
      owned.push_back(std::make_unique<Ort::Value>(r));
    out.tensors_.reserve(owned.size());
    for (auto& v : owned) {
      auto t = Tensor::from_value(std::move(v));
      // One output that is not a tensor fails the whole run. For a model that has such an output,
      // name only the tensor outputs wanted.
      if (!t) return std::unexpected(t.error());
      out.tensors_.push_back(std::move(*t));
    }
  } catch (const std::exception& e) {
    return std::unexpected(ort_error(e));
  }
  return out;
}

std::expected<std::optional<std::string>, Error> Session::metadata(std::string_view key) const {
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    auto meta = session_->GetModelMetadata();
    // A string_view need not end in NUL, so the key is copied for the lookup.
    std::string k(key);
    auto value = meta.LookupCustomMetadataMapAllocated(k.c_str(), allocator);
    // A missing key is a successful result without a value, kept apart from a failed lookup, which
    // returns an Error.
    if (!value) return std::optional<std::string>();
    return std::optional<std::string>(value.get());
  } catch (const std::exception& e) {
    return std::unexpected(ort_error(e));
  }
}

std::string runtime_version() {
  // Asks the runtime library in use, so the text does not come from the headers this was built
  // with.
  return Ort::GetVersionString();
}

}  // namespace sonvek::ort
