/*
 * Opens the voice-activity model as an ONNX Runtime session, first rewriting its bytes in memory
 * when a rate is given. The rewrite walks the protobuf fields of the model and then of its graph,
 * copies unaffected fields byte for byte, drops the "sr" graph input and appends an initializer of
 * the same name, so nodes that refer to "sr" still find a value. If the rewrite or the opening of
 * its result fails, the untouched file is opened instead.
 */
#include "murvel/session.h"

#include <fstream>
#include <iterator>

namespace murvel {

namespace {

// Just enough of the protocol-buffer wire format to take a model apart into its fields and put
// it together again.
struct Field {
  std::uint64_t number = 0;
  std::uint32_t wire = 0;
  std::string_view whole;    // key and value, as they stand
  std::string_view payload;  // the value of a length-delimited field
};

// Reads a base-128 number, low seven bits first, and moves pos past it: bytes AC 02 give 0x2C + (2
// << 7) = 300. False when the data ends before a byte without the high bit, or when ten bytes in a
// row have it.
bool read_varint(std::string_view data, std::size_t& pos, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64 && pos < data.size(); shift += 7) {
    const auto byte = static_cast<unsigned char>(data[pos++]);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// The views put in f point into data, so data must outlive them. After false, pos may already have
// moved and f is only partly filled; callers give up at that point.
bool next_field(std::string_view data, std::size_t& pos, Field& f) {
  const std::size_t start = pos;
  std::uint64_t key = 0;
  if (!read_varint(data, pos, key)) return false;
  f.number = key >> 3;
  f.wire = static_cast<std::uint32_t>(key & 7);
  f.payload = {};
  std::uint64_t n = 0;
  switch (f.wire) {
    case 0:
      if (!read_varint(data, pos, n)) return false;
      break;
    case 1:
      if (data.size() - pos < 8) return false;
      pos += 8;
      break;
    case 2:
      // Comparing n with the bytes left, not pos + n with the size, keeps a huge length from
      // wrapping around.
      if (!read_varint(data, pos, n) || n > data.size() - pos) return false;
      f.payload = data.substr(pos, n);
      pos += n;
      break;
    case 5:
      if (data.size() - pos < 4) return false;
      pos += 4;
      break;
    default:
      return false;  // groups are not used by models
  }
  f.whole = data.substr(start, pos - start);
  return true;
}

void append_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void append_bytes_field(std::string& out, std::uint64_t number, std::string_view payload) {
  append_varint(out, (number << 3) | 2);
  append_varint(out, payload.size());
  out.append(payload);
}

// ModelProto.graph, GraphProto.initializer and .input, ValueInfoProto.name, TensorProto fields.
constexpr std::uint64_t kModelGraph = 7, kGraphInitializer = 5, kGraphInput = 11;
constexpr std::uint64_t kValueName = 1;
constexpr std::uint64_t kTensorDataType = 2, kTensorName = 8, kTensorRawData = 9;
constexpr std::uint64_t kInt64 = 7;

// A missing name and unreadable bytes both give nullopt, which equals no name, so the caller
// copies such an input unchanged.
std::optional<std::string> name_of(std::string_view value_info) {
  std::size_t pos = 0;
  Field f;
  while (pos < value_info.size()) {
    if (!next_field(value_info, pos, f)) return std::nullopt;
    if (f.number == kValueName && f.wire == 2) return std::string(f.payload);
  }
  return std::nullopt;
}

std::optional<std::string> graph_with_constant(std::string_view graph, const std::string& name,
                                               std::int64_t value) {
  std::string out;
  bool found = false;
  std::size_t pos = 0;
  Field f;
  while (pos < graph.size()) {
    if (!next_field(graph, pos, f)) return std::nullopt;
    if (f.number == kGraphInput && f.wire == 2 && name_of(f.payload) == name) {
      found = true;
      continue;
    }
    out.append(f.whole);
  }
  if (!found) return std::nullopt;
  std::string tensor;
  // The data type is a varint field, so its key has wire type 0: 2 << 3 = 16. No dims are written,
  // which makes the tensor a scalar.
  append_varint(tensor, kTensorDataType << 3);
  append_varint(tensor, kInt64);
  append_bytes_field(tensor, kTensorName, name);
  std::string raw;
  // Raw tensor data is little-endian on any host: 16000 (0x3E80) becomes 80 3E and six zero bytes.
  for (int i = 0; i < 8; ++i)
    raw.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff));
  append_bytes_field(tensor, kTensorRawData, raw);
  append_bytes_field(out, kGraphInitializer, tensor);
  return out;
}

}  // namespace

std::optional<std::string> with_fixed_rate(std::string_view model, std::int64_t rate) {
  std::string out;
  int graphs = 0;
  std::size_t pos = 0;
  Field f;
  while (pos < model.size()) {
    if (!next_field(model, pos, f)) return std::nullopt;
    if (f.number == kModelGraph && f.wire == 2) {
      auto graph = graph_with_constant(f.payload, "sr", rate);
      if (!graph) return std::nullopt;
      // The graph's size has changed, so it needs a new length prefix; f.whole would carry the old
      // one.
      append_bytes_field(out, kModelGraph, *graph);
      ++graphs;
      continue;
    }
    out.append(f.whole);
  }
  // Empty input also ends here, with no graph found.
  if (graphs != 1) return std::nullopt;
  return out;
}

std::expected<sonvek::ort::Session, std::string> create_session(const std::filesystem::path& model,
                                                                std::optional<std::int64_t> rate) {
  sonvek::ort::SessionOptions options;
  options.graph_optimization_level = 99;
  options.intra_op_threads = 1;
  options.inter_op_threads = 1;
  // The model's tensors are a few kilobytes: plain allocations, no arena kept between runs.
  options.cpu_arena = false;
  // With its rate a constant, the runtime keeps only the model's branch for that rate: about
  // half the memory, and a step a little faster.
  if (rate) {
    std::ifstream in(model, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failure on this path is not reported: control falls through to the plain open below, and
    // only that error reaches the caller.
    if (auto fixed = in ? with_fixed_rate(bytes, *rate) : std::nullopt) {
      auto session = sonvek::ort::Session::open_bytes(*fixed, options);
      if (session) return std::move(*session);
    }
  }
  auto session = sonvek::ort::Session::open(model, options);
  if (!session) return std::unexpected(session.error().message);
  return std::move(*session);
}

}  // namespace murvel
