#include "settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "paths.h"

namespace barkline {

std::optional<int> parse_port(const char* value, std::string& error) {
  if (value == nullptr) return DEFAULT_PORT;
  std::string s(value);
  // Leading and trailing blanks are tolerated, as a shell user would expect.
  auto first = s.find_first_not_of(" \t");
  auto last = s.find_last_not_of(" \t");
  std::string t = first == std::string::npos ? "" : s.substr(first, last - first + 1);
  bool digits = !t.empty();
  size_t start = (!t.empty() && t[0] == '+') ? 1 : 0;
  if (start == t.size()) digits = false;
  for (size_t i = start; i < t.size() && digits; ++i) digits = t[i] >= '0' && t[i] <= '9';
  if (!digits) {
    error = "FENROW_PORT must be a whole number from 1 to 65535, not \"" + s + "\"";
    return std::nullopt;
  }
  std::string num = t.substr(start);
  auto nz = num.find_first_not_of('0');
  num = nz == std::string::npos ? "0" : num.substr(nz);
  if (num.size() > 5 || std::stoi(num) < 1 || std::stoi(num) > 65535) {
    error = "FENROW_PORT must be a whole number from 1 to 65535, not \"" + s + "\"";
    return std::nullopt;
  }
  return std::stoi(num);
}

std::optional<double> parse_fps(const char* value, std::string& error) {
  if (value == nullptr) return 1.0;
  std::string s(value);
  const char* begin = s.c_str();
  while (*begin == ' ' || *begin == '\t') ++begin;
  char* end = nullptr;
  errno = 0;
  double v = *begin ? std::strtod(begin, &end) : 0.0;
  bool parsed = *begin && end != begin;
  if (parsed) {
    while (*end == ' ' || *end == '\t') ++end;
    parsed = *end == '\0';
  }
  // strtod also takes hex floats; a decimal number is asked for.
  bool hex = s.find_first_of("xX") != std::string::npos;
  // Bounded both ways: the camera's throttle turns 1/fps into a clock
  // duration, which a tiny rate would overflow, and no camera here delivers
  // more than 60 pictures a second.
  if (!parsed || hex || !std::isfinite(v) || !(v >= kMinFps && v <= kMaxFps)) {
    error = "FENROW_FPS must be a number from 0.01 to 60, not \"" + s + "\"";
    return std::nullopt;
  }
  return v;
}

std::filesystem::path archive_root_from_env() {
  if (const char* a = std::getenv("FENROW_ARCHIVE")) {
    return std::filesystem::path(a);  // empty: the working folder
  }
  return home_dir() / "Documents" / "Barkline";
}

std::optional<Settings> settings_from_env(std::string& error) {
  Settings s;
  auto fps = parse_fps(std::getenv("FENROW_FPS"), error);
  if (!fps) return std::nullopt;
  auto port = parse_port(std::getenv("FENROW_PORT"), error);
  if (!port) return std::nullopt;
  s.CAMERA_HZ = *fps;
  s.LOCAL_PORT = *port;
  s.ARCHIVE_ROOT = archive_root_from_env();
  return s;
}

}  // namespace barkline
