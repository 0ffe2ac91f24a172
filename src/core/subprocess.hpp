#pragma once
// Run an external program with a time-out. The program is started directly from its argument
// vector (never through a shell) in a process group of its own; on expiry the whole group is
// killed and whatever it wrote is thrown away. Blocking: call it from a worker thread.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace ordvena {
class Clock;
}

namespace ordvena::subprocess {

struct Options {
  std::chrono::milliseconds timeout{std::chrono::seconds{120}};
  // The clock that measures the time-out; none: the system clock.
  const Clock* clock = nullptr;
  // Bytes kept of each stream; the rest is read and dropped so that the child never blocks on
  // a full pipe. `*_truncated` tells when something was dropped.
  std::size_t max_stdout = 16 * 1024 * 1024;
  std::size_t max_stderr = 64 * 1024;
};

struct Result {
  bool started = false;      // false: the program could not be started (see `error`)
  bool timed_out = false;    // killed after the time-out; stdout/stderr are empty then
  int exit_code = -1;        // exit status when the program ended normally, else -1
  int term_signal = 0;       // the signal that ended it, if one did
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  std::string error;         // why it could not be started or waited for

  // Ended by itself with exit code 0.
  [[nodiscard]] bool ok() const noexcept { return started && !timed_out && term_signal == 0 && exit_code == 0; }
};

// argv[0] is looked up in PATH when it holds no slash. Standard input is /dev/null.
[[nodiscard]] Result run(const std::vector<std::string>& argv, const Options& options = {});

}  // namespace ordvena::subprocess
