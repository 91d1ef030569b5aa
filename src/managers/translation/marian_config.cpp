/*
 * Reads a Marian model's config.json into a MarianConfig, stopping at the first problem with a
 * message that names the field and its place. The text is walked twice: the JSON library builds
 * the values, then KeyScanner goes over the same text to find repeated keys and the line and
 * column of the top-level values, which the library's values do not carry. The field readers then
 * take values from the first result and places from the second. Unknown keys are ignored.
 */
#include "managers/translation/marian_config.h"

#include "managers/translation/json_limits.h"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace velmo_app_lib::managers::translation {

namespace {

// Counts from 1. A column is a character, not a byte.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

// Walks JSON text that the parser has already accepted, refusing duplicate keys in any object and
// recording where each top-level member's value begins and where the top-level object ends.
class KeyScanner {
 public:
  // Keeps a view, so the text must outlive the scanner.
  explicit KeyScanner(std::string_view text) : text_(text) {}

  // Call once, before top_level() and end_of_top(), which are empty or at the start until then.
  std::expected<void, std::string> run() {
    skip_ws();
    return value(0);
  }
  const std::map<std::string, Position>& top_level() const { return top_; }
  Position end_of_top() const { return top_end_; }

 private:
  // Steps over one value of any kind. It recurses for nested values, so the depth limit of
  // parse_json_limited, which has to run first, also bounds the stack here. Depth 0 is the root;
  // members of objects inside a root array are therefore not recorded.
  std::expected<void, std::string> value(int depth) {
    if (i_ >= text_.size()) return {};
    const char c = text_[i_];
    if (c == '{') return object(depth);
    if (c == '[') {
      advance();
      skip_ws();
      if (peek() == ']') {
        advance();
        return {};
      }
      while (i_ < text_.size()) {
        if (auto r = value(depth + 1); !r) return r;
        skip_ws();
        if (peek() == ',') {
          advance();
          skip_ws();
          continue;
        }
        advance();  // ']'
        return {};
      }
      return {};
    }
    if (c == '"') {
      string_token();
      return {};
    }
    // A number, true, false or null has no closing mark, so it runs to the next delimiter or white
    // space.
    while (i_ < text_.size() &&
           std::string_view(",]} \t\r\n").find(text_[i_]) == std::string_view::npos)
      advance();
    return {};
  }

  std::expected<void, std::string> object(int depth) {
    advance();  // '{'
    skip_ws();
    // One set per object: the same key may appear in a parent and its child, but not twice in one
    // object. The JSON library would quietly keep a single value for a repeated key.
    std::set<std::string> seen;
    if (peek() == '}') {
      advance();
      if (depth == 0) top_end_ = pos_;
      return {};
    }
    while (i_ < text_.size()) {
      // Taken before the key is read, so the message points at the opening quote of the second
      // occurrence.
      const Position key_pos = pos_;
      const std::string key = string_token();
      if (!seen.insert(key).second) {
        return std::unexpected(fmt::format("duplicate field `{}` at line {} column {}", key,
                                           key_pos.line, key_pos.column));
      }
      skip_ws();
      advance();  // ':'
      skip_ws();
      // In {"a": 1} the value of "a" is recorded at column 7, and the end, just past the brace, at
      // column 9.
      if (depth == 0) top_[key] = pos_;
      if (auto r = value(depth + 1); !r) return r;
      skip_ws();
      if (peek() == ',') {
        advance();
        skip_ws();
        continue;
      }
      advance();  // '}'
      if (depth == 0) top_end_ = pos_;
      return {};
    }
    return {};
  }

  // Reads a string token and returns its decoded text.
  std::string string_token() {
    const std::size_t start = i_;
    advance();  // opening quote
    while (i_ < text_.size() && text_[i_] != '"') {
      // Skips the backslash so that the next advance takes the escaped character; an escaped quote
      // then does not end the string.
      if (text_[i_] == '\\') advance();
      advance();
    }
    advance();  // closing quote
    try {
      return nlohmann::json::parse(text_.substr(start, i_ - start)).get<std::string>();
    } catch (const nlohmann::json::exception&) {
      return std::string(text_.substr(start, i_ - start));
    }
  }

  // The zero byte stands for the end of the text and matches none of the marks the callers test
  // for.
  char peek() const { return i_ < text_.size() ? text_[i_] : '\0'; }
  // All movement goes through here, which keeps the index and the line and column in step. At the
  // end of the text it does nothing.
  void advance() {
    if (i_ >= text_.size()) return;
    const unsigned char c = static_cast<unsigned char>(text_[i_]);
    ++i_;
    if (c == '\n') {
      ++pos_.line;
      pos_.column = 1;
    } else if ((c & 0xc0) != 0x80) {
      ++pos_.column;
    }
  }
  void skip_ws() {
    while (i_ < text_.size() &&
           std::string_view(" \t\r\n").find(text_[i_]) != std::string_view::npos)
      advance();
  }

  std::string_view text_;
  std::size_t i_ = 0;
  Position pos_;
  std::map<std::string, Position> top_;
  Position top_end_;
};

// Names a value for an error message: scalars with their content, arrays and objects by kind
// alone.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string:
      // dump() adds the quotes and escapes, so a line break in the value cannot split the message.
      return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Names match exactly, case included, and several spellings may share a kind. "elu" and
// "leakyrelu" are absent because they need a parameter and come as an object instead.
const std::vector<std::pair<std::string_view, Activation::Kind>>& activation_names() {
  static const std::vector<std::pair<std::string_view, Activation::Kind>> names = {
      {"gelu", Activation::Kind::Gelu},
      {"newgelu", Activation::Kind::NewGelu},
      {"gelu_new", Activation::Kind::NewGelu},
      {"relu", Activation::Kind::Relu},
      {"relu2", Activation::Kind::Relu2},
      {"relu6", Activation::Kind::Relu6},
      {"silu", Activation::Kind::Silu},
      {"sigmoid", Activation::Kind::Sigmoid},
      {"hardsigmoid", Activation::Kind::HardSigmoid},
      {"swiglu", Activation::Kind::Swiglu},
      {"swish", Activation::Kind::Swish},
      {"mish", Activation::Kind::Mish},
      {"hardswish", Activation::Kind::HardSwish},
      {"gelupytorchtanh", Activation::Kind::GeluPytorchTanh},
      {"gelu_pytorch_tanh", Activation::Kind::GeluPytorchTanh},
  };
  return names;
}

}  // namespace

std::expected<MarianConfig, std::string> parse_marian_config(std::string_view text) {
  nlohmann::json root;
  try {
    root = parse_json_limited(text);
  } catch (const JsonTooDeep& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const nlohmann::json::exception& e) {
    // A syntax error, or a number too large for a double (out_of_range).
    std::string what = e.what();
    // Cuts the library's own "[json.exception...] " prefix and leaves the readable part.
    if (const auto p = what.find("] ");
        what.rfind("[json.exception", 0) == 0 && p != std::string::npos)
      what = what.substr(p + 2);
    return std::unexpected(what);
  }
  KeyScanner scanner(text);
  // Runs before the checks on the root and the fields, so a repeated key is reported ahead of a
  // missing or mistyped one.
  if (auto r = scanner.run(); !r) return std::unexpected(r.error());
  if (!root.is_object()) {
    return std::unexpected(fmt::format(
        "invalid type: {}, expected struct MarianConfig at line 1 column 1", describe(root)));
  }
  // A missing key has no place of its own, so its message points just past the closing brace of
  // the root.
  const auto at = [&](const std::string& key) {
    const auto it = scanner.top_level().find(key);
    const Position p = it == scanner.top_level().end() ? scanner.end_of_top() : it->second;
    return fmt::format("at line {} column {}", p.line, p.column);
  };
  // Shared by the readers below: they fill it and return false, which lets them be chained with
  // &&.
  std::string error;
  const auto missing = [&](const std::string& key) {
    error = fmt::format("missing field `{}` {}", key, at(key));
    return false;
  };
  const auto wrong = [&](const std::string& key, const nlohmann::json& v, std::string_view want) {
    error =
        fmt::format("invalid type for `{}`: {}, expected {} {}", key, describe(v), want, at(key));
    return false;
  };
  const auto get_u64 = [&](const std::string& key, std::uint64_t& out) {
    const auto it = root.find(key);
    if (it == root.end()) return missing(key);
    // The library stores a non-negative integer as unsigned, so -1 and 5.0 are both refused as the
    // wrong type.
    if (!it->is_number_unsigned()) return wrong(key, *it, "u64");
    out = it->get<std::uint64_t>();
    return true;
  };
  const auto get_u32 = [&](const std::string& key, std::uint32_t& out) {
    const auto it = root.find(key);
    if (it == root.end()) return missing(key);
    if (!it->is_number_unsigned()) return wrong(key, *it, "u32");
    const auto v = it->get<std::uint64_t>();
    // Checked before the cast, which would turn 4294967296 into 0.
    if (v > UINT32_MAX) {
      error = fmt::format("invalid value for `{}`: integer `{}`, expected u32 {}", key, v, at(key));
      return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
  };
  const auto get_bool = [&](const std::string& key, bool& out) {
    const auto it = root.find(key);
    if (it == root.end()) return missing(key);
    if (!it->is_boolean()) return wrong(key, *it, "a boolean");
    out = it->get<bool>();
    return true;
  };
  // Accepts a plain name such as "relu", or an object with exactly one member such as {"elu":
  // 1.0}, whose number becomes the parameter.
  const auto get_activation = [&](const std::string& key, Activation& out) {
    const auto it = root.find(key);
    if (it == root.end()) return missing(key);
    if (it->is_string()) {
      const auto name = it->get<std::string>();
      for (const auto& [n, kind] : activation_names()) {
        if (n == name) {
          out.kind = kind;
          return true;
        }
      }
      error = fmt::format("unknown variant `{}` for `{}` {}", name, key, at(key));
      return false;
    }
    if (it->is_object() && it->size() == 1) {
      const auto member = it->begin();
      const std::string name = member.key();
      const nlohmann::json& param = member.value();
      // The name is tested before its parameter, so an unknown name is reported as such whatever
      // value it carries.
      if (name != "elu" && name != "leakyrelu") {
        error = fmt::format("unknown variant `{}` for `{}` {}", name, key, at(key));
        return false;
      }
      if (!param.is_number()) return wrong(key, param, "a number");
      out.kind = name == "elu" ? Activation::Kind::Elu : Activation::Kind::LeakyRelu;
      out.parameter = param.get<double>();
      return true;
    }
    return wrong(key, *it, "an activation name");
  };

  MarianConfig c;
  bool ok = get_u64("vocab_size", c.vocab_size);
  if (ok) {
    const auto it = root.find("decoder_vocab_size");
    // The one optional field: absent or null leaves the member as it was initialised.
    if (it != root.end() && !it->is_null()) {
      if (!it->is_number_unsigned()) {
        ok = wrong("decoder_vocab_size", *it, "u64 or null");
      } else {
        c.decoder_vocab_size = it->get<std::uint64_t>();
      }
    }
  }
  // && stops at the first failure, so the order here decides which of several faulty fields is
  // reported, and the error text is not overwritten by a later one.
  ok = ok && get_u64("max_position_embeddings", c.max_position_embeddings) &&
       get_u64("encoder_layers", c.encoder_layers) &&
       get_u64("encoder_ffn_dim", c.encoder_ffn_dim) &&
       get_u64("encoder_attention_heads", c.encoder_attention_heads) &&
       get_u64("decoder_layers", c.decoder_layers) &&
       get_u64("decoder_ffn_dim", c.decoder_ffn_dim) &&
       get_u64("decoder_attention_heads", c.decoder_attention_heads) &&
       get_bool("use_cache", c.use_cache) && get_bool("is_encoder_decoder", c.is_encoder_decoder) &&
       get_activation("activation_function", c.activation_function) &&
       get_u64("d_model", c.d_model) &&
       get_u32("decoder_start_token_id", c.decoder_start_token_id) &&
       get_bool("scale_embedding", c.scale_embedding) && get_u32("pad_token_id", c.pad_token_id) &&
       get_u32("eos_token_id", c.eos_token_id) &&
       get_u32("forced_eos_token_id", c.forced_eos_token_id) &&
       get_bool("share_encoder_decoder_embeddings", c.share_encoder_decoder_embeddings);
  if (!ok) return std::unexpected(error);
  return c;
}

}  // namespace velmo_app_lib::managers::translation
