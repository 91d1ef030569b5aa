/*
 * Builds normalizers from their JSON description; they rewrite UTF-8 text before it is cut into
 * tokens. make_normalizer picks a class by the `type` member and checks the settings there, so
 * normalize has no error channel and returns a text whatever comes in. The objects take their
 * settings at construction and keep no state between calls. A sequence builds its members through
 * make_normalizer again and later feeds the result of one into the next, so their order in the
 * JSON decides the outcome.
 */
#include "managers/translation/tokenizer/normalizer.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <vector>

#include "managers/translation/tokenizer/pattern.h"
#include "managers/translation/tokenizer/precompiled_charsmap.h"
#include "managers/translation/tokenizer/unicode.h"

namespace velmo_app_lib::managers::translation::tokenizer {

namespace {

// Collects six bits per character in acc and emits a byte as soon as eight are there. For "TWE="
// the values 19 and 22 give twelve bits, so 'M' goes out and four bits stay; the value 4 completes
// 'a' and the last two bits are dropped. Line breaks and other characters outside the alphabet are
// errors, and missing padding is accepted.
std::expected<std::string, std::string> base64_decode(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (const char c : in) {
    if (c == '=') {
      ++pad;
      continue;
    }
    // Padding may stand only at the end, so a data character after the first '=' is an error.
    if (pad > 0) return std::unexpected(std::string("invalid Base64 text"));
    const auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::unexpected(std::string("invalid Base64 text"));
    // Old bits may shift out at the top of acc without harm, since at most twelve low bits are
    // still needed at this point.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xffu));
    }
  }
  if (pad > 2) return std::unexpected(std::string("invalid Base64 text"));
  return out;
}

class PrecompiledNormalizer final : public Normalizer {
 public:
  explicit PrecompiledNormalizer(PrecompiledCharsmap map) : map_(std::move(map)) {}
  std::string normalize(std::string_view text) const override { return map_.normalize(text); }

 private:
  PrecompiledCharsmap map_;
};

class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(Pattern p, std::string content) : pattern_(std::move(p)), content_(content) {}
  std::string normalize(std::string_view text) const override {
    return pattern_.replace_all(text, content_);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

// Applies one of the Unicode normalization forms. ICU works on UTF-16, so the text is converted on
// the way in and back on the way out.
class UnicodeNormalizer final : public Normalizer {
 public:
  explicit UnicodeNormalizer(const icu::Normalizer2* n) : n_(n) {}
  std::string normalize(std::string_view text) const override {
    UErrorCode status = U_ZERO_ERROR;
    // fromUTF8 turns malformed bytes into U+FFFD, so they do not survive the round trip.
    const icu::UnicodeString in = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    const icu::UnicodeString out = n_->normalize(in, status);
    std::string result;
    // A failure inside ICU can't be reported from here, so the text passes through unchanged.
    if (U_FAILURE(status)) return std::string(text);
    out.toUTF8String(result);
    return result;
  }

 private:
  // Not owned: ICU keeps these instances as shared singletons, so they must not be deleted.
  const icu::Normalizer2* n_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  std::string normalize(std::string_view text) const override {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale keeps the result the same on every machine; under a Turkish locale, for
    // instance, 'I' would become a dotless letter and miss the vocabulary.
    s.toLower(icu::Locale::getRoot());
    std::string result;
    s.toUTF8String(result);
    return result;
  }
};

// Narrows the range [b, e) from the chosen sides and copies what is left. A text of whitespace
// alone ends with b equal to e and gives an empty string.
class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  std::string normalize(std::string_view text) const override {
    std::size_t b = 0;
    std::size_t e = text.size();
    if (left_) {
      while (b < e) {
        const auto len = utf8_char_length(text, b);
        // A length of 0 marks bytes that are no valid character; they count as text and end the
        // stripping.
        if (len == 0 || !is_unicode_whitespace(utf8_decode(text, b, len))) break;
        b += len;
      }
    }
    if (right_) {
      while (e > b) {
        std::size_t s = e - 1;
        // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character.
        // For "a" followed by U+3000, four bytes in all, s goes from 3 to 1 and e becomes 1.
        while (s > b && (static_cast<unsigned char>(text[s]) & 0xc0) == 0x80)
          --s;
        const auto len = utf8_char_length(text, s);
        // The character must end exactly at e; otherwise the tail is a broken sequence and is
        // kept.
        if (len == 0 || s + len != e || !is_unicode_whitespace(utf8_decode(text, s, len))) break;
        e = s;
      }
    }
    return std::string(text.substr(b, e - b));
  }

 private:
  bool left_;
  bool right_;
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> items)
      : items_(std::move(items)) {}
  std::string normalize(std::string_view text) const override {
    std::string s(text);
    for (const auto& n : items_)
      s = n->normalize(s);
    return s;
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> items_;
};

// A member of the wrong type counts as absent and gives the fallback, not an error.
bool bool_member(const nlohmann::json& j, const char* key, bool fallback) {
  const auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

// Error texts name the component that failed, and a failure in a nested member of a Sequence
// abandons the whole build.
std::expected<std::unique_ptr<Normalizer>, std::string> make_normalizer(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected(std::string("normalizer is not an object"));
  auto type = string_member(j, "type", "normalizer");
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  UErrorCode status = U_ZERO_ERROR;
  if (t == "Precompiled") {
    const auto it = j.find("precompiled_charsmap");
    if (it == j.end() || it->is_null()) {
      // Without a charsmap the object is still built; it replaces nothing, but invalid bytes still
      // become U+FFFD.
      return std::make_unique<PrecompiledNormalizer>(PrecompiledCharsmap{});
    }
    if (!it->is_string()) return std::unexpected(std::string("Precompiled: invalid charsmap"));
    auto blob = base64_decode(it->get<std::string>());
    if (!blob) return std::unexpected(fmt::format("Precompiled: {}", blob.error()));
    auto map = PrecompiledCharsmap::from_blob(*blob);
    if (!map) return std::unexpected(fmt::format("Precompiled: {}", map.error()));
    return std::make_unique<PrecompiledNormalizer>(std::move(*map));
  }
  if (t == "Replace") {
    const auto p = j.find("pattern");
    if (p == j.end()) return std::unexpected(std::string("Replace: missing `pattern`"));
    auto pattern = Pattern::from_json(*p);
    if (!pattern) return std::unexpected(fmt::format("Replace: {}", pattern.error()));
    auto content = string_member(j, "content", "Replace");
    if (!content) return std::unexpected(content.error());
    return std::make_unique<ReplaceNormalizer>(std::move(*pattern), std::move(*content));
  }
  const icu::Normalizer2* n = nullptr;
  if (t == "NFC") n = icu::Normalizer2::getNFCInstance(status);
  if (t == "NFKC") n = icu::Normalizer2::getNFKCInstance(status);
  if (t == "NFD") n = icu::Normalizer2::getNFDInstance(status);
  if (t == "NFKD") n = icu::Normalizer2::getNFKDInstance(status);
  // A null n with a good status means that the type is none of the four Unicode forms, and the
  // checks below go on with it.
  if (n != nullptr || U_FAILURE(status)) {
    if (U_FAILURE(status) || n == nullptr) {
      return std::unexpected(fmt::format("{}: {}", t, u_errorName(status)));
    }
    return std::make_unique<UnicodeNormalizer>(n);
  }
  if (t == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (t == "Strip") {
    // Both sides are stripped unless the JSON turns one off with an explicit false.
    return std::make_unique<StripNormalizer>(bool_member(j, "strip_left", true),
                                             bool_member(j, "strip_right", true));
  }
  if (t == "Sequence") {
    const auto it = j.find("normalizers");
    if (it == j.end() || !it->is_array()) {
      return std::unexpected(std::string("Sequence: missing `normalizers`"));
    }
    std::vector<std::unique_ptr<Normalizer>> items;
    for (const auto& item : *it) {
      auto n2 = make_normalizer(item);
      if (!n2) return std::unexpected(n2.error());
      items.push_back(std::move(*n2));
    }
    return std::make_unique<SequenceNormalizer>(std::move(items));
  }
  return std::unexpected(fmt::format("unsupported normalizer type {}", t));
}

}  // namespace velmo_app_lib::managers::translation::tokenizer
