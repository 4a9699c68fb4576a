#include "fileio.h"

#include <unistd.h>

#include <cerrno>

namespace barkline {

bool write_all(int fd, const void* data, std::size_t len, std::size_t& written) {
  auto p = static_cast<const char*>(data);
  written = 0;
  while (written < len) {
    ssize_t n = ::write(fd, p + written, len - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace barkline
