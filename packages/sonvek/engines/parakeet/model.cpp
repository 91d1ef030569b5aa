/*
 * Loads the Parakeet graphs and vocabulary and turns batches of waveforms into text with token
 * times. Audio passes through the preprocessor, whose features and lengths go straight into the
 * encoder; decode then walks the encoder frames of one batch item at a time. It is a greedy
 * transducer search: the joint decoder is run repeatedly, a blank moves on to the next frame, and
 * another token is kept and updates the recurrent states. Those states are local to decode, so no
 * context passes between items or calls. Failures are returned as EngineError values, and the
 * first one ends the whole call.
 */
#include "sonvek/engines/parakeet/model.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <limits>
#include <optional>
#include <system_error>

#include "desktop/files/atomic_file.h"
#include "desktop/log/log.h"

namespace sonvek::engines::parakeet {
namespace {

constexpr std::string_view kTarget = "sonvek::engines::parakeet::model";
// Bounds the search: without it, a decoder that never picks blank would hold the loop on one frame
// forever.
constexpr std::size_t kMaxSymbolsPerFrame = 10;
// Turns an encoder frame index into seconds: frame 25 starts at 2.0 s.
constexpr float kSecondsPerFrame = 0.08f;
// Ids beyond this are treated as a damaged vocabulary rather than allocated.
constexpr std::uint64_t kMaxVocabularyId = 1u << 24;
constexpr std::uint64_t kMinTableIds = 1u << 16;
// A real vocabulary file is a few kB.
constexpr std::uint64_t kMaxVocabularyBytes = 16ull << 20;

constinit desktop::log::Target logger{kTarget};

// Parakeet's I/O and array-shape messages name the kind alone; the cause is the error's source.
constexpr auto kCauseHidden = EngineError::Cause::Hidden;

// Strips the trailing "\r" of a CRLF file too, which would otherwise make parse_id reject the id.
std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n' || s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

// Takes decimal digits with at most one leading '+'. The whole text must be used, so "12a", "-1"
// and a number beyond 64 bits all give nullopt.
std::optional<std::uint64_t> parse_id(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Writes a space for each three-byte U+2581 mark, so a mark followed by "the" becomes " the". The
// result is never longer than the input, so the one reserve is enough.
std::string replace_marks(std::string_view s) {
  static constexpr std::string_view mark = "\xE2\x96\x81";
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(mark, pos)) != std::string_view::npos;
       pos = hit + mark.size()) {
    out.append(s.substr(pos, hit - pos));
    out.push_back(' ');
  }
  out.append(s.substr(pos));
  return out;
}

// The zero state of a decoder input declared as [d0, batch, d2].
std::expected<ort::Tensor, EngineError> zero_state(const ort::Session& s, const char* name) {
  const ort::ValueInfo* info = s.find_input(name);
  if (!info) return std::unexpected(EngineError::input_not_found(name));
  if (!info->is_tensor) return std::unexpected(EngineError::tensor_shape(name));
  if (info->dims.size() < 3) {
    return std::unexpected(EngineError::other(fmt::format(
        "Decoder input {} declares {} dimensions, expected 3", name, info->dims.size())));
  }
  std::int64_t d0 = info->dims[0], d2 = info->dims[2];
  // ONNX Runtime reports a dimension that the graph leaves open as -1, and the zeros below need
  // real sizes. The middle dimension is the batch and is set to 1 whatever the graph declares,
  // because decode handles one item at a time.
  if (d0 <= 0 || d2 <= 0) {
    return std::unexpected(EngineError::other(
        fmt::format("Decoder input {} has no fixed size in its first and third dimensions", name)));
  }
  std::vector<float> zeros(static_cast<std::size_t>(d0 * d2), 0.0f);
  auto t = ort::Tensor::f32({d0, 1, d2}, zeros);
  if (!t) return std::unexpected(ort_failure(t.error()));
  return std::move(*t);
}

}  // namespace

// Sorts a runtime error into the engine's kinds. Shape errors hide their cause from the message;
// other errors show it unless there is no text to show.
EngineError ort_failure(ort::Error e) {
  if (e.kind == ort::Error::Kind::Shape)
    return EngineError::shape(std::move(e.message), kCauseHidden);
  if (e.message.empty()) return EngineError::ort({}, kCauseHidden);
  return EngineError::ort(std::move(e.message));
}

// Reads lines of the form "token id" into a table indexed by id. Lines without a space or a valid
// id are skipped, but an id that is too large or a missing "<blk>" fails the whole file. The lines
// are first kept as views into text, so the table is allocated after the largest id is known and
// checked.
std::expected<Vocabulary, EngineError> parse_vocabulary(std::string_view text) {
  struct Line {
    std::string_view token;
    std::uint64_t id;
  };
  std::vector<Line> lines;
  std::optional<std::uint64_t> blank;
  std::uint64_t max_id = 0;
  std::size_t pos = 0;
  // The last line needs no newline: pos is then set to size + 1, which ends the loop. Empty text
  // gives one pass over an empty line and later fails for want of "<blk>".
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = trim_end(line);
    // The first space ends the token, and a line starting with a space has an empty one. Fields
    // after the id are ignored: "a 5 x" gives token "a" with id 5.
    std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view token = line.substr(0, sp);
    std::string_view rest = line.substr(sp + 1);
    std::string_view id_text = rest.substr(0, rest.find(' '));
    auto id = parse_id(id_text);
    if (!id) continue;
    if (*id >= kMaxVocabularyId) {
      return std::unexpected(
          EngineError::io(fmt::format("Vocabulary id {} is too large", *id), kCauseHidden));
    }
    // If "<blk>" appears more than once, its last line sets the blank id.
    if (token == "<blk>") blank = *id;
    max_id = std::max(max_id, *id);
    lines.push_back({token, *id});
  }
  if (!blank)
    return std::unexpected(EngineError::io("Missing <blk> token in vocabulary", kCauseHidden));
  // The table has a slot for every id up to the largest: a few bytes naming a huge id must not
  // make it huge (at most four slots per byte of the file, and never fewer than kMinTableIds).
  if (max_id >= std::max<std::uint64_t>(kMinTableIds, 4 * std::uint64_t{text.size()})) {
    return std::unexpected(EngineError::io(
        fmt::format("Vocabulary id {} is too large for a file of {} bytes", max_id, text.size()),
        kCauseHidden));
  }
  Vocabulary v;
  // Ids that no line names stay as empty strings, so each id up to max_id can be used as an index.
  v.tokens.assign(static_cast<std::size_t>(max_id) + 1, std::string());
  // Runs in file order, so the last line for a repeated id wins. replace_marks returns an own
  // string, which frees the table from the lifetime of text.
  for (const auto& l : lines)
    v.tokens[l.id] = replace_marks(l.token);
  // The cast cannot overflow, as ids at or above 2^24 were refused above.
  v.blank_id = static_cast<std::int32_t>(*blank);
  return v;
}

std::expected<ort::Session, EngineError> ParakeetModel::init_session(
    const std::filesystem::path& dir, std::string_view name, bool quantized) {
  std::filesystem::path file;
  if (quantized) {
    file = dir / fmt::format("{}.int8.onnx", name);
    std::error_code ec;
    // A missing int8 file is not an error; the regular file is tried and decides whether opening
    // fails.
    if (!std::filesystem::exists(file, ec)) {
      file = dir / fmt::format("{}.onnx", name);
      logger().info("Quantized model not found, loading regular model from {}...", file.string());
    } else {
      logger().info("Loading quantized model from {}...", file.string());
    }
  } else {
    file = dir / fmt::format("{}.onnx", name);
    logger().info("Loading model from {}...", file.string());
  }
  // Sequential execution: the graphs are chains, so the parallel executor only adds an inter-op
  // pool per session and hands every node of the per-token decoder runs over between threads.
  auto session = ort::Session::open(
      file, {.register_cpu_provider = true, .cpu_arena = false, .parallel_execution = false});
  if (!session) return std::unexpected(ort_failure(session.error()));
  for (const auto& in : session->inputs()) {
    logger().info("Model '{}' input: name={}, type={}", name, in.name, in.description);
  }
  return std::move(*session);
}

// Opens the three graphs first and reads the vocabulary last. The model is built when all four
// parts are there, so a caller never gets a partly loaded one.
std::expected<std::unique_ptr<ParakeetModel>, EngineError> ParakeetModel::load(
    const std::filesystem::path& dir, bool quantized) {
  auto encoder = init_session(dir, "encoder-model", quantized);
  if (!encoder) return std::unexpected(encoder.error());
  auto decoder = init_session(dir, "decoder_joint-model", quantized);
  if (!decoder) return std::unexpected(decoder.error());
  // The preprocessor is requested in its regular form even when quantized is set.
  auto pre = init_session(dir, "nemo128", false);
  if (!pre) return std::unexpected(pre.error());

  auto text = desktop::files::read_file_bounded(dir / "vocab.txt", kMaxVocabularyBytes);
  if (!text) {
    return std::unexpected(EngineError::io(
        fmt::format("cannot read {}: {}", (dir / "vocab.txt").string(), text.error().message),
        kCauseHidden));
  }
  auto vocab = parse_vocabulary(*text);
  if (!vocab) return std::unexpected(vocab.error());
  // The count is that of table slots, including the ids that no line named.
  logger().info("Loaded vocabulary with {} tokens, blank_idx={}", vocab->tokens.size(),
                vocab->blank_id);
  return std::unique_ptr<ParakeetModel>(new ParakeetModel(std::move(*encoder), std::move(*decoder),
                                                          std::move(*pre), std::move(*vocab)));
}

ParakeetModel::ParakeetModel(ort::Session encoder, ort::Session decoder_joint,
                             ort::Session preprocessor, Vocabulary vocab)
    : encoder_(std::move(encoder)),
      decoder_joint_(std::move(decoder_joint)),
      preprocessor_(std::move(preprocessor)),
      vocab_(std::move(vocab)) {}

ParakeetModel::~ParakeetModel() {
  logger().debug("Dropping ParakeetModel with {} vocab tokens", vocab_.tokens.size());
}

// waveforms holds the batch row by row, each row equally long, and lengths has one entry per row.
// The results come back in row order.
std::expected<std::vector<DecoderResult>, EngineError> ParakeetModel::transcribe_samples(
    std::span<const float> waveforms, std::size_t batch, std::span<const std::int64_t> lengths) {
  // The zero test must come first, since it keeps the remainder from dividing by zero. 32000
  // samples with a batch of 2 pass and give rows of 16000.
  if (batch == 0 || lengths.size() != batch || waveforms.size() % batch != 0) {
    return std::unexpected(
        EngineError::shape(fmt::format("{} samples, {} lengths for a batch of {}", waveforms.size(),
                                       lengths.size(), batch),
                           kCauseHidden));
  }
  const auto n = static_cast<std::int64_t>(waveforms.size() / batch);
  const auto b = static_cast<std::int64_t>(batch);

  logger().trace("Running preprocessor inference...");
  auto wave = ort::Tensor::f32({b, n}, waveforms);
  if (!wave) return std::unexpected(ort_failure(wave.error()));
  auto wave_lens = ort::Tensor::i64({b}, lengths);
  if (!wave_lens) return std::unexpected(ort_failure(wave_lens.error()));
  auto pre = preprocessor_.run({{"waveforms", *wave}, {"waveforms_lens", *wave_lens}});
  if (!pre) return std::unexpected(ort_failure(pre.error()));
  const ort::Tensor* features = pre->find("features");
  if (!features) return std::unexpected(EngineError::output_not_found("features"));
  const ort::Tensor* features_lens = pre->find("features_lens");
  if (!features_lens) return std::unexpected(EngineError::output_not_found("features_lens"));

  logger().trace("Running encoder inference...");
  auto enc = encoder_.run({{"audio_signal", *features}, {"length", *features_lens}});
  if (!enc) return std::unexpected(ort_failure(enc.error()));
  const ort::Tensor* outputs = enc->find("outputs");
  if (!outputs) return std::unexpected(EngineError::output_not_found("outputs"));
  const ort::Tensor* encoded_lengths = enc->find("encoded_lengths");
  if (!encoded_lengths) return std::unexpected(EngineError::output_not_found("encoded_lengths"));

  const auto& shape = outputs->shape();
  // decode computes raw offsets from these dimensions, so both the rank and the batch size must
  // hold before the data is touched.
  if (shape.size() != 3 || shape[0] != b) {
    return std::unexpected(
        EngineError::shape(fmt::format("encoder output shape [{}] is not [batch, dim, frames]",
                                       fmt::join(shape, ", ")),
                           kCauseHidden));
  }
  auto data = outputs->f32_data();
  if (!data) return std::unexpected(ort_failure(data.error()));
  auto lens = encoded_lengths->i64_data();
  if (!lens) return std::unexpected(ort_failure(lens.error()));
  // Entries beyond the batch are tolerated; fewer would make the indexing below run past the end.
  if (lens->size() < batch) {
    return std::unexpected(EngineError::shape(
        fmt::format("{} encoded lengths for a batch of {}", lens->size(), batch), kCauseHidden));
  }

  std::vector<DecoderResult> results;
  for (std::size_t item = 0; item < batch; ++item) {
    auto r = decode(*data, static_cast<std::size_t>(shape[1]), static_cast<std::size_t>(shape[2]),
                    item, (*lens)[item]);
    if (!r) return std::unexpected(r.error());
    results.push_back(std::move(*r));
  }
  return results;
}

// Decodes one batch item. enc is the encoder output of the whole batch, laid out as [batch, dim,
// frames], and length is the number of valid frames for this item; frames after it are not read.
// With length 0 the loop is skipped and the token lists stay empty.
std::expected<DecoderResult, EngineError> ParakeetModel::decode(std::span<const float> enc,
                                                                std::size_t dim, std::size_t frames,
                                                                std::size_t item,
                                                                std::int64_t length) {
  // The sign is tested before the cast, which would turn a negative length into a huge unsigned
  // one.
  if (length < 0 || static_cast<std::uint64_t>(length) > frames) {
    return std::unexpected(EngineError::other(fmt::format(
        "Encoded length {} does not fit the encoder output of {} frames", length, frames)));
  }
  const std::size_t t_end = static_cast<std::size_t>(length);
  const std::size_t vocab_size = vocab_.tokens.size();

  auto state1 = zero_state(decoder_joint_, "input_states_1");
  if (!state1) return std::unexpected(state1.error());
  auto state2 = zero_state(decoder_joint_, "input_states_2");
  if (!state2) return std::unexpected(state2.error());

  std::vector<std::int32_t> tokens;
  std::vector<std::size_t> token_frames;
  std::vector<float> frame(dim);
  // Skips the items before this one: with dim 4 and 10 frames, item 1 starts at value 40.
  const float* base = enc.data() + item * dim * frames;
  const std::int32_t one = 1;
  static const std::string kOutputNames[] = {"outputs", "output_states_1", "output_states_2"};

  // Checked once before the loop, because every run below requests these outputs by name.
  for (const auto& name : kOutputNames) {
    if (!decoder_joint_.find_output(name))
      return std::unexpected(EngineError::output_not_found(name));
  }

  std::size_t t = 0, symbols = 0;
  while (t < t_end) {
    logger().trace("Running decoder inference...");
    // The values of one frame are not adjacent but lie frames apart, so they are gathered into a
    // contiguous buffer. With 10 frames, dimension 2 of frame 3 is at base[23].
    for (std::size_t d = 0; d < dim; ++d)
      frame[d] = base[d * frames + t];
    auto enc_frame = ort::Tensor::f32({1, static_cast<std::int64_t>(dim), 1}, frame);
    if (!enc_frame) return std::unexpected(ort_failure(enc_frame.error()));
    // The decoder is fed the last token kept, not the last one predicted; before the first token,
    // blank stands in as the start symbol.
    const std::int32_t last = tokens.empty() ? vocab_.blank_id : tokens.back();
    auto targets = ort::Tensor::i32({1, 1}, std::span(&last, 1));
    if (!targets) return std::unexpected(ort_failure(targets.error()));
    auto target_length = ort::Tensor::i32({1}, std::span(&one, 1));
    if (!target_length) return std::unexpected(ort_failure(target_length.error()));

    const ort::NamedInput inputs[] = {{"encoder_outputs", *enc_frame},
                                      {"targets", *targets},
                                      {"target_length", *target_length},
                                      {"input_states_1", *state1},
                                      {"input_states_2", *state2}};
    auto out = decoder_joint_.run(inputs, kOutputNames);
    if (!out) return std::unexpected(ort_failure(out.error()));
    const ort::Tensor* logits = out->find("outputs");
    if (!logits) return std::unexpected(EngineError::output_not_found("outputs"));
    logger().trace("Logits shape: [{}], vocab_size: {}", fmt::join(logits->shape(), ", "),
                   vocab_size);
    auto values = logits->f32_data();
    if (!values) return std::unexpected(ort_failure(values.error()));
    // The search below reads vocab_size values, so a shorter output must stop here. A longer one
    // is accepted, and its extra values take no part in choosing the token.
    if (values->size() < vocab_size) {
      return std::unexpected(EngineError::other(
          fmt::format("Decoder returned {} logits, fewer than the vocabulary size {}",
                      values->size(), vocab_size)));
    }
    if (values->size() > vocab_size) {
      logger().trace("TDT model detected: splitting {} logits into vocab({}) + duration",
                     values->size(), vocab_size);
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < vocab_size; ++i) {
      // With >= a tie goes to the higher id: scores 1, 3, 3 pick index 2.
      if ((*values)[i] >= (*values)[best]) best = i;
    }
    const auto token = static_cast<std::int32_t>(best);

    // Blank advances the frame but leaves the states and the last token as they were, so the next
    // frame continues from the last kept token.
    if (token == vocab_.blank_id) {
      ++t;
      symbols = 0;
      continue;
    }
    // Both states are taken out of the result before anything is stored, so tokens and states
    // advance together. t stays put, and the same frame is tried again with the new context.
    auto s1 = out->take("output_states_1");
    if (!s1) return std::unexpected(EngineError::output_not_found("output_states_1"));
    auto s2 = out->take("output_states_2");
    if (!s2) return std::unexpected(EngineError::output_not_found("output_states_2"));
    tokens.push_back(token);
    token_frames.push_back(t);
    *state1 = std::move(*s1);
    *state2 = std::move(*s2);
    // The tenth token on one frame forces the next frame, as a blank would, but with its token and
    // states kept.
    if (++symbols >= kMaxSymbolsPerFrame) {
      ++t;
      symbols = 0;
    }
  }

  DecoderResult r;
  std::string joined;
  // best stays below vocab_size, so each token gets a text and a timestamp, and the two lists
  // match index by index. Tokens keep the spaces that came from their marks; joined needs them to
  // separate words.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto id = static_cast<std::size_t>(tokens[i]);
    if (id < vocab_size) {
      r.tokens.push_back(vocab_.tokens[id]);
      joined.append(vocab_.tokens[id]);
    }
    // Tokens from the same frame share one time: two tokens at frame 50 both get 4.0 s.
    r.timestamps.push_back(static_cast<float>(token_frames[i]) * kSecondsPerFrame);
  }
  r.text = normalize_text(joined);
  return r;
}

}  // namespace sonvek::engines::parakeet
