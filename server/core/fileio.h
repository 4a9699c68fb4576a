#pragma once

#include <cstddef>

namespace barkline {

// Writes all `len` bytes to `fd`, retrying short writes and EINTR. On failure
// returns false with errno set; `written` tells how much did reach the file.
bool write_all(int fd, const void* data, std::size_t len, std::size_t& written);

inline bool write_all(int fd, const void* data, std::size_t len) {
  std::size_t written = 0;
  return write_all(fd, data, len, written);
}

}  // namespace barkline
