#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace barkline {

namespace fs = std::filesystem;

// The running program file, symbolic links resolved.
fs::path executable_path();

// $HOME, else the password database's home folder.
fs::path home_dir();

// The folder of the program file (symbolic links resolved).
fs::path app_root(const fs::path& exe = executable_path());
// Where the supplied data (static/, VERSION, the CA bundle, trusted update
// keys) lies: Contents/Resources in a packaged run; <prefix>/share/barkline in
// an installed run; in a development run the app folder, where the build links
// them beside the programs.
fs::path resource_root(const fs::path& exe = executable_path());

// A helper program the service runs (fenrow-compress): in an installed run
// <prefix>/libexec/barkline/<name>, the distribution's place for programs no
// user calls; otherwise beside the program, as the build and a bundle lay
// them out.
fs::path helper_program(const std::string& name, const fs::path& exe = executable_path());

// $XDG_DATA_HOME/Fenrow (default ~/.local/share/Fenrow) on Linux,
// ~/Library/Application Support/Fenrow on macOS; created at each call.
fs::path support_dir();

// The three lookup places of a supplied file: the app folder, Resources
// beside it, the support folder.
std::vector<fs::path> bundled_paths(const std::string& name, const fs::path& support,
                                    const fs::path& exe = executable_path());

// The CA bundle that ships with the application, else the system bundle.
fs::path supplied_ca_bundle(const fs::path& exe = executable_path());

}  // namespace barkline
