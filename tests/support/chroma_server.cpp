/*
 * Starts a Chroma server from its npm install and returns from the constructor only once its
 * heartbeat answers with 200. The child writes its data and its log below data_, and pid_ is -1
 * whenever there is no process left to end. stop() first asks with SIGTERM and then forces the
 * end, and may be called repeatedly.
 */
#include "support/chroma_server.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/loopback.hpp"

namespace ordvena::test {

namespace {

std::filesystem::path chroma_dir() {
  // A variable that is set but empty counts as unset.
  if (const char* d = std::getenv("ORDVENA_CHROMA_DIR"); d && *d) return d;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/root") / ".cache/ordvena/chroma";
}

}  // namespace

ChromaServer::ChromaServer() {
  const auto bin = chroma_dir() / "node_modules/.bin/chroma";
  if (!std::filesystem::exists(bin))
    throw std::runtime_error("Chroma-Server fehlt (" + bin.string() +
                             "): bitte 'bash scripts/install-chroma.sh' ausfuehren");
  port_ = free_port();
  const std::string path = data_.path().string();
  const std::string port = std::to_string(port_);
  const std::string log = (data_.path() / "server.log").string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork fuer den Chroma-Server fehlgeschlagen");
  if (pid_ == 0) {
    if (FILE* f = std::freopen(log.c_str(), "w", stdout)) (void)f;
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    ::execl(bin.c_str(), bin.c_str(), "run", "--path", path.c_str(), "--host", "127.0.0.1", "--port", port.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The server needs a few seconds to listen; give up after a generous limit.
  for (int i = 0; i < 600; ++i) {
    if (http_status(port_, "/api/v2/heartbeat") == 200) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process is already reaped here, so its id must not be kept for a later signal.
      pid_ = -1;
      throw std::runtime_error("Chroma-Server beendet sich beim Start, Log: " + read_file(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The destructor does not run when a constructor throws, so the child has to be ended here.
  stop();
  throw std::runtime_error("Chroma-Server antwortet nicht auf dem Heartbeat");
}

ChromaServer::~ChromaServer() { stop(); }

void ChromaServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 100 checks with 50 ms pauses give the server about 5 seconds before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace ordvena::test
