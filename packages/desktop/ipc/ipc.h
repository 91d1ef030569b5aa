// One call from a page: the command name, its JSON arguments and a responder that answers it
// exactly once. Independent of the webview so that dispatchers can be tested in process.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace desktop {

class App;

struct InvokeRequest {
  std::string cmd;
  nlohmann::json args;         // normally an object with camelCase keys
  bool bytes_payload = false;  // the page sent raw bytes as its arguments
  std::string window;          // the calling window's label
  std::string uri;             // the calling page's address
  App* app = nullptr;          // null in tests without an application
};

// Answers a call once: the first answer wins, later ones are dropped with a warning. A responder
// dropped without an answer answers with an error, so that no call stays pending.
class Responder {
 public:
  // `sink(ok, value)`: value is the data on success, the error text (a JSON string) otherwise.
  // Objects keep their members in the order the command wrote them.
  using Sink = std::function<void(bool ok, nlohmann::ordered_json value)>;
  Responder(std::string cmd, Sink sink);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void resolve(nlohmann::ordered_json data);
  void reject(std::string error);
  bool answered() const { return answered_; }
  const std::string& command() const { return cmd_; }

 private:
  bool take();
  std::string cmd_;
  Sink sink_;
  std::atomic<bool> answered_{false};
};
using ResponderPtr = std::shared_ptr<Responder>;

// The program's invoke handler: true when it took the call (and will answer it), false when the
// name is not one of its commands (the bridge then answers "Command {name} not found").
using InvokeHandler = std::function<bool(InvokeRequest&, const ResponderPtr&)>;

std::string command_not_found(std::string_view cmd);

}  // namespace desktop
