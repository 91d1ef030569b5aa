/*
 * Supplies the real steps for initialize_core: it builds the managers on the application, the
 * settings access and the platform's audio, folders and HTTP client, then registers them with the
 * contexts the commands work on. Settings reach the managers through small adapters and callbacks
 * that go back to one shared SettingsAccess, so a value is looked up when it is needed rather than
 * copied at start-up. The step object lives only for the duration of the start, while managers,
 * listeners and detached threads go on; their callbacks therefore hold shared pointers, copies or
 * the application reference, never the step object itself. Building the recording manager also
 * prepares the audio objects that registration uses later, so that order must hold.
 */
#include "lib/core_wiring.h"

#include <pthread.h>

#include <chrono>
#include <thread>

#include "desktop/app/app.h"
#include "desktop/autostart/autostart.h"
#include "desktop/log/log.h"
#include "hardware/hardware.h"
#include "lib/application_context.h"
#include "lib/core.h"
#include "lib/install_tree.h"
#include "lib/parakeet_upgrade.h"
#include "lib/settings_wiring.h"
#include "managers/translation/translation_http_adapter.h"
#include "overlay/overlay.h"
#include "platform/audio_device_list.h"
#include "platform/known_folders.h"
#include "utils/http_client_curl.h"

namespace velmo_app_lib {
namespace {

namespace audio = managers::audio;
namespace history = managers::history;
namespace model = managers::model;
namespace transcription = managers::transcription;
namespace translation = managers::translation;
using settings::AppSettings;
using settings::SettingsAccess;

constinit desktop::log::Target logger{"velmo_app_lib"};

// The audio fields, named alike in the settings record and the audio code's view of it.
template <class To, class From>
void copy_audio_fields(To& to, const From& from) {
  // Serves both directions, settings to audio view and back, so a field added here is read and
  // written alike. The sound theme is left out because the two records use different enum types,
  // which plain assignment would not convert.
  to.always_on_microphone = from.always_on_microphone;
  to.selected_microphone = from.selected_microphone;
  to.selected_output_device = from.selected_output_device;
  to.clamshell_microphone = from.clamshell_microphone;
  to.mute_while_recording = from.mute_while_recording;
  to.audio_feedback = from.audio_feedback;
  to.audio_feedback_volume = from.audio_feedback_volume;
}

// The audio fields of the settings record.
class AudioSettingsAdapter final : public audio::AudioSettingsStore {
 public:
  explicit AudioSettingsAdapter(std::shared_ptr<SettingsAccess> access)
      : access_(std::move(access)) {}
  // Builds a fresh audio view on each call, so a caller sees the settings as they are now and
  // changing the returned copy saves nothing; changes go through update.
  audio::AudioSettings get() override { return from(access_->get_settings_without_secrets()); }
  void update(const std::function<void(audio::AudioSettings&)>& change) override {
    // The view is taken from the record that update passes in, changed, and written back to that
    // same record. Starting from an earlier get() instead could overwrite audio fields that were
    // changed in between. Settings outside the audio view stay as they are.
    access_->update([&](AppSettings& s) {
      auto a = from(s);
      change(a);
      copy_audio_fields(s, a);
      // Converted by name rather than by number, so the two enums may order their values
      // differently. Every value other than Marimba becomes Bubble, here and in from(); a new
      // theme must be added in both places or it is saved as Bubble.
      s.sound_theme = a.sound_theme == audio::SoundTheme::Marimba ? settings::SoundTheme::Marimba
                                                                  : settings::SoundTheme::Bubble;
    });
  }

 private:
  static audio::AudioSettings from(const AppSettings& s) {
    audio::AudioSettings a;
    copy_audio_fields(a, s);
    a.sound_theme = s.sound_theme == settings::SoundTheme::Marimba ? audio::SoundTheme::Marimba
                                                                   : audio::SoundTheme::Bubble;
    return a;
  }
  std::shared_ptr<SettingsAccess> access_;
};

// The history's clean-up settings (the two enums share their variant order).
std::shared_ptr<history::HistorySettings> history_settings(std::shared_ptr<SettingsAccess> access) {
  // Each callback holds its own share of the settings access, so the returned object stays usable
  // after the step object that asked for it is gone.
  history::CallbackHistorySettings::Callbacks c;
  c.get_period = [access] {
    // The cast carries the number over unchanged, here and in set_period. Inserting or reordering
    // a value in only one of the enums would still compile but select a different retention
    // period.
    return static_cast<history::RecordingRetentionPeriod>(
        access->get_settings_without_secrets().recording_retention_period);
  };
  c.get_limit = [access] { return access->get_settings_without_secrets().history_limit; };
  c.set_period = [access](history::RecordingRetentionPeriod period) {
    access->update([&](AppSettings& s) {
      s.recording_retention_period = static_cast<settings::RecordingRetentionPeriod>(period);
    });
  };
  c.set_limit = [access](std::uint64_t limit) {
    access->update([&](AppSettings& s) { s.history_limit = limit; });
  };
  return std::make_shared<history::CallbackHistorySettings>(std::move(c));
}

// Re-transcription of a stored recording through the transcription manager.
class ReprocessAdapter final : public history::ReprocessTranscriber {
 public:
  explicit ReprocessAdapter(std::shared_ptr<transcription::TranscriptionManager> manager)
      : manager_(std::move(manager)) {}
  std::optional<std::string> get_current_model_id() override {
    return manager_->get_current_model_id();
  }
  std::expected<void, std::string> load_model(std::string_view model_id) override {
    // Only the error's text is passed on, because the history side expects a string error rather
    // than the transcription manager's own error type.
    if (auto r = manager_->load_model(std::string(model_id)); !r) {
      return std::unexpected(r.error().text());
    }
    return {};
  }
  std::expected<std::string, std::string> transcribe(std::vector<float> samples) override {
    auto r = manager_->transcribe(std::move(samples));
    if (!r) return std::unexpected(r.error().text());
    return std::move(*r);
  }

 private:
  std::shared_ptr<transcription::TranscriptionManager> manager_;
};

// Lives on the stack of initialize_program_core. A callback or thread made here can outlive it, so
// none may capture this; they capture the shared pointers by value and the application by
// reference, which means the application must outlive them all.
class ProgramCore final : public CoreSteps {
 public:
  ProgramCore(desktop::App& app, const StartupDelegate& startup)
      : app_(app),
        startup_(startup),
        services_(app.state().get<SettingsServices>()),
        access_(services_->access_ptr()) {}

  AppSettings read_settings() override { return access_->get_settings_without_secrets(); }

  // The settings argument is not used, since the manager reads through the adapter. The adapter,
  // host and resource resolver are kept as members because register_managers hands the same
  // objects to the audio commands; this step must run first or those members are still empty.
  Built<audio::AudioRecordingManager> build_recording_manager(const AppSettings&) override {
    audio_settings_ = std::make_shared<AudioSettingsAdapter>(access_);
    audio_host_ = platform::pulse_audio_host();
    resources_ = audio::folder_resource_resolver(resource_dir());
    audio::AudioRecordingDeps deps;
    deps.settings = audio_settings_;
    deps.host = audio_host_;
    deps.output_mute = platform::pulse_output_mute();
    // Copied, not moved: the member is needed again for the feedback sounds in register_managers.
    deps.resolve_resource = resources_;
    // One "mic-level" event per level report (the overlay's page listens to it).
    deps.level_callback = [&app = app_](std::vector<float> levels) {
      overlay::emit_mic_level(app, levels);
    };
    return audio::AudioRecordingManager::create(std::move(deps));
  }

  Built<model::ModelManager> build_model_manager() override {
    auto dir = platform::app_data_dir();
    model::ModelManagerContext c;
    // The folder's own error text is dropped at this point; what the caller gets is the text from
    // the failed creation.
    if (dir) c.app_data_dir = *dir;  // an empty folder fails the creation
    c.resource_dir = resource_dir();
    c.base_url = model::default_model_base_url();
    // Asked anew on each call, so the manager sees a selection made after it was built.
    c.selected_model = [a = access_] { return a->get_settings_without_secrets().selected_model; };
    c.set_selected_model = [a = access_](const std::string& id) {
      a->update([&](AppSettings& s) { s.selected_model = id; });
    };
    c.emit = [&app = app_](const std::string& event, const nlohmann::ordered_json& payload) {
      app.emit(event, payload);
    };
    c.http = []() -> utils::HttpClient& { return utils::default_http_client(); };
    auto m = model::ModelManager::create(std::move(c));
    if (!m) return std::unexpected(m.error().text());
    return std::move(*m);
  }

  Built<transcription::TranscriptionManager> build_transcription_manager(
      const std::shared_ptr<model::ModelManager>& models) override {
    transcription::TranscriptionDeps d;
    d.models = models;
    d.settings = [a = access_] { return a->get_settings_without_secrets(); };
    // The only read here that uses the full settings; the general callback above leaves the
    // secrets out, so the key has to be fetched separately.
    d.gemini_api_key = [a = access_] { return a->get_settings().gemini_api_key; };
    d.emit = [&app = app_](const std::string& event, const nlohmann::ordered_json& payload) {
      app.emit(event, payload);
    };
    auto m = transcription::TranscriptionManager::create(std::move(d));
    if (!m) return std::unexpected(m.error().text());
    return std::move(*m);
  }

  Built<history::HistoryManager> build_history_manager() override {
    history::HistoryServices services;
    services.settings = history_settings(access_);
    // The sink's interface allows an error, but this one reports success after every emit, so the
    // history manager never sees a failed event from it.
    services.events = std::make_shared<history::CallbackHistoryEventSink>(
        [&app = app_](std::string_view event,
                      const nlohmann::json& payload) -> std::expected<void, std::string> {
          app.emit(std::string(event), payload);
          return {};
        });
    auto m = history::HistoryManager::create_in_app_data_dir(std::move(services));
    if (!m) return std::unexpected(m.error().text());
    return std::move(*m);
  }

  std::expected<std::filesystem::path, std::string> app_data_dir() override {
    return platform::app_data_dir();
  }

  std::shared_ptr<translation::TranslationManager> build_translation_manager(
      const std::filesystem::path& models_dir) override {
    return std::make_shared<translation::TranslationManager>(
        models_dir, translation::make_translation_http_factory(utils::default_http_client()));
  }

  void register_managers(const CoreManagers& m) override {
    auto& state = app_.state();
    state.manage(m.audio);
    state.manage(m.models);
    state.manage(m.transcription);
    state.manage(m.history);
    state.manage(m.translation);

    // Bundles what the command bodies need. The managers in it are the same instances as those
    // registered above, so a command and any other user of the shared state work on one set of
    // objects.
    auto contexts = std::make_shared<CoreCommandContexts>();
    contexts->audio.manager = m.audio;
    contexts->audio.settings = audio_settings_;
    // The settings page's device lists answer from the list the server's subscription keeps.
    contexts->audio.host =
        platform::listed_audio_host(audio_host_, platform::pulse_device_change_feed);
    // Feedback gets the plain host, while the device lists above go through the wrapper around it.
    contexts->audio.feedback = {audio_settings_, audio_host_, resources_};
    contexts->audio.app_data_dir = [] { return platform::app_data_dir(); };
    auto& mc = contexts->models;
    mc.models = m.models;
    // Loading, unloading and the current model belong to the transcription manager, so the model
    // commands reach it through these callbacks, each holding a share of it. The selected model is
    // different: it is a saved setting and goes through the settings access.
    mc.load_model =
        [t = m.transcription](const std::string& id) -> std::expected<void, std::string> {
      if (auto r = t->load_model(id); !r) return std::unexpected(r.error().text());
      return {};
    };
    mc.unload_model = [t = m.transcription] { t->unload_model(); };
    mc.discard_model = [t = m.transcription](const std::string& id) { t->discard_model(id); };
    mc.current_model_id = [t = m.transcription] { return t->get_current_model_id(); };
    mc.selected_model = [a = access_] { return a->get_settings_without_secrets().selected_model; };
    mc.set_selected_model = [a = access_](const std::string& id) {
      a->update([&](AppSettings& s) { s.selected_model = id; });
    };
    contexts->history.history = m.history;
    // A second settings object beside the one given to the history manager. Both only forward to
    // the same settings access, so they cannot drift apart.
    contexts->history.settings = history_settings(access_);
    contexts->history.transcription = std::make_shared<ReprocessAdapter>(m.transcription);
    state.manage(contexts);
  }

  void run_parakeet_upgrade(const CoreManagers& m) override {
    // Shared by the plan and the later confirmation, which each keep a copy; both write through
    // the same settings access.
    auto update = [a = access_](const std::function<void(AppSettings&)>& change) {
      a->update(change);
    };
    ParakeetUpgradeContext c;
    c.marker_path = m.models->parakeet_upgrade_marker_path();
    c.settings = [a = access_] { return a->get_settings_without_secrets(); };
    c.update_settings = update;
    c.model_info = [models = m.models](const std::string& id) {
      return models->get_model_info(id);
    };
    // Blocks until the probe has its result, which is acceptable only because the plan runs on its
    // own thread.
    c.detect_hardware = [] { return hardware::startup_probe().wait(); };
    c.start_download = [models = m.models] {
      // Runs on the download's own thread; nothing waits for it.
      models->start_download(std::string(kParakeetModel), [](std::expected<void, AppError> r) {
        if (r) {
          logger().info("Parakeet upgrade: downloaded, switch at next launch");
        } else {
          logger().warn("Parakeet upgrade: download failed: {}", r.error().text());
        }
      });
    };
    c.initiate_model_load = [t = m.transcription] { t->initiate_model_load(); };
    // Copies the marker path out of c, so c.marker_path must be set before this line. The
    // confirmation then depends on nothing in c and can run after the plan's thread has ended.
    c.start_confirmation = [marker = c.marker_path, update, t = m.transcription] {
      ParakeetConfirmContext confirm;
      confirm.marker_path = marker;
      confirm.wait_for_background_load = [t] { t->wait_for_background_load(); };
      confirm.current_model_id = [t] { return t->get_current_model_id(); };
      confirm.update_settings = update;
      // The result is dropped on purpose with the cast: a failed load is not reported from here.
      confirm.load_small = [t] { (void)t->load_model(std::string(kSmallModel)); };
      std::thread([confirm] {
        // Linux allows 15 characters for a thread name and refuses longer ones. This name has 14,
        // "parakeet-plan" has 13 and "translate-load" has 14; the call's result is not checked, so
        // a longer name would simply not appear.
        pthread_setname_np(pthread_self(), "parakeet-check");
        confirm_parakeet_upgrade(confirm);
      }).detach();
    };
    // The decision may probe the graphics adapters (a Vulkan instance takes a good part of a
    // second on some machines), so it runs beside the start-up rather than before the window.
    std::thread([c] {
      pthread_setname_np(pthread_self(), "parakeet-plan");
      // The namespace is needed: inside the class the bare name finds the member function of the
      // same name, which takes the managers and not this context.
      velmo_app_lib::run_parakeet_upgrade(c);
    }).detach();
  }

  void start_translation_preload(std::shared_ptr<translation::TranslationManager> manager,
                                 std::string code) override {
    // Both values are captured by copy. The share of the manager keeps it alive until the load
    // ends, even though the thread is detached and the start-up has long returned.
    std::thread([manager, code] {
      pthread_setname_np(pthread_self(), "translate-load");
      preload_translation_model(*manager, code);
    }).detach();
  }

  void create_tray() override {
    if (startup_.create_tray) startup_.create_tray(app_);
  }

  void subscribe_model_state() override {
    // Without a rebuild function there is nothing to do on a change, so no listener is added.
    // Otherwise the function is copied into the listener, which then does not depend on the
    // delegate staying alive.
    if (!startup_.update_tray_menu) return;
    app_.listen(transcription::kModelStateChanged,
                [&app = app_, rebuild = startup_.update_tray_menu](const nlohmann::ordered_json&) {
                  rebuild(app);
                });
  }

  void align_autostart(bool enabled) override {
    const auto& id = app_.context().config.identifier;
    // Applied at each start in either direction, so the system's entry follows the saved setting
    // even if it was changed elsewhere. A failure is logged and the start-up goes on.
    auto r =
        enabled ? desktop::autostart::enable(id, kProductName) : desktop::autostart::disable(id);
    if (!r) logger().warn("Start at login could not be brought in line: {}", r.error());
  }

  void create_overlay() override {
    if (startup_.create_overlay) startup_.create_overlay(app_);
  }

 private:
  desktop::App& app_;
  const StartupDelegate& startup_;
  // Must stay declared before access_: members are initialised in declaration order, and access_
  // is taken from this pointer. The settings services therefore have to be in the application's
  // state before this object is built.
  std::shared_ptr<SettingsServices> services_;
  std::shared_ptr<SettingsAccess> access_;
  // Empty until build_recording_manager fills this and the next two members.
  std::shared_ptr<AudioSettingsAdapter> audio_settings_;
  std::shared_ptr<platform::AudioHost> audio_host_;
  audio::ResourceResolver resources_;
};

}  // namespace

std::expected<void, std::string> initialize_program_core(desktop::App& app,
                                                         const StartupDelegate& startup) {
  const auto start = std::chrono::steady_clock::now();
  // The adapters are probed once, beside the start-up; detect_hardware answers from the result
  // (and starts the probe itself when asked sooner). The probe loads every graphics driver,
  // holding the dynamic loader's lock meanwhile, which stalled each thread the start creates: it
  // starts once the main window's page is up.
  app.after_content_of(kMainWindow, [] { hardware::startup_probe().start(); });
  ProgramCore core(app, startup);
  auto r = initialize_core(core);
  // Logged for a failed start as well. The time covers only what ran on this thread; the upgrade
  // plan and the translation pre-load may still be running on theirs.
  logger().debug("Core initialisation took {}ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count());
  return r;
}

}  // namespace velmo_app_lib
