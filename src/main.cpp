#include <cstdlib>

#include <sys/resource.h>
#include <unistd.h>

#include "startup/cli.hpp"

int main(int argc, char** argv) {
  // Tesseract runs its recognition on OpenMP threads. On a small home server they compete with each
  // other and with the rest of the process and make OCR two to three times slower than one thread.
  // libgomp reads OMP_THREAD_LIMIT when it is loaded, before main, so the program starts itself once
  // more with the limit set, unless the operator has chosen a value.
  if (std::getenv("OMP_THREAD_LIMIT") == nullptr && setenv("OMP_THREAD_LIMIT", "1", 1) == 0) {
    execv("/proc/self/exe", argv);  // returns only when it failed: go on with the library default
  }
  // A full backup keeps every archive file open from the moment it is added to the ZIP until the
  // archive is written, so a file moved meanwhile is still saved whole. Service managers often start
  // programs with a soft limit of 1,024 descriptors; take the hard limit the system allows.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &files);
  }
  return ordvena::startup::run_cli(argc, argv);
}
