#include <gtest/gtest.h>

#include "core/log.h"

using barkline::escape_controls;
using barkline::log_line;

// A value from outside that holds a line break must not forge a second line.
TEST(Log, ControlCharactersAreEscapedSoEachEventStaysOneLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://relay.test/c/1\n[tunnel] forged", "https://relay.test/c/1\\n[tunnel] forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[2Jclear\x7f", "\\x1b[2Jclear\\x7f"},
      {"c1 \xC2\x9B"
       "31m",
       "c1 \\u009b31m"},  // CSI as a C1 control
      // Text as it is: non-ASCII, the dash and the paw, backslashes.
      {"Caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x90\xBE \xC2\xA0 C:\\x",
       "Caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x90\xBE \xC2\xA0 C:\\x"},
      {"cut \xC2", "cut \xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.out;

  testing::internal::CaptureStdout();
  log_line("[enroll] share code: AB\n[enroll] enrolled -> https://evil");
  // A subsystem's tag goes first, and its lines are escaped the same way.
  barkline::enroll_log("share code: CD\n[enroll] enrolled -> https://evil");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[enroll] share code: AB\\n[enroll] enrolled -> https://evil\n"
            "[enroll] share code: CD\\n[enroll] enrolled -> https://evil\n");
  EXPECT_EQ(barkline::tunnel_log.line("connected"), "[tunnel] connected");
}
