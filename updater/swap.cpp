// The privileged step of an installation. The stage lives in a folder the
// user can write, so nothing is taken from it as it stands: it is copied
// into a folder only this process's user can reach, the copy is verified
// with the installed bundle's own keys, and only the verified copy is
// swapped in.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/fileio.h"
#include "core/paths.h"
#include "core/version.h"
#include "updater/installer.h"
#include "updater/signify_check.h"
#include "updater/steps.h"

namespace barkline::updater {

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Copier {
  std::uint64_t max_bytes, max_entries;
  std::uint64_t bytes = 0, entries = 0;
  std::string error;

  bool fail(const std::string& why) {
    if (error.empty()) error = why;
    return false;
  }

  // Copies the folder open at `src` into the folder open at `dst`, never
  // following a link: links are copied as links.
  bool folder(int src, int dst, const std::string& where) {
    int dup = ::dup(src);
    if (dup < 0) return fail("cannot read " + where);
    DIR* d = ::fdopendir(dup);
    if (!d) {
      ::close(dup);
      return fail("cannot read " + where);
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) {
      if (++entries > max_entries)
        return fail("more than " + std::to_string(max_entries) + " entries");
      std::string rel = where + "/" + n;
      struct stat st {};
      if (::fstatat(src, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail("cannot read " + rel);
      if (S_ISDIR(st.st_mode)) {
        if (::mkdirat(dst, n.c_str(), 0700) != 0) return fail("cannot create " + rel);
        Fd s(::openat(src, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        Fd t(::openat(dst, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (s.fd < 0 || t.fd < 0) return fail("cannot read " + rel);
        if (!folder(s.fd, t.fd, rel)) return false;
      } else if (S_ISREG(st.st_mode)) {
        if (!file(src, dst, n, rel)) return false;
      } else if (S_ISLNK(st.st_mode)) {
        std::vector<char> buf(4096);
        ssize_t len = ::readlinkat(src, n.c_str(), buf.data(), buf.size());
        if (len < 0 || static_cast<size_t>(len) >= buf.size()) return fail("cannot read " + rel);
        std::string target(buf.data(), static_cast<size_t>(len));
        if (::symlinkat(target.c_str(), dst, n.c_str()) != 0) return fail("cannot create " + rel);
      } else {
        return fail("not a file, folder or link: " + rel);
      }
    }
    return true;
  }

  bool file(int src, int dst, const std::string& n, const std::string& rel) {
    // O_NONBLOCK: whatever was put in the file's place, opening it never waits.
    Fd in(::openat(src, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      return fail("cannot read " + rel);
    }
    // Only the owner's execute bit is carried over, for the manifest check.
    mode_t mode = (st.st_mode & S_IXUSR) ? 0700 : 0600;
    Fd out(::openat(dst, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0 || ::fchmod(out.fd, mode) != 0) return fail("cannot create " + rel);
    char buf[1 << 16];
    for (;;) {
      ssize_t got = ::read(in.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail("cannot read " + rel);
      if (got == 0) break;
      bytes += static_cast<std::uint64_t>(got);
      if (bytes > max_bytes) return fail("more than " + std::to_string(max_bytes) + " bytes");
      if (!write_all(out.fd, buf, static_cast<size_t>(got))) return fail("cannot write " + rel);
    }
    return true;
  }
};

// A folder whose entries no one but root can rename or replace: root's, and
// writable by no one else unless sticky (as /tmp is, where others may only
// move their own entries).
bool only_root_may_change(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
         (!(st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_mode & S_ISVTX));
}

}  // namespace

std::string install_from_stage(const UpdateSettings& s, const fs::path& staged,
                               const fs::path& dest) {
  if (!staged.is_absolute() || !dest.is_absolute()) return "the paths must be absolute";
  const fs::path parent = dest.parent_path();
  if (::geteuid() == 0) {
    for (fs::path p = parent;; p = p.parent_path()) {
      if (!only_root_may_change(p)) {
        return "refused: " + p.string() + " may be changed by another user than root";
      }
      if (p == p.root_path()) break;
    }
  }
  std::string templ = (parent / ("." + dest.filename().string() + ".update-XXXXXX")).string();
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) return "cannot create a folder beside " + dest.string();
  const fs::path work(name.data());  // mode 0700, this user's
  std::error_code ec;
  auto fail = [&](const std::string& why) {
    fs::remove_all(work, ec);
    return why;
  };

  const fs::path copy = work / dest.filename();
  {
    Fd src(::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (src.fd < 0) return fail("cannot read the staged bundle " + staged.string());
    if (::mkdir(copy.c_str(), 0700) != 0) return fail("cannot create " + copy.string());
    Fd dst(::open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Copier c{s.max_unpacked, s.max_entries, 0, 0, {}};
    if (dst.fd < 0 || !c.folder(src.fd, dst.fd, dest.filename().string())) {
      return fail("refused: the staged bundle could not be copied: " + c.error);
    }
  }

  // From here on only the copy counts; the user can change nothing of it.
  UpdateSettings own = s;
  own.UPDATES_DIR = work;
  auto manifest = verified_manifest(own, copy);
  if (!manifest) return fail("refused: the copy of the staged bundle failed verification");
  auto next = bundle_version(copy);
  auto installed = bundle_version(dest);
  if (!next || !version_shape_ok(*next)) return fail("refused: the staged bundle has no version");
  if (installed && compare_versions(_vtuple(*next), _vtuple(*installed)) <= 0) {
    return fail("refused: the staged version is not newer than the installed one");
  }
  if (auto why = apply_manifest_modes(copy, *manifest); !why.empty()) return fail(why);

  // One step where the system allows it: the new bundle and the old trade
  // places, so the destination is never missing.
  if (::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) != 0) {
    const fs::path old = work / "old";
    if (::rename(dest.c_str(), old.c_str()) != 0) {
      return fail("cannot move " + dest.string() + ": " + std::strerror(errno));
    }
    if (::rename(copy.c_str(), dest.c_str()) != 0) {
      int err = errno;
      ::rename(old.c_str(), dest.c_str());
      return fail("cannot move the new bundle into place: " + std::string(std::strerror(err)));
    }
  }
  fs::remove_all(work, ec);
  return "";
}

}  // namespace barkline::updater
