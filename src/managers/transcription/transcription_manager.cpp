/*
 * Keeps one speech model in a slot and runs transcriptions on it. A load builds the engine outside
 * the slot's lock and install puts it in; a transcription waits for loads, takes the engine out,
 * runs it unlocked and gives it back. Unloads empty the slot and raise slot_generation_, which
 * tells a running transcription to drop its engine instead of returning it. engine_mutex_ guards
 * the slot: loading_mutex_ is taken before it, current_model_mutex_ and status_mutex_ inside it. A
 * watcher thread unloads an idle model, and state changes go out as events.
 */
#include "managers/transcription/transcription_manager.h"

#include <pthread.h>
#include <exception>
#include <system_error>
#include <utility>

#include "audio_toolkit/text/custom_words.h"
#include "audio_toolkit/text/filters.h"
#include "desktop/core/main_loop.h"
#include "desktop/log/log.h"
#include "gemini_client/gemini_client.h"

namespace velmo_app_lib::managers::transcription {
namespace {

using Clock = std::chrono::steady_clock;
using settings::ModelUnloadTimeout;
using sonvek::engines::sense_voice::SenseVoiceLanguage;

// constinit demands static initialization, so the target is ready even for code that runs before
// main.
constinit desktop::log::Target logger{"velmo_app_lib::managers::transcription"};

// Measured on the steady clock, so a change of the system time cannot distort it. Fractions are
// cut off: 1.9 ms gives 1.
std::int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A missing value becomes null rather than a missing key, so an event's payload has the same keys
// whatever happened.
nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Each format takes the model id, then the error. load_one passes it through fmt::runtime, so the
// compiler does not check it: a third placeholder would throw at run time.
std::string_view load_failure_format(EngineType kind) {
  switch (kind) {
    case EngineType::Whisper:
      return "Failed to load whisper model {}: {}";
    case EngineType::Parakeet:
      return "Failed to load parakeet model {}: {}";
    case EngineType::Moonshine:
      return "Failed to load moonshine model {}: {}";
    case EngineType::MoonshineStreaming:
      return "Failed to load moonshine streaming model {}: {}";
    case EngineType::SenseVoice:
      return "Failed to load SenseVoice model {}: {}";
    case EngineType::GeminiApi:
      break;
  }
  return "Failed to load model {}: {}";
}

// Picks the error by engine kind; the general form at the end covers the cloud kind and values
// outside the enum.
AppError run_failure(EngineType kind, const std::string& message) {
  switch (kind) {
    case EngineType::Whisper:
      return whisper_transcription_error(message);
    case EngineType::Parakeet:
      return parakeet_transcription_error(message);
    case EngineType::Moonshine:
      return moonshine_transcription_error(message);
    case EngineType::MoonshineStreaming:
      return moonshine_streaming_transcription_error(message);
    case EngineType::SenseVoice:
      return sense_voice_transcription_error(message);
    case EngineType::GeminiApi:
      break;
  }
  return format_error("Transcription failed: {}", message);
}

// The optional's debug form: None, or Some("en").
std::string debug_form(const std::optional<std::string>& language) {
  return language ? fmt::format("Some(\"{}\")", *language) : std::string("None");
}

}  // namespace

nlohmann::ordered_json to_json(const ModelStateEvent& e) {
  nlohmann::ordered_json j;
  j["event_type"] = e.event_type;
  j["model_id"] = optional_text(e.model_id);
  j["model_name"] = optional_text(e.model_name);
  j["error"] = optional_text(e.error);
  return j;
}

// Gives the idle time after which check_idle unloads, or none when the watcher must leave the
// model alone. Immediately belongs to that second group because maybe_unload_immediately handles
// it at the end of a transcription.
std::optional<std::uint64_t> idle_limit_ms(ModelUnloadTimeout timeout) {
  switch (timeout) {
    case ModelUnloadTimeout::Never:
    case ModelUnloadTimeout::Immediately:
      return std::nullopt;
    case ModelUnloadTimeout::Min2:
      return 120000;
    case ModelUnloadTimeout::Min5:
      return 300000;
    case ModelUnloadTimeout::Min10:
      return 600000;
    case ModelUnloadTimeout::Min15:
      return 900000;
    case ModelUnloadTimeout::Hour1:
      return 3600000;
    case ModelUnloadTimeout::Sec5:
      return 5000;
  }
  return std::nullopt;
}

// Matches whole codes, case included, so "en" gives English while "en-US" falls through to Auto.
SenseVoiceLanguage sense_voice_language(std::string_view selected_language) {
  // Both script variants share one value, so the chosen script does not reach the engine through
  // this setting.
  if (selected_language == "zh" || selected_language == "zh-Hans" ||
      selected_language == "zh-Hant") {
    return SenseVoiceLanguage::Chinese;
  }
  if (selected_language == "en") return SenseVoiceLanguage::English;
  if (selected_language == "ja") return SenseVoiceLanguage::Japanese;
  if (selected_language == "ko") return SenseVoiceLanguage::Korean;
  if (selected_language == "yue") return SenseVoiceLanguage::Cantonese;
  return SenseVoiceLanguage::Auto;
}

// Fills the parts of both parameterized engines whichever one will run, so the caller need not
// look at the engine kind first. The translate flag goes to the Whisper part alone.
EngineRunParams run_params(std::string_view selected_language, bool translate_to_english) {
  EngineRunParams p;
  p.whisper =
      sonvek::engines::whisper::whisper_inference_params(selected_language, translate_to_english);
  p.sense_voice.language = sense_voice_language(selected_language);
  p.sense_voice.use_itn = true;
  return p;
}

// Fills in the engine factory, the cloud call and the clock when unset, so later code calls them
// without a check. The settings, emit and gemini_api_key callbacks may stay unset and are tested
// where they are used; deps_.models has no default, and load_one dereferences it.
TranscriptionManager::TranscriptionManager(TranscriptionDeps deps) : deps_(std::move(deps)) {
  if (!deps_.engines) deps_.engines = sonvek_engine_factory();
  if (!deps_.gemini_transcribe) {
    deps_.gemini_transcribe = [](std::string_view key, std::string_view model,
                                 std::span<const float> samples) {
      return gemini_client::gemini_transcribe(key, model, samples);
    };
  }
  // This is wall-clock time, which can be set back while the program runs; idle_ms allows for
  // that.
  if (!deps_.now_ms) {
    deps_.now_ms = [] {
      return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
    };
  }
}

// The manager has to live in a shared_ptr, since its background threads get their handle from
// shared_from_this.
std::expected<std::shared_ptr<TranscriptionManager>, AppError> TranscriptionManager::create(
    TranscriptionDeps deps) {
  std::shared_ptr<TranscriptionManager> m(new TranscriptionManager(std::move(deps)));
  // Set before the watcher starts, so its first check counts idle time from creation.
  m->last_activity_ = m->now_ms();
  if (m->deps_.start_watcher) {
    try {
      // The watcher holds no handle of the manager: the last handle's release stops it.
      m->watcher_ = std::thread([raw = m.get()] {
        pthread_setname_np(pthread_self(), "model-idle");
        raw->watcher_loop();
      });
    } catch (const std::system_error& e) {
      // Returning here destroys the manager; its shutdown finds no joinable thread and returns
      // early.
      return std::unexpected(format_error("Failed to start the idle watcher: {}", e.what()));
    }
  }
  return m;
}

TranscriptionManager::~TranscriptionManager() {
  logger().debug("Shutting down TranscriptionManager (last reference)");
  shutdown();
}

// May be called more than once: after the join or detach the thread is no longer joinable, and a
// later call returns early.
void TranscriptionManager::shutdown() {
  {
    // The flag changes under the watcher's mutex; otherwise the watcher could read it as false,
    // miss the notify, and sleep for another whole period.
    std::lock_guard lock(watcher_mutex_);
    shutdown_signal_ = true;
  }
  watcher_wake_.notify_all();
  if (!watcher_.joinable()) return;
  // A thread cannot join itself, so a shutdown that runs on the watcher thread detaches it
  // instead.
  if (watcher_.get_id() == std::this_thread::get_id()) {
    watcher_.detach();
    return;
  }
  watcher_.join();
  logger().debug("Idle watcher thread joined successfully");
}

// Every call reads the settings anew, with defaults when no source was given; a caller that needs
// consistent values keeps the returned copy.
settings::AppSettings TranscriptionManager::settings() const {
  return deps_.settings ? deps_.settings() : settings::AppSettings{};
}

std::uint64_t TranscriptionManager::now_ms() const {
  return deps_.now_ms();
}

// A listener's exception is logged and dropped, so it cannot fail a load or an unload. Callers
// release engine_mutex_ first, which lets a listener query the slot.
void TranscriptionManager::emit(ModelStateEvent event) {
  if (!deps_.emit) return;
  try {
    deps_.emit(kModelStateChanged, to_json(event));
  } catch (const std::exception& e) {
    logger().debug("Failed to emit {}: {}", kModelStateChanged, e.what());
  }
}

// ---- loading ----

std::expected<void, AppError> TranscriptionManager::load_model(const std::string& model_id) {
  {
    // Counted before load_one queues on load_mutex_, so a load still waiting for its turn is
    // already visible to waiters. It is a count because calls can overlap: with two under way, the
    // first to finish leaves 1 and wait_for_background_load keeps waiting.
    std::lock_guard lock(loading_mutex_);
    ++loads_running_;
  }
  // Lowers the count on every way out, exceptions included; a count left too high would block the
  // waiters for good.
  struct Done {
    TranscriptionManager& m;
    ~Done() {
      {
        std::lock_guard lock(m.loading_mutex_);
        --m.loads_running_;
      }
      m.loading_condvar_.notify_all();
    }
  } done{*this};
  return load_one(model_id);
}

// Performs one load from start to finish. It announces the start, checks the catalogue entry, then
// the key or the files, builds the engine without holding engine_mutex_, and hands it to install.
// The previous model stays usable until install replaces it, and a returned error is also
// announced as loading_failed.
std::expected<void, AppError> TranscriptionManager::load_one(const std::string& model_id) {
  // One load at a time, so loading_model_id_ and load_discarded_ describe a single load.
  std::lock_guard one_load(load_mutex_);
  {
    // Names the model before its files are looked up, so that a discard_model from here on can
    // mark this load.
    std::lock_guard lock(engine_mutex_);
    loading_model_id_ = model_id;
    load_discarded_ = false;
  }
  // Declared after one_load and therefore destroyed before it: the marks are cleared while
  // load_mutex_ is still held and cannot wipe those of the next load.
  struct Clear {
    TranscriptionManager& m;
    ~Clear() {
      std::lock_guard lock(m.engine_mutex_);
      m.loading_model_id_.reset();
      m.load_discarded_ = false;
    }
  } clear{*this};
  const auto start = Clock::now();
  logger().debug("Starting to load model: {}", model_id);
  emit({"loading_started", model_id, std::nullopt, std::nullopt});

  // Sends the failure event, then returns the error; the text is read before the error is moved
  // away. The name is none when the catalogue has no such entry.
  auto fail = [&](std::optional<std::string> name, AppError error) {
    emit({"loading_failed", model_id, std::move(name), error.text()});
    return std::unexpected(std::move(error));
  };

  auto info = deps_.models->get_model_info(model_id);
  if (!info) return fail(std::nullopt, model_not_found_error(model_id));
  if (!info->is_downloaded) return fail(info->name, error_from_message("Model not downloaded"));

  LoadedEngine loaded;
  loaded.kind = info->engine_type;
  // A cloud model has nothing to load, so its LoadedEngine carries the kind and a null engine.
  // Code that uses the slot must test the kind or the pointer before calling the engine.
  if (info->engine_type == EngineType::GeminiApi) {
    auto key = deps_.gemini_api_key ? deps_.gemini_api_key() : std::nullopt;
    if (!key || key->empty()) {
      return fail(info->name, error_from_message("Gemini API key not configured"));
    }
  } else {
    auto path = deps_.models->get_model_path(model_id);
    if (!path) return fail(info->name, std::move(path.error()));
    std::expected<std::unique_ptr<SpeechEngine>, std::string> engine;
    // An exception from the engine becomes an ordinary load error, so it too ends in a
    // loading_failed event.
    try {
      engine = deps_.engines->load(info->engine_type, *path);
    } catch (const std::exception& e) {
      engine = std::unexpected(std::string(e.what()));
    }
    if (!engine) {
      return fail(info->name, AppError(fmt::format(fmt::runtime(load_failure_format(loaded.kind)),
                                                   model_id, engine.error())));
    }
    loaded.engine = std::move(*engine);
  }

  if (!install(std::move(loaded), model_id)) {
    logger().info("Model {} was deleted while it loaded; not installed", model_id);
    return fail(info->name, format_error("Model not available: {}", model_id));
  }
  emit({"loading_completed", model_id, info->name, std::nullopt});
  logger().debug("Successfully loaded transcription model: {} (took {}ms)", model_id,
                 elapsed_ms(start));
  return {};
}

// Changes the slot, its generation, the model id and the status under one hold of engine_mutex_,
// so no unload can slip in between. Returns false, leaving the slot as it was, when discard_model
// marked this load.
bool TranscriptionManager::install(LoadedEngine engine, const std::string& model_id) {
  std::optional<LoadedEngine> discarded;
  std::lock_guard lock(engine_mutex_);
  if (load_discarded_) {
    // Released after the lock (declared before it).
    discarded = std::move(engine);
    return false;
  }
  // The previous engine is released here, so the slot never holds two.
  engine_.reset();
  engine_ = std::move(engine);
  // Tells a running transcription that its engine is outdated. If it took the engine at generation
  // 4 and this makes it 5, its give_back finds 4 != 5 and drops the old engine.
  ++slot_generation_;
  {
    std::lock_guard id_lock(current_model_mutex_);
    current_model_id_ = model_id;
  }
  publish_locked();
  return true;
}

// The caller holds engine_mutex_. The copy has a mutex of its own, so load_status need not wait
// while an engine is freed under engine_mutex_. During a local transcription the slot is empty but
// the id remains, so the status reads not loaded with a current model.
void TranscriptionManager::publish_locked() {
  LoadStatus status{engine_.has_value(), std::nullopt};
  {
    std::lock_guard id_lock(current_model_mutex_);
    status.current_model = current_model_id_;
  }
  std::lock_guard lock(status_mutex_);
  status_ = std::move(status);
}

LoadStatus TranscriptionManager::load_status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

// Starts loading the selected model on a thread of its own and returns without waiting.
// loading_mutex_ is held from the checks to the thread's start, so two calls cannot both start a
// load.
void TranscriptionManager::initiate_model_load() {
  std::lock_guard lock(loading_mutex_);
  // Any load under way (a model chosen in the settings, too) is the one to wait for.
  if (is_loading_ || loads_running_ > 0) return;
  {
    std::lock_guard engine_lock(engine_mutex_);
    // A transcription that holds the engine gives it back; loading a second copy is not wanted.
    if (engine_ || engine_in_use_) return;
  }
  // Set before the thread exists, so a transcription that arrives right after this call already
  // waits for the load.
  is_loading_ = true;
  try {
    // The thread owns a handle, which keeps the manager alive until the load has ended.
    std::thread([self = shared_from_this()] {
      pthread_setname_np(pthread_self(), "model-load");
      try {
        auto selected = self->settings().selected_model;
        if (auto r = self->load_model(selected); !r) {
          logger().error("Failed to load model: {}", r.error().text());
        }
      } catch (const std::exception& e) {
        logger().error("Failed to load model: {}", e.what());
      }
      {
        // Reached after a failure or a caught exception as well; with the flag left set,
        // wait_for_engine_or_load would not return.
        std::lock_guard done(self->loading_mutex_);
        self->is_loading_ = false;
        self->loading_condvar_.notify_all();
      }
    }).detach();
  } catch (const std::system_error& e) {
    // No waiter can have seen the flag, because loading_mutex_ was held throughout, so there is
    // nobody to notify.
    is_loading_ = false;
    logger().error("Failed to start the model-load thread: {}", e.what());
  }
}

// False while a local transcription has the engine out of the slot, which keeps the idle check and
// the immediate unload from acting during a run.
bool TranscriptionManager::is_model_loaded() {
  std::lock_guard lock(engine_mutex_);
  return engine_.has_value();
}

bool TranscriptionManager::is_loading() {
  std::lock_guard lock(loading_mutex_);
  return is_loading_ || loads_running_ > 0;
}

// Waits for the thread of initiate_model_load and for direct load_model calls, queued ones
// included.
void TranscriptionManager::wait_for_background_load() {
  std::unique_lock lock(loading_mutex_);
  loading_condvar_.wait(lock, [this] { return !is_loading_ && loads_running_ == 0; });
}

// Waits for as little as a transcription needs. A background load is waited for, since it started
// with no engine available; during a direct load an existing engine is enough. With no load
// running it returns even if the slot is empty, and transcribe_local reports that.
void TranscriptionManager::wait_for_engine_or_load() {
  std::unique_lock lock(loading_mutex_);
  loading_condvar_.wait(lock, [this] {
    if (is_loading_) return false;
    if (loads_running_ == 0) return true;
    // A model chosen meanwhile: the engine there is used until the new one replaces it.
    std::lock_guard engine_lock(engine_mutex_);
    // An engine in use counts as present: transcribe_local waits for it to come back.
    return engine_.has_value() || engine_in_use_;
  });
}

std::optional<std::string> TranscriptionManager::get_current_model_id() {
  std::lock_guard lock(current_model_mutex_);
  return current_model_id_;
}

// ---- unloading ----

void TranscriptionManager::release_slot_locked() {
  // The caller holds engine_mutex_ and keeps it until the engine is freed, so a following install
  // waits for that.
  std::optional<LoadedEngine> released = std::move(engine_);
  // Moving from an optional leaves it engaged, so without the reset the slot would still count as
  // loaded.
  engine_.reset();
  // An engine a transcription holds now is not put back.
  ++slot_generation_;
  {
    std::lock_guard id_lock(current_model_mutex_);
    current_model_id_.reset();
  }
  // The status says unloaded before the engine's (possibly long) release.
  publish_locked();
  // A cloud marker has no engine behind it, hence the second test.
  if (released && released->engine) released->engine->unload_model();
}

// If a transcription holds the engine, the slot is already empty and this raises the generation;
// the engine is then freed when the run gives it back.
void TranscriptionManager::unload_model() {
  const auto start = Clock::now();
  logger().debug("Starting to unload model");
  {
    std::lock_guard lock(engine_mutex_);
    release_slot_locked();
  }
  emit({"unloaded", std::nullopt, std::nullopt, std::nullopt});
  logger().debug("Model unloaded manually (took {}ms)", elapsed_ms(start));
}

// Made for callers that must not wait: it tries engine_mutex_ instead of blocking on it and leaves
// the freeing of the engine to another thread.
void TranscriptionManager::unload_model_in_background() {
  const auto start = Clock::now();
  std::unique_lock lock(engine_mutex_, std::try_to_lock);
  if (!lock) {
    // The slot is busy (another release, most likely): the whole unload goes elsewhere.
    try {
      std::thread([self = shared_from_this()] { self->unload_model(); }).detach();
    } catch (const std::system_error& e) {
      logger().warn("Failed to start the unload thread: {}; unloading here", e.what());
      // Falls back to a blocking unload. The try-lock failed, so this thread does not hold
      // engine_mutex_ and unload_model can take it.
      unload_model();
    }
    return;
  }
  // The slot is emptied here; the engine's release (seconds for a large one) goes elsewhere.
  logger().debug("Starting to unload model");
  // Shared rather than moved into the thread: the engine is move-only while the lambda gets
  // copied, and if the thread cannot start, the engine must still be here for the fallback.
  auto released = std::make_shared<std::optional<LoadedEngine>>(std::move(engine_));
  engine_.reset();
  ++slot_generation_;
  {
    std::lock_guard id_lock(current_model_mutex_);
    current_model_id_.reset();
  }
  publish_locked();
  lock.unlock();
  emit({"unloaded", std::nullopt, std::nullopt, std::nullopt});
  logger().debug("Model unloaded manually (took {}ms)", elapsed_ms(start));
  // An empty slot or a cloud marker leaves nothing to free.
  if (!*released || !(*released)->engine) return;
  auto release = [released] {
    (*released)->engine->unload_model();
    released->reset();
  };
  try {
    // Captures the engine and not the manager, so the thread may outlast the manager.
    std::thread(release).detach();
  } catch (const std::system_error& e) {
    logger().warn("Failed to start the release thread: {}; releasing here", e.what());
    release();
  }
}

// Called when a model's files go away. The model can be loading, current, or both, so the two
// cases are tested separately. The id stays current while a transcription holds the engine, so
// that engine is caught too and is dropped on its return.
void TranscriptionManager::discard_model(const std::string& model_id) {
  bool current = false;
  {
    std::lock_guard lock(engine_mutex_);
    if (loading_model_id_ == model_id) load_discarded_ = true;
    {
      std::lock_guard id_lock(current_model_mutex_);
      current = current_model_id_ == model_id;
    }
    if (current) release_slot_locked();
  }
  // A load that was merely marked gets its event from load_one, as loading_failed.
  if (!current) return;
  emit({"unloaded", std::nullopt, std::nullopt, std::nullopt});
  logger().debug("Model {} unloaded: its files are deleted", model_id);
}

// Acts on the Immediately setting alone; timed settings are left to check_idle. A cloud marker
// counts as loaded and is removed as well.
void TranscriptionManager::maybe_unload_immediately(std::string_view reason) {
  if (settings().model_unload_timeout != ModelUnloadTimeout::Immediately) return;
  if (!is_model_loaded()) return;
  logger().info("Immediately unloading model after {}", reason);
  // A cancel from the tray or a page comes on the main thread, which must not wait for an
  // engine of several GB to be freed; a dictation's own thread frees it before the next load.
  if (desktop::on_main_thread()) {
    unload_model_in_background();
  } else {
    unload_model();
  }
}

// Gives 0 when the last activity lies ahead of now, as after the clock was set back. With now 1000
// and last 1500 the unsigned difference would wrap to a huge number and unload the model at once.
std::uint64_t TranscriptionManager::idle_ms() const {
  const auto now = deps_.now_ms();
  const auto last = last_activity_.load();
  return now > last ? now - last : 0;
}

void TranscriptionManager::check_idle() {
  auto limit = idle_limit_ms(settings().model_unload_timeout);
  if (!limit) return;
  // The limit itself is still allowed: with Min2 the model stays at 120000 ms and goes at 120001.
  if (idle_ms() <= *limit || !is_model_loaded()) return;
  const auto start = Clock::now();
  logger().debug("Starting to unload model due to inactivity");
  unload_model();
  emit({"unloaded", std::nullopt, std::nullopt, std::nullopt});
  logger().debug("Model unloaded due to inactivity (took {}ms)", elapsed_ms(start));
}

void TranscriptionManager::watcher_loop() {
  std::unique_lock lock(watcher_mutex_);
  while (!shutdown_signal_) {
    // Returns the predicate's value: true on shutdown, false when the period has passed and a
    // check is due.
    if (watcher_wake_.wait_for(lock, deps_.watcher_period, [this] { return shutdown_signal_; })) {
      break;
    }
    // The check runs unlocked, so shutdown can set its flag while a large engine is being freed.
    lock.unlock();
    try {
      check_idle();
    } catch (const std::exception& e) {
      // An exception that left the thread's function would end the whole program, so a failed
      // check is logged and the next period tries again.
      logger().warn("Idle check failed: {}", e.what());
    }
    lock.lock();
  }
  logger().debug("Idle watcher thread shutting down gracefully");
}

// Restarts the idle count without a transcription.
void TranscriptionManager::touch_activity() {
  last_activity_ = now_ms();
}

// ---- transcription ----

std::expected<std::string, AppError> TranscriptionManager::transcribe(std::vector<float> samples) {
  last_activity_ = now_ms();
  const auto start = Clock::now();
  logger().debug("Audio vector length: {}", samples.size());
  // Empty audio is a success with empty text, returned without waiting for a load or needing a
  // model.
  if (samples.empty()) {
    logger().debug("Empty audio vector");
    maybe_unload_immediately("empty audio");
    return std::string();
  }
  wait_for_engine_or_load();
  // One copy of the settings serves the whole run, so a change midway cannot mix old and new
  // values in its parameters and text steps.
  return transcribe_local(std::move(samples), settings(), start);
}

// Takes the engine out of the slot, runs it without engine_mutex_, and puts it back. Status
// queries, loads and unloads therefore go on during a long run, and the generation number settles
// whose engine remains.
std::expected<std::string, AppError> TranscriptionManager::transcribe_local(
    std::vector<float> samples, const settings::AppSettings& s, Clock::time_point start) {
  LoadedEngine taken;
  std::uint64_t generation = 0;
  {
    std::unique_lock lock(engine_mutex_);
    // Two transcriptions never share an engine: wait until the other one gives it back.
    engine_returned_.wait(lock, [this] { return !engine_in_use_; });
    // Tested after the wait, because the slot may have been emptied while the other run held the
    // engine.
    if (!engine_) {
      return std::unexpected(error_from_message("Model is not loaded for transcription."));
    }
    if (engine_->kind == EngineType::GeminiApi) {
      // The cloud marker stays in its slot during the call.
      lock.unlock();
      // The lock is already released: transcribe_cloud can end in an unload, which takes
      // engine_mutex_ itself.
      return transcribe_cloud(std::move(samples), s, start);
    }
    taken = std::move(*engine_);
    engine_.reset();
    engine_in_use_ = true;
    // Remembered so that give_back can tell whether a load or an unload touched the slot during
    // the run.
    generation = slot_generation_;
    publish_locked();
  }

  // Puts the engine back unless the slot was changed meanwhile (a newer load or an unload wins).
  auto give_back = [&] {
    // Declared outside the locked block, so an outdated engine is destroyed after engine_mutex_ is
    // released and the next transcription has been notified.
    std::optional<LoadedEngine> dropped;
    {
      std::lock_guard lock(engine_mutex_);
      if (generation == slot_generation_ && !engine_) {
        engine_ = std::move(taken);
        publish_locked();
      } else {
        dropped = std::move(taken);
      }
      // Cleared whether the engine was kept or dropped; otherwise the next transcription would
      // wait forever.
      engine_in_use_ = false;
    }
    engine_returned_.notify_all();
  };

  const auto params = run_params(s.selected_language, s.translate_to_english);
  if (taken.kind == EngineType::Whisper) {
    logger().info("Whisper params: language={}, translate={}", debug_form(params.whisper.language),
                  params.whisper.translate);
  }
  std::expected<sonvek::TranscriptionResult, std::string> result;
  try {
    result = taken.engine->transcribe_samples(samples, params);
  } catch (...) {
    // The engine goes back before the exception travels on, so a failed run does not block later
    // ones.
    give_back();
    throw;
  }
  // Copied first, because give_back moves from taken.
  const EngineType kind = taken.kind;
  // Given back before the text is processed, so a waiting transcription can start sooner.
  give_back();
  if (!result) return std::unexpected(run_failure(kind, result.error()));

  std::string text = std::move(result->text);
  std::string filtered = audio_toolkit::text::filter_hallucinations(text);
  // Tells text removed by the filter from a result that was empty already; the latter goes on and
  // is logged as empty.
  if (filtered.empty() && !text.empty()) {
    logger().info("Transcription filtered as hallucination ({} bytes)", text.size());
    maybe_unload_immediately("hallucination filtered");
    return std::string();
  }
  std::string final_text = finish(std::move(filtered), s);
  logger().info("Transcription completed in {}ms{}", elapsed_ms(start),
                s.translate_to_english ? " (translated)" : "");
  if (!final_text.empty()) {
    logger().debug("Transcription result: {} chars", final_text.size());
  } else {
    logger().info("Transcription result is empty");
  }
  // Has to follow give_back: with the engine still out, is_model_loaded would be false and nothing
  // would be unloaded.
  maybe_unload_immediately("transcription");
  return final_text;
}

// Takes nothing out of the slot and leaves engine_in_use_ alone, so cloud calls do not wait for
// each other here. An unload during the call does not disturb it.
std::expected<std::string, AppError> TranscriptionManager::transcribe_cloud(
    std::vector<float> samples, const settings::AppSettings& s, Clock::time_point start) {
  // Read again for each call, since the key may have changed or been removed after the model was
  // loaded.
  auto key = deps_.gemini_api_key ? deps_.gemini_api_key() : std::nullopt;
  if (!key || key->empty()) {
    return std::unexpected(error_from_message("Gemini API key not configured"));
  }
  // The model name comes from the settings copy, not from the id of the loaded entry.
  auto text = deps_.gemini_transcribe(*key, s.gemini_model, samples);
  if (!text) return std::unexpected(std::move(text.error()));
  std::string filtered = audio_toolkit::text::filter_hallucinations(*text);
  if (filtered.empty() && !text->empty()) {
    logger().info("Gemini transcription filtered as hallucination");
    maybe_unload_immediately("gemini transcription");
    return std::string();
  }
  std::string final_text = finish(std::move(filtered), s);
  logger().info("Gemini transcription completed in {}ms", elapsed_ms(start));
  maybe_unload_immediately("gemini transcription");
  return final_text;
}

// The last text steps, shared by local and cloud runs. Custom words are corrected first, so the
// filler removal sees the corrected text; an empty word list skips the correction.
std::string TranscriptionManager::finish(std::string text, const settings::AppSettings& s) {
  if (!s.custom_words.empty()) {
    text =
        audio_toolkit::text::apply_custom_words(text, s.custom_words, s.word_correction_threshold);
  }
  return audio_toolkit::text::remove_filler_words(text);
}

}  // namespace velmo_app_lib::managers::transcription
