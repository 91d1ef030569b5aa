/*
 * Cuts normalized text into the pieces that the model encodes one by one. A pre-tokenizer takes a
 * list of pieces and returns a new one, which lets a sequence chain them. The splitting classes
 * supply a function that finds byte ranges and hand it to split_pieces, which runs split_by on
 * each piece and carries the `first` mark over. make_pre_tokenizer checks the JSON settings
 * beforehand, and the classes rely on those checks.
 */
#include "managers/translation/tokenizer/pre_tokenizer.h"

#include <fmt/format.h>

#include "managers/translation/tokenizer/pattern.h"
#include "managers/translation/tokenizer/unicode.h"

namespace velmo_app_lib::managers::translation::tokenizer {

namespace {

// What happens to the matched parts. For "a--b" with the pattern "-", which matches twice: Removed
// gives a, b; Isolated gives a, -, -, b; MergedWithPrevious gives a-, -, b; MergedWithNext gives
// a, -, -b; Contiguous gives a, --, b.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// A byte range [begin, end) of the text, either a match or the gap between matches.
struct Segment {
  std::size_t begin;
  std::size_t end;
  bool match;
};

// Splits one text at the given matches according to the behaviour.
std::vector<std::string> split_by(std::string_view text,
                                  const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                                  Behavior behavior, bool invert) {
  // The segments cover the whole text in order, without gaps or overlap, provided that the matches
  // come sorted. No segment is empty, and an empty text has none.
  std::vector<Segment> segs;
  std::size_t last = 0;
  for (const auto& [b, e] : matches) {
    // An empty match has no bytes to remove or merge, so it does not split the text.
    if (b == e) continue;
    if (b > last) segs.push_back({last, b, false});
    segs.push_back({b, e, true});
    last = e;
  }
  if (last < text.size()) segs.push_back({last, text.size(), false});
  // With invert the gaps take the role of the matches, so the pattern describes what to keep and
  // not the delimiter.
  if (invert) {
    for (auto& s : segs)
      s.match = !s.match;
  }
  std::vector<std::string> out;
  const auto sub = [&](const Segment& s) {
    return std::string(text.substr(s.begin, s.end - s.begin));
  };
  switch (behavior) {
    case Behavior::Removed:
      for (const auto& s : segs) {
        if (!s.match) out.push_back(sub(s));
      }
      break;
    case Behavior::Isolated:
      for (const auto& s : segs)
        out.push_back(sub(s));
      break;
    case Behavior::MergedWithPrevious: {
      bool previous_match = false;
      for (const auto& s : segs) {
        // Only the first match of a run joins the text before it; the next ones start pieces of
        // their own. A match at the very start has nothing to join and also stands alone.
        if (s.match && !previous_match && !out.empty()) {
          out.back() += sub(s);
        } else {
          out.push_back(sub(s));
        }
        previous_match = s.match;
      }
      break;
    }
    case Behavior::MergedWithNext: {
      bool previous_match = false;
      // Walks backwards so that the segment that follows in the text is already in out.back(). The
      // pieces come out in reverse and are turned round after the loop.
      for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
        if (it->match && !previous_match && !out.empty()) {
          out.back() = sub(*it) + out.back();
        } else {
          out.push_back(sub(*it));
        }
        previous_match = it->match;
      }
      std::reverse(out.begin(), out.end());
      break;
    }
    case Behavior::Contiguous: {
      bool previous_match = false;
      for (const auto& s : segs) {
        if (s.match && previous_match) {
          // out can't be empty here, because previous_match is set only after a segment was
          // pushed.
          out.back() += sub(s);
        } else {
          out.push_back(sub(s));
        }
        previous_match = s.match;
      }
      break;
    }
  }
  return out;
}

// Splits each piece by the ranges that find returns for its text. A piece whose text is empty, or
// is removed entirely, leaves nothing behind.
std::vector<Piece> split_pieces(std::vector<Piece> pieces, const auto& find, Behavior behavior,
                                bool invert) {
  std::vector<Piece> out;
  for (auto& p : pieces) {
    const auto parts = split_by(p.text, find(p.text), behavior, invert);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].empty()) continue;
      // Only the first part of the piece that began the text keeps the mark. If a leading
      // delimiter was removed, the first surviving part gets it.
      out.push_back({parts[i], p.first && i == 0});
    }
  }
  return out;
}

// Makes spaces visible as the replacement character, so that word starts become part of the
// pieces. With "_" as replacement and the scheme Always, "a b" becomes "_a_b" and is then split
// into "_a" and "_b".
class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  MetaspacePreTokenizer(std::string replacement, PrependScheme scheme, bool split)
      : replacement_(std::move(replacement)), scheme_(scheme), split_(split) {}
  std::vector<Piece> split(std::vector<Piece> pieces) const override {
    for (auto& p : pieces) {
      std::string s;
      for (const char c : p.text) {
        // Only the ASCII space is replaced; tabs, line breaks and other whitespace stay as they
        // are.
        if (c == ' ') {
          s += replacement_;
        } else {
          s.push_back(c);
        }
      }
      const bool prepend =
          scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && p.first);
      // A text that already starts with the replacement, for instance from a leading space, does
      // not get a second one.
      if (prepend && !s.starts_with(replacement_)) s = replacement_ + s;
      p.text = std::move(s);
    }
    if (!split_) return pieces;
    const auto find = [&](std::string_view t) { return find_all_literal(t, replacement_); };
    // MergedWithNext keeps the replacement at the front of the word that follows it.
    return split_pieces(std::move(pieces), find, Behavior::MergedWithNext, false);
  }

 private:
  std::string replacement_;
  PrependScheme scheme_;
  bool split_;
};

// Splits at Unicode whitespace and drops it. Adjacent whitespace characters are separate matches,
// but they leave no empty piece between them.
class WhitespaceSplitPreTokenizer final : public PreTokenizer {
 public:
  std::vector<Piece> split(std::vector<Piece> pieces) const override {
    const auto find = [](std::string_view t) {
      std::vector<std::pair<std::size_t, std::size_t>> m;
      std::size_t i = 0;
      while (i < t.size()) {
        const auto len = utf8_char_length(t, i);
        // An invalid byte counts as one byte of ordinary text, so the loop moves on and the byte
        // stays in its piece.
        const std::size_t step = len == 0 ? 1 : len;
        if (len != 0 && is_unicode_whitespace(utf8_decode(t, i, len))) m.emplace_back(i, i + step);
        i += step;
      }
      return m;
    };
    return split_pieces(std::move(pieces), find, Behavior::Removed, false);
  }
};

class SplitPreTokenizer final : public PreTokenizer {
 public:
  SplitPreTokenizer(Pattern p, Behavior b, bool invert)
      : pattern_(std::move(p)), behavior_(b), invert_(invert) {}
  std::vector<Piece> split(std::vector<Piece> pieces) const override {
    const auto find = [&](std::string_view t) { return pattern_.find_all(t); };
    return split_pieces(std::move(pieces), find, behavior_, invert_);
  }

 private:
  Pattern pattern_;
  Behavior behavior_;
  bool invert_;
};

// Each step gets the pieces of the one before, so a later step can't see across a cut that an
// earlier one made.
class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> items)
      : items_(std::move(items)) {}
  std::vector<Piece> split(std::vector<Piece> pieces) const override {
    for (const auto& p : items_)
      pieces = p->split(std::move(pieces));
    return pieces;
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> items_;
};

}  // namespace

// A non-null `prepend_scheme` takes precedence, and a value that is none of the three names is an
// error. Otherwise a boolean `add_prefix_space` chooses between Always and Never. With neither,
// the result is Always.
std::expected<PrependScheme, std::string> read_prepend_scheme(const nlohmann::json& j) {
  if (const auto it = j.find("prepend_scheme"); it != j.end() && !it->is_null()) {
    const std::string s = it->is_string() ? it->get<std::string>() : std::string();
    if (s == "always") return PrependScheme::Always;
    if (s == "first") return PrependScheme::First;
    if (s == "never") return PrependScheme::Never;
    return std::unexpected(fmt::format("Metaspace: invalid prepend_scheme {}", it->dump()));
  }
  if (const auto it = j.find("add_prefix_space"); it != j.end() && it->is_boolean()) {
    return it->get<bool>() ? PrependScheme::Always : PrependScheme::Never;
  }
  return PrependScheme::Always;
}

// Builds the object for the `type` member; a Sequence calls this function for each of its members
// and fails with the first error among them.
std::expected<std::unique_ptr<PreTokenizer>, std::string> make_pre_tokenizer(
    const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected(std::string("pre-tokenizer is not an object"));
  auto type = string_member(j, "type", "pre-tokenizer");
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  if (t == "Metaspace") {
    auto replacement = string_member(j, "replacement", "Metaspace");
    if (!replacement) return std::unexpected(replacement.error());
    // The length of the first character must equal the whole size, which rejects longer texts and
    // invalid UTF-8. The emptiness test comes first because there is no character at 0 to measure
    // otherwise.
    if (replacement->empty() || utf8_char_length(*replacement, 0) != replacement->size()) {
      return std::unexpected(std::string("Metaspace: the replacement must be one character"));
    }
    auto scheme = read_prepend_scheme(j);
    if (!scheme) return std::unexpected(scheme.error());
    const auto sp = j.find("split");
    // Splitting is on unless `split` is an explicit false.
    const bool split = sp == j.end() || !sp->is_boolean() || sp->get<bool>();
    return std::make_unique<MetaspacePreTokenizer>(std::move(*replacement), *scheme, split);
  }
  if (t == "WhitespaceSplit") return std::make_unique<WhitespaceSplitPreTokenizer>();
  if (t == "Split") {
    const auto p = j.find("pattern");
    if (p == j.end()) return std::unexpected(std::string("Split: missing `pattern`"));
    auto pattern = Pattern::from_json(*p);
    if (!pattern) return std::unexpected(fmt::format("Split: {}", pattern.error()));
    auto behavior_name = string_member(j, "behavior", "Split");
    if (!behavior_name) return std::unexpected(behavior_name.error());
    // Assigned in every branch that goes on; an unknown name returns before b is read.
    Behavior b;
    if (*behavior_name == "Removed") {
      b = Behavior::Removed;
    } else if (*behavior_name == "Isolated") {
      b = Behavior::Isolated;
    } else if (*behavior_name == "MergedWithPrevious") {
      b = Behavior::MergedWithPrevious;
    } else if (*behavior_name == "MergedWithNext") {
      b = Behavior::MergedWithNext;
    } else if (*behavior_name == "Contiguous") {
      b = Behavior::Contiguous;
    } else {
      return std::unexpected(fmt::format("Split: unknown behavior {}", *behavior_name));
    }
    const auto inv = j.find("invert");
    // Inversion is off unless `invert` is an explicit true.
    const bool invert = inv != j.end() && inv->is_boolean() && inv->get<bool>();
    return std::make_unique<SplitPreTokenizer>(std::move(*pattern), b, invert);
  }
  if (t == "Sequence") {
    const auto it = j.find("pretokenizers");
    if (it == j.end() || !it->is_array()) {
      return std::unexpected(std::string("Sequence: missing `pretokenizers`"));
    }
    std::vector<std::unique_ptr<PreTokenizer>> items;
    for (const auto& item : *it) {
      auto p = make_pre_tokenizer(item);
      if (!p) return std::unexpected(p.error());
      items.push_back(std::move(*p));
    }
    return std::make_unique<SequencePreTokenizer>(std::move(items));
  }
  return std::unexpected(fmt::format("unsupported pre-tokenizer type {}", t));
}

}  // namespace velmo_app_lib::managers::translation::tokenizer
