// Update signatures in minisign's format: Ed25519 with an 8-byte key identifier. The public key
// and the signature each travel as Base64 of their text files:
//   public key: "untrusted comment: ..." and Base64 of "Ed" + key id (8) + key (32);
//   signature:  "untrusted comment: ...", Base64 of "ED" (or legacy "Ed") + key id (8) + the
//               signature (64) of the file's BLAKE2b-512 (legacy: of the file itself),
//               "trusted comment: <text>", Base64 of the signature of that signature + <text>.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace desktop::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key identifier as minisign prints it: the little-endian number in upper-case hexadecimal.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// Reads the configured key (Base64 of the two-line public key file).
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_text);

enum class SignatureError {
  Missing,    // no signature at all
  Malformed,  // not a signature in this format
  OtherKey,   // made with a key whose identifier differs
  Mismatch,   // the signature does not fit the file and the key
  Io,         // the file could not be read
};

struct SignatureFailure {
  SignatureError kind;
  std::string message;
};

// Verifies `file` against `signature_base64` (Base64 of the four-line signature file). Returns
// the trusted comment.
std::expected<std::string, SignatureFailure> verify_file(const PublicKey& key,
                                                         std::string_view signature_base64,
                                                         const std::filesystem::path& file);

}  // namespace desktop::updater
