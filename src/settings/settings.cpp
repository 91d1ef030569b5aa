/*
 * Builds the default settings record, partly from fixed tables and partly from the user's language
 * environment. The locale variables become an ordered list of language names, and the first name
 * yields two defaults: a speech language limited to a fixed list, and an application language tag
 * that is not checked against one. The provider table supplies the ids of the default API-key and
 * model maps, so the three agree. Nothing is cached: the environment is read again whenever a
 * language default is computed.
 */
#include "settings/settings.h"

#include <algorithm>
#include <cstdlib>

namespace velmo_app_lib::settings {
namespace {

// "pt_BR.UTF-8@euro" -> "pt_BR"; "C" and "POSIX" (with any encoding) -> empty.
std::string strip_locale_name(std::string_view name) {
  // Without either character cut is npos and substr keeps the whole name, so "de" stays "de";
  // "C.UTF-8" is cut to "C" and then dropped.
  const auto cut = name.find_first_of(".@");
  std::string_view base = name.substr(0, cut);
  if (base == "C" || base == "POSIX") return {};
  return std::string(base);
}

// Entries must be lower case, because the code is lowered before the search. The stated size must
// match the list: a spare element would be an empty view, which an empty code would match.
constexpr std::array<std::string_view, 30> kSpeechLanguages{
    "en", "fr", "de", "es", "it", "pt", "nl", "pl", "ru", "uk", "zh", "ja", "ko", "ar", "tr",
    "cs", "sv", "da", "no", "fi", "el", "hu", "ro", "bg", "hr", "sk", "hi", "id", "vi", "th"};

std::optional<std::string> first_ui_language() {
  auto languages = preferred_ui_languages();
  if (languages.empty()) return std::nullopt;
  return std::move(languages.front());
}

const char kDefaultPrompt[] =
    "Clean this transcript:\n"
    "1. Fix spelling, capitalization, and punctuation errors\n"
    "2. Convert number words to digits (twenty-five \u2192 25, ten percent \u2192 10%, five "
    "dollars "
    "\u2192 $5)\n"
    "3. Replace spoken punctuation with symbols (period \u2192 ., comma \u2192 ,, question mark "
    "\u2192 ?)\n"
    "4. Remove filler words (um, uh, like as filler)\n"
    "5. Keep the language in the original version (if it was french, keep it in french for "
    "example)\n"
    "\n"
    "Preserve exact meaning and word order. Do not paraphrase or reorder content.\n"
    "\n"
    "Return only the cleaned transcript.\n"
    "\n"
    "Transcript:\n"
    "${output}";

}  // namespace

std::vector<std::string> preferred_ui_languages() {
  std::vector<std::string> result;
  // LANGUAGE is a priority list; it only counts when the locale itself is not "C".
  auto add = [&](std::string_view raw) {
    std::string name = strip_locale_name(raw);
    // A repeated name keeps its first, most preferred place: LANGUAGE="de:en_US:de" with only
    // LANG="de_DE.UTF-8" besides gives de, en_US, de_DE.
    if (!name.empty() && std::find(result.begin(), result.end(), name) == result.end()) {
      result.push_back(std::move(name));
    }
  };
  if (const char* language = std::getenv("LANGUAGE"); language != nullptr && *language != '\0') {
    std::string_view list(language);
    while (!list.empty()) {
      const auto colon = list.find(':');
      add(list.substr(0, colon));
      // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing off the
      // last entry.
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    add(value);
    break;  // the first set variable is the locale in force
  }
  return result;
}

// "pt_BR" and "PT-br" both give "pt"; "nb_NO" gives "nb", which is not in the list, so the result
// is "en".
std::string selected_language_from(const std::optional<std::string>& first) {
  if (!first) return "en";
  std::string code = first->substr(0, first->find_first_of("-_"));
  std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (std::find(kSpeechLanguages.begin(), kSpeechLanguages.end(), code) != kSpeechLanguages.end()) {
    return code;
  }
  return "en";
}

// Changes only the separator, so "pt_BR" becomes "pt-BR"; letter case and region are kept.
std::string app_language_from(const std::optional<std::string>& first) {
  if (!first) return "en";
  std::string tag = *first;
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

std::string default_selected_language() {
  return selected_language_from(first_ui_language());
}

std::string default_app_language() {
  return app_language_from(first_ui_language());
}

std::map<std::string, ShortcutBinding> default_bindings() {
  std::map<std::string, ShortcutBinding> bindings;
  // The id serves as map key and as the record's own id, and the same keys fill both the default
  // and the current binding.
  auto add = [&](const char* id, const char* name, const char* description, const char* keys) {
    bindings.emplace(id, ShortcutBinding{id, name, description, keys, keys});
  };
  add("transcribe", "Transcribe", "Converts your speech into text.", "ctrl+space");
  add("transcribe_with_post_process", "Transcribe with Post-Processing",
      "Converts your speech into text and applies AI post-processing.", "ctrl+shift+space");
  add("cancel", "Cancel", "Cancels the current recording.", "escape");
  return bindings;
}

// ensure_post_process_provider_defaults matches stored providers by these ids and copies the last
// flag into them. Changing an id therefore adds a second provider to existing records instead of
// renaming the first.
std::vector<PostProcessProvider> default_post_process_providers() {
  const std::optional<std::string> models = "/models";
  return {
      {"openai", "OpenAI", "https://api.openai.com/v1", false, models, true},
      {"zai", "Z.AI", "https://api.z.ai/api/paas/v4", false, models, true},
      {"openrouter", "OpenRouter", "https://openrouter.ai/api/v1", false, models, true},
      {"anthropic", "Anthropic", "https://api.anthropic.com/v1", false, models, false},
      {"groq", "Groq", "https://api.groq.com/openai/v1", false, models, false},
      {"cerebras", "Cerebras", "https://api.cerebras.ai/v1", false, models, true},
      {"gemini", "Gemini", "https://generativelanguage.googleapis.com/v1beta", false, std::nullopt,
       false},
      {"custom", "Custom", "http://localhost:11434/v1", true, models, false},
  };
}

std::vector<LLMPrompt> default_post_process_prompts() {
  return {{"default_improve_transcriptions", "Improve Transcriptions", kDefaultPrompt}};
}

std::map<std::string, std::string> default_post_process_api_keys() {
  std::map<std::string, std::string> keys;
  for (const auto& provider : default_post_process_providers())
    keys.emplace(provider.id, "");
  return keys;
}

// Reuses the key map for its shape: one entry for each provider id, with an empty text as the
// model.
std::map<std::string, std::string> default_post_process_models() {
  return default_post_process_api_keys();
}

AppSettings default_settings() {
  AppSettings s;  // the member initialisers hold every fixed default
  s.bindings = default_bindings();
  s.selected_language = default_selected_language();
  s.post_process_providers = default_post_process_providers();
  s.post_process_api_keys = default_post_process_api_keys();
  s.post_process_models = default_post_process_models();
  s.post_process_prompts = default_post_process_prompts();
  s.app_language = default_app_language();
  return s;
}

}  // namespace velmo_app_lib::settings
