/*
 * Feeds the safetensors reader with small files assembled in memory: an 8-byte header length, a
 * JSON header naming type, shape and byte range of each tensor, then the raw data. Valid images
 * must come back as 32-bit floats whatever float type was stored. Damaged ones must be refused
 * when the file is loaded, with an error that names the problem. A last test does the same through
 * a file on disk.
 */
#include "managers/translation/safetensors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace velmo_app_lib::managers::translation {
namespace {

// Builds a safetensors image from a header text and data bytes.
std::vector<std::uint8_t> image(const std::string& header, const std::vector<std::uint8_t>& data,
                                std::optional<std::uint64_t> declared = std::nullopt) {
  std::string bytes(8, '\0');
  // `declared` lets a test state a length that differs from the real header.
  const std::uint64_t n = declared.value_or(header.size());
  // The length is stored with its lowest byte first: 300 becomes 0x2c, 0x01 and six zeros. The
  // cast keeps just the low eight bits of each shifted value.
  for (int i = 0; i < 8; ++i)
    bytes[i] = static_cast<char>(n >> (8 * i));
  bytes += header;
  bytes.append(data.begin(), data.end());
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Appends the value's bytes as they lie in memory, so the element type decides how far the data
// grows: 4 bytes for a float, 2 for a 16-bit pattern.
template <typename T>
void put(std::vector<std::uint8_t>& v, T x) {
  std::uint8_t b[sizeof(T)];
  std::memcpy(b, &x, sizeof(T));
  v.insert(v.end(), b, b + sizeof(T));
}

TEST(SafeTensors, ConvertsEveryFloatTypeToF32) {
  std::vector<std::uint8_t> data;
  put<float>(data, 1.5f);
  put<float>(data, -2.0f);
  // Half-precision bit patterns for 1, -2, the smallest subnormal (2^-24), infinity and about one
  // third; the subnormal and infinity need their own conversion paths.
  for (std::uint16_t h : {0x3c00, 0xc000, 0x0001, 0x7c00, 0x3555})
    put<std::uint16_t>(data, h);
  // A BF16 value is the upper half of a 32-bit float, so 0x4049 stands for 0x40490000, which is
  // 3.140625.
  for (std::uint16_t b : {0x3f80, 0xbf00, 0x4049})
    put<std::uint16_t>(data, b);
  put<double>(data, 0.1);
  put<double>(data, -1e10);
  // Offsets count from the start of the data section, and each range continues the last: 2 x 4
  // bytes end at 8, 5 x 2 at 18, 3 x 2 at 24 and 2 x 8 at 40. `__metadata__` is not a tensor and
  // must not be read as one.
  const std::string header = R"({
    "__metadata__": {"format": "pt"},
    "f32": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]},
    "f16": {"dtype": "F16", "shape": [5], "data_offsets": [8, 18]},
    "bf16": {"dtype": "BF16", "shape": [1, 3], "data_offsets": [18, 24]},
    "f64": {"dtype": "F64", "shape": [2, 1], "data_offsets": [24, 40]},
    "ids": {"dtype": "I64", "shape": [0], "data_offsets": [40, 40]}})";
  auto st = SafeTensors::from_bytes(image(header, data));
  ASSERT_TRUE(st) << st.error();
  struct Case {
    std::string name;
    std::vector<std::uint64_t> shape;
    std::vector<float> values;
  };
  const Case cases[] = {
      {"f32", {2}, {1.5f, -2.0f}},
      {"f16", {5}, {1.0f, -2.0f, 5.9604645e-8f, INFINITY, 0.33325195f}},
      {"bf16", {1, 3}, {1.0f, -0.5f, 3.140625f}},
      {"f64", {2, 1}, {0.1f, -1e10f}},
  };
  for (const auto& c : cases) {
    auto t = st->tensor(c.name);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->shape, c.shape) << c.name;
    ASSERT_EQ(t->data.size(), c.values.size()) << c.name;
    for (std::size_t i = 0; i < c.values.size(); ++i)
      EXPECT_FLOAT_EQ(t->data[i], c.values[i]);
  }
  // An integer tensor may stand in the header without spoiling the file, but asking for it as
  // floats fails.
  EXPECT_FALSE(st->tensor("ids").has_value());
  EXPECT_NE(st->tensor("missing").error().find("missing"), std::string::npos);
}

TEST(SafeTensors, RefusesCorruptFiles) {
  const std::vector<std::uint8_t> eight(8, 0);
  struct Case {
    std::string what;
    std::vector<std::uint8_t> bytes;
    std::string error_part;
  };
  // Several cases aim at arithmetic that wraps. 4294967296 squared is 2^64, which becomes 0 in 64
  // bits, and adding 8 to the largest header length would give 7. The size case sets 3 x 4 = 12
  // bytes by shape against a range of 8. An error is matched by a fragment, so each case must fail
  // for its own reason.
  const Case cases[] = {
      {"empty", {}, "too short"},
      {"short length", {1, 2, 3}, "too short"},
      {"header beyond file", image("{}", {}, 1000), "exceeds the file"},
      {"huge header length", image("{}", {}, UINT64_MAX), "too large"},
      {"not json", image("{nope", eight), "invalid safetensors header"},
      {"not object", image("[1]", eight), "not a JSON object"},
      {"offsets beyond data",
       image(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", eight), "beyond"},
      {"size disagrees with shape",
       image(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", eight), "bytes of data"},
      {"reversed offsets",
       image(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", eight), "end before"},
      {"negative dim", image(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", eight),
       "not a size"},
      {"overflowing shape",
       image(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})",
             eight),
       "overflows"},
      {"unknown dtype", image(R"({"a":{"dtype":"F7","shape":[1],"data_offsets":[0,4]}})", eight),
       "unknown dtype"},
      {"missing offsets", image(R"({"a":{"dtype":"F32","shape":[1]}})", eight), "data_offsets"},
      {"deeply nested header",
       image("{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}", eight),
       "nested"},
      {"float offsets", image(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0.5,4]}})", eight),
       "offset"},
  };
  for (const auto& c : cases) {
    auto st = SafeTensors::from_bytes(c.bytes);
    ASSERT_FALSE(st) << c.what;
    EXPECT_NE(st.error().find(c.error_part), std::string::npos) << c.what << ": " << st.error();
  }
}

TEST(SafeTensors, AHeaderOrATensorMayEndExactlyAtTheEndOfTheFile) {
  // A header that fills the rest of the file leaves an empty data section.
  auto bare = SafeTensors::from_bytes(image("{}", {}));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(bare->entries().empty());
  // The image is 10 bytes long, 8 for the length and 2 for the header, so a declared length of 3
  // is one too many.
  auto one_past = SafeTensors::from_bytes(image("{}", {}, 3));
  ASSERT_FALSE(one_past);
  EXPECT_NE(one_past.error().find("header length 3 exceeds the file (2 bytes after the length)"),
            std::string::npos)
      << one_past.error();

  // The last tensor's data may end at the file's last byte, not one byte beyond it.
  std::vector<std::uint8_t> data;
  put<float>(data, 1.0f);
  put<float>(data, 2.0f);
  // Covers the second float only, so the tensor ends exactly at byte 8 of the data and must read
  // as 2.0.
  const std::string fits = R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})";
  auto last = SafeTensors::from_bytes(image(fits, data));
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->tensor("a")->data, std::vector<float>{2.0f});
  // Leaves 7 data bytes while the range still ends at 8.
  data.pop_back();
  auto short_by_one = SafeTensors::from_bytes(image(fits, data));
  ASSERT_FALSE(short_by_one);
  EXPECT_NE(short_by_one.error().find("beyond"), std::string::npos) << short_by_one.error();
}

TEST(SafeTensors, OpensMappedFileAndReportsMissingOne) {
  velmo_test::TempDir dir;
  std::vector<std::uint8_t> data;
  put<float>(data, 4.25f);
  const auto bytes = image(R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", data);
  // Built from iterators so that the zero bytes of the length field are kept; a C string would end
  // at the first one.
  velmo_test::write_file(dir.path() / "w.safetensors", std::string(bytes.begin(), bytes.end()));
  auto st = SafeTensors::open(dir.path() / "w.safetensors");
  ASSERT_TRUE(st) << st.error();
  EXPECT_FLOAT_EQ(st->tensor("x")->data.at(0), 4.25f);
  auto missing = SafeTensors::open(dir.path() / "none.safetensors");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
  // A folder exists but holds no bytes to map, so it has to be refused as well.
  auto folder = SafeTensors::open(dir.path());
  EXPECT_FALSE(folder);
}

}  // namespace
}  // namespace velmo_app_lib::managers::translation
