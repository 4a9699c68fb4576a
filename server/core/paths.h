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

// A packaged run is an executable inside X.app/Contents/MacOS.
bool is_packaged(const fs::path& exe);

// An installed run (cmake --install, the .deb) is an executable in <prefix>/bin
// with its data in <prefix>/share/barkline. It is updated by the system's
// package manager, never by itself.
bool is_installed(const fs::path& exe);
bool is_installed_run();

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

// CFBundleShortVersionString of <app>/Contents/Info.plist; absent when
// there is none.
std::optional<std::string> bundle_version(const fs::path& app);

// Info.plist (packaged runs), then the VERSION files, then "0.0.0". Read
// afresh at each call.
std::string app_version(const fs::path& exe = executable_path());

// The CA bundle that ships with the application, else the system bundle.
fs::path supplied_ca_bundle(const fs::path& exe = executable_path());

// Makes `dir` (its parent must exist) as a folder only its owner can enter,
// or makes an existing one so. Throws fs::filesystem_error.
void make_private_dir(const fs::path& dir);

// "<base>-2", "-3", … until no entry of that name exists in `folder`.
fs::path first_free_name(const fs::path& folder, const std::string& base,
                         const std::string& suffix = "");

}  // namespace barkline
