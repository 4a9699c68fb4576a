#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace barkline {

// One service per archive: a second one would take the first one's live run
// for a finished one (converting it, removing its WAV) and budget it away.
// The lock is an flock on a file in the archive root, which the kernel
// releases whenever the owner ends, however it ends; the owner's pid is
// written in it so the one turned away can name it.
class ArchiveLock {
 public:
  enum class Result { Taken, InUse, Unavailable };

  ArchiveLock() = default;
  ~ArchiveLock();
  ArchiveLock(const ArchiveLock&) = delete;
  ArchiveLock& operator=(const ArchiveLock&) = delete;

  // Creates the root if needed and takes the lock for this process's life.
  // InUse: another process holds it (`holder` its pid, 0 when it wrote none).
  // Unavailable: no lock file could be made or locked (`error` says why).
  Result take(const std::filesystem::path& root, pid_t& holder, std::string& error);

  static constexpr const char* kFileName = ".fenrow.lock";

 private:
  int fd_ = -1;
};

}  // namespace barkline
