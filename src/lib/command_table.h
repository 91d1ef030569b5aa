// The one table of the program's IPC commands: for each command, in the order of the pages'
// command client, its argument names and types, its answer, whether it runs on the main thread
// or on the task runtime, its documentation and its body. The dispatcher's registration and the
// typed command catalogue are both built from it.
//
// A body whose work belongs to a module that is not part of the program yet answers "… is not
// available yet" (not_available_yet); that module replaces the body in its row.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/dispatcher.h"
#include "lib/type_descriptions.h"

namespace velmo_app_lib {

// How a command answers: a value or an error text, a plain value, or always null.
enum class AnswerKind { Fallible, Plain, None };

using ShapeFn = TypeShape (*)(TypeDescriptionMap&);

struct CommandArg {
  std::string_view name;  // snake_case; the payload key is its camelCase form
  ShapeFn shape;
};

struct CommandRow {
  std::string_view name;
  std::vector<CommandArg> args;
  AnswerKind answer;
  ShapeFn value;  // the answer's value shape (the empty tuple for nothing)
  CommandKind runs;
  std::string_view doc;  // lines joined by line feeds, each beginning with its space
  CommandHandler body;
};

// The 112 commands in table order.
const std::vector<CommandRow>& command_table();

// "provider_id" -> "providerId"; leading, doubled and trailing underscores give no word
// ("_id" -> "id").
std::string camel_case(std::string_view snake);

// One command as the catalogue describes it.
struct CommandDescription {
  std::string name;
  std::string doc;
  std::vector<std::pair<std::string, TypeShape>> args;  // snake_case names
  AnswerKind answer;
  TypeShape value;
  TypeShape error;  // text for every fallible command
  bool asynchronous;
};

// The catalogue in table order; adds every referenced record and enum to `types`.
std::vector<CommandDescription> build_command_list(TypeDescriptionMap& types);

// A body answering "<what> is not available yet".
CommandHandler not_available_yet(std::string_view what);

}  // namespace velmo_app_lib
