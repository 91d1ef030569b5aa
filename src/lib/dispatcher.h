// The IPC command dispatcher: commands registered by name, synchronous ones run on the calling
// (main) thread, asynchronous ones on the task runtime; each call is answered exactly once.
#pragma once

#include "desktop/core/state_registry.h"
#include "desktop/ipc/ipc.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace desktop {
class App;
}

namespace velmo_app_lib {

// Results keep the member order their command wrote.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

namespace detail {
std::string strip_json_prefix(const char* what);
std::string type_name_of(const nlohmann::json& value);

template <class T>
std::expected<T, std::string> convert(const nlohmann::json& v, std::string_view type_name) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) {
      return std::unexpected(fmt::format("invalid type: {}, expected a boolean", type_name_of(v)));
    }
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected {}", u, type_name));
      }
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) {
          return std::unexpected(
              fmt::format("invalid value: integer `{}`, expected {}", i, type_name));
        }
      }
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (i > 0 && static_cast<std::uint64_t>(i) >
                        static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected {}", i, type_name));
      }
      return static_cast<T>(i);
    }
    return std::unexpected(
        fmt::format("invalid type: {}, expected {}", type_name_of(v), type_name));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) {
      return std::unexpected(
          fmt::format("invalid type: {}, expected {}", type_name_of(v), type_name));
    }
    return v.get<T>();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v;
  } else {
    try {
      return v.get<T>();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(strip_json_prefix(e.what()));
    }
  }
}

template <class T>
constexpr std::string_view type_label() {
  if constexpr (std::is_same_v<T, bool>)
    return "a boolean";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, float>)
    return "f32";
  else if constexpr (std::is_same_v<T, double>)
    return "f64";
  else
    return "a value";
}
}  // namespace detail

// The texts of argument and state errors.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);
std::string state_not_managed(std::string_view command, std::string_view field);

// One invocation as a command body sees it: its arguments, the state registry and the caller.
class CommandCall {
 public:
  CommandCall(std::string name, nlohmann::json payload, bool bytes, desktop::StateRegistry& state,
              desktop::App* app, std::string window)
      : name_(std::move(name)),
        payload_(std::move(payload)),
        bytes_(bytes),
        state_(state),
        app_(app),
        window_(std::move(window)) {}

  const std::string& name() const { return name_; }
  const nlohmann::json& payload() const { return payload_; }
  bool is_bytes() const { return bytes_; }  // a raw byte payload instead of JSON
  desktop::StateRegistry& state_registry() const { return state_; }
  desktop::App* app() const { return app_; }  // null in tests without an application
  const std::string& window() const { return window_; }

  // For a body whose answer comes later (from a transfer's completion): the body hands the
  // returned reply on and returns at once; the dispatcher then ignores its return value. The
  // reply answers once; a later call does nothing.
  using Reply = std::function<void(CommandResult)>;
  Reply defer_reply();
  bool deferred() const { return deferred_; }
  void set_responder(desktop::ResponderPtr responder) { responder_ = std::move(responder); }
  // What runs the rest of a deferred body later on the command's lane (at once when unset); it
  // outlives the call.
  using Continue = std::function<void(std::function<void()>)>;
  Continue continuation() const {
    if (continue_) return continue_;
    return [](std::function<void()> task) { task(); };
  }
  void set_continuation(Continue c) { continue_ = std::move(c); }

  // A required argument under its camelCase key.
  template <class T>
  std::expected<T, std::string> arg(std::string_view key) const {
    if (bytes_) return std::unexpected(invalid_args(name_, key, bytes_payload(name_, key)));
    const nlohmann::json* v = find(key);
    if (!v) return std::unexpected(invalid_args(name_, key, missing_key(name_, key)));
    auto r = detail::convert<T>(*v, detail::type_label<T>());
    if (!r) return std::unexpected(invalid_args(name_, key, r.error()));
    return r;
  }
  // An optional argument: a missing key or null is none.
  template <class T>
  std::expected<std::optional<T>, std::string> optional_arg(std::string_view key) const {
    if (bytes_) return std::unexpected(invalid_args(name_, key, bytes_payload(name_, key)));
    const nlohmann::json* v = find(key);
    if (!v || v->is_null()) return std::optional<T>{};
    auto r = detail::convert<T>(*v, detail::type_label<T>());
    if (!r) return std::unexpected(invalid_args(name_, key, r.error()));
    return std::optional<T>(std::move(*r));
  }
  // Shared state looked up by type; `field` (camelCase) names it in the error text.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state(std::string_view field) const {
    auto v = state_.try_get<T>();
    if (!v) return std::unexpected(state_not_managed(name_, field));
    return v;
  }

 private:
  const nlohmann::json* find(std::string_view key) const {
    if (!payload_.is_object()) return nullptr;
    auto it = payload_.find(std::string(key));
    return it == payload_.end() ? nullptr : &*it;
  }
  std::string name_;
  nlohmann::json payload_;
  bool bytes_;
  desktop::StateRegistry& state_;
  desktop::App* app_;
  std::string window_;
  desktop::ResponderPtr responder_;
  Continue continue_;
  bool deferred_ = false;
};

using CommandHandler = std::function<CommandResult(CommandCall&)>;
enum class CommandKind { Sync, Async };

struct RegisteredCommand {
  std::string name;
  CommandKind kind;
  CommandHandler handler;
};

// Adapts a plain body taking the JSON arguments.
CommandHandler json_body(std::function<CommandResult(const nlohmann::json& args)> body);

class CommandDispatcher {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  using SpawnFor = std::function<void(std::string_view command, std::function<void()>)>;
  // `spawn` runs asynchronous bodies (the application's task runtime, on the command's lane).
  CommandDispatcher(desktop::StateRegistry& state, Spawn spawn);
  CommandDispatcher(desktop::StateRegistry& state, SpawnFor spawn);

  // Registers a command; a name registered twice is fatal.
  void add(std::string name, CommandKind kind, CommandHandler handler);
  void add(RegisteredCommand description);
  bool contains(std::string_view name) const;
  std::vector<std::string> names() const;

  // True when the name is a command: the call then belongs to it and is answered by it. False
  // when it is not: the caller answers "Command {name} not found".
  bool handle_invoke(desktop::InvokeRequest& request, const desktop::ResponderPtr& responder);

 private:
  desktop::StateRegistry& state_;
  SpawnFor spawn_;
  std::unordered_map<std::string, RegisteredCommand> commands_;
};

}  // namespace velmo_app_lib
