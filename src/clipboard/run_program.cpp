/*
 * Starts a child with posix_spawn and gathers its two output streams through pipes while a
 * deadline runs. The spawn actions wire up the child's descriptors; the parent then closes its own
 * write ends, makes the read ends non-blocking and loops over waitpid, poll and drain until both
 * streams have ended and the child is reaped. The loop is left early at the time limit, when the
 * whole process group is killed, or when the short grace after the exit is over, when the output
 * read so far is returned.
 */
#include "clipboard/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace velmo_app_lib::clipboard {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the program has ended, its streams may stay open in a process it left behind.
constexpr milliseconds kDrainAfterExit{200};

// An end is -1 once closed, so run_program can close the write ends early and the destructor then
// closes only what is left, on the early returns too.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_fd(fds_[0]); }
  void close_write() { close_fd(fds_[1]); }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2];
};

// Clamped at 0 because poll takes a negative timeout as "wait without end"; the caller reads 0 as
// time up.
int remaining_ms(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads what is there; false at the end of the stream.
bool drain(int fd, std::string& into, std::size_t limit) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Bytes past the limit are still read and then dropped, since a full pipe would block the
      // child. With a limit of 65536, 65000 bytes held and 4096 read, 536 are kept.
      const std::size_t keep =
          into.size() < limit ? std::min<std::size_t>(n, limit - into.size()) : 0;
      into.append(buf, keep);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // An empty pipe leaves the stream open for the next round; any other error counts as its end.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

std::expected<ProgramResult, std::string> run_program(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds limit,
                                                      std::size_t capture_limit) {
  if (argv.empty()) return std::unexpected(std::string("no program given"));
  Pipe out, err;
  if (!out.ok() || !err.ok()) return std::unexpected(std::string(std::strerror(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);
  // Must come after the dup2 actions: it closes the pipe ends they copy from.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 makes the child's pid its group id, which the kill of -pid below relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the parent held a write end, the reads would never see the end of the stream.
  out.close_write();
  err.close_write();
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));

  ::fcntl(out.read_end(), F_SETFL, O_NONBLOCK);
  ::fcntl(err.read_end(), F_SETFL, O_NONBLOCK);
  ProgramResult result;
  const auto deadline = Clock::now() + limit;
  auto drain_until = deadline;
  bool out_open = true, err_open = true, exited = false;
  int status = 0;
  while (out_open || err_open || !exited) {
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      // The grace never passes the deadline: with a limit of 10 s and an exit at 9.9 s, reading
      // stops at 10 s and not at 10.1 s.
      drain_until = std::min(deadline, Clock::now() + kDrainAfterExit);
    }
    if (exited && !(out_open || err_open)) break;
    const int wait = remaining_ms(exited ? drain_until : deadline);
    if (wait == 0) break;
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out.read_end(), POLLIN, 0};
    if (err_open) fds[n++] = {err.read_end(), POLLIN, 0};
    // The exit is noticed by polling waitpid, at most 20 ms late.
    ::poll(fds, n, std::min(wait, 20));
    if (out_open) out_open = drain(out.read_end(), result.out, capture_limit);
    if (err_open) err_open = drain(err.read_end(), result.err, capture_limit);
  }
  if (!exited) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.timed_out = true;
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace velmo_app_lib::clipboard
