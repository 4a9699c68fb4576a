/*
 * Locates the folders the service reads from and writes to. Lookups of supplied files start from
 * the program file: its symbolic links are resolved, and the kind of run then decides which layout
 * around it applies. The support folder depends instead on the environment or the home folder, and
 * it is created when asked for.
 */
#include "paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/run_kind.h"

namespace barkline {

fs::path executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  // Where the link cannot be read, as on a system without /proc, the result is an empty path, not
  // an exception.
  return ec ? fs::path() : p;
}

fs::path home_dir() {
  // An empty HOME counts as unset, and the password database is asked next.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path app_root(const fs::path& exe) {
  return resolved_path(exe).parent_path();
}

fs::path resource_root(const fs::path& exe) {
  // A bundle keeps its data beside the programs' folder, in Contents/Resources.
  if (is_packaged(exe)) return app_root(exe).parent_path() / "Resources";
  if (is_installed(exe)) return installed_data(app_root(exe));
  return app_root(exe);
}

fs::path helper_program(const std::string& name, const fs::path& exe) {
  if (is_installed(exe)) return app_root(exe).parent_path() / "libexec" / "barkline" / name;
  return app_root(exe) / name;
}

fs::path support_dir() {
#ifdef __APPLE__
  fs::path dir = home_dir() / "Library" / "Application Support" / "Fenrow";
#else
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, because it would point somewhere else whenever the
  // working folder changed.
  fs::path base = (xdg && *xdg && fs::path(xdg).is_absolute()) ? fs::path(xdg)
                                                               : home_dir() / ".local" / "share";
  fs::path dir = base / "Fenrow";
#endif
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Keys, settings and the live picture: for the owner's eyes only, also
  // when an older version made the folder open to all.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return dir;
}

std::vector<fs::path> bundled_paths(const std::string& name, const fs::path& support,
                                    const fs::path& exe) {
  auto app = app_root(exe);
  // For X.app/Contents/MacOS/prog the second entry is X.app/Contents/Resources/<name>. Nothing
  // here checks that the files exist.
  return {app / name, app.parent_path() / "Resources" / name, support / name};
}

fs::path supplied_ca_bundle(const fs::path& exe) {
  auto own = resource_root(exe) / "cacert.pem";
  std::error_code ec;
  if (fs::is_regular_file(own, ec)) return own;
  return "/etc/ssl/certs/ca-certificates.crt";
}

}  // namespace barkline
