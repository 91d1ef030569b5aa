/*
 * Keeps the table of named commands and runs the matching one for each request. handle_invoke
 * packs the arguments, state and responder into a CommandCall, then runs a Sync handler on the
 * spot and hands other kinds to the spawn function. run_wrapper turns the handler's result or
 * exception into an answer, unless the handler deferred it, in which case the closure from
 * defer_reply answers later. Nothing here locks the table, so commands have to be added before
 * requests arrive.
 */
#include "lib/dispatcher.h"

#include "desktop/log/log.h"

#include <exception>

namespace velmo_app_lib {
namespace detail {

// Drops the library's own prefix from an exception text: "[json.exception.type_error.302] type
// must be string" becomes "type must be string". Text without that prefix, or without a closing "]
// ", is returned unchanged.
std::string strip_json_prefix(const char* what) {
  std::string_view s = what;
  if (s.starts_with("[json.exception.")) {
    if (auto end = s.find("] "); end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

// Describes a received value for an error text: -3 gives "integer `-3`", while an array or object
// is named by kind without its contents.
std::string type_name_of(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::string:
      return fmt::format("string \"{}\"", value.get<std::string>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    // Read as unsigned so that values above the signed 64-bit maximum do not come out negative.
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace detail

// The parameters take the command first, but the text names the key first: ("save", "id", "bad")
// gives "invalid args `id` for command `save`: bad". Both are string views, so the compiler won't
// notice a swap.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

std::string state_not_managed(std::string_view command, std::string_view field) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      field, command);
}

// For bodies that need just the arguments: they see neither the call nor its state, and so can't
// defer their reply.
CommandHandler json_body(std::function<CommandResult(const nlohmann::json& args)> body) {
  return [body = std::move(body)](CommandCall& call) { return body(call.payload()); };
}

// Marks the call so that run_wrapper leaves the answer to the returned closure. The closure shares
// the responder and may outlive the call; the handler must see that it gets called, or the request
// stays unanswered.
CommandCall::Reply CommandCall::defer_reply() {
  deferred_ = true;
  return [responder = responder_](CommandResult result) {
    if (!responder) return;
    if (result) {
      responder->resolve(std::move(*result));
    } else {
      responder->reject(std::move(result.error()));
    }
  };
}

// Fits a spawn function that takes no command name to the one stored here by dropping the name.
CommandDispatcher::CommandDispatcher(desktop::StateRegistry& state, Spawn spawn)
    : state_(state),
      spawn_([spawn = std::move(spawn)](std::string_view, std::function<void()> task) {
        spawn(std::move(task));
      }) {}

CommandDispatcher::CommandDispatcher(desktop::StateRegistry& state, SpawnFor spawn)
    : state_(state), spawn_(std::move(spawn)) {}

void CommandDispatcher::add(std::string name, CommandKind kind, CommandHandler handler) {
  add(RegisteredCommand{std::move(name), kind, std::move(handler)});
}

void CommandDispatcher::add(RegisteredCommand description) {
  // Copied first, because description is moved from in the next statement and the name is still
  // needed for the message.
  auto name = description.name;
  if (!commands_.try_emplace(name, std::move(description)).second) {
    desktop::fatal(fmt::format("command {} is registered twice", name));
  }
}

bool CommandDispatcher::contains(std::string_view name) const {
  return commands_.contains(std::string(name));
}

std::vector<std::string> CommandDispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : commands_)
    out.push_back(name);
  return out;
}

namespace {

constinit desktop::log::Target logger{"velmo_app_lib"};

void run_wrapper(const CommandHandler& handler, CommandCall& call,
                 const desktop::ResponderPtr& responder) {
  CommandResult result;
  try {
    result = handler(call);
  } catch (const std::exception& e) {
    logger().error("Command {} failed: {}", call.name(), e.what());
    result = std::unexpected(std::string(e.what()));
    // The handler may have deferred, and even replied, before it threw. The error is sent only if
    // no answer has gone out, so the request isn't answered twice.
    if (call.deferred()) {
      if (!responder->answered()) responder->reject(std::move(result.error()));
      return;
    }
  }
  if (call.deferred()) return;  // the body's completion answers
  if (result) {
    responder->resolve(std::move(*result));
  } else {
    responder->reject(std::move(result.error()));
  }
}

}  // namespace

bool CommandDispatcher::handle_invoke(desktop::InvokeRequest& request,
                                      const desktop::ResponderPtr& responder) {
  auto it = commands_.find(request.cmd);
  // False means the name is unknown; the responder is untouched and the request's arguments have
  // not been moved out yet.
  if (it == commands_.end()) return false;
  const auto& command = it->second;
  // Shared, because a spawned handler runs after this function may have returned.
  auto call =
      std::make_shared<CommandCall>(request.cmd, std::move(request.args), request.bytes_payload,
                                    state_, request.app, request.window);
  call->set_responder(responder);
  // Captures copies of the spawn function and the name, not the call itself, which would otherwise
  // hold a reference to itself. Follow-up tasks thus run under the same command name.
  call->set_continuation([spawn = spawn_, name = command.name](std::function<void()> task) {
    spawn(name, std::move(task));
  });
  if (command.kind == CommandKind::Sync) {
    run_wrapper(command.handler, *call, responder);
  } else {
    // The handler is copied into the task, so the task does not depend on the table entry.
    spawn_(command.name, [handler = command.handler, call, responder] {
      run_wrapper(handler, *call, responder);
    });
  }
  return true;
}

}  // namespace velmo_app_lib
