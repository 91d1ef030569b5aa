/*
 * Turns a model directory and audio samples into recognised text with a start time per token.
 * Loading opens an ONNX Runtime session, reads its metadata with defaults for absent keys, checks
 * the values and the input count, and then reads the token table. Transcription relies on those
 * checks: samples become stacked features, the session turns them into logits, a greedy CTC decode
 * picks tokens, and the token table turns these into text. The Nano flag found at load time
 * decides between a run with one input and a run with four, and whether mean and deviation scaling
 * applies.
 */
#include "sonvek/engines/sense_voice/model.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <limits>
#include <system_error>

#include "desktop/log/log.h"
#include "sonvek/utf8.h"

namespace sonvek::engines::sense_voice {
namespace {

spdlog::logger& logger() {
  return desktop::log::get("sonvek::engines::sense_voice::model");
}

// Stacked features wider than this are treated as damaged metadata rather than allocated.
constexpr std::int32_t kMaxLfrWindow = 1024;

// Copies `s` piece by piece and does not rescan what it inserted, so `to` may contain `from`.
// `from` must not be empty: the search position would stop advancing and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    auto hit = s.find(from, pos);
    out.append(s, pos, hit == std::string::npos ? std::string::npos : hit - pos);
    if (hit == std::string::npos) break;
    out.append(to);
    pos = hit + from.size();
  }
  return out;
}

}  // namespace

std::expected<std::int32_t, std::string> parse_metadata_int(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  // Only decimal digits may follow the single optional sign, so white space, a second sign or a
  // fraction is refused before any conversion.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  }
  std::int64_t v = 0;
  // std::from_chars accepts a leading minus but no plus, so the plus is stepped over here.
  const char* begin = text.front() == '+' ? text.data() + 1 : text.data();
  // Parsing into 64 bits lets values just outside the 32-bit range be told apart from bad text:
  // "2147483648" parses and then fails the upper check, "-2147483649" the lower one. Longer
  // numbers overflow even 64 bits and are reported by `ec`, with the sign choosing the message.
  auto [p, ec] = std::from_chars(begin, text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range || v > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(text.front() == '-' ? "number too small to fit in target type"
                                               : "number too large to fit in target type");
  if (v < std::numeric_limits<std::int32_t>::min())
    return std::unexpected("number too small to fit in target type");
  if (ec != std::errc() || p != text.data() + text.size())
    return std::unexpected("invalid digit found in string");
  return static_cast<std::int32_t>(v);
}

std::expected<std::vector<float>, std::string> parse_metadata_floats(std::string_view text) {
  std::vector<float> values;
  std::size_t pos = 0;
  while (true) {
    auto comma = text.find(',', pos);
    std::string_view piece = utf8::trim(
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (piece.starts_with('+')) piece.remove_prefix(1);
    // An empty piece is an error rather than a zero, so "1,,2", a trailing comma and an empty text
    // each fail the whole list. White space around a piece is fine: "1.5, +2" gives 1.5 and 2.
    if (piece.empty() || piece.front() == '+' ||
        (piece.front() == '-' && piece.size() > 1 && piece[1] == '+')) {
      return std::unexpected("invalid float literal");
    }
    float v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (p != piece.data() + piece.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range))
      return std::unexpected("invalid float literal");
    values.push_back(v);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return values;
}

std::expected<std::int32_t, EngineError> read_metadata_int(const ort::Session& session,
                                                           std::string_view key,
                                                           std::optional<std::int32_t> fallback) {
  auto value = session.metadata(key);
  if (!value) return std::unexpected(EngineError::ort(value.error().message));
  // The lookup has two layers: the outer result fails when the session reports an error, the inner
  // one is empty when the key is absent. The fallback covers only the absent key; a value that is
  // present but malformed is still an error.
  if (!*value) {
    if (fallback) return *fallback;
    return std::unexpected(
        EngineError::metadata(fmt::format("Missing required metadata key: {}", key)));
  }
  auto v = parse_metadata_int(**value);
  if (!v) {
    return std::unexpected(
        EngineError::metadata(fmt::format("Failed to parse '{}': {}", key, v.error())));
  }
  return *v;
}

std::expected<std::vector<float>, EngineError> read_metadata_floats(const ort::Session& session,
                                                                    std::string_view key) {
  auto value = session.metadata(key);
  if (!value) return std::unexpected(EngineError::ort(value.error().message));
  // Absence is not an error here. The caller sees an empty list, and an empty `neg_mean` later
  // switches the scaling of the features off.
  if (!*value) return std::vector<float>();
  auto v = parse_metadata_floats(**value);
  if (!v) {
    return std::unexpected(
        EngineError::metadata(fmt::format("Failed to parse float in '{}': {}", key, v.error())));
  }
  return std::move(*v);
}

LanguageMap build_language_map() {
  return {{"auto", 0}, {"zh", 3}, {"en", 4}, {"yue", 7}, {"ja", 11}, {"ko", 12}};
}

SenseVoiceOutput tokens_to_output(std::span<const DecodedToken> decoded, const TokenTable& table,
                                  std::size_t skip, std::size_t lfr_window_shift) {
  SenseVoiceOutput out;
  // With fewer tokens than the leading ones to drop there is no text, and the result stays empty.
  if (decoded.size() < skip) return out;
  std::string text;
  for (std::size_t i = skip; i < decoded.size(); ++i) {
    auto it = table.find(decoded[i].id);
    // An id without a table entry contributes no text but still gets a token and a timestamp, so
    // both lists keep one entry per decoded token.
    const std::string piece = it == table.end() ? std::string() : it->second;
    // The three bytes are the UTF-8 form of U+2581, which marks a word start in SentencePiece
    // vocabularies. It becomes a space in the text, while the entry in `tokens` keeps the marker.
    text += replace_all(piece, "\xE2\x96\x81", " ");
    out.tokens.push_back(piece);
    // `skip` also serves as a frame offset, because the leading frames do not stand for audio. The
    // subtraction is signed so that a frame below `skip` gives a negative number instead of
    // wrapping. For example, frame 10 with skip 4 and a shift of 6 gives 6 * 6 * 0.01 = 0.36
    // seconds.
    const auto frames = static_cast<float>(static_cast<std::int64_t>(decoded[i].frame) -
                                           static_cast<std::int64_t>(skip));
    out.timestamps.push_back(frames * static_cast<float>(lfr_window_shift) * 0.01f);
  }
  // Pieces starting with an apostrophe may carry a word marker, so "it 's" is joined to "it's".
  out.text = replace_all(std::string(utf8::trim(text)), " '", "'");
  return out;
}

std::expected<std::unique_ptr<SenseVoiceModel>, EngineError> SenseVoiceModel::load(
    const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path model_path = dir / "model.int8.onnx";
  // The overload with an error code does not throw; a path that cannot be examined counts as
  // missing.
  if (!std::filesystem::exists(model_path, ec)) {
    logger().warn("Quantized model not found, falling back to model.onnx");
    model_path = dir / "model.onnx";
  }
  const std::filesystem::path tokens_path = dir / "tokens.txt";
  if (!std::filesystem::exists(model_path, ec))
    return std::unexpected(EngineError::model_not_found(model_path.string()));
  if (!std::filesystem::exists(tokens_path, ec))
    return std::unexpected(EngineError::tokens_not_found(tokens_path.string()));

  logger().info("Loading SenseVoice model from {}...", model_path.string());
  auto session =
      ort::Session::open(model_path, {.register_cpu_provider = true, .parallel_execution = true});
  if (!session) return std::unexpected(EngineError::from_ort(session.error()));
  std::vector<std::string> names;
  for (const auto& in : session->inputs()) {
    logger().info("Model input: name={}, type={}", in.name, in.description);
    names.push_back(in.name);
  }
  for (const auto& out : session->outputs())
    logger().info("Model output: name={}, type={}", out.name, out.description);
  logger().debug("Model inputs: {}", names);

  SenseVoiceMetadata meta;
  auto comment = session->metadata("comment");
  if (!comment) return std::unexpected(EngineError::ort(comment.error().message));
  // A model without a comment entry is simply not a Nano model; only a failed lookup stops the
  // load.
  meta.is_nano = *comment && (*comment)->find("Nano") != std::string::npos;

  // Stores the value only on success and hands the result back, so the loop below can check the
  // reads together. Its list is evaluated from left to right, and the first failure in that order
  // is returned.
  auto read = [&](std::string_view key, std::optional<std::int32_t> fallback, auto& into) {
    auto v = read_metadata_int(*session, key, fallback);
    if (v) into = *v;
    return v;
  };
  std::int32_t lfr_m = 0, lfr_n = 0, normalize = 0;
  for (auto r : {read("vocab_size", std::nullopt, meta.vocab_size),
                 read("blank_id", 0, meta.blank_id), read("lfr_window_size", 7, lfr_m),
                 read("lfr_window_shift", 6, lfr_n), read("normalize_samples", 0, normalize)}) {
    if (!r) return std::unexpected(r.error());
  }
  // The range is checked while the values are still signed; a negative one would turn into a huge
  // size in the casts below. The upper limit also bounds the width computed further down.
  if (lfr_m < 1 || lfr_m > kMaxLfrWindow) {
    return std::unexpected(EngineError::metadata(
        fmt::format("lfr_window_size must be between 1 and {}, got {}", kMaxLfrWindow, lfr_m)));
  }
  if (lfr_n < 1) {
    return std::unexpected(
        EngineError::metadata(fmt::format("lfr_window_shift must be positive, got {}", lfr_n)));
  }
  meta.lfr_window_size = static_cast<std::size_t>(lfr_m);
  meta.lfr_window_shift = static_cast<std::size_t>(lfr_n);
  meta.normalize_samples = normalize != 0;

  // Nano models take none of these entries, so their language map and scaling vectors stay empty.
  if (!meta.is_nano) {
    auto with = read_metadata_int(*session, "with_itn", 14);
    if (!with) return std::unexpected(with.error());
    meta.with_itn = *with;
    auto without = read_metadata_int(*session, "without_itn", 15);
    if (!without) return std::unexpected(without.error());
    meta.without_itn = *without;
    for (std::string_view key : {"auto", "zh", "en", "ja", "ko", "yue"}) {
      auto v = read_metadata_int(*session, fmt::format("lang_{}", key), std::nullopt);
      // A language entry that is absent or unreadable is left out without an error. The built-in
      // map steps in only if none was found, so a model that names two languages supports just
      // those two.
      if (v) meta.languages.emplace(std::string(key), *v);
    }
    if (meta.languages.empty()) meta.languages = build_language_map();
    auto neg_mean = read_metadata_floats(*session, "neg_mean");
    if (!neg_mean) return std::unexpected(neg_mean.error());
    auto inv_stddev = read_metadata_floats(*session, "inv_stddev");
    if (!inv_stddev) return std::unexpected(inv_stddev.error());
    meta.neg_mean = std::move(*neg_mean);
    meta.inv_stddev = std::move(*inv_stddev);
    const std::size_t width = kMelBins * meta.lfr_window_size;
    // Each stacked feature column needs its own mean and deviation, so shorter vectors are refused
    // here. Without `neg_mean` the scaling is skipped and the length of `inv_stddev` does not
    // matter.
    if (!meta.neg_mean.empty() &&
        (meta.neg_mean.size() < width || meta.inv_stddev.size() < width)) {
      return std::unexpected(EngineError::metadata(
          fmt::format("neg_mean holds {} values and inv_stddev {}, but the features have {}",
                      meta.neg_mean.size(), meta.inv_stddev.size(), width)));
    }
  }
  // transcribe() reads the first input name for Nano models and passes four inputs by position
  // otherwise, so the count is settled once here.
  const std::size_t inputs_needed = meta.is_nano ? 1 : 4;
  if (names.size() < inputs_needed) {
    return std::unexpected(EngineError::invalid_model(
        fmt::format("the model has {} inputs, {} needed", names.size(), inputs_needed)));
  }
  if (session->outputs().empty())
    return std::unexpected(EngineError::invalid_model("the model has no output"));
  logger().info(
      "Model metadata: vocab_size={}, lfr_window_size={}, lfr_window_shift={}, is_nano={}",
      meta.vocab_size, meta.lfr_window_size, meta.lfr_window_shift, meta.is_nano);

  auto tokens = load_tokens(tokens_path);
  if (!tokens) return std::unexpected(tokens.error());
  // The table must be decoded before it moves into the model, since transcription copies its texts
  // as they are.
  if (meta.is_nano) {
    logger().info("FunASR Nano model detected, applying base64 decode to tokens");
    decode_base64_tokens(*tokens);
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<SenseVoiceModel>(
      new SenseVoiceModel(std::move(*session), std::move(meta), std::move(*tokens)));
}

SenseVoiceModel::SenseVoiceModel(ort::Session session, SenseVoiceMetadata meta, TokenTable tokens)
    : session_(std::move(session)), meta_(std::move(meta)), tokens_(std::move(tokens)) {
  // The names come from the member, as the parameter of nearly the same name has already been
  // moved from.
  for (const auto& in : session_.inputs())
    input_names_.push_back(in.name);
}

SenseVoiceModel::~SenseVoiceModel() {
  logger().debug("Dropping SenseVoiceModel");
}

FeatureMatrix SenseVoiceModel::features(std::span<const float> samples) const {
  FeatureMatrix fbank = compute_fbank(samples, meta_.normalize_samples);
  logger().debug("FBANK features: [{}, {}]", fbank.rows, fbank.cols);
  FeatureMatrix lfr = apply_lfr(fbank, meta_.lfr_window_size, meta_.lfr_window_shift);
  logger().debug("After LFR: [{}, {}]", lfr.rows, lfr.cols);
  // Scaling works on the stacked rows, whose width load() compared with both vectors, so it has to
  // follow apply_lfr.
  if (!meta_.is_nano && !meta_.neg_mean.empty()) apply_cmvn(lfr, meta_.neg_mean, meta_.inv_stddev);
  return lfr;
}

std::expected<SenseVoiceOutput, EngineError> SenseVoiceModel::transcribe(
    std::span<const float> samples, std::string_view language, bool use_itn) {
  FeatureMatrix x = features(samples);
  // Audio that yields no feature row gives an empty result rather than an error, and the language
  // is not looked at in that case.
  if (x.rows == 0) return SenseVoiceOutput{};
  const auto n = static_cast<std::int64_t>(x.rows);
  auto features = ort::Tensor::f32({1, n, static_cast<std::int64_t>(x.cols)}, x.data);
  if (!features) return std::unexpected(EngineError::from_ort(features.error()));

  // The initial error is only a placeholder; both branches assign a result or return first.
  std::expected<ort::Outputs, ort::Error> out = std::unexpected(ort::Error{});
  std::size_t needed = 0;
  std::size_t skip = 0;
  if (meta_.is_nano) {
    out = session_.run({{input_names_.at(0), *features}});
  } else {
    auto lang = meta_.languages.find(language);
    if (lang == meta_.languages.end())
      return std::unexpected(EngineError::unknown_language(std::string(language)));
    const std::int32_t length = static_cast<std::int32_t>(n);
    const std::int32_t lang_id = lang->second;
    const std::int32_t text_norm = use_itn ? meta_.with_itn : meta_.without_itn;
    auto t_length = ort::Tensor::i32({1}, std::span(&length, 1));
    auto t_lang = ort::Tensor::i32({1}, std::span(&lang_id, 1));
    auto t_norm = ort::Tensor::i32({1}, std::span(&text_norm, 1));
    if (!t_length || !t_lang || !t_norm)
      return std::unexpected(EngineError::ort("cannot build the model's inputs"));
    // The order is the contract with the model: features, length, language, text normalisation.
    // The array holds pointers to the locals above, which must live until the run returns.
    const ort::Tensor* inputs[] = {&*features, &*t_length, &*t_lang, &*t_norm};
    out = session_.run_positional(inputs);
    // Four frames come ahead of the audio frames in the output, and the decoded tokens they give
    // are tags, not speech. For 100 feature rows the logits must hold 104 frames, and the first 4
    // decoded tokens are dropped.
    needed = x.rows + 4;
    skip = 4;
  }
  if (!out) return std::unexpected(EngineError::ort(out.error().message));
  if (out->size() == 0)
    return std::unexpected(EngineError::invalid_model("the model has no output"));
  const ort::Tensor& logits = out->at(0);
  logger().debug("Logits shape: {}", logits.shape());
  auto data = logits.f32_data();
  if (!data) return std::unexpected(EngineError::ort(data.error().message));
  const auto& shape = logits.shape();
  if (shape.size() != 3 || shape[0] < 1) {
    return std::unexpected(EngineError::shape(
        fmt::format("logits of shape {}, expected [1, frames, vocabulary]", shape)));
  }
  const auto frames = static_cast<std::size_t>(shape[1]);
  const auto vocab = static_cast<std::size_t>(shape[2]);
  if (vocab == 0) return std::unexpected(EngineError::shape("logits hold an empty vocabulary"));
  if (meta_.is_nano) needed = frames;
  // Surplus frames are allowed and ignored, but fewer would make the slice below run past the
  // logits.
  if (frames < needed) {
    return std::unexpected(
        EngineError::shape(fmt::format("logits hold {} frames, {} needed", frames, needed)));
  }
  // The logits lie frame after frame, `vocab` values each, so the leading needed * vocab values
  // are exactly the frames wanted from the first batch entry.
  auto decoded = ctc_greedy_decode(data->first(needed * vocab), needed, vocab, meta_.blank_id);
  return tokens_to_output(decoded, tokens_, skip, meta_.lfr_window_shift);
}

}  // namespace sonvek::engines::sense_voice
