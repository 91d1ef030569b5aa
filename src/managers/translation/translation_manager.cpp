/*
 * Downloads, loads, deletes and runs translation models, holding at most one installed model at a
 * time. Work on a language's folder is serialized by a lock per language, while mutex_ guards just
 * the pointer to the installed model and run_mutex_ lets one translation run at a time. A
 * translation takes its own shared reference to the model, so loading or unloading meanwhile does
 * not pull it away. Text is encoded, decoded greedily and cleaned; when it is too long for the
 * model it is split, translated recursively and joined again.
 */
#include "managers/translation/translation_manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>

#include "desktop/log/log.h"
#include "managers/translation/duration_format.h"
#include "managers/translation/file_read.h"
#include "managers/translation/greedy_decode.h"
#include "managers/translation/languages.h"
#include "managers/translation/safetensors.h"
#include "managers/translation/tokenizer/unicode.h"

namespace velmo_app_lib::managers::translation {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "velmo_app_lib::managers::translation";
// Recursion depth of the splitting of a long text; each level halves the text.
constexpr int kMaxSplitDepth = 24;

constinit desktop::log::Target logger{kTarget};

// Trims whole code points from both ends and returns a view into s, so the result is valid only as
// long as the text behind s. Trimming stops at the first invalid byte, which is kept.
std::string_view trim_unicode(std::string_view s) {
  using tokenizer::is_unicode_whitespace;
  using tokenizer::utf8_char_length;
  using tokenizer::utf8_decode;
  std::size_t b = 0;
  while (b < s.size()) {
    const auto l = utf8_char_length(s, b);
    if (l == 0 || !is_unicode_whitespace(utf8_decode(s, b, l))) break;
    b += l;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t st = e - 1;
    // Steps back over continuation bytes to the start of the last character. The st + l != e test
    // below then makes sure that this character ends exactly at e.
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xc0) == 0x80)
      --st;
    const auto l = utf8_char_length(s, st);
    if (l == 0 || st + l != e || !is_unicode_whitespace(utf8_decode(s, st, l))) break;
    e = st;
  }
  return s.substr(b, e - b);
}

// needle must not be empty, or last would never advance. The scan is a single pass, so a match
// formed by joining the text around a removed one stays.
std::string remove_all(std::string_view s, std::string_view needle) {
  std::string out;
  std::size_t last = 0;
  std::size_t pos;
  while ((pos = s.find(needle, last)) != std::string_view::npos) {
    out.append(s.substr(last, pos - last));
    last = pos + needle.size();
  }
  out.append(s.substr(last));
  return out;
}

std::expected<std::string, AppError> read_utf8_file(const fs::path& path) {
  auto text = read_whole_file(path, kMaxConfigFileBytes);
  if (!text) return std::unexpected(error_from_io_error(std::move(text.error())));
  // Sanitizing changes the text exactly when it holds an invalid byte, so a difference means the
  // file is not valid UTF-8.
  if (tokenizer::sanitize_utf8(*text) != *text) {
    return std::unexpected(
        error_from_io_error(IoError{std::make_error_code(std::errc::illegal_byte_sequence),
                                    "stream did not contain valid UTF-8"}));
  }
  return std::move(*text);
}

// Splits at the white space nearest the middle, else at the middle character.
std::vector<std::string> split_in_half(std::string_view text) {
  const std::size_t mid = text.size() / 2;
  std::size_t best = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ' || text[i] == '\t' || text[i] == '\n') {
      // Distances are in bytes and a tie keeps the earlier space. "ab cd efgh" has its middle at 5
      // and spaces at 2 and 5, so it becomes "ab cd" and " efgh".
      if (best == std::string_view::npos ||
          (i > mid ? i - mid : mid - i) < (best > mid ? best - mid : mid - best))
        best = i;
    }
  }
  std::size_t cut = best;
  // A cut at 0 would leave an empty first part, so a leading space is treated like no space at
  // all. The middle is then moved back to the start of a character, so that none is torn apart.
  if (cut == std::string_view::npos || cut == 0) {
    cut = mid;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80)
      --cut;
  }
  // A text of one character, or an empty one, comes back as a single part; the caller reads fewer
  // than two parts as "cannot be split".
  if (cut == 0 || cut >= text.size()) return {std::string(text)};
  return {std::string(text.substr(0, cut)), std::string(text.substr(cut))};
}

void join_into(std::string& out, std::string_view part) {
  if (part.empty()) return;
  if (!out.empty()) out.push_back(' ');
  out.append(part);
}

}  // namespace

std::string clean_translation(std::string_view text) {
  std::string s(trim_unicode(text));
  s = remove_all(s, "</s>");
  s = remove_all(s, "<pad>");
  // Trimmed a second time because removing a marker can expose white space: "Hallo </s>" leaves
  // "Hallo ".
  return std::string(trim_unicode(s));
}

// Cuts after each sentence end and keeps the marks and the white space that follows with the part
// before them, so the parts joined in order give back the exact text. "Hi. Costs 3.5 now" becomes
// "Hi. " and "Costs 3.5 now".
std::vector<std::string> split_sentences(std::string_view text) {
  using tokenizer::utf8_char_length;
  using tokenizer::utf8_decode;
  std::vector<std::string> parts;
  std::size_t start = 0;
  std::size_t i = 0;
  const auto is_end = [](char32_t c) {
    return c == U'.' || c == U'!' || c == U'?' || c == U'…' || c == U'。' || c == U'！' ||
           c == U'？' || c == U'؟' || c == U'\n';
  };
  // These marks end a sentence even when no space follows; the others need white space or the end
  // of the text after them.
  const auto is_cjk_end = [](char32_t c) {
    return c == U'。' || c == U'！' || c == U'？' || c == U'\n';
  };
  while (i < text.size()) {
    std::size_t l = utf8_char_length(text, i);
    if (l == 0) l = 1;
    // An invalid byte is taken as its own value, which matches no end mark, so it stays inside the
    // sentence.
    const char32_t c = l == 1 ? static_cast<unsigned char>(text[i]) : utf8_decode(text, i, l);
    i += l;
    if (!is_end(c)) continue;
    // Take the rest of a run of end marks.
    while (i < text.size()) {
      std::size_t l2 = utf8_char_length(text, i);
      if (l2 == 0 || !is_end(utf8_decode(text, i, l2))) break;
      i += l2;
    }
    const bool spaced =
        i >= text.size() || text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r';
    // c is still the first mark of the run, so that one decides whether a missing space matters.
    if (!spaced && !is_cjk_end(c)) continue;  // "3.5", "e.g.x"
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
      ++i;
    parts.emplace_back(text.substr(start, i - start));
    start = i;
  }
  if (start < text.size()) parts.emplace_back(text.substr(start));
  return parts;
}

TranslationManager::TranslationManager(fs::path models_dir,
                                       TranslationHttpClientFactory make_client,
                                       std::string base_url)
    : models_dir_(std::move(models_dir)),
      make_client_(std::move(make_client)),
      base_url_(std::move(base_url)) {}

// Creates the mutex on first use. It lives on the heap, so the reference stays valid when the map
// grows, and the map's own lock is released before the caller waits on the result.
std::mutex& TranslationManager::language_lock(const std::string& code) {
  std::lock_guard lock(language_locks_mutex_);
  auto& slot = language_locks_[code];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The caller must hold the language lock, as download_model_files and load_model do; without it
// two downloads could write to the same folder.
std::expected<void, AppError> TranslationManager::fetch_missing_files(const std::string& code) {
  const fs::path folder = models_dir_ / code;
  if (translation_model_files_present(folder)) {
    logger().info("Translation model already downloaded for: {}", code);
    return {};
  }
  if (base_url_.empty()) {
    // Translation models come only from a configured storage server.
    return std::unexpected(error_from_message("No download URL for model"));
  }
  TranslationDownloadChecks checks;
  {
    std::lock_guard lock(downloads_mutex_);
    // Registers a stop source under the language code, where delete_model can find it and cancel
    // the running download.
    checks.cancel = downloads_[code].get_token();
  }
  auto r = download_translation_model(code, folder, base_url_, make_client_, checks);
  {
    std::lock_guard lock(downloads_mutex_);
    // Removed after success and failure alike. A stop source that was asked to stop stays stopped,
    // so keeping it would cancel the next download of this language at once.
    downloads_.erase(code);
  }
  return r;
}

std::expected<void, AppError> TranslationManager::download_model_files(std::string_view code_view) {
  // Checked first because the code becomes a folder name below models_dir_.
  if (!is_supported_translation_language(code_view)) {
    return std::unexpected(format_error("Unsupported translation language: {}", code_view));
  }
  const std::string code(code_view);
  std::lock_guard folder_lock(language_lock(code));
  return fetch_missing_files(code);
}

// Takes no lock, so the answer describes the folder only at the moment of the call.
bool TranslationManager::has_model_files(std::string_view code) const {
  return is_supported_translation_language(code) &&
         translation_model_files_present(models_dir_ / std::string(code));
}

std::expected<void, AppError> TranslationManager::load_model(std::string_view code_view) {
  if (!is_supported_translation_language(code_view)) {
    return std::unexpected(format_error("Unsupported translation language: {}", code_view));
  }
  const std::string code(code_view);
  const auto start = std::chrono::steady_clock::now();
  const std::string target = translation_target_language(code);
  auto& log = logger();
  log.info("Loading translation model: {} -> {}", code, target);

  // The new model is built completely before mutex_ is taken. A failure in any step returns early
  // and leaves the installed model in place, and translations can go on with it during the load.
  std::optional<TranslationLoadedModel> fresh;
  {
    // One load or delete per language folder at a time.
    std::lock_guard folder_lock(language_lock(code));
    const fs::path folder = models_dir_ / code;
    // Done under the same lock as the reads below, so a delete of this language cannot run between
    // the download and the load.
    if (auto r = fetch_missing_files(code); !r) return std::unexpected(std::move(r.error()));

    auto text = read_utf8_file(folder / "config.json");
    if (!text) return std::unexpected(std::move(text.error()));
    auto config = parse_marian_config(*text);
    if (!config) return std::unexpected(error_from_message(config.error()));

    std::optional<MarianModel> model;
    {
      auto weights = SafeTensors::open(folder / "model.safetensors");
      if (!weights) return std::unexpected(error_from_tensor_error(TensorError{weights.error()}));
      auto built = MarianModel::build(*config, *weights);
      if (!built) return std::unexpected(error_from_tensor_error(TensorError{built.error()}));
      model = std::move(*built);
    }  // the mapping is released here

    auto source = tokenizer::Tokenizer::from_file(folder / "tokenizer-src.json");
    if (!source) return std::unexpected(source_tokenizer_error(source.error()));
    auto target_tok = tokenizer::Tokenizer::from_file(folder / "tokenizer-tgt.json");
    if (!target_tok) return std::unexpected(target_tokenizer_error(target_tok.error()));

    fresh.emplace(TranslationLoadedModel{std::move(*model), *config, std::move(*source),
                                         std::move(*target_tok), code, Device::Cpu});
  }
  std::shared_ptr<TranslationLoadedModel> previous;
  {
    // Allocated before the lock, so mutex_ is held only for two pointer moves.
    auto installed = std::make_shared<TranslationLoadedModel>(std::move(*fresh));
    std::lock_guard lock(mutex_);
    previous = std::move(loaded_model_);
    loaded_model_ = std::move(installed);
  }
  previous.reset();  // released outside the lock
  log.info("Translation model loaded in {}: {} -> {}",
           format_duration(std::chrono::steady_clock::now() - start), code, target);
  return {};
}

void TranslationManager::unload_model() {
  std::shared_ptr<TranslationLoadedModel> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(loaded_model_);
    loaded_model_.reset();
  }
  // A running translation keeps its model until it ends; otherwise it is released here.
  previous.reset();
  logger().info("Translation model unloaded");
}

std::expected<void, AppError> TranslationManager::delete_model(std::string_view code_view) {
  if (!is_supported_translation_language(code_view)) {
    return std::unexpected(format_error("Unsupported translation language: {}", code_view));
  }
  const std::string code(code_view);
  {
    // The stop is requested before waiting for the language lock, because a running download holds
    // that lock until it ends. In the other order the delete would wait for the whole download.
    std::lock_guard lock(downloads_mutex_);
    if (auto it = downloads_.find(code); it != downloads_.end()) it->second.request_stop();
  }
  std::lock_guard folder_lock(language_lock(code));
  // Drops the installed model whatever its language is. A translation in progress still keeps its
  // own reference.
  unload_model();
  const fs::path folder = models_dir_ / code;
  std::error_code ec;
  // Looks at the entry itself and not at a link's target, so a dangling link still counts as
  // present and is removed. A status error is treated like a missing folder.
  const auto status = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(status)) return {};  // no folder: nothing to remove
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected(error_from_io_error(IoError::from_code(ec)));
  logger().info("Deleted translation model files for: {}", code);
  return {};
}

bool TranslationManager::is_loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_model_ != nullptr;
}

std::optional<std::string> TranslationManager::loaded_language() const {
  std::lock_guard lock(mutex_);
  if (!loaded_model_) return std::nullopt;
  // Returned as a copy, since the model may be replaced as soon as the lock is released.
  return loaded_model_->language_code;
}

// Outcome of one model run. When fits is false nothing was decoded and text is empty; when
// hit_limit is true text holds a partial translation that translate_text may still return.
struct TranslationManager::Piece {
  std::string text;
  bool fits = true;        // the source fits the position table
  bool hit_limit = false;  // decoding stopped at the step limit
};

std::expected<TranslationManager::Piece, AppError> TranslationManager::translate_piece(
    TranslationLoadedModel& m, std::string_view text) {
  auto& log = logger();
  auto ids = m.source_tokenizer.encode(text, true);
  if (!ids) return std::unexpected(tokenization_error(ids.error()));
  // Added before the length check, so the end token takes up a position too: with 512 positions,
  // at most 511 encoded ids fit.
  ids->push_back(m.config.eos_token_id);
  // Too long is an ordinary result and not an error, which lets translate_text split the text and
  // try again.
  if (ids->size() > m.model.max_positions()) return Piece{"", false, false};
  auto result = greedy_decode(m.model, m.config, *ids);
  if (!result) return std::unexpected(error_from_tensor_error(TensorError{result.error()}));
  if (log.should_log(spdlog::level::debug)) {
    log.debug("Translation generated {} tokens: [{}]", result->generated.size(),
              fmt::join(result->generated, ", "));
  }
  // The first generated id is left out of the decoded text. This relies on generated holding at
  // least one id, as size() - 1 would wrap around on an empty list.
  const std::span<const std::uint32_t> out(result->generated.data() + 1,
                                           result->generated.size() - 1);
  auto decoded = m.target_tokenizer.decode(out, true);
  if (!decoded) return std::unexpected(decoding_error(decoded.error()));
  if (log.should_log(spdlog::level::debug)) {
    log.debug("Translation raw decode: <{} bytes>", decoded->size());
  }
  return Piece{clean_translation(*decoded), true, !result->ended};
}

// Tries the text as a whole and, if that fails on length, groups its sentences into two halves and
// calls itself on each. Errors other than length are returned at once.
std::expected<std::string, AppError> TranslationManager::translate_text(TranslationLoadedModel& m,
                                                                        std::string_view text,
                                                                        int depth) {
  auto piece = translate_piece(m, text);
  if (!piece) return std::unexpected(std::move(piece.error()));
  if (piece->fits && !piece->hit_limit) return std::move(piece->text);
  // Too long for the position table or for the step limit: translate the parts and join them.
  std::vector<std::string> parts = split_sentences(text);
  // Only a text that does not fit the position table is cut inside a sentence. A lone sentence
  // that fits but hit the step limit is not halved, and its partial translation is returned below.
  if (parts.size() < 2 && !piece->fits) parts = split_in_half(text);
  if (parts.size() < 2 || depth >= kMaxSplitDepth) {
    if (piece->fits) return std::move(piece->text);
    return std::unexpected(error_from_tensor_error(
        TensorError{"the text cannot be split into parts that fit the model"}));
  }
  // With at least two parts neither half is empty: five sentences give two on the left and three
  // on the right. Plain concatenation is enough because the parts keep their own white space.
  const std::size_t half = parts.size() / 2;
  std::string left;
  std::string right;
  for (std::size_t i = 0; i < parts.size(); ++i)
    (i < half ? left : right) += parts[i];
  std::string out;
  for (const auto& p : {left, right}) {
    // A blank half would only cost a model run, so it is skipped and adds nothing to the result.
    if (trim_unicode(p).empty()) continue;
    auto r = translate_text(m, p, depth + 1);
    // One failed half fails the whole text, and what was already translated is dropped.
    if (!r) return r;
    join_into(out, *r);
  }
  return out;
}

std::expected<std::string, AppError> TranslationManager::translate(std::string_view text) {
  const auto start = std::chrono::steady_clock::now();
  // Taken before the model is looked up, so a call that had to wait uses the model installed when
  // its turn comes. The start time is read earlier, so the logged duration includes the wait.
  std::lock_guard turn(run_mutex_);
  std::shared_ptr<TranslationLoadedModel> loaded;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the model alive for the whole call, while mutex_ is free again for loading
    // and unloading.
    loaded = loaded_model_;
  }
  if (!loaded) return std::unexpected(error_from_message("Translation model not loaded"));
  auto& log = logger();
  TranslationLoadedModel& m = *loaded;
  if (log.should_log(spdlog::level::debug)) {
    log.debug("Translating ({} -> {}): <{} bytes>", m.language_code,
              translation_target_language(m.language_code), text.size());
  }
  auto result = translate_text(m, text, 0);
  if (!result) return result;
  if (log.should_log(spdlog::level::debug)) {
    log.debug("Translation completed in {}: <{} bytes> -> <{} bytes>",
              format_duration(std::chrono::steady_clock::now() - start), text.size(),
              result->size());
  }
  return result;
}

}  // namespace velmo_app_lib::managers::translation
