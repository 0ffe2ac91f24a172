#pragma once
// The program's own executable (ordvena-backend in the build folder) as a child process on
// 127.0.0.1, for the suites that kill it, restart it or drive it from outside. Its settings come as
// environment variables over the test's own; it is ended and reaped by its process id.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace ordvena::test {

class BackendProcess {
public:
  // `cwd`: the working folder of the child. `settings`: its variables (DATABASE_URL, UPLOAD_DIR, ...);
  // SERVER_HOST and SERVER_PORT are set by start(), and an ORDVENA_CONFIG of the test's environment
  // is not passed on. `log`: where the child's standard error goes (empty: the test's own).
  BackendProcess(std::filesystem::path cwd, std::map<std::string, std::string> settings,
                 std::filesystem::path log = {});
  ~BackendProcess();  // kills a process still running (SIGKILL)
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  // Starts the executable on a free port (again after stop()). Everything the child needs is prepared
  // before fork: after it only exec runs.
  void start();
  // Waits until the server answers HTTP and returns the status of GET /api/health; 0 when the process
  // ended or `limit` passed first. The socket listens while the start-up (with its recoveries) still
  // runs, so a bare connect would be too early.
  [[nodiscard]] int wait_until_answering(std::chrono::seconds limit = std::chrono::minutes(2));
  // Sends `sig`, reaps the process and returns its wait status (0 when none runs).
  int stop(int sig = SIGTERM);
  // Whether the process has ended on its own (it is reaped then).
  [[nodiscard]] bool exited();

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

private:
  std::string exe_;
  std::string cwd_;
  std::string log_;
  std::map<std::string, std::string> settings_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace ordvena::test
