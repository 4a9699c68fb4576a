#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace barkline {

void log_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a broken stdout
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace barkline
