// Post-processing configuration commands: providers, keys, models, prompts, actions, saved
// models, custom words and the Gemini settings. None of them logs or emits anything.
#include "settings/json_forms.h"
#include "settings/limits.h"
#include "shortcut/command_args.h"
#include "shortcut/settings_commands.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace velmo_app_lib::shortcut {

using nlohmann::json;
using Value = nlohmann::ordered_json;
using settings::AppSettings;

namespace {

// Called inside the try_update callbacks, so that the check and the following write see the same
// settings record.
bool has_provider(const AppSettings& s, const std::string& id) {
  return std::any_of(s.post_process_providers.begin(), s.post_process_providers.end(),
                     [&](const settings::PostProcessProvider& p) { return p.id == id; });
}

std::string provider_not_found(const std::string& id) {
  return fmt::format("Provider '{}' not found", id);
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Absent, empty or white space only: none; otherwise as received.
std::optional<std::string> non_blank(std::optional<std::string> value) {
  if (!value || is_blank(*value)) return std::nullopt;
  return value;
}

// Whether `url` parses as an absolute URL, and whether it has a host.
enum class UrlCheck { Ok, Invalid, NoHost };
// Parses with libcurl's URL API and contacts no server. Failing to get a handle is reported as
// Invalid. NoHost is kept apart from Invalid so that the caller can give a more precise message.
UrlCheck check_url(const std::string& url) {
  // The unique_ptr calls curl_url_cleanup on every return path, including the early ones.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return UrlCheck::Invalid;
  // Flags of 0 ask for strict parsing: libcurl does not guess a missing scheme, so "example/path"
  // is not accepted as an absolute URL.
  const CURLUcode parsed = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (parsed == CURLUE_NO_HOST) return UrlCheck::NoHost;
  if (parsed != CURLUE_OK) return UrlCheck::Invalid;
  char* host = nullptr;
  // On success libcurl allocates the host string, and the caller has to release it with curl_free.
  const CURLUcode got = curl_url_get(handle.get(), CURLUPART_HOST, &host, 0);
  // Worked out before the string is freed, because it reads the first character. An empty host
  // counts as no host, even though the call itself succeeded.
  const bool has_host = got == CURLUE_OK && host != nullptr && host[0] != '\0';
  // Also reached when no host was returned; curl_free accepts a null pointer.
  curl_free(host);
  return has_host ? UrlCheck::Ok : UrlCheck::NoHost;
}

// Arguments shared by adding and updating an action. For model and provider_id, nullopt means that
// the argument was absent, empty or blank.
struct ActionArgs {
  std::uint8_t key;
  std::string name;
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> provider_id;
};

// Reads the arguments in a fixed order and returns the first error, so a call with several bad
// arguments reports just one. The key is only required to be an 8-bit number here; the range of 1
// to 9 is checked by the add command.
std::expected<ActionArgs, std::string> read_action_args(std::string_view cmd, const json& call) {
  auto key = args::required_u8(cmd, call, "key");
  if (!key) return std::unexpected(key.error());
  auto name = args::required_string(cmd, call, "name");
  if (!name) return std::unexpected(name.error());
  auto prompt = args::required_string(cmd, call, "prompt");
  if (!prompt) return std::unexpected(prompt.error());
  auto model = args::optional_string(cmd, call, "model");
  if (!model) return std::unexpected(model.error());
  auto provider = args::optional_string(cmd, call, "providerId");
  if (!provider) return std::unexpected(provider.error());
  return ActionArgs{*key, std::move(*name), std::move(*prompt), non_blank(std::move(*model)),
                    non_blank(std::move(*provider))};
}

}  // namespace

// Arguments are read before the record is opened, and the callback assigns only after its last
// check, so a refused URL leaves the provider as it was. The checks run from general to specific:
// provider exists, provider is editable, scheme, full parse.
CommandResult change_post_process_base_url_setting(SettingsCommandContext& ctx, const json& call) {
  constexpr std::string_view cmd = "change_post_process_base_url_setting";
  auto provider_id = args::required_string(cmd, call, "providerId");
  if (!provider_id) return std::unexpected(provider_id.error());
  auto base_url = args::required_string(cmd, call, "baseUrl");
  if (!base_url) return std::unexpected(base_url.error());

  return ctx.settings.try_update([&](AppSettings& s) -> CommandResult {
    auto it =
        std::find_if(s.post_process_providers.begin(), s.post_process_providers.end(),
                     [&](const settings::PostProcessProvider& p) { return p.id == *provider_id; });
    if (it == s.post_process_providers.end()) {
      return std::unexpected(provider_not_found(*provider_id));
    }
    // Only the provider with the id "custom" has an editable address. The message shows the label
    // rather than the id.
    if (it->id != "custom") {
      return std::unexpected(
          fmt::format("Provider '{}' does not allow editing the base URL", it->label));
    }
    if (!base_url->starts_with("http://") && !base_url->starts_with("https://")) {
      return std::unexpected(std::string("URL must start with http:// or https://"));
    }
    switch (check_url(*base_url)) {
      case UrlCheck::Invalid:
        return std::unexpected(std::string("Invalid URL format"));
      case UrlCheck::NoHost:
        return std::unexpected(std::string("Invalid URL: no host"));
      case UrlCheck::Ok:
        break;
    }
    // Stored exactly as received. The parse only judges the text, so no normalised form replaces
    // it and a trailing slash stays.
    it->base_url = *base_url;
    return Value(nullptr);
  });
}

// The key goes through protect_key first, and only the result is placed in the settings. As the
// provider is looked up afterwards, an unknown provider is reported only once protection has
// succeeded.
CommandResult change_post_process_api_key_setting(SettingsCommandContext& ctx, const json& call) {
  constexpr std::string_view cmd = "change_post_process_api_key_setting";
  auto provider_id = args::required_string(cmd, call, "providerId");
  if (!provider_id) return std::unexpected(provider_id.error());
  auto api_key = args::required_string(cmd, call, "apiKey");
  if (!api_key) return std::unexpected(api_key.error());
  // Protected before the record is locked: protection may wait for the keyring.
  auto stored = ctx.settings.protect_key(*api_key);
  if (!stored) return std::unexpected(stored.error());
  return ctx.settings.try_update([&](AppSettings& s) -> CommandResult {
    if (!has_provider(s, *provider_id)) return std::unexpected(provider_not_found(*provider_id));
    // Adds the key or replaces the earlier one for this provider. The value is moved out of the
    // captured result, so the callback must not run a second time expecting to find it there.
    s.post_process_api_keys[*provider_id] = std::move(*stored);
    return Value(nullptr);
  });
}

// The model name is stored without comparing it to any list, and an empty string is accepted. Each
// provider has its own entry, so switching provider does not lose the model chosen for another.
CommandResult change_post_process_model_setting(SettingsCommandContext& ctx, const json& call) {
  constexpr std::string_view cmd = "change_post_process_model_setting";
  auto provider_id = args::required_string(cmd, call, "providerId");
  if (!provider_id) return std::unexpected(provider_id.error());
  auto model = args::required_string(cmd, call, "model");
  if (!model) return std::unexpected(model.error());
  return ctx.settings.try_update([&](AppSettings& s) -> CommandResult {
    if (!has_provider(s, *provider_id)) return std::unexpected(provider_not_found(*provider_id));
    s.post_process_models[*provider_id] = *model;
    return Value(nullptr);
  });
}

// Changes only which provider is selected. Keys and models are kept under their provider ids and
// stay as they are.
CommandResult set_post_process_provider(SettingsCommandContext& ctx, const json& call) {
  auto provider_id = args::required_string("set_post_process_provider", call, "providerId");
  if (!provider_id) return std::unexpected(provider_id.error());
  return ctx.settings.try_update([&](AppSettings& s) -> CommandResult {
    if (!has_provider(s, *provider_id)) return std::unexpected(provider_not_found(*provider_id));
    s.post_process_provider_id = *provider_id;
    return Value(nullptr);
  });
}

// Returns the created prompt, because its id is generated here and the caller needs it to update,
// select or delete the prompt later.
CommandResult add_post_process_prompt(SettingsCommandContext& ctx, const json& call) {
  constexpr std::string_view cmd = "add_post_process_prompt";
  auto name = args::required_string(cmd, call, "name");
  if (!name) return std::unexpected(name.error());
  auto prompt = args::required_string(cmd, call, "prompt");
  if (!prompt) return std::unexpected(prompt.error());
  return ctx.settings.try_update([&](AppSettings& s) -> CommandResult {
    // Tested before adding, so the list can reach the limit but a call cannot take it beyond. With
    // a limit of 3, a list of 2 accepts one more and a list of 3 refuses.
    if (s.post_process_prompts.size() >= settings::limits::kPrompts) {
      return std::unexpected(
          fmt::format("Too many prompts: there can be at most {}", settings::limits::kPrompts));
    }
    // The id is the creation time in milliseconds; a prompt made within the same millisecond as
    // an existing one takes the next free number, so ids stay unique.
    std::int64_t stamp = ctx.now_ms();
    // Looks at the list being edited, inside the same callback that appends, so the id found free
    // is still free when the prompt is added.
    auto taken = [&](const std::string& id) {
      return std::any_of(s.post_process_prompts.begin(), s.post_process_prompts.end(),
                         [&](const settings::LLMPrompt& p) { return p.id == id; });
    };
    std::string id = fmt::format("prompt_{}", stamp);
    // With prompt_1000 and prompt_1001 present and a stamp of 1000, the loop tries 1001 and
    // settles on prompt_1002. It ends because the list is finite and the number rises on each
    // pass.
    while (taken(id))
      id = fmt::format("prompt_{}", ++stamp);
    settings::LLMPrompt created{id, *name, *prompt};
    s.post_process_prompts.push_back(created);
    return Value(settings::to_ipc_json(created));
  });
}

// Replaces name and text together; both arguments are required, so there is no partial update. The
// id and the position in the list stay, which keeps a selection pointing at this prompt valid.
CommandResult update_post_process_prompt(SettingsCommandContext& ctx, const json& call) {
  constexpr std::string_view cmd = "update_post_process_prompt";
  auto id = args::required_string(cmd, call, "id");
  if (!id) return std::unexpected(id.error());
  auto name = args::required_string(cmd, call, "name");
  if (!name) return std::unexpected(name.error());
  auto prompt = args::required_string(cmd, call, "prompt");
  if (!prompt) return std::unexpected(prompt.error());
  return ctx.settings.try_update([&](AppSettings& s) -> CommandResult {
    auto it = std::find_if(s.post_process_prompts.begin(), s.post_process_prompts.end(),
                           [&](const settings::LLMPrompt& p) { return p.id == *id; });
    if (it == s.post_process_prompts.end()) {
      return std::unexpected(fmt::format("Prompt with id '{}' not found", *id));
    }
    it->name = *name;
    it->prompt = *prompt;
    return Value(nullptr);
  });
}

// Keeps two rules: at least one prompt remains, and the selection does not refer to the deleted
// prompt.
CommandResult delete_post_process_prompt(SettingsCommandContext& ctx, const json& call) {
  auto id = args::required_string("delete_post_process_prompt", call, "id");
  if (!id) return std::unexpected(id.error());
  return ctx.settings.try_update([&](AppSettings& s) -> CommandResult {
    // Comes before the id lookup. With a single prompt left, even an unknown id therefore gets the
    // message about the last prompt.
    if (s.post_process_prompts.size() < 2) {
      return std::unexpected(std::string("Cannot delete the last prompt"));
    }
    const auto removed = std::erase_if(s.post_process_prompts,
                                       [&](const settings::LLMPrompt& p) { return p.id == *id; });
    if (removed == 0) return std::unexpected(fmt::format("Prompt with id '{}' not found", *id));
    // If the deleted prompt was selected, the first remaining one takes over: with prompts a, b
    // and c and a selected, deleting a selects b. Any other selection is left alone. The empty
    // case is handled because front() on an empty vector is undefined.
    if (s.post_process_selected_prompt_id == *id) {
      s.post_process_selected_prompt_id = s.post_process_prompts.empty()
                                              ? std::nullopt
                                              : std::optional(s.post_process_prompts.front().id);
    }
    return Value(nullptr);
  });
}

// The id must belong to an existing prompt, so the selection cannot be set to something that later
// lookups would miss. An unknown id leaves the previous selection in place.
CommandResult set_post_process_selected_prompt(SettingsCommandContext& ctx, const json& call) {
  auto id = args::required_string("set_post_process_selected_prompt", call, "id");
  if (!id) return std::unexpected(id.error());
  return ctx.settings.try_update([&](AppSettings& s) -> CommandResult {
    if (std::none_of(s.post_process_prompts.begin(), s.post_process_prompts.end(),
                     [&](const settings::LLMPrompt& p) { return p.id == *id; })) {
      return std::unexpected(fmt::format("Prompt with id '{}' not found", *id));
    }
    s.post_process_selected_prompt_id = *id;
    return Value(nullptr);
  });
}

CommandResult add_post_process_action(SettingsCommandContext& ctx, const json& call) {
  auto action = read_action_args("add_post_process_action", call);
  if (!action) return std::unexpected(action.error());
  // Needs no settings, so it is decided before the record is opened: 0 and 10 are refused, 1 and 9
  // pass.
  if (action->key < 1 || action->key > 9) {
    return std::unexpected(std::string("Action key must be between 1 and 9"));
  }
  return ctx.settings.try_update([&](AppSettings& s) -> CommandResult {
    // The key is the identity of an action: update and delete find it by key alone. Together with
    // the range check, this limits the keys 1 to 9 to one action each.
    if (std::any_of(s.post_process_actions.begin(), s.post_process_actions.end(),
                    [&](const settings::PostProcessAction& a) { return a.key == action->key; })) {
      return std::unexpected(fmt::format("Action with key {} already exists", action->key));
    }
    settings::PostProcessAction created{action->key, action->name, action->prompt, action->model,
                                        action->provider_id};
    s.post_process_actions.push_back(created);
    return Value(settings::to_ipc_json(created));
  });
}

// Finds the action by key, so the key itself cannot be changed here; moving an action to another
// key takes a delete and an add.
CommandResult update_post_process_action(SettingsCommandContext& ctx, const json& call) {
  auto action = read_action_args("update_post_process_action", call);
  if (!action) return std::unexpected(action.error());
  return ctx.settings.try_update([&](AppSettings& s) -> CommandResult {
    auto it =
        std::find_if(s.post_process_actions.begin(), s.post_process_actions.end(),
                     [&](const settings::PostProcessAction& a) { return a.key == action->key; });
    if (it == s.post_process_actions.end()) {
      return std::unexpected(fmt::format("Action with key {} not found", action->key));
    }
    it->name = action->name;
    it->prompt = action->prompt;
    // Model and provider are overwritten even when the call left them out. Omitting them, or
    // sending blanks, clears the earlier choice, so a caller that wants to keep it has to send it
    // again.
    it->model = action->model;
    it->provider_id = action->provider_id;
    return Value(nullptr);
  });
}

// Unlike prompts, actions may all be deleted. The number of removed entries tells a real deletion
// from an unknown key.
CommandResult delete_post_process_action(SettingsCommandContext& ctx, const json& call) {
  auto key = args::required_u8("delete_post_process_action", call, "key");
  if (!key) return std::unexpected(key.error());
  return ctx.settings.try_update([&](AppSettings& s) -> CommandResult {
    const auto removed =
        std::erase_if(s.post_process_actions,
                      [&](const settings::PostProcessAction& a) { return a.key == *key; });
    if (removed == 0) return std::unexpected(fmt::format("Action with key {} not found", *key));
    return Value(nullptr);
  });
}

CommandResult add_saved_processing_model(SettingsCommandContext& ctx, const json& call) {
  constexpr std::string_view cmd = "add_saved_processing_model";
  auto provider_id = args::required_string(cmd, call, "providerId");
  if (!provider_id) return std::unexpected(provider_id.error());
  auto model_id = args::required_string(cmd, call, "modelId");
  if (!model_id) return std::unexpected(model_id.error());
  auto label = args::required_string(cmd, call, "label");
  if (!label) return std::unexpected(label.error());
  return ctx.settings.try_update([&](AppSettings& s) -> CommandResult {
    if (s.saved_processing_models.size() >= settings::limits::kSavedModels) {
      return std::unexpected(fmt::format("Too many saved models: there can be at most {}",
                                         settings::limits::kSavedModels));
    }
    // The id is derived from its parts: provider "custom" and model "m1" give "custom:m1".
    // delete_saved_processing_model takes the id apart again, so both places have to use the same
    // format.
    const std::string id = *provider_id + ":" + *model_id;
    // Duplicates are judged by id, not by label. The same provider and model under a new label are
    // refused, while two different models may share a label.
    if (std::any_of(s.saved_processing_models.begin(), s.saved_processing_models.end(),
                    [&](const settings::SavedProcessingModel& m) { return m.id == id; })) {
      return std::unexpected(fmt::format("Model '{}' is already saved", *label));
    }
    settings::SavedProcessingModel created{id, *provider_id, *model_id, *label};
    s.saved_processing_models.push_back(created);
    return Value(settings::to_ipc_json(created));
  });
}

// Removes the saved model and also clears it from the actions that use it, within one callback, so
// the list and the actions change together.
CommandResult delete_saved_processing_model(SettingsCommandContext& ctx, const json& call) {
  auto id = args::required_string("delete_saved_processing_model", call, "id");
  if (!id) return std::unexpected(id.error());
  return ctx.settings.try_update([&](AppSettings& s) -> CommandResult {
    const auto removed =
        std::erase_if(s.saved_processing_models,
                      [&](const settings::SavedProcessingModel& m) { return m.id == *id; });
    if (removed == 0) return std::unexpected(fmt::format("Saved model '{}' not found", *id));
    // Splits at the first colon, so "custom:a:b" gives provider "custom" and model "a:b". A model
    // name may therefore contain colons, while the split relies on provider ids having none.
    const auto colon = id->find(':');
    const std::string provider_part = id->substr(0, colon);
    // An id without a colon has no model part. The provider part is then the whole id, because
    // substr with npos runs to the end.
    const std::optional<std::string> model_part =
        colon == std::string::npos ? std::nullopt : std::optional(id->substr(colon + 1));
    for (auto& action : s.post_process_actions) {
      // Both parts must match, so an action using another model of the same provider is untouched.
      // The models are compared as optionals, where two empty ones are equal.
      if (action.provider_id && *action.provider_id == provider_part &&
          action.model == model_part) {
        // Both fields are cleared together, leaving no provider without its model. The action
        // keeps its key, name and prompt.
        action.model.reset();
        action.provider_id.reset();
      }
    }
    return Value(nullptr);
  });
}

// The received list replaces the old one as a whole; nothing is merged, so an empty list removes
// all custom words. The list is moved into the settings, which leaves the captured argument
// unusable for a second run of the callback.
CommandResult update_custom_words(SettingsCommandContext& ctx, const json& call) {
  auto words = args::required_string_list("update_custom_words", call, "words");
  if (!words) return std::unexpected(words.error());
  return ctx.settings.try_update([&](AppSettings& s) -> CommandResult {
    s.custom_words = std::move(*words);
    return Value(nullptr);
  });
}

CommandResult change_gemini_api_key_setting(SettingsCommandContext& ctx, const json& call) {
  auto api_key = args::required_string("change_gemini_api_key_setting", call, "apiKey");
  if (!api_key) return std::unexpected(api_key.error());
  // Protected ahead of try_update for the same reason as the provider keys: the settings record
  // should not be held during a possible wait.
  auto stored = ctx.settings.protect_key(*api_key);
  if (!stored) return std::unexpected(stored.error());
  return ctx.settings.try_update([&](AppSettings& s) -> CommandResult {
    // The optional distinguishes "no key" from a stored one: an empty protected value is saved as
    // nullopt, so readers do not meet an empty string written here.
    s.gemini_api_key = stored->empty() ? std::nullopt : std::optional(*stored);
    return Value(nullptr);
  });
}

// Accepts any string the argument reader returns, without checking it against known models.
CommandResult change_gemini_model_setting(SettingsCommandContext& ctx, const json& call) {
  auto model = args::required_string("change_gemini_model_setting", call, "model");
  if (!model) return std::unexpected(model.error());
  return ctx.settings.try_update([&](AppSettings& s) -> CommandResult {
    s.gemini_model = *model;
    return Value(nullptr);
  });
}

}  // namespace velmo_app_lib::shortcut
