/*
 * Loads a Hugging Face style "tokenizer.json" into two tables, id to piece text and a list of
 * special ids, and turns token ids back into text with them. from_file bounds the read and hands
 * the text to from_json_text, which fills both tables before the object is returned. decode is
 * const and reads the tables without changing them. File ids and caller ids are both cut to 32
 * bits, so the two sides compare alike.
 */
#include "sonvek/engines/moonshine/tokenizer.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "desktop/files/atomic_file.h"
#include "desktop/log/log.h"
#include "sonvek/utf8.h"

namespace sonvek::engines::moonshine {
namespace {

// Bounds well above real tokenizers (a few MB, tens of thousands of pieces).
constexpr std::uint64_t kMaxTokenizerBytes = 64ull << 20;
constexpr std::size_t kMaxVocabularySize = 1'000'000;

spdlog::logger& logger() {
  return desktop::log::get("sonvek::engines::moonshine::tokenizer");
}

// The id of a non-negative JSON integer, cut to its low 32 bits.
std::optional<std::uint32_t> token_id(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // A negative integer gives no id, while 4294967301 (2^32 + 5) becomes 5.
    if (i >= 0) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

// "<0xNN>" as its byte.
std::optional<char> byte_piece(std::string_view t) {
  if (t.size() != 6 || !t.starts_with("<0x") || !t.ends_with('>')) return std::nullopt;
  unsigned v = 0;
  auto digits = t.substr(3, 2);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + 2, v, 16);
  // from_chars stops at the first character that is not a hex digit, so the end pointer must be
  // checked too: "<0x1G>" parses 1 and stops early, and is then kept as ordinary text. "<0xE2>"
  // gives 226.
  if (ec != std::errc() || p != digits.data() + 2) return std::nullopt;
  return static_cast<char>(v);
}

}  // namespace

std::expected<MoonshineTokenizer, EngineError> MoonshineTokenizer::from_file(
    const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined is reported as not
  // found as well.
  if (!std::filesystem::exists(path, ec))
    return std::unexpected(EngineError::tokenizer_not_found(path.string()));
  logger().info("Loading tokenizer from {:?}...", path.string());
  auto text = desktop::files::read_file_bounded(path, kMaxTokenizerBytes);
  if (!text) {
    return std::unexpected(EngineError::tokenization(
        fmt::format("Failed to open tokenizer: {}", text.error().message)));
  }
  return from_json_text(*text);
}

std::expected<MoonshineTokenizer, EngineError> MoonshineTokenizer::from_json_text(
    std::string_view text) {
  nlohmann::json doc;
  // parse throws on malformed JSON; the exception is turned into an error value here so that
  // callers see the expected alone.
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        EngineError::tokenization(fmt::format("Failed to parse tokenizer JSON: {}", e.what())));
  }
  const auto no_vocab = [] {
    return std::unexpected(EngineError::tokenization("No vocabulary found in tokenizer.json"));
  };
  if (!doc.is_object()) return no_vocab();
  auto model = doc.find("model");
  if (model == doc.end() || !model->is_object()) return no_vocab();
  auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object() || vocab->empty()) return no_vocab();
  if (vocab->size() > kMaxVocabularySize) {
    return std::unexpected(EngineError::tokenization(
        fmt::format("The vocabulary has more than {} entries", kMaxVocabularySize)));
  }

  MoonshineTokenizer t;
  // The object's entries come in ascending byte order of their keys.
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    // Entries whose value is not a usable id are skipped. When two keys share an id the later key
    // wins: "a" and "b" both mapped to 5 leave "b".
    if (auto id = token_id(it.value())) t.vocab_[*id] = it.key();
  }
  // The JSON object had entries, but none may have carried a usable id.
  if (t.vocab_.empty()) return no_vocab();
  logger().info("Loaded {} tokens from vocabulary", t.vocab_.size());

  auto added = doc.find("added_tokens");
  if (added != doc.end() && added->is_array()) {
    for (const auto& e : *added) {
      if (!e.is_object()) continue;
      auto special = e.find("special");
      auto id = e.find("id");
      // The type is tested before get<bool>(), which would throw on another type; an entry with
      // "special" missing or false stays visible in decode.
      if (special == e.end() || !special->is_boolean() || !special->get<bool>()) continue;
      if (id == e.end()) continue;
      if (auto v = token_id(*id)) t.special_.push_back(*v);
    }
  }
  logger().debug("Found {} special tokens", t.special_.size());
  return t;
}

std::string MoonshineTokenizer::decode(std::span<const std::int64_t> ids) const {
  static constexpr std::string_view kMark = "\xE2\x96\x81";
  std::string bytes;
  for (std::int64_t id : ids) {
    // The same cut as in token_id. A negative id wraps, -1 to 4294967295, and is dropped below
    // unless the tables hold that number.
    auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(id));
    if (std::find(special_.begin(), special_.end(), low) != special_.end()) continue;
    auto it = vocab_.find(low);
    if (it == vocab_.end()) continue;
    const std::string& piece = it->second;
    // Byte pieces are collected raw because one character can span several of them: "<0xC3>" then
    // "<0xA9>" make one two-byte character. Converting piece by piece would break it.
    if (auto b = byte_piece(piece)) {
      bytes.push_back(*b);
      continue;
    }
    std::string_view rest = piece;
    // Copies the text between marks and writes a space for each mark, so a piece of mark, "a",
    // mark, "b" gives " a b".
    while (!rest.empty()) {
      auto pos = rest.find(kMark);
      bytes.append(rest.substr(0, pos));
      if (pos == std::string_view::npos) break;
      bytes.push_back(' ');
      rest.remove_prefix(pos + kMark.size());
    }
  }
  // UTF-8 is checked after all pieces are joined, when split characters are whole again.
  std::string text = utf8::decode_lossy(bytes);
  if (text.starts_with(' ')) text.erase(0, 1);
  return text;
}

}  // namespace sonvek::engines::moonshine
