#include "desktop/single_instance/single_instance.h"

#include "desktop/log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace desktop::single_instance {
namespace {

constinit desktop::log::Target logger{"desktop::single_instance"};

constexpr std::size_t kMaxMessage = 1 << 20;

std::string errno_text() {
  return std::strerror(errno);
}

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
  if (s.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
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
  std::atomic<bool> stopping{false};
};

std::filesystem::path default_folder(std::string_view identifier) {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
    return std::filesystem::path(run) / std::string(identifier);
  }
  return std::filesystem::path("/tmp") / fmt::format("{}-{}", identifier, ::getuid());
}

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), errno_text()));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("cannot inspect {}: {}", folder.string(), errno_text()));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(folder.string() + " belongs to another user");
  }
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

void Primary::serve(std::function<void(Message)> on_message) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    logger().error("Cannot serve second launches: pipe: {}", errno_text());
    return;
  }
  impl_->wake_read = Fd(pipefd[0]);
  impl_->wake_write = Fd(pipefd[1]);
  impl_->thread = std::thread([impl = impl_.get(), on_message = std::move(on_message)] {
    pthread_setname_np(pthread_self(), "single-instance");
    while (!impl->stopping) {
      pollfd p[2] = {{impl->listener.fd, POLLIN, 0}, {impl->wake_read.fd, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || impl->stopping || (p[1].revents & POLLIN)) break;
      Fd conn(::accept4(impl->listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.fd < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(conn.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
          !peer_allowed(cred.uid, ::geteuid())) {
        logger().warn("Refused a hand-over from user {}", cred.uid);
        continue;
      }
      auto line = read_line(conn.fd, 2000);
      if (!line) {
        logger().warn("A hand-over sent no complete message");
        continue;
      }
      auto j = nlohmann::json::parse(*line, nullptr, false);
      Message m;
      if (j.is_discarded() || !j.is_object() || !j.contains("args") || !j["args"].is_array()) {
        logger().warn("A hand-over sent a malformed message");
        continue;
      }
      bool ok = true;
      for (const auto& a : j["args"]) {
        if (!a.is_string())
          ok = false;
        else
          m.args.push_back(a.get<std::string>());
      }
      if (j.contains("cwd") && j["cwd"].is_string()) m.cwd = j["cwd"].get<std::string>();
      if (!ok) {
        logger().warn("A hand-over sent a malformed message");
        continue;
      }
      write_all(conn.fd, "ok\n");
      on_message(std::move(m));
    }
  });
}

void Primary::release() {
  if (!impl_) return;
  impl_->stopping = true;
  if (impl_->wake_write.fd >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake_write.fd, &c, 1);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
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
  const std::string payload =
      j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0) {
      return std::unexpected(fmt::format("cannot open {}: {}", lock_path.string(), errno_text()));
    }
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
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected("the running instance does not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace desktop::single_instance
