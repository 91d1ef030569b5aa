/*
 * Runs the translation commands against one shared manager and turns its failures into error
 * texts. A request enters through the dispatcher, which looks the name up in a fixed table and
 * calls the entry with the JSON arguments. Handlers that need a language code check it before they
 * call the manager. The asynchronous flag moves no work to another thread here; it only decides
 * whether an exception becomes an error text.
 */
#include "commands/translation.h"

#include <fmt/format.h>

#include "commands/args.h"
#include "lib/dispatcher.h"
#include "managers/translation/languages.h"

namespace velmo_app_lib::commands::translation {

namespace mt = managers::translation;

// Keeps the wording of a load failure in one place, so other callers can report it with the same
// prefix.
std::string load_failed(std::string_view reason) {
  return fmt::format("Failed to load translation model: {}", reason);
}

CommandResult load_translation_model(Manager& manager, const nlohmann::json& args) {
  auto code = string_arg(args, "langCode", "load_translation_model");
  if (!code) return std::unexpected(code.error());
  if (auto r = manager.load_model(*code); !r) {
    return std::unexpected(load_failed(r.error().text()));
  }
  return nullptr;
}

CommandResult delete_translation_model(Manager& manager, const nlohmann::json& args) {
  auto code = string_arg(args, "langCode", "delete_translation_model");
  if (!code) return std::unexpected(code.error());
  if (auto r = manager.delete_model(*code); !r) {
    return std::unexpected(fmt::format("Failed to delete translation model: {}", r.error().text()));
  }
  return nullptr;
}

CommandResult unload_translation_model(Manager& manager, const nlohmann::json&) {
  manager.unload_model();
  return nullptr;
}

CommandResult is_translation_model_loaded(Manager& manager, const nlohmann::json&) {
  // The bool becomes a JSON true or false; this query has no error answer.
  return manager.is_loaded();
}

CommandResult get_translation_language(Manager& manager, const nlohmann::json&) {
  // No loaded language is a successful null, not an error.
  if (auto code = manager.loaded_language()) return *code;
  return nullptr;
}

// Needs neither argument; they are there so the function fits the `Command` signature of the
// table. The answer is an array of [code, native name] pairs in the order of the language table.
CommandResult get_supported_translation_languages(Manager&, const nlohmann::json&) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : mt::TRANSLATION_LANGUAGES) {
    out.push_back(nlohmann::json::array({std::string(row.code), std::string(row.native_name)}));
  }
  return out;
}

const std::map<std::string, CommandEntry>& translation_commands() {
  // Built on the first call and shared afterwards. The key is the command name as the caller sends
  // it, so renaming one breaks its callers.
  static const std::map<std::string, CommandEntry> table = {
      {"load_translation_model", {load_translation_model, true}},
      {"unload_translation_model", {unload_translation_model, false}},
      {"delete_translation_model", {delete_translation_model, true}},
      {"is_translation_model_loaded", {is_translation_model_loaded, false}},
      {"get_translation_language", {get_translation_language, false}},
      {"get_supported_translation_languages", {get_supported_translation_languages, false}},
  };
  return table;
}

CommandResult dispatch_translation_command(Manager& manager, const std::string& name,
                                           const nlohmann::json& args) {
  const auto& table = translation_commands();
  const auto it = table.find(name);
  if (it == table.end()) return std::unexpected(fmt::format("unknown command {}", name));
  // Synchronous commands run outside the try block, so what they throw reaches the caller of the
  // dispatcher.
  if (!it->second.asynchronous) return it->second.run(manager, args);
  try {
    return it->second.run(manager, args);
  } catch (const std::exception& e) {
    // Covers only thrown exceptions; an error the command returns passes through without the "Task
    // failed" prefix.
    return std::unexpected(fmt::format("Task failed: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("Task failed: the task ended abnormally"));
  }
}

}  // namespace velmo_app_lib::commands::translation
