/*
 * Starts a child process with both output streams on pipes, collects them under a deadline and
 * then reaps the child. The order is fixed: create pipes, spawn, close the parent's write ends,
 * drain until both streams reach EOF, then wait for the exit status. Draining and waiting share
 * one deadline, and passing it in either phase leads to killing the process group and clearing the
 * output. Failures are reported through Result rather than by exceptions of its own.
 */
#include "core/subprocess.hpp"

#include "core/clock.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ordvena::subprocess {
namespace {

// Sole owner of a descriptor, closed on every return path of run. Copying is disabled because two
// owners would close the same number twice, possibly hitting a descriptor reused in between.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // Close-on-exec keeps these pipe ends out of other programs started concurrently; an inherited
  // write end would hold back EOF here. The dup2 copies made for the child's streams do not carry
  // the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return true;
}

// Reads what is available into `sink` up to `limit`, dropping the rest. Returns false at EOF.
bool drain(int fd, std::string& sink, std::size_t limit, bool& truncated) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // An interrupted or not yet ready read keeps the stream open; other errors end it as EOF does.
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  // With limit 65536, 65000 bytes kept and 1000 just read, room is 536: those are appended, 464
  // are dropped and truncated is set.
  std::size_t room = sink.size() < limit ? limit - sink.size() : 0;
  std::size_t take = std::min<std::size_t>(room, static_cast<std::size_t>(n));
  sink.append(buf, take);
  if (take < static_cast<std::size_t>(n)) truncated = true;
  return true;
}

}  // namespace

Result run(const std::vector<std::string>& argv, const Options& options) {
  Result result;
  if (argv.empty() || argv[0].empty()) {
    result.error = "empty command";
    return result;
  }
  Fd out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its input gets EOF at once instead of waiting on the parent's standard
  // input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors this process opened without close-on-exec (databases, sockets) stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so that a time-out also ends any grandchildren; default signal handling.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setpgroup(&attr, 0);
  // The values set above take effect only through these flags. An ignored SIGPIPE and a blocked
  // signal mask would otherwise carry over into the new program.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow from argv, which outlives the spawn call; the closing null pointer marks
  // the end of the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write ends must go before reading starts: while one is open, the pipes never
  // report EOF and the loop would run until the deadline.
  out_w.reset();
  err_w.reset();
  if (rc != 0) {
    // posix_spawnp returns its error number, so rc is used here and not errno.
    result.error = std::string("spawn ") + argv[0] + ": " + std::strerror(rc);
    return result;
  }
  result.started = true;

  const SystemClock system_clock;
  const Clock& clock = options.clock ? *options.clock : system_clock;
  const auto deadline = clock.monotonic() + options.timeout;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.monotonic());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (out_open) fds[count++] = {out_r.fd, POLLIN, 0};
    if (err_open) fds[count++] = {err_r.fd, POLLIN, 0};
    // Capping the wait at one hour keeps it within int. Longer time-outs simply take more rounds,
    // as the remaining time is recomputed each time.
    int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1000 * 60 * 60)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      result.error = std::string("poll: ") + std::strerror(errno);
      result.timed_out = true;  // treat as failure and kill below
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Any event counts, not just POLLIN: a hang-up without data must reach drain, whose read
      // then returns 0 and closes the stream.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out_r.fd) {
        out_open = drain(out_r.fd, result.out, options.max_stdout, result.out_truncated);
      } else {
        err_open = drain(err_r.fd, result.err, options.max_stderr, result.err_truncated);
      }
    }
  }

  if (result.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  // Both pipes are closed (or the group is killed): the child is ending. A child that closed its
  // outputs but keeps running is bounded by the same deadline.
  while (true) {
    // After a kill the wait may block, since the child is about to end; before that it polls, so
    // that the deadline is still checked.
    pid_t w = ::waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      result.error = std::string("waitpid: ") + std::strerror(errno);
      break;
    }
    if (clock.monotonic() >= deadline) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      continue;
    }
    ::usleep(2000);
  }
  if (result.timed_out) {
    ::kill(-pid, SIGKILL);  // grandchildren that outlived the leader
    result.out.clear();
    result.err.clear();
    result.out_truncated = result.err_truncated = false;
    return result;
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child ended by signal 9 gives term_signal 9, while exit_code stays -1.
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace ordvena::subprocess
