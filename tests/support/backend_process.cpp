/*
 * Runs the backend executable as a forked child and follows it through one process id. start()
 * picks a port, assembles the child's environment and forks; wait_until_answering() then polls
 * that port over HTTP. stop() and exited() reap the child and set pid_ back to -1, so a reaped id
 * is not signalled again.
 */
#include "support/backend_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace ordvena::test {

BackendProcess::BackendProcess(std::filesystem::path cwd, std::map<std::string, std::string> settings,
                               std::filesystem::path log)
    : exe_((binary_dir() / "ordvena-backend").string()),
      cwd_(cwd.string()),
      log_(log.string()),
      settings_(std::move(settings)) {}

BackendProcess::~BackendProcess() { stop(SIGKILL); }

void BackendProcess::start() {
  port_ = free_port();
  auto overrides = settings_;
  overrides["SERVER_HOST"] = "127.0.0.1";
  overrides["SERVER_PORT"] = std::to_string(port_);
  std::vector<std::string> env;
  // Inherited entries whose key is overridden are left out, so the child does not see two values
  // for one variable.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (overrides.count(key) == 0 && key != "ORDVENA_CONFIG") env.push_back(entry);
  }
  for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
  // These pointers refer into the strings of `env`, which must not grow or change from here until
  // execve.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {exe_.data(), nullptr};
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::chdir(cwd_.c_str()) != 0) ::_exit(127);
    if (!log_.empty() && std::freopen(log_.c_str(), "w", stderr) == nullptr) ::_exit(127);
    ::execve(exe_.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

int BackendProcess::wait_until_answering(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const int status = http_status(port_, "/api/health"); status != 0) return status;
    // A child that ended is reaped by this check, so a later stop() returns 0 instead of its wait
    // status.
    if (exited()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

int BackendProcess::stop(int sig) {
  if (pid_ <= 0) return 0;
  ::kill(pid_, sig);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

bool BackendProcess::exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

}  // namespace ordvena::test
