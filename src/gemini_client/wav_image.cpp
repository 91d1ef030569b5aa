/*
 * Builds a WAV file in memory from float samples and encodes bytes as Base64. The header fields
 * are written byte by byte at fixed offsets, so the layout does not depend on the machine's byte
 * order or on struct padding.
 */
#include "gemini_client/wav_image.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmo_app_lib::gemini_client {

namespace {

void put_u32(std::uint8_t* at, std::uint32_t v) {
  // Lowest byte first: 16000 is 0x3E80 and is stored as 80 3E 00 00.
  for (int i = 0; i < 4; ++i)
    at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
// The array type admits only four-character literals; their terminating NUL is not copied.
void put_tag(std::uint8_t* at, const char (&tag)[5]) {
  std::memcpy(at, tag, 4);
}

}  // namespace

std::vector<std::uint8_t> build_wav_image(std::span<const float> samples) {
  constexpr std::uint32_t kSampleRate = 16000;
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> out(44 + static_cast<std::size_t>(data_size));
  std::uint8_t* p = out.data();
  put_tag(p, "RIFF");
  // The RIFF size leaves out the first 8 bytes. Three samples give 6 data bytes, a size of 42 and
  // an image of 50 bytes.
  put_u32(p + 4, 36 + data_size);
  put_tag(p + 8, "WAVE");
  put_tag(p + 12, "fmt ");
  put_u32(p + 16, 16);
  put_u16(p + 20, 1);  // PCM
  put_u16(p + 22, 1);  // mono
  put_u32(p + 24, kSampleRate);
  put_u32(p + 28, kSampleRate * 2);  // byte rate
  put_u16(p + 32, 2);                // block align
  put_u16(p + 34, 16);               // bits per sample
  put_tag(p + 36, "data");
  put_u32(p + 40, data_size);
  p += 44;
  for (const float s : samples) {
    // 0.5 scales to 16383.5 and is stored as 16383, while -2.0 is clamped to -32768. NaN passes
    // through the clamp and is caught below, before a conversion that would be undefined.
    const float scaled = std::clamp(s * 32767.0f, -32768.0f, 32767.0f);
    const auto v = std::isnan(scaled) ? std::int16_t{0} : static_cast<std::int16_t>(scaled);
    put_u16(p, static_cast<std::uint16_t>(v));
    p += 2;
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // The length includes the terminating NUL: 3 bytes need 5, and empty input needs 1, so the `len
  // - 1` below cannot wrap.
  const std::size_t len = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // the terminating NUL
  return out;
}

}  // namespace velmo_app_lib::gemini_client
