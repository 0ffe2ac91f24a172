#include "core/subprocess.hpp"

#include <gtest/gtest.h>

namespace ordvena::subprocess {
namespace {

TEST(SubprocessTest, CapturesOutputAndExitCodes) {
  auto r = run({"sh", "-c", "printf 'hallo'; printf 'fehler' >&2; exit 3"});
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "hallo");
  EXPECT_EQ(r.err, "fehler");
  // Arguments are passed as they are, never through a shell.
  auto echo = run({"echo", "$HOME; rm -rf /"});
  EXPECT_TRUE(echo.ok());
  EXPECT_EQ(echo.out, "$HOME; rm -rf /\n");
}

TEST(SubprocessTest, LimitsCapturedOutput) {
  Options o;
  o.max_stdout = 10;
  auto r = run({"head", "-c", "100000", "/dev/zero"}, o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), 10u);
  EXPECT_TRUE(r.out_truncated);
}

TEST(SubprocessTest, KillsTheProcessGroupOnTimeout) {
  Options o;
  o.timeout = std::chrono::milliseconds(300);
  // The child starts a grandchild that would hold the pipe open; both must go.
  auto r = run({"sh", "-c", "echo begonnen; sleep 30 & sleep 30"}, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.out.empty());  // output of an expired run is discarded
}

TEST(SubprocessTest, MissingProgram) {
  auto r = run({"ordvena-gibt-es-nicht"});
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(run({}).started);
}

}  // namespace
}  // namespace ordvena::subprocess
