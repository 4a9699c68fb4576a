/*
 * Tells the kinds of run apart by the folders around the program's resolved path, so starting it
 * through a link elsewhere does not change the answer.
 */
#include "core/run_kind.h"

namespace barkline {

fs::path resolved_path(const fs::path& p) {
  std::error_code ec;
  auto r = fs::canonical(p, ec);
  return ec ? p : r;
}

bool is_packaged(const fs::path& exe) {
  auto dir = resolved_path(exe).parent_path();
  auto contents = dir.parent_path();
  return dir.filename() == "MacOS" && contents.filename() == "Contents" &&
         contents.parent_path().extension() == ".app";
}

fs::path installed_data(const fs::path& bin) {
  return bin.parent_path() / "share" / "barkline";
}

bool is_installed(const fs::path& exe) {
  auto bin = resolved_path(exe).parent_path();
  std::error_code ec;
  // The folder name alone does not decide: a folder called bin without share/barkline beside it is
  // not an installed run.
  return bin.filename() == "bin" && fs::is_directory(installed_data(bin), ec);
}

bool is_installed_run() {
  return is_installed(executable_path());
}

}  // namespace barkline
