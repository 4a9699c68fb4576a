/*
 * Feeds raw setting strings to the port and frame rate parsers, where a null pointer stands for an
 * unset variable and gives the default. An empty expected value means rejection, and the error
 * must then name the variable and quote the input.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/settings.h"

using namespace barkline;

TEST(Settings, PortValues) {
  struct Case {
    const char* value;
    std::optional<int> port;
  };
  // 1 and 65535 are the accepted edges, 0 and 65536 the first values outside. 99999999999 exceeds
  // 32 bits and must be refused, not wrapped.
  const Case cases[] = {
      {nullptr, 8765},     {"8080", 8080}, {"1", 1},      {"65535", 65535},
      {" 9000 ", 9000},    {"0", {}},      {"65536", {}}, {"-1", {}},
      {"80.5", {}},        {"abc", {}},    {"", {}},      {"12ab", {}},
      {"99999999999", {}},
  };
  for (const auto& c : cases) {
    std::string error;
    auto port = parse_port(c.value, error);
    EXPECT_EQ(port, c.port) << (c.value ? c.value : "(unset)");
    if (!c.port) {
      EXPECT_NE(error.find("FENROW_PORT"), std::string::npos);
      // A rejected row needs a non-null value, since a null pointer cannot be appended to a
      // string.
      EXPECT_NE(error.find(std::string("\"") + c.value + "\""), std::string::npos) << error;
    }
  }
}

TEST(Settings, FpsValues) {
  struct Case {
    const char* value;
    std::optional<double> fps;
  };
  // 1e400 is beyond the largest double and 1e-310 is subnormal, while 1e-300 converts normally and
  // fails only on the range.
  const Case cases[] = {
      {nullptr, 1.0},
      {"2", 2.0},
      {"0.5", 0.5},
      {"1e1", 10.0},
      {"0", {}},
      {"-1", {}},
      {"inf", {}},
      {"nan", {}},
      {"", {}},
      {"fast", {}},
      {"0x10", {}},
      {"2 fps", {}},
      {"1e400", {}},
      // Bounded: a tiny rate would overflow the camera throttle's interval.
      {"0.01", 0.01},
      {"60", 60.0},
      {"1e-300", {}},
      {"1e-310", {}},
      {"0.009", {}},
      {"60.5", {}},
  };
  for (const auto& c : cases) {
    std::string error;
    auto fps = parse_fps(c.value, error);
    EXPECT_EQ(fps, c.fps) << (c.value ? c.value : "(unset)");
    if (!c.fps) {
      EXPECT_NE(error.find("FENROW_FPS must be a number from 0.01 to 60, not \"" +
                           std::string(c.value) + "\""),
                std::string::npos)
          << error;
    }
  }
}

TEST(Settings, DerivedConstants) {
  EXPECT_EQ(RECORD_RATE, 22050);
  EXPECT_EQ(BUCKET_SAMPLES, 8820);
}
