#include "core/archive_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace barkline {

namespace {

// The pid the owner wrote; 0 while it has written none (it writes it just
// after taking the lock, so a reader may come in between).
pid_t pid_in(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  long v = std::strtol(buf, &end, 10);
  return (end != buf && *end == '\n' && v > 0) ? static_cast<pid_t>(v) : 0;
}

}  // namespace

ArchiveLock::~ArchiveLock() {
  if (fd_ >= 0) ::close(fd_);
}

ArchiveLock::Result ArchiveLock::take(const std::filesystem::path& root, pid_t& holder,
                                      std::string& error) {
  holder = 0;
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  const std::filesystem::path file = root / kFileName;
  // Close-on-exec: no child (the converter, ssh) holds the archive after us.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A read-only archive still keeps a second service out with a lock file
  // made earlier.
  if (fd < 0 && (errno == EACCES || errno == EROFS))
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = file.string() + ": " + (ec ? ec.message() : std::strerror(errno));
    return Result::Unavailable;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      error = file.string() + ": " + std::strerror(errno);
      ::close(fd);
      return Result::Unavailable;
    }
    for (int i = 0; i < 20 && !(holder = pid_in(fd)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(fd);
    return Result::InUse;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The pid is only a hint for the one who is turned away; the lock holds
  // without it.
  if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
  }
  fd_ = fd;
  return Result::Taken;
}

}  // namespace barkline
