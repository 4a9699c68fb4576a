// barkline-update-helper STAGED_APP: installs a staged update over the
// bundle this program belongs to. pkexec runs it as root when the bundle's
// folder is not the user's: then the destination, the trusted keys and the
// key number all come from the installed, root-owned bundle, and only the
// stage is named by the caller, who can change nothing of what is verified.
#include <cstdio>
#include <fstream>

#include "core/log.h"
#include "core/paths.h"
#include "updater/installer.h"

using namespace barkline;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s STAGED_APP\n", argv[0]);
    return 2;
  }
  auto exe = executable_path();
  auto dest = updater::bundle_path(exe);
  if (!dest) {
    std::fprintf(stderr, "%s: not inside an application bundle\n", argv[0]);
    return 2;
  }
  updater::UpdateSettings s;
  s.programs = &updater::native_programs();
  fs::path resources = resource_root(exe);
  s.trusted_keys_dir = resources / "trusted-keys";
  s.TEAM_ID = BARKLINE_TEAM_ID;
  std::ifstream in(resources / "team-id");
  std::string from_bundle;
  if (in && std::getline(in, from_bundle)) {
    while (!from_bundle.empty() && std::isspace(static_cast<unsigned char>(from_bundle.back()))) {
      from_bundle.pop_back();
    }
    s.TEAM_ID = from_bundle;
  }
  std::string error = updater::install_from_stage(s, argv[1], *dest);
  if (!error.empty()) {
    std::printf("%s\n", update_log.line(error).c_str());
    return 1;
  }
  return 0;
}
