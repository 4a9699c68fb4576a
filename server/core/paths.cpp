#include "paths.h"

#include <plist/plist.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

namespace barkline {

fs::path executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

static fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto r = fs::canonical(p, ec);
  return ec ? p : r;
}

bool is_packaged(const fs::path& exe) {
  auto dir = resolved(exe).parent_path();
  auto contents = dir.parent_path();
  return dir.filename() == "MacOS" && contents.filename() == "Contents" &&
         contents.parent_path().extension() == ".app";
}

static fs::path installed_data(const fs::path& bin) {
  return bin.parent_path() / "share" / "barkline";
}

bool is_installed(const fs::path& exe) {
  auto bin = resolved(exe).parent_path();
  std::error_code ec;
  return bin.filename() == "bin" && fs::is_directory(installed_data(bin), ec);
}

bool is_installed_run() {
  return is_installed(executable_path());
}

fs::path app_root(const fs::path& exe) {
  return resolved(exe).parent_path();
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
  return {app / name, app.parent_path() / "Resources" / name, support / name};
}

static std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

static std::optional<std::string> plist_version(const fs::path& exe) {
  return bundle_version(resolved(exe).parent_path().parent_path().parent_path());
}

std::optional<std::string> bundle_version(const fs::path& app) {
  auto file = app / "Contents" / "Info.plist";
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.empty() || data.size() > (64u << 20)) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return std::nullopt;
  std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(root, "CFBundleShortVersionString");
  if (!node) return std::nullopt;
  std::string out;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* v = nullptr;
      plist_get_string_val(node, &v);
      if (v) out = v;
      std::free(v);
      break;
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      out = std::to_string(v);
      break;
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      std::ostringstream os;
      os << v;
      out = os.str();
      break;
    }
    default:
      return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string app_version(const fs::path& exe) {
  if (is_packaged(exe)) {
    if (auto v = plist_version(exe)) return *v;
  }
  for (const auto& dir : {resource_root(exe), app_root(exe)}) {
    std::ifstream in(dir / "VERSION", std::ios::binary);
    if (!in) continue;
    std::ostringstream os;
    os << in.rdbuf();
    if (in.bad()) continue;
    return trim(os.str());
  }
  return "0.0.0";
}

fs::path supplied_ca_bundle(const fs::path& exe) {
  auto own = resource_root(exe) / "cacert.pem";
  std::error_code ec;
  if (fs::is_regular_file(own, ec)) return own;
  return "/etc/ssl/certs/ca-certificates.crt";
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
