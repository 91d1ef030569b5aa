// Every command called by name through the registered table, as the bridge calls it, with valid
// arguments and stand-in services: each answer and each change shows that the command reached
// its own body and that the body read its arguments under their keys.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>

#include "actions/paste.h"
#include "commands/history.h"
#include "desktop/core/state_registry.h"
#include "desktop/ipc/ipc.h"
#include "hardware/hardware.h"
#include "lib/command_table.h"
#include "lib/core_wiring.h"
#include "lib/lib.h"
#include "lib/settings_wiring.h"
#include "lib/shared_state.h"
#include "managers/audio/manager_fixture.h"
#include "managers/history/history_test_support.h"
#include "managers/model/model_test_support.h"
#include "managers/transcription/transcription_manager.h"
#include "managers/translation/translation_manager.h"
#include "settings/command_fakes.h"
#include "support/env_guard.h"

namespace velmo_test {
namespace {

namespace app = velmo_app_lib;
namespace mh = velmo_app_lib::managers::history;
namespace st = velmo_app_lib::settings;
using nlohmann::json;

// Stands in for the transcriber that history reprocessing uses. It keeps the ids it was asked to
// load and answers with fixed words that differ from the engine's, so a check can tell which of
// the two was used.
class Transcriber final : public mh::ReprocessTranscriber {
 public:
  std::vector<std::string> loads;
  // Reports that no model is current, whatever was loaded before.
  std::optional<std::string> get_current_model_id() override { return std::nullopt; }
  std::expected<void, std::string> load_model(std::string_view id) override {
    loads.emplace_back(id);
    return {};
  }
  std::expected<std::string, std::string> transcribe(std::vector<float>) override {
    return std::string("heard again");
  }
};

// An engine that hears the same words in any audio.
class Engine final : public app::managers::transcription::SpeechEngine {
 public:
  void unload_model() override {}
  std::expected<sonvek::TranscriptionResult, std::string> transcribe_samples(
      std::span<const float>, const app::managers::transcription::EngineRunParams&) override {
    sonvek::TranscriptionResult r;
    r.text = "words of the file";
    // One segment from 0 to 1 carries the whole text, so code that reads the segments finds the
    // same words as code that reads the text.
    r.segments = std::vector<sonvek::TranscriptionSegment>{{0, 1, r.text}};
    return r;
  }
};

// Ignores the engine type and the path and makes a new engine for each load. The model file
// therefore needs no real content: the rig writes just the word small into it.
class Engines final : public app::managers::transcription::EngineFactory {
 public:
  std::expected<std::unique_ptr<app::managers::transcription::SpeechEngine>, std::string> load(
      EngineType, const fs::path&) override {
    return std::make_unique<Engine>();
  }
};

// The services of the running program, each a stand-in over temporary folders.
struct Rig {
  // Declared first because the two guards below build their paths from it. Members are destroyed
  // in reverse order, so the folder outlives the services that use it.
  TempDir home;
  // Both variables are set before the services below are constructed, so paths derived from them
  // fall inside the temporary folder.
  EnvGuard data_home{"XDG_DATA_HOME", (home.path() / "data").string()};
  EnvGuard state_home{"XDG_STATE_HOME", (home.path() / "state").string()};
  CommandEnv settings;
  ManagerFixture audio;
  // Made from the fixture above, so it must stay below it.
  std::shared_ptr<AudioRecordingManager> recorder = audio.make();
  history::HistoryFixture history;
  std::shared_ptr<Transcriber> reprocess = std::make_shared<Transcriber>();
  ModelsFixture models;
  std::shared_ptr<ModelManager> model_manager;
  // Filled by the model commands' load callback only. The transcription manager below keeps its
  // own state, and a load through one is not seen by the other.
  std::vector<std::string> loads;
  std::optional<std::string> loaded;
  std::vector<std::string> model_events;  // "model-state-changed" payloads' event types
  std::shared_ptr<app::managers::transcription::TranscriptionManager> transcription;
  std::shared_ptr<app::managers::translation::TranslationManager> translation;
  desktop::StateRegistry registry;
  // Tasks meant for the main thread run at once on the calling thread, so there is no event loop
  // to pump. The registry is passed in here and must be declared earlier.
  app::CommandDispatcher dispatcher{registry, [](std::function<void()> task) { task(); }};

  Rig() {
    // Written before the manager is built, so that small counts as downloaded from the start.
    write_file(models.models_dir() / "ggml-small.bin", "small");
    model_manager =
        models.make(velmo_app_lib::managers::model::builtin_models("http://127.0.0.1:1"));
    registry.manage(app::SettingsServices::for_commands(settings.access, settings.ctx));

    // Gathers the contexts of the audio, model and history commands in one object, which is filled
    // completely before the registry gets it.
    auto core = std::make_shared<app::CoreCommandContexts>();
    core->audio.manager = recorder;
    core->audio.settings = audio.settings;
    core->audio.host = audio.host;
    // Feedback shares the settings and the host with the audio commands, so a test sound shows up
    // among the plays of the same host that the rows inspect.
    core->audio.feedback = {audio.settings, audio.host,
                            folder_resource_resolver(VELMO_RESOURCES_DIR)};
    // The path is copied into the callback, which then does not depend on the rig.
    core->audio.app_data_dir = [d = home.path()]() -> std::expected<fs::path, std::string> {
      return d;
    };
    core->models.models = model_manager;
    // This load cannot fail. It records the id and makes it current, and the callbacks below read
    // that same member.
    core->models.load_model = [this](const std::string& id) -> std::expected<void, std::string> {
      loads.push_back(id);
      loaded = id;
      return {};
    };
    core->models.unload_model = [this] { loaded.reset(); };
    core->models.current_model_id = [this] { return loaded; };
    core->models.selected_model = [this] { return models.selected(); };
    core->models.set_selected_model = [this](const std::string& id) { models.select(id); };
    // The history manager and its settings come from one fixture, so the rows can look for a
    // change there after the command has answered.
    core->history = {history.manager, history.settings, reprocess};
    registry.manage(core);

    app::managers::transcription::TranscriptionDeps deps;
    deps.models = model_manager;
    deps.engines = std::make_shared<Engines>();
    // Read anew on each call, so the manager sees settings changed by earlier rows.
    deps.settings = [this] { return settings.access->get_settings(); };
    // Only the event type of the payload is kept, which is enough to recognise an unload.
    deps.emit = [this](const std::string&, const nlohmann::ordered_json& payload) {
      model_events.push_back(payload["event_type"].get<std::string>());
    };
    deps.start_watcher = false;
    transcription = *app::managers::transcription::TranscriptionManager::create(std::move(deps));
    registry.manage(transcription);
    // The client factory throws, so a command that tried to reach the network would fail. The
    // translation rows send unknown language codes, which are refused with their own message
    // instead.
    translation = std::make_shared<app::managers::translation::TranslationManager>(
        home.path() / "translation_models",
        []() -> std::unique_ptr<app::managers::translation::TranslationHttpClient> {
          throw std::runtime_error("no network in this test");
        },
        "https://models.test");
    registry.manage(translation);
    // Set up as after onboarding: neither needs the desktop again.
    registry.manage(std::make_shared<app::ShortcutsInitialized>());
    registry.manage(std::make_shared<app::actions::InputSimulatorState>());
    // Done last, when the states above are already in the registry.
    app::register_commands(dispatcher);
  }

  // The defaults describe a failed call with a null value, which is what a timeout returns.
  struct Answer {
    bool ok = false;
    json value;
  };
  // Waits for an answer that comes from another thread (the microphone commands').
  Answer call(std::string_view name, json args) {
    // Shared with the responder's callback, so an answer that arrives after the timeout below
    // still finds a live promise.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    auto responder =
        std::make_shared<desktop::Responder>(std::string(name), [promise](bool ok, json v) {
          promise->set_value({ok, std::move(v)});
        });
    desktop::InvokeRequest request{std::string(name), std::move(args), false, "main", "", nullptr};
    // Only shows that the dispatcher took the request; whether the command succeeded comes with
    // the answer.
    EXPECT_TRUE(dispatcher.handle_invoke(request, responder)) << name;
    // Gives up this function's hold on the responder, so from here on only a copy kept by the
    // command can answer.
    responder.reset();
    // Commands that answer on this thread are ready at once. The limit keeps a command that never
    // answers from hanging the whole run.
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << name << " was not answered";
      return {};
    }
    return answer.get();
  }
  // Returns a fresh copy on each call, so a check sees what is stored at that moment. References
  // into the copy need a named local to keep it alive.
  st::AppSettings stored() { return settings.access->get_settings(); }
  AudioSettings audio_settings() { return audio.settings->get(); }
};

using Check = std::function<void(Rig&, const json& answer)>;

// One call and what must follow from it. The check gets the answer's value, or the error's value
// when ok is false, and looks at the rig for the effect.
struct Row {
  std::string name;
  // A braced list of key and value pairs becomes a JSON object. Fractions such as 0.25, 0.375 and
  // 42.5 have exact binary forms, so the checks compare them without a tolerance.
  json args;
  bool ok;  // answered with a value (else with an error)
  Check check;
};

// An empty object rather than null, because the test looks up an id with value, which throws on
// JSON that is not an object.
const json none = json::object();

// Rows run in order on one rig: later rows may rely on what earlier ones stored.
std::vector<Row> rows() {
  // Returns a copy of the binding. The checks capture this helper by value, since they run after
  // rows has returned.
  const auto binding = [](Rig& r, const char* id) { return r.stored().bindings.at(id); };
  return {
      {"change_binding",
       {{"id", "transcribe"}, {"binding", "ctrl+alt+k"}},
       true,
       [=](Rig& r, const json& a) {
         // Looks at both sides: the new keys must be stored and must also come back in the answer.
         EXPECT_EQ(binding(r, "transcribe").current_binding, "ctrl+alt+k");
         EXPECT_EQ(a["binding"]["current_binding"], "ctrl+alt+k");
       }},
      {"reset_binding",
       {{"id", "transcribe"}},
       true,
       [=](Rig& r, const json&) {
         // The row before stored ctrl+alt+k, so the reset has something to undo. The default is
         // read from the binding itself and not written out here.
         const auto b = binding(r, "transcribe");
         EXPECT_EQ(b.current_binding, b.default_binding);
       }},
      {"change_ptt_setting",
       {{"enabled", true}},
       true,
       [](Rig& r, const json&) { EXPECT_TRUE(r.stored().push_to_talk); }},
      {"change_audio_feedback_setting",
       {{"enabled", true}},
       true,
       [](Rig& r, const json&) { EXPECT_TRUE(r.stored().audio_feedback); }},
      {"change_audio_feedback_volume_setting",
       {{"volume", 0.25}},
       true,
       [](Rig& r, const json&) { EXPECT_EQ(r.stored().audio_feedback_volume, 0.25f); }},
      {"change_sound_theme_setting",
       {{"theme", "bubble"}},
       true,
       [](Rig& r, const json&) { EXPECT_EQ(r.stored().sound_theme, st::SoundTheme::Bubble); }},
      {"change_start_hidden_setting",
       {{"enabled", true}},
       true,
       [](Rig& r, const json&) { EXPECT_TRUE(r.stored().start_hidden); }},
      {"change_autostart_setting",
       {{"enabled", true}},
       true,
       [](Rig& r, const json&) { EXPECT_TRUE(r.stored().autostart_enabled); }},
      {"change_translate_to_english_setting",
       {{"enabled", true}},
       true,
       [](Rig& r, const json&) { EXPECT_TRUE(r.stored().translate_to_english); }},
      {"change_selected_language_setting",
       {{"language", "de"}},
       true,
       [](Rig& r, const json&) { EXPECT_EQ(r.stored().selected_language, "de"); }},
      {"change_overlay_position_setting",
       {{"position", "top"}},
       true,
       [](Rig& r, const json&) {
         // The argument is sent as text and has to arrive as the matching enum value; the other
         // rows with named choices work in the same way.
         EXPECT_EQ(r.stored().overlay_position, st::OverlayPosition::Top);
       }},
      {"change_debug_mode_setting",
       {{"enabled", true}},
       true,
       [](Rig& r, const json&) { EXPECT_TRUE(r.stored().debug_mode); }},
      {"change_word_correction_threshold_setting",
       {{"threshold", 0.375}},
       true,
       [](Rig& r, const json&) { EXPECT_EQ(r.stored().word_correction_threshold, 0.375); }},
      {"change_paste_method_setting",
       {{"method", "direct"}},
       true,
       [](Rig& r, const json&) { EXPECT_EQ(r.stored().paste_method, st::PasteMethod::Direct); }},
      {"get_available_typing_tools", none, true,
       [](Rig&, const json& a) { EXPECT_EQ(a.at(0), "auto"); }},
      {"change_typing_tool_setting",
       {{"tool", "xdotool"}},
       true,
       [](Rig& r, const json&) { EXPECT_EQ(r.stored().typing_tool, st::TypingTool::Xdotool); }},
      {"change_external_script_path_setting",
       {{"path", "/opt/paste.sh"}},
       true,
       [](Rig& r, const json&) { EXPECT_EQ(r.stored().external_script_path, "/opt/paste.sh"); }},
      {"change_clipboard_handling_setting",
       {{"handling", "copy_to_clipboard"}},
       true,
       [](Rig& r, const json&) {
         EXPECT_EQ(r.stored().clipboard_handling, st::ClipboardHandling::CopyToClipboard);
       }},
      {"change_auto_submit_setting",
       {{"enabled", true}},
       true,
       [](Rig& r, const json&) { EXPECT_TRUE(r.stored().auto_submit); }},
      {"change_auto_submit_key_setting",
       {{"key", "ctrl_enter"}},
       true,
       [](Rig& r, const json&) {
         EXPECT_EQ(r.stored().auto_submit_key, st::AutoSubmitKey::CtrlEnter);
       }},
      {"change_post_process_enabled_setting",
       {{"enabled", true}},
       true,
       [](Rig& r, const json&) { EXPECT_TRUE(r.stored().post_process_enabled); }},
      {"change_experimental_enabled_setting",
       {{"enabled", true}},
       true,
       [](Rig& r, const json&) { EXPECT_TRUE(r.stored().experimental_enabled); }},
      {"change_post_process_base_url_setting",
       {{"providerId", "custom"}, {"baseUrl", "http://127.0.0.1:9/v1"}},
       true,
       [](Rig& r, const json&) {
         // Stays false when no provider has the id custom and also when its URL is a different
         // one, so either case fails the row.
         bool found = false;
         for (const auto& p : r.stored().post_process_providers) {
           if (p.id == "custom") found = p.base_url == "http://127.0.0.1:9/v1";
         }
         EXPECT_TRUE(found);
       }},
      {"change_post_process_api_key_setting",
       {{"providerId", "openai"}, {"apiKey", "sk-one"}},
       true,
       [](Rig& r, const json&) {
         EXPECT_EQ(r.stored().post_process_api_keys.at("openai"), "sk-one");
       }},
      {"change_post_process_model_setting",
       {{"providerId", "openai"}, {"model", "gpt-x"}},
       true,
       [](Rig& r, const json&) {
         // The API key row used the same provider id. Keys and models are held in separate maps,
         // so both entries stand side by side.
         EXPECT_EQ(r.stored().post_process_models.at("openai"), "gpt-x");
       }},
      {"set_post_process_provider",
       {{"providerId", "anthropic"}},
       true,
       [](Rig& r, const json&) { EXPECT_EQ(r.stored().post_process_provider_id, "anthropic"); }},
      {"fetch_post_process_models",
       {{"providerId", "no-such-provider"}},
       false,
       [](Rig&, const json& a) {
         // An error is expected here. Finding the id in its text shows that providerId was read.
         EXPECT_NE(a.get<std::string>().find("no-such-provider"), std::string::npos) << a;
       }},
      {"add_post_process_prompt",
       {{"name", "Tidy"}, {"prompt", "Tidy: ${output}"}},
       true,
       [](Rig& r, const json& a) {
         // The answer is the new prompt, including the id that the test saves for the rows that
         // send $prompt.
         EXPECT_EQ(a["name"], "Tidy");
         EXPECT_EQ(a["prompt"], "Tidy: ${output}");
         EXPECT_EQ(r.stored().post_process_prompts.back().name, "Tidy");
       }},
      {"update_post_process_prompt",
       {{"id", "$prompt"}, {"name", "Neat"}, {"prompt", "Neat: ${output}"}},
       true,
       [](Rig& r, const json&) {
         // Still the last prompt: the update changes the existing entry and does not append
         // another.
         EXPECT_EQ(r.stored().post_process_prompts.back().name, "Neat");
         EXPECT_EQ(r.stored().post_process_prompts.back().prompt, "Neat: ${output}");
       }},
      {"set_post_process_selected_prompt",
       {{"id", "$prompt"}},
       true,
       [](Rig& r, const json&) {
         // The id is not known in advance, so the selection is compared with the id of the last
         // stored prompt.
         EXPECT_EQ(r.stored().post_process_selected_prompt_id,
                   r.stored().post_process_prompts.back().id);
       }},
      {"delete_post_process_prompt",
       {{"id", "$prompt"}},
       true,
       [](Rig& r, const json&) {
         // Searches for the name Neat, which the update row put in place of Tidy.
         for (const auto& p : r.stored().post_process_prompts)
           EXPECT_NE(p.name, "Neat");
       }},
      {"add_post_process_action",
       {{"key", 7},
        {"name", "Mail"},
        {"prompt", "Mail: ${output}"},
        {"model", "m1"},
        {"providerId", "openai"}},
       true,
       [](Rig& r, const json& a) {
         EXPECT_EQ(a["key"], 7);
         // Holds the copy of the settings in a local, so that the reference below stays valid for
         // all the checks.
         const auto stored = r.stored();
         // Index 0 is enough, because this is the sole action: the delete row later leaves the
         // list empty.
         const auto& action = stored.post_process_actions.at(0);
         EXPECT_EQ(action.key, 7);
         EXPECT_EQ(action.name, "Mail");
         EXPECT_EQ(action.prompt, "Mail: ${output}");
         EXPECT_EQ(action.model, "m1");
         EXPECT_EQ(action.provider_id, "openai");
       }},
      {"update_post_process_action",
       {{"key", 7},
        {"name", "Letter"},
        {"prompt", "Letter: ${output}"},
        {"model", "m2"},
        {"providerId", "anthropic"}},
       true,
       [](Rig& r, const json&) {
         // The key 7 finds the action and stays the same; name, prompt, model and provider are all
         // replaced. Each value differs from the one added above, so a field that was not written
         // would show.
         const auto stored = r.stored();
         const auto& action = stored.post_process_actions.at(0);
         EXPECT_EQ(action.name, "Letter");
         EXPECT_EQ(action.prompt, "Letter: ${output}");
         EXPECT_EQ(action.model, "m2");
         EXPECT_EQ(action.provider_id, "anthropic");
       }},
      {"delete_post_process_action",
       {{"key", 7}},
       true,
       [](Rig& r, const json&) { EXPECT_TRUE(r.stored().post_process_actions.empty()); }},
      {"add_saved_processing_model",
       {{"providerId", "openai"}, {"modelId", "gpt-y"}, {"label", "Y"}},
       true,
       [](Rig& r, const json&) {
         const auto stored = r.stored();
         const auto& saved = stored.saved_processing_models.at(0);
         // The id is made from the provider and the model joined by a colon: openai and gpt-y give
         // openai:gpt-y. The next row deletes by this id.
         EXPECT_EQ(saved.id, "openai:gpt-y");
         EXPECT_EQ(saved.label, "Y");
       }},
      {"delete_saved_processing_model",
       {{"id", "openai:gpt-y"}},
       true,
       [](Rig& r, const json&) { EXPECT_TRUE(r.stored().saved_processing_models.empty()); }},
      {"update_custom_words",
       {{"words", {"Velmo", "Kelvo"}}},
       true,
       [](Rig& r, const json&) {
         // A braced pair of plain strings becomes a JSON array, and the comparison covers the
         // order of the words as well.
         EXPECT_EQ(r.stored().custom_words, (std::vector<std::string>{"Velmo", "Kelvo"}));
       }},
      {"suspend_binding",
       {{"id", "transcribe"}},
       true,
       [](Rig& r, const json&) {
         // The expected call is built from the binding stored now, so the check does not depend on
         // what the default keys are.
         EXPECT_EQ(r.settings.shortcuts.calls.back(),
                   "unregister framework transcribe " +
                       r.stored().bindings.at("transcribe").current_binding);
       }},
      {"resume_binding",
       {{"id", "transcribe"}},
       true,
       [](Rig& r, const json&) {
         // Resuming must register the same keys that suspending removed, since the stored binding
         // has not changed in between.
         EXPECT_EQ(r.settings.shortcuts.calls.back(),
                   "register framework transcribe " +
                       r.stored().bindings.at("transcribe").current_binding);
       }},
      {"change_mute_while_recording_setting",
       {{"enabled", true}},
       true,
       [](Rig& r, const json&) { EXPECT_TRUE(r.stored().mute_while_recording); }},
      {"change_append_trailing_space_setting",
       {{"enabled", true}},
       true,
       [](Rig& r, const json&) { EXPECT_TRUE(r.stored().append_trailing_space); }},
      {"change_text_cleanup_setting",
       {{"enabled", true}},
       true,
       [](Rig& r, const json&) { EXPECT_TRUE(r.stored().text_cleanup_enabled); }},
      {"change_app_language_setting",
       {{"language", "fr"}},
       true,
       [](Rig& r, const json&) { EXPECT_EQ(r.stored().app_language, "fr"); }},
      {"change_update_checks_setting",
       {{"enabled", true}},
       true,
       [](Rig& r, const json&) { EXPECT_TRUE(r.stored().update_checks_enabled); }},
      {"change_keyboard_implementation_setting",
       {{"implementation", "kelvo_keys"}},
       true,
       [](Rig& r, const json&) {
         // The next row reads this choice back as text and relies on it having been stored.
         EXPECT_EQ(r.stored().keyboard_implementation, st::KeyboardImplementation::KelvoKeys);
       }},
      {"get_keyboard_implementation", none, true,
       [](Rig&, const json& a) { EXPECT_EQ(a, "kelvo_keys"); }},
      {"change_show_tray_icon_setting",
       {{"enabled", false}},
       true,
       [](Rig& r, const json&) {
         // Hiding the icon has two effects: the setting is stored, and the tray itself is told.
         // The last entry of the visibility list shows the second.
         EXPECT_FALSE(r.stored().show_tray_icon);
         EXPECT_EQ(r.settings.tray.visibility.back(), false);
       }},
      {"change_long_audio_model_setting",
       {{"modelId", "small"}},
       true,
       [](Rig& r, const json&) { EXPECT_EQ(r.stored().long_audio_model, "small"); }},
      {"change_long_audio_threshold_setting",
       {{"threshold", 42.5}},
       true,
       [](Rig& r, const json&) { EXPECT_EQ(r.stored().long_audio_threshold_seconds, 42.5f); }},
      {"start_kelvo_keys_recording",
       {{"bindingId", "transcribe"}},
       true,
       [](Rig& r, const json&) {
         // The start must both set the flag and remember the binding. The stop row that follows
         // finds the flag set and has to clear it.
         EXPECT_EQ(r.settings.shortcuts.capture.binding_id, "transcribe");
         EXPECT_TRUE(r.settings.shortcuts.capture.recording_flag);
       }},
      {"stop_kelvo_keys_recording", none, true,
       [](Rig& r, const json&) { EXPECT_FALSE(r.settings.shortcuts.capture.recording_flag); }},
      {"trigger_update_check", none, true,
       [](Rig& r, const json&) {
         // The command gives no result to compare, so the event it sent last is the evidence that
         // its body ran.
         EXPECT_EQ(r.settings.events.sent.back().first, "check-for-updates");
       }},
      {"detect_hardware", none, true,
       [](Rig&, const json& a) {
         // These are the figures of the probe installed at the start of the test, 4096 and no GPU,
         // and not those of the machine that runs it.
         EXPECT_EQ(a["total_ram_mb"], 4096) << a;
         EXPECT_TRUE(a["gpu"].is_null()) << a;
       }},
      {"cancel_operation", none, true, [](Rig&, const json& a) { EXPECT_TRUE(a.is_null()); }},
      {"get_app_dir_path", none, true,
       [](Rig& r, const json& a) {
         // Only the start of the path is compared: it must lie under the data folder set through
         // XDG_DATA_HOME.
         EXPECT_TRUE(a.get<std::string>().starts_with((r.home.path() / "data").string())) << a;
       }},
      {"get_app_settings", none, true,
       [](Rig&, const json& a) { EXPECT_EQ(a["selected_language"], "de"); }},
      {"get_default_settings", none, true,
       [](Rig&, const json& a) {
         // Earlier rows stored de and switched debug mode on. Answers that still show the defaults
         // prove that this command does not return the stored settings.
         EXPECT_EQ(a["selected_language"], st::default_settings().selected_language);
         EXPECT_EQ(a["debug_mode"], false);
       }},
      {"get_log_dir_path", none, true,
       [](Rig& r, const json& a) {
         // The beginning and the end are checked separately, which leaves the folders between them
         // open.
         EXPECT_TRUE(a.get<std::string>().starts_with(r.home.path().string())) << a;
         EXPECT_TRUE(a.get<std::string>().ends_with("logs")) << a;
       }},
      {"set_log_level",
       {{"level", "error"}},
       true,
       [](Rig& r, const json&) { EXPECT_EQ(r.stored().log_level, st::LogLevel::Error); }},
      {"open_recordings_folder", none, false,
       [](Rig&, const json& a) {
         // This row and the next two fail for the same reason, so the words before the colon are
         // what tells the three bodies apart.
         EXPECT_EQ(a, "Failed to open recordings folder: no application");
       }},
      {"open_log_dir", none, false,
       [](Rig&, const json& a) { EXPECT_EQ(a, "Failed to open log directory: no application"); }},
      {"open_app_data_dir", none, false,
       [](Rig&, const json& a) {
         EXPECT_EQ(a, "Failed to open app data directory: no application");
       }},
      {"check_apple_intelligence_available", none, true,
       [](Rig&, const json& a) { EXPECT_EQ(a, false); }},
      {"initialize_input_simulator", none, true,
       [](Rig&, const json& a) { EXPECT_TRUE(a.is_null()); }},
      {"initialize_shortcuts", none, true, [](Rig&, const json& a) { EXPECT_TRUE(a.is_null()); }},
      {"get_available_models", none, true, [](Rig&, const json& a) { EXPECT_EQ(a.size(), 3u); }},
      {"get_model_info",
       {{"modelId", "turbo"}},
       true,
       [](Rig&, const json& a) { EXPECT_EQ(a["id"], "turbo"); }},
      {"download_model",
       {{"modelId", "no-such-model"}},
       false,
       [](Rig&, const json& a) { EXPECT_EQ(a, "Model not found: no-such-model"); }},
      {"delete_model",
       {{"modelId", "no-such-model"}},
       false,
       [](Rig&, const json& a) {
         // Looks only for the id in the error and leaves the rest of the wording open.
         EXPECT_NE(a.get<std::string>().find("no-such-model"), std::string::npos) << a;
       }},
      {"cancel_download",
       {{"modelId", "turbo"}},
       true,
       [](Rig& r, const json&) {
         // No row has started a download of turbo, so this also shows that cancelling an idle
         // model sends the event.
         EXPECT_EQ(r.models.events().back(), R"(model-download-cancelled "turbo")");
       }},
      {"set_active_model",
       {{"modelId", "small"}},
       true,
       [](Rig& r, const json&) {
         // Exactly one load, through the rig's callback. The rows that follow read small back as
         // the current and the loaded model, so they must stay below this one.
         EXPECT_EQ(r.loads, (std::vector<std::string>{"small"}));
         EXPECT_EQ(r.models.selected(), "small");
       }},
      {"get_current_model", none, true, [](Rig&, const json& a) { EXPECT_EQ(a, "small"); }},
      {"get_transcription_model_status", none, true,
       [](Rig&, const json& a) { EXPECT_EQ(a, "small"); }},
      {"is_model_loading", none, true, [](Rig&, const json& a) { EXPECT_TRUE(a.is_boolean()); }},
      {"has_any_models_available", none, true, [](Rig&, const json& a) { EXPECT_EQ(a, true); }},
      {"has_any_models_or_downloads", none, true, [](Rig&, const json& a) { EXPECT_EQ(a, true); }},
      {"update_microphone_mode",
       {{"alwaysOn", true}},
       true,
       [](Rig& r, const json&) { EXPECT_TRUE(r.audio_settings().always_on_microphone); }},
      {"get_microphone_mode", none, true, [](Rig&, const json& a) { EXPECT_EQ(a, true); }},
      {"get_available_microphones", none, true,
       [](Rig&, const json& a) { EXPECT_EQ(a.at(2)["id"], "mic1"); }},
      {"set_selected_microphone",
       {{"deviceName", "USB Microphone"}},
       true,
       [](Rig& r, const json&) { EXPECT_EQ(r.audio_settings().selected_microphone, "mic1"); }},
      {"get_selected_microphone", none, true, [](Rig&, const json& a) { EXPECT_EQ(a, "mic1"); }},
      {"get_available_output_devices", none, true,
       [](Rig&, const json& a) { EXPECT_EQ(a.at(2)["name"], "HDMI Output"); }},
      {"set_selected_output_device",
       {{"deviceName", "HDMI Output"}},
       true,
       [](Rig& r, const json&) {
         // Output devices are stored under the name that was sent, whereas the microphone row
         // above turned USB Microphone into the id mic1.
         EXPECT_EQ(r.audio_settings().selected_output_device, "HDMI Output");
       }},
      {"get_selected_output_device", none, true,
       [](Rig&, const json& a) { EXPECT_EQ(a, "HDMI Output"); }},
      {"play_test_sound",
       {{"soundType", "stop"}},
       true,
       [](Rig& r, const json&) { EXPECT_EQ(r.audio.host->plays().size(), 1u); }},
      {"check_custom_sounds", none, true,
       [](Rig&, const json& a) {
         // No row puts custom sounds in the application folder, so both are false. The extra
         // parentheses keep the commas of the braced value inside one macro argument.
         EXPECT_EQ(a, (json{{"start", false}, {"stop", false}}));
       }},
      {"set_clamshell_microphone",
       {{"deviceName", "Built-in Microphone"}},
       true,
       [](Rig& r, const json&) {
         // The clamshell microphone is kept by name, unlike the selected microphone, which is kept
         // by id.
         EXPECT_EQ(r.audio_settings().clamshell_microphone, "Built-in Microphone");
       }},
      {"get_clamshell_microphone", none, true,
       [](Rig&, const json& a) { EXPECT_EQ(a, "Built-in Microphone"); }},
      {"is_recording", none, true, [](Rig&, const json& a) { EXPECT_EQ(a, false); }},
      {"set_model_unload_timeout",
       {{"timeout", "min10"}},
       true,
       [](Rig& r, const json&) {
         // The text min10 must become the enum value of that name in the stored settings.
         EXPECT_EQ(r.stored().model_unload_timeout, st::ModelUnloadTimeout::Min10);
       }},
      {"get_model_load_status", none, true,
       [](Rig&, const json& a) {
         // The loaded model is the one the test put into the transcription manager just before
         // this row.
         EXPECT_EQ(a, (json{{"is_loaded", true}, {"current_model", "small"}}));
       }},
      {"unload_model_manually", none, true,
       [](Rig& r, const json&) {
         // The unload must be both announced and done. It leaves the manager without a model, so
         // the test loads one again before the file is transcribed.
         EXPECT_EQ(r.model_events.back(), "unloaded");
         EXPECT_FALSE(r.transcription->is_model_loaded());
       }},
      {"get_history_entries", none, true,
       [](Rig&, const json& a) {
         // Stops this check before the indexing below when the size is wrong. An ASSERT returns
         // from the check only, so the later rows still run.
         ASSERT_EQ(a.size(), 2u);
         // The newest entry comes first: b.wav has timestamp 200 and a.wav has 100, although a.wav
         // was added earlier.
         EXPECT_EQ(a[0]["file_name"], "b.wav");
       }},
      {"toggle_history_entry_saved",
       {{"id", 2}},
       true,
       [](Rig& r, const json&) {
         // Id 2 is b.wav. Entry 1 must stay as it was, which shows that the id chose the entry.
         EXPECT_EQ(r.history.manager->get_entry_by_id(2).value()->saved, true);
         EXPECT_EQ(r.history.manager->get_entry_by_id(1).value()->saved, false);
       }},
      {"get_audio_file_path",
       {{"fileName", "a.wav"}},
       true,
       [](Rig& r, const json& a) { EXPECT_EQ(a, (r.history.recordings() / "a.wav").string()); }},
      {"delete_history_entry",
       {{"id", 1}},
       true,
       [](Rig& r, const json&) {
         // The outer value means that the lookup worked; the optional inside it is empty for a
         // deleted entry. A missing id is thus a normal result and not an error.
         EXPECT_FALSE(r.history.manager->get_entry_by_id(1).value().has_value());
         EXPECT_TRUE(r.history.manager->get_entry_by_id(2).value().has_value());
       }},
      {"update_history_limit",
       {{"limit", 7}},
       true,
       [](Rig& r, const json&) { EXPECT_EQ(r.history.settings->limit, 7u); }},
      {"update_recording_retention_period",
       {{"period", "weeks2"}},
       true,
       [](Rig& r, const json&) {
         // The limit and the period are read from the history fixture's settings, because that is
         // the object the history context was given.
         EXPECT_EQ(r.history.settings->period, mh::RecordingRetentionPeriod::Weeks2);
       }},
      {"reprocess_history_entry",
       {{"id", 3}, {"modelId", "turbo"}},
       true,
       [](Rig& r, const json& a) {
         EXPECT_EQ(a, "heard again");
         EXPECT_EQ(r.reprocess->loads, (std::vector<std::string>{"turbo"}));
       }},
      {"change_gemini_api_key_setting",
       {{"apiKey", "g-key"}},
       true,
       [](Rig& r, const json&) { EXPECT_EQ(r.stored().gemini_api_key, "g-key"); }},
      {"change_gemini_model_setting",
       {{"model", "gemini-z"}},
       true,
       [](Rig& r, const json&) { EXPECT_EQ(r.stored().gemini_model, "gemini-z"); }},
      {"transcribe_file",
       {{"filePath", std::string(VELMO_FIXTURES_DIR) + "/media/tone.wav"}},
       true,
       [](Rig&, const json& a) {
         // The engine hears the same words in any audio, so finding them means that the file was
         // read and passed on. The search leaves room for text around them.
         EXPECT_NE(a.get<std::string>().find("words of the file"), std::string::npos) << a;
       }},
      {"cancel_file_transcription", none, true, [](Rig&, const json& a) { EXPECT_EQ(a, false); }},
      {"is_file_transcription_active", none, true,
       [](Rig&, const json& a) { EXPECT_EQ(a, false); }},
      {"get_supported_audio_extensions", none, true,
       [](Rig&, const json& a) { EXPECT_EQ(a.size(), 11u); }},
      {"load_translation_model",
       {{"langCode", "xx"}},
       false,
       [](Rig&, const json& a) {
         // The refusal names the code that was sent. This row uses xx and the delete row uses yy,
         // so a message cannot be taken from the wrong command.
         EXPECT_EQ(a, "Failed to load translation model: Unsupported translation language: xx");
       }},
      {"unload_translation_model", none, true,
       [](Rig&, const json& a) { EXPECT_TRUE(a.is_null()); }},
      {"delete_translation_model",
       {{"langCode", "yy"}},
       false,
       [](Rig&, const json& a) {
         EXPECT_EQ(a, "Failed to delete translation model: Unsupported translation language: yy");
       }},
      {"is_translation_model_loaded", none, true, [](Rig&, const json& a) { EXPECT_EQ(a, false); }},
      {"get_translation_language", none, true,
       [](Rig&, const json& a) { EXPECT_TRUE(a.is_null()); }},
      {"get_supported_translation_languages", none, true,
       [](Rig&, const json& a) {
         // A language is a pair of code and name in an array, not an object with keys. Only the
         // first pair is compared.
         EXPECT_EQ(a.at(0), json::array({"fr", "Français"}));
       }},
      {"is_laptop", none, true, [](Rig&, const json& a) { EXPECT_EQ(a, false); }},
  };
}

// Runs the rows in order on one rig. A few rows need a step just before their call, such as a
// loaded model or a further history entry, and those steps are chosen by the row's name.
TEST(CommandBodies, EveryCommandReachesItsBodyWithItsArguments) {
  UiLanguage language("en_US.UTF-8");
  // The start-up probe's stand-in: no graphics driver is touched, and the answer is known.
  velmo_app_lib::hardware::set_startup_probe([] {
    return velmo_app_lib::hardware::HardwareProfile{4096, std::nullopt};
  });
  (void)velmo_app_lib::hardware::startup_probe().wait();
  Rig rig;
  // Entries get their ids in the order they are added, so a.wav is 1 and b.wav is 2, as the
  // history rows expect. Their content is not a WAV, which is why reprocessing needs an entry of
  // its own.
  rig.history.add({.file_name = "a.wav", .timestamp = 100}, "audio");
  rig.history.add({.file_name = "b.wav", .timestamp = 200}, "audio");
  const auto table = rows();
  std::set<std::string> covered;
  // Empty until the row that adds the prompt has been answered, so the rows that send $prompt must
  // come after it.
  std::string prompt_id;
  // Each row is copied, because its arguments may be changed below while the table is constant.
  for (auto row : table) {
    SCOPED_TRACE(row.name);
    covered.insert(row.name);
    // Added only now, so that the row that lists the history still finds two entries. The id is 3
    // even though entry 1 has been deleted by then.
    if (row.name == "reprocess_history_entry") {
      // A row whose recording holds a readable WAV.
      ASSERT_EQ(rig.history.add({.file_name = "c.wav", .timestamp = 300},
                                history::wav_bytes(1, 1, 16000, 2, 16, history::pcm16({1, 2}))),
                3);
    }
    // The set_active_model row does not help here, as it only calls the rig's callback. Both rows
    // need their own load because the manual unload runs between them.
    if (row.name == "get_model_load_status" || row.name == "transcribe_file") {
      ASSERT_TRUE(rig.transcription->load_model("small").has_value());
    }
    // Rows without an id give null here, and the history rows give a number. Comparing either with
    // the text is simply false and does not throw.
    if (row.args.value("id", json()) == "$prompt") row.args["id"] = prompt_id;
    const auto answer = rig.call(row.name, row.args);
    EXPECT_EQ(answer.ok, row.ok) << answer.value.dump();
    // A value and an error have different shapes, so the check is skipped when the outcome is the
    // wrong one. The loop goes on, and one failure does not hide the later rows.
    if (answer.ok != row.ok) continue;
    row.check(rig, answer.value);
    // Taken from the real answer, since the id is made by the command.
    if (row.name == "add_post_process_prompt") prompt_id = answer.value["id"];
  }
  // Every command of the table has its row.
  for (const auto& command : app::command_table())
    EXPECT_TRUE(covered.contains(std::string(command.name))) << command.name;
  // The loop above finds commands without a row; equal sizes also rule out rows for names that the
  // table does not have.
  EXPECT_EQ(covered.size(), app::command_table().size());
}

// The two commands that open the stream return to the main thread at once and answer when the
// open has ended, with its error when it fails.
TEST(CommandBodies, TheMicrophoneCommandsAnswerWhenTheStreamHasOpened) {
  Rig rig;
  // Both settings are made before the request is sent, so the open cannot finish before the test
  // has looked at the state in between.
  rig.audio.host->open_error = "Device busy";
  rig.audio.host->hold_opens();
  std::promise<std::pair<bool, json>> promise;
  auto answer = promise.get_future();
  auto responder =
      std::make_shared<desktop::Responder>("update_microphone_mode", [&](bool ok, json v) {
        promise.set_value({ok, std::move(v)});
      });
  desktop::InvokeRequest request{
      "update_microphone_mode", {{"alwaysOn", true}}, false, "main", "", nullptr};
  // Returns while the open is still held, which shows that the calling thread does not wait for
  // the stream.
  ASSERT_TRUE(rig.dispatcher.handle_invoke(request, responder));
  // The setting is stored before the open has ended, at a moment when its failure is not known
  // yet.
  EXPECT_TRUE(rig.audio_settings().always_on_microphone);
  // Waits until the open has really been reached. Without this, the missing answer below could
  // just mean that the work had not started.
  rig.audio.host->wait_for_held_open();
  // There must be no answer while the open is held. This wait runs its full 50 milliseconds in a
  // passing test, so it is kept short.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  rig.audio.host->release_opens();
  // Once released, the open fails and the answer must follow; the limit only bounds a run in which
  // it does not.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [ok, value] = answer.get();
  EXPECT_FALSE(ok);
  // Each layer puts its own words in front: the command, then the recorder, then the host's error,
  // Device busy.
  EXPECT_EQ(value, "Failed to update microphone mode: Failed to open recorder: Device busy");
}

}  // namespace
}  // namespace velmo_test
