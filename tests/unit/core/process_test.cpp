/*
 * Runs real child processes and checks what comes back: exit status, captured output, start
 * errors, open descriptors and waits shared between threads.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "core/process.h"

using namespace barkline;
using namespace std::chrono_literals;

TEST(RunProgram, StatusOutputAndMissingProgram) {
  auto ok = run_program({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(ok.started);
  EXPECT_EQ(ok.exit_status, 3);
  EXPECT_EQ(ok.output, "out\nerr\n");

  // Arguments reach the program as they are, never through a shell.
  auto literal = run_program({"printf", "%s", "$(id); rm -rf x"});
  EXPECT_EQ(literal.output, "$(id); rm -rf x");

  auto missing = run_program({"no-such-program-barkline"});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.error, ENOENT);

  // Running out of time still counts as started. The -1 cannot be mistaken for an exit status,
  // which lies in 0 to 255.
  auto slow = run_program({"sleep", "30"}, std::chrono::milliseconds(100));
  EXPECT_TRUE(slow.started);
  EXPECT_EQ(slow.exit_status, -1);  // killed at the time-out
}

TEST(RunProgram, ChildGetsNoDescriptorsOfOurs) {
  // A socket opened without close-on-exec, as the HTTP server's are.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 3);
  // The shell replaces $$ with its own process id, and ls prints one name per line when writing to
  // a pipe.
  auto r = run_program({"sh", "-c", "ls /proc/$$/fd"});
  ::close(fd);
  EXPECT_EQ(r.output, "0\n1\n2\n");
}

TEST(ChildProcess, TwoWaitersBothLearnOfOneExit) {
  ChildProcess child;
  int err = 0;
  ASSERT_TRUE(child.start({"sleep", "0.3"}, false, err));
  std::optional<int> a, b;
  // The system hands out an exit status once, so the child object must keep it for the second
  // waiter.
  std::thread t1([&] { a = child.wait_for(10s); });
  std::thread t2([&] { b = child.wait_for(10s); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, std::optional<int>(0));
  EXPECT_EQ(b, std::optional<int>(0));
  EXPECT_FALSE(child.running());
}
