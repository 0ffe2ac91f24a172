#pragma once
// A real Chroma server for the tests of the HTTP vector mode: started from the npm install that
// scripts/install-chroma.sh makes (ORDVENA_CHROMA_DIR, default $HOME/.cache/ordvena/chroma) on a free
// loopback port with a data folder of its own, stopped by its process id. A missing install or a
// server that does not come up throws with a message saying what to do.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"

namespace ordvena::test {

class ChromaServer {
 public:
  ChromaServer();
  ~ChromaServer();
  ChromaServer(const ChromaServer&) = delete;
  ChromaServer& operator=(const ChromaServer&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] std::string host() const { return "127.0.0.1"; }
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  // Sends SIGTERM (SIGKILL when it does not end) and waits for the process.
  void stop();

 private:
  TempDir data_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace ordvena::test
