/*
 * Settles through a file lock which process is the running instance, and passes the arguments of a
 * later process to it over a Unix socket. acquire checks the folder and tries the lock: the winner
 * binds the socket and gets a Primary, the loser sends one JSON line and waits for "ok". serve
 * then answers such lines on one thread with a poll loop, and release stops that thread through a
 * flag and a pipe. The lock alone decides who is primary, so the socket file is created and
 * removed only while the lock is held.
 */
#include "desktop/single_instance/single_instance.h"

#include "desktop/log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace desktop::single_instance {
namespace {

constinit desktop::log::Target logger{"desktop::single_instance"};

// 1,048,576 bytes. The size is tested after a read of up to 4096 bytes has been appended, so a
// buffer can pass the limit by less than one read.
constexpr std::size_t kMaxMessage = 1 << 20;
// Each hand-over's time to send its line, and the most read at once.
constexpr int kReadLimitMs = 2000;
constexpr std::size_t kMaxPending = 64;

std::string errno_text() {
  return std::strerror(errno);
}

// Owns one descriptor, with -1 for none. A move leaves -1 behind and copying is ruled out by the
// move members, so a descriptor is closed once.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto s = path.string();
  // The path needs room for its terminating null: on Linux sun_path holds 108 bytes, so 107
  // characters fit. A longer path is refused because a shortened one would name another socket.
  if (s.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return where SIGPIPE would end the process.
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to a line feed (excluded), within `timeout_ms` and kMaxMessage bytes.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  while (out.size() <= kMaxMessage) {
    // The time left is worked out anew on each pass from one fixed deadline, so a peer that sends
    // single bytes cannot stretch the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      out.resize(nl);
      return out;
    }
  }
  return std::nullopt;
}

std::expected<Fd, std::string> connect_to(const std::filesystem::path& path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return std::unexpected("socket: " + errno_text());
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected("connect: " + errno_text());
  }
  return s;
}

}  // namespace

struct Primary::Impl {
  Fd lock;
  Fd listener;
  Fd wake_read, wake_write;
  std::filesystem::path socket;
  std::thread thread;
  // Set by the thread that calls release and read by the serving thread, hence atomic.
  std::atomic<bool> stopping{false};
};

std::filesystem::path default_folder(std::string_view identifier) {
  // Only absolute values count; an empty or relative one falls through to the next choice. With
  // "/run/user/1000" and the identifier "app" the result is "/run/user/1000/app".
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
    return std::filesystem::path(run) / std::string(identifier);
  }
  // Not the shared temporary folder: another user could create the name there first.
  std::filesystem::path cache;
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c == '/') {
    cache = c;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    cache = std::filesystem::path(home) / ".cache";
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') {
    cache = std::filesystem::path(pw->pw_dir) / ".cache";
  } else {
    cache = std::filesystem::path("/tmp") / fmt::format("{}-{}", identifier, ::getuid());
    return cache;
  }
  return cache / std::string(identifier) / "instance";
}

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
  if (std::error_code ec;
      !folder.parent_path().empty() && !std::filesystem::exists(folder.parent_path(), ec)) {
    std::filesystem::create_directories(folder.parent_path(), ec);
  }
  // The mode is given at creation, so the folder is not open to others even briefly. An existing
  // folder is no error here because the checks below judge it in the same way.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), errno_text()));
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR test.
  if (::lstat(folder.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("cannot inspect {}: {}", folder.string(), errno_text()));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(folder.string() + " belongs to another user");
  }
  // 077 covers the group and other bits: 0755 leaves 055 and is refused, 0700 leaves 0.
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(
        fmt::format("{} is open to other users (mode {:o})", folder.string(), st.st_mode & 0777));
  }
  return {};
}

bool peer_allowed(unsigned peer_uid, unsigned own_uid) {
  return peer_uid == own_uid;
}

Message this_process() {
  Message m;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t pos = 0;
  while (pos < all.size()) {
    // Each argument ends in a null byte, and empty ones are kept: "a\0\0b\0" gives "a", "" and
    // "b".
    auto end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    m.args.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  std::error_code ec;
  m.cwd = std::filesystem::current_path(ec).string();
  return m;
}

Primary::Primary(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Primary::~Primary() {
  release();
}
const std::filesystem::path& Primary::socket_path() const {
  return impl_->socket;
}

namespace {

// One hand-over being read: a line within its own read limit.
struct Pending {
  Fd fd;
  std::string data;
  std::chrono::steady_clock::time_point deadline;
};

// The message of a hand-over line; none when it is malformed.
std::optional<Message> parse_message(const std::string& line) {
  // With exceptions off, bad JSON comes back as a discarded value; an exception leaving the
  // serving thread would end the process.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("args") || !j["args"].is_array()) {
    return std::nullopt;
  }
  Message m;
  for (const auto& a : j["args"]) {
    // One argument that is not a string rejects the whole message, since leaving it out would
    // shift the ones after it.
    if (!a.is_string()) return std::nullopt;
    m.args.push_back(a.get<std::string>());
  }
  if (j.contains("cwd") && j["cwd"].is_string()) m.cwd = j["cwd"].get<std::string>();
  return m;
}

}  // namespace

// Call at most once for a Primary: assigning a new thread over a running one ends the process.
void Primary::serve(std::function<void(Message)> on_message) {
  // With nothing pending, poll sleeps without a time limit and would not notice the stopping flag;
  // a byte in this pipe wakes it.
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    logger().error("Cannot serve second launches: pipe: {}", errno_text());
    return;
  }
  impl_->wake_read = Fd(pipefd[0]);
  impl_->wake_write = Fd(pipefd[1]);
  // Every connection is read as its bytes come, each within its own limit, so a connection that
  // sends nothing holds up no other.
  impl_->thread = std::thread([impl = impl_.get(), on_message = std::move(on_message)] {
    pthread_setname_np(pthread_self(), "single-instance");
    using Clock = std::chrono::steady_clock;
    std::vector<Pending> pending;
    std::vector<pollfd> fds;
    while (!impl->stopping) {
      // Slot 0 is the listener, slot 1 the wake pipe and slot i + 2 belongs to pending[i]. The
      // entries of pending must therefore keep their places until the results of this poll have
      // been read.
      fds.assign({{impl->listener.fd, POLLIN, 0}, {impl->wake_read.fd, POLLIN, 0}});
      int timeout = -1;
      const auto now = Clock::now();
      for (const auto& c : pending) {
        fds.push_back({c.fd.fd, POLLIN, 0});
        // Rounded up, because 0.4 ms rounded down would give a timeout of 0 and make the loop spin
        // until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
        const int ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, kReadLimitMs));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      int r = ::poll(fds.data(), fds.size(), timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || impl->stopping || (fds[1].revents & POLLIN)) break;

      for (std::size_t i = 0; i < pending.size(); ++i) {
        Pending& c = pending[i];
        if (fds[i + 2].revents == 0) continue;
        char buf[4096];
        // One read per connection and pass, so a large message does not keep the others waiting.
        const auto n = ::recv(c.fd.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n > 0) c.data.append(buf, static_cast<std::size_t>(n));
        const auto nl = c.data.find('\n');
        if (nl == std::string::npos) {
          if (n <= 0) {
            logger().warn("A hand-over sent no complete message");
            c.fd.reset();
          } else if (c.data.size() > kMaxMessage) {
            logger().warn("A hand-over sent a message larger than {} bytes", kMaxMessage);
            c.fd.reset();
          }
          continue;
        }
        c.data.resize(nl);
        auto m = parse_message(c.data);
        if (!m) {
          logger().warn("A hand-over sent a malformed message");
        } else {
          // The answer goes out before the callback, so the later process can end without waiting
          // for the application. The callback runs on this thread and holds up further hand-overs
          // until it returns.
          write_all(c.fd.fd, "ok\n");
          on_message(std::move(*m));
        }
        c.fd.reset();
      }
      const auto after = Clock::now();
      for (auto& c : pending) {
        if (c.fd.fd >= 0 && c.deadline <= after) {
          logger().warn("A hand-over sent no complete message");
          c.fd.reset();
        }
      }
      // Closed entries go only now, after the slot numbers were used and before the new connection
      // is counted against kMaxPending.
      std::erase_if(pending, [](const Pending& c) { return c.fd.fd < 0; });

      if (fds[0].revents & POLLIN) {
        Fd conn(::accept4(impl->listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (conn.fd < 0) continue;
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel supplies these credentials, so the peer cannot state a user id of its own
        // choosing.
        if (::getsockopt(conn.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            !peer_allowed(cred.uid, ::geteuid())) {
          logger().warn("Refused a hand-over from user {}", cred.uid);
          continue;
        }
        if (pending.size() >= kMaxPending) {
          logger().warn("Too many hand-overs at once: the oldest is dropped");
          // Entries are added in order of arrival with equal limits, so the first one is also the
          // closest to its deadline.
          pending.erase(pending.begin());
        }
        pending.push_back({std::move(conn), {}, after + std::chrono::milliseconds(kReadLimitMs)});
      }
    }
  });
}

// Can be called again, as the destructor does after an explicit release. It must not be called
// from on_message, because the serving thread would then join itself.
void Primary::release() {
  if (!impl_) return;
  impl_->stopping = true;
  if (impl_->wake_write.fd >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake_write.fd, &c, 1);
  }
  // The thread polls the descriptors held in Impl, so it has to end before they are closed.
  if (impl_->thread.joinable()) impl_->thread.join();
  // The socket file goes while the lock is still held; after that a new primary may have bound the
  // same path, and its socket would be removed. The closed listener keeps a second call from doing
  // so.
  if (impl_->listener.fd >= 0) {
    ::unlink(impl_->socket.c_str());
    impl_->listener.reset();
  }
  impl_->lock.reset();
}

std::expected<std::variant<std::unique_ptr<Primary>, HandedOver>, std::string> acquire(
    const std::filesystem::path& folder, const Message& message) {
  if (auto ok = ensure_private_folder(folder); !ok) return std::unexpected(ok.error());
  auto lock_path = folder / "instance.lock";
  auto socket_path = folder / "instance.sock";
  nlohmann::json j = {{"args", message.args}, {"cwd", message.cwd}};
  // Arguments may hold bytes that are not UTF-8, on which dump would throw by default; they are
  // replaced. A line feed inside an argument is escaped, so the one added here is the only one in
  // the payload.
  const std::string payload =
      j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    // A child that inherited this descriptor would keep the lock alive after the primary ended,
    // hence O_CLOEXEC.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0) {
      return std::unexpected(fmt::format("cannot open {}: {}", lock_path.string(), errno_text()));
    }
    // The kernel drops the lock when its holder ends, even in a crash, so a leftover lock file
    // blocks nobody. A leftover socket file would make bind fail; the lock shows that no running
    // primary uses it, so it is removed first.
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
      auto impl = std::make_unique<Primary::Impl>();
      impl->lock = std::move(lock);
      impl->socket = socket_path;
      ::unlink(socket_path.c_str());
      auto addr = address_of(socket_path);
      if (!addr) return std::unexpected(addr.error());
      impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (impl->listener.fd < 0) return std::unexpected("socket: " + errno_text());
      if (::bind(impl->listener.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
          ::listen(impl->listener.fd, 16) != 0) {
        return std::unexpected(
            fmt::format("cannot listen on {}: {}", socket_path.string(), errno_text()));
      }
      ::chmod(socket_path.c_str(), 0600);
      return std::unique_ptr<Primary>(std::make_unique<Primary>(std::move(impl)));
    }
    if (errno != EWOULDBLOCK) return std::unexpected("flock: " + errno_text());
    // Another instance holds the lock: hand over (it may still be starting to listen).
    if (auto conn = connect_to(socket_path)) {
      if (write_all(conn->fd, payload) && ::shutdown(conn->fd, SHUT_WR) == 0) {
        if (auto reply = read_line(conn->fd, 5000); reply && *reply == "ok") return HandedOver{};
      }
    }
    // Tested after an attempt, which may itself wait 5 seconds for the reply, so the whole call
    // can last longer than 10 seconds. Each round tries the lock first, so this process takes over
    // if the holder ends meanwhile.
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected("the running instance does not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace desktop::single_instance
