/*
 * Delivers a command's outcome to its sink once: resolve, reject and the destructor each call the
 * sink only after take has claimed the answer.
 */
#include "desktop/ipc/ipc.h"

#include "desktop/log/log.h"

#include <fmt/format.h>

namespace desktop {

Responder::Responder(std::string cmd, Sink sink) : cmd_(std::move(cmd)), sink_(std::move(sink)) {}

Responder::~Responder() {
  if (!answered_) {
    log::get("desktop::ipc").warn("Command {} ended without an answer", cmd_);
    if (take()) sink_(false, fmt::format("Command {} ended without an answer", cmd_));
  }
}

// The compare-exchange flips answered_ from false to true for one caller, so when two threads
// answer at the same time just one reaches the sink.
bool Responder::take() {
  bool expected = false;
  if (answered_.compare_exchange_strong(expected, true)) return true;
  log::get("desktop::ipc").warn("Command {} answered twice; the second answer is dropped", cmd_);
  return false;
}

void Responder::resolve(nlohmann::ordered_json data) {
  if (take()) sink_(true, std::move(data));
}

void Responder::reject(std::string error) {
  if (take()) sink_(false, nlohmann::ordered_json(std::move(error)));
}

std::string command_not_found(std::string_view cmd) {
  return fmt::format("Command {} not found", cmd);
}

}  // namespace desktop
