/*
 * Caches the version string against a stat snapshot of its source files, taken at each get() and
 * compared with the one kept from the last read.
 */
#include "service/version_reader.h"

#include <sys/stat.h>

#include "core/paths.h"
#include "core/version.h"

namespace barkline::service {

bool VersionReader::Stamp::operator==(const Stamp& o) const {
  return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
}

VersionReader::VersionReader(std::filesystem::path exe) : exe_(std::move(exe)) {
  // The files app_version() reads, in its order of lookup.
  std::error_code ec;
  auto real = std::filesystem::canonical(exe_, ec);
  if (!ec) sources_.push_back(real.parent_path().parent_path() / "Info.plist");
  sources_.push_back(resource_root(exe_) / "VERSION");
  sources_.push_back(app_root(exe_) / "VERSION");
}

std::vector<VersionReader::Stamp> VersionReader::stamps() const {
  std::vector<Stamp> out;
  for (const auto& p : sources_) {
    struct stat st {};
    Stamp s;
    if (::stat(p.c_str(), &st) == 0) {
      s = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    }
    // A file that stat cannot reach keeps the default stamp, so its appearing or vanishing also
    // counts as a change.
    out.push_back(s);
  }
  return out;
}

std::string VersionReader::get() {
  std::lock_guard lk(lock_);
  auto now = stamps();
  if (!valid_ || now != seen_) {
    value_ = app_version(exe_);
    // These stamps were taken before the read, so a file changed in between differs at the next
    // call and is read again.
    seen_ = std::move(now);
    valid_ = true;
  }
  return value_;
}

}  // namespace barkline::service
