/*
 * Checks a minisign signature over a file with libsodium and returns the comment that was signed
 * along with it. Keys and signatures are unwrapped twice: the outer Base64 gives a text file,
 * whose lines are then decoded into raw bytes and cut at fixed offsets. Verification checks the
 * form and the key identifier first, then reads the file and checks its signature, and last checks
 * the trusted comment. The comment is returned only after both signatures have passed.
 */
#include "desktop/updater/minisign.h"

#include <sodium.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace desktop::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The blank belongs to the prefix: its length is cut off to get the signed text, so a wrong length
// would make the comment's signature fail.
constexpr std::string_view kTrusted = "trusted comment: ";

std::optional<std::string> base64_decode(std::string_view text, bool allow_blanks) {
  // Repeated calls of sodium_init are harmless, and only a negative result is a failure. Key and
  // signature parsing both pass through here first, so the library is ready before anything is
  // hashed or verified.
  if (sodium_init() < 0) return std::nullopt;
  // Four characters give three bytes, and the extra three cover a remainder: 56 characters decode
  // to 42 bytes and get room for 45.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at a foreign character without failing. Without the
  // comparison of `end`, valid Base64 followed by other text would be accepted as its valid start.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), allow_blanks ? " \t\r\n" : nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The lines of a text file, without line ends; a last empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the decoded string must outlive them. An empty line in the
  // middle is kept and counts towards the number of lines the callers expect.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

SignatureFailure malformed(std::string_view why) {
  return {SignatureError::Malformed, fmt::format("its signature is malformed: {}", why)};
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // The last byte is the highest: 2A 01 followed by six zero bytes becomes 0x12A and prints as
  // "12A", without leading zeros.
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i)
    n = (n << 8) | id[static_cast<std::size_t>(i)];
  return fmt::format("{:X}", n);
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_text) {
  auto fail = [](std::string_view why) {
    return std::unexpected(fmt::format("the update public key of this build is invalid: {}", why));
  };
  auto text = base64_decode(base64_text, true);
  if (!text) return fail("not Base64 text");
  auto lines = lines_of(*text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return fail("expected a comment line and a key line");
  }
  auto raw = base64_decode(lines[1], false);
  // 2 bytes of algorithm, 8 of identifier and 32 of key make 42; the fixed offsets copied below
  // rely on this check.
  if (!raw || raw->size() != 42) return fail("the key line does not hold 42 bytes of Base64");
  if (raw->compare(0, 2, "Ed") != 0) return fail("not an Ed25519 key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<std::string, SignatureFailure> verify_file(const PublicKey& key,
                                                         std::string_view signature_base64,
                                                         const std::filesystem::path& file) {
  if (signature_base64.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::unexpected(SignatureFailure{SignatureError::Missing, "it has no signature"});
  }
  auto text = base64_decode(signature_base64, true);
  if (!text) return std::unexpected(malformed("not Base64 text"));
  auto lines = lines_of(*text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(
        malformed("expected four lines with an untrusted and a trusted comment"));
  }
  auto sig = base64_decode(lines[1], false);
  // 2 + 8 + 64 = 74, which keeps the identifier at offset 2 and the signature at offset 10 within
  // the string.
  if (!sig || sig->size() != 74) {
    return std::unexpected(malformed("the signature line does not hold 74 bytes of Base64"));
  }
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) {
    return std::unexpected(malformed("not an Ed25519 signature"));
  }
  std::array<std::uint8_t, 8> id{};
  std::memcpy(id.data(), sig->data() + 2, 8);
  // A differing identifier gives a clearer error than a failed verification would. A matching one
  // proves nothing by itself; the signature check below decides.
  if (id != key.key_id) {
    return std::unexpected(
        SignatureFailure{SignatureError::OtherKey,
                         fmt::format("it is signed with the key {}, not with this build's key {}",
                                     key_id_text(id), key_id_text(key.key_id))});
  }
  auto global = base64_decode(lines[3], false);
  if (!global || global->size() != crypto_sign_BYTES) {
    return std::unexpected(malformed("the trusted comment's signature does not hold 64 bytes"));
  }
  // Points into `sig`, which must stay unchanged to the end: these 64 bytes are also the start of
  // the message that the second signature covers.
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  // The message: the file's BLAKE2b-512, or for the legacy form the file itself.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::unexpected(SignatureFailure{
        SignatureError::Io, fmt::format("cannot read it: {}", std::strerror(errno))});
  }
  std::vector<unsigned char> message;
  std::vector<char> buf(1 << 16);
  crypto_generichash_state state;
  // No key and 64 bytes of output; the final call must be given the same length.
  if (prehashed) crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  // A short last read puts the stream in a failed state, but its bytes still count, so they are
  // taken before the loop tests again. 70000 bytes arrive as 65536 and 4464.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<std::size_t>(in.gcount());
    if (prehashed) {
      crypto_generichash_update(&state, reinterpret_cast<unsigned char*>(buf.data()), n);
    } else {
      // The legacy form signs the contents themselves, so the whole file is held in memory.
      message.insert(message.end(), buf.data(), buf.data() + n);
    }
  }
  // A normal end also sets the fail bit, so only the bad bit tells a read error.
  if (in.bad()) {
    return std::unexpected(SignatureFailure{SignatureError::Io, "cannot read it"});
  }
  if (prehashed) {
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&state, message.data(), message.size());
  }
  if (crypto_sign_verify_detached(signature, message.data(), message.size(), key.key.data()) != 0) {
    return std::unexpected(SignatureFailure{
        SignatureError::Mismatch, "its signature does not match this build's public key"});
  }
  const auto trusted = lines[2].substr(kTrusted.size());
  // The second signature covers the first one's raw bytes followed by the comment's text. This
  // ties the comment to the file: one taken from another signature of the same key fails.
  std::string signed_comment(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  signed_comment.append(trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    return std::unexpected(SignatureFailure{SignatureError::Mismatch,
                                            "its trusted comment does not match its signature"});
  }
  return std::string(trusted);
}

}  // namespace desktop::updater
