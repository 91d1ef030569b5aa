// In-memory WAV image (16-bit PCM, mono, 16 kHz) and its Base64 text for Gemini audio requests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo_app_lib::gemini_client {

// 44-byte header followed by every sample as a signed 16-bit little-endian value: the sample
// times 32767, clamped to -32768..32767 and cut toward zero (NaN becomes 0).
std::vector<std::uint8_t> build_wav_image(std::span<const float> samples);

// Standard Base64 (RFC 4648 section 4), padded, without line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace velmo_app_lib::gemini_client
