/*
 * Loads a tokenizer.json with a Unigram model and converts between text and token ids. Loading
 * checks the settings and fills Impl, which encode and decode then only read. Encoding repairs the
 * UTF-8, cuts out the added tokens, runs the rest through normalizer, pre-tokenizer and model, and
 * then truncates, applies the template and pads, in that order. Decoding looks up the text of each
 * id and lets the decoder join them. Normalizer, pre-tokenizer, decoder, template, truncation and
 * padding are optional, but the model is not.
 */
#include "managers/translation/tokenizer/tokenizer.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "managers/translation/file_read.h"
#include "managers/translation/json_limits.h"
#include "managers/translation/tokenizer/decoder.h"
#include "managers/translation/tokenizer/normalizer.h"
#include "managers/translation/tokenizer/pre_tokenizer.h"
#include "managers/translation/tokenizer/unicode.h"
#include "managers/translation/tokenizer/unigram.h"

namespace velmo_app_lib::managers::translation::tokenizer {

namespace {

// A token that is found by its literal text, past the normalizer and the model. lstrip and rstrip
// let it swallow the whitespace beside it.
struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool special = false;
};

// One element of the template: the sequence itself, or the ids of a special token.
struct TemplateItem {
  // If set, the ids of the text go here and `ids` stays empty.
  bool sequence = false;
  std::vector<std::uint32_t> ids;
};

// A missing member or one of another type counts as false.
bool member_bool(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

struct Tokenizer::Impl {
  std::vector<AddedToken> added;
  // Maps an id to its index in `added`. If an id occurs twice, the later entry wins here, while
  // both stay in `added` and can be found in text.
  std::map<std::uint32_t, std::size_t> added_by_id;
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  // Filled by from_json_text before a tokenizer is handed out, so the methods dereference it
  // without a check.
  std::optional<Unigram> model;
  std::optional<std::vector<TemplateItem>> single_template;
  std::unique_ptr<Decoder> decoder;
  std::optional<std::size_t> truncation_max;
  bool truncate_left = false;
  std::optional<std::size_t> pad_to;  // a fixed padding length
  std::uint32_t pad_id = 0;

  std::size_t vocab_end() const { return model->vocab_size(); }

  // Added tokens take precedence over the vocabulary, so one that reuses a vocabulary id is
  // decoded to its own content. An id known to neither gives nullopt.
  std::optional<std::string> id_to_token(std::uint32_t id) const {
    if (const auto it = added_by_id.find(id); it != added_by_id.end()) {
      return added[it->second].content;
    }
    if (id < model->vocab_size()) return model->piece(id);
    return std::nullopt;
  }

  // Splits the raw text at the added tokens: (text, added-token index or -1) parts.
  std::vector<std::pair<std::string, long>> split_added(std::string_view text) const {
    std::vector<std::pair<std::string, long>> parts;
    std::size_t pos = 0;
    // Start of the plain text that has not been put into a part yet; it trails pos until an added
    // token is found.
    std::size_t plain = 0;
    while (pos < text.size()) {
      long found = -1;
      std::size_t found_len = 0;
      for (std::size_t k = 0; k < added.size(); ++k) {
        const auto& a = added[k];
        // The longest token that matches at pos wins, and of equal ones the first in the list.
        // Empty contents are skipped because they would match everywhere without moving on.
        if (a.content.empty() || a.content.size() <= found_len) continue;
        if (text.compare(pos, a.content.size(), a.content) != 0) continue;
        if (a.single_word) {
          // Finds the character before pos by going back over continuation bytes. The start of the
          // text counts as a word boundary.
          const auto word_before = [&] {
            if (pos == 0) return false;
            std::size_t s = pos - 1;
            while (s > 0 && (static_cast<unsigned char>(text[s]) & 0xc0) == 0x80)
              --s;
            const auto l = utf8_char_length(text, s);
            return l != 0 && is_word_char(utf8_decode(text, s, l));
          }();
          const std::size_t e = pos + a.content.size();
          const auto l = utf8_char_length(text, e);
          const bool word_after = l != 0 && is_word_char(utf8_decode(text, e, l));
          // A token marked single_word must not touch a word character on either side; a shorter
          // token may still match at this position.
          if (word_before || word_after) continue;
        }
        found = static_cast<long>(k);
        found_len = a.content.size();
      }
      if (found < 0) {
        const auto l = utf8_char_length(text, pos);
        // Moves by whole characters, so no match is tried in the middle of one; an invalid byte
        // counts as one.
        pos += l == 0 ? 1 : l;
        continue;
      }
      const auto& a = added[static_cast<std::size_t>(found)];
      std::size_t before_end = pos;
      if (a.lstrip) {
        // The whitespace is taken back from the pending plain text, but not from beyond `plain`,
        // which belongs to earlier parts. For "a <x> b" with "<x>" marked lstrip, the parts are
        // "a", "<x>" and " b".
        while (before_end > plain &&
               std::string_view(" \t\n\r").find(text[before_end - 1]) != std::string_view::npos)
          --before_end;
      }
      if (before_end > plain)
        parts.emplace_back(std::string(text.substr(plain, before_end - plain)), -1);
      parts.emplace_back(a.content, found);
      pos += found_len;
      if (a.rstrip) {
        // Whitespace after the token is skipped and ends up in no part.
        while (pos < text.size() &&
               std::string_view(" \t\n\r").find(text[pos]) != std::string_view::npos)
          ++pos;
      }
      plain = pos;
    }
    if (plain < text.size()) parts.emplace_back(std::string(text.substr(plain)), -1);
    return parts;
  }
};

// The special members are defined here, where Impl is a complete type. After a move the source has
// no Impl, so it may only be assigned to or destroyed.
Tokenizer::Tokenizer() : impl_(std::make_unique<Impl>()) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

// Reads the file under the kMaxTokenizerFileBytes limit and leaves the parsing to from_json_text.
// A read error names the path.
std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path, kMaxTokenizerFileBytes);
  if (!text)
    return std::unexpected(fmt::format("cannot read {}: {}", path.string(), text.error().message));
  return from_json_text(*text);
}

// Builds the tokenizer section by section and returns at the first error, so a partly filled one
// never reaches the caller. The model must come first, because the added tokens are compared with
// its vocabulary.
std::expected<Tokenizer, std::string> Tokenizer::from_json_text(std::string_view text) {
  nlohmann::json j;
  // The parser reports failures by exceptions; they are turned into error values here.
  try {
    j = parse_json_limited(text);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("invalid tokenizer JSON: {}", e.what()));
  }
  if (!j.is_object()) return std::unexpected(std::string("tokenizer JSON is not an object"));
  Tokenizer t;
  Impl& impl = *t.impl_;

  const auto model = j.find("model");
  if (model == j.end() || !model->is_object()) {
    return std::unexpected(std::string("tokenizer has no model"));
  }
  const auto model_type = model->find("type");
  if (model_type == model->end() || *model_type != "Unigram") {
    return std::unexpected(fmt::format("unsupported model type {}",
                                       model_type == model->end() ? "none" : model_type->dump()));
  }
  auto unigram = Unigram::from_json(*model);
  if (!unigram) return std::unexpected(unigram.error());
  impl.model = std::move(*unigram);

  if (const auto it = j.find("added_tokens"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(std::string("added_tokens is not a list"));
    if (it->size() > kMaxAddedTokens) {
      return std::unexpected(fmt::format("more than {} added tokens", kMaxAddedTokens));
    }
    for (const auto& a : *it) {
      if (!a.is_object() || !a.contains("id") || !a["id"].is_number_unsigned() ||
          !a.contains("content") || !a["content"].is_string()) {
        return std::unexpected(fmt::format("invalid added token {}", a.dump()));
      }
      AddedToken tok;
      const auto id = a["id"].get<std::uint64_t>();
      // Read as 64 bits and checked first, since a plain cast to 32 bits would silently turn a
      // large id into another one.
      if (id > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(fmt::format("added token id {} out of range", id));
      }
      tok.id = static_cast<std::uint32_t>(id);
      tok.content = a["content"].get<std::string>();
      tok.single_word = member_bool(a, "single_word");
      tok.lstrip = member_bool(a, "lstrip");
      tok.rstrip = member_bool(a, "rstrip");
      tok.special = member_bool(a, "special");
      // The index is taken before the push, so it is the place where the token will land.
      impl.added_by_id[tok.id] = impl.added.size();
      // Special tokens are recognized in split_added, so their vocabulary entry is excluded from
      // the model. Ids past the vocabulary have no such entry.
      if (tok.special && tok.id < impl.model->vocab_size()) impl.model->exclude(tok.id);
      impl.added.push_back(std::move(tok));
    }
  }

  // Treats an absent component and an explicit null alike. The pointer leads into j and is valid
  // only as long as j is.
  const auto optional_component = [&](const char* key) -> const nlohmann::json* {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  };
  if (const auto* n = optional_component("normalizer")) {
    auto r = make_normalizer(*n);
    if (!r) return std::unexpected(r.error());
    impl.normalizer = std::move(*r);
  }
  if (const auto* p = optional_component("pre_tokenizer")) {
    auto r = make_pre_tokenizer(*p);
    if (!r) return std::unexpected(r.error());
    impl.pre_tokenizer = std::move(*r);
  }
  if (const auto* d = optional_component("decoder")) {
    auto r = make_decoder(*d);
    if (!r) return std::unexpected(r.error());
    impl.decoder = std::move(*r);
  }
  if (const auto* p = optional_component("post_processor")) {
    if (!p->is_object() || p->value("type", "") != "TemplateProcessing") {
      return std::unexpected(fmt::format(
          "unsupported post-processor type {}",
          p->is_object() && p->contains("type") ? (*p)["type"].dump() : std::string("none")));
    }
    const auto single = p->find("single");
    const auto specials = p->find("special_tokens");
    if (single == p->end() || !single->is_array()) {
      return std::unexpected(std::string("TemplateProcessing: missing `single`"));
    }
    std::vector<TemplateItem> items;
    for (const auto& piece : *single) {
      // Only the presence of the key counts; which sequence it names is not looked at.
      if (piece.is_object() && piece.contains("Sequence")) {
        items.push_back({true, {}});
        continue;
      }
      if (piece.is_object() && piece.contains("SpecialToken") &&
          piece["SpecialToken"].is_object() && piece["SpecialToken"].contains("id") &&
          piece["SpecialToken"]["id"].is_string()) {
        const std::string name = piece["SpecialToken"]["id"].get<std::string>();
        // A special token in the template is just a name; its ids must be defined in
        // `special_tokens`.
        if (specials == p->end() || !specials->is_object() || !specials->contains(name)) {
          return std::unexpected(
              fmt::format("TemplateProcessing: special token {} is not defined", name));
        }
        const auto& def = (*specials)[name];
        if (!def.is_object() || !def.contains("ids") || !def["ids"].is_array()) {
          return std::unexpected(fmt::format("TemplateProcessing: invalid special token {}", name));
        }
        TemplateItem item;
        // One name may stand for several ids, and encode inserts them all in this order.
        for (const auto& id : def["ids"]) {
          if (!id.is_number_unsigned() || id.get<std::uint64_t>() > UINT32_MAX) {
            return std::unexpected(fmt::format("TemplateProcessing: invalid id of {}", name));
          }
          item.ids.push_back(id.get<std::uint32_t>());
        }
        items.push_back(std::move(item));
        continue;
      }
      return std::unexpected(fmt::format("TemplateProcessing: invalid piece {}", piece.dump()));
    }
    impl.single_template = std::move(items);
  }
  if (const auto* tr = optional_component("truncation")) {
    const auto ml = tr->find("max_length");
    if (!tr->is_object() || ml == tr->end() || !ml->is_number_unsigned()) {
      return std::unexpected(std::string("truncation: missing or invalid `max_length`"));
    }
    impl.truncation_max = ml->get<std::size_t>();
    // Any direction other than "Left" cuts at the right end.
    impl.truncate_left = tr->value("direction", "Right") == "Left";
  }
  if (const auto* pd = optional_component("padding")) {
    if (!pd->is_object()) return std::unexpected(std::string("padding is not an object"));
    const auto strategy = pd->find("strategy");
    // Only a fixed length adds padding. BatchLongest is accepted but has no effect on a single
    // text, so pad_to stays unset; a missing or other strategy is an error.
    if (strategy != pd->end() && strategy->is_object() && strategy->contains("Fixed") &&
        (*strategy)["Fixed"].is_number_unsigned()) {
      impl.pad_to = (*strategy)["Fixed"].get<std::size_t>();
    } else if (strategy == pd->end() || *strategy != "BatchLongest") {
      return std::unexpected(std::string("padding: unsupported strategy"));
    }
    // Without a usable pad_id the default 0 stays.
    if (const auto pid = pd->find("pad_id"); pid != pd->end() && pid->is_number_unsigned()) {
      impl.pad_id = pid->get<std::uint32_t>();
    }
  }
  // Every id the tokenizer can produce must be one it can decode.
  for (const auto& a : impl.added) {
    if (a.id >= impl.model->vocab_size() && !impl.added_by_id.contains(a.id)) {
      return std::unexpected(fmt::format("added token id {} unknown", a.id));
    }
  }
  return t;
}

// Fails only if the model can't encode a piece. Truncation and padding apply with or without the
// special tokens; the template needs add_special_tokens.
std::expected<std::vector<std::uint32_t>, std::string> Tokenizer::encode(
    std::string_view raw, bool add_special_tokens) const {
  const Impl& impl = *impl_;
  // Repaired first, so that the later steps work on valid UTF-8.
  const std::string text = sanitize_utf8(raw);
  std::vector<std::uint32_t> ids;
  for (const auto& [part, added] : impl.split_added(text)) {
    if (added >= 0) {
      ids.push_back(impl.added[static_cast<std::size_t>(added)].id);
      continue;
    }
    // Added tokens never get here, so they are not lowercased, stripped or split.
    std::string normalized = impl.normalizer ? impl.normalizer->normalize(part) : part;
    if (normalized.empty()) continue;
    // The piece begins the text only while no id has been produced. After a leading added token, a
    // Metaspace with the scheme First therefore prepends nothing.
    std::vector<Piece> pieces{{std::move(normalized), ids.empty()}};
    if (impl.pre_tokenizer) pieces = impl.pre_tokenizer->split(std::move(pieces));
    for (const auto& p : pieces) {
      auto r = impl.model->encode(p.text);
      if (!r) return std::unexpected(r.error());
      ids.insert(ids.end(), r->begin(), r->end());
    }
  }
  // Counts the ids that the template will add, so that the text is cut to leave room for them.
  // With a maximum of 5 and two special ids, room is 3.
  std::size_t extra = 0;
  if (add_special_tokens && impl.single_template) {
    for (const auto& item : *impl.single_template)
      extra += item.sequence ? 0 : item.ids.size();
  }
  if (impl.truncation_max) {
    // If the special ids alone reach the maximum, no text id is kept; the special ids are not cut.
    const std::size_t room = *impl.truncation_max > extra ? *impl.truncation_max - extra : 0;
    if (ids.size() > room) {
      if (impl.truncate_left) {
        // Cutting on the left keeps the last `room` ids, the other way keeps the first.
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(room));
      } else {
        ids.resize(room);
      }
    }
  }
  if (add_special_tokens && impl.single_template) {
    // The template decides the whole output: a template without a sequence item drops the ids of
    // the text.
    std::vector<std::uint32_t> out;
    for (const auto& item : *impl.single_template) {
      if (item.sequence) {
        out.insert(out.end(), ids.begin(), ids.end());
      } else {
        out.insert(out.end(), item.ids.begin(), item.ids.end());
      }
    }
    ids = std::move(out);
  }
  // Padding goes to the right and comes last, so it also follows the closing special ids. A longer
  // result is not cut to pad_to.
  if (impl.pad_to && ids.size() < *impl.pad_to) ids.resize(*impl.pad_to, impl.pad_id);
  return ids;
}

// Fails on the first id that neither the added tokens nor the vocabulary know, unless it is
// skipped before.
std::expected<std::string, std::string> Tokenizer::decode(std::span<const std::uint32_t> ids,
                                                          bool skip_special_tokens) const {
  const Impl& impl = *impl_;
  std::vector<std::string> tokens;
  for (const auto id : ids) {
    if (skip_special_tokens) {
      // Only added tokens marked special are skipped; other added tokens are part of the text.
      if (const auto it = impl.added_by_id.find(id);
          it != impl.added_by_id.end() && impl.added[it->second].special)
        continue;
    }
    auto tok = impl.id_to_token(id);
    if (!tok) return std::unexpected(fmt::format("token id {} is not in the vocabulary", id));
    tokens.push_back(std::move(*tok));
  }
  // Without a decoder the token texts are joined by single spaces.
  if (!impl.decoder) {
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out += tokens[i];
    }
    return out;
  }
  std::string out;
  // The decoder has already dealt with the spacing, so its results are joined without a separator.
  for (const auto& t : impl.decoder->decode_chain(std::move(tokens)))
    out += t;
  return out;
}

// Looks through the added tokens in list order before the vocabulary, so an added token hides a
// vocabulary entry with the same text.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  for (const auto& a : impl_->added) {
    if (a.content == token) return a.id;
  }
  return impl_->model->id_of(token);
}

// Empty if the JSON sets no truncation. The length includes the special ids that encode adds.
std::optional<std::size_t> Tokenizer::truncation_length() const {
  return impl_->truncation_max;
}

}  // namespace velmo_app_lib::managers::translation::tokenizer
