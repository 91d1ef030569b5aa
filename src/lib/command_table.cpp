/*
 * Declares the program's commands as table rows and serves them to two readers. build_command_list
 * turns the rows into type descriptions, and register_commands gives each row's body to the
 * dispatcher behind an argument check; both take the types from the same shape functions, so
 * description and check agree. At call time control goes from the check to the body, which fetches
 * its shared state from the call and runs a function of another module. Bodies with slow work can
 * return at once and answer later through a deferred reply. The table is built on first use, and a
 * body name unknown to the settings, model or translation module is fatal at that moment.
 */
#include "lib/command_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>

#include "commands/file_transcription_host.h"
#include "commands/mod.h"
#include "commands/transcription.h"
#include "commands/translation.h"
#include "desktop/app/app.h"
#include "desktop/log/log.h"
#include "hardware/hardware.h"
#include "lib/core_wiring.h"
#include "lib/dictation_wiring.h"
#include "lib/file_uri.h"
#include "lib/lanes.h"
#include "lib/settings_wiring.h"
#include "lib/shared_state.h"
#include "llm_client/model_list.h"
#include "managers/translation/languages.h"
#include "platform/known_folders.h"
#include "settings/limits.h"
#include "settings/reader.h"

// The translation download's own thread.
#include <pthread.h>

#include <thread>

namespace velmo_app_lib {
namespace {

using Map = TypeDescriptionMap;
using P = Primitive;
using managers::transcription::TranscriptionManager;
using managers::translation::TranslationManager;
using nlohmann::ordered_json;
// Short names that keep the rows of command_table readable. Sync and Async fill the column that
// tells how a command runs; the other three fill the answer column, where Fallible alone adds an
// error type to the description.
constexpr CommandKind Sync = CommandKind::Sync;
constexpr CommandKind Async = CommandKind::Async;
constexpr AnswerKind Fallible = AnswerKind::Fallible;
constexpr AnswerKind Plain = AnswerKind::Plain;
constexpr AnswerKind None = AnswerKind::None;

// ---- shapes ----

template <Primitive Kind>
TypeShape primitive(Map&) {
  // The kind is a template argument, so each primitive becomes a plain function whose address a
  // row can store. The map goes unused because a primitive has no named description to enter
  // there.
  return primitive_shape(Kind);
}
constexpr ShapeFn text = primitive<P::String>;
constexpr ShapeFn boolean = primitive<P::Bool>;
constexpr ShapeFn f32 = primitive<P::F32>;
constexpr ShapeFn f64 = primitive<P::F64>;
constexpr ShapeFn u8 = primitive<P::U8>;
constexpr ShapeFn i64 = primitive<P::I64>;
constexpr ShapeFn usize = primitive<P::Usize>;
TypeShape optional_text(Map&) {
  return nullable_shape(primitive_shape(P::String));
}
TypeShape texts(Map&) {
  return list_shape(primitive_shape(P::String));
}
TypeShape nothing(Map&) {
  // An empty tuple stands for "no value", which lets rows without a result still fill the value
  // column.
  return tuple_shape();
}
TypeShape text_pairs(Map&) {
  return list_shape(tuple_shape({primitive_shape(P::String), primitive_shape(P::String)}));
}
template <TypeRef (*Describe)(Map&)>
TypeShape ref(Map& m) {
  // Describe receives the map and returns the reference that the shape then wraps. As a template
  // argument it yields one plain function per described type, which fits ShapeFn without a
  // capture; list_of and nullable_ref work the same way around one more layer.
  return reference_shape(Describe(m));
}
template <TypeRef (*Describe)(Map&)>
TypeShape list_of(Map& m) {
  return list_shape(reference_shape(Describe(m)));
}
template <TypeRef (*Describe)(Map&)>
TypeShape nullable_ref(Map& m) {
  return nullable_shape(reference_shape(Describe(m)));
}

// ---- bodies ----

template <class T>
std::expected<std::shared_ptr<T>, std::string> state(CommandCall& c, std::string_view field) {
  // The body gets a shared_ptr and so keeps the state alive while it runs. A failed lookup yields
  // a text, which the callers return unchanged as the command's error.
  return c.state<T>(field);
}

// Finds the setting command by name while the table is being built, not on each call. A name in a
// row that the settings module does not know therefore shows at the first use of the table, before
// any command runs.
CommandHandler settings_body(std::string_view name) {
  for (const auto& entry : shortcut::settings_command_table()) {
    if (entry.name != name) continue;
    // Copies the function out of the entry, so the handler does not refer back to the settings
    // table. The state is fetched anew on each call, since none need exist yet when the table is
    // built.
    return [run = entry.run_ordered](CommandCall& c) -> CommandResult {
      auto s = state<SettingsServices>(c, "settings");
      if (!s) return std::unexpected(s.error());
      return run((*s)->command_context(), c.payload());
    };
  }
  // Reached when the loop found no match. No return follows, so the code relies on desktop::fatal
  // not coming back.
  desktop::fatal(fmt::format("no setting command {}", name));
}

// Wraps an audio function that answers directly. The row names the function itself, so a
// misspelling fails to compile, unlike the bodies that are looked up by text.
CommandHandler audio_body(commands::audio::AudioCommand body) {
  return [body](CommandCall& c) -> CommandResult {
    auto core = state<CoreCommandContexts>(c, "audio");
    if (!core) return std::unexpected(core.error());
    return body((*core)->audio, c.payload());
  };
}

// The body stores the setting and returns; the answer comes when the stream has opened or
// closed on the recording manager's own thread.
CommandHandler audio_deferred_body(commands::audio::DeferredAudioCommand body) {
  return [body](CommandCall& c) -> CommandResult {
    auto core = state<CoreCommandContexts>(c, "audio");
    if (!core) return std::unexpected(core.error());
    // The state lookup comes before defer_reply, so a failure there is still answered by the
    // returned error. From here on the audio function holds the reply and has to call it.
    body((*core)->audio, c.payload(), c.defer_reply());
    // Not the answer: once the reply is deferred, this null just ends the handler.
    return nullptr;
  };
}

// Like settings_body, but the model module keeps its commands in a map, so the lookup is a find.
// The map is bound by reference and the function copied out of it into the handler.
CommandHandler model_body(std::string_view name) {
  const auto& table = commands::models::model_commands();
  auto it = table.find(std::string(name));
  if (it == table.end()) desktop::fatal(fmt::format("no model command {}", name));
  return [run = it->second](CommandCall& c) -> CommandResult {
    auto core = state<CoreCommandContexts>(c, "models");
    if (!core) return std::unexpected(core.error());
    return run((*core)->models, c.payload());
  };
}

// The answer comes when the download has ended; no worker waits for its bytes.
CommandResult download_model(CommandCall& c) {
  auto core = state<CoreCommandContexts>(c, "models");
  if (!core) return std::unexpected(core.error());
  // Takes the reply along, which is why download_model has a body of its own and does not go
  // through model_body, whose handlers return their answer directly.
  commands::models::start_download_model((*core)->models, c.payload(), c.defer_reply());
  return nullptr;
}

// Takes a plain function pointer, so a history function fits only with exactly this signature. The
// context comes from the same CoreCommandContexts object that serves the audio and model bodies.
CommandHandler history_body(commands::history::CommandResult (*body)(
    const commands::history::HistoryCommandContext&, const nlohmann::json&)) {
  return [body](CommandCall& c) -> CommandResult {
    auto core = state<CoreCommandContexts>(c, "history");
    if (!core) return std::unexpected(core.error());
    return body((*core)->history, c.payload());
  };
}

// Translation commands are dispatched by name at call time. The check made here moves the
// discovery of an unknown name to the building of the table.
CommandHandler translation_body(std::string_view name) {
  if (!commands::translation::translation_commands().contains(std::string(name))) {
    desktop::fatal(fmt::format("no translation command {}", name));
  }
  // The handler keeps its own copy of the name, because the parameter is only a view and the
  // handler is called long after this function has returned.
  return [name = std::string(name)](CommandCall& c) -> CommandResult {
    auto manager = state<TranslationManager>(c, "translationManager");
    if (!manager) return std::unexpected(manager.error());
    auto r = commands::translation::dispatch_translation_command(**manager, name, c.payload());
    if (!r) return std::unexpected(r.error());
    return ordered_json(*r);
  };
}

// The load step shared by both paths of load_translation_model: directly when there is nothing to
// download, or from the continuation after a download. It works on references and finishes before
// returning, so the callers need only keep manager and arguments alive for the call.
CommandResult run_translation(TranslationManager& manager, const std::string& name,
                              const nlohmann::json& args) {
  auto r = commands::translation::dispatch_translation_command(manager, name, args);
  if (!r) return std::unexpected(r.error());
  return ordered_json(*r);
}

// A missing model's files come on a thread of their own, which holds no worker of the runtime;
// the load then continues on the command's lane and answers.
CommandResult load_translation_model(CommandCall& c) {
  auto manager = state<TranslationManager>(c, "translationManager");
  if (!manager) return std::unexpected(manager.error());
  const auto& args = c.payload();
  std::string code;
  // The type is tested before the read because get would throw on a value of another type. When
  // the test fails, code simply stays empty and the branch below decides what happens.
  if (args.is_object() && args.contains("langCode") && args["langCode"].is_string()) {
    code = args["langCode"].get<std::string>();
  }
  // Both cases have nothing to fetch: an unsupported language goes on to the dispatcher, which
  // gives the answer, and files already present can be loaded at once. The language test comes
  // first, so has_model_files is asked only about supported codes.
  if (!managers::translation::is_supported_translation_language(code) ||
      (*manager)->has_model_files(code)) {
    return run_translation(**manager, "load_translation_model", args);
  }
  // Taken before the thread starts, because the thread must not touch `c`, which may be gone as
  // soon as this handler returns. Each path below calls this reply once: on an exception, on a
  // failed download, or after the load.
  auto reply = c.defer_reply();
  // Everything is captured by value. `args` is a reference here, yet the capture copies the JSON
  // object behind it, and the copied shared_ptr keeps the manager alive until the detached thread
  // has ended.
  std::thread([m = *manager, code, args, reply, resume = c.continuation()] {
    // Linux limits a thread name to 15 characters and the terminating zero; this one has 14. A
    // longer name would be refused and the thread would keep its inherited one.
    pthread_setname_np(pthread_self(), "translation-dl");
    std::expected<void, AppError> fetched;
    // An exception that leaves a thread's function ends the whole program through std::terminate.
    // Caught here, a std::exception becomes the command's error and the thread ends normally.
    try {
      fetched = m->download_model_files(code);
    } catch (const std::exception& e) {
      return reply(std::unexpected(fmt::format("Task failed: {}", e.what())));
    }
    if (!fetched) {
      // A download that fails without an exception is reported through load_failed, so the page
      // sees it as a failure of the load it asked for.
      return reply(std::unexpected(commands::translation::load_failed(fetched.error().text())));
    }
    // Hands the load over and lets this thread end. The closure copies manager, arguments and
    // reply once more, because the thread's own copies are destroyed when its function returns,
    // possibly before the continuation runs.
    resume([m, args, reply] { reply(run_translation(*m, "load_translation_model", args)); });
  }).detach();
  return nullptr;
}

// The function is a template argument, so each use in the table is a plain function that needs no
// capture. Body receives no payload, which suits only commands without arguments.
template <CommandResult (*Body)(TranscriptionManager&)>
CommandResult with_transcription(CommandCall& c) {
  auto manager = state<TranscriptionManager>(c, "transcriptionManager");
  if (!manager) return std::unexpected(manager.error());
  return Body(**manager);
}

CommandResult set_model_unload_timeout(CommandCall& c) {
  auto s = state<SettingsServices>(c, "settings");
  if (!s) return std::unexpected(s.error());
  return commands::transcription::set_model_unload_timeout((*s)->access(), c.payload());
}

// Builds the provider list from the stored settings and asks the service for its model names on
// the calling thread, so the request is over when this returns. The row is marked Async for that
// reason among the setting commands, which are otherwise Sync.
CommandResult fetch_post_process_models(CommandCall& c) {
  auto s = state<SettingsServices>(c, "settings");
  if (!s) return std::unexpected(s.error());
  auto id = c.arg<std::string>("providerId");
  if (!id) return std::unexpected(id.error());
  // A copy, not a reference: the providers and keys used for the request stay the same even if the
  // settings change while it runs.
  const auto settings = (*s)->access().get_settings();
  // Repacks the stored providers into the client's own type with id, label and base address only.
  // The keys travel separately, and the client picks by the id from the page.
  std::vector<llm_client::Provider> providers;
  for (const auto& p : settings.post_process_providers)
    providers.push_back({p.id, p.label, p.base_url});
  auto models =
      llm_client::fetch_post_process_models(providers, settings.post_process_api_keys, *id);
  if (!models) return std::unexpected(models.error());
  return ordered_json(*models);
}

// Builds the callback that opens a path on the desktop. It holds a bare pointer, so the callback
// must not be used after the application is gone.
commands::Opener opener(desktop::App* app) {
  return [app](const std::string& path) -> std::expected<void, std::string> {
    // A null application is reported when the callback is used, not when it is built, so the
    // folder functions need no test of their own. Otherwise the path becomes a URI first, since
    // open_uri takes no plain path.
    if (!app) return std::unexpected(std::string("no application"));
    return app->open_uri(file_uri(path));
  };
}

// Opening a folder looks up the desktop's handler and starts it, which reads the installed
// programs' files or waits on the bus: that runs on a worker, and the answer comes when the
// handler has started.
CommandHandler open_folder_body(CommandResult (*body)(const commands::FolderLookup&,
                                                      const commands::Opener&),
                                commands::FolderLookup folder) {
  // The folder lookup is stored, not its result, so the path is worked out on each call inside the
  // task and a lookup failure can reach the page as an answer.
  return [body, folder = std::move(folder)](CommandCall& c) -> CommandResult {
    desktop::App* app = c.app();
    // Captures copies and the application pointer, never `c`, because the task may start after
    // this handler has returned. It answers exactly once, with whatever the folder function gives
    // back.
    auto task = [body, folder, app, reply = c.defer_reply()] { reply(body(folder, opener(app))); };
    if (app) {
      app->runtime().spawn(kOpenFolderWork, std::move(task));
    } else {
      // Without an application there is no runtime to spawn on, so the task runs right here. The
      // reply is then called before the handler returns; if the folder function reaches the
      // opener, it gets the "no application" error.
      task();
    }
    return nullptr;
  };
}

CommandResult set_log_level(CommandCall& c) {
  auto s = state<SettingsServices>(c, "settings");
  if (!s) return std::unexpected(s.error());
  // The settings access and the logger are handed over separately: the command function works on
  // the settings and calls the lambda with the level as a number.
  return commands::set_log_level(
      (*s)->access(), [](std::uint8_t level) { desktop::log::set_file_level(level); }, c.payload());
}

CommandResult initialize_shortcuts(CommandCall& c) {
  auto s = state<SettingsServices>(c, "settings");
  if (!s) return std::unexpected(s.error());
  // A ShortcutsInitialized object in this registry is the mark that the work is done. It lives
  // with the application's state and not in a static variable, so a second application in the same
  // process starts unmarked.
  auto& registry = c.state_registry();
  // Three callbacks in the order test, work, mark. The command function decides from the first
  // whether the second runs, and uses the third to leave the mark. The registry is captured by
  // reference, which holds because it is used within this call; the services are held by
  // shared_ptr.
  return commands::initialize_shortcuts(
      {[&registry] { return registry.contains<ShortcutsInitialized>(); },
       [services = *s] { return services->initialize_shortcuts(); },
       [&registry] { registry.manage(std::make_shared<ShortcutsInitialized>()); }});
}

// Collects the path and three shared states before starting. The first one that is absent ends the
// command, so no half-equipped transcription begins.
CommandResult transcribe_file(CommandCall& c) {
  auto path = c.arg<std::string>("filePath");
  if (!path) return std::unexpected(path.error());
  auto transcription = state<TranscriptionManager>(c, "transcriptionManager");
  if (!transcription) return std::unexpected(transcription.error());
  auto translation = state<TranslationManager>(c, "translationManager");
  if (!translation) return std::unexpected(translation.error());
  auto s = state<SettingsServices>(c, "settings");
  if (!s) return std::unexpected(s.error());
  // Lives on this stack frame and is lent to the transcription, which is finished when the call
  // below returns.
  commands::file_transcription::ProgramHost host(*transcription, *translation, (*s)->access(),
                                                 c.app());
  // Runs inside the one file_transcription_state() object that cancel_file_transcription and
  // is_file_transcription_active also use; that is how a cancel reaches a transcription in
  // progress. The local `text` hides the shape function of that name for the rest of this body.
  auto text = commands::file_transcription::file_transcription_state().transcribe_file(host, *path);
  if (!text) return std::unexpected(text.error());
  return ordered_json(*text);
}

// For commands whose answer is fixed on this platform. The value is stored in the handler and
// copied out on each call.
CommandHandler constant(ordered_json value) {
  return [value = std::move(value)](CommandCall&) -> CommandResult { return value; };
}

}  // namespace

// Gives a handler that fails each call with one text, formatted when the handler is made: "Export"
// gives "Export is not available yet". The text is owned, so `what` need not outlive this call.
CommandHandler not_available_yet(std::string_view what) {
  return [text = fmt::format("{} is not available yet", what)](CommandCall&) -> CommandResult {
    return std::unexpected(text);
  };
}

// Converts the argument names of the rows into the keys the pages send: provider_id gives
// providerId. A leading underscore vanishes (_id gives id), several in a row count as one (a__b
// gives aB), and one at the end is dropped.
std::string camel_case(std::string_view snake) {
  std::string out;
  bool upper = false;
  for (char ch : snake) {
    if (ch == '_') {
      // Underscores before the first word start no word of their own.
      upper = !out.empty();
      continue;
    }
    // Only ASCII a to z is raised. Any other character is copied as it is and still uses up the
    // pending capital, so x_1a gives x1a and not x1A.
    out += upper && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    upper = false;
  }
  return out;
}

// The table is a local static, built once at the first call, and the language guarantees that
// concurrent first calls wait for it. The reference stays valid until the program ends, and rows
// are read in this order by both consumers.
const std::vector<CommandRow>& command_table() {
  namespace audio = commands::audio;
  namespace history = commands::history;
  // Columns: name, arguments, answer kind, answer type, how it runs, documentation, body. Argument
  // names are written in snake_case and checked under their camelCase key, so a body that reads
  // the payload itself must ask for "providerId", not "provider_id". The name is repeated in the
  // last column where the body is looked up by text; the two must be changed together.
  static const std::vector<CommandRow> table = {
      {"change_binding",
       {{"id", text}, {"binding", text}},
       Fallible,
       ref<describe_binding_response>,
       Sync,
       "",
       settings_body("change_binding")},
      {"reset_binding",
       {{"id", text}},
       Fallible,
       ref<describe_binding_response>,
       Sync,
       "",
       settings_body("reset_binding")},
      {"change_ptt_setting",
       {{"enabled", boolean}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_ptt_setting")},
      {"change_audio_feedback_setting",
       {{"enabled", boolean}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_audio_feedback_setting")},
      {"change_audio_feedback_volume_setting",
       {{"volume", f32}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_audio_feedback_volume_setting")},
      {"change_sound_theme_setting",
       {{"theme", text}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_sound_theme_setting")},
      {"change_start_hidden_setting",
       {{"enabled", boolean}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_start_hidden_setting")},
      {"change_autostart_setting",
       {{"enabled", boolean}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_autostart_setting")},
      {"change_translate_to_english_setting",
       {{"enabled", boolean}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_translate_to_english_setting")},
      {"change_selected_language_setting",
       {{"language", text}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_selected_language_setting")},
      {"change_overlay_position_setting",
       {{"position", text}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_overlay_position_setting")},
      {"change_debug_mode_setting",
       {{"enabled", boolean}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_debug_mode_setting")},
      {"change_word_correction_threshold_setting",
       {{"threshold", f64}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_word_correction_threshold_setting")},
      {"change_paste_method_setting",
       {{"method", text}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_paste_method_setting")},
      {"get_available_typing_tools", {}, Plain, texts, Sync, "", get_available_typing_tools},
      {"change_typing_tool_setting",
       {{"tool", text}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_typing_tool_setting")},
      {"change_external_script_path_setting",
       {{"path", optional_text}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_external_script_path_setting")},
      {"change_clipboard_handling_setting",
       {{"handling", text}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_clipboard_handling_setting")},
      {"change_auto_submit_setting",
       {{"enabled", boolean}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_auto_submit_setting")},
      {"change_auto_submit_key_setting",
       {{"key", text}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_auto_submit_key_setting")},
      {"change_post_process_enabled_setting",
       {{"enabled", boolean}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_post_process_enabled_setting")},
      {"change_experimental_enabled_setting",
       {{"enabled", boolean}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_experimental_enabled_setting")},
      {"change_post_process_base_url_setting",
       {{"provider_id", text}, {"base_url", text}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_post_process_base_url_setting")},
      {"change_post_process_api_key_setting",
       {{"provider_id", text}, {"api_key", text}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_post_process_api_key_setting")},
      {"change_post_process_model_setting",
       {{"provider_id", text}, {"model", text}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_post_process_model_setting")},
      {"set_post_process_provider",
       {{"provider_id", text}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("set_post_process_provider")},
      {"fetch_post_process_models",
       {{"provider_id", text}},
       Fallible,
       texts,
       Async,
       "",
       fetch_post_process_models},
      {"add_post_process_prompt",
       {{"name", text}, {"prompt", text}},
       Fallible,
       ref<describe_llm_prompt>,
       Sync,
       "",
       settings_body("add_post_process_prompt")},
      {"update_post_process_prompt",
       {{"id", text}, {"name", text}, {"prompt", text}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("update_post_process_prompt")},
      {"delete_post_process_prompt",
       {{"id", text}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("delete_post_process_prompt")},
      {"set_post_process_selected_prompt",
       {{"id", text}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("set_post_process_selected_prompt")},
      {"add_post_process_action",
       {{"key", u8},
        {"name", text},
        {"prompt", text},
        {"model", optional_text},
        {"provider_id", optional_text}},
       Fallible,
       ref<describe_post_process_action>,
       Sync,
       "",
       settings_body("add_post_process_action")},
      {"update_post_process_action",
       {{"key", u8},
        {"name", text},
        {"prompt", text},
        {"model", optional_text},
        {"provider_id", optional_text}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("update_post_process_action")},
      {"delete_post_process_action",
       {{"key", u8}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("delete_post_process_action")},
      {"add_saved_processing_model",
       {{"provider_id", text}, {"model_id", text}, {"label", text}},
       Fallible,
       ref<describe_saved_processing_model>,
       Sync,
       "",
       settings_body("add_saved_processing_model")},
      {"delete_saved_processing_model",
       {{"id", text}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("delete_saved_processing_model")},
      {"update_custom_words",
       {{"words", texts}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("update_custom_words")},
      {"suspend_binding",
       {{"id", text}},
       Fallible,
       nothing,
       Sync,
       " Temporarily unregister a binding while the user is editing it in the UI.\n"
       " This avoids firing the action while keys are being recorded.",
       settings_body("suspend_binding")},
      {"resume_binding",
       {{"id", text}},
       Fallible,
       nothing,
       Sync,
       " Re-register the binding after the user has finished editing.",
       settings_body("resume_binding")},
      {"change_mute_while_recording_setting",
       {{"enabled", boolean}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_mute_while_recording_setting")},
      {"change_append_trailing_space_setting",
       {{"enabled", boolean}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_append_trailing_space_setting")},
      {"change_text_cleanup_setting",
       {{"enabled", boolean}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_text_cleanup_setting")},
      {"change_app_language_setting",
       {{"language", text}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_app_language_setting")},
      {"change_update_checks_setting",
       {{"enabled", boolean}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_update_checks_setting")},
      {"change_keyboard_implementation_setting",
       {{"implementation", text}},
       Fallible,
       ref<describe_implementation_change_result>,
       Sync,
       " Change the keyboard implementation with runtime switching.\n"
       " This will unregister all shortcuts from the old implementation,\n"
       " validate shortcuts for the new implementation (resetting invalid ones to defaults),\n"
       " and register them with the new implementation.",
       settings_body("change_keyboard_implementation_setting")},
      {"get_keyboard_implementation",
       {},
       Plain,
       text,
       Sync,
       " Get the current keyboard implementation",
       settings_body("get_keyboard_implementation")},
      {"change_show_tray_icon_setting",
       {{"enabled", boolean}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_show_tray_icon_setting")},
      {"change_long_audio_model_setting",
       {{"model_id", optional_text}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_long_audio_model_setting")},
      {"change_long_audio_threshold_setting",
       {{"threshold", f32}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_long_audio_threshold_setting")},
      {"start_kelvo_keys_recording",
       {{"binding_id", text}},
       Fallible,
       nothing,
       Sync,
       " Start key recording mode",
       settings_body("start_kelvo_keys_recording")},
      {"stop_kelvo_keys_recording",
       {},
       Fallible,
       nothing,
       Sync,
       " Stop key recording mode",
       settings_body("stop_kelvo_keys_recording")},
      {"trigger_update_check",
       {},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("trigger_update_check")},
      {"detect_hardware",
       {},
       Plain,
       ref<describe_hardware_profile>,
       Sync,
       "",
       [](CommandCall& c) -> CommandResult {
         // Answered once the start-up probe has run, which the first request starts.
         commands::detect_hardware(hardware::startup_probe(), c.defer_reply());
         // The reply was handed on with defer_reply, so this null is not what the page receives.
         return nullptr;
       }},
      {"cancel_operation", {}, None, nothing, Sync, "", cancel_operation},
      {"get_app_dir_path",
       {},
       Fallible,
       text,
       Sync,
       "",
       [](CommandCall&) { return commands::get_app_dir_path(platform::app_data_dir); }},
      {"get_app_settings",
       {},
       Fallible,
       ref<describe_app_settings>,
       Sync,
       "",
       settings_body("get_app_settings")},
      {"get_default_settings",
       {},
       Fallible,
       ref<describe_app_settings>,
       Sync,
       "",
       settings_body("get_default_settings")},
      {"get_log_dir_path",
       {},
       Fallible,
       text,
       Sync,
       "",
       [](CommandCall&) { return commands::get_log_dir_path(platform::app_log_dir); }},
      {"set_log_level",
       {{"level", ref<describe_log_level>}},
       Fallible,
       nothing,
       Sync,
       "",
       set_log_level},
      {"open_recordings_folder",
       {},
       Fallible,
       nothing,
       Sync,
       "",
       open_folder_body(commands::open_recordings_folder, platform::app_data_dir)},
      {"open_log_dir",
       {},
       Fallible,
       nothing,
       Sync,
       "",
       open_folder_body(commands::open_log_dir, platform::app_log_dir)},
      {"open_app_data_dir",
       {},
       Fallible,
       nothing,
       Sync,
       "",
       open_folder_body(commands::open_app_data_dir, platform::app_data_dir)},
      {"check_apple_intelligence_available",
       {},
       Plain,
       boolean,
       Sync,
       " Check if Apple Intelligence is available on this device.\n"
       " Called by the frontend when the user selects Apple Intelligence provider.",
       constant(false)},
      {"initialize_input_simulator",
       {},
       Fallible,
       nothing,
       Sync,
       " Try to initialize the keyboard and mouse simulation.\n"
       " On macOS, returns an error if accessibility permissions are not granted.",
       initialize_input_simulator},
      {"initialize_shortcuts",
       {},
       Fallible,
       nothing,
       Sync,
       " Initialize keyboard shortcuts.\n"
       " On macOS, this should be called after accessibility permissions are granted.\n"
       " This is idempotent - calling it multiple times is safe.",
       initialize_shortcuts},
      {"get_available_models",
       {},
       Fallible,
       list_of<describe_model_info>,
       Async,
       "",
       model_body("get_available_models")},
      {"get_model_info",
       {{"model_id", text}},
       Fallible,
       nullable_ref<describe_model_info>,
       Async,
       "",
       model_body("get_model_info")},
      {"download_model", {{"model_id", text}}, Fallible, nothing, Async, "", download_model},
      {"delete_model",
       {{"model_id", text}},
       Fallible,
       nothing,
       Async,
       "",
       model_body("delete_model")},
      {"cancel_download",
       {{"model_id", text}},
       Fallible,
       nothing,
       Async,
       "",
       model_body("cancel_download")},
      {"set_active_model",
       {{"model_id", text}},
       Fallible,
       nothing,
       Async,
       "",
       model_body("set_active_model")},
      {"get_current_model", {}, Fallible, text, Async, "", model_body("get_current_model")},
      {"get_transcription_model_status",
       {},
       Fallible,
       optional_text,
       Async,
       "",
       model_body("get_transcription_model_status")},
      {"is_model_loading", {}, Fallible, boolean, Async, "", model_body("is_model_loading")},
      {"has_any_models_available",
       {},
       Fallible,
       boolean,
       Async,
       "",
       model_body("has_any_models_available")},
      {"has_any_models_or_downloads",
       {},
       Fallible,
       boolean,
       Async,
       "",
       model_body("has_any_models_or_downloads")},
      {"update_microphone_mode",
       {{"always_on", boolean}},
       Fallible,
       nothing,
       Sync,
       "",
       audio_deferred_body(audio::start_update_microphone_mode)},
      {"get_microphone_mode",
       {},
       Fallible,
       boolean,
       Sync,
       "",
       audio_body(audio::get_microphone_mode)},
      {"get_available_microphones",
       {},
       Fallible,
       list_of<describe_audio_device>,
       Sync,
       "",
       audio_body(audio::get_available_microphones)},
      {"set_selected_microphone",
       {{"device_name", text}},
       Fallible,
       nothing,
       Sync,
       "",
       audio_deferred_body(audio::start_set_selected_microphone)},
      {"get_selected_microphone",
       {},
       Fallible,
       text,
       Sync,
       "",
       audio_body(audio::get_selected_microphone)},
      {"get_available_output_devices",
       {},
       Fallible,
       list_of<describe_audio_device>,
       Sync,
       "",
       audio_body(audio::get_available_output_devices)},
      {"set_selected_output_device",
       {{"device_name", text}},
       Fallible,
       nothing,
       Sync,
       "",
       audio_body(audio::set_selected_output_device)},
      {"get_selected_output_device",
       {},
       Fallible,
       text,
       Sync,
       "",
       audio_body(audio::get_selected_output_device)},
      {"play_test_sound",
       {{"sound_type", text}},
       None,
       nothing,
       Async,
       "",
       audio_body(audio::play_test_sound)},
      {"check_custom_sounds",
       {},
       Plain,
       ref<describe_custom_sounds>,
       Sync,
       "",
       audio_body(audio::check_custom_sounds)},
      {"set_clamshell_microphone",
       {{"device_name", text}},
       Fallible,
       nothing,
       Sync,
       "",
       audio_body(audio::set_clamshell_microphone)},
      {"get_clamshell_microphone",
       {},
       Fallible,
       text,
       Sync,
       "",
       audio_body(audio::get_clamshell_microphone)},
      {"is_recording", {}, Plain, boolean, Sync, "", audio_body(audio::is_recording)},
      {"set_model_unload_timeout",
       {{"timeout", ref<describe_model_unload_timeout>}},
       None,
       nothing,
       Sync,
       "",
       set_model_unload_timeout},
      {"get_model_load_status",
       {},
       Fallible,
       ref<describe_model_load_status>,
       Sync,
       "",
       with_transcription<commands::transcription::get_model_load_status>},
      {"unload_model_manually",
       {},
       Fallible,
       nothing,
       Sync,
       "",
       with_transcription<commands::transcription::unload_model_manually>},
      {"get_history_entries",
       {},
       Fallible,
       list_of<describe_history_entry>,
       Async,
       "",
       history_body(history::get_history_entries)},
      {"toggle_history_entry_saved",
       {{"id", i64}},
       Fallible,
       nothing,
       Async,
       "",
       history_body(history::toggle_history_entry_saved)},
      {"get_audio_file_path",
       {{"file_name", text}},
       Fallible,
       text,
       Async,
       "",
       history_body(history::get_audio_file_path)},
      {"delete_history_entry",
       {{"id", i64}},
       Fallible,
       nothing,
       Async,
       "",
       history_body(history::delete_history_entry)},
      {"update_history_limit",
       {{"limit", usize}},
       Fallible,
       nothing,
       Async,
       "",
       history_body(history::update_history_limit)},
      {"update_recording_retention_period",
       {{"period", text}},
       Fallible,
       nothing,
       Async,
       "",
       history_body(history::update_recording_retention_period)},
      {"reprocess_history_entry",
       {{"id", i64}, {"model_id", text}},
       Fallible,
       text,
       Async,
       "",
       history_body(history::reprocess_history_entry)},
      {"change_gemini_api_key_setting",
       {{"api_key", text}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_gemini_api_key_setting")},
      {"change_gemini_model_setting",
       {{"model", text}},
       Fallible,
       nothing,
       Sync,
       "",
       settings_body("change_gemini_model_setting")},
      {"transcribe_file", {{"file_path", text}}, Fallible, text, Async, "", transcribe_file},
      {"cancel_file_transcription",
       {},
       Plain,
       boolean,
       Sync,
       "",
       [](CommandCall&) -> CommandResult {
         // Acts on the same shared object as transcribe_file, so it needs neither arguments nor
         // state from the call. The returned boolean goes to the page as the plain answer.
         return commands::file_transcription::file_transcription_state().cancel();
       }},
      {"is_file_transcription_active",
       {},
       Plain,
       boolean,
       Sync,
       "",
       [](CommandCall&) -> CommandResult {
         return commands::file_transcription::file_transcription_state().is_active();
       }},
      {"get_supported_audio_extensions",
       {},
       Plain,
       texts,
       Sync,
       "",
       [](CommandCall&) -> CommandResult {
         return commands::file_transcription::supported_audio_extensions();
       }},
      {"load_translation_model",
       {{"lang_code", text}},
       Fallible,
       nothing,
       Async,
       "",
       load_translation_model},
      {"unload_translation_model",
       {},
       Fallible,
       nothing,
       Sync,
       "",
       translation_body("unload_translation_model")},
      {"delete_translation_model",
       {{"lang_code", text}},
       Fallible,
       nothing,
       Async,
       "",
       translation_body("delete_translation_model")},
      {"is_translation_model_loaded",
       {},
       Plain,
       boolean,
       Sync,
       "",
       translation_body("is_translation_model_loaded")},
      {"get_translation_language",
       {},
       Plain,
       optional_text,
       Sync,
       "",
       translation_body("get_translation_language")},
      {"get_supported_translation_languages",
       {},
       Plain,
       text_pairs,
       Sync,
       "",
       translation_body("get_supported_translation_languages")},
      {"is_laptop",
       {},
       Fallible,
       boolean,
       Sync,
       " Stub implementation for non-macOS platforms\n"
       " Always returns false since laptop detection is macOS-specific",
       constant(false)},
  };
  return table;
}

// Describes each row in table order and, as a side effect, lets the shape functions enter their
// named types into `types`. The caller should therefore read the map after this call, when the
// types of all rows have been visited.
std::vector<CommandDescription> build_command_list(TypeDescriptionMap& types) {
  std::vector<CommandDescription> out;
  for (const auto& row : command_table()) {
    CommandDescription d;
    d.name = row.name;
    d.doc = row.doc;
    // Arguments keep their order and their snake_case spelling here; the conversion to camelCase
    // belongs to the check in with_checked_arguments.
    for (const auto& arg : row.args)
      d.args.emplace_back(std::string(arg.name), arg.shape(types));
    d.answer = row.answer;
    d.value = row.value(types);
    // The bodies report failure as text, so the error type is the same string for each Fallible
    // row. Plain and None rows leave it unset.
    if (row.answer == AnswerKind::Fallible) d.error = primitive_shape(Primitive::String);
    d.asynchronous = row.runs == CommandKind::Async;
    out.push_back(std::move(d));
  }
  return out;
}

namespace {

// The largest text an argument takes (each entry's, for a list) and the most entries of a list.
struct Bound {
  // The defaults apply to keys that bound_of does not list, so a new argument is limited even if
  // nobody adds it there.
  std::size_t text = settings::limits::kText;
  std::size_t entries = settings::limits::kWords;
};

// Chooses limits by the camelCase key alone, without regard to the command: "language" and
// "langCode" share a limit wherever they occur. A key must therefore be entered here in its
// converted form. Numeric arguments pass through too, such as the history commands' "id", but
// their limits have no effect because only texts and lists are measured.
Bound bound_of(std::string_view key) {
  namespace limits = settings::limits;
  auto is = [&](std::initializer_list<std::string_view> keys) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  // One value in the braces sets the text limit; `entries` keeps its default.
  if (is({"language", "langCode"})) return {limits::kLanguageCode};
  if (is({"apiKey"})) return {limits::kApiKey};
  if (is({"prompt"})) return {limits::kPrompt};
  // The one key that sets both limits: kWord for the length of each word and kWords for their
  // number.
  if (is({"words"})) return {limits::kWord, limits::kWords};
  if (is({"baseUrl"})) return {limits::kUrl};
  if (is({"path", "filePath"})) return {limits::kPath};
  if (is({"binding"})) return {limits::kBinding};
  // A saved model's id is the longest id an argument names.
  if (is({"id"})) return {limits::kSavedModelId};
  if (is({"providerId", "modelId", "bindingId", "fileName"})) return {limits::kIdentifier};
  if (is({"name", "model", "label", "deviceName"})) return {limits::kName};
  // An unlisted key, such as "theme" or "tool", ends here with the defaults of Bound.
  return {};
}

// The reason a present value does not read as `shape` within `bound`; none when it does.
std::optional<std::string> type_mismatch(const nlohmann::json& v, const TypeShape& shape,
                                         const Bound& bound) {
  using K = TypeShape::Kind;
  // Works by recursion: a nullable or list hands its inner shape and the same bound back to this
  // function, a named type goes to its own reader, and a primitive leaves this switch for the one
  // further down.
  switch (shape.kind) {
    case K::Nullable:
      // Null is accepted at once; any other value must fit the inner shape, so an optional text of
      // the wrong type is still refused.
      return v.is_null() ? std::nullopt : type_mismatch(v, shape.items.at(0), bound);
    case K::List: {
      if (!v.is_array()) return settings::invalid_type_error(v, "a sequence");
      // Counted before the entries are visited, so an overlong list is refused without examining
      // any of them. A list with exactly the permitted number passes.
      if (v.size() > bound.entries) return settings::list_too_long_error(v.size(), bound.entries);
      for (const auto& item : v) {
        // The first entry that fails decides the reason and the rest are not looked at. An empty
        // list has nothing to fail and passes.
        if (auto why = type_mismatch(item, shape.items.at(0), bound)) return why;
      }
      return std::nullopt;
    }
    case K::Reference: {
      // Named types are told apart by the name in their description, so renaming one there means
      // changing the text here as well. The type's reader is run just for its verdict: the value
      // it produces is dropped and the error text is kept.
      const std::string& name = shape.reference->name;
      if (name == "LogLevel") {
        auto level = settings::deserialize_log_level(v);
        return level ? std::nullopt : std::optional(level.error());
      }
      if (name == "ModelUnloadTimeout") {
        auto timeout = commands::transcription::read_model_unload_timeout(v);
        return timeout ? std::nullopt : std::optional(timeout.error());
      }
      // Reached when a call supplies an argument of another named type, not when the table is
      // built. A row that introduces such an argument needs its own branch above first.
      desktop::fatal(fmt::format("no argument reader for {}", name));
    }
    case K::Primitive:
      break;
    default:
      desktop::fatal("no argument reader for this shape");
  }
  // Separates two failures. With max 255 and label "u8", 255 passes; 256 and -1 are integers out
  // of range and give "invalid value"; 2.5 and "7" are of the wrong type and give the type error.
  auto unsigned_up_to = [&](std::uint64_t max,
                            std::string_view label) -> std::optional<std::string> {
    // The JSON library keeps a parsed number without a minus sign as unsigned, so this is the
    // usual way to pass.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return std::nullopt;
    // A non-negative number can also be stored as signed, for instance when the JSON was built
    // from an int. The sign is tested before the cast: -1 would turn into the largest 64-bit value
    // and pass where max is that value.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
        static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max) {
      return std::nullopt;
    }
    // is_number_integer is true for signed and unsigned storage alike, so any integer that failed
    // both tests above gets the range message.
    if (v.is_number_integer())
      return fmt::format("invalid value: {}, expected {}", settings::describe_json_value(v), label);
    return settings::invalid_type_error(v, label);
  };
  switch (shape.primitive) {
    case Primitive::Bool:
      return v.is_boolean() ? std::nullopt
                            : std::optional(settings::invalid_type_error(v, "a boolean"));
    case Primitive::String:
      if (!v.is_string()) return settings::invalid_type_error(v, "a string");
      // size() counts bytes, not characters: in UTF-8 a letter such as é uses two. A text of
      // exactly bound.text bytes passes.
      if (const auto size = v.get_ref<const std::string&>().size(); size > bound.text) {
        return settings::text_too_long_error(size, bound.text);
      }
      return std::nullopt;
    case Primitive::F32:
      // A whole number is accepted as well, because a page that sends 1.0 writes it as 1 in JSON.
      return v.is_number() ? std::nullopt : std::optional(settings::invalid_type_error(v, "f32"));
    case Primitive::F64:
      return v.is_number() ? std::nullopt : std::optional(settings::invalid_type_error(v, "f64"));
    case Primitive::U8:
      // 255 is the largest value of an unsigned byte, the type these arguments are described with.
      return unsigned_up_to(255, "u8");
    case Primitive::Usize:
      // No 64-bit unsigned number exceeds this limit, so only negative numbers, fractions and
      // values of other types are refused.
      return unsigned_up_to(std::numeric_limits<std::uint64_t>::max(), "u64");
    case Primitive::I64:
      // A number stored as signed already fits 64 bits, so there is no range left to test.
      if (v.is_number_integer() && !v.is_number_unsigned()) return std::nullopt;
      if (v.is_number_unsigned()) {
        // Unsigned storage reaches twice as far as i64, so the upper half must be refused:
        // 9223372036854775807 passes and 9223372036854775808 gives "invalid value". The limit is
        // cast to unsigned so that both sides of the comparison have one type.
        if (v.get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return std::nullopt;
        }
        return fmt::format("invalid value: {}, expected i64", settings::describe_json_value(v));
      }
      return settings::invalid_type_error(v, "i64");
    default:
      desktop::fatal("no argument reader for this primitive");
  }
}

// The command wrapper's argument step: every declared argument is read from its camelCase key
// before the body runs, and the first that is missing or of the wrong type answers the argument
// error instead.
CommandHandler with_checked_arguments(const CommandRow& row) {
  // Without declared arguments there is nothing to check: the body is used directly and the
  // payload, whatever its form, goes to it unexamined.
  if (row.args.empty()) return row.body;
  // What a call needs for one argument, worked out at registration so that no name is converted
  // and no limit looked up while a command is being answered.
  struct Checked {
    std::string key;
    TypeShape shape;
    Bound bound;
  };
  std::vector<Checked> checked;
  // The shape functions need a map to describe named types into. This one is local to the
  // registration; the descriptions handed to callers come from build_command_list with its own
  // map.
  TypeDescriptionMap types;
  for (const auto& arg : row.args) {
    auto key = camel_case(arg.name);
    // The limit is chosen by the converted key, the same spelling under which the value is later
    // searched in the payload.
    checked.push_back({key, arg.shape(types), bound_of(key)});
  }
  // Holds copies of the checks and the body, so the handler does not depend on the row it was made
  // from.
  return [checked = std::move(checked), body = row.body](CommandCall& c) -> CommandResult {
    const auto& payload = c.payload();
    // A payload of raw bytes has no keys to look up, so the call fails in the name of the first
    // argument. front() is valid because rows without arguments returned earlier.
    if (c.is_bytes()) {
      const auto& key = checked.front().key;
      return std::unexpected(invalid_args(c.name(), key, bytes_payload(c.name(), key)));
    }
    // Follows the order of the row: if two arguments are wrong, the page hears of the one declared
    // first.
    for (const auto& [key, shape, bound] : checked) {
      const nlohmann::json* value = nullptr;
      // A payload that is not an object leaves the pointer null and is treated as if the key were
      // missing. The pointer refers into the payload itself, so no value is copied for the check.
      if (payload.is_object()) {
        if (auto it = payload.find(key); it != payload.end()) value = &*it;
      }
      if (!value) {
        // A nullable argument may be left out as well as sent as null: add_post_process_action
        // passes without "model". The payload is not filled in, so the body must cope with the
        // absent key.
        if (shape.kind == TypeShape::Kind::Nullable) continue;
        return std::unexpected(invalid_args(c.name(), key, missing_key(c.name(), key)));
      }
      if (auto why = type_mismatch(*value, shape, bound)) {
        return std::unexpected(invalid_args(c.name(), key, *why));
      }
    }
    // The check converts nothing and stores nothing. The body reads the same payload again, now
    // knowing that each required key is there with a fitting type and within its limit.
    return body(c);
  };
}

}  // namespace

// Gives each row to the dispatcher under its snake_case name, together with its Sync or Async mark
// and the checked body. The first call to command_table may happen here, which makes this the
// point where an unknown body name comes to light.
void register_commands(CommandDispatcher& dispatcher) {
  for (const auto& row : command_table())
    dispatcher.add(std::string(row.name), row.runs, with_checked_arguments(row));
}

}  // namespace velmo_app_lib
