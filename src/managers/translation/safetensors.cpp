/*
 * Turns a weight file or a byte vector into named tensors of 32-bit floats. Both ways in, open and
 * from_bytes, put their bytes behind a shared Storage and hand it to parse, which refuses the
 * whole input at the first bad header entry. The tensor data itself is neither read nor converted
 * until tensor() is called, which looks up a checked entry and copies its bytes out. The resulting
 * object keeps a raw pointer into the Storage, so it holds a share of it for as long as it lives.
 */
#include "managers/translation/safetensors.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "managers/translation/json_limits.h"

namespace velmo_app_lib::managers::translation {

// Owns the bytes in one of two ways: a mapping, or the vector `owned` with `mapping` left null.
// `bytes` points into whichever is in use. Copying is forbidden because two copies would unmap the
// same region twice.
struct SafeTensors::Storage {
  const std::uint8_t* bytes = nullptr;
  std::uint64_t size = 0;
  void* mapping = nullptr;  // munmap'd on destruction when set
  std::vector<std::uint8_t> owned;

  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage() {
    // `size` doubles as the length of the mapping, so it must not change once the file is mapped.
    if (mapping != nullptr) ::munmap(mapping, size);
  }
};

namespace {

// The header may not be larger than this; real checkpoints have headers of a few hundred KB.
constexpr std::uint64_t kMaxHeaderSize = 100ull * 1024 * 1024;

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Bytes per element, or 0 for a type name that is not known, which parse turns into an error.
// Integer and boolean types share DType::Other and are told apart by name, so that their entries
// can be size-checked too.
std::uint64_t element_size(SafeTensors::DType d, const std::string& name) {
  switch (d) {
    case SafeTensors::DType::F16:
    case SafeTensors::DType::BF16:
      return 2;
    case SafeTensors::DType::F32:
      return 4;
    case SafeTensors::DType::F64:
      return 8;
    case SafeTensors::DType::Other:
      break;
  }
  if (name == "BOOL" || name == "U8" || name == "I8" || name == "F8_E4M3" || name == "F8_E5M2")
    return 1;
  if (name == "I16" || name == "U16") return 2;
  if (name == "I32" || name == "U32") return 4;
  if (name == "I64" || name == "U64") return 8;
  return 0;
}

SafeTensors::DType dtype_of(const std::string& name) {
  if (name == "F16") return SafeTensors::DType::F16;
  if (name == "BF16") return SafeTensors::DType::BF16;
  if (name == "F32") return SafeTensors::DType::F32;
  if (name == "F64") return SafeTensors::DType::F64;
  return SafeTensors::DType::Other;
}

// Widens a half float by moving its fields and rebiasing the exponent from 15 to 127. For 0x3C00
// the exponent field is 15 and the mantissa 0, so the new exponent is 15 + 112 = 127 and the
// result is 1.0. Each half value has an exact 32-bit counterpart, so nothing is rounded.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Shifts the mantissa up until its leading one reaches bit 10, lowering the exponent by one
      // per step. For 0x0001 that takes ten shifts, from 113 down to 103, which gives 2^(103-127)
      // = 2^-24.
      exp = 127 - 15 + 1;
      while ((mant & 0x400u) == 0) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3ffu;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 0x1f) {
    // A zero mantissa stays an infinity, a nonzero one stays a NaN.
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

}  // namespace

std::expected<SafeTensors, std::string> SafeTensors::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(fmt::format("cannot open {}: {}", path.string(), errno_text(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("cannot stat {}: {}", path.string(), errno_text(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(fmt::format("{} is not a regular file", path.string()));
  }
  auto storage = std::make_shared<Storage>();
  storage->size = static_cast<std::uint64_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file goes on unmapped and parse reports it as too
  // short.
  if (storage->size > 0) {
    void* m = ::mmap(nullptr, storage->size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(fmt::format("cannot map {}: {}", path.string(), errno_text(err)));
    }
    // Set only after mmap has succeeded, so the destructor never unmaps MAP_FAILED.
    storage->mapping = m;
    storage->bytes = static_cast<const std::uint8_t*>(m);
  }
  ::close(fd);
  return parse(std::move(storage));
}

std::expected<SafeTensors, std::string> SafeTensors::from_bytes(std::vector<std::uint8_t> bytes) {
  auto storage = std::make_shared<Storage>();
  storage->owned = std::move(bytes);
  // Taken after the move, from the vector's final place. The Storage stays put on the heap, so the
  // pointer holds even when the SafeTensors object is moved or copied.
  storage->bytes = storage->owned.data();
  storage->size = storage->owned.size();
  return parse(std::move(storage));
}

std::expected<SafeTensors, std::string> SafeTensors::parse(std::shared_ptr<Storage> storage) {
  if (storage->size < 8) {
    return std::unexpected(fmt::format(
        "safetensors file too short: {} bytes, the header length needs 8", storage->size));
  }
  std::uint64_t header_size = 0;
  // The length is little-endian, so the loop starts at the highest byte. Bytes 10 01 followed by
  // six zeros give 0x0110 = 272.
  for (int i = 7; i >= 0; --i)
    header_size = (header_size << 8) | storage->bytes[i];
  if (header_size > kMaxHeaderSize) {
    return std::unexpected(fmt::format("safetensors header too large: {} bytes", header_size));
  }
  // Compared by subtraction, which cannot wrap because the size is known to be at least 8.
  if (header_size > storage->size - 8) {
    return std::unexpected(
        fmt::format("safetensors header length {} exceeds the file ({} bytes after the length)",
                    header_size, storage->size - 8));
  }
  const char* header_begin = reinterpret_cast<const char*>(storage->bytes + 8);
  nlohmann::json header;
  try {
    header = parse_json_limited(std::string_view(header_begin, header_size));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("invalid safetensors header: {}", e.what()));
  }
  if (!header.is_object()) {
    return std::unexpected(std::string("invalid safetensors header: not a JSON object"));
  }

  SafeTensors st;
  // Offsets in the header count from here, the first byte after the JSON text.
  st.data_ = storage->bytes + 8 + header_size;
  st.data_size_ = storage->size - 8 - header_size;
  for (const auto& [name, info] : header.items()) {
    if (name == "__metadata__") continue;
    auto bad = [&](std::string_view why) {
      return std::unexpected(fmt::format("invalid safetensors entry {}: {}", name, why));
    };
    if (!info.is_object()) return bad("not an object");
    const auto dt = info.find("dtype");
    const auto sh = info.find("shape");
    const auto off = info.find("data_offsets");
    if (dt == info.end() || !dt->is_string()) return bad("missing or invalid dtype");
    if (sh == info.end() || !sh->is_array()) return bad("missing or invalid shape");
    if (off == info.end() || !off->is_array() || off->size() != 2) {
      return bad("missing or invalid data_offsets");
    }
    Entry e;
    e.dtype_name = dt->get<std::string>();
    e.dtype = dtype_of(e.dtype_name);
    const std::uint64_t esize = element_size(e.dtype, e.dtype_name);
    if (esize == 0) return bad(fmt::format("unknown dtype {}", e.dtype_name));
    // Starting at 1 gives an empty shape, a scalar, one element.
    std::uint64_t count = 1;
    for (const auto& d : *sh) {
      if (!d.is_number_unsigned()) return bad("shape holds a value that is not a size");
      const std::uint64_t v = d.get<std::uint64_t>();
      // Tests before multiplying, since a wrapped product could match a small byte range. A zero
      // dimension skips the division and makes the count 0, which then calls for an empty range.
      if (v != 0 && count > UINT64_MAX / v) return bad("shape overflows");
      count *= v;
      e.shape.push_back(v);
    }
    if (count > UINT64_MAX / esize) return bad("shape overflows");
    for (const auto& o : *off) {
      if (!o.is_number_unsigned()) return bad("data_offsets hold a value that is not an offset");
    }
    e.begin = (*off)[0].get<std::uint64_t>();
    e.end = (*off)[1].get<std::uint64_t>();
    // Must come before the size comparison below, where the unsigned subtraction would wrap for a
    // reversed range.
    if (e.begin > e.end) return bad("data_offsets end before they begin");
    if (e.end > st.data_size_) {
      return bad(fmt::format("data_offsets end at {} beyond the data section of {} bytes", e.end,
                             st.data_size_));
    }
    // The length has to match exactly: a 2 by 3 tensor of F16 needs 6 * 2 = 12 bytes. tensor()
    // relies on this and does no range checks of its own.
    if (e.end - e.begin != count * esize) {
      return bad(fmt::format("{} bytes of data for {} elements of {}", e.end - e.begin, count,
                             e.dtype_name));
    }
    st.entries_.emplace(name, std::move(e));
  }
  // From here on the result keeps the bytes alive. On the error returns above, the local pointer
  // releases them instead.
  st.storage_ = std::move(storage);
  return st;
}

// Returns an independent copy, which stays valid after the SafeTensors object is gone.
std::expected<FloatTensor, std::string> SafeTensors::tensor(const std::string& name) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return std::unexpected(fmt::format("cannot find tensor {}", name));
  const Entry& e = it->second;
  FloatTensor t;
  t.shape = e.shape;
  const std::uint8_t* p = data_ + e.begin;
  const std::uint64_t bytes = e.end - e.begin;
  switch (e.dtype) {
    case DType::F32:
      t.data.resize(bytes / 4);
      // An empty vector may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (bytes > 0) std::memcpy(t.data.data(), p, bytes);
      break;
    case DType::F16:
      t.data.resize(bytes / 2);
      for (std::size_t i = 0; i < t.data.size(); ++i) {
        std::uint16_t h;
        // Copied through memcpy because nothing in the header checks aligns an entry's offset to
        // its element size.
        std::memcpy(&h, p + 2 * i, 2);
        t.data[i] = half_to_float(h);
      }
      break;
    case DType::BF16:
      t.data.resize(bytes / 2);
      for (std::size_t i = 0; i < t.data.size(); ++i) {
        std::uint16_t h;
        std::memcpy(&h, p + 2 * i, 2);
        // BF16 is the upper half of a 32-bit float, so a shift restores it: 0x3F80 becomes
        // 0x3F800000, which is 1.0.
        t.data[i] = std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16);
      }
      break;
    case DType::F64:
      t.data.resize(bytes / 8);
      for (std::size_t i = 0; i < t.data.size(); ++i) {
        double d;
        std::memcpy(&d, p + 8 * i, 8);
        // The one conversion here that can lose precision.
        t.data[i] = static_cast<float>(d);
      }
      break;
    // Such an entry does not stop a file from opening; the error comes only when that tensor is
    // asked for.
    case DType::Other:
      return std::unexpected(fmt::format(
          "tensor {} has dtype {}, which is not a floating-point type", name, e.dtype_name));
  }
  return t;
}

}  // namespace velmo_app_lib::managers::translation
