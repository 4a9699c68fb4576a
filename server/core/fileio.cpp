#include "fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace barkline {

namespace fs = std::filesystem;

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

std::optional<std::string> read_file(const fs::path& path, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error = std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

// The file a path finally names, following symbolic links one step at a
// time (a link may lead to a file that does not exist yet).
fs::path through_links(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) break;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) break;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

std::error_code replace_file(const fs::path& path, std::string_view data,
                             const ReplaceOptions& how) {
  const fs::path target = how.through_links ? through_links(path) : path;
  struct stat old {};
  const bool keep = how.keep_mode && ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  fs::path tmp = target;
  tmp += ".tmp-" + std::to_string(::getpid());
  // A fresh file, never one (or a link) left in the temporary's place; the
  // owner's alone until its mode is set.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  auto fail = [&](int err) -> std::error_code {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return {err, std::generic_category()};
  };
  if (keep) {
    // The owner only changes where we may change it (running as root).
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        // Not ours to give away: the file stays ours.
      }
    }
  }
  if (::fchmod(fd, keep ? old.st_mode & 07777 : how.mode) != 0) return fail(errno);
  if (!write_all(fd, data.data(), data.size())) return fail(errno);
  if (how.times) {
    const timespec times[2] = {how.times->first, how.times->second};
    ::futimens(fd, times);
  }
  if (::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  // The rename itself reaches the disk with the folder.
  sync_dir(target.parent_path().empty() ? fs::path(".") : target.parent_path());
  return {};
}

bool write_file_atomic(const fs::path& path, const std::string& data, std::string& error) {
  // A link stays a link: the file it leads to is the one replaced, and a
  // replaced file keeps its access rights. A new one is the owner's alone:
  // settings, and the photos of the room.
  const auto ec = replace_file(path, data, {.keep_mode = true, .through_links = true});
  if (ec) error = ec.message();
  return !ec;
}

bool sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

fs::path first_free_name(const fs::path& folder, const std::string& base,
                         const std::string& suffix) {
  std::error_code ec;
  fs::path candidate = folder / (base + suffix);
  for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
    candidate = folder / (base + "-" + std::to_string(n) + suffix);
  }
  return candidate;
}

void make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return;
  int err = errno;
  std::error_code ec;
  if (err != EEXIST || !fs::is_directory(dir, ec))
    throw fs::filesystem_error("cannot create folder", dir, {err, std::generic_category()});
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace barkline
