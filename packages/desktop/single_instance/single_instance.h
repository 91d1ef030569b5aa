// One instance per user: the first process holds a lock file and listens on a Unix socket in a
// private folder (mode 0700, owned by the user); a later process hands its argument list and
// working folder over that socket and ends. Connections from other users are refused by their
// peer credentials.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace desktop::single_instance {

struct Message {
  std::vector<std::string> args;
  std::string cwd;
};

// "$XDG_RUNTIME_DIR/<identifier>", else a folder of the user's own:
// "<cache>/<identifier>/instance", where <cache> is $XDG_CACHE_HOME or "<home>/.cache".
std::filesystem::path default_folder(std::string_view identifier);

// Creates the folder with mode 0700 (and its missing parents) when missing; refuses one that is a
// symbolic link, is not owned by this user or can be reached by others.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder);

// Whether a peer with these credentials may hand over (same user only).
bool peer_allowed(unsigned peer_uid, unsigned own_uid);

// The running instance: holds the lock and serves hand-overs on a thread of its own.
class Primary {
 public:
  ~Primary();
  // Starts serving; `on_message` runs on the serving thread for each accepted hand-over. Every
  // connection has its own read limit, so idle ones hold up no other.
  void serve(std::function<void(Message)> on_message);
  // Stops serving and gives up the lock and the socket (before a restart).
  void release();
  const std::filesystem::path& socket_path() const;

  struct Impl;
  explicit Primary(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct HandedOver {};

// Becomes the primary instance, or hands `message` to the running one.
std::expected<std::variant<std::unique_ptr<Primary>, HandedOver>, std::string> acquire(
    const std::filesystem::path& folder, const Message& message);

// The arguments of this process (program path first) and its working folder.
Message this_process();

}  // namespace desktop::single_instance
