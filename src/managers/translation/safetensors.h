// A reader of the safetensors weight format over a read-only memory mapping. Every offset, size
// and shape of the header is checked against the file before any tensor is read; tensors stored
// as F16, BF16 or F64 are converted to 32-bit floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmo_app_lib::managers::translation {

// A dense tensor of 32-bit floats in row-major order.
struct FloatTensor {
  std::vector<std::uint64_t> shape;
  std::vector<float> data;
};

class SafeTensors {
 public:
  enum class DType { F16, BF16, F32, F64, Other };

  struct Entry {
    DType dtype = DType::Other;
    std::string dtype_name;
    std::vector<std::uint64_t> shape;
    std::uint64_t begin = 0;  // byte offsets inside the data section
    std::uint64_t end = 0;
  };

  // Maps the file read-only (the descriptor is closed once mapped) and checks its header.
  static std::expected<SafeTensors, std::string> open(const std::filesystem::path& path);
  // Reads a safetensors image held in memory (copied), with the same checks.
  static std::expected<SafeTensors, std::string> from_bytes(std::vector<std::uint8_t> bytes);

  bool contains(const std::string& name) const { return entries_.contains(name); }
  const std::map<std::string, Entry>& entries() const { return entries_; }

  // The tensor as 32-bit floats.
  std::expected<FloatTensor, std::string> tensor(const std::string& name) const;

 private:
  struct Storage;
  static std::expected<SafeTensors, std::string> parse(std::shared_ptr<Storage> storage);

  std::shared_ptr<Storage> storage_;
  const std::uint8_t* data_ = nullptr;  // start of the data section
  std::uint64_t data_size_ = 0;
  std::map<std::string, Entry> entries_;
};

}  // namespace velmo_app_lib::managers::translation
