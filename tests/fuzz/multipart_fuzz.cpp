// fuzz-areas: http
// Arbitrary bytes as a multipart body, read in pieces of a size taken from the input: the reader
// either yields parts or fails with MultipartError, never crashes or loops.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <string>

#include "http/multipart.hpp"
#include "support/trickle_body.hpp"

namespace {

boost::asio::awaitable<void> read_all(std::string input, std::size_t step) {
  ordvena::test::TrickleBody body(std::move(input), step);
  ordvena::http::MultipartReader reader(body, "xyz");
  try {
    int parts = 0;
    while (auto part = co_await reader.next_part()) {
      char buf[100];
      while (co_await reader.read(buf, sizeof buf) > 0) {
      }
      if (++parts > 10000) __builtin_trap();
    }
  } catch (const ordvena::http::MultipartError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::size_t step = 1 + data[0] % 97;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, read_all(std::move(input), step), boost::asio::detached);
  ioc.run();
  return 0;
}
