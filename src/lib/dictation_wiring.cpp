/*
 * Binds the dictation's abstract services to the managers registered in the application's state. A
 * shortcut's input reaches the coordinator, which fetches an action by id from the registered
 * Dictation; the action then works through the service views defined here. Most views hold just
 * the App reference and look up their manager at each call, so they can exist before the manager
 * does and then answer with a quiet default or an error text. The App must outlive the
 * coordinator, the callbacks and the threads that hold this reference.
 */
#include "lib/dictation_wiring.h"

#include <malloc.h>

#include <pthread.h>
#include <ctime>
#include <mutex>
#include <thread>

#include "actions/actions.h"
#include "actions/paste.h"
#include "audio_feedback/audio_feedback.h"
#include "clipboard/clipboard.h"
#include "clipboard/external_program.h"
#include "desktop/app/app.h"
#include "desktop/clipboard/clipboard.h"
#include "desktop/core/main_loop.h"
#include "desktop/log/log.h"
#include "lib/application_context.h"
#include "lib/core_wiring.h"
#include "lib/lanes.h"
#include "lib/settings_wiring.h"
#include "lib/shared_state.h"
#include "llm_client/llm_client.h"
#include "managers/audio/audio_recording_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "managers/translation/translation_manager.h"
#include "signal_handle/signal_handle.h"
#include "transcription_coordinator/transcription_coordinator.h"
#include "utils/cancel_operation.h"

namespace velmo_app_lib {
namespace {

using transcription_coordinator::TranscriptionCoordinator;
namespace audio = managers::audio;

constinit desktop::log::Target logger{"velmo_app_lib"};

// Gives null while no T is registered, so callers have to allow for that. The returned pointer
// shares ownership and keeps the object alive for the length of the call made on it.
template <class T>
std::shared_ptr<T> lookup(desktop::App& app) {
  return app.state().try_get<T>();
}

// Yields the default settings until SettingsServices is registered, so a caller need not handle a
// missing store. Only the settings_with_keys service passes true; other readers get the settings
// without secrets.
settings::AppSettings settings_of(desktop::App& app, bool with_keys) {
  auto s = lookup<SettingsServices>(app);
  if (!s) return settings::default_settings();
  return with_keys ? s->access().get_settings() : s->access().get_settings_without_secrets();
}

// Views of the managers, looked up at every use: they are registered by core initialisation,
// after the coordinator has started.
class RecorderView final : public actions::Recorder {
 public:
  explicit RecorderView(desktop::App& app) : app_(app) {}
  // A missing manager looks the same as a refused start: the caller gets false and must not assume
  // that a recording runs.
  bool try_start_recording(const std::string& b) override {
    auto m = lookup<audio::AudioRecordingManager>(app_);
    return m && m->try_start_recording(b);
  }
  // Empty means that there are no samples to work on, whether the manager is missing or gave none
  // for this binding.
  std::optional<std::vector<float>> stop_recording(const std::string& b) override {
    auto m = lookup<audio::AudioRecordingManager>(app_);
    return m ? m->stop_recording(b) : std::nullopt;
  }
  void cancel_recording() override {
    if (auto m = lookup<audio::AudioRecordingManager>(app_)) m->cancel_recording();
  }
  bool is_recording() override {
    auto m = lookup<audio::AudioRecordingManager>(app_);
    return m && m->is_recording();
  }
  void apply_mute() override {
    if (auto m = lookup<audio::AudioRecordingManager>(app_)) m->apply_mute();
  }
  void remove_mute() override {
    if (auto m = lookup<audio::AudioRecordingManager>(app_)) m->remove_mute();
  }

 private:
  desktop::App& app_;
};

class TranscriberView final : public actions::Transcriber {
 public:
  explicit TranscriberView(desktop::App& app) : app_(app) {}
  void initiate_model_load() override {
    if (auto m = manager()) m->initiate_model_load();
  }
  // Turns the manager's typed error into plain text, the form the pipeline expects. A missing
  // manager is reported through the same channel, so the caller has a single failure path.
  std::expected<std::string, std::string> transcribe(std::vector<float> samples) override {
    auto m = manager();
    if (!m) return std::unexpected(std::string("Model is not loaded for transcription."));
    auto r = m->transcribe(std::move(samples));
    if (!r) return std::unexpected(r.error().text());
    // The two expected types differ in their error, so r can't be returned as it is; the text is
    // moved out of it into a new one.
    return std::move(*r);
  }
  void maybe_unload_immediately(std::string_view reason) override {
    if (auto m = manager()) m->maybe_unload_immediately(reason);
  }

 private:
  std::shared_ptr<managers::transcription::TranscriptionManager> manager() {
    return lookup<managers::transcription::TranscriptionManager>(app_);
  }
  desktop::App& app_;
};

// Sounds go through the audio command context, so both calls are silent until core initialisation
// has registered CoreCommandContexts.
class FeedbackView final : public actions::Feedback {
 public:
  explicit FeedbackView(desktop::App& app) : app_(app) {}
  void play_start_feedback() override {
    if (auto c = lookup<CoreCommandContexts>(app_))
      audio_feedback::play_start_feedback(c->audio.feedback);
  }
  void play_stop_feedback() override {
    if (auto c = lookup<CoreCommandContexts>(app_))
      audio_feedback::play_stop_feedback(c->audio.feedback);
  }

 private:
  desktop::App& app_;
};

class ShortcutsView final : public actions::DictationShortcuts {
 public:
  explicit ShortcutsView(desktop::App& app) : app_(app) {}
  void register_cancel_shortcut() override {
    if (auto s = lookup<SettingsServices>(app_)) s->shortcuts().register_cancel_shortcut();
  }
  void unregister_cancel_shortcut() override {
    if (auto s = lookup<SettingsServices>(app_)) s->shortcuts().unregister_cancel_shortcut();
  }
  void register_action_shortcut(const settings::ShortcutBinding& b) override {
    if (auto s = lookup<SettingsServices>(app_)) {
      // Just the id and the current key binding are handed on; the rest of the settings entry
      // plays no part in the registration.
      s->shortcuts().register_action_shortcut({b.id, b.current_binding});
    }
  }
  void unregister_action_shortcut(const settings::ShortcutBinding& b) override {
    if (auto s = lookup<SettingsServices>(app_)) {
      s->shortcuts().unregister_action_shortcut({b.id, b.current_binding});
    }
  }

 private:
  desktop::App& app_;
};

// Unlike the views above, this one holds its manager directly and calls it without a test, so it
// must be built with a non-null pointer. The translator service in Dictation::build checks that
// first.
class TranslatorView final : public actions::Translator {
 public:
  explicit TranslatorView(std::shared_ptr<managers::translation::TranslationManager> m)
      : m_(std::move(m)) {}
  bool is_loaded() override { return m_->is_loaded(); }
  std::expected<std::string, std::string> translate(std::string_view text) override {
    auto r = m_->translate(text);
    if (!r) return std::unexpected(r.error().text());
    return std::move(*r);
  }

 private:
  std::shared_ptr<managers::translation::TranslationManager> m_;
};

// Keeps no state: the provider, key and model come in with each call, so changed settings apply to
// the next request without rebuilding anything.
class LanguageModelClient final : public actions::LanguageModel {
 public:
  std::expected<std::optional<std::string>, std::string> send_chat_completion(
      const settings::PostProcessProvider& p, std::string_view api_key, std::string_view model,
      std::string_view user, const std::optional<std::string>& system,
      const std::optional<nlohmann::ordered_json>& schema) override {
    return llm_client::send_chat_completion({p.id, p.label, p.base_url}, api_key, model, user,
                                            system, schema);
  }
};

// The tray and overlay module's view when it has registered one, else events to the overlay
// window only.
std::shared_ptr<actions::TrayOverlay> tray_overlay_of(desktop::App& app) {
  // Asked anew each time, so a view registered later takes over from the fallback for callers that
  // come after it.
  if (auto t = lookup<actions::TrayOverlay>(app)) return t;
  // Created once, on the first call that finds no registered view, and shared from then on. It
  // keeps the App reference of that first call.
  static auto fallback = std::make_shared<actions::EventOnlyTrayOverlay>(
      [&app](std::string_view event, const nlohmann::json& payload) {
        app.emit_to(kOverlayWindow, std::string(event), payload);
      });
  return fallback;
}

// The dictation's services, built once on first use.
class Dictation {
 public:
  explicit Dictation(desktop::App& app) : app_(app) {}

  // Threads that arrive together on first use wait until one of them has finished build(). The
  // pointer is not written again after that, so it can be read without a lock.
  std::shared_ptr<const actions::DictationServices> services() {
    std::call_once(built_, [this] { build(); });
    return services_;
  }
  // Calls services() for its side effect, since actions_ is empty until build() has run. An
  // unknown id gives null.
  std::shared_ptr<transcription_coordinator::ShortcutAction> action(const std::string& id) {
    services();
    auto it = actions_.find(id);
    return it == actions_.end() ? nullptr : it->second;
  }

 private:
  // Runs inside call_once, so it must not call services() or action() itself: that would wait on
  // the build in progress.
  void build() {
    desktop::App& app = app_;
    auto paste = std::make_shared<actions::PasteServices>();
    paste->settings = [&app] { return settings_of(app, false); };
    paste->input_simulator = [&app] { return lookup<actions::InputSimulatorState>(app); };
    paste->selections = clipboard::desktop_selections();
    paste->timer = desktop::post_to_main_after;
    paste->now = [] { return std::chrono::steady_clock::now(); };
    // Keeps slow clipboard work off the main loop: work runs on its own thread and its outcome is
    // posted back, so then runs on the main thread. The thread is detached, hence the closure owns
    // all it needs.
    paste->run_blocking = [](std::function<clipboard::Outcome()> work, clipboard::Done then) {
      std::thread([work = std::move(work), then = std::move(then)]() mutable {
        pthread_setname_np(pthread_self(), "paste");
        auto outcome = work();
        desktop::post_to_main(
            [then = std::move(then), outcome = std::move(outcome)] { then(outcome); });
      }).detach();
    };
    paste->typing_environment = clipboard::current_typing_environment;
    paste->tray_overlay = [&app] { return tray_overlay_of(app); };

    auto s = std::make_shared<actions::DictationServices>();
    s->settings = [&app] { return settings_of(app, false); };
    s->settings_with_keys = [&app] { return settings_of(app, true); };
    s->recorder = std::make_shared<RecorderView>(app);
    s->transcriber = std::make_shared<TranscriberView>(app);
    s->feedback = std::make_shared<FeedbackView>(app);
    s->shortcuts = std::make_shared<ShortcutsView>(app);
    s->tray_overlay = [&app] { return tray_overlay_of(app); };
    // Null tells the pipeline that there is no translation manager. A view is made for each
    // request and shares ownership of the manager.
    s->translator = [&app]() -> std::shared_ptr<actions::Translator> {
      auto m = lookup<managers::translation::TranslationManager>(app);
      return m ? std::make_shared<TranslatorView>(m) : nullptr;
    };
    s->language_model = std::make_shared<LanguageModelClient>();
    // This pointer and the next are fetched once, at build time, not at each use as in the
    // callbacks around them. Both states must be registered before the first call to services() or
    // action(), or the null found here stays for good.
    s->active_action = lookup<ActiveActionState>(app);
    s->last_transcript = lookup<LastTranscript>(app);
    // Hands out a copy of the registered coordinator, or nothing while start_dictation has not
    // registered it yet.
    s->coordinator = [&app]() -> std::optional<TranscriptionCoordinator> {
      auto c = lookup<TranscriptionCoordinator>(app);
      return c ? std::optional(*c) : std::nullopt;
    };
    // A dictation's buffers end up in several of the allocator's per-thread arenas, which keep
    // their free pages; they go back to the system once the dictation is done.
    s->spawn_task = [&app](std::function<void()> t) {
      // The trim follows t() in the same task, so it sees the memory that t has already freed. Its
      // argument 0 asks for no extra padding to be kept at the top of the heap.
      app.runtime().spawn(kDictationPipelineWork, [t = std::move(t)] {
        t();
        malloc_trim(0);
      });
    };
    s->spawn_thread = [](std::function<void()> t) {
      std::thread([t = std::move(t)] {
        // Linux allows 15 characters for a thread name, besides the terminator, and refuses longer
        // ones. This name uses exactly 15, so a longer one would not be set.
        pthread_setname_np(pthread_self(), "dictation-sound");
        t();
      }).detach();
    };
    s->sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    s->now = [] { return std::chrono::steady_clock::now(); };
    // Returning true says that the paste has been queued, not that it worked; the finished
    // callback is passed along for the end of it. The closure is mutable because it moves text and
    // finished out, so it can run just once.
    s->post_paste = [paste](std::string text, std::chrono::steady_clock::time_point posted,
                            std::function<void()> finished) {
      desktop::post_to_main(
          [paste, text = std::move(text), posted, finished = std::move(finished)]() mutable {
            actions::paste_on_main_thread(paste, std::move(text), posted, std::move(finished));
          });
      return true;
    };
    s->package_name = app.context().package.name;
    services_ = s;
    // The actions are built on the same services object that services() returns, so a cancel and a
    // running action share one recorder view and one active-action state.
    actions_ = actions::build_action_map(s);
  }

  desktop::App& app_;
  // Guards services_ and actions_ together; neither may be read before it has been passed.
  std::once_flag built_;
  std::shared_ptr<const actions::DictationServices> services_;
  actions::ActionMap actions_;
};

std::shared_ptr<Dictation> dictation_of(desktop::App& app) {
  return lookup<Dictation>(app);
}

// Adapts the coordinator to the interface of the shortcut handler. It holds its own copy, so it
// stays usable apart from the registered object it was made from.
class CoordinatorInput final : public shortcut::CoordinatorInput {
 public:
  explicit CoordinatorInput(TranscriptionCoordinator c) : c_(std::move(c)) {}
  void send_input(const std::string& b, const std::string& s, bool pressed, bool ptt) override {
    c_.send_input(b, s, pressed, ptt);
  }
  void select_action(std::uint8_t key) override { c_.select_action(key); }

 private:
  TranscriptionCoordinator c_;
};

// Shares ownership of the action, so the handler can keep it between start and stop. The action
// must not be null; connect_dictation tests it before building one.
class ActionRef final : public shortcut::ShortcutActionRef {
 public:
  explicit ActionRef(std::shared_ptr<transcription_coordinator::ShortcutAction> a)
      : a_(std::move(a)) {}
  void start(const std::string& b, const std::string& s) override { a_->start(b, s); }
  void stop(const std::string& b, const std::string& s) override { a_->stop(b, s); }

 private:
  std::shared_ptr<transcription_coordinator::ShortcutAction> a_;
};

class SecondLaunch final : public signal_handle::CoordinatorPort {
 public:
  SecondLaunch(desktop::App& app, TranscriptionCoordinator c) : app_(app), c_(std::move(c)) {}
  void send_input(const std::string& b, const std::string& s, bool pressed, bool ptt) override {
    c_.send_input(b, s, pressed, ptt);
  }
  // Bypasses the coordinator copy and acts on the services directly. If nothing has used the
  // dictation yet, this call builds them.
  void cancel_current_operation() override {
    if (auto d = dictation_of(app_)) utils::cancel_current_operation(*d->services());
  }

 private:
  desktop::App& app_;
  TranscriptionCoordinator c_;
};

}  // namespace

// The Dictation is registered before the coordinator starts, because the coordinator may ask for
// actions as soon as it runs. Its services are not built here: that waits for the first action or
// cancel, which leaves time for the managers and states to be registered.
void start_dictation(desktop::App& app) {
  auto dictation = std::make_shared<Dictation>(app);
  app.state().manage<Dictation>(dictation);
  transcription_coordinator::CoordinatorEnvironment env;
  // Captures the shared pointer rather than looking it up, so the coordinator's environment keeps
  // the Dictation alive.
  env.action = [dictation](const std::string& id) { return dictation->action(id); };
  // Empty means that no recorder is registered yet, which the coordinator can tell apart from a
  // recorder that is idle.
  env.is_recording = [&app]() -> std::optional<bool> {
    auto m = lookup<audio::AudioRecordingManager>(app);
    return m ? std::optional(m->is_recording()) : std::nullopt;
  };
  env.active_action = [&app] { return lookup<ActiveActionState>(app); };
  env.post_process_actions = [&app] { return settings_of(app, false).post_process_actions; };
  env.emit_to_overlay = [&app](std::string_view event, const nlohmann::json& payload) {
    tray_overlay_of(app)->emit_to_overlay(event, payload);
  };
  env.now = [] { return std::chrono::steady_clock::now(); };
  auto coordinator = transcription_coordinator::start_coordinator(std::move(env));
  app.state().manage(std::make_shared<TranscriptionCoordinator>(coordinator));
  // Registered under the interface type, since the state is looked up by type and the second
  // launch asks for CoordinatorPort.
  app.state().manage<signal_handle::CoordinatorPort>(
      std::make_shared<SecondLaunch>(app, coordinator));
}

// May run before start_dictation, because each callback does its lookup when it is called. Until
// then they answer null, false and null.
void connect_dictation(shortcut::HandlerContext& context, desktop::App& app) {
  context.coordinator = [&app]() -> std::shared_ptr<shortcut::CoordinatorInput> {
    auto c = lookup<TranscriptionCoordinator>(app);
    return c ? std::make_shared<CoordinatorInput>(*c) : nullptr;
  };
  // Here a missing recorder counts as not recording, while the coordinator's own callback keeps
  // the two cases apart.
  context.is_recording = [&app] {
    auto m = lookup<audio::AudioRecordingManager>(app);
    return m && m->is_recording();
  };
  context.action = [&app](const std::string& id) -> std::shared_ptr<shortcut::ShortcutActionRef> {
    auto d = dictation_of(app);
    auto a = d ? d->action(id) : nullptr;
    return a ? std::make_shared<ActionRef>(a) : nullptr;
  };
}

// Succeeds with a null result even if there is nothing to cancel, be it for lack of an application
// or of a registered dictation.
CommandResult cancel_operation(CommandCall& call) {
  if (call.app() == nullptr) return nullptr;
  if (auto d = dictation_of(*call.app())) utils::cancel_current_operation(*d->services());
  return nullptr;
}

// Can be called repeatedly: once the state is registered, later calls succeed without making a
// second simulator. Until the first success, the paste services find no simulator state.
CommandResult initialize_input_simulator(CommandCall& call) {
  auto& registry = call.state_registry();
  if (registry.contains<actions::InputSimulatorState>()) {
    logger().debug("Input simulator already initialized");
    return nullptr;
  }
  auto handle = desktop::clipboard::x11_handle();
  auto simulator = platform::make_x11_input_simulator({handle.display});
  // Leaves before anything is registered, so a later call can try again.
  if (!simulator) {
    return std::unexpected("Failed to initialize input simulator: " + simulator.error());
  }
  auto state = std::make_shared<actions::InputSimulatorState>();
  state->simulator = *simulator;
  registry.manage<actions::InputSimulatorState>(state);
  return nullptr;
}

// The environment is read at each call, so the answer is not a cached one.
CommandResult get_available_typing_tools(CommandCall&) {
  return clipboard::available_typing_tools(clipboard::current_typing_environment());
}

}  // namespace velmo_app_lib
