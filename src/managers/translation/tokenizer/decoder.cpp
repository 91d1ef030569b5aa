/*
 * Builds decoders from a JSON description and uses them to turn token strings back into pieces of
 * text. make_decoder picks a class by the `type` member and checks its settings, so the classes
 * themselves run without error paths. Every decoder takes the token list by value and returns a
 * new one, which may be shorter than what came in. A Sequence feeds each decoder's output to the
 * next, so the order of its items decides the result. Decoding changes no member of a decoder.
 */
#include "managers/translation/tokenizer/decoder.h"

#include <fmt/format.h>

#include "managers/translation/tokenizer/pattern.h"
#include "managers/translation/tokenizer/pre_tokenizer.h"
#include "managers/translation/tokenizer/unicode.h"

namespace velmo_app_lib::managers::translation::tokenizer {

namespace {

// Turns each occurrence of the replacement string into a space. With "_" as the replacement and a
// scheme other than Never, the tokens "_Hi" and "_you" become "Hi" and " you".
class MetaspaceDecoder final : public Decoder {
 public:
  MetaspaceDecoder(std::string replacement, PrependScheme scheme)
      : replacement_(std::move(replacement)), scheme_(scheme) {}
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string s = find_all_literal_replace(tokens[i]);
      // Only the first token loses a space, and only one, since later leading spaces separate
      // words. The test runs after the replacement, so a space that was already in the token is
      // dropped as well.
      if (i == 0 && scheme_ != PrependScheme::Never && s.starts_with(' ')) s.erase(0, 1);
      tokens[i] = std::move(s);
    }
    return tokens;
  }

 private:
  // Copies the stretches between matches and writes one space per match. It counts on the matches
  // being byte ranges in ascending order; the last append adds the tail, or the whole token when
  // nothing matched.
  std::string find_all_literal_replace(const std::string& t) const {
    std::string out;
    std::size_t last = 0;
    for (const auto& [b, e] : find_all_literal(t, replacement_)) {
      out.append(t, last, b - last);
      out.push_back(' ');
      last = e;
    }
    out.append(t, last, std::string::npos);
    return out;
  }
  std::string replacement_;
  PrependScheme scheme_;
};

// Works on one token at a time, so a pattern cannot match across a token boundary unless an
// earlier Fuse has joined the tokens.
class ReplaceDecoder final : public Decoder {
 public:
  ReplaceDecoder(Pattern p, std::string content) : pattern_(std::move(p)), content_(content) {}
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    for (auto& t : tokens)
      t = pattern_.replace_all(t, content_);
    return tokens;
  }

 private:
  Pattern pattern_;
  std::string content_;
};

// Removes at most `start` copies of the content from the front of each token and at most `stop`
// from its end. With a space as content, start 1 and stop 0, a token of two spaces and "a" keeps
// one space.
class StripDecoder final : public Decoder {
 public:
  StripDecoder(std::string content, std::size_t start, std::size_t stop)
      : content_(std::move(content)), start_(start), stop_(stop) {}
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    for (auto& t : tokens) {
      std::size_t b = 0;
      // `b` moves only past a full match and so never exceeds the token's length, beyond which
      // compare would throw. A remainder shorter than the content compares as unequal and ends the
      // loop.
      for (std::size_t k = 0; k < start_ && t.compare(b, content_.size(), content_) == 0 &&
                              b + content_.size() <= t.size();
           ++k) {
        b += content_.size();
      }
      std::size_t e = t.size();
      // Keeps the end from cutting into what the front has already removed. For "aaa" with content
      // "aa" and both limits 1, the front leaves b = 2, and 3 >= 4 fails, so "a" remains.
      for (std::size_t k = 0; k < stop_ && e >= b + content_.size() &&
                              t.compare(e - content_.size(), content_.size(), content_) == 0;
           ++k) {
        e -= content_.size();
      }
      t = t.substr(b, e - b);
    }
    return tokens;
  }

 private:
  std::string content_;
  std::size_t start_;
  std::size_t stop_;
};

// Joins everything into one string. An empty list also yields one element, an empty string.
class FuseDecoder final : public Decoder {
 public:
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    std::string all;
    for (const auto& t : tokens)
      all += t;
    return {all};
  }
};

// Collects neighbouring tokens of the form <0xNN> and judges their bytes together, because one
// character may be spread over several tokens. <0xC3> followed by <0xA9> becomes the single string
// "é".
class ByteFallbackDecoder final : public Decoder {
 public:
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    std::vector<std::string> out;
    std::string bytes;
    std::size_t byte_tokens = 0;
    // Ends the current run. Bytes that sanitize_utf8 leaves unchanged come out as one string;
    // otherwise the whole run is given up, with one U+FFFD per byte token, even if part of it was
    // valid.
    const auto flush = [&] {
      if (byte_tokens == 0) return;
      if (sanitize_utf8(bytes) == bytes) {
        out.push_back(bytes);
      } else {
        for (std::size_t k = 0; k < byte_tokens; ++k)
          out.push_back("\xEF\xBF\xBD");
      }
      bytes.clear();
      byte_tokens = 0;
    };
    for (auto& t : tokens) {
      if (const auto b = parse_byte(t)) {
        bytes.push_back(static_cast<char>(*b));
        ++byte_tokens;
      } else {
        // The pending bytes must go out first to keep the text in order. This also means an
        // ordinary token splits a run, and each half is judged alone.
        flush();
        out.push_back(std::move(t));
      }
    }
    // Without this, bytes at the very end of the list would be lost.
    flush();
    return out;
  }

 private:
  // Accepts exactly six characters with two hex digits of either case, and gives nullopt for
  // anything else, which then counts as ordinary text. "<0xE9>" gives 14, then 14 * 16 + 9 = 233.
  static std::optional<unsigned> parse_byte(const std::string& t) {
    if (t.size() != 6 || !t.starts_with("<0x") || t.back() != '>') return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 3; i < 5; ++i) {
      const char c = t[i];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }
};

// Owns its items and runs them in list order; with no items the tokens pass through unchanged.
class SequenceDecoder final : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> items)
      : items_(std::move(items)) {}
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    for (const auto& d : items_)
      tokens = d->decode_chain(std::move(tokens));
    return tokens;
  }

 private:
  std::vector<std::unique_ptr<Decoder>> items_;
};

// Refuses negative and fractional numbers as well as absent ones. The error text names Strip, so
// the helper fits only that decoder.
std::expected<std::size_t, std::string> size_member(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) {
    return std::unexpected(fmt::format("Strip: missing or invalid `{}`", key));
  }
  return it->get<std::size_t>();
}

}  // namespace

// The first problem found ends the build and is returned as text; no half-configured decoder comes
// back.
std::expected<std::unique_ptr<Decoder>, std::string> make_decoder(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected(std::string("decoder is not an object"));
  auto type = string_member(j, "type", "decoder");
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  if (t == "Metaspace") {
    auto replacement = string_member(j, "replacement", "Metaspace");
    if (!replacement) return std::unexpected(replacement.error());
    if (replacement->empty()) return std::unexpected(std::string("Metaspace: empty replacement"));
    auto scheme = read_prepend_scheme(j);
    if (!scheme) return std::unexpected(scheme.error());
    return std::make_unique<MetaspaceDecoder>(std::move(*replacement), *scheme);
  }
  if (t == "Replace") {
    const auto p = j.find("pattern");
    if (p == j.end()) return std::unexpected(std::string("Replace: missing `pattern`"));
    auto pattern = Pattern::from_json(*p);
    if (!pattern) return std::unexpected(fmt::format("Replace: {}", pattern.error()));
    auto content = string_member(j, "content", "Replace");
    if (!content) return std::unexpected(content.error());
    return std::make_unique<ReplaceDecoder>(std::move(*pattern), std::move(*content));
  }
  if (t == "Strip") {
    auto content = string_member(j, "content", "Strip");
    if (!content) return std::unexpected(content.error());
    auto start = size_member(j, "start");
    if (!start) return std::unexpected(start.error());
    auto stop = size_member(j, "stop");
    if (!stop) return std::unexpected(stop.error());
    // Empty content would match everywhere without moving forward, leaving the strip loops to spin
    // up to their limits for nothing.
    if (content->empty()) return std::unexpected(std::string("Strip: empty content"));
    return std::make_unique<StripDecoder>(std::move(*content), *start, *stop);
  }
  if (t == "Fuse") return std::make_unique<FuseDecoder>();
  if (t == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
  if (t == "Sequence") {
    const auto it = j.find("decoders");
    if (it == j.end() || !it->is_array()) {
      return std::unexpected(std::string("Sequence: missing `decoders`"));
    }
    std::vector<std::unique_ptr<Decoder>> items;
    for (const auto& item : *it) {
      // Recursion lets a Sequence hold further Sequences. If one item fails, those already built
      // are freed with the vector.
      auto d = make_decoder(item);
      if (!d) return std::unexpected(d.error());
      items.push_back(std::move(*d));
    }
    return std::make_unique<SequenceDecoder>(std::move(items));
  }
  // An unknown type is an error rather than a skipped step, since leaving a step out would
  // silently change the decoded text.
  return std::unexpected(fmt::format("unsupported decoder type {}", t));
}

}  // namespace velmo_app_lib::managers::translation::tokenizer
